#include "edit/video/StillVidSegSrc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "edit/sources/BlackYbrImgSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/TimeStamp.h"

namespace {

constexpr const char* kClass = "StillVidSegSrc";
// The all-ones rate of an MPEG-2 header without a stated rate (0x3FFFF x 400).
constexpr int32_t kUnstatedRate = 104857200;

// Copies the visible w x h samples of a plane and repeats the last column and row over the rest
// of the destination.
void copyPlaneEdges(const uint8_t* src, int srcStride, int w, int h, uint8_t* dst, int dstW, int dstH) {
    w = std::min(w, dstW);
    h = std::min(h, dstH);
    if (w <= 0 || h <= 0) {
        std::memset(dst, 128, size_t(dstW) * size_t(dstH));
        return;
    }
    for (int y = 0; y < dstH; ++y) {
        const uint8_t* s = src + int64_t(std::min(y, h - 1)) * srcStride;
        uint8_t* d = dst + int64_t(y) * dstW;
        std::memcpy(d, s, size_t(w));
        if (dstW > w) std::memset(d + w, s[w - 1], size_t(dstW - w));
    }
}

// FNV-1a over the visible samples of the three planes.
uint64_t imageHash(const QKZ_YbrImage& img) {
    uint64_t h = 1469598103934665603ull;
    auto rows = [&h](const uint8_t* p, int stride, int w, int rowsCount) {
        for (int y = 0; y < rowsCount; ++y) {
            const uint8_t* r = p + int64_t(y) * stride;
            for (int x = 0; x < w; ++x) h = (h ^ r[x]) * 1099511628211ull;
        }
    };
    const int cw = img.chromaFormat == QKZ_CHROMA_444 ? img.width : (img.width + 1) / 2;
    const int ch = img.chromaFormat == QKZ_CHROMA_420 ? (img.height + 1) / 2 : img.height;
    rows(img.yPlane, img.codedWidth, img.width, img.height);
    rows(img.cbPlane, img.chromaWidth(), cw, ch);
    rows(img.crPlane, img.chromaWidth(), cw, ch);
    return h ^ (uint64_t(img.width) << 32) ^ uint64_t(img.height) ^ (uint64_t(img.chromaFormat) << 48);
}

}  // namespace

QKZ_StillVidSegSrc::QKZ_StillVidSegSrc(const QKZ_VidInfo& info, const TimeCode& in, const TimeCode& out)
    : QKZ_VideoSegmentSrc(in, out, 0) {
    vidInfo = info;
    vidInfoValid = true;
    if (info.frameRate > 25.0f) gopSize = 15;
    pictureSource = createBlackYbrImgSrc(vidInfo, in, out);
    blackForm = true;
}

QKZ_StillVidSegSrc::QKZ_StillVidSegSrc(const QKZ_VidInfo& info, QKZ_YbrImgSrcHndle source, const TimeCode& in,
                                       const TimeCode& out)
    : QKZ_VideoSegmentSrc(in, out, 0), pictureSource(std::move(source)) {
    vidInfo = info;
    vidInfoValid = true;
    if (info.frameRate > 25.0f) gopSize = 15;
    QKZ_YbrImgSrc* src = pictureSource.src();
    const int w = src ? src->getWidth() : 0, h = src ? src->getHeight() : 0;
    if (w != vidInfo.width || h != vidInfo.height) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "YbrImgSrc does not return images (%dx%d) of the same  width and height as the given video "
                      "parameters (%dx%d)",
                      src ? src->getPaddedWidth() : 0, src ? src->getPaddedHeight() : 0, vidInfo.width,
                      vidInfo.height);
        qkzErrors().push(text, kClass, "StillVidSegSrc", 0, "");
    }
}

QKZ_StillVidSegSrc::~QKZ_StillVidSegSrc() = default;

