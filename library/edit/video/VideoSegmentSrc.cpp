// The copying video source: construction, the models the editor lends it, the scan helpers
// and the warm-up. Its fills, stamps and losses, delays and stuffing, mending and rates live in
// the files named for them (VideoSegmentFills.cpp, VideoSegmentStamps.cpp, ...).
#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/pixel/UnitScan.h"
#include "edit/video/VideoSegmentCodes.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

using namespace qkz_copy;

namespace {

using qkz_pixel::copyToUnitStart;
using qkz_pixel::isUnitStart;
using qkz_pixel::unitStartAt;

// Puts a start code the reader just passed back in front of its cursor.
void putBack(QKZ_VidRdBS& bs, int code) { bs.ungetStartCode(code); }

}  // namespace

QKZ_VideoSegmentSrc::QKZ_VideoSegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         int32_t target)
    : QKZ_SegmentSrc(in, out, nullptr, target), fileName(name), openName(name) {
    picture.temporal_reference = 0;
    picture.temporalReferenceChanged = true;
}

QKZ_VideoSegmentSrc::QKZ_VideoSegmentSrc(const TimeCode& in, const TimeCode& out, int32_t target)
    : QKZ_SegmentSrc(in, out, nullptr, target) {
    picture.temporal_reference = 0;
    picture.temporalReferenceChanged = true;
}

QKZ_VideoSegmentSrc::~QKZ_VideoSegmentSrc() {
    release();
    ownModelsFree();
}

void QKZ_VideoSegmentSrc::ownModelsFree() {
    ownRateController.reset();
    rateController = nullptr;
    ownVBV.reset();
    vbv = nullptr;
}

void QKZ_VideoSegmentSrc::release() {
    if (!warmedUp) return;
    videoBS.reset();
    unitWriter.reset();
    // The records go to the next source that codes or re-codes pictures.
    picture.pictureData.recycle();
    ownModelsFree();
    warmedUp = false;
}

int64_t QKZ_VideoSegmentSrc::inputPosition() { return videoBS ? videoBS->getOffset().position() : 0; }

const std::string& QKZ_VideoSegmentSrc::getFileName() {
    static const std::string none;
    return videoBS ? openName : none;
}

bool QKZ_VideoSegmentSrc::fillByMode() {
    if (longReadFrom >= 0) readLongOnceMovedOn();
    return requantise ? copyQuantizeFill() : copyFill();
}

void QKZ_VideoSegmentSrc::readLongOnceMovedOn() {
    // A copy that moves on through the file reads in large blocks, with few system calls and
    // the filler reading ahead. A short span (a cut of a long list) stays on the filler's small
    // window: the large one, its spare and the thread's block would be fresh memory for every
    // span, read into once and thrown away.
    const int64_t at = videoBS ? videoBS->getOffset().position() : -1;
    if (at < 0 || at - longReadFrom < kLongReadAfter) return;
    longReadFrom = -1;
    if (QKZ_BufferFiller* filler = videoBS->getFiller()) filler->hintLongReads();
}

void QKZ_VideoSegmentSrc::setChromaFormat(int format) {
    chromaFormat = format;
    chromaFormatSet = true;
}

void QKZ_VideoSegmentSrc::setRateController(QKZ_VideoRateController* controller) {
    ownRateController.reset();
    rateController = controller;
}

void QKZ_VideoSegmentSrc::setVBVCalculator(QKZ_VBVCalculator* model) {
    ownVBV.reset();
    vbv = model;
}

void QKZ_VideoSegmentSrc::makeUnitWriter() {
    unitWriter = std::make_unique<QKZ_MemWtBS>(unitBuffer.get(), uint32_t(unitCapacity));
}

