/*
 * Makes the pictures of a dissolve by mixing picture i of source A with picture i of source B,
 * weighted by how far i is through the transition. The sources come from two files or ready made
 * as handles. Sizes are settled late: the first getter or getImage runs warmUp, which compares the
 * sources and keeps A's geometry. getImage then mixes into one output picture that the transition
 * owns and reuses, so a returned picture holds only until the next call. The handle's setters
 * change the sources and finish with invalidate().
 */
#include "edit/sources/TransYbrImgSrc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/Dissolve.h"
#include "decode/pixel/Plane.h"
#include "edit/sources/Overlay.h"
#include "kernel/ErrorStack.h"

namespace {
constexpr int kDefaultVideoStream = -0xE0;

// The rate of file A's video (the drop flag of its first GOP), or false with the stack as it was.
bool probeRate(const std::string& file, float& rate, bool& dropFrame) {
    QKZ_ErrorMark mark;
    std::unique_ptr<QKZ_VidRdBS> probe(new (std::nothrow) QKZ_VidRdBS(file, kDefaultVideoStream));
    QKZ_VidInfo info;
    // The order counts: a null probe is not called, and a failure while opening stops before
    // getInfo. A rate of 0 is a failure too, as time codes can't be counted with it.
    bool ok = probe && !mark.failed() && probe->getInfo(info, 0) >= 0 && !mark.failed() && info.frameRate > 0.0f;
    mark.discard();
    if (!ok) return false;
    rate = info.frameRate;
    dropFrame = info.gop0TimeCode.isDropFrame();
    return true;
}
}  // namespace

// ---- the transition ------------------------------------------------------------------------

QKZ_TransYbrImgSrc::QKZ_TransYbrImgSrc(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                       const TimeCode& inB, const TimeCode& outB, const QKZ_TCFrameRate* rate) {
    float frameRate = 0.0f;
    bool dropFrame = true;
    if (rate && rate->kind == 1) {
        frameRate = rate->rate;
        dropFrame = rate->dropFrame;
    } else if (!probeRate(fileA, frameRate, dropFrame)) {
        QKZ_PUSH_ERROR("Can't convert timecode without a TimeCode conversion frame rate", "TransYbrImgSrc",
                       "TransYbrImgSrc");
        // Nothing is counted at rate 0: no sources, no pictures.
        return;
    }
    QKZ_TCFrameRate conversion(frameRate, dropFrame);
    // The record keeps the rate it was given when that was explicit (the constructor would
    // move it to the nearest legal rate).
    if (rate && rate->kind == 1) conversion = *rate;

    // B comes first because its length decides where A ends: with inA at frame 100 and 30 pictures
    // in B, endA is frame 130, so A covers 30 pictures as well.
    QKZ_UnaryYbrImgSrcHndle b = createUnaryYbrImgSrc(fileB, inB, outB, &conversion);
    numFrames = b.isValid() ? std::max(b.unarySrc()->getNumFrames(), 0) : 0;
    TimeCode endA;
    endA.fromFrames(inA.toFrames(conversion.rate) + numFrames, conversion.rate, conversion.dropFrame);
    QKZ_UnaryYbrImgSrcHndle a = createUnaryYbrImgSrc(fileA, inA, endA, &conversion);
    // These are plain pointers to the objects that sourceA and sourceB hold, kept so that the
    // handle's setters can reach the file sources. They are good only as long as those handles
    // keep the objects.
    unarySourceA = a.unarySrc();
    unarySourceB = b.unarySrc();
    sourceA = a;
    sourceB = b;
}

QKZ_TransYbrImgSrc::QKZ_TransYbrImgSrc(const QKZ_YbrImgSrcHndle& a, const QKZ_YbrImgSrcHndle& b)
    : sourceA(a), sourceB(b) {
    numFrames = b.isValid() ? std::max(b->getNumFrames(), 0) : 0;
}

QKZ_TransYbrImgSrc::~QKZ_TransYbrImgSrc() {
    overlay = QKZ_ImageYbrImgSrcHndle();
    sourceB = QKZ_YbrImgSrcHndle();
    sourceA = QKZ_YbrImgSrcHndle();
}

