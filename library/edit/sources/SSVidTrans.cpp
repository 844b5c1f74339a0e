#include "edit/sources/SSVidTrans.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/mpeg/video/VidInfo.h"
#include "kernel/BitStream.h"

namespace {
// Half-phase progress: g = 2f below one half, the kind's own value from there.
inline bool secondHalfOf(double f) { return f >= 0.5; }
}  // namespace

// ---- common ----------------------------------------------------------------------------------

QKZ_SSVidTransSrc::QKZ_SSVidTransSrc(const QKZ_Sequence& seq, const QKZ_Picture& pic) : picture(pic), sequence(seq) {
    const int w = picture.codedWidth > 0 ? picture.codedWidth : sequence.codedWidth();
    const int h = picture.codedHeight > 0 ? picture.codedHeight : sequence.codedHeight();
    picture.setSequence(&sequence);
    picture.codedWidth = w;
    picture.codedHeight = h;
    mbCols = w / 16;
    mbRows = h / 16;
    mbCount = mbCols * mbRows;
}

QKZ_SSVidTransSrc::Band QKZ_SSVidTransSrc::band(double gx, double gy, bool truncHeight) const {
    Band b;
    b.w = static_cast<int>(mbCols * gx + 0.5);
    b.marginX = (mbCols - b.w) / 2;
    b.wPrime = b.w + (mbCols - b.w) % 2;
    b.h = truncHeight ? static_cast<int>(mbRows * gy) : static_cast<int>(mbRows * gy + 0.5);
    b.marginY = (mbRows - b.h) / 2;
    b.hPrime = b.h + (mbRows - b.h) % 2;
    return b;
}

int QKZ_SSVidTransSrc::predictionAt(int total, int step, int row, int column) {
    if (total < 1 || step < 1 || step > total || row < 0 || row >= mbRows || column < 0 || column >= mbCols) return 0;
    prepare(double(step) / double(total), step == total);
    return predict(row + 1, row * mbCols, column);
}

int64_t QKZ_SSVidTransSrc::mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType) {
    if (total < 1 || step < 1 || step > total || mbCols < 1 || mbRows < 1) return -1;
    const double f = double(step) / double(total);
    temporalReference = step - 1;
    codingType = QKZ_PICTURE_B;
    prepare(f, step == total);

    const int w = picture.codedWidth, h = picture.codedHeight;
    picture.temporal_reference = step - 1;
    picture.setSequence(&sequence);
    picture.codedWidth = w;
    picture.codedHeight = h;
    picture.mpeg2 = sequence.mpeg2;
    if (writesVbvDelay()) picture.vbv_delay = vbvDelay;
    int64_t bits = int64_t(picture.writeHeader(out, QKZ_PICTURE_B, -1)) * 8;
    bits += out.alignByte();

    QKZ_Slice slice;
    slice.quantiser_scale_code = 1;
    for (int r = 1; r <= mbRows; ++r) {
        const int n = (r - 1) * mbCols;
        slice.verticalPosition = uint32_t(r);
        bits += slice.writeHeader(out, sequence.vertical_size);
        // The coded macroblocks: the first, each where the prediction changes, and the last;
        // each column once, so every address increment is at least 1.
        int previous = -1;
        int before = 0;
        for (int col = 0; col < mbCols; ++col) {
            const int p = predict(r, n, col);
            if (col == 0 || col == mbCols - 1 || p != before) {
                bits += writeMBAddrIncrement(out, col - previous);
                bits += writeZeroMVMacroblock(out, QKZ_PICTURE_B, (p & kBackward) != 0, (p & kForward) != 0, &picture);
                previous = col;
            }
            before = p;
        }
    }
    bits += out.alignByte();
    return bits / 8;
}

// ---- the kinds -------------------------------------------------------------------------------

void QKZ_R2LSSTrans::prepare(double f, bool) {
    allBackward = f == 0.0;
    boundary = mbCols - static_cast<int>(mbCols * f);
}
int QKZ_R2LSSTrans::predict(int, int, int col) const {
    if (allBackward) return kBackward;
    return col < boundary ? kForward : kBackward;
}

