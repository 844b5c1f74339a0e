// The buffer hand-over through a frame-accurate copy's re-coded head: after a coded span, the
// pictures re-coded in front of the first copied GOP are what is left to bring the buffer to
// the fullness that GOP was made for.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "edit/video/FrmAccVidSegSrc.h"
#include "kernel/ErrorStack.h"

namespace {

constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;
constexpr int kUserDataCode = 0xB2;
constexpr int kExtensionCode = 0xB5;
constexpr int kSequenceCode = 0xB3;
constexpr int kSequenceEndCode = 0xB7;

// Aimed a little above the copy's own delay: the copied GOP's headers arrive in front of its
// first picture, and a picture writer misses its target by a few per cent.
constexpr double kAimMarginTicks = 450.0;

// The reaction of TM5's types: a B picture is coded 1.4 times coarser than a P picture.
constexpr double kKp = 1.0;
constexpr double kKb = 1.4;

// An I picture over its bound is coded again, aimed this far below it, at most this often.
constexpr double kBoundAim = 0.9;
constexpr int kBoundPasses = 3;

}  // namespace

int32_t QKZ_FrmAccVidSegSrc::nextGOPPictureDelay(int* pictures) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset start = bs.getOffset();
    int32_t delay = -1;
    int code, passed = 0;
    while ((code = bs.nextStartCode()) >= 0 && code != kGOPCode)
        if (code == kPictureCode) ++passed;
    if (pictures) *pictures = passed;
    if (code == kGOPCode) {
        while ((code = bs.nextStartCode()) == kUserDataCode || code == kExtensionCode) {}
        if (code == kPictureCode) {
            bs.getBits(10);
            bs.getBits(3);
            delay = int32_t(bs.getBits(16));
        }
    }
    bs.seek2(start);
    return delay;
}

void QKZ_FrmAccVidSegSrc::aimHeadAtCopy() {
    headAimDelay = -1;
    headCopyDelay = -1;
    recodedSpanNeed = -1;
    // Copies of another rule carry no delay of their own to meet, and re-quantised copies are
    // coded to the model's buffer as they go.
    if (!vbv || requantise || !copyRule.timed || variableDelays() || vbv->isVBRMode() || targetBitRate <= 0 ||
        frameRate <= 0 || vbv->getMeasuredRate() <= 0)
        return;
    if (cutState == 2) {
        aimRecodedSpan();
        return;
    }
    const int32_t own = nextGOPPictureDelay();
    if (own < 0 || own >= QKZ_VBVCalculator::kVbrModeDelay) return;
    // Never more than the buffer holds at the output's rate.
    const int bufferBytes = vbv->getBufferSizeCode() * 2048;
    const double most = (double(bufferBytes) - 4.0) * 8.0 * 90000.0 / double(vbv->getMeasuredRate());
    headCopyDelay = int32_t(std::max(0.0, std::min(double(own) + kAimMarginTicks, most)));
    // Every picture is aimed at it only right behind a coded span.
    if (!vbv->codedSpanEnding()) return;
    headAimDelay = headCopyDelay;
    char line[200];
    std::snprintf(line, sizeof line, "Re-coded pictures of %s aim at vbv_delay %d for the copy after them (its own %d)",
                  openName.c_str(), headAimDelay, own);
    log.write(line, 1);
}

void QKZ_FrmAccVidSegSrc::aimRecodedSpan() {
    if (!vbv->codedSpanEnding()) return;
    int pictures = 0;
    const int32_t delay = nextGOPPictureDelay(&pictures);
    if (delay < 0 || delay >= QKZ_VBVCalculator::kVbrModeDelay || pictures <= 0) return;
    int64_t first = -1, shown = 0;
    recodedHeadBytes(0, &first, &shown);
    const int32_t rate = sourceBitRate > 0 ? sourceBitRate : targetBitRate;
    // The pictures shown from IN to the next GOP, IN's own GOP frames before it aside.
    const int span = gopFirstFrame + pictures - frameOfTimeStamp(navigator, startPTS);
    if (first < 0 || rate <= 0 || span <= 0) return;
    // A span that left the buffer as full as the look-ahead asked leaves the I picture its
    // target.
    if (vbv->unclampedDelay() >= double(delay + headRefillTicks(0, gopFirstFrame + pictures))) return;
    // The file's own fullness after the span's first picture: the next GOP's delay plus what
    // the pictures from the second one to that GOP spend beyond what the channel brings.
    const double after = double(shown - first);
    const double ticks =
        double(delay) + after * 720000.0 / double(rate) - double(span - 1) * 90000.0 / double(frameRate);
    recodedSpanNeed = int32_t(std::clamp(ticks + kAimMarginTicks, 0.0, 65534.0));
}

