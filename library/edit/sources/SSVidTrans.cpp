/*
 * Writes slide-show transition pictures straight into an MPEG stream as B pictures that only point
 * at the two stills. The base class's mix turns step and total into a progress f, calls the kind's
 * prepare to fix the geometry, then asks row for the predictions of each macroblock row and codes
 * the few macroblocks where they change. A kind therefore supplies just prepare and row, and row
 * is meaningful only after prepare. The random kind replaces mix and passes the work to another
 * kind. Kinds are made through the factory registry, and a slide show keeps one per code.
 */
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
    // The sizes are read before setSequence and put back after it, so they hold whatever that call
    // does to them. The picture is bound to the member sequence, not the caller's, which may be
    // gone by the time mix runs.
    const int w = picture.codedWidth > 0 ? picture.codedWidth : sequence.codedWidth();
    const int h = picture.codedHeight > 0 ? picture.codedHeight : sequence.codedHeight();
    picture.setSequence(&sequence);
    picture.codedWidth = w;
    picture.codedHeight = h;
    // A partial macroblock at the right or bottom is not counted; 720 x 576 gives 45 x 36, so
    // mbCount = 1620.
    mbCols = w / 16;
    mbRows = h / 16;
    mbCount = mbCols * mbRows;
}

// Sizes a band of about gx by gy of the grid with equal margins on both sides. When the leftover
// is odd, w' takes the extra column, so w' = cols - 2 * marginX. With 45 columns and gx = 0.49, w
// = 22, marginX = 11 and w' = 23.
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
    // Overwrites the geometry of the last picture, which does not disturb mix, as it prepares
    // again for every picture.
    prepare(double(step) / double(total), step == total);
    return this->row(row + 1, row * mbCols).at(column);
}

int64_t QKZ_SSVidTransSrc::mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType) {
    if (total < 1 || step < 1 || step > total || mbCols < 1 || mbRows < 1) return -1;
    const double f = double(step) / double(total);
    temporalReference = step - 1;
    codingType = QKZ_PICTURE_B;
    prepare(f, step == total);

    // The same save and restore around setSequence as in the constructor.
    const int w = picture.codedWidth, h = picture.codedHeight;
    picture.temporal_reference = step - 1;
    picture.setSequence(&sequence);
    picture.codedWidth = w;
    picture.codedHeight = h;
    picture.mpeg2 = sequence.mpeg2;
    // Kinds that do not write vbvDelay keep the header's own vbv_delay, which setVbvDelay sets as
    // well; the two differ only while setVbvDelay has not been called.
    if (writesVbvDelay()) picture.vbv_delay = vbvDelay;
    // writeHeader's result is counted in bytes, the other writers' in bits.
    int64_t bits = int64_t(picture.writeHeader(out, QKZ_PICTURE_B, -1)) * 8;
    bits += out.alignByte();

    QKZ_Slice slice;
    // MPEG forbids a scale code of 0.
    slice.quantiser_scale_code = 1;
    for (int r = 1; r <= mbRows; ++r) {
        const int n = (r - 1) * mbCols;
        slice.verticalPosition = uint32_t(r);
        bits += slice.writeHeader(out, sequence.vertical_size);
        // The coded macroblocks: the first, each where the prediction changes, and the last;
        // each column once, in increasing order, so every address increment is at least 1.
        const RowSpan span = row(r, n);
        // A skipped macroblock in a B picture repeats the prediction of the one before it, so
        // coding the points of change is enough, while MPEG wants the first and last of a slice
        // coded. With 45 columns and a span of 34 .. 45, columns 0, 34 and 44 are coded; hi = 45
        // lies outside the row and is dropped.
        int columns[4] = {0, 0, 0, 0};
        int count = 0;
        auto add = [&](int col) {
            if (col < 0 || col >= mbCols || (count > 0 && col <= columns[count - 1])) return;
            columns[count++] = col;
        };
        add(0);
        if (span.lo < span.hi && span.inner != span.outer) {
            add(span.lo);
            add(span.hi);
        }
        add(mbCols - 1);
        // Starting at -1 makes the increment for column 0 equal to 1.
        int previous = -1;
        for (int k = 0; k < count; ++k) {
            const int p = span.at(columns[k]);
            bits += writeMBAddrIncrement(out, columns[k] - previous);
            bits += writeZeroMVMacroblock(out, QKZ_PICTURE_B, (p & kBackward) != 0, (p & kForward) != 0, &picture);
            previous = columns[k];
        }
    }
    bits += out.alignByte();
    return bits / 8;
}

