// DCT-domain resampling of chroma blocks. The merge matrix is C8 * A * diag(C8', C8') * 512
// (A averages sample pairs of the 16 concatenated samples) restricted to the first four
// coefficients of each input; the split is its transpose scaled by 2. The integer entries are
// fixed: they define the results.
#include "decode/mpeg/video/ChromaConvert.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "kernel/ErrorStack.h"

#include <cstring>

namespace {

inline int16_t s16(int v) { return int16_t(v); }

// One 8-point merge: a and b are read with step `in`, y written with step `out`.
inline void merge1(const int16_t* a, const int16_t* b, int in, int16_t* y, int out) {
    const int d0 = a[0] - b[0], s1 = a[in] + b[in], d1 = a[in] - b[in];
    const int d2 = a[2 * in] - b[2 * in], s2 = a[2 * in] + b[2 * in];
    const int s3 = a[3 * in] + b[3 * in], d3 = a[3 * in] - b[3 * in];
    y[0] = s16((a[0] + b[0]) / 2);
    y[out] = s16((232 * d0 + 104 * s1 - 18 * d2 + 5 * s3) / 512);
    y[2 * out] = s16(251 * d1 / 512);
    y[3 * out] = s16((-82 * d0 + 199 * s1 + 121 * d2 - 21 * s3) / 512);
    y[4 * out] = s16(237 * s2 / 512);
    y[5 * out] = s16((54 * d0 - 89 * s1 + 182 * d2 + 104 * s3) / 512);
    y[6 * out] = s16(213 * d3 / 512);
    y[7 * out] = s16((-46 * d0 + 70 * s1 - 89 * d2 + 184 * s3) / 512);
}

// One 8-point split of X (step `in`) into L and R (step `out`).
inline void split1(const int16_t* X, int in, int16_t* L, int16_t* R, int out) {
    const int x0 = X[0], x1 = X[in], x2 = X[2 * in], x3 = X[3 * in];
    const int x4 = X[4 * in], x5 = X[5 * in], x6 = X[6 * in], x7 = X[7 * in];
    const int e0 = 232 * x1 - 82 * x3 + 54 * x5 - 46 * x7;
    L[0] = s16((256 * x0 + e0) / 256);
    R[0] = s16((256 * x0 - e0) / 256);
    const int c1 = 104 * x1 + 199 * x3 - 89 * x5 + 70 * x7;
    L[out] = s16((c1 + 251 * x2) / 256);
    R[out] = s16((c1 - 251 * x2) / 256);
    const int e2 = -18 * x1 + 121 * x3 + 182 * x5 - 89 * x7;
    L[2 * out] = s16((e2 + 237 * x4) / 256);
    R[2 * out] = s16((-e2 + 237 * x4) / 256);
    const int c3 = 5 * x1 - 21 * x3 + 104 * x5 + 184 * x7;
    L[3 * out] = s16((c3 + 213 * x6) / 256);
    R[3 * out] = s16((c3 - 213 * x6) / 256);
    L[4 * out] = 0;
    R[4 * out] = 0;
    const int c5 = -3 * x1 + 14 * x3 - 70 * x5 - 123 * x7;
    L[5 * out] = s16((c5 - 142 * x6) / 256);
    R[5 * out] = s16((c5 + 142 * x6) / 256);
    const int e6 = 7 * x1 - 50 * x3 - 75 * x5 + 37 * x7;
    L[6 * out] = s16((e6 - 98 * x4) / 256);
    R[6 * out] = s16((-e6 - 98 * x4) / 256);
    const int c7 = -21 * x1 - 40 * x3 + 18 * x5 - 14 * x7;
    L[7 * out] = s16((c7 - 50 * x2) / 256);
    R[7 * out] = s16((c7 + 50 * x2) / 256);
}

}  // namespace

void dctMergeHorizontal(const int16_t* left, const int16_t* right, int16_t* output, int rows) {
    for (int r = 0; r < rows && r < 8; ++r) merge1(left + 8 * r, right + 8 * r, 1, output + 8 * r, 1);
}