double QKZ_FrmAccVidSegSrc::recodedSpanRoom(int headers) const {
    // The rest of a span re-coded to OUT keeps the source's sizes: its I picture takes no more
    // than leaves the picture after it the fullness those sizes need, and at least a floor.
    const double rate = double(vbv->getMeasuredRate());
    const double ticks = vbv->unclampedDelay() + 90000.0 / double(frameRate) - double(recodedSpanNeed);
    return std::max(ticks * rate / 720000.0 - double(headers), rate / (64.0 * double(frameRate)));
}

int QKZ_FrmAccVidSegSrc::aimedHeadTarget(int type, int target, int sizeHint, int headers) const {
    const int left = planI + planP + planB;
    if (left <= 0) return target;
    // The pictures still to come, by the type each is coded as: the first delivered picture
    // becomes an I picture, and the source type of every other one stands.
    double nI = planI, nP = planP, nB = planB;
    const int sourceType = curPicture->picture_coding_type;
    double& current = sourceType == QKZ_PICTURE_I ? nI : sourceType == QKZ_PICTURE_P ? nP : nB;
    current -= 1.0;
    const QKZ_VideoRateController::State& rc = rateController->state();
    const double xI = std::max(rc.complexityI, 1.0), xP = std::max(rc.complexityP, 1.0),
                 xB = std::max(rc.complexityB, 1.0);
    const double own = type == QKZ_PICTURE_I ? xI : type == QKZ_PICTURE_P ? xP / kKp : xB / kKb;
    const double all = own + std::max(nI, 0.0) * xI + std::max(nP, 0.0) * xP / kKp + std::max(nB, 0.0) * xB / kKb;
    // The model's delay of this picture, and what the channel brings while the head is decoded.
    const double rate = double(vbv->getMeasuredRate());
    const double frame = 90000.0 / double(frameRate);
    const double spare = vbv->unclampedDelay() + double(left) * frame - double(headAimDelay);
    const double budget = spare * rate / 720000.0;
    const double floor = rate / (64.0 * double(frameRate));
    // The source's own sizes split the budget where they are known: the rate control's
    // complexities give a B picture 1/1.4 of a P picture's bits, which re-quantises a source's
    // B picture coarser than the source coded it.
    const double later = double(rc.gopBytesLeft);
    const double part = sizeHint > 0 && later > 0.0 ? double(sizeHint) / (double(sizeHint) + later) : own / all;
    const double share = std::max(budget * part - double(headers), floor);
    // Where the aim leaves room, a picture gets up to its source size: the rate control's ratio
    // counts the channel alone, not what the span before left in the buffer for the head.
    const double wanted = std::max(double(target), double(sizeHint) - double(headers));
    return int(std::min(share, wanted));
}

int32_t QKZ_FrmAccVidSegSrc::delayBehindRecodedHead(int passed) {
    int pictures = 0;
    const int32_t delay = nextGOPPictureDelay(&pictures);
    const int nextGOP = gopFirstFrame + passed + pictures;
    if (delay < 0 || delay >= QKZ_VBVCalculator::kVbrModeDelay) return -1;
    // The next GOP is copied only when the span reaches past its first frame. A span that ends
    // before it is re-coded whole, its pictures at their file's sizes where the buffer holds
    // them: they need the fullness the file had at IN with the first one coded as an I picture,
    // which the next GOP's delay and the bytes in front of it give all the same. Spent below it,
    // the re-coded pictures came out late (a wipe at a VCD's rate), so that is a floor.
    lookAheadAtLeast = nextGOP >= frameOfTimeStamp(navigator, endPTS);
    return delay + headRefillTicks(passed, nextGOP);
}

int32_t QKZ_FrmAccVidSegSrc::headRefillTicks(int passed, int nextGOP) {
    const int32_t rate = targetBitRate > 0 ? targetBitRate : sourceBitRate;
    const int pictures = nextGOP - frameOfTimeStamp(navigator, startPTS);
    if (pictures <= 0 || rate <= 0 || frameRate <= 0) return 0;
    double bytes = double(recodedHeadBytes(passed));
    // Re-coded at the output's rate, the head costs what the source's pictures cost at its own.
    if (sourceBitRate > 0) bytes *= double(rate) / double(sourceBitRate);
    // The head is decoded over `pictures` periods while the channel brings the rate; what it
    // spends beyond that must stand in the buffer before it, on top of what the copy needs.
    const double ticks = bytes * 720000.0 / double(rate) - double(pictures) * 90000.0 / double(frameRate);
    return ticks > 0.0 ? int32_t(std::min(ticks + kAimMarginTicks, 65534.0)) : 0;
}

