#include "edit/video/EncodedSegSrc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"

namespace {

constexpr const char* kClass = "EncodedSegSrc";
constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;

}  // namespace

QKZ_EncodedSegSrc::QKZ_EncodedSegSrc(QKZ_YbrImgSrcHndle source, const QKZ_VidInfo& info)
    : QKZ_VideoSegmentSrc(TimeCode(), TimeCode(), info.bitRate), imageSource(std::move(source)) {
    vidInfo = info;
    vidInfoValid = true;
    frameRate = info.frameRate;
    chromaFormat = info.chromaFormat;
    setRange(info.gop0TimeCode);
}

QKZ_EncodedSegSrc::~QKZ_EncodedSegSrc() { release(); }

void QKZ_EncodedSegSrc::setFirstPTS(int64_t stamp) {
    firstPTS = stamp;
    firstDTS = stamp - qkz_time::framesToTicks(1, frameRate > 0 ? frameRate : vidInfo.frameRate);
    // IN and OUT are stamps from firstPTS.
    const TimeCode in = srcIn, out = srcOut;
    setSrcIn(in);
    setSrcOut(out);
}

void QKZ_EncodedSegSrc::setRange(const TimeCode& in) {
    setSrcIn(in);
    const int frames = imageSource.isValid() ? imageSource->getNumFrames() : 0;
    TimeCode out;
    out.fromFrames(in.toFrames(frameRate) + frames, frameRate, in.isDropFrame());
    setSrcOut(out);
}

void QKZ_EncodedSegSrc::release() {
    if (!warmedUp) return;
    QKZ_VideoSegmentSrc::release();
    // The picture source stays, so that the segment can be warmed up again.
    encoder.reset();
    warmedUp = false;
}

bool QKZ_EncodedSegSrc::fill() { return unitWanted ? encodeFill() : true; }

void QKZ_EncodedSegSrc::setChromaFormat(int format) {
    chromaFormat = format;
    chromaFormatSet = true;
    if (encoder) encoder->setChromaFormat(format);
}

void QKZ_EncodedSegSrc::setEncodeParameter(int bytes) { vbvBufferBytes = bytes; }