// ---- the kinds -------------------------------------------------------------------------------

void QKZ_R2LSSTrans::prepare(double f, bool) {
    allBackward = f == 0.0;
    // The edge moves left as f grows: with 45 columns, f = 0.25 gives 45 - 11 = 34, and f = 1
    // gives 0, a row wholly from the incoming still.
    boundary = mbCols - static_cast<int>(mbCols * f);
}
QKZ_SSVidTransSrc::RowSpan QKZ_R2LSSTrans::row(int, int) const {
    if (allBackward) return {kBackward, kBackward, 0, 0};
    return {kForward, kBackward, boundary, mbCols};
}

// The mixed part grows from the right until the middle, then withdraws to the right. With 45
// columns both f = 0.25 and f = 0.75 give g = 0.5 and boundary 23; what differs is the left part,
// outgoing still first, incoming later.
void QKZ_R2L2SSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    secondHalf = secondHalfOf(f);
    const double g = last ? 0.0 : secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    boundary = mbCols - static_cast<int>(mbCols * g);
}
QKZ_SSVidTransSrc::RowSpan QKZ_R2L2SSTrans::row(int, int) const {
    return {secondHalf ? kBackward : kForward, kBoth, boundary, mbCols};
}

void QKZ_T2BSSTrans::prepare(double f_, bool) {
    f = f_;
    // Counted in macroblocks but compared with the index of a row's first one, so a row that is
    // partly reached changes whole. For 45 x 36 and f = 0.1 the boundary is 162, and the rows
    // starting at 0, 45, 90 and 135 switch.
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * f);
}
QKZ_SSVidTransSrc::RowSpan QKZ_T2BSSTrans::row(int, int n) const {
    const int p = n < boundary ? kBackward : kForward;
    return {p, p, 0, 0};
}

void QKZ_T2B2SSTrans::prepare(double f_, bool) {
    f = f_;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * f);
    // Two rows' worth of macroblocks above the front. At boundary 162 with 45 columns it is 72:
    // the first two rows are backward, the next two mixed.
    boundary0 = boundary - 2 * mbCols;
    if (boundary0 < 0) boundary0 = 0;
}
QKZ_SSVidTransSrc::RowSpan QKZ_T2B2SSTrans::row(int, int n) const {
    const int p = n < boundary0 ? kBackward : n < boundary ? kBoth : kForward;
    return {p, p, 0, 0};
}

// Two sweeps from the top, one per half: g runs from 0 towards 1 and starts again at f = 0.5,
// where the whole picture is mixed. For 45 x 36, f = 0.75 gives boundary 810, so 18 rows are
// backward and 18 still mixed.
void QKZ_T2B3SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 2.0 * f;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * g);
}
QKZ_SSVidTransSrc::RowSpan QKZ_T2B3SSTrans::row(int, int n) const {
    const int p = secondHalf ? (n < boundary ? kBackward : kBoth) : (n < boundary ? kBoth : kForward);
    return {p, p, 0, 0};
}

void QKZ_T2B4SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    // Unlike the previous kind, g turns back at the middle: at f = 0.5 all rows are mixed, and at
    // f = 1 none is.
    const double g = secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    boundary = f == 0.0 ? mbCount : static_cast<int>(mbCount * g);
}
QKZ_SSVidTransSrc::RowSpan QKZ_T2B4SSTrans::row(int, int n) const {
    const int p = secondHalf ? (n < boundary ? kBoth : kBackward) : (n < boundary ? kBoth : kForward);
    return {p, p, 0, 0};
}