int QKZ_StillVidSegSrc::firstFrameIndex() const {
    const int in = srcIn.toFrames(frameRate);
    return relativeTimeCodes ? in : in - startTimeCode.toFrames(frameRate);
}

int QKZ_StillVidSegSrc::lastFrameIndex() const {
    const int out = srcOut.toFrames(frameRate);
    return (relativeTimeCodes ? out : out - startTimeCode.toFrames(frameRate)) - 1;
}

void QKZ_StillVidSegSrc::planPicture(int k, int lastIndex, int N, int M, int& type, int& t, int& position) {
    const int g = std::max(0, (k + M - 1) / N * N - M + 1);
    position = k - g;
    const bool anchor = k == 0 || (g == 0 ? (k - 1) % M == 0 : position % M == 0);
    if (!anchor) {
        type = QKZ_PICTURE_B;
        t = k - 1 - g;
        return;
    }
    int d = k == 0 ? 0 : k + M - 1;
    d = std::min(d, lastIndex);
    t = d - g;
    type = position == 0 ? QKZ_PICTURE_I : QKZ_PICTURE_P;
}

void QKZ_StillVidSegSrc::measureHeaders() {
    uint8_t scratch[1000];
    QKZ_MemWtBS w(scratch, sizeof scratch);
    seqHeaderSize = outSequence.write(w);
    w.rewind();
    gopHeaderSize = gop.write(w);
}

void QKZ_StillVidSegSrc::takePlannedFormat() {
    if (!plan.picturesPlanned()) return;
    vidInfo.version = plan.version;
    vidInfo.width = plan.width;
    vidInfo.height = plan.height;
    vidInfo.aspectCode = plan.aspectCode;
    vidInfo.frameRate = plan.frameRate;
    vidInfo.topFieldFirst = plan.topFieldFirst;
}

void QKZ_StillVidSegSrc::growBuffers(int64_t capacity) {
    capacity = std::min<int64_t>(capacity, kMaxUnitCapacity);
    resizeUnitBuffer(int32_t(capacity), false);
    makeUnitWriter();
    // Only the bytes of a coded picture are ever read back: the copy is left uninitialised, so
    // that its pages cost nothing until a picture is kept.
    cachedIPicture.reset(new uint8_t[size_t(unitCapacity)]);
    dirtyEnd = 0;  // resizeUnitBuffer's buffer is zero
    cachedISize = 0;
    cachedImage = nullptr;
}