bool QKZ_EncodedSegSrc::warmUp() {
    if (warmedUp) return true;
    QKZ_ErrorMark mark;

    codingRate = targetBitRate > 0 ? targetBitRate : vidInfo.bitRate;
    if (codingRate <= 0 || codingRate == kUnstatedRate) {
        QKZ_PUSH_ERROR("Cannot code video without a known output bit rate (" + std::to_string(codingRate) +
                           " bit/s).",
                       kClass, "warmUp");
        return false;
    }
    if (!imageSource.isValid()) {
        QKZ_PUSH_ERROR("Cannot code video without a picture source.", kClass, "warmUp");
        return false;
    }
    sourceBitRate = vidInfo.bitRate;
    frameRate = vidInfo.frameRate;
    unitTicks = qkz_time::exactFramePeriod(frameRate);
    unitTicksInt = int32_t(unitTicks + 0.01);
    if (!chromaFormatSet) chromaFormat = vidInfo.chromaFormat;

    skipCount = std::max(0, srcIn.toFrames(frameRate) - startTimeCode.toFrames(frameRate));
    setSrcIn(srcIn);
    setSrcOut(srcOut);
    unitCount = skipCount;
    gopFirstFrame = skipCount;
    timeOffset = 0;
    seqHeaderPending = false;
    gopHeaderPending = false;
    codedCount = 0;
    frameCount = imageSource->getNumFrames();

    // The models first: the encoder codes for the buffer the output's headers declare.
    if (!rateController) {
        ownRateController = std::make_unique<QKZ_VideoRateController>(codingRate, frameRate);
        rateController = ownRateController.get();
    }
    rateController->startSegment(0, false);
    if (!vbv) {
        ownVBV = std::make_unique<QKZ_VBVCalculator>(codingRate, frameRate, vidInfo.version == 2);
        vbv = ownVBV.get();
        vbv->setVBR(false);
        if (vbvBufferBytes > 0) vbv->setBufferSizeCode((vbvBufferBytes + 2047) / 2048);
    }
    const int bufferBytes = vbv->getBufferSizeCode() * 2048;

    // Room for any picture the buffer can hold, and for the headers in front of it.
    int64_t capacity = std::max<int64_t>(int64_t(vidInfo.width) * vidInfo.height, codingRate / 16);
    capacity = std::max<int64_t>(capacity, int64_t(bufferBytes) + 65536);
    capacity = std::min<int64_t>(capacity, kMaxUnitCapacity);
    resizeUnitBuffer(int32_t(capacity), false);
    makeUnitWriter();

    encoder = std::make_unique<QKZ_VideoEncoder>(imageSource);
    encoder->setBitRate(codingRate);
    const bool planned = plan.picturesPlanned();
    encoder->setVideoFormat(planned ? plan.version : vidInfo.version);
    encoder->setFrameRate(frameRate);
    encoder->setAspectRatio(planned ? plan.aspectCode : vidInfo.aspectCode);
    encoder->setFastMotionSearch(fastMotionSearch);
    // Where the pictures say 0xFFFF over a constant rate, what a coded span does not spend of it
    // (the black-ish start of a fade-in) is not stuffed.
    if (plan.codedFillWaits) encoder->setVariableFill(true);
    if (bufferBytes > 0) encoder->setVBVBufferSize(bufferBytes);
    if (searchRangeP > 0 && searchRangeB > 0) encoder->setSearchRanges(searchRangeP, searchRangeB);
    if (ipDistance > 0) encoder->setIPDistance(ipDistance);
    if (gopSize > 0) encoder->setGOPSize(gopSize);
    encoder->setChromaFormat(chromaFormat);
    if (outputLevel() >= 0) encoder->setLevel(outputLevel());
    encoder->setProgressiveSource(progressiveOutput(), progressiveFrames);
    encoder->setTopFieldFirst(planned ? plan.topFieldFirst : vidInfo.topFieldFirst);
    encoder->setRepeatSequenceHeader(repeatSequenceHeader);
    {
        // The seam is a buffer hand-over: the encoder's buffer guards run on the output's
        // timeline, its first picture decoded when the shared model says the output decodes it.
        vbv->takeCodedSpanEnd();
        const int32_t delay = vbv->vbvDelay(plan.rateUnstated);
        // 65534 is both the vbrMode mark and the longest delay a header can state.
        if (!vbv->isVBRMode() && delay != QKZ_VBVCalculator::kVariableDelay) {
            const int32_t start = seamStartDelay(delay, vbv->unclampedDelay(), bufferBytes);
            encoder->setStartDelay(start);
            // The model forgets what the buffer could not hold, so that its delays and the
            // encoder's agree from here on.
            if (startDelayClamped) {
                const double excess = vbv->unclampedDelay() - double(start);
                vbv->dropArrived(int64_t(std::ceil(excess * vbv->getMeasuredRate() / 720000.0)));
            }
            // And it ends as full as the copy after it was made for, at most the same bound.
            if (handOverEnd >= 0) encoder->setEndDelay(seamEndDelay(handOverEnd, bufferBytes), handOverFloor);
        }
    }
    if (encoder->init() != 0 || mark.failed()) {
        encoder.reset();
        return false;
    }
    unitWanted = true;
    if (!encodeFill()) {
        encoder.reset();
        if (!mark.failed())
            QKZ_PUSH_ERROR("The picture source gives no picture to code.", kClass, "warmUp");
        return false;
    }
    warmedUp = true;
    return true;
}

bool QKZ_EncodedSegSrc::progressiveOutput() const {
    if (plan.picturesPlanned()) return plan.progressiveSequence;
    return vidInfo.sequence.valid ? vidInfo.sequence.isProgressive() : vidInfo.progressive;
}