void QKZ_VideoSegmentSrc::shiftTemporalReference(int n) {
    if (!unitWriter) return;
    curPicture->temporal_reference += n;
    curPicture->temporalReferenceChanged = true;
    // The header keeps its length, so the slices behind it stay where they are; the partial
    // last byte of the header is completed from the data that follows it in the buffer.
    const int before = curPicture->writtenSize();
    std::vector<uint8_t> tail(unitBuffer.get() + before, unitBuffer.get() + std::max(before, unitSize));
    unitWriter->rewind();
    curPicture->write(*unitWriter);
    unitWriter->alignByte();
    const int header = int(unitWriter->bytesWritten());
    if (header == before && !tail.empty()) std::memcpy(unitBuffer.get() + header, tail.data(), tail.size());
    if (secondFieldOffset > 0 && secondFieldOffset < unitSize) {
        // The second field of the pair takes the same temporal reference.
        secondField.temporal_reference += n;
        secondField.temporalReferenceChanged = true;
        uint8_t* at = unitBuffer.get() + secondFieldOffset;
        const int length = secondField.writtenSize();
        std::vector<uint8_t> rest(at + length, unitBuffer.get() + unitSize);
        QKZ_MemWtBS w(at, uint32_t(unitSize - secondFieldOffset));
        secondField.write(w);
        w.alignByte();
        if (int(w.bytesWritten()) == length && !rest.empty()) std::memcpy(at + length, rest.data(), rest.size());
    }
}

// ---------------------------------------------------------------------------- helpers

int QKZ_VideoSegmentSrc::copyPictureData(QKZ_VidRdBS& bs, uint8_t* dest, int room, bool& full, std::vector<int>* gaps,
                                         int gapBase) {
    int copied = 0;
    full = false;
    // The last bytes copied, the newest in the low byte, and how many of them there are (at
    // most three count): a unit start whose prefix began in an earlier window is found from
    // them when its value byte arrives. A transport stream's windows are one packet's payload,
    // so this happens every 184 bytes or less and is kept to a few steps a window.
    uint32_t recent = 0;
    int held = 0;
    // Where those bytes lie in the stream, the newest first: a reader positioned on bytes put
    // back in front of a refilled window would name the packet header's bytes as their place,
    // and a later return to that place would read the header instead of the start code.
    QKZ_Offset heldAt[3];
    const QKZ_PktRd* transport = gaps && bs.isTransportStream() ? bs.getRd() : nullptr;
    for (;;) {
        if (bs.cur >= bs.end) {
            const int64_t lost = transport ? transport->lostPackets() : 0;
            const int b = bs.getByte();  // refills the window
            if (b < 0) return copied;
            bs.ungetByte(b);
            if (transport && transport->lostPackets() != lost) gaps->push_back(gapBase + copied);
        }
        const uint8_t* p = bs.cur;
        const uint8_t* e = bs.end;
        const int length = int(e - p);
        // A unit start whose value byte is one of the window's first three bytes and whose
        // prefix began before the window: the prefix bytes already copied go back in front of
        // the cursor, so that the reader stands on the start code.
        if (held > 0) {
            uint32_t r = recent;
            int valid = held;
            for (int j = 0; j < 3 && j < length; ++j) {
                r = (r << 8) | p[j];
                if (++valid >= 4 && ((r >> 8) & 0xFFFFFFu) == 0x000001u && isUnitStart(int(r & 0xFFu))) {
                    const int before = 3 - j;  // prefix bytes copied from earlier windows
                    copied -= before;
                    bs.seek2(heldAt[before - 1]);
                    return copied;
                }
            }
        }
        if (length >= 4) {
            // A run in the window: stop at a unit start that lies whole inside it. Only the
            // three-byte prefix belongs to the start code: a zero byte in front of it may hold
            // the last bits of the slice. No further than the room reaches: a unit start
            // beyond it leaves the buffer full either way.
            const int left = room - copied;
            int n = 0;
            const uint8_t* limit = length > int64_t(left) + 4 ? p + left + 4 : e;
            const uint8_t* stop = copyToUnitStart(p, limit, dest + copied, left, n);
            copied += n;
            bs.cur += n;
            if (stop) return copied;
            if (n < limit - 3 - p) {
                full = true;
                return copied;
            }
        }
        // The window's last bytes (at most three, or a window shorter than four bytes) hold no
        // whole unit start: they are copied, and remembered for the next window's check.
        const int rest = int(e - bs.cur);
        if (rest <= room - copied) {
            if (rest > 0) std::memcpy(dest + copied, bs.cur, size_t(rest));
            for (const uint8_t* q = bs.cur; q < e; ++q) {
                recent = (recent << 8) | *q;
                heldAt[2] = heldAt[1];
                heldAt[1] = heldAt[0];
                heldAt[0] = QKZ_Offset(bs.beginPos, int32_t(q - bs.begin));
            }
            held = length >= 4 ? 3 : std::min(3, held + rest);
            copied += rest;
            bs.cur = bs.end;
            continue;
        }
        // The room ends in those bytes: whether the bytes past it are picture data or begin the
        // next unit start decides whether the buffer is full, so the next four bytes are looked
        // at across the windows, one byte at a time.
        for (;;) {
            uint8_t look[4];
            int got = 0;
            const QKZ_Offset lookAt = bs.getOffset();
            const int64_t window = bs.beginPos;
            for (; got < 4; ++got) {
                const int b = bs.getByte();
                if (b < 0) break;
                look[got] = uint8_t(b);
            }
            const int keep = got == 4 && unitStartAt(look) ? 0 : std::min(got < 4 ? got : 1, room - copied);
            if (bs.beginPos != window) {
                // The look ran into the next window: back to the bytes' own places.
                bs.seek2(lookAt);
                for (int i = 0; i < keep; ++i) bs.getByte();
            } else {
                for (int i = got - 1; i >= keep; --i) bs.ungetByte(look[i]);
            }
            if (got == 4 && unitStartAt(look)) return copied;
            const int want = got < 4 ? got : 1;
            const int fit = keep;
            if (fit > 0) std::memcpy(dest + copied, look, size_t(fit));
            copied += fit;
            if (fit < want) {
                full = true;
                return copied;
            }
            if (got < 4) return copied;
        }
    }
}