bool QKZ_TransYbrImgSrc::warmUp() {
    if (warmedUp) return true;
    if (warmUpFailed) return false;
    // Assumed failed until the end is reached, so after a mismatch later calls return at once and
    // the error is pushed once, not by every getter and picture.
    warmUpFailed = true;
    QKZ_YbrImgSrc* a = sourceA.src();
    QKZ_YbrImgSrc* b = sourceB.src();
    width = a ? a->getWidth() : 0;
    height = a ? a->getHeight() : 0;
    paddedWidth = a ? a->getPaddedWidth() : 0;
    paddedHeight = a ? a->getPaddedHeight() : 0;
    chromaFormat = a ? a->getChromaFormat() : 1;
    const int bWidth = b ? b->getWidth() : 0, bHeight = b ? b->getHeight() : 0;
    const int bFormat = b ? b->getChromaFormat() : 1;
    // Padded sizes are not compared, because blackOutside and mix keep to the area the pictures
    // share. A missing A reads as 0 by 0 and so fails against a B of real size.
    if (!b || bWidth != width || bHeight != height || bFormat != chromaFormat) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Can't perform transition between sources of different dimensions. Src (%d, %d, %s), Dest (%d, "
                      "%d, %s)",
                      width, height, chromaFormatName(chromaFormat), bWidth, bHeight, chromaFormatName(bFormat));
        QKZ_PUSH_ERROR(text, "TransYbrImgSrc", "warmUp");
        return false;
    }
    // The output picture of another geometry goes; the next one is made by the first mix.
    currentPicture.reset();
    // Odd sizes round up, so the last column or row keeps its chroma: a 4:2:0 picture padded to 45
    // by 35 gets 23 by 18. Formats other than 4:4:4 and 4:2:0 halve the width only.
    chromaWidth = paddedWidth;
    if (chromaFormat != QKZ_CHROMA_444) chromaWidth = (chromaWidth + 1) / 2;
    chromaHeight = paddedHeight;
    if (chromaFormat == QKZ_CHROMA_420) chromaHeight = (chromaHeight + 1) / 2;
    numFrames = std::max(b->getNumFrames(), 0);
    warmedUp = true;
    warmUpFailed = false;
    return true;
}

bool QKZ_TransYbrImgSrc::makeOutputPicture() {
    if (currentPicture) return true;
    currentPicture.reset(new (std::nothrow) QKZ_YbrImage(width, height, paddedWidth, paddedHeight, chromaFormat));
    if (!currentPicture || currentPicture->allocFailed) {
        // The picture's own "Out of memory." record stands.
        currentPicture.reset();
        return false;
    }
    fillBytes(currentPicture->yPlane, 0, int(currentPicture->lumaBytes()));
    fillBytes(currentPicture->cbPlane, 128, int(currentPicture->chromaBytes()));
    fillBytes(currentPicture->crPlane, 128, int(currentPicture->chromaBytes()));
    // The new picture is black all over, so no area counts as covered and the first blackOutside
    // has nothing to clear.
    coveredWidth = coveredHeight = coveredChromaWidth = coveredChromaHeight = 0;
    return true;
}

void QKZ_TransYbrImgSrc::blackOutside(const QKZ_YbrImage& a, const QKZ_YbrImage& b) {
    QKZ_YbrImage& out = *currentPicture;
    const int w = std::min({a.codedWidth, b.codedWidth, out.codedWidth});
    const int h = std::min({a.codedHeight, b.codedHeight, out.codedHeight});
    const int cw = std::min({a.chromaWidth(), b.chromaWidth(), out.chromaWidth()});
    const int ch = std::min({a.chromaHeight(), b.chromaHeight(), out.chromaHeight()});
    if (w == coveredWidth && h == coveredHeight && cw == coveredChromaWidth && ch == coveredChromaHeight) return;
    // mix writes only the shared area, so when that shrinks in any direction the earlier mix would
    // show at the edge. Going from 720 to 704 columns leaves 16 stale ones; the whole picture is
    // blacked and mix then refills 704. A growing area needs no fill, since mix overwrites what it
    // gains.
    if (w < coveredWidth || h < coveredHeight || cw < coveredChromaWidth || ch < coveredChromaHeight) {
        fillBytes(out.yPlane, 0, int(out.lumaBytes()));
        fillBytes(out.cbPlane, 128, int(out.chromaBytes()));
        fillBytes(out.crPlane, 128, int(out.chromaBytes()));
    }
    coveredWidth = w;
    coveredHeight = h;
    coveredChromaWidth = cw;
    coveredChromaHeight = ch;
}

QKZ_YbrImage* QKZ_TransYbrImgSrc::getImage(int i) {
    if (!warmUp()) return nullptr;
    if (i < 0 || i >= numFrames) return nullptr;
    if (!makeOutputPicture()) return nullptr;
    // With 25 pictures progress runs from 0 to 24 / 25 = 0.96; it does not reach 1 within the
    // transition.
    const float progress = static_cast<float>(i) / static_cast<float>(numFrames);
    const QKZ_YbrImage* a = sourceA->getImage(i);
    if (!a || a->allocFailed) return nullptr;
    // a is still read after this fetch, so the two sources must not deliver into the same picture.
    const QKZ_YbrImage* b = sourceB->getImage(i);
    if (!b || b->allocFailed) return nullptr;
    blackOutside(*a, *b);
    mix(a, b, currentPicture.get(), progress);
    // Laid on after the mix, so this overlay does not fade with either source. Its picture is
    // fetched once and reused.
    if (QKZ_ImageYbrImgSrc* o = overlay.imageSrc()) {
        if (!overlayImage) overlayImage = o->getImage(0);
        compositeOverlay(currentPicture.get(), overlayImage, &overlayInfo);
    }
    return currentPicture.get();
}

