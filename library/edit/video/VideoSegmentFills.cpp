// The copy's fills: the walk over start codes that delivers one picture a fill (headers taken,
// pictures read and copied, field pairs joined), as it stands or re-quantised to its target.
#include "edit/video/VideoSegmentSrc.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "decode/mpeg/video/PictureCodes.h"
#include "edit/video/VideoSegmentCodes.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

using namespace qkz_copy;

// ---------------------------------------------------------------------------- fills

bool QKZ_VideoSegmentSrc::refuseFormatChange(const QKZ_Sequence& previous, int64_t position, const char* operation) {
    // The caller has already read the new header into srcSequence, so previous must be a copy made
    // before that read. Only size, frame rate, chroma format, scan type and MPEG version are
    // compared; a change of anything else, such as the bit rate or the matrices, returns true and
    // the copy goes on.
    const QKZ_Sequence& now = srcSequence;
    if (previous.horizontal_size == now.horizontal_size && previous.vertical_size == now.vertical_size &&
        previous.getFrameRate() == now.getFrameRate() && previous.chroma_format == now.chroma_format &&
        previous.progressive_sequence == now.progressive_sequence && previous.mpeg2 == now.mpeg2)
        return true;
    // The output's sequence header would announce a size or rate its later pictures lack.
    QKZ_VidInfo before, after;
    before.sequence = previous;
    after.sequence = now;
    before.setFromSequence(previous);
    after.setFromSequence(now);
    std::string a, b;
    before.describe(a);
    after.describe(b);
    QKZ_PUSH_ERROR_DETAIL(videoBS->getFileName() + " changes its picture format near byte " + std::to_string(position) +
                              "; a span across the change cannot be copied.",
                          a + " / " + b, kClass, operation);
    return false;
}

// An empty read buffer is not yet the end of the data. One byte is read to find out, and put back
// so that the next walk over start codes still meets it.
bool QKZ_VideoSegmentSrc::atEndOfData() {
    QKZ_VidRdBS& bs = *videoBS;
    if (bs.cur < bs.end) return false;
    const int b = bs.getByte();
    if (b < 0) return true;
    bs.ungetByte(b);
    return false;
}

// The mpeg2 test comes first because only MPEG-2 pictures have a picture structure; an MPEG-1
// picture is a whole frame.
bool QKZ_VideoSegmentSrc::unitIsFieldPicture() const {
    return curPicture->mpeg2 && curPicture->pictureStructure() != QKZ_STRUCTURE_FRAME;
}

// Returns 1 both when the second field was joined and when there is none to join, in which case
// the stream is put back behind the first field; -1 is a failure. sourceTr is the temporal
// reference as it stood in the source, before trOffset was applied, because the second field's
// header still carries that value.
int QKZ_VideoSegmentSrc::joinSecondField(const char* operation, int sourceTr) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset at = bs.getOffset();
    if (bs.nextStartCode() != kPictureCode) {
        bs.seek2(at);
        return 1;
    }
    // The code byte goes back so that the header read and the stored offset both begin at it, as
    // they do for the first picture in readPictureUnit.
    bs.ungetByte(kPictureCode);
    const QKZ_Offset location = bs.getOffset();
    secondField.clear();
    {
        QKZ_ErrorMark mark;
        secondField.read(bs);
        const int first = curPicture->pictureStructure();
        if (mark.failed() || !secondField.valid || !secondField.mpeg2 ||
            secondField.pictureStructure() != (first == QKZ_STRUCTURE_TOP_FIELD ? QKZ_STRUCTURE_BOTTOM_FIELD : QKZ_STRUCTURE_TOP_FIELD) ||
            secondField.temporal_reference != sourceTr) {
            // Not the other field of this frame: it is read as a picture of its own.
            mark.discard();
            bs.seek2(at);
            return 1;
        }
    }
    secondField.offset = location;
    // Both fields belong to one frame, so the second takes the first's numbers and its shifted
    // temporal reference. With trOffset -2 and a source value of 5, both fields go out with 3.
    secondField.setSequence(codingSequence());
    secondField.number = curPicture->number;
    secondField.subNumber = curPicture->subNumber;
    if (curPicture->temporal_reference != secondField.temporal_reference) {
        secondField.temporal_reference = curPicture->temporal_reference;
        secondField.temporalReferenceChanged = true;
    }
    // The second field is decoded half a period after the first, and its start code arrives
    // after the first field's bytes.
    const int firstDelay = curPicture->vbv_delay;
    // Example: first delay 20000, unitTicks 3600, a first field of 25000 bytes at 5000000 bit/s.
    // Its bytes take 25000 x 8 x 90000 / 5000000 = 3600 ticks, so the second field gets 20000 +
    // 1800 - 3600 = 18200. The upper clamp of 65534 keeps a timed value off 65535, which MPEG-2
    // reserves for a variable delay.
    const double rate = vbv ? double(vbv->getMeasuredRate()) : 0.0;
    if (!copyRule.timed || firstDelay >= QKZ_VBVCalculator::kVbrModeDelay || rate <= 0) {
        secondField.vbv_delay = QKZ_VBVCalculator::kVariableDelay;
    } else {
        const double delay = firstDelay + unitTicks / 2 - double(unitSize) * 8.0 * 90000.0 / rate;
        secondField.vbv_delay = int(std::clamp(std::floor(delay + 0.5), 0.0, 65534.0));
    }
    // The header writer below cannot grow the buffer, so room is made beforehand. The first field
    // already stands in the buffer and has to survive the resize.
    if (unitCapacity - unitSize < 1024) {
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
    // The second field is built behind the first through a local size. unitSize changes only when
    // the whole field is in, so a failure on the way leaves it describing the first field alone.
    int size = unitSize;
    {
        QKZ_MemWtBS w(unitBuffer.get() + size, uint32_t(unitCapacity - size));
        secondField.write(w);
        w.alignByte();
        if (w.overflowed()) {
            QKZ_PUSH_ERROR("Failed to read Picture header in " + bs.getFileName(), kClass, operation);
            return -1;
        }
        size += int(w.bytesWritten());
    }
    size = copyPictureGrowing(bs, size, operation);
    if (size < 0) return -1;
    // This has to be set while unitSize is still the length of the first field, since that is
    // where the second begins.
    secondFieldOffset = unitSize;
    unitSize = size;
    return 1;
}