void QKZ_R2L2SSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    secondHalf = secondHalfOf(f);
    const double g = last ? 0.0 : secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    boundary = mbCols - static_cast<int>(mbCols * g);
}
int QKZ_R2L2SSTrans::predict(int, int, int col) const {
    if (col >= boundary) return kBoth;
    return secondHalf ? kBackward : kForward;
}

void QKZ_T2BSSTrans::prepare(double f_, bool) {
    f = f_;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * f);
}
int QKZ_T2BSSTrans::predict(int, int n, int) const { return n < boundary ? kBackward : kForward; }

void QKZ_T2B2SSTrans::prepare(double f_, bool) {
    f = f_;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * f);
    boundary0 = boundary - 2 * mbCols;
    if (boundary0 < 0) boundary0 = 0;
}
int QKZ_T2B2SSTrans::predict(int, int n, int) const {
    if (n < boundary0) return kBackward;
    return n < boundary ? kBoth : kForward;
}

void QKZ_T2B3SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 2.0 * f;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * g);
}
int QKZ_T2B3SSTrans::predict(int, int n, int) const {
    if (secondHalf) return n < boundary ? kBackward : kBoth;
    return n < boundary ? kBoth : kForward;
}

void QKZ_T2B4SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * g);
}
int QKZ_T2B4SSTrans::predict(int, int n, int) const {
    if (secondHalf) return n < boundary ? kBoth : kBackward;
    return n < boundary ? kBoth : kForward;
}

void QKZ_B2TSSTrans::prepare(double f_, bool) {
    f = f_;
    boundary = static_cast<int>((1.0 - f) * mbCount);
}
int QKZ_B2TSSTrans::predict(int, int n, int) const {
    if (f == 0.0) return kBackward;
    return n < boundary ? kForward : kBackward;
}

void QKZ_SqrOutSSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    b = band(f, f, true);
}
int QKZ_SqrOutSSTrans::predict(int r, int, int col) const {
    if (f == 0.0 || last) return kBackward;
    if (b.inRows(r) && b.banded() && b.inner(col)) return kBackward;
    return kForward;
}

void QKZ_SqrCur2SSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
int QKZ_SqrCur2SSTrans::predict(int r, int, int col) const {
    if (b.marginX < 1 && b.marginY < 1) return (f == 0.0 || last) ? kBackward : kForward;
    if (b.inRows(r) && b.banded() && b.inner(col)) return secondHalf ? kBackward : kForward;
    return kBoth;
}

void QKZ_CurtainSSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    b = band(f, f, false);
}
int QKZ_CurtainSSTrans::predict(int, int, int col) const {
    if (f == 0.0 || last) return kBackward;
    return b.banded() && b.inner(col) ? kBackward : kForward;
}

void QKZ_Curtain2SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    b = band(g, g, false);
}
int QKZ_Curtain2SSTrans::predict(int, int, int col) const {
    const int outer = secondHalf ? kBackward : kForward;
    return b.banded() && b.inner(col) ? kBoth : outer;
}

void QKZ_Curtain3SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
int QKZ_Curtain3SSTrans::predict(int, int, int col) const {
    if (!b.banded()) return secondHalf && b.marginX == 0 ? kBackward : kBoth;
    if (b.inner(col)) return secondHalf ? kBackward : kForward;
    return kBoth;
}

void QKZ_VCurtain2SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
int QKZ_VCurtain2SSTrans::predict(int r, int, int) const {
    if (r >= b.marginY && r <= b.marginY + b.hPrime) return secondHalf ? kBackward : kForward;
    return kBoth;
}

// ---- the random kind -------------------------------------------------------------------------

QKZ_RandomSSTrans::QKZ_RandomSSTrans(const QKZ_Sequence& seq, const QKZ_Picture& pic) : QKZ_SSVidTransSrc(seq, pic) {
    for (const QKZ_SSVidTransFactory* factory : getSSVidTransFactories()) {
        if (factory->matches(0)) continue;
        QKZ_SSVidTransSrcHndle h(factory->create(sequence, picture));
        if (h.isValid()) kinds.push_back(h);
    }
    kindCount = int(kinds.size());
}