int64_t QKZ_VideoSegmentSrc::skipToNextUnitStart(QKZ_VidRdBS& bs) {
    int64_t total = 0;
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        if (code < 0) return total + count;
        if (isUnitStart(code)) {
            putBack(bs, code);
            return total + count - 4;
        }
        total += count;
    }
}

int QKZ_VideoSegmentSrc::scanGOP(QKZ_VidRdBS& bs, int& pictures, int& pPictures, int& bPictures) {
    pictures = pPictures = bPictures = 0;
    const QKZ_Offset start = bs.getOffset();
    int64_t total = 0;
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        if (code < 0) { total += count; break; }
        if (code == kGOPCode) { total += count - 4; break; }
        total += count;
        if (code == kPictureCode) {
            ++pictures;
            bs.getTemporalReference();
            const int type = int(bs.getBits(3));
            if (type == QKZ_PICTURE_P) ++pPictures;
            if (type == QKZ_PICTURE_B) ++bPictures;
            bs.alignToByte();
        }
    }
    bs.seek2(start);
    return int(std::min<int64_t>(total, INT32_MAX));
}

int QKZ_VideoSegmentSrc::frameOfTimeStamp(const QKZ_VidNavHndle& nav, int64_t stamp) {
    if (!nav.isValid()) return 0;
    QKZ_VidNavigator* v = nav.getVidNavigator();
    const double rate = v->getVidInfo().frameRate;
    const double period = qkz_time::exactFramePeriod(rate);
    if (period <= 0) return 0;
    const int64_t d = timeStampDiff(QKZ_TimeStamp(stamp), v->getFirstPTS());
    return int(std::floor(double(d) / period + 0.5));
}

void QKZ_VideoSegmentSrc::setGOPTimeCode(QKZ_GOP& g, int frame, float rate, bool dropFrame) {
    g.timeCode.fromFrames(frame, rate, dropFrame);
    g.timeCodeSet = true;
}