int64_t QKZ_FrmAccVidSegSrc::recodedHeadBytes(int passed, int64_t* firstShownBytes, int64_t* shownBytes) {
    QKZ_VidRdBS& bs = *videoBS;
    const QKZ_Offset start = bs.getOffset();
    const int inFrame = frameOfTimeStamp(navigator, startPTS);
    // A picture already read is the GOP's first, its I picture, and shown at or after IN (the
    // span then starts at the GOP).
    bool shown = passed > 0, intra = passed > 0;
    int64_t bytes = 0, head = 0, firstShown = -1, iBytes = -1;
    auto close = [&] {
        if (shown) {
            head += bytes;
            if (firstShown < 0) firstShown = bytes;
        }
        if (intra && iBytes < 0) iBytes = bytes;
        bytes = 0;
    };
    for (;;) {
        int64_t count = 0;
        const int code = bs.nextStartCodeCount(count);
        bytes += count;
        if (code < 0 || code == kGOPCode || code == kSequenceCode || code == kSequenceEndCode) break;
        if (code != kPictureCode) continue;
        close();
        const int tr = int(bs.getTemporalReference());
        const int type = int(bs.getBits(3));
        bs.alignToByte();
        shown = gopFirstFrame + tr >= inFrame;
        intra = type == QKZ_PICTURE_I;
    }
    close();
    bs.seek2(start);
    if (firstShownBytes) *firstShownBytes = firstShown;
    if (shownBytes) *shownBytes = head;
    if (firstShown < 0) return 0;
    // The first picture the head delivers is coded as an I picture.
    return head + std::max<int64_t>(0, iBytes - firstShown);
}

namespace {

// Mean quantiser_scale_code of the coded macroblocks of a picture's records; 0 without any.
double meanQuantiserCode(const QKZ_Picture& p) {
    const QKZ_PictureData& pd = p.pictureData;
    if (!pd.macroblocks) return 0.0;
    double sum = 0.0;
    int coded = 0;
    for (int i = 0; i < pd.count; ++i) {
        const QKZ_Macroblock& m = pd.macroblocks[i];
        if (m.skipped) continue;
        sum += m.quantiser_scale_code;
        ++coded;
    }
    return coded > 0 ? sum / coded : 0.0;
}

// A second pass only pays when the first came out clearly coarser than wanted and the bytes it
// would add are worth a re-code.
constexpr double kCoarserBy = 1.1;
constexpr double kGrowsBy = 1.1;
// An intra picture coded from the decoded source at the source's own quantiser adds an error
// as large as the source's coding error (about 35 dB on noisy material): the re-code aims one
// step finer.
constexpr double kFinerBy = 0.8;
// The budget of a picture re-quantised at its own quantisers, over its source size.
constexpr double kRequantiseRoom = 1.25;
// QKZ_Picture::write's stuffing mode that never pads.
constexpr int kNeverPad = 2;

}  // namespace

namespace {

// The writer's reaction parameter for a sequence: the fullness (bits) that maps to quantiser 31.
double reactionOf(const QKZ_Sequence* sequence) {
    if (!sequence) return 0.0;
    const double rate = sequence->getFrameRate();
    return rate > 0.0 ? std::trunc(std::trunc(2.0 * sequence->getBitRate() / rate) / 8.0) : 0.0;
}

}  // namespace

double QKZ_FrmAccVidSegSrc::wantedQuantiser(double own) const {
    // Below the source's rate every copied picture is re-quantised coarser by about the ratio.
    const double scale =
        targetBitRate > 0 && sourceBitRate > targetBitRate ? double(targetBitRate) / double(sourceBitRate) : 1.0;
    return std::clamp(own / scale * kFinerBy, 1.0, 31.0);
}

void QKZ_FrmAccVidSegSrc::startNoCoarser(const QKZ_Picture& p, double& fullness) const {
    const double own = meanQuantiserCode(p);
    const double reaction = reactionOf(p.sequence);
    if (own <= 0.0 || reaction <= 0.0) return;
    fullness = std::min(fullness, wantedQuantiser(own) * reaction / 31.0);
}