void dctMergeVertical(const int16_t* upper, const int16_t* lower, int16_t* output, int columns) {
    for (int c = 0; c < columns && c < 8; ++c) merge1(upper + c, lower + c, 8, output + c, 8);
}

void dctMerge2D(const int16_t* upperLeft, const int16_t* upperRight, const int16_t* lowerLeft,
                const int16_t* lowerRight, int16_t* output) {
    int16_t upper[64], lower[64];
    auto pair = [](const int16_t* l, const int16_t* r, int16_t* out) {
        if (l && r) {
            std::memset(out, 0, 64 * sizeof(int16_t));
            dctMergeHorizontal(l, r, out, 4);
        } else if (l || r) {
            std::memcpy(out, l ? l : r, 64 * sizeof(int16_t));
        } else {
            std::memset(out, 0, 64 * sizeof(int16_t));
        }
    };
    pair(upperLeft, upperRight, upper);
    pair(lowerLeft, lowerRight, lower);
    dctMergeVertical(upper, lower, output, 8);
}

void dctSplitHorizontal(const int16_t* input, int16_t* left, int16_t* right) {
    int16_t l[64], r[64];  // input may be one of the outputs
    for (int row = 0; row < 8; ++row) split1(input + 8 * row, 1, l + 8 * row, r + 8 * row, 1);
    std::memcpy(left, l, sizeof l);
    std::memcpy(right, r, sizeof r);
}

void dctSplitVertical(const int16_t* input, int16_t* upper, int16_t* lower) {
    int16_t u[64], d[64];
    for (int c = 0; c < 8; ++c) split1(input + c, 8, u + c, d + c, 8);
    std::memcpy(upper, u, sizeof u);
    std::memcpy(lower, d, sizeof d);
}

void dctSplit2D(const int16_t* input, int16_t* upperLeft, int16_t* upperRight, int16_t* lowerLeft,
                int16_t* lowerRight) {
    int16_t left[64], right[64];
    dctSplitHorizontal(input, left, right);
    dctSplitVertical(left, upperLeft, lowerLeft);
    dctSplitVertical(right, upperRight, lowerRight);
}

// ---------------------------------------------------------------------------------------------
// One macroblock's chroma blocks into another format.