void QKZ_B2TSSTrans::prepare(double f_, bool) {
    f = f_;
    // The front is measured from the top, so a partly reached row stays forward. For 45 x 36 and f
    // = 0.1 the boundary is 1458: 33 rows stay and 3 have changed.
    boundary = static_cast<int>((1.0 - f) * mbCount);
}
QKZ_SSVidTransSrc::RowSpan QKZ_B2TSSTrans::row(int, int n) const {
    const int p = f == 0.0 ? kBackward : n < boundary ? kForward : kBackward;
    return {p, p, 0, 0};
}

// At f = 0.5 on a 45 x 36 grid the square covers columns 11 .. 32 (0-based) and rows 10 .. 27
// (1-based).
void QKZ_SqrOutSSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    b = band(f, f, true);
}
QKZ_SSVidTransSrc::RowSpan QKZ_SqrOutSSTrans::row(int r, int) const {
    // The last step needs its own answer: a band as wide as the grid has marginX = 0, counts as
    // not banded, and would yield the outer, forward prediction.
    if (f == 0.0 || last) return {kBackward, kBackward, 0, 0};
    if (b.inRows(r)) return b.span(kForward, kBackward);
    return {kForward, kForward, 0, 0};
}

void QKZ_SqrCur2SSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    secondHalf = secondHalfOf(f);
    // The square shrinks to nothing at f = 0.5 and grows again: f = 0.25 and f = 0.75 give the
    // same g = 0.5, with the outgoing still inside at first and the incoming one later.
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
QKZ_SSVidTransSrc::RowSpan QKZ_SqrCur2SSTrans::row(int r, int) const {
    if (b.marginX < 1 && b.marginY < 1) {
        const int p = (f == 0.0 || last) ? kBackward : kForward;
        return {p, p, 0, 0};
    }
    if (b.inRows(r)) return b.span(kBoth, secondHalf ? kBackward : kForward);
    return {kBoth, kBoth, 0, 0};
}

void QKZ_CurtainSSTrans::prepare(double f_, bool last_) {
    f = f_;
    last = last_;
    b = band(f, f, false);
}
QKZ_SSVidTransSrc::RowSpan QKZ_CurtainSSTrans::row(int, int) const {
    // Needed at the last step for the same reason as in the growing square: a full-width band has
    // no inner columns.
    if (f == 0.0 || last) return {kBackward, kBackward, 0, 0};
    return b.span(kForward, kBackward);
}

void QKZ_Curtain2SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    // f = 0.25 and f = 0.75 give the same mixed band, columns 11 .. 32 of 45, between sides from
    // the outgoing and then the incoming still.
    const double g = secondHalf ? 2.0 - 2.0 * f : 2.0 * f;
    b = band(g, g, false);
}
QKZ_SSVidTransSrc::RowSpan QKZ_Curtain2SSTrans::row(int, int) const {
    return b.span(secondHalf ? kBackward : kForward, kBoth);
}

void QKZ_Curtain3SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
QKZ_SSVidTransSrc::RowSpan QKZ_Curtain3SSTrans::row(int, int) const {
    if (!b.banded()) {
        // In the second half a margin of 0 means the band has reached both edges, so the row is
        // wholly backward.
        const int p = secondHalf && b.marginX == 0 ? kBackward : kBoth;
        return {p, p, 0, 0};
    }
    return b.span(kBoth, secondHalf ? kBackward : kForward);
}

void QKZ_VCurtain2SSTrans::prepare(double f_, bool) {
    f = f_;
    secondHalf = secondHalfOf(f);
    const double g = secondHalf ? 2.0 * f - 1.0 : 1.0 - 2.0 * f;
    b = band(g, g, false);
}
QKZ_SSVidTransSrc::RowSpan QKZ_VCurtain2SSTrans::row(int r, int) const {
    // Both ends are included: with 36 rows and f = 0.75, marginY = 9 and h' = 18, so rows 9 .. 27
    // are backward and the rest mixed.
    const int p = r >= b.marginY && r <= b.marginY + b.hPrime ? (secondHalf ? kBackward : kForward) : kBoth;
    return {p, p, 0, 0};
}

// ---- the random kind -------------------------------------------------------------------------