// The slices are read from the unit buffer, not from the stream, so the unit must be complete and
// unitHeaderSize and secondFieldOffset must be its own. The header is skipped because curPicture
// already holds it, and an offset of 0 means that the unit has no second field.
void QKZ_VideoSegmentSrc::parseUnitSlices() {
    const int end = secondFieldOffset > 0 ? secondFieldOffset : unitSize;
    QKZ_MemRdBS slices(unitBuffer.get() + unitHeaderSize, uint32_t(end - unitHeaderSize));
    curPicture->readPictureData(slices);
}

// Returns 1 with a picture in the unit buffer, 0 for a picture left out, after which the caller
// goes on to the next start code, and -1 on an error. Neither the buffer model's byte count nor
// the rate controller is told of the picture here; the fills do that once its final size is known.
int QKZ_VideoSegmentSrc::readPictureUnit(const char* operation, bool requantising) {
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    bs.ungetByte(kPictureCode);
    const QKZ_Offset location = bs.getOffset();
    picturePosition = location.position();
    // Taken before the first byte of the picture is read, so that the comparison after the copy
    // shows packets lost in the header as well as in the data.
    const int64_t lostBefore = lostTransportPackets();
    // The first picture of each GOP that carries a time stamp of its own must be shown where
    // its frame number puts it (asked before the header is read, whose bits may run on into
    // the next packet).
    bool stamped = false;
    QKZ_TimeStamp stamp;
    if (!gopStampChecked && bs.format() != QKZ_SF_VIDEO_ES) {
        QKZ_Offset after = location;
        after.index += 1;
        stamped = bs.picturePacketHasPTS(after, stampPES);
        stamp = bs.PTS();
    }
    curPicture->clear();
    {
        QKZ_ErrorMark mark;
        curPicture->read(bs);
        if (mark.failed() || !curPicture->valid) {
            QKZ_PUSH_ERROR((requantising ? "Failed to read picture header in " : "Failed to read Picture header in ") +
                               name,
                           kClass, operation);
            return -1;
        }
    }
    // A forbidden coding type: the header is damaged (a copy of it would lead the output without
    // the sequence and GOP headers that go out in front of I pictures), and the picture goes.
    if (curPicture->picture_coding_type == 0 && skipLostHeader()) return 0;
    // The count goes up before the later exits with 0, so a picture dropped there still uses up
    // its place in the decoding times and in the frame numbers of the GOPs that follow.
    ++unitCount;
    ++picturesReadInSpan;
    curPicture->offset = location;
    curPicture->setSequence(codingSequence());
    if (curPicture->picture_coding_type == QKZ_PICTURE_I && dropLeading && gopHeaderPending) {
        dropLeading = false;
        trOffset = 0;
    }
    noteHeadlessRestart(curPicture->temporal_reference);
    // With gopFirstFrame 24, temporal reference 2 is frame 26. When countLostPictures returns
    // true, the sum is formed again, because its terms may have moved.
    int frame = gopFirstFrame + curPicture->temporal_reference;
    if (stamped && countLostPictures(stamp, frame)) frame = gopFirstFrame + curPicture->temporal_reference;
    if (curPicture->hasFlag(QKZ_Picture::kRepeatFirstField)) {
        // Frame n is picture n and goes out one period after n - 1; a repeated field makes the
        // picture last longer, so time codes would no longer name the pictures shown.
        QKZ_PUSH_ERROR_DETAIL(name + " repeats fields (3:2 pulldown); its pictures do not last one frame period "
                                     "each, so neither a frame number nor a time names the picture shown there: it cannot be cut.",
                              "repeat_first_field is set on frame " + std::to_string(frame) + " near byte " +
                                  std::to_string(picturePosition) + ".",
                              kClass, operation);
        return -1;
    }
    if (stamped) {
        gopStampChecked = true;
        if (!noteStampJoint(stamp, frame, operation)) return -1;
    }
    curPicture->number = frame;
    curPicture->subNumber = frame;
    // Kept before trOffset changes it: the check for lost references and the match of a second
    // field both work with the source's numbering.
    const int sourceTr = curPicture->temporal_reference;
    // The presentation time follows the frame number, thus display order, while the decoding time
    // follows the count of pictures read, thus stream order.
    unitPTS = firstPTS + qkz_time::framesToTicks(frame, frameRate);
    unitDTS = firstDTS + qkz_time::framesToTicks(unitCount - 1, frameRate);
    // With trOffset -2, source references 0 and 1 fall below zero and are left out, and reference
    // 2 goes out as 0. This exit and the next one come before stampDelay, so a dropped picture is
    // never noted as the first one stamped.
    if (trOffset != 0) {
        const int tr = curPicture->temporal_reference + trOffset;
        if (tr < 0) return 0;  // the walk skips its bytes
        curPicture->temporal_reference = tr;
        curPicture->temporalReferenceChanged = true;
    }
    if (dropAfterLostReference(sourceTr)) return 0;
    // stampDelay overwrites vbv_delay, so the source's value is saved first. The hand-over check
    // has to follow the stamp, because it compares the saved value with the delay just given.
    const int sourceDelay = curPicture->vbv_delay;
    stampDelay(*curPicture, delayAfterHeaders(vbv->vbvDelay(!copyRule.timed)));
    if (vbv->takeCodedSpanEnd()) warnShortHandOver(sourceDelay);

    // The header is written anew instead of being copied, since its temporal reference and delay
    // may have changed; both must be final by now. Its length marks where the copied slice data
    // begins.
    unitWriter->rewind();
    curPicture->write(*unitWriter);
    unitWriter->alignByte();
    if (unitWriter->overflowed()) {
        QKZ_PUSH_ERROR("Failed to read Picture header in " + name, kClass, operation);
        return -1;
    }
    unitHeaderSize = int(unitWriter->bytesWritten());
    int size = unitHeaderSize;
    unitGaps.clear();
    size = copyPictureGrowing(bs, size, operation);
    if (size < 0) return -1;
    unitSize = size;
    secondFieldOffset = 0;
    const bool made = madeHeaders();
    // The end of the header lies before every copied byte, so this gap belongs at the front of the
    // list.
    if (made) unitGaps.insert(unitGaps.begin(), unitHeaderSize);
    if (made || lostTransportPackets() != lostBefore) noteLostPackets(*curPicture, made);
    checkCopiedSlices();
    // The join comes last because it times and places the second field by the finished size and
    // the stamped delay of the first.
    if (unitIsFieldPicture()) return joinSecondField(operation, sourceTr);
    return 1;
}