namespace {

inline void copyBlock(const QKZ_MBBlock& from, QKZ_MBBlock& to) {
    if (from.coefficients != to.coefficients) std::memcpy(to.coefficients, from.coefficients, 64 * sizeof(int16_t));
    to.last = from.last;
}

inline int maxLast(int a, int b) { return a > b ? a : b; }

// A block of zeros for a missing half of a horizontal merge.
const int16_t* kZero() {
    alignas(64) static const int16_t zeros[64] = {};
    return zeros;
}

// The chroma blocks of one colour component: Cb 4, 6, 8, 10, Cr 5, 7, 9, 11 (as many as the
// format has). Each conversion below reads the component's source blocks whose flag is set,
// writes its target blocks and leaves the flags the target's blocks take.
struct Component {
    int b4, b6, b8, b10;
};

// 4:2:0 to 4:2:2: the block split into an upper and a lower one (both copies of it with field
// transforms).
void split420To422(const QKZ_MBBlock* src, uint8_t* flag, bool field, QKZ_MBBlock* target, Component c) {
    if (flag[c.b4]) {
        const QKZ_MBBlock in = src[c.b4];
        if (field) {
            copyBlock(in, target[c.b6]);
            copyBlock(in, target[c.b4]);
        } else {
            dctSplitVertical(in.coefficients, target[c.b4].coefficients, target[c.b6].coefficients);
        }
        target[c.b4].last = target[c.b6].last = in.last;
    }
    flag[c.b6] = flag[c.b4];
}

// 4:2:0 to 4:4:4: the block split into four (with field transforms a left and a right one, each
// used for both fields).
void split420To444(const QKZ_MBBlock* src, uint8_t* flag, bool field, QKZ_MBBlock* target, Component c) {
    if (flag[c.b4]) {
        const QKZ_MBBlock in = src[c.b4];
        if (!field) {
            dctSplit2D(in.coefficients, target[c.b4].coefficients, target[c.b8].coefficients,
                       target[c.b6].coefficients, target[c.b10].coefficients);
        } else {
            dctSplitHorizontal(in.coefficients, target[c.b4].coefficients, target[c.b8].coefficients);
            std::memcpy(target[c.b6].coefficients, target[c.b4].coefficients, 128);
            std::memcpy(target[c.b10].coefficients, target[c.b8].coefficients, 128);
        }
        target[c.b4].last = target[c.b6].last = target[c.b8].last = target[c.b10].last = in.last;
    }
    flag[c.b6] = flag[c.b8] = flag[c.b10] = flag[c.b4];
}

// 4:2:2 to 4:2:0: the upper and lower blocks merged (with field transforms the first coded one
// kept).
void merge422To420(const QKZ_MBBlock* src, uint8_t* flag, bool field, QKZ_MBBlock* target, Component c) {
    if (!field) {
        if (flag[c.b4] || flag[c.b6]) {
            alignas(64) int16_t upper[64], lower[64];
            if (flag[c.b4]) std::memcpy(upper, src[c.b4].coefficients, 128);
            else std::memset(upper, 0, 128);
            if (flag[c.b6]) std::memcpy(lower, src[c.b6].coefficients, 128);
            else std::memset(lower, 0, 128);
            const int last = maxLast(flag[c.b4] ? src[c.b4].last : 0, flag[c.b6] ? src[c.b6].last : 0);
            dctMergeVertical(upper, lower, target[c.b4].coefficients, 8);
            target[c.b4].last = last;
        }
    } else if (flag[c.b4]) {
        copyBlock(src[c.b4], target[c.b4]);
    } else if (flag[c.b6]) {
        copyBlock(src[c.b6], target[c.b4]);
    }
    flag[c.b4] = uint8_t(flag[c.b4] | flag[c.b6]);
    flag[c.b6] = 0;
}

// 4:2:2 to 4:4:4: the upper and the lower block each split into a left and a right one.
void split422To444(const QKZ_MBBlock* src, uint8_t* flag, QKZ_MBBlock* target, Component c) {
    alignas(64) int16_t upper[64], lower[64];
    const bool f4 = flag[c.b4], f6 = flag[c.b6];
    const int l4 = src[c.b4].last, l6 = src[c.b6].last;
    if (f4) std::memcpy(upper, src[c.b4].coefficients, 128);
    if (f6) std::memcpy(lower, src[c.b6].coefficients, 128);
    if (f4) {
        dctSplitHorizontal(upper, target[c.b4].coefficients, target[c.b8].coefficients);
        target[c.b4].last = target[c.b8].last = l4;
    }
    if (f6) {
        dctSplitHorizontal(lower, target[c.b6].coefficients, target[c.b10].coefficients);
        target[c.b6].last = target[c.b10].last = l6;
    }
    flag[c.b8] = flag[c.b4];
    flag[c.b10] = flag[c.b6];
}

// 4:4:4 to 4:2:0: the four blocks merged into one (with field transforms the left and right
// blocks of the first field that has any).
void merge444To420(const QKZ_MBBlock* src, uint8_t* flag, bool field, QKZ_MBBlock* target, Component c) {
    const bool any = flag[c.b4] || flag[c.b6] || flag[c.b8] || flag[c.b10];
    auto coded = [&](int b) { return flag[b] ? src[b].coefficients : nullptr; };
    if (!field) {
        if (any) {
            int last = 0;
            for (int b : {c.b4, c.b6, c.b8, c.b10})
                if (flag[b]) last = maxLast(last, src[b].last);
            alignas(64) int16_t out[64];
            dctMerge2D(coded(c.b4), coded(c.b8), coded(c.b6), coded(c.b10), out);
            std::memcpy(target[c.b4].coefficients, out, 128);
            target[c.b4].last = last;
        }
    } else {
        alignas(64) int16_t out[64];
        std::memset(out, 0, sizeof out);
        bool done = false;
        if (flag[c.b4] || flag[c.b8]) {
            dctMergeHorizontal(flag[c.b4] ? src[c.b4].coefficients : kZero(),
                               flag[c.b8] ? src[c.b8].coefficients : kZero(), out, 8);
            done = true;
        } else if (flag[c.b6] || flag[c.b10]) {
            dctMergeHorizontal(flag[c.b6] ? src[c.b6].coefficients : kZero(),
                               flag[c.b10] ? src[c.b10].coefficients : kZero(), out, 8);
            done = true;
        }
        if (done) {
            std::memcpy(target[c.b4].coefficients, out, 128);
            target[c.b4].last = 63;
        }
    }
    flag[c.b4] = uint8_t(any);
    flag[c.b6] = flag[c.b8] = flag[c.b10] = 0;
}

// 4:4:4 to 4:2:2: the left and right blocks of the upper and of the lower half merged.
void merge444To422(const QKZ_MBBlock* src, uint8_t* flag, QKZ_MBBlock* target, Component c) {
    alignas(64) int16_t top[64], bottom[64];
    std::memset(top, 0, sizeof top);
    std::memset(bottom, 0, sizeof bottom);
    const bool t = flag[c.b4] || flag[c.b8], b = flag[c.b6] || flag[c.b10];
    if (t)
        dctMergeHorizontal(flag[c.b4] ? src[c.b4].coefficients : kZero(),
                           flag[c.b8] ? src[c.b8].coefficients : kZero(), top, 8);
    if (b)
        dctMergeHorizontal(flag[c.b6] ? src[c.b6].coefficients : kZero(),
                           flag[c.b10] ? src[c.b10].coefficients : kZero(), bottom, 8);
    if (t) {
        std::memcpy(target[c.b4].coefficients, top, 128);
        target[c.b4].last = 63;
    }
    if (b) {
        std::memcpy(target[c.b6].coefficients, bottom, 128);
        target[c.b6].last = 63;
    }
    flag[c.b4] = uint8_t(t);
    flag[c.b6] = uint8_t(b);
    flag[c.b8] = flag[c.b10] = 0;
}

}  // namespace