bool QKZ_StillVidSegSrc::warmUp() {
    if (warmedUp) return true;
    takePlannedFormat();
    frameRate = vidInfo.frameRate;
    if (targetBitRate > 0) {
        targetBitRate = targetBitRate / 400 * 400;
    } else {
        targetBitRate = vidInfo.bitRate;
    }
    if (targetBitRate <= 0 || targetBitRate == kUnstatedRate) {
        QKZ_PUSH_ERROR("Cannot code video without a known output bit rate (" + std::to_string(targetBitRate) +
                           " bit/s).",
                       kClass, "warmUp");
        return false;
    }
    sourceBitRate = targetBitRate;
    unitTicks = qkz_time::exactFramePeriod(frameRate);
    unitTicksInt = int32_t(unitTicks + 0.01);
    if (!chromaFormatSet) chromaFormat = vidInfo.chromaFormat;

    if (vidInfo.sequence.valid) {
        outSequence = vidInfo.sequence;
    } else {
        QKZ_VidInfo made = vidInfo;
        made.applyToSequence();
        outSequence = made.sequence;
    }
    outSequence.setFrameRate(frameRate, outSequence.mpeg2);
    outSequence.setChromaFormat(chromaFormat);
    if (outSequence.bit_rate <= 0) outSequence.setBitRate((targetBitRate + 399) / 400);

    curPicture->clear();
    curPicture->setSequence(&outSequence);
    curPicture->codedWidth = (vidInfo.width + 15) / 16 * 16;
    const int rows = outSequence.isProgressive() ? 16 : 32;
    curPicture->codedHeight = (vidInfo.height + rows - 1) / rows * rows;
    curPicture->mpeg2 = vidInfo.version == 2;
    curPicture->temporal_reference = 0;
    curPicture->temporalReferenceChanged = true;
    // The copies' field order; a progressive sequence shows no fields and says 0.
    const bool topFirst = vidInfo.topFieldFirst && !outSequence.isProgressive();
    curPicture->codingFlags = uint16_t((curPicture->codingFlags & ~QKZ_Picture::kTopFieldFirst) |
                                       (topFirst ? QKZ_Picture::kTopFieldFirst : 0));

    gop.sequence = &outSequence;
    gop.timeCode = TimeCode("00:00:00:00");
    gop.timeCodeSet = true;
    gop.valid = true;
    gop.closed_gop = true;

    if (!rateController) {
        ownRateController = std::make_unique<QKZ_VideoRateController>(targetBitRate, frameRate);
        rateController = ownRateController.get();
    }
    rateController->startSegment(0, false);
    if (!vbv) {
        ownVBV = std::make_unique<QKZ_VBVCalculator>(targetBitRate, frameRate, true);
        vbv = ownVBV.get();
        vbv->setVBR(false);
    }
    // One buffer size in every header of the output, whatever its vbv_delay convention.
    outSequence.vbv_buffer_size = vbv->getBufferSizeCode();
    measureHeaders();

    // Room for any picture the buffer can hold, and for the targets of skipped pictures.
    int64_t capacity = std::max<int64_t>(int64_t(curPicture->codedWidth) * curPicture->codedHeight,
                                         targetBitRate / 16);
    capacity = std::max<int64_t>(capacity, int64_t(vbv->getBufferSizeCode()) * 2048 + 65536);
    growBuffers(capacity);

    timeOffset = 0;
    gopFirstFrame = 0;
    firstPTS = 0;
    firstDTS = 0;
    if (!(srcIn == srcOut) && srcOut.getValue() != 4096) {
        setSrcIn(srcIn);
        setSrcOut(srcOut);
    } else {
        setSrcIn(srcIn);
        const int frames = pictureSource.isValid() ? pictureSource->getNumFrames() : 0;
        const double f = double(gopSize) * frames - 2;
        setEndPTS(int64_t((f / frameRate + double(firstPTS) / 90000.0) * 90000.0));
    }
    unitCount = firstFrameIndex() - 1;
    imageIndex = -1;
    codedIPictures = 0;
    seqHeaderPending = true;
    gopHeaderPending = true;

    requestUnit();
    if (!fill()) {
        if (lastFrameIndex() < firstFrameIndex())
            QKZ_PUSH_ERROR("The still segment holds no picture.", kClass, "warmUp");
        return false;
    }
    warmedUp = true;
    return true;
}

const QKZ_YbrImage* QKZ_StillVidSegSrc::codedImage(QKZ_YbrImage* image, bool fresh) {
    if (image->codedWidth == curPicture->codedWidth && image->codedHeight == curPicture->codedHeight) return image;
    if (!fresh && ownImage && ownImageFrom == image) return ownImage.get();
    const int format = image->chromaFormat;
    if (!ownImage || ownImage->chromaFormat != format || ownImage->codedWidth != curPicture->codedWidth ||
        ownImage->codedHeight != curPicture->codedHeight)
        ownImage = std::make_unique<QKZ_YbrImage>(image->width, image->height, curPicture->codedWidth,
                                                  curPicture->codedHeight, format);
    QKZ_YbrImage& out = *ownImage;
    copyPlaneEdges(image->yPlane, image->codedWidth, image->width, image->height, out.yPlane, out.codedWidth,
                   out.codedHeight);
    const int cw = format == QKZ_CHROMA_444 ? image->width : (image->width + 1) / 2;
    const int ch = format == QKZ_CHROMA_420 ? (image->height + 1) / 2 : image->height;
    copyPlaneEdges(image->cbPlane, image->chromaWidth(), cw, ch, out.cbPlane, out.chromaWidth(), out.chromaHeight());
    copyPlaneEdges(image->crPlane, image->chromaWidth(), cw, ch, out.crPlane, out.chromaWidth(), out.chromaHeight());
    ownImageFrom = image;
    return ownImage.get();
}