// The picture's data copied into the unit buffer from byte `size` on, the buffer growing until
// the picture fits (the writer follows it): the unit's size after it, -1 where the picture is
// larger than the largest buffer.
int QKZ_VideoSegmentSrc::copyPictureGrowing(QKZ_VidRdBS& bs, int size, const char* operation) {
    // Each round continues behind the bytes already copied, so nothing is read twice from the
    // stream. Under the cap, a capacity of 100 for a unit of 350 grows to 200 and then to 400.
    // Only a buffer that is full at kMaxUnitCapacity ends in an error.
    for (;;) {
        bool full = false;
        size += copyPictureData(bs, unitBuffer.get() + size, unitCapacity - size, full, &unitGaps, size);
        if (!full) return size;
        if (unitCapacity >= kMaxUnitCapacity) {
            char text[160];
            std::snprintf(text, sizeof text, "Picture data too big for copy buffer near %" PRId64, picturePosition);
            QKZ_PUSH_ERROR(text, kClass, operation);
            return -1;
        }
        resizeUnitBuffer(std::min(unitCapacity * 2, kMaxUnitCapacity), true);
        makeUnitWriter();
    }
}

bool QKZ_VideoSegmentSrc::takeSequenceHeader(int code, const char* operation) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(code);
    // The stream stands at the code byte again, so the three prefix bytes 00 00 01 are taken off
    // to name the start of the header. They are added back to its size below for the same reason.
    const int64_t position = bs.getOffset().position() - 3;
    // The read below overwrites srcSequence, and refuseFormatChange needs the old values to
    // compare with.
    const QKZ_Sequence previous = srcSequence;
    QKZ_ErrorMark mark;
    const int n = srcSequence.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read Sequence header in " + bs.getFileName(), kClass, operation);
        return false;
    }
    if (!refuseFormatChange(previous, position, operation)) return false;
    seqHeaderSize = n + 3;
    // The output header takes over the new quantiser matrices, which the copied slices are coded
    // with. Apart from the aspect ratio, set when one was asked for, its other fields stay as they
    // were.
    outSequence.copyQuantMatrices(srcSequence);
    if (aspectCode > 0) outSequence.aspect_ratio_information = outputAspect();
    seqHeaderPending = true;
    return true;
}