void QKZ_Macroblock::computeNewChromaBlocks(int targetFormat, uint8_t& pattern, uint8_t& extension, int targetCount,
                                            QKZ_MBBlock* target) {
    const int expected = targetFormat == QKZ_CHROMA_422 ? 8 : targetFormat == QKZ_CHROMA_444 ? 12 : 6;
    if (targetCount != expected)
        qkzErrors().push(QKZ_ErrorRecord("Incorrect number of blocks", "", "Macroblock", "computeNewChromaBlocks", 0, ""));
    uint8_t flag[12];
    for (int i = 0; i < 12; ++i) flag[i] = (type & kMBPattern) ? blockCoded[i] : 1;
    const bool field = dct_type != 0;
    const int own = blockCount;
    for (int cb = 4; cb <= 5; ++cb) {
        const Component c{cb, cb + 2, cb + 4, cb + 6};
        if (own == 6 && targetCount == 8) {
            split420To422(blocks, flag, field, target, c);
        } else if (own == 6 && targetCount == 12) {
            split420To444(blocks, flag, field, target, c);
        } else if (own == 8 && targetCount == 6) {
            merge422To420(blocks, flag, field, target, c);
        } else if (own == 8 && targetCount == 12) {
            split422To444(blocks, flag, target, c);
        } else if (own == 12 && targetCount == 6) {
            merge444To420(blocks, flag, field, target, c);
        } else if (own == 12 && targetCount == 8) {
            merge444To422(blocks, flag, target, c);
        } else if (own == targetCount) {
            for (int b : {c.b4, c.b6, c.b8, c.b10})
                if (b < own) copyBlock(blocks[b], target[b]);
        }
    }
    pattern = 0;
    extension = 0;
    for (int i = 0; i < targetCount && i < 12; ++i) {
        if (!flag[i]) continue;
        if (i < 6) pattern = uint8_t(pattern | (1u << (5 - i)));
        else extension = uint8_t(extension | (1u << (targetCount - 1 - i)));
    }
}