bool QKZ_StillVidSegSrc::makeIPicture(int t, int target, int bound) {
    ++imageIndex;
    QKZ_YbrImgSrc* src = pictureSource.src();
    QKZ_YbrImage* image = src ? src->getImage(imageIndex) : nullptr;
    bool fresh = src ? src->isNewImage() : true;
    // A source may call a repeated image new; the same samples are the same image. The samples
    // are hashed only when that question is asked or a coding keeps the hash: a source that
    // says its image repeats is not read again.
    uint64_t hash = 0;
    bool hashed = false;
    if (fresh && image && cachedImage) {
        hash = imageHash(*image);
        hashed = true;
        if (hash == cachedHash) fresh = false;
    }
    // The same image again is shown by the same picture while it still arrives in time, so that
    // a still does not change where a short last GOP lowers the target; a target well above the
    // one it was coded at codes it again, better.
    if (src && !fresh && cachedImage && image && cachedISize > 0 && cachedISize <= bound &&
        double(target) <= 1.1 * cachedTarget) {
        // The cached picture with its header renumbered, zero-padded up to the target so that
        // the accounting is that of a fresh coding; where the channel waits while the buffer is
        // full, padding would only be bytes.
        const int size = plan.fillWaits() ? cachedISize : std::max(cachedISize, std::min(target, bound));
        markWritten(size);
        std::memcpy(unitBuffer.get(), cachedIPicture.get(), size_t(cachedISize));
        std::memset(unitBuffer.get() + cachedISize, 0, size_t(size - cachedISize));
        unitWriter->rewind();
        curPicture->temporal_reference = t;
        curPicture->picture_coding_type = QKZ_PICTURE_I;
        curPicture->temporalReferenceChanged = true;
        const int before = curPicture->writtenSize();
        curPicture->write(*unitWriter);
        unitWriter->alignByte();
        if (int(unitWriter->bytesWritten()) == before) {
            unitSize = size;
            return true;
        }
        // A header of another length cannot be put over the cached one: code afresh.
    }
    if (image && !hashed) hash = imageHash(*image);
    // A coding may write and rewind anywhere in the buffer.
    markWritten(unitCapacity);
    const QKZ_YbrImage* coded = image ? codedImage(image, fresh) : nullptr;
    double& fullness = rateController->fullness(QKZ_PICTURE_I);
    double& avgQuant = rateController->avgQuant();
    const double savedFullness = fullness, savedQuant = avgQuant;
    curPicture->temporal_reference = t;
    curPicture->picture_coding_type = QKZ_PICTURE_B;  // codes the given image
    curPicture->temporalReferenceChanged = true;
    QKZ_ErrorMark mark;
    // A picture given most of its still's bytes (see fill) is shown for its whole GOP; the state
    // the rate controller carries from the pictures before may start it far coarser than its
    // target allows (a still after a copy coded at a quarter of it). While it falls well short,
    // it is coded again from a state lowered as far as the bits fell short (bits go about as
    // one over the quantiser); the finest coding within the target is kept.
    // Under a variable rate, or where the channel waits while the buffer is full, a short
    // picture is left short (see fill).
    const int stuffing = plan.rateUnstated || plan.fillWaits() || unpaddedI ? 2 : 1;
    double state = savedFullness, chosen = savedFullness;
    int written = -1;  // the unpadded coding the writer holds, when it is the chosen one
    for (int attempt = 0; unpaddedI && image && target > 0 && attempt < 3 && state > 0.0; ++attempt) {
        fullness = state;
        avgQuant = savedQuant;
        curPicture->picture_coding_type = QKZ_PICTURE_B;
        unitWriter->rewind();
        written = curPicture->writeAsIPicture(*unitWriter, t, target, fullness, avgQuant, coded, chromaFormat, 2);
        if (written < 0 || unitWriter->overflowed() || mark.failed() || written > target) {
            written = -1;
            break;
        }
        chosen = state;
        if (double(written) >= 0.8 * double(target)) break;
        state *= std::max(0.25, double(written) / double(target));
        written = -1;
    }
    if (written < 0 || stuffing != 2) {
        fullness = chosen;
        avgQuant = savedQuant;
        curPicture->picture_coding_type = QKZ_PICTURE_B;
        unitWriter->rewind();
        written = curPicture->writeAsIPicture(*unitWriter, t, target, fullness, avgQuant, coded, chromaFormat, stuffing);
    }
    unitWriter->alignByte();
    fullness = savedFullness;
    avgQuant = savedQuant;
    curPicture->picture_coding_type = QKZ_PICTURE_I;
    cachedImage = nullptr;
    cachedISize = 0;
    if (written < 0 || unitWriter->overflowed() || mark.failed()) {
        if (!mark.failed())
            QKZ_PUSH_ERROR("The picture source gives no image " + std::to_string(imageIndex) + " to code.", kClass,
                           "fill");
        return false;
    }
    unitSize = int32_t(unitWriter->bytesWritten());
    ++codedIPictures;
    cachedImage = image;
    cachedISize = unitSize;
    cachedTarget = target;
    cachedHash = hash;
    std::memcpy(cachedIPicture.get(), unitBuffer.get(), size_t(unitSize));
    return true;
}