bool QKZ_VideoSegmentSrc::takeGOPHeader(int code, const char* operation) {
    QKZ_VidRdBS& bs = *videoBS;
    bs.ungetByte(code);
    gopPosition = bs.getOffset();
    QKZ_ErrorMark mark;
    const int n = gop.read(bs);
    if (mark.failed() || n <= 0) {
        QKZ_PUSH_ERROR("Failed to read GOP header in " + bs.getFileName(), kClass, operation);
        return false;
    }
    gopHeaderSize = n + 3;
    // The user data of the GOP before is dropped here; otherwise a GOP without any would have the
    // old bytes counted among its headers.
    gopUserData.length = 0;
    trOffset = 0;
    gopHeaderPending = true;
    // Temporal references start again at 0 in each GOP, so the number of pictures read so far is
    // the frame that reference 0 stands for. The -1 values below mean that no picture of this GOP
    // has been met yet.
    gopFirstFrame = unitCount;
    gopStampChecked = false;
    lastReferenceTr = -1;
    closeGOPCount();
    trsMet.reset();
    lastTrMet = -1;
    trSeen.clear();
    return true;
}

// unitWanted is the request: while a delivered unit has not been asked for again, the call returns
// true and reads nothing. Headers met on the way only set their pending flags, and the walk stops
// at the first picture it can deliver. On false, unitWanted stays set and no picture has been
// counted.
bool QKZ_VideoSegmentSrc::copyFill() {
    if (!unitWanted) return true;
    if (!videoBS || !warmedUp) return false;
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    bool afterGOP = false;
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code == kSequenceCode) {
            if (!takeSequenceHeader(code, "copyFill")) return false;
            // User data is taken as the GOP's only while this flag is up. A sequence header or the
            // first user data block lowers it, so user data that follows a sequence header is not
            // mistaken for the GOP's.
            afterGOP = false;
        } else if (code == kGOPCode) {
            if (!takeGOPHeader(code, "copyFill")) return false;
            rateController->startCopyGOP();
            afterGOP = true;
        } else if (code == kUserDataCode && afterGOP) {
            bs.ungetByte(code);
            gopUserData.read(bs);
            afterGOP = false;
        } else if (code == kPictureCode) {
            const int r = readPictureUnit("copyFill", false);
            if (r < 0) return false;
            // The stream then stands inside or in front of the skipped picture's data. Its slice
            // codes match none of the branches, so the loop runs past them to the next header or
            // picture.
            if (r == 0) continue;
            if (atEndOfData()) {
                // The last picture of the data: deliver it only when its slices are whole.
                QKZ_ErrorMark mark;
                QKZ_ErrorMark warned(qkzWarnings());
                parseUnitSlices();
                if (mark.failed() || warned.failed()) {
                    // A recording cut off inside its last picture: that picture is lost, the
                    // pictures before it stand, and the span ends there.
                    mark.discard();
                    warned.discard();
                    warnDamage("the file ends inside the picture there; the picture is left out");
                    return false;
                }
            }
            unitWanted = false;
            // The order matters: padding may lengthen the unit, and it reckons with the model's
            // count as it was before this picture. Only then is the size taken, and the model and
            // the rate controller must both get the same one.
            padAgainstModelOverflow();
            const int s = accountingSize();
            vbv->addPicture(s, 0);
            rateController->pictureDone(curPicture->picture_coding_type, s, 0.0);
            return true;
        }
    }
    log.write("Encountered EOF in " + name, 1);
    return false;
}

