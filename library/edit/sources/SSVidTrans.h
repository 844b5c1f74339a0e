// Slide-show transitions between two stills, made without decoding or coding any picture
// content: each transition picture is a coded B picture whose macroblocks copy, with zero
// motion, from the outgoing still (forward reference, F), the incoming one (backward, B) or
// both averaged (X). Which macroblock takes which depends on the progress step / total, and
// that geometry is the effect: wipes from the right, the top or the bottom, growing squares,
// curtains, with or without a band of mixed macroblocks. Fourteen kinds, chosen by code through
// a registry of factories; a slide show keeps one of each kind it uses and the list of codes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/Handle.h"

class QKZ_VidInfo;
class QKZ_WtBS;

class QKZ_SSVidTransSrc {
public:
    // Predictions of a macroblock (the bits are the forward and backward flags).
    enum Prediction { kForward = 1, kBackward = 2, kBoth = 3 };

    // Copies the sequence and the picture header (no macroblocks); the macroblock grid comes
    // from the picture's coded size (the sequence's when the picture has none).
    QKZ_SSVidTransSrc(const QKZ_Sequence& sequence, const QKZ_Picture& picture);
    virtual ~QKZ_SSVidTransSrc() = default;
    QKZ_SSVidTransSrc(const QKZ_SSVidTransSrc&) = delete;
    QKZ_SSVidTransSrc& operator=(const QKZ_SSVidTransSrc&) = delete;

    // Writes transition picture `step` of `total` (1 .. total; step = total is the last): a B
    // picture header with temporal reference step - 1, then one slice per macroblock row coding
    // the row's first and last macroblocks and each one where the prediction changes, the
    // others skipped. temporalReference := step - 1, codingType := 3. Returns the bytes written
    // (the picture ends on a byte boundary); -1, with nothing written, when total < 1 or step
    // is outside 1 .. total.
    virtual int64_t mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType);

    // The prediction of the macroblock at (row, column), both 0-based, at progress step / total
    // (the geometry the last mix used or would use).
    int predictionAt(int total, int step, int row, int column);

    int getMbCols() const { return mbCols; }
    int getMbRows() const { return mbRows; }
    const QKZ_Picture& getPicture() const { return picture; }
    // The delay the kind writes, and the picture header's vbv_delay.
    void setVbvDelay(int delay) {
        vbvDelay = delay;
        picture.vbv_delay = delay;
    }

protected:
    // Sets up the geometry of one picture: f = step / total, last when step = total.
    virtual void prepare(double f, bool last) = 0;
    // A row's predictions: columns lo .. hi - 1 take `inner`, the others `outer` (lo = hi: the
    // whole row outer).
    struct RowSpan {
        int outer = kForward;
        int inner = kForward;
        int lo = 0;
        int hi = 0;
        int at(int col) const { return col >= lo && col < hi ? inner : outer; }
    };
    // The predictions of row r (1-based; n = (r - 1) x cols is its first macroblock's index)
    // under the last prepare.
    virtual RowSpan row(int r, int n) const = 0;
    // Whether mix writes vbvDelay into the picture header.
    virtual bool writesVbvDelay() const { return false; }

    // The centred band of a curtain or square at g: w, marginX and w' (and h, marginY, h' with
    // vertical rounding, +0.5 unless `truncHeight`).
    struct Band {
        int w = 0, marginX = 0, wPrime = 0;
        int h = 0, marginY = 0, hPrime = 0;
        // Inner columns are marginX .. marginX + w' - 2; a row has them only when banded.
        bool banded() const { return wPrime >= 1 && marginX > 0; }
        RowSpan span(int outer, int inner) const {
            RowSpan s;
            s.outer = outer;
            s.inner = inner;
            if (banded()) {
                s.lo = marginX;
                s.hi = marginX + wPrime - 1;
            }
            return s;
        }
        bool inRows(int r) const { return hPrime >= 1 && r > marginY && r <= marginY + hPrime; }
    };
    Band band(double gx, double gy, bool truncHeight) const;

    QKZ_Picture picture;
    QKZ_Sequence sequence;
    int vbvDelay = 65534;
    int mbCols = 0;
    int mbRows = 0;
    int mbCount = 0;
};