bool QKZ_StillVidSegSrc::fill() {
    if (!unitWanted) return true;
    if (!unitWriter) return false;
    ++unitCount;
    const int first = firstFrameIndex(), last = lastFrameIndex();
    if (unitCount > last) return false;

    int c = 0, t = 0, position = 0;
    planPicture(unitCount - first, last - first, gopSize, ipDistance, c, t, position);
    codingType = c;
    if (c == QKZ_PICTURE_I) startGOPAt(first, last);
    stampDelay(*curPicture, delayAfterHeaders(vbv->vbvDelay(plan.rateUnstated)));
    const int T = rateController->targetBytes(c, 0);
    int64_t share = aimedShare(last - unitCount + 1);
    // A floor holds the pictures back only where their own targets would leave less.
    if (handOverFloor && share >= T) share = -1;
    if (T >= unitCapacity) growBuffers(int64_t(T) * 12 / 10);
    unitWriter->rewind();

    const int headers = c == QKZ_PICTURE_I ? seqHeaderSize + gopHeaderSize : 0;
    // The picture must have arrived by its decoding time.
    int64_t bound = INT32_MAX;
    const int delay = boundingDelay(*curPicture);
    if (!plan.rateUnstated && delay < QKZ_VBVCalculator::kVbrModeDelay)
        bound = std::max<int64_t>(0, int64_t(delay) * targetBitRate / 720000 + 4);

    if (c == QKZ_PICTURE_I) {
        int target = T - headers;
        // A first coding keeps its target: it is what the still shows. A picture coded before
        // is reused, padded to what the aim leaves it.
        if (share >= 0 && cachedISize > 0) target = int(std::min<int64_t>(target, share - headers));
        target = firstCodingTarget(target, share, headers, first, last);
        if (target > bound) target = int(0.9 * double(bound));
        target = std::max(target, 0);
        const bool made = makeIPicture(t, target, int(std::min<int64_t>(bound, INT32_MAX)));
        unpaddedI = false;
        if (!made) return false;
    } else {
        writeSkippedPicture(c, t, share >= 0 ? share : T, bound);
    }
    // A still after a copy that ran its buffer full starts full; padding to the targets alone
    // would then overflow it by what the copy left above the still's own rhythm.
    padAgainstModelOverflow();
    // Zero what the picture did not write, as a cleared buffer would hold: what earlier units
    // wrote past this one (the rest is zero already).
    if (unitSize < dirtyEnd) std::memset(unitBuffer.get() + unitSize, 0, size_t(dirtyEnd - unitSize));
    dirtyEnd = std::min<int64_t>(unitSize, unitCapacity);

    const int S = unitSize + headers;
    vbv->addPicture(S, 0);
    // The copy after an aimed still judges the hand-over, as it judges a coded span's.
    if (share >= 0 && unitCount == last) vbv->noteCodedSpanEnd();
    rateController->pictureDone(c, S, rateController->avgQuant());
    unitPTS = int64_t(double(gopFirstFrame + t) * unitTicks) + firstPTS;
    unitDTS = int64_t(double(unitCount) * unitTicks) + firstDTS;
    unitWanted = false;
    return timeStampDiff(QKZ_TimeStamp(unitPTS), QKZ_TimeStamp(endPTS)) < 0;
}