int QKZ_FrmAccVidSegSrc::writeIntraStart(QKZ_Picture* p, int tr, int target, int bound, int headers,
                                         const QKZ_YbrImage* image, int stuffing) {
    const int sourceType = p->picture_coding_type;
    const double own = sourceType == QKZ_PICTURE_I ? 0.0 : meanQuantiserCode(*p);
    double& fullness = rateController->fullness(QKZ_PICTURE_I);
    double& mean = rateController->avgQuant();
    const double fullnessBefore = fullness, meanBefore = mean;
    if (recodedSpanNeed >= 0) target = std::min(target, int(recodedSpanRoom(headers)));
    // The writer misses its target by a few per cent, and an I picture coded from an image the
    // source coded otherwise by more: one that outgrows what the buffer holds at its decoding
    // time (a re-coded head right behind a coded span) is coded again, starting coarser by the
    // overrun, until it fits.
    double startFullness = fullnessBefore;
    auto withinBound = [&](int size) {
        for (int pass = 0; pass < kBoundPasses && size > 0 && bound != INT32_MAX && !unitWriter->overflowed() &&
                           int64_t(unitWriter->bytesWritten()) > bound;
             ++pass) {
            const double over = double(unitWriter->bytesWritten()) / (kBoundAim * double(bound));
            startFullness = std::max(startFullness, 1.0) * over;
            fullness = startFullness;
            mean = meanBefore;
            p->picture_coding_type = sourceType;
            unitWriter->rewind();
            size = p->writeAsIPicture(*unitWriter, tr, int(kBoundAim * double(bound)), fullness, mean, image,
                                      chromaFormat, stuffing);
        }
        return size;
    };
    const int written = p->writeAsIPicture(*unitWriter, tr, target, fullness, mean, image, chromaFormat, stuffing);
    if (written <= 0 || own <= 0.0 || unitWriter->overflowed() || !p->sequence) return withinBound(written);
    const double scale =
        targetBitRate > 0 && sourceBitRate > targetBitRate ? double(targetBitRate) / double(sourceBitRate) : 1.0;
    const double wanted = wantedQuantiser(own);
    const double coded = meanQuantiserCode(*p);
    if (coded <= wanted * kCoarserBy) return withinBound(written);
    // TM5's complexity: bytes times quantiser stays about constant for one picture.
    double more = double(written) * coded / wanted;
    if (bound != INT32_MAX) more = std::min(more, 0.9 * double(bound));
    // What the GOP's budget holds beyond the source's bytes of the pictures still to come, at
    // the output's rate; in front of a kept copy, what the buffer holds beyond them and the
    // fullness the copy needs.
    const QKZ_VideoRateController::State& rc = rateController->state();
    const double later = double(std::max(rc.gopBytesLeft, 0)) * scale + double(headers);
    double spare = double(rc.remaining) / 8.0 - later;
    if (cutState == 0 && headCopyDelay >= 0) {
        const double ticks = vbv->unclampedDelay() + double(planI + planP + planB) * 90000.0 / double(frameRate) -
                             double(headCopyDelay);
        spare = ticks * double(vbv->getMeasuredRate()) / 720000.0 - later;
    } else if (recodedSpanNeed >= 0) {
        spare = recodedSpanRoom(headers);
    }
    more = std::min(more, std::max(spare, double(target)));
    if (more < double(written) * kGrowsBy) return withinBound(written);
    const int second = int(more);
    {
        // A unit buffer that cannot grow keeps the first pass, which it holds as it stands.
        QKZ_ErrorMark mark;
        if (!ensureCapacity(second)) {
            mark.discard();
            return withinBound(written);
        }
    }
    // Coded again from the image, the writer starting at the wanted quantiser.
    const double reaction = reactionOf(p->sequence);
    fullness = reaction > 0.0 ? wanted * reaction / 31.0 : fullnessBefore;
    startFullness = fullness;
    mean = meanBefore;
    p->picture_coding_type = sourceType;
    unitWriter->rewind();
    return withinBound(p->writeAsIPicture(*unitWriter, tr, second, fullness, mean, image, chromaFormat, stuffing));
}

int QKZ_FrmAccVidSegSrc::sourceShare(int sizeHint) const {
    if (rateController->mode() != QKZ_VideoRateController::kRatio || sizeHint <= 0) return 0;
    double share = double(sizeHint);
    if (targetBitRate > 0 && sourceBitRate > targetBitRate) share *= double(targetBitRate) / double(sourceBitRate);
    return int(share);
}

int QKZ_FrmAccVidSegSrc::requantiseOwn(QKZ_Picture* p, int tr, int target, int bound, int sourceSize, int type,
                                       int stuffing) {
    double& fullness = rateController->fullness(type);
    if (target < sourceSize || sourceSize <= 0)
        return p->write(*unitWriter, tr, target, fullness, rateController->avgQuant(), nullptr, chromaFormat, stuffing);
    // An empty virtual buffer asks for the finest quantiser, and the writer never codes a
    // macroblock finer than the source did: each keeps its own while the picture stays within
    // its budget. The writer's own tables may spend a little more than the source's encoder
    // did, so the budget has room over the source's size, up to the VBV guard, and the picture
    // is not padded to it (the buffer model pads against an overflow). The rate control's
    // fullness goes on from where it stood.
    const double room = std::min(double(sourceSize) * kRequantiseRoom, bound == INT32_MAX ? 1e18 : 0.9 * double(bound));
    const double kept = fullness;
    double empty = 0.0;
    const int written = p->write(*unitWriter, tr, int(std::max(room, double(sourceSize))), empty,
                                 rateController->avgQuant(), nullptr, chromaFormat, kNeverPad);
    fullness = kept;
    return written;
}