// The walk is that of copyFill, except that each GOP is measured ahead and opened in the rate
// controller, and the picture then goes through quantizeUnit, which does the accounting.
bool QKZ_VideoSegmentSrc::copyQuantizeFill() {
    if (!unitWanted) return true;
    if (!videoBS || !warmedUp) return false;
    QKZ_VidRdBS& bs = *videoBS;
    const std::string name = bs.getFileName();
    constexpr const char* kOp = "copyQuantizeFill";
    bool afterGOP = false;
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code == kSequenceCode) {
            if (!takeSequenceHeader(code, "copyControlFill")) return false;
            afterGOP = false;
        } else if (code == kGOPCode) {
            if (!takeGOPHeader(code, kOp)) return false;
            if (repeatSequenceHeader) seqHeaderPending = true;
            // The controller shares its bits among the pictures of the GOP, so it needs their
            // numbers and source bytes before the first target is asked for. The GOP header has
            // already been read, so its size is added to what the scan found.
            int pictures = 0, pCount = 0, bCount = 0;
            const int bytes = scanGOP(bs, pictures, pCount, bCount);
            rateController->startGOP(pictures, pCount, bCount, gopHeaderSize + bytes);
            afterGOP = true;
        } else if (code == kUserDataCode && afterGOP) {
            bs.ungetByte(code);
            gopUserData.read(bs);
            afterGOP = false;
        } else if (code == kPictureCode) {
            const int r = readPictureUnit(kOp, true);
            if (r < 0) return false;
            if (r == 0) continue;
            return quantizeUnit(name);
        }
    }
    log.write("VideoSegSrc copyControlFill eof", 2);
    return false;
}

std::string QKZ_VideoSegmentSrc::underflowText(int pictureNumber) const {
    char text[200];
    std::snprintf(text, sizeof text,
                  ": at the video rate of %d bit/s its vbv_delay leaves too little time for its bytes (a multiplex "
                  "that carries the video faster may still deliver it in time).",
                  int(targetBitRate));
    return "VBV buffer underflow in picture " + std::to_string(pictureNumber) + " of " + fileName + text;
}