int64_t QKZ_RandomSSTrans::mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType) {
    if (total < 1 || step < 1 || step > total) return -1;
    if (step == total && kindCount > 0) chosen = std::rand() % kindCount;
    if (chosen < 0 || chosen >= kindCount || !kinds[size_t(chosen)].isValid()) return -1;
    QKZ_SSVidTransSrc* kind = kinds[size_t(chosen)].get();
    kind->setVbvDelay(vbvDelay);
    return kind->mix(out, total, step, temporalReference, codingType);
}

// ---- factories and registry ------------------------------------------------------------------

template <class Kind, int Code>
QKZ_SSVidTransSrc* QKZ_SSTransFactoryOf<Kind, Code>::create(const QKZ_Sequence& sequence,
                                                            const QKZ_Picture& picture) const {
    return new (std::nothrow) Kind(sequence, picture);
}

std::deque<const QKZ_SSVidTransFactory*>& getSSVidTransFactories() {
    static const QKZ_R2LSSTransFactory r2l;
    static const QKZ_R2L2SSTransFactory r2l2;
    static const QKZ_T2BSSTransFactory t2b;
    static const QKZ_T2B2SSTransFactory t2b2;
    static const QKZ_T2B3SSTransFactory t2b3;
    static const QKZ_T2B4SSTransFactory t2b4;
    static const QKZ_B2TSSTransFactory b2t;
    static const QKZ_SqrOutSSTransFactory sqrOut;
    static const QKZ_SqrCur2SSTransFactory sqrCur2;
    static const QKZ_CurtainSSTransFactory curtain;
    static const QKZ_Curtain2SSTransFactory curtain2;
    static const QKZ_Curtain3SSTransFactory curtain3;
    static const QKZ_VCurtain2SSTransFactory vCurtain2;
    static const QKZ_RandomSSTransFactory random;
    static std::deque<const QKZ_SSVidTransFactory*> registry{&r2l,     &r2l2,     &t2b,      &t2b2,     &t2b3,
                                                             &t2b4,    &b2t,      &sqrOut,   &sqrCur2,  &curtain,
                                                             &curtain2, &curtain3, &vCurtain2, &random};
    return registry;
}

int getSSVidTransFactoryCount() { return int(getSSVidTransFactories().size()); }

QKZ_SSVidTransSrcHndle createSSVidTransSrc(int code, const QKZ_Sequence& sequence, const QKZ_Picture& picture) {
    for (const QKZ_SSVidTransFactory* factory : getSSVidTransFactories())
        if (factory->matches(code)) return QKZ_SSVidTransSrcHndle(factory->create(sequence, picture));
    std::fputs("returning NULL SSTransHndle\n", stdout);
    return QKZ_SSVidTransSrcHndle();
}

// ---- one slide show --------------------------------------------------------------------------

QKZ_SSMultiVidTransSrc::QKZ_SSMultiVidTransSrc(const QKZ_VidInfo& videoInfo) {
    // The record's bit rate is in bit/s; applyToSequence converts it to the header's units.
    QKZ_VidInfo info(videoInfo);
    info.applyToSequence();
    sequence = info.sequence;
    picture.setSequence(&sequence);
    picture.mpeg2 = sequence.mpeg2;
}

void QKZ_SSMultiVidTransSrc::selectTransition(int code) {
    if (transitions.count(code)) {
        codes.push_back(code);
        return;
    }
    QKZ_SSVidTransSrcHndle h = createSSVidTransSrc(code, sequence, picture);
    if (h.isValid()) {
        codes.push_back(code);
        transitions.emplace(code, h);
        return;
    }
    codes.push_back(0);
    if (!transitions.count(0)) transitions.emplace(0, createSSVidTransSrc(0, sequence, picture));
}

QKZ_SSVidTransSrcHndle QKZ_SSMultiVidTransSrc::getTransition(int i) const {
    if (codes.empty() || i < 0) return QKZ_SSVidTransSrcHndle();
    auto it = transitions.find(codes[size_t(i) % codes.size()]);
    return it == transitions.end() ? QKZ_SSVidTransSrcHndle() : it->second;
}

QKZ_SSMultiVidTransSrcHndle createSSMultiVidTransSrc(const QKZ_VidInfo& videoInfo) {
    return QKZ_SSMultiVidTransSrcHndle(new (std::nothrow) QKZ_SSMultiVidTransSrc(videoInfo));
}