int QKZ_EncodedSegSrc::outputLevel() const {
    if (plan.picturesPlanned()) return plan.version == 2 ? plan.profileAndLevel : -1;
    const QKZ_Sequence& seq = vidInfo.sequence;
    return seq.valid && seq.mpeg2 && vidInfo.version == 2 ? seq.profile_and_level_indication : -1;
}

int32_t QKZ_EncodedSegSrc::seamStartDelay(int32_t delay, double modelDelay, int bufferBytes) {
    startDelayClamped = false;
    if (codingRate <= 0 || bufferBytes <= 0) return delay;
    // What the copied span before leaves can exceed what the buffer holds at the coding rate (a
    // copy below that rate); the encoder would then pad every picture to drain what never
    // arrived. The model's delay counts from the first header byte, less the picture start
    // code it counts once more, so the whole buffer less those 4 bytes is the bound; a copy
    // that filled the buffer to the byte hands over unchanged.
    const double most = std::floor((double(bufferBytes) - 4.0) * 8.0 * 90000.0 / double(codingRate));
    if (modelDelay <= most) return delay;
    startDelayClamped = true;
    return int32_t(std::min(most, 65534.0));
}

int32_t QKZ_EncodedSegSrc::seamEndDelay(int32_t delay, int bufferBytes) const {
    if (codingRate <= 0 || bufferBytes <= 0) return delay;
    const double most = std::floor((double(bufferBytes) - 4.0) * 8.0 * 90000.0 / double(codingRate));
    return int32_t(std::min<double>(delay, std::min(most, 65534.0)));
}

int QKZ_EncodedSegSrc::scanUnit() {
    const uint8_t* unit = unitBuffer.get();
    const int size = unitSize;
    for (int i = 0; i + 3 < size; ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        const int code = unit[i + 3];
        // A reader that starts at the code byte, as the header reads expect.
        QKZ_MemRdBS reader(unit + i + 3, uint32_t(size - i - 3));
        if (code == kSequenceCode) {
            QKZ_ErrorMark mark;
            const int n = outSequence.read(reader);
            if (n < 0 || mark.failed()) return -1;
            seqHeaderSize = n + 3;
            seqHeaderPending = true;
            // One rate and one buffer size in every sequence header of the output.
            if (vidInfo.sequence.bit_rate > 0) {
                outSequence.bit_rate = vidInfo.sequence.bit_rate;
            } else {
                outSequence.setBitRate((codingRate + 399) / 400);
            }
            outSequence.vbv_buffer_size = vbv->getBufferSizeCode();
            // And one profile and level in every sequence extension.
            if (outSequence.mpeg2 && outputLevel() >= 0)
                outSequence.profile_and_level_indication = outputLevel();
            i += 3 + std::max(0, n - 1);
        } else if (code == kGOPCode) {
            QKZ_ErrorMark mark;
            const int n = gop.read(reader);
            if (n < 0 || mark.failed()) {
                QKZ_PUSH_ERROR("Failed to read GOP header in " + getFileName(), kClass, "encodeFill");
                return -1;
            }
            gopHeaderSize = n + 3;
            gopHeaderPending = true;
            gopFirstFrame = unitCount;
            rateController->startCopyGOP();
            i += 3 + std::max(0, n - 1);
        } else if (code == kPictureCode) {
            return i + 3;
        } else {
            i += 3;
        }
    }
    QKZ_PUSH_ERROR("The encoder's unit holds no picture.", kClass, "encodeFill");
    return -1;
}