void QKZ_StillVidSegSrc::startGOPAt(int first, int last) {
    const int N = gopSize, M = ipDistance;
    seqHeaderPending = true;
    gopHeaderPending = true;
    gopFirstFrame = unitCount;
    trOffset = 0;
    int n = N, P = N / M - 1, B = N - P - 1;
    if (unitCount == first) {
        n -= 2;
        B -= 2;
        gop.closed_gop = true;
    } else {
        gop.closed_gop = false;
    }
    if (last - unitCount < N) {
        n = last - unitCount + 1;
        P = std::max(0, n / M - 1);
        B = n - P - 1;
        if (unitCount == first && B >= 1) {
            --B;
            ++P;
        }
    }
    lastGOPCall = {n, P, B};
    rateController->startGOP(n, P, B, 0);
}

int QKZ_StillVidSegSrc::firstCodingTarget(int target, int64_t share, int headers, int first, int last) {
    // The skipped pictures carry nothing to see, so a first coding of the picture may take
    // most of what the still brings (up to a following copy's aim, where it hands over),
    // shared among the I pictures that will show it, and at most three quarters of what its
    // shortest GOP brings, in which it is shown again as it is (the rate controller's share,
    // carried through the copies before, once gave it under a fifth of one frame's).
    const int N = gopSize, M = ipDistance;
    if (cachedISize != 0 || blackForm || plan.rateUnstated || frameRate <= 0 || N <= 1) return target;
    const int left = last - unitCount + 1;
    int iPictures = 0, shortest = N, run = 0;
    for (int k = unitCount; k <= last; ++k) {
        int kc = 0, kt = 0, kp = 0;
        planPicture(k - first, last - first, N, M, kc, kt, kp);
        if (kc == QKZ_PICTURE_I) {
            if (run > 0) shortest = std::min(shortest, run);
            ++iPictures;
            run = 0;
        }
        ++run;
    }
    shortest = std::min(shortest, run);
    // A skipped picture: its header and a slice a macroblock row, a few bytes each.
    const double skipped = 64.0 + 12.0 * double((vidInfo.height + 15) / 16);
    const double perFrame = double(targetBitRate) / 8.0 / double(frameRate);
    const double brings = share >= 0 ? double(share) * left : perFrame * left;
    const double each = 0.9 * (brings - double(left - iPictures) * skipped) / std::max(1, iPictures);
    const int64_t most = int64_t(std::min(0.75 * double(shortest) * perFrame, each)) - headers;
    if (most > target) {
        target = int(most);
        // What the picture leaves of so large a target is padding, which goes to the
        // skipped pictures after it: in the I picture it would only arrive later.
        unpaddedI = true;
    }
    return target;
}