int QKZ_TransYbrImgSrc::getNumFrames() {
    warmUp();
    return numFrames;
}
int QKZ_TransYbrImgSrc::getWidth() {
    warmUp();
    return width;
}
int QKZ_TransYbrImgSrc::getHeight() {
    warmUp();
    return height;
}
int QKZ_TransYbrImgSrc::getPaddedWidth() {
    warmUp();
    return paddedWidth;
}
int QKZ_TransYbrImgSrc::getPaddedHeight() {
    warmUp();
    return paddedHeight;
}
int QKZ_TransYbrImgSrc::getChromaWidth() {
    warmUp();
    return chromaWidth;
}
int QKZ_TransYbrImgSrc::getChromaHeight() {
    warmUp();
    return chromaHeight;
}
int QKZ_TransYbrImgSrc::getChromaFormat() {
    warmUp();
    return chromaFormat;
}

void QKZ_TransYbrImgSrc::setOverlay(const std::string& fileName, const QKZ_OverlayInfo& info) {
    // The cached picture came from the old overlay source, so it is dropped before that source is
    // replaced.
    overlayImage = nullptr;
    overlay = createOverlayYbrImgSrc(fileName);
    overlayInfo = info;
}

// ---- the dissolve --------------------------------------------------------------------------

namespace {
// Calls row(aRow, bRow, outRow, w) over the rows all three planes have, each with its own stride.
template <class Row>
void overCommonRows(const uint8_t* a, int aStride, int aRows, const uint8_t* b, int bStride, int bRows, uint8_t* out,
                    int outStride, int outRows, Row row) {
    // The callers pass coded widths as strides, so the smallest one keeps every row inside its own
    // plane.
    const int w = std::min({aStride, bStride, outStride});
    const int h = std::min({aRows, bRows, outRows});
    if (w <= 0) return;
    for (int y = 0; y < h; ++y)
        row(a + int64_t(y) * aStride, b + int64_t(y) * bStride, out + int64_t(y) * outStride, w);
}
}  // namespace

void QKZ_DissolveImgSrc::mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) {
    if (!a || !b || !out || a->allocFailed || b->allocFailed || out->allocFailed) return;
    if (p > 1.0f) p = 1.0f;
    // The weights add up to 1: picture 5 of 20 gives p = 0.25 and q = 0.75, used alike for luma
    // and both chroma planes.
    const float q = 1.0f - p;
    auto row = [p, q](const uint8_t* ra, const uint8_t* rb, uint8_t* ro, int w) {
        qkz_pixel::dissolveRow(ra, rb, ro, w, p, q);
    };
    overCommonRows(a->yPlane, a->codedWidth, a->codedHeight, b->yPlane, b->codedWidth, b->codedHeight, out->yPlane,
                   out->codedWidth, out->codedHeight, row);
    overCommonRows(a->cbPlane, a->chromaWidth(), a->chromaHeight(), b->cbPlane, b->chromaWidth(), b->chromaHeight(),
                   out->cbPlane, out->chromaWidth(), out->chromaHeight(), row);
    overCommonRows(a->crPlane, a->chromaWidth(), a->chromaHeight(), b->crPlane, b->chromaWidth(), b->chromaHeight(),
                   out->crPlane, out->chromaWidth(), out->chromaHeight(), row);
}

// ---- handle and create ---------------------------------------------------------------------

void QKZ_TransYbrImgSrcHndle::setOutputSize(int w, int h) {
    QKZ_TransYbrImgSrc* t = transSrc();
    if (!t) return;
    // Both sources get the same size, since warmUp refuses sources that differ. invalidate()
    // follows because the geometry kept by warmUp no longer describes them.
    if (t->unaryA()) t->unaryA()->setOutputSize(w, h);
    if (t->unaryB()) t->unaryB()->setOutputSize(w, h);
    t->invalidate();
}

void QKZ_TransYbrImgSrcHndle::setOutputChromaFormat(int format) {
    QKZ_TransYbrImgSrc* t = transSrc();
    if (!t) return;
    if (t->unaryA()) t->unaryA()->setOutputChromaFormat(format);
    if (t->unaryB()) t->unaryB()->setOutputChromaFormat(format);
    t->invalidate();
}

void QKZ_TransYbrImgSrcHndle::setOverlay1(const std::string& fileName, const QKZ_OverlayInfo& info) {
    QKZ_TransYbrImgSrc* t = transSrc();
    if (!t) return;
    // Given to A's own source rather than to the transition, so the overlay is part of A's picture
    // before the mix and fades with it.
    if (t->unaryA()) t->unaryA()->setOverlay(fileName, info);
    t->invalidate();
}

void QKZ_TransYbrImgSrcHndle::setOverlay2(const std::string& fileName, const QKZ_OverlayInfo& info) {
    QKZ_TransYbrImgSrc* t = transSrc();
    if (!t) return;
    if (t->unaryB()) t->unaryB()->setOverlay(fileName, info);
    t->invalidate();
}

// A valid handle shows only that the object exists: without a usable rate it has no sources and no
// pictures, and the reason is on the error stack.
QKZ_TransYbrImgSrcHndle createDissolveImgSrc(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                             const TimeCode& inB, const TimeCode& outB, const QKZ_TCFrameRate* rate) {
    return QKZ_TransYbrImgSrcHndle(new (std::nothrow) QKZ_DissolveImgSrc(fileA, inA, fileB, inB, outB, rate));
}