bool QKZ_EncodedSegSrc::encodeFill() {
    if (!unitWanted) return true;
    if (!encoder) return false;  // the source is exhausted
    QKZ_ErrorMark mark;
    unitWriter->rewind();
    const int added = encoder->encodePicture(*unitWriter);
    if (added < 0) {
        if (!mark.failed() && codedCount < frameCount)
            QKZ_PUSH_ERROR("Internal error: the encoder stopped after " + std::to_string(codedCount) + " of " +
                               std::to_string(frameCount) + " pictures.",
                           kClass, "encodeFill");
        encoder.reset();
        return false;
    }
    unitWriter->alignByte();
    unitSize = int32_t(unitWriter->bytesWritten());
    unitWanted = false;

    const int p = scanUnit();
    if (p < 0) return false;
    uint8_t* unit = unitBuffer.get();
    curPicture->clear();
    int headerBytes;
    {
        QKZ_MemRdBS reader(unit + p, uint32_t(unitSize - p));
        headerBytes = curPicture->read(reader);
        if (headerBytes < 0 || mark.failed() || !curPicture->valid) {
            if (!mark.failed()) QKZ_PUSH_ERROR("Failed to read Picture header of a coded picture.", kClass, "encodeFill");
            return false;
        }
    }
    const int slices = p + headerBytes;  // first byte behind the picture header
    encoderDelay = curPicture->vbv_delay;
    stampDelay(*curPicture, delayAfterHeaders(vbv->vbvDelay(plan.rateUnstated)));
    restampedDelay = curPicture->vbv_delay;
    if (codedCount == 0) {
        firstEncoderDelay = encoderDelay;
        firstRestampedDelay = restampedDelay;
    }

    unitWriter->rewind();
    curPicture->write(*unitWriter);
    unitWriter->alignByte();
    const int h = int(unitWriter->bytesWritten());
    // Same length as read, so this moves the slices down only when headers stood in front.
    if (h != slices) std::memmove(unit + h, unit + slices, size_t(unitSize - slices));
    unitSize = unitSize - slices + h;

    unitPTS = int64_t(double(curPicture->temporal_reference + gopFirstFrame) * unitTicks) + firstPTS;
    unitCount += 1;
    unitDTS = int64_t(double(unitCount - 1) * unitTicks) + firstDTS;

    padAgainstOverflow();
    const int total = accountingSize();
    vbv->addPicture(total, 0);
    rateController->pictureDone(curPicture->picture_coding_type, total, 0);
    ++codedCount;
    // The frame stores go as soon as the last picture is out.
    if (codedCount >= frameCount) {
        encoder.reset();
        vbv->noteCodedSpanEnd();
    }
    return true;
}

void QKZ_EncodedSegSrc::padAgainstOverflow() {
    if (plan.rateUnstated || !vbv || vbv->isVBRMode() || vbv->getMeasuredRate() <= 0 || frameRate <= 0) return;
    // The model's timeline: byte k has arrived k x 8 / rate after the start, picture n is decoded
    // at n periods + the initial delay. What has arrived by the next picture's decoding time,
    // less everything up to the end of this one, is what the buffer holds then.
    const double rate = vbv->getMeasuredRate();
    const double nextDecode =
        (double(vbv->getCountedPictures()) + 1.0) * 90000.0 / double(frameRate) + vbv->getInitialDelay();
    const double bufferBits = double(vbv->getBufferSizeCode()) * 16384.0;
    const double neededBytes = (nextDecode / 90000.0 * rate - bufferBits) / 8.0 + kOverflowMargin;
    const double counted = double(vbv->getCountedBytes()) + accountingSize();
    if (neededBytes <= counted || forgetOverflow(neededBytes - counted)) return;
    const int64_t pad = int64_t(std::ceil(neededBytes - counted));
    const int64_t size = int64_t(unitSize) + pad;
    if (size > kMaxUnitCapacity) return;
    if (size > unitCapacity) {
        resizeUnitBuffer(int32_t(size), true);
        makeUnitWriter();
    }
    // Zero bytes behind the last slice are stuffing to every decoder.
    std::memset(unitBuffer.get() + unitSize, 0, size_t(pad));
    unitSize = int32_t(size);
    ++overflowPads;
}

QKZ_EncodedSegSrcHndle makeEncodedSegSrc(QKZ_YbrImgSrcHndle source, const QKZ_VidInfo& info) {
    return QKZ_EncodedSegSrcHndle(new QKZ_EncodedSegSrc(std::move(source), info));
}