QKZ_RandomSSTrans::QKZ_RandomSSTrans(const QKZ_Sequence& seq, const QKZ_Picture& pic) : QKZ_SSVidTransSrc(seq, pic) {
    for (const QKZ_SSVidTransFactory* factory : getSSVidTransFactories()) {
        // Creating code 0 here would construct this class again, without end.
        if (factory->matches(0)) continue;
        QKZ_SSVidTransSrcHndle h = factory->create(sequence, picture);
        if (h.isValid()) kinds.push_back(h);
    }
    kindCount = int(kinds.size());
}

int64_t QKZ_RandomSSTrans::mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType) {
    if (total < 1 || step < 1 || step > total) return -1;
    // The draw comes before the call below, so the new kind writes this last picture and also the
    // following steps, up to the next last one. Until the first draw the kind at index 0 is used.
    if (step == total && kindCount > 0) chosen = std::rand() % kindCount;
    // Also catches an empty list, as chosen = 0 is then not below kindCount.
    if (chosen < 0 || chosen >= kindCount || !kinds[size_t(chosen)].isValid()) return -1;
    QKZ_SSVidTransSrc* kind = kinds[size_t(chosen)].get();
    // Each kind holds its own copy of the picture header, so a delay set on this object reaches it
    // only by being handed on.
    kind->setVbvDelay(vbvDelay);
    return kind->mix(out, total, step, temporalReference, codingType);
}

// ---- factories and registry ------------------------------------------------------------------

template <class Kind, int Code>
QKZ_SSVidTransSrcHndle QKZ_SSTransFactoryOf<Kind, Code>::create(const QKZ_Sequence& sequence,
                                                                const QKZ_Picture& picture) const {
    // The body is visible only in this file, where the registry below instantiates it for the
    // fourteen kinds. A factory for a new kind must be instantiated here too.
    return QKZ_SSVidTransSrcHndle(new (std::nothrow) Kind(sequence, picture));
}

// The factories are static so that the pointers in the registry stay valid. The list is returned
// by reference and can be extended; lookup takes the first match, so an entry appended with a code
// already present is not reached.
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
        if (factory->matches(code)) return factory->create(sequence, picture);
    std::fputs("returning NULL SSTransHndle\n", stdout);
    return QKZ_SSVidTransSrcHndle();
}

// ---- one slide show --------------------------------------------------------------------------

QKZ_SSMultiVidTransSrc::QKZ_SSMultiVidTransSrc(const QKZ_VidInfo& videoInfo) {
    // The record's bit rate is in bit/s; applyToSequence converts it to the header's units.
    QKZ_VidInfo info(videoInfo);
    // Works on the local copy, leaving the caller's record as it was.
    info.applyToSequence();
    sequence = info.sequence;
    picture.setSequence(&sequence);
    picture.mpeg2 = sequence.mpeg2;
}

void QKZ_SSMultiVidTransSrc::selectTransition(int code) {
    // A repeated code shares the kind already built, including any state it carries from one
    // transition to the next.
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
    // Reached for an unknown code and also when memory ran out. The kind is filed under 0, not
    // under the requested code, so asking for that code again repeats the lookup.
    codes.push_back(0);
    if (!transitions.count(0)) transitions.emplace(0, createSSVidTransSrc(0, sequence, picture));
}

QKZ_SSVidTransSrcHndle QKZ_SSMultiVidTransSrc::getTransition(int i) const {
    // The empty test also keeps the modulo below from dividing by zero. With codes {3, 8},
    // transition 5 takes index 1, code 8.
    if (codes.empty() || i < 0) return QKZ_SSVidTransSrcHndle();
    auto it = transitions.find(codes[size_t(i) % codes.size()]);
    return it == transitions.end() ? QKZ_SSVidTransSrcHndle() : it->second;
}

QKZ_SSMultiVidTransSrcHndle createSSMultiVidTransSrc(const QKZ_VidInfo& videoInfo) {
    return QKZ_SSMultiVidTransSrcHndle(new (std::nothrow) QKZ_SSMultiVidTransSrc(videoInfo));
}