void QKZ_StillVidSegSrc::writeSkippedPicture(int c, int t, int64_t size, int64_t bound) {
    curPicture->temporal_reference = t;
    curPicture->picture_coding_type = c;
    curPicture->temporalReferenceChanged = true;
    const int h = curPicture->writeHeader(*unitWriter, c, t);
    // A constant-rate channel must be filled to the target; a variable-rate decoder
    // stops its input while the buffer is full, so there stuffing would only be bytes.
    const int padTo = plan.rateUnstated || plan.fillWaits() ? 0 : int(std::clamp<int64_t>(std::min(size, bound), 0, INT32_MAX)) - h;
    curPicture->writeSkippedSlices(*unitWriter, c, false, true, padTo);
    unitWriter->alignByte();
    unitSize = int32_t(unitWriter->bytesWritten());
    markWritten(unitSize);
}

int64_t QKZ_StillVidSegSrc::aimedShare(int left) const {
    if (handOverEnd < 0 || left <= 0 || plan.rateUnstated || variableDelays() || !vbv || vbv->isVBRMode() ||
        vbv->getMeasuredRate() <= 0 || frameRate <= 0 || vbv->getInitialDelay() == 0.0)
        return -1;
    // The copy's first picture is decoded a period after the still's last; by then the bytes in
    // front of its start code must have arrived `handOverEnd` before. Every picture of a still
    // but a first coding can take any size from its skipped form up, so the bytes are shared
    // evenly: the buffer then runs straight from where the still found it to the aim.
    const double rate = double(vbv->getMeasuredRate());
    const double decode = (double(vbv->getCountedPictures()) + left) * 90000.0 / double(frameRate) + vbv->getInitialDelay();
    const double allowed = (decode - double(handOverEnd)) * rate / 720000.0 - kAimHeaderBytes - double(vbv->getCountedBytes());
    // An I picture shown again goes out whole, headers in front: where the even share is less,
    // the later ones take that much and the other pictures share the rest.
    const double shown = double(cachedISize) + seqHeaderSize + gopHeaderSize;
    if (cachedISize > 0 && allowed < shown * left) {
        const int first = firstFrameIndex(), last = lastFrameIndex();
        int reused = 0;
        for (int k = unitCount + 1; k <= last; ++k) {
            int kc = 0, kt = 0, kp = 0;
            planPicture(k - first, last - first, gopSize, ipDistance, kc, kt, kp);
            if (kc == QKZ_PICTURE_I) ++reused;
        }
        if (reused > 0 && reused < left)
            return std::max<int64_t>(0, int64_t((allowed - shown * reused) / (left - reused)));
    }
    return std::max<int64_t>(0, int64_t(allowed / left));
}

void QKZ_StillVidSegSrc::shiftTemporalReference(int n) {
    if (!unitWriter) return;
    curPicture->temporal_reference += n;
    curPicture->temporalReferenceChanged = true;
    unitWriter->rewind();
    if (codingType == QKZ_PICTURE_P || codingType == QKZ_PICTURE_B) {
        curPicture->writeHeader(*unitWriter, codingType, curPicture->temporal_reference);
    } else {
        curPicture->write(*unitWriter);
    }
    unitWriter->alignByte();
    markWritten(unitWriter->bytesWritten());
}

QKZ_StillVidSegSrcHndle makeStillVidSegSrc(const QKZ_VidInfo& info, const TimeCode& in, const TimeCode& out) {
    return QKZ_StillVidSegSrcHndle(new QKZ_StillVidSegSrc(info, in, out));
}

QKZ_StillVidSegSrcHndle makeStillVidSegSrc(const QKZ_VidInfo& info, QKZ_YbrImgSrcHndle source, const TimeCode& in,
                                           const TimeCode& out) {
    return QKZ_StillVidSegSrcHndle(new QKZ_StillVidSegSrc(info, std::move(source), in, out));
}