// The unit ends in one of three ways: re-encoded when its target is below its copied size or the
// chroma format changes, stuffed with zeros when the target is above it, or left as copied. The
// size is then reported once to the controller and once to the buffer model.
bool QKZ_VideoSegmentSrc::quantizeUnit(const std::string& name) {
    constexpr const char* kOp = "copyQuantizeFill";
    const int type = curPicture->picture_coding_type;
    const int copied = unitSize;
    const bool atEnd = atEndOfData();
    int target = rateController->targetBytes(type, copied);
    bool keepAsCopied = false;
    if (target < 0) {
        // No budget left for this picture: it goes out as copied rather than vanishing.
        char line[96];
        std::snprintf(line, sizeof line, "Target bits less than 0 - pic size=%d", copied);
        log.write(line, 2);
        keepAsCopied = true;
        target = copied;
    }
    int headers = 0;
    if (gopHeaderPending) headers += gopHeaderSize + userDataSize(gopUserData);
    if (seqHeaderPending) headers += seqHeaderSize + userDataSize(seqUserData);
    if (type == QKZ_PICTURE_I) target -= headers;

    // The picture and the headers in front must have arrived by its decoding time.
    int bound = INT32_MAX;
    const int delay = boundingDelay(*curPicture);
    if (copyRule.timed && delay != QKZ_VBVCalculator::kVariableDelay) {
        // Ticks times rate over 720000, which is 8 x 90000, gives the bytes that arrive during the
        // delay. The 4 is the picture's start code, already in when the delay starts. Example:
        // 18000 ticks at 4000000 bit/s give 100000 bytes, and with 150 header bytes the bound is
        // 99854; a target of 120000 is then cut to 89868. The product needs 64 bits.
        const int64_t fit = int64_t(delay) * targetBitRate / 720000 + 4 - headers;
        bound = int(std::clamp<int64_t>(fit, 0, INT32_MAX));
        if (!keepAsCopied && target > bound) target = int(0.9 * bound);
    }

    // This check must come before fullness(type) is used, because the controller answers an
    // unknown type with a scratch value instead of an error.
    if (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B) {
        QKZ_PUSH_ERROR("NO PICTURE CODING TYPE", kClass, kOp);
        return false;
    }
    const bool reencode = !keepAsCopied && ((type != QKZ_PICTURE_I && (target < copied || chromaChange)) ||
                                            (type == QKZ_PICTURE_I && (target < copied || chromaChange || atEnd)));
    if (reencode && unitIsFieldPicture()) {
        // Field pictures are copied, never re-coded: the writer refuses them with its record.
        curPicture->write(*unitWriter, curPicture->temporal_reference, std::max(target, 0),
                          rateController->fullness(type), rateController->avgQuant(), nullptr, chromaFormat, 0);
        return false;
    }
    // Re-encoding needs the decoded slices. The last picture is parsed in any case, to find out
    // whether it is whole; if it is not, the span ends with a warning in place of the errors.
    if (reencode || atEnd) {
        QKZ_ErrorMark mark;
        QKZ_ErrorMark warned(qkzWarnings());
        parseUnitSlices();
        if (mark.failed() || warned.failed()) {
            if (atEnd) {
                mark.discard();
                warned.discard();
                QKZ_PUSH_WARNING("End of file reached in " + name + " while trying to read picture.", nullptr, nullptr);
            } else {
                QKZ_PUSH_ERROR("Error occurred in " + name + " while trying to read picture.", nullptr, nullptr);
            }
            return false;
        }
    }
    if (target >= unitCapacity) {
        // The buffer gets a fifth more than the target, so 500000 asks for 600001 bytes. The
        // result is no larger than the target only when the cap cuts it, and then the picture
        // cannot be held.
        const int64_t grown = std::min<int64_t>(int64_t(target) * 12 / 10 + 1, kMaxUnitCapacity);
        if (grown <= target) {
            char text[160];
            std::snprintf(text, sizeof text, "Picture data too big for copy buffer near %" PRId64, picturePosition);
            QKZ_PUSH_ERROR(text, kClass, kOp);
            return false;
        }
        resizeUnitBuffer(int32_t(grown), true);
        makeUnitWriter();
    }
    if (reencode) {
        // The new picture is written over the copied bytes from the start of the buffer, which
        // works only because parseUnitSlices has already taken the slices into curPicture. The
        // fullness and the average quantiser are passed by reference; the writer updates them, and
        // pictureDone below is given the new average.
        unitWriter->rewind();
        const int written = curPicture->write(*unitWriter, curPicture->temporal_reference, std::max(target, 0),
                                              rateController->fullness(type), rateController->avgQuant(), nullptr,
                                              chromaFormat, 0);
        unitWriter->alignByte();
        if (written < 0 || unitWriter->overflowed()) {
            if (!unitWriter->overflowed()) return false;
            QKZ_PUSH_ERROR("Picture data too big for copy buffer", kClass, kOp);
            return false;
        }
        unitSize = int(unitWriter->bytesWritten());
    } else if (!keepAsCopied && target > copied && !plan.fillWaits()) {
        // The stuffing goes behind the last slice, so padTo may be neither below copied, where the
        // length would wrap, nor above unitCapacity, which was grown past the target before.
        const int padTo = paddedSize(copied, target, headers, bound);
        std::memset(unitBuffer.get() + copied, 0, size_t(padTo - copied));
        unitSize = padTo;
    }
    // A picture under its target leaves the buffer fuller than the rate control planned.
    if (plan.fillWaits()) padCopyAgainstOverflow(0.0);
    // Going over the bound is reported but does not stop the fill; the picture is delivered and
    // counted at its real size.
    if (unitSize > bound) QKZ_PUSH_WARNING(underflowText(curPicture->number), kClass, kOp);
    unitWanted = false;
    const int s = accountingSize();
    rateController->pictureDone(type, s, rateController->avgQuant());
    vbv->addPicture(s, 0);
    return true;
}