bool QKZ_VideoSegmentSrc::firstPictureDelayVariable(QKZ_VidRdBS& bs) {
    const QKZ_Offset start = bs.getOffset();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kPictureCode) {}
    bool variable = false;
    if (code == kPictureCode) {
        bs.getTemporalReference();
        bs.getBits(3);
        variable = bs.getBits(16) == QKZ_VBVCalculator::kVariableDelay;
    }
    bs.seek2(start);
    return variable;
}

int QKZ_VideoSegmentSrc::firstPictureTopFieldFirst(QKZ_VidRdBS& bs) {
    const QKZ_Offset start = bs.getOffset();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kPictureCode) {}
    int first = -1;
    if (code == kPictureCode) {
        // The extension comes before the first slice, user data may stand in between.
        while ((code = bs.nextStartCode()) >= 0 && (code == kExtensionCode || code == kUserDataCode)) {
            if (code != kExtensionCode || bs.getBits(4) != kPictureCodingExtension) continue;
            bs.getBits(16);  // f_codes
            bs.getBits(2);   // intra_dc_precision
            const int structure = int(bs.getBits(2));
            const int top = int(bs.getBits(1));
            first = structure == QKZ_STRUCTURE_TOP_FIELD ? 1 : structure == QKZ_STRUCTURE_BOTTOM_FIELD ? 0 : top;
            break;
        }
    }
    bs.seek2(start);
    return first;
}

// ---------------------------------------------------------------------------- warm-up

bool QKZ_VideoSegmentSrc::warmUp() {
    if (log.isValid()) log.clear();
    if (warmedUp) return true;
    QKZ_ErrorMark mark;
    // Open the source as a video stream and read its first sequence and GOP headers.
    if (!openVideoStream(mark)) return false;
    bool statedMaximum = false;
    if (!readStreamHeaders(mark, statedMaximum)) return false;
    // Size the unit buffer, restart the counters and take the range.
    prepareUnits();
    // Keep the source's pictures or re-code them to the rate asked for.
    chooseTargetRate(statedMaximum);
    // The rate control and the decoder-buffer model the pictures are written against.
    prepareRateModels();
    // Find the GOP that holds IN and stand after its header.
    if (!placeAtIn()) return false;
    if (mark.failed()) return false;
    // The sequence every output header of this segment declares.
    settleOutputSequence();
    measurePlannedRate();
    warmedUp = true;
    return true;
}