class QKZ_SSVidTransSrcHndle : public QKZ_Handle<QKZ_SSVidTransSrc> {
public:
    QKZ_SSVidTransSrcHndle() = default;
    explicit QKZ_SSVidTransSrcHndle(QKZ_SSVidTransSrc* source) : QKZ_Handle<QKZ_SSVidTransSrc>(source) {}
    QKZ_SSVidTransSrc* src() const { return isValid() ? get() : nullptr; }
};

class QKZ_SSVidTransFactory {
public:
    virtual ~QKZ_SSVidTransFactory() = default;
    virtual bool matches(int code) const = 0;
    // A new kind over copies of the sequence and picture (an empty handle without memory).
    virtual QKZ_SSVidTransSrcHndle create(const QKZ_Sequence& sequence, const QKZ_Picture& picture) const = 0;
};

// The kinds, by code. Notation of the geometry: cols x rows macroblocks, count of them; f the
// progress; half-phase kinds use g = 2f below f = 0.5.
#define QKZ_SS_KIND(Name)                                                          \
    class Name : public QKZ_SSVidTransSrc {                                        \
    public:                                                                        \
        using QKZ_SSVidTransSrc::QKZ_SSVidTransSrc;                                \
                                                                                   \
    protected:                                                                     \
        void prepare(double f, bool last) override;                                \
        RowSpan row(int r, int n) const override;                                  \
                                                                                   \
        double f = 0;                                                              \
        bool last = false;                                                         \
        bool secondHalf = false;                                                   \
        int boundary = 0;                                                          \
        int boundary0 = 0;                                                         \
        Band b;                                                                    \
    }
// 1: F left of cols - trunc(cols x f), B from there.
class QKZ_R2LSSTrans : public QKZ_SSVidTransSrc {
public:
    using QKZ_SSVidTransSrc::QKZ_SSVidTransSrc;

protected:
    void prepare(double f, bool last) override;
    RowSpan row(int r, int n) const override;
    bool writesVbvDelay() const override { return true; }

private:
    bool allBackward = false;
    int boundary = 0;
};
QKZ_SS_KIND(QKZ_R2L2SSTrans);      // 2: a mixed band from the right, then B behind it
QKZ_SS_KIND(QKZ_T2BSSTrans);       // 3: B rows from the top
QKZ_SS_KIND(QKZ_T2B2SSTrans);      // 4: B rows from the top behind a mixed band two rows high
QKZ_SS_KIND(QKZ_T2B3SSTrans);      // 5: mixed rows from the top, then B rows over them
QKZ_SS_KIND(QKZ_T2B4SSTrans);      // 6: mixed rows grow from the top, then shrink back over B
QKZ_SS_KIND(QKZ_B2TSSTrans);       // 7: B rows from the bottom
QKZ_SS_KIND(QKZ_SqrOutSSTrans);    // 8: a B square grows from the centre
QKZ_SS_KIND(QKZ_SqrCur2SSTrans);   // 9: a square shrinks in a mixed frame, then grows as B
QKZ_SS_KIND(QKZ_CurtainSSTrans);   // 10: a B band opens from the centre
QKZ_SS_KIND(QKZ_Curtain2SSTrans);  // 11: a mixed band opens, then closes over B
QKZ_SS_KIND(QKZ_Curtain3SSTrans);  // 12: a band closes in mixed sides, then opens as B
QKZ_SS_KIND(QKZ_VCurtain2SSTrans); // 13: whole rows: a centred band F then B, mixed around it
#undef QKZ_SS_KIND

// 0: one of the other kinds, drawn with rand () % their count at each last step.
class QKZ_RandomSSTrans : public QKZ_SSVidTransSrc {
public:
    // Builds one kind of every registered factory that does not answer code 0.
    QKZ_RandomSSTrans(const QKZ_Sequence& sequence, const QKZ_Picture& picture);
    int64_t mix(QKZ_WtBS& out, int total, int step, int& temporalReference, int& codingType) override;
    int getChosen() const { return chosen; }
    int getKindCount() const { return kindCount; }

protected:
    void prepare(double, bool) override {}
    RowSpan row(int, int) const override { return {}; }

private:
    std::vector<QKZ_SSVidTransSrcHndle> kinds;
    int kindCount = 0;
    int chosen = 0;
};

template <class Kind, int Code>
class QKZ_SSTransFactoryOf : public QKZ_SSVidTransFactory {
public:
    bool matches(int code) const override { return code == Code; }
    QKZ_SSVidTransSrcHndle create(const QKZ_Sequence& sequence, const QKZ_Picture& picture) const override;
};

using QKZ_R2LSSTransFactory = QKZ_SSTransFactoryOf<QKZ_R2LSSTrans, 1>;
using QKZ_R2L2SSTransFactory = QKZ_SSTransFactoryOf<QKZ_R2L2SSTrans, 2>;
using QKZ_T2BSSTransFactory = QKZ_SSTransFactoryOf<QKZ_T2BSSTrans, 3>;
using QKZ_T2B2SSTransFactory = QKZ_SSTransFactoryOf<QKZ_T2B2SSTrans, 4>;
using QKZ_T2B3SSTransFactory = QKZ_SSTransFactoryOf<QKZ_T2B3SSTrans, 5>;
using QKZ_T2B4SSTransFactory = QKZ_SSTransFactoryOf<QKZ_T2B4SSTrans, 6>;
using QKZ_B2TSSTransFactory = QKZ_SSTransFactoryOf<QKZ_B2TSSTrans, 7>;
using QKZ_SqrOutSSTransFactory = QKZ_SSTransFactoryOf<QKZ_SqrOutSSTrans, 8>;
using QKZ_SqrCur2SSTransFactory = QKZ_SSTransFactoryOf<QKZ_SqrCur2SSTrans, 9>;
using QKZ_CurtainSSTransFactory = QKZ_SSTransFactoryOf<QKZ_CurtainSSTrans, 10>;
using QKZ_Curtain2SSTransFactory = QKZ_SSTransFactoryOf<QKZ_Curtain2SSTrans, 11>;
using QKZ_Curtain3SSTransFactory = QKZ_SSTransFactoryOf<QKZ_Curtain3SSTrans, 12>;
using QKZ_VCurtain2SSTransFactory = QKZ_SSTransFactoryOf<QKZ_VCurtain2SSTrans, 13>;
using QKZ_RandomSSTransFactory = QKZ_SSTransFactoryOf<QKZ_RandomSSTrans, 0>;

// The registry, built on first use in code order 1 .. 13, the random kind (0) last.
std::deque<const QKZ_SSVidTransFactory*>& getSSVidTransFactories();
int getSSVidTransFactoryCount();

// The kind of the first factory that answers the code, in a new handle (count 1). None: writes
// "returning NULL SSTransHndle" and a line break to standard output and answers an empty handle.
QKZ_SSVidTransSrcHndle createSSVidTransSrc(int code, const QKZ_Sequence& sequence, const QKZ_Picture& picture);

// The transitions of one slide show: a sequence and picture made from the video record, one
// kind per code used, and the code chosen for each transition in order.
class QKZ_SSMultiVidTransSrc {
public:
    // The sequence is the record's requested parameters written into a copy of its sequence;
    // the picture is bound to it (MPEG-2 when the sequence is).
    explicit QKZ_SSMultiVidTransSrc(const QKZ_VidInfo& videoInfo);
    virtual ~QKZ_SSMultiVidTransSrc() = default;

    // Records the code of the next transition, building its kind on first use; a code that no
    // factory answers records the random kind (0).
    void selectTransition(int code);
    // The kind of transition i (codes taken round-robin); an empty handle when none was chosen.
    QKZ_SSVidTransSrcHndle getTransition(int i) const;

    const std::deque<int>& getCodes() const { return codes; }
    const std::map<int, QKZ_SSVidTransSrcHndle>& getTransitions() const { return transitions; }
    const QKZ_Sequence& getSequence() const { return sequence; }
    const QKZ_Picture& getPicture() const { return picture; }

private:
    QKZ_Picture picture;
    QKZ_Sequence sequence;
    std::map<int, QKZ_SSVidTransSrcHndle> transitions;
    std::deque<int> codes;
};

class QKZ_SSMultiVidTransSrcHndle : public QKZ_Handle<QKZ_SSMultiVidTransSrc> {
public:
    QKZ_SSMultiVidTransSrcHndle() = default;
    explicit QKZ_SSMultiVidTransSrcHndle(QKZ_SSMultiVidTransSrc* source)
        : QKZ_Handle<QKZ_SSMultiVidTransSrc>(source) {}
    QKZ_SSMultiVidTransSrc* src() const { return isValid() ? get() : nullptr; }
};

QKZ_SSMultiVidTransSrcHndle createSSMultiVidTransSrc(const QKZ_VidInfo& videoInfo);