bool QKZ_VideoSegmentSrc::openVideoStream(QKZ_ErrorMark& mark) {
    videoBS = std::make_unique<QKZ_VidRdBS>(openName, QKZ_STREAM_VIDEO);
    if (mark.failed() || !videoBS->getRd()) {
        QKZ_PUSH_ERROR("Cannot open file " + openName + " as an MPEG video bitstream.", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    return true;
}

bool QKZ_VideoSegmentSrc::readStreamHeaders(QKZ_ErrorMark& mark, bool& statedMaximum) {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();

    bs.rewind();
    int code;
    while ((code = bs.nextStartCode()) >= 0 && code != kSequenceCode) {}
    if (code != kSequenceCode) {
        QKZ_PUSH_ERROR("Failed to find Sequence header in " + name + " during video src warmup", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    bs.ungetByte(kSequenceCode);
    seqHeaderSize = srcSequence.read(bs) + 3;

    if (!vidInfoValid) {
        if (bs.getInfo(vidInfo, 0) < 0 || mark.failed()) {
            QKZ_PUSH_ERROR("Failed to parse video stream " + name + ".", kClass, "warmUp");
            videoBS.reset();
            return false;
        }
        vidInfoValid = true;
    }

    vbrSource = headerRateUnstated(srcSequence);
    sourceBitRate = vbrSource ? 0 : srcSequence.getBitRate();
    frameRate = float(srcSequence.getFrameRate());
    unitTicks = qkz_time::exactFramePeriod(srcSequence.getFrameRate());
    unitTicksInt = int32_t(unitTicks + 0.01);

    bs.rewind();
    while ((code = bs.nextStartCode()) >= 0 && code != kGOPCode) {}
    if (code != kGOPCode) {
        QKZ_PUSH_ERROR("Failed to find GOP header in " + name + " during video src warmup", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    bs.ungetByte(kGOPCode);
    gopHeaderSize = gop.read(bs) + 3;
    // A stated rate over pictures stamped 0xFFFF is a maximum, not the rate the pictures keep.
    statedMaximum = !vbrSource && firstPictureDelayVariable(bs);

    firstPTS = bs.getFirstPTS(0).ticks;
    firstDTS = bs.getFirstDTS(0).ticks;
    if (mark.failed()) {
        QKZ_PUSH_ERROR("Failed to find Picture header in " + name + " during video src warm up", kClass, "warmUp");
        videoBS.reset();
        return false;
    }
    return true;
}

void QKZ_VideoSegmentSrc::prepareUnits() {
    QKZ_VidRdBS& bs = *videoBS;
    int64_t capacity = int64_t(srcSequence.codedHeight()) * srcSequence.codedWidth();
    capacity = std::max<int64_t>(capacity, sourceBitRate / 16);
    capacity = std::clamp<int64_t>(capacity, 4096, kMaxUnitCapacity);
    // Every byte a unit delivers is written first: the header by the unit writer, the rest
    // copied, coded or padded.
    replaceUnitBuffer(int32_t(capacity));
    makeUnitWriter();

    unitCount = 0;
    timeOffset = 0;
    dataEndedInSpan = false;
    endedBeforeOut = false;
    gopFirstFrame = 0;
    trOffset = 0;
    seqHeaderPending = true;
    gopHeaderPending = true;

    bs.rewind();
    frameRate = vidInfo.frameRate > 0 ? vidInfo.frameRate : frameRate;
    setSrcIn(srcIn);
    setSrcOut(srcOut);

    if (vbrSource) {
        sourceBitRate = estimateBitRate();
        vidInfo.bitRate = sourceBitRate;
        bs.rewind();
    }
}

void QKZ_VideoSegmentSrc::chooseTargetRate(bool statedMaximum) {
    // A target of 0, or the header's own rate (stated or not), keeps the source's pictures. The
    // target asked for is kept apart, so that a warm-up after a release decides the same way.
    if (!requestedTargetKnown) {
        requestedTarget = targetBitRate;
        requestedTargetKnown = true;
    }
    targetBitRate = requestedTarget;
    const int64_t headerRate = int64_t(srcSequence.bit_rate) * 400;
    if (targetBitRate < 1 || (vbrSource && int64_t(targetBitRate) == int64_t(srcSequence.bit_rate) * 400)) {
        targetBitRate = sourceBitRate;
        bitRateChanged = false;
    } else {
        targetBitRate = targetBitRate / 400 * 400;
        if (targetBitRate == sourceBitRate || (!vbrSource && targetBitRate == headerRate)) {
            bitRateChanged = false;
        } else {
            char line[512];
            std::snprintf(line, sizeof line, "%s: changing video bitrate from %d to %d", openName.c_str(),
                          int(sourceBitRate), int(targetBitRate));
            log.write(line, 0);
            vidInfo.bitRate = targetBitRate;
            bitRateChanged = true;
        }
    }

    // What the copy does with its header rate and delays is the plan's rule, from these facts.
    QKZ_CopyFacts facts;
    facts.rateUnstated = vbrSource;
    facts.statedMaximum = statedMaximum;
    facts.recodedToRate = bitRateChanged;
    copyRule = plan.copyRule(facts);
}

void QKZ_VideoSegmentSrc::prepareRateModels() {
    if (!rateController) {
        ownRateController = std::make_unique<QKZ_VideoRateController>(targetBitRate, frameRate);
        rateController = ownRateController.get();
    }
    rateController->startSegment(sourceBitRate, false);
    if (!vbv) {
        ownVBV = std::make_unique<QKZ_VBVCalculator>(targetBitRate, frameRate, vidInfo.version == 2);
        vbv = ownVBV.get();
        // Only a model of its own restarts here: the editor's runs on across the joins.
        vbv->setVBR(false);
    }
    vidInfo.sequence.vbv_buffer_size = vbv->getBufferSizeCode();

    if (chromaFormatSet && chromaFormat != srcSequence.chroma_format) {
        chromaChange = true;
    } else {
        chromaFormat = vidInfo.sequence.chroma_format;
    }
    requantise = requantise || bitRateChanged || chromaChange || repeatSequenceHeader;
}

bool QKZ_VideoSegmentSrc::placeAtIn() {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    if (!navigator.isValid()) {
        navigator = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
        if (!navigator.isValid()) {
            bs.rewind();
            QKZ_PUSH_ERROR("Failed to create navigator for file " + name, kClass, "warmUp");
            return false;
        }
    }

    const int inFrame = frameOfTimeStamp(navigator, startPTS);
    const QKZ_GOP* record = navigator->getScannedGOP(inFrame);
    if (!record) {
        char text[64];
        std::snprintf(text, sizeof text, "%d", inFrame);
        QKZ_PUSH_ERROR("Failed to find the GOP for the Src IN frame (" + std::string(text) + "). File " + name +
                           " may be corrupted",
                       kClass, "warmUp");
        navigator = QKZ_VidNavHndle();
        return false;
    }
    gop = *record;
    // The sequence in force at IN, not the stream's first: a stream may change its format.
    if (record->sequence) srcSequence = *record->sequence;
    if (!placeAfterSplice(gop)) {
        navigator = QKZ_VidNavHndle();
        return false;
    }
    runShift = stampShift;
    stampRunVerified = false;
    stampJoints.clear();
    record = navigator->getScannedGOP(inFrame);
    if (record && !record->offset.isNull()) {
        unitCount = record->number;
        gopFirstFrame = record->number;
        gopStampChecked = false;
        stampPES = QKZ_Offset(0, -1);
        bs.seek2(record->offset);
        gopHeaderSize = gop.read(bs) + 3;
        gop.number = record->number;
        gopUserData.length = 0;
        const QKZ_Offset after = bs.getOffset();
        const int code = bs.nextStartCode();
        if (code == kUserDataCode) {
            bs.ungetByte(code);
            gopUserData.read(bs);
        } else {
            bs.seek2(after);
        }
        if (requantise) {
            int pictures = 0, p = 0, b = 0;
            scanGOP(bs, pictures, p, b);
            rateController->startGOP(pictures, p, b, 0);
        }
        // The position after the GOP header and its user data.
        if (code != kUserDataCode) bs.seek2(after);
    }
    return true;
}

void QKZ_VideoSegmentSrc::settleOutputSequence() {
    vidInfo.setFromSequence(srcSequence);
    vidInfo.bitRate = copyRule.keepsUnstatedRate ? 0 : targetBitRate;
    vidInfo.sequence = srcSequence;
    if (!copyRule.keepsUnstatedRate && targetBitRate >= 400) vidInfo.sequence.setBitRate(targetBitRate / 400);
    // The buffer every output header declares is the model's, also for pictures copied at a rate
    // the source leaves unstated, so that one output states one buffer.
    vidInfo.sequence.vbv_buffer_size = vbv->getBufferSizeCode();
    if (chromaChange) vidInfo.sequence.setChromaFormat(chromaFormat);
    if (aspectCode > 0) vidInfo.sequence.aspect_ratio_information = outputAspect();
    outSequence = vidInfo.sequence;
    seqUserData.length = 0;
    longReadFrom = std::max<int64_t>(0, videoBS->getOffset().position());
}
