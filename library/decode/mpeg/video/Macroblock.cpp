#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/DcBlocks.h"
#include "kernel/CpuFeatures.h"

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/VlcRead.h"
#include "kernel/BitStream.h"

#include <cstring>

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif

const int32_t kQkzZigzagScan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

const int32_t kQkzAlternateScan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

const uint8_t kQkzDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

const int32_t kQkzLinearQuantiserScale[32] = {
    0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
    32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62,
};

const int32_t kQkzNonLinearQuantiserScale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};

void QKZ_PictureCoding::derive() {
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) {
            int f = fCode[s][t] & 15;
            rSize[s][t] = f > 0 ? f - 1 : 0;
        }
    blockCount = chromaFormat == QKZ_CHROMA_422 ? 8 : chromaFormat == QKZ_CHROMA_444 ? 12 : 6;
    scan = alternateScan ? kQkzAlternateScan : kQkzZigzagScan;
    qscaleTable = qScaleType ? kQkzNonLinearQuantiserScale : kQkzLinearQuantiserScale;
    int precision = intraDcPrecision & 3;
    dcReset = 128 << precision;
    dcShift = 3 - precision;
}

void QKZ_PictureCoding::setMatrices(const uint8_t* intraZigzag, const uint8_t* nonIntraZigzag) {
    if (intraZigzag) {
        for (int i = 0; i < 64; ++i) intraMatrix[kQkzZigzagScan[i]] = intraZigzag[i];
    } else {
        std::memcpy(intraMatrix, kQkzDefaultIntraMatrix, 64);
    }
    if (nonIntraZigzag) {
        for (int i = 0; i < 64; ++i) nonIntraMatrix[kQkzZigzagScan[i]] = nonIntraZigzag[i];
    } else {
        std::memset(nonIntraMatrix, 16, 64);
    }
}

// ---------------------------------------------------------------------------------------------

QKZ_Macroblock::QKZ_Macroblock() { scan = kQkzZigzagScan; }

void QKZ_Macroblock::reset() {
    resetFields();
    for (int b = 0; b < 12; ++b)
        if (blocks[b].coefficients) std::memset(blocks[b].coefficients, 0, 128);
    dirtyBlocks = 0;
}

void QKZ_Macroblock::resetFields() {
    parsed = 0;
    skipped = 0;
    predecessor = nullptr;
    picture = nullptr;
    type = 0;
    motionType = kMotionFrame;
    dct_type = 0;
    std::memset(vectors, 0, sizeof(vectors));
    for (int b = 0; b < 12; ++b) blocks[b].last = 63;
}

void QKZ_Macroblock::bind(QKZ_Picture* owner, const QKZ_PictureCoding* c) {
    picture = owner;
    coding = c;
    intraMatrix = c->intraMatrix;
    nonIntraMatrix = c->nonIntraMatrix;
    scan = c->scan;
    dcReset = c->dcReset;
    dcShift = c->dcShift;
    qscaleTable = c->qscaleTable;
    blockCount = c->blockCount;
    escapeReader = c->mpeg2 ? readRunLevelMPEG2 : readRunLevelMPEG1;
}

void QKZ_Macroblock::setBlockPointers(uint8_t* s) {
    store = s;
    dirtyBlocks = 0;
    for (int b = 0; b < 12; ++b) {
        blocks[b].coefficients = b < blockCount && s ? reinterpret_cast<int16_t*>(s + 128 * b) : nullptr;
        blocks[b].last = 63;
        if (blocks[b].coefficients) dirtyBlocks = uint16_t(dirtyBlocks | (1u << b));
    }
}

void QKZ_Macroblock::clearDirtyBlocks() {
    for (uint32_t d = dirtyBlocks; d != 0; d &= d - 1) {
        int16_t* c = blocks[__builtin_ctz(d)].coefficients;
        if (!c) continue;
#if QKZ_X86_SIMD
        // Eight plain stores: a string store's start-up costs more than the clear itself.
        const __m128i zero = _mm_setzero_si128();
        for (int i = 0; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), zero);
#else
        std::memset(c, 0, 128);
#endif
    }
    dirtyBlocks = 0;
}

void QKZ_Macroblock::prime(const QKZ_MacroblockLayout& l, int index) {
    resetFields();
    bind(l.owner, l.coding);
    address = index;
    row = l.rowOf(index);
    column = index - row * l.across;
    clearDirtyBlocks();
    generation = l.generation;
}

void QKZ_Macroblock::primeAgain(const QKZ_MacroblockLayout& l, int index) {
    QKZ_Picture* const owner = picture;
    resetFields();
    picture = owner;
    address = index;
    row = l.rowOf(index);
    column = index - row * l.across;
    clearDirtyBlocks();
}

// ---------------------------------------------------------------------------------------------
// Escape readers and vectors.

int readRunLevelMPEG1(QKZ_BSBufferReader& r, int32_t value, int32_t& run, int32_t& level) {
    if (value == kHuffmanError) return -1;
    if (value != kDctEscape) {
        run = value >> 8;
        level = value & 255;
        if (qkzvlc::getBit(r)) level = -level;
        return 0;
    }
    run = int32_t(r.getBits(6));
    int32_t b = int32_t(r.getBits(8));
    if (b == 0) level = int32_t(r.getBits(8));
    else if (b == 128) level = int32_t(r.getBits(8)) - 256;
    else if (b > 128) level = b - 256;
    else level = b;
    return 0;
}

int readRunLevelMPEG2(QKZ_BSBufferReader& r, int32_t value, int32_t& run, int32_t& level) {
    if (value == kHuffmanError) return -1;
    if (value != kDctEscape) {
        run = value >> 8;
        level = value & 255;
        if (qkzvlc::getBit(r)) level = -level;
        return 0;
    }
    uint32_t v = r.getBits(18);
    run = int32_t(v >> 12);
    int32_t l = int32_t(v & 0xFFF);
    level = (l & 0x800) ? l - 4096 : l;
    return 0;
}

int32_t decodeMotionVectorComponent(int32_t f, int32_t code, int32_t residual, int32_t prediction) {
    if (code == 0) return prediction;
    int32_t extra = f == 1 ? 0 : (f - 1 - residual);
    int32_t diff = code > 0 ? f * code - extra : f * code + extra;
    int32_t v = prediction + diff;
    if (v < -16 * f) v += 32 * f;
    else if (v > 16 * f - 1) v -= 32 * f;
    return v;
}

void encodeMotionVectorComponent(int32_t vector, int32_t f, int32_t rSize, int32_t prediction, int32_t& code,
                                 int32_t& residual) {
    int32_t delta = vector - prediction;
    if (delta < -16 * f) delta += 32 * f;
    else if (delta > 16 * f - 1) delta -= 32 * f;
    if (delta == 0) {
        code = 0;
        residual = 0;
        return;
    }
    int32_t a = (delta < 0 ? -delta : delta) + f - 1;
    code = a >> rSize;
    residual = f == 1 ? 0 : (a & (f - 1));
    if (delta < 0) code = -code;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

int QKZ_Macroblock::readModes(QKZ_BSBufferReader& r) {
    const QKZ_PictureCoding& c = *coding;
    int32_t t;
    switch (c.codingType) {
        case QKZ_PICTURE_I: t = qkzvlc::decode(MBTypeIHuffman::instance(), r); break;
        case QKZ_PICTURE_P: t = qkzvlc::decode(MBTypePHuffman::instance(), r); break;
        case QKZ_PICTURE_B: t = qkzvlc::decode(MBTypeBHuffman::instance(), r); break;
        default: return -1;
    }
    if (t == kHuffmanError) return -1;
    type = uint32_t(t);
    motionType = kMotionFrame;
    dct_type = 0;
    if (!c.mpeg2) return 0;
    bool frame = c.pictureStructure == QKZ_STRUCTURE_FRAME;
    if (type & (kMBForward | kMBBackward)) {
        if (frame) {
            if (!c.framePredFrameDct) motionType = int32_t(r.getBits(2));
        } else {
            motionType = 4 + int32_t(r.getBits(2));
        }
    } else if (!frame && (type & kMBIntra) && c.concealmentMotionVectors) {
        // Concealment vectors of a field picture are field vectors with a field select.
        motionType = kMotionFieldInField;
    }
    if (frame && !c.framePredFrameDct && (type & (kMBIntra | kMBPattern))) dct_type = uint8_t(qkzvlc::getBit(r));
    return 0;
}

namespace {

inline int readVector(QKZ_Macroblock& mb, QKZ_BSBufferReader& r, int rIdx, int s) {
    const QKZ_PictureCoding& c = *mb.coding;
    const QKZ_Huffman& mcode = MCodeHuffman::instance();
    bool dual = s == 0 && (mb.motionType == kMotionDualPrime || mb.motionType == kMotionDualPrimeInField);
    for (int t = 0; t < 2; ++t) {
        int idx = QKZ_Macroblock::vi(rIdx, s, t);
        int32_t code = qkzvlc::decode(mcode, r);
        if (code == kHuffmanError) return -1;
        mb.motionCode[idx] = code;
        int rs = c.rSize[s][t];
        mb.residual[idx] = (code != 0 && rs >= 1) ? int32_t(r.getBits(rs)) : 0;
        if (dual) {
            int32_t d = qkzvlc::decode(DMVHuffman::instance(), r);
            if (d == kHuffmanError) return -1;
            mb.dmvector[t] = d;
        } else if (s == 0) {
            mb.dmvector[t] = 0;
        }
    }
    return 0;
}

}  // namespace

int QKZ_Macroblock::readForwardMotionVector(QKZ_BSBufferReader& r, int rIdx) { return readVector(*this, r, rIdx, 0); }

int QKZ_Macroblock::readBackwardMotionVector(QKZ_BSBufferReader& r, int rIdx) { return readVector(*this, r, rIdx, 1); }

int QKZ_Macroblock::readMotionVectors(QKZ_BSBufferReader& r) {
    bool concealment = (type & kMBIntra) && coding->concealmentMotionVectors;
    for (int s = 0; s < 2; ++s) {
        bool present = s == 0 ? ((type & kMBForward) || concealment) : (type & kMBBackward) != 0;
        if (!present) continue;
        if (motionType == kMotionField || motionType == kMotion16x8) {
            fieldSelect[s] = uint8_t(qkzvlc::getBit(r));
            if (readVector(*this, r, 0, s)) return -1;
            fieldSelect[2 + s] = uint8_t(qkzvlc::getBit(r));
            if (readVector(*this, r, 1, s)) return -1;
        } else if (motionType != kMotionFrame && motionType != kMotionDualPrime && motionType != kMotionDualPrimeInField) {
            fieldSelect[s] = uint8_t(qkzvlc::getBit(r));
            if (readVector(*this, r, 0, s)) return -1;
        } else {
            if (readVector(*this, r, 0, s)) return -1;
        }
    }
    if (concealment) qkzvlc::getBit(r);
    return 0;
}

namespace {

// Coefficients of one block as read: scan position and level, in stream order.
struct RunLevels {
    int32_t count = 0;
    uint8_t pos[64];
    int16_t level[64];
};

// Reads run/level pairs from position `k` (the position of the last coefficient stored, or -1
// before the first) until end of block. Returns the last position, or -1 on failure.
inline int readCoefficientList(QKZ_Macroblock& mb, QKZ_BSBufferReader& r, const QKZ_Huffman& table, int k,
                               RunLevels& out) {
    QKZ_RunLevelReader esc = mb.escapeReader;
    for (;;) {
        int32_t v = qkzvlc::decode(table, r);
        if (v == kDctEndOfBlock) break;
        int32_t run, level;
        if (v != kDctEscape && v != kHuffmanError) {
            run = v >> 8;
            level = v & 255;
            if (qkzvlc::getBit(r)) level = -level;
        } else if (esc(r, v, run, level)) {
            return -1;
        }
        k += run + 1;
        if (k > 63) return -1;
        out.pos[out.count] = uint8_t(k);
        out.level[out.count] = int16_t(level);
        ++out.count;
    }
    if (r.eof) return -1;
    return k;
}

inline int16_t saturate(int32_t v) { return int16_t(v < -2048 ? -2048 : v > 2047 ? 2047 : v); }

// Dequantises a list of coefficients into a zeroed raster block; returns the sum of the values
// written (for mismatch control). Intra lists hold only AC positions.
inline int32_t dequantiseList(int16_t* dst, const RunLevels& in, const int32_t* scan, const uint8_t* w, int32_t q,
                              bool intra, bool mpeg2) {
    int32_t sum = 0;
    for (int i = 0; i < in.count; ++i) {
        int32_t c = in.level[i];
        if (c == 0) continue;
        int p = scan[in.pos[i]];
        int32_t v;
        if (intra) {
            v = mpeg2 ? (2 * c * w[p] * q) / 32 : (c * w[p] * q) / 16;
        } else {
            v = ((2 * c + (c > 0 ? 1 : -1)) * w[p] * q) / 32;
        }
        if (!mpeg2 && (v & 1) == 0 && v != 0) v += v > 0 ? -1 : 1;
        int16_t s = saturate(v);
        dst[p] = s;
        sum += s;
    }
    return sum;
}

inline void mismatch(int16_t* dst, int32_t sum) {
    if ((sum & 1) == 0) dst[63] = int16_t(dst[63] ^ 1);
}

}  // namespace

int QKZ_Macroblock::readBlockCoefficients(QKZ_BSBufferReader& r, int block, int first) {
    const QKZ_Huffman& table = ((type & kMBIntra) && coding->intraVlcFormat) ? static_cast<const QKZ_Huffman&>(DCTtbl1Huffman::instance())
                                                                              : DCTtbl0Huffman::instance();
    RunLevels list;
    int k = readCoefficientList(*this, r, table, first, list);
    if (k < 0) return -1;
    int16_t* b = blocks[block].coefficients;
    dirtyBlocks = uint16_t(dirtyBlocks | (1u << block));
    for (int i = 0; i < list.count; ++i) b[list.pos[i]] = list.level[i];
    blocks[block].last = k;
    return 0;
}

void QKZ_Macroblock::dequantise(int block, bool intra) {
    int16_t* b = blocks[block].coefficients;
    RunLevels list;
    int start = intra ? 1 : 0;
    int last = blocks[block].last;
    for (int k = start; k <= last && k < 64; ++k) {
        if (b[k] == 0) continue;
        list.pos[list.count] = uint8_t(k);
        list.level[list.count] = b[k];
        ++list.count;
    }
    int32_t dc = b[0];
    std::memset(b, 0, 128);
    dirtyBlocks = uint16_t(dirtyBlocks | (1u << block));
    bool mpeg2 = coding->mpeg2;
    int32_t sum = dequantiseList(b, list, scan, intra ? intraMatrix : nonIntraMatrix, quantiserScale, intra, mpeg2);
    if (intra) {
        int ci = block < 4 ? 0 : (block & 1) ? 2 : 1;
        dc += dcPredictor[ci];
        dcPredictor[ci] = int16_t(dc);
        b[0] = int16_t(dc << dcShift);
        sum += b[0];
    }
    if (mpeg2) mismatch(b, sum);
}

void QKZ_Macroblock::dequantiseIntraBlock(int block) { dequantise(block, true); }

void QKZ_Macroblock::dequantiseNonIntraBlock(int block) { dequantise(block, false); }

namespace {

inline int readDcDifferential(QKZ_BSBufferReader& r, const QKZ_Huffman& table, int32_t& diff) {
    int32_t size = qkzvlc::decode(table, r);
    if (size == kHuffmanError || size >= 12) return -1;
    if (size == 0) {
        diff = 0;
        return 0;
    }
    int32_t b = int32_t(r.getBits(size));
    diff = (b & (1 << (size - 1))) ? b : b - (1 << size) + 1;
    return 0;
}

// The same reads over a bit cache. Each returns -1 on failure (the cache then stands where the
// reader's reads would have stopped), or kCacheRanOut when the bits could not be had from the
// window: nothing of the current code is consumed then, and the caller goes on with the reader.
enum : int { kCacheRanOut = -2 };

// The first coefficient of a non-intra block: 0, -1 or kCacheRanOut.
inline int readFirstCached(QKZ_BitCache& c, const QKZ_FlatVlc& table, bool mpeg2, int32_t& run, int32_t& level) {
    if (!c.topUp()) return kCacheRanOut;
    const QKZ_FlatVlcSlot& s = table.lookup(c.bits);
    const int32_t v = s.value;
    if (__builtin_expect(v == kFlatVlcUnresolved, 0)) return kCacheRanOut;
    c.skip(s.length);
    if (v == kHuffmanError) return -1;
    if (v != kDctEscape) {
        run = v >> 8;
        level = v & 255;
        if (c.getBit()) level = -level;
    } else {
        readEscapeCached(c, mpeg2, run, level);
    }
    return 0;
}

// One coefficient of level c, dequantised as dequantiseList does it, with wq the product of
// its weight and the quantiser scale. Division rounds toward zero, so the magnitude is
// dequantised and the sign put back.
template <bool Intra, bool Mpeg2>
inline int16_t dequantiseOne(int32_t c, int32_t wq) {
    const int32_t sign = c >> 31;  // 0 or -1
    const int32_t a = (c ^ sign) - sign;
    int32_t m;
    if constexpr (Intra) {
        m = Mpeg2 ? (2 * a * wq) >> 5 : (a * wq) >> 4;
    } else {
        m = ((2 * a + 1) * wq) >> 5;
    }
    if constexpr (!Mpeg2) {
        // MPEG-1 oddification toward zero.
        m -= (m & 1) ^ 1;
        m += m < 0;  // m was 0: stays 0
    }
    return saturate((m ^ sign) - sign);
}

// The dequantised magnitude of a level of magnitude a (at least 1), before saturation, with
// MPEG-1's oddification.
template <bool Intra, bool Mpeg2>
inline int32_t scaledMagnitude(int32_t a, int32_t wq) {
    int32_t m;
    if constexpr (Intra) {
        m = Mpeg2 ? (2 * a * wq) >> 5 : (a * wq) >> 4;
    } else {
        m = ((2 * a + 1) * wq) >> 5;
    }
    if constexpr (!Mpeg2) {
        if ((m & 1) == 0 && m != 0) m -= 1;
    }
    return m;
}

// As dequantiseOne for a level of magnitude a (at least 1) and the given sign.
template <bool Intra, bool Mpeg2>
inline int16_t dequantiseMagnitude(int32_t a, bool negative, int32_t wq) {
    int32_t m = scaledMagnitude<Intra, Mpeg2>(a, wq);
    // Saturation to -2048..2047 on the magnitude.
    const int32_t limit = negative ? 2048 : 2047;
    m = m < limit ? m : limit;
    return int16_t(negative ? -m : m);
}

// As dequantiseMagnitude, the sign given as 0 (positive) or -1: the value is signed first and
// saturated to -2048..2047 on a branch that table codes almost never take.
template <bool Intra, bool Mpeg2>
inline int32_t dequantiseSigned(int32_t a, int32_t sign, int32_t wq) {
    const int32_t m = scaledMagnitude<Intra, Mpeg2>(a, wq);
    int32_t v = (m ^ sign) - sign;
    if (__builtin_expect(uint32_t(v + 2048) > 4095u, 0)) v = v < 0 ? -2048 : 2047;
    return v;
}

// The weights of a block's matrix in scan order times the quantiser scale, rebuilt only when
// the matrix, the scan or the scale changes (one table per thread).
struct ScaledWeights {
    uint8_t matrix[64] = {};
    const int32_t* scan = nullptr;
    int32_t q = -1;
    int32_t wq[64] = {};

    const int32_t* get(const uint8_t* weights, const int32_t* order, int32_t scale) {
        if (scale != q || order != scan || std::memcmp(weights, matrix, 64) != 0) {
            std::memcpy(matrix, weights, 64);
            scan = order;
            q = scale;
            for (int k = 0; k < 64; ++k) wq[k] = int32_t(weights[order[k]]) * scale;
        }
        return wq;
    }
};

// Whether an escape whose code takes len bits lies whole in the n bits held. MPEG-2: 6-bit run
// and 12-bit level; MPEG-1: 6-bit run, 8 bits, 8 more after 0 or 128.
template <bool Mpeg2>
[[gnu::always_inline]] inline bool escapeFits(uint64_t bits, int len, int n) {
    int need = len + (Mpeg2 ? 18 : 14);
    if (!Mpeg2 && need <= n) {
        const uint32_t b8 = uint32_t((bits << (len + 6)) >> 56);
        if (b8 == 0 || b8 == 128) need += 8;
    }
    return need <= n;
}

// Whole bytes from ahead taken into the n bits held until 56..63 are held, as
// QKZ_BitCache::fill does it on the cache's fields kept in registers.
inline void topUpHeld(uint64_t& bits, int& n, const uint8_t*& ahead) {
    bits |= QKZ_BitCache::load64(ahead) >> n;
    const int take = (63 - n) >> 3;
    ahead += take;
    n += take * 8;
}

// The cache's fields handed to the reader for a refill at the window's end and taken back.
[[gnu::always_inline]] inline bool ensureThrough(QKZ_BitCache& c, uint64_t& bits, int& n, const uint8_t*& ahead) {
    c.bits = bits;
    c.n = n;
    c.next = ahead;
    const bool filled = c.ensure();
    bits = c.bits;
    n = c.n;
    ahead = c.next;
    return filled;
}

// Past an escape's code of len bits, its run and level read through the cache.
template <bool Mpeg2>
[[gnu::always_inline]] inline void readEscapeAfter(QKZ_BitCache& c, uint64_t& bits, int& n, int len, int32_t& run,
                                                   int32_t& level) {
    bits <<= len;
    n -= len;
    c.bits = bits;
    c.n = n;
    readEscapeCached(c, Mpeg2, run, level);
    bits = c.bits;
    n = c.n;
}

// The run/level codes of a block read from the cache and dequantised straight into the zeroed
// raster block dst, as readCoefficientList followed by dequantiseList would leave it; sum
// gathers the values written. Returns the last position, -1 on failure, or kCacheRanOut with
// k and sum covering what was written so far and nothing of the next code consumed (the
// reader then reads it).
//
// Tight: the window ends within the next 32 bits, so each code is checked to fit in n (a code
// of a prefix table that fits does not depend on the zeros beyond n). The loop that is not
// tight hands over to the tight one when the cache can no longer be filled to 32 bits.
//
// The cache's fields stay in registers: nothing in the loop stores through a byte pointer. Away
// from the window's end the cache is topped up before every code, as QKZ_BitCache::fill does it:
// a test of the bits held would branch one way or the other by the lengths of the codes before.
// The first-level lookup reads the bits as they were before the top-up (at least 12 are held:
// every step leaves 56 less at most 30), so that the top-up stays off the path from one lookup
// to the next. The common case takes one load: a coefficient whose code the first level
// resolves (at least 32 bits are held, so the code and its sign bit are there).
template <bool Intra, bool Mpeg2, bool Tight = false>
inline int readDequantisedCached(QKZ_BitCache& c, const QKZ_DctVlc& table, int& k, int16_t* dst,
                                 const int32_t* scan, const int32_t* wq, int32_t& sum) {
    uint64_t bits = c.bits;
    int n = c.n;
    const uint8_t* ahead = c.next;
    const uint8_t* const lastLoad = c.lastLoad;
    int pos = k;
    int32_t total = sum;
    int status;
    auto topUp = [&] { topUpHeld(bits, n, ahead); };
    if (!Tight && ahead <= lastLoad) topUp();
    for (;;) {
        uint32_t w = 0;
        if constexpr (!Tight) w = table.firstWord(bits);
        if (!Tight && __builtin_expect(ahead <= lastLoad, 1)) {
            topUp();
        } else if (__builtin_expect(n < QKZ_BitCache::kGuaranteed, 0)) {
            const bool filled = ensureThrough(c, bits, n, ahead);
            if constexpr (!Tight) {
                if (!filled) {
                    k = pos;
                    sum = total;
                    return readDequantisedCached<Intra, Mpeg2, true>(c, table, k, dst, scan, wq, sum);
                }
                w = table.firstWord(bits);
            }
        }
        if constexpr (!Tight) {
            if (__builtin_expect(w < QKZ_DctVlc::kFirstWordOther, 1)) {
                // Code and sign bit in one shift (length below 64), all the next lookup waits on.
                const int len = int(w & 0xFF);
                const int32_t sign = int32_t(int64_t(bits << ((len - 1) & 63)) >> 63);  // 0 or -1
                bits <<= (w & 63);
                n -= len;
                const int next = pos + int((w >> 8) & 0xFF) + 1;
                if (__builtin_expect(next > 63, 0)) {
                    status = -1;
                    break;
                }
                pos = next;
                const int32_t value = dequantiseSigned<Intra, Mpeg2>(int32_t(w >> 16), sign, wq[pos]);
                dst[scan[pos]] = int16_t(value);
                total += value;
                continue;
            }
            if ((w >> 24) == kDctSlotEnd) {
                const int len = int(w & 0xFF);
                bits <<= len;
                n -= len;
                status = pos;
                break;
            }
        }
        const QKZ_DctVlcSlot s = table.lookup(bits);
        const int len = s.length;
        if (__builtin_expect(s.kind == kDctSlotCoefficient, 1)) {
            if (Tight && len + 1 > n) {  // the code and its sign bit
                status = kCacheRanOut;
                break;
            }
            const bool negative = ((bits << len) >> 63) != 0;
            bits <<= len + 1;
            n -= len + 1;
            const int next = pos + s.run + 1;
            if (__builtin_expect(next > 63, 0)) {
                status = -1;
                break;
            }
            pos = next;
            const int16_t value = dequantiseMagnitude<Intra, Mpeg2>(s.level, negative, wq[pos]);
            dst[scan[pos]] = value;
            total += value;
            continue;
        }
        int32_t run, level;
        if (s.kind == kDctSlotEnd) {
            if (Tight && len > n) {
                status = kCacheRanOut;
                break;
            }
            bits <<= len;
            n -= len;
            status = pos;
            break;
        } else if (s.kind == kDctSlotEscape) {
            if (Tight && !escapeFits<Mpeg2>(bits, len, n)) {
                status = kCacheRanOut;
                break;
            }
            readEscapeAfter<Mpeg2>(c, bits, n, len, run, level);
        } else if (s.kind != kDctSlotError || (Tight && n < 16)) {
            // Unresolved, or an error read from fewer than 16 bits (maybe no error at all).
            status = kCacheRanOut;
            break;
        } else {
            bits <<= len;
            n -= len;
            status = -1;
            break;
        }
        const int next = pos + run + 1;
        if (next > 63) {
            status = -1;
            break;
        }
        pos = next;
        if (level != 0) {
            const int16_t value = dequantiseOne<Intra, Mpeg2>(level, wq[pos]);
            dst[scan[pos]] = value;
            total += value;
        }
    }
    c.bits = bits;
    c.n = n;
    c.next = ahead;
    k = pos;
    sum = total;
    return status;
}

// One code of a block's run/level list read with the reader, as readCoefficientList reads it,
// the coefficient dequantised into dst: 1 (a coefficient, k its position), 0 (end of block) or
// -1 on failure.
template <bool Intra, bool Mpeg2>
inline int readOneDequantised(QKZ_Macroblock& mb, QKZ_BSBufferReader& r, const QKZ_Huffman& table, int& k,
                              int16_t* dst, const int32_t* scan, const int32_t* wq, int32_t& sum) {
    const int32_t v = qkzvlc::decode(table, r);
    if (v == kDctEndOfBlock) return r.eof ? -1 : 0;
    int32_t run, level;
    if (v != kDctEscape && v != kHuffmanError) {
        run = v >> 8;
        level = v & 255;
        if (qkzvlc::getBit(r)) level = -level;
    } else if (mb.escapeReader(r, v, run, level)) {
        return -1;
    }
    k += run + 1;
    if (k > 63) return -1;
    const int16_t c = int16_t(level);
    if (c != 0) {
        const int p = scan[k];
        dst[p] = dequantiseOne<Intra, Mpeg2>(c, wq[k]);
        sum += dst[p];
    }
    return 1;
}

// As readDcDifferential: 0, -1 or kCacheRanOut.
inline int readDcDifferentialCached(QKZ_BitCache& c, const QKZ_FlatVlc& table, int32_t& diff) {
    if (!c.topUp()) return kCacheRanOut;
    const QKZ_FlatVlcSlot& s = table.lookup(c.bits);
    const int32_t size = s.value;
    if (__builtin_expect(size == kFlatVlcUnresolved, 0)) return kCacheRanOut;
    c.skip(s.length);
    if (size == kHuffmanError || size >= 12) return -1;
    if (size == 0) {
        diff = 0;
        return 0;
    }
    int32_t b = int32_t(c.get(size));
    diff = (b & (1 << (size - 1))) ? b : b - (1 << size) + 1;
    return 0;
}

// The run/level codes of a block from position k on, dequantised into dst: from the cache
// while it lasts, a code that straddles the window's end with the reader, then from the cache
// again on the new window. 0 (k the last position) or -1 on failure.
template <bool Intra, bool Mpeg2>
inline int readRest(QKZ_Macroblock& mb, QKZ_BSBufferReader& r, QKZ_BitCache& cache, bool& cached, bool escapeMatches,
                    const QKZ_DctVlc& flat, const QKZ_Huffman& table, int& k, int16_t* dst, const int32_t* scan,
                    const int32_t* wq, int32_t& sum) {
    for (;;) {
        if (cached) {
            const int st = readDequantisedCached<Intra, Mpeg2>(cache, flat, k, dst, scan, wq, sum);
            if (st >= 0) return 0;
            cache.close(r);
            cached = false;
            if (st == -1) return -1;
        }
        const int one = readOneDequantised<Intra, Mpeg2>(mb, r, table, k, dst, scan, wq, sum);
        if (one <= 0) return one;
        cached = escapeMatches && cache.open(r);
    }
}

// A block being read straight into the store: a block that fails to read is left as it was
// (the store is normally zero there; a macroblock read again after a failure may hold values).
struct BlockUndo {
    int16_t* dst = nullptr;
    bool clean = true;
    alignas(16) int16_t saved[64];

    // mayHoldValues false: the block is known to be zero.
    void open(int16_t* block, bool mayHoldValues) {
        dst = block;
        if (!mayHoldValues) {
            clean = true;
            return;
        }
        uint64_t any = 0;
        for (int i = 0; i < 64; i += 4) {
            uint64_t v;
            std::memcpy(&v, block + i, 8);
            any |= v;
        }
        clean = any == 0;
        if (!clean) std::memcpy(saved, block, 128);
    }
    int fail() {
        if (clean) std::memset(dst, 0, 128);
        else std::memcpy(dst, saved, 128);
        return -1;
    }
};

// The coded blocks of a macroblock whose modes and pattern are read, dequantised into the
// zeroed store: 0 or -1. The coefficients come out of a bit cache while the window holds
// enough bytes; the reader's own calls take over where it runs out.
template <bool Mpeg2>
int readBlocks(QKZ_Macroblock& mb, QKZ_BSBufferReader& r) {
    const QKZ_PictureCoding& c = *mb.coding;
    const bool intra = (mb.type & kMBIntra) != 0;
    const int32_t* scan = mb.scan;
    const int32_t q = mb.quantiserScale;
    // The cache reads the escapes in the form of the picture's syntax; a record bound otherwise
    // takes the reader's path throughout.
    const bool escapeMatches = mb.escapeReader == (Mpeg2 ? readRunLevelMPEG2 : readRunLevelMPEG1);
    QKZ_BitCache cache;
    bool cached = escapeMatches && cache.open(r);
    // After a cached read that did not succeed: the reader takes the cache's place; true when
    // the read failed (rather than ran out of window).
    auto leaveCache = [&](int status) {
        cache.close(r);
        cached = false;
        return status == -1;
    };
    BlockUndo undo;
    if (!intra) {
        const QKZ_Huffman& first = DCTfirstHuffman::instance();
        const QKZ_Huffman& rest = DCTtbl0Huffman::instance();
        const QKZ_FlatVlc& flatFirst = QKZ_FlatVlc::dctFirst();
        const QKZ_DctVlc& flatRest = QKZ_DctVlc::table0();
        const uint8_t* weights = mb.nonIntraMatrix;
        thread_local ScaledWeights scaled;
        const int32_t* wq = scaled.get(weights, scan, q);
        for (int b = 0; b < mb.blockCount; ++b) {
            if (!mb.blockCoded[b]) continue;
            if (!cached) cached = escapeMatches && cache.open(r);
            int32_t run = 0, level = 0;
            bool read = false;
            if (cached) {
                const int st = readFirstCached(cache, flatFirst, Mpeg2, run, level);
                if (st == 0) read = true;
                else if (leaveCache(st)) return -1;
            }
            if (!read) {
                int32_t v = qkzvlc::decode(first, r);
                if (v != kDctEscape && v != kHuffmanError) {
                    run = v >> 8;
                    level = v & 255;
                    if (qkzvlc::getBit(r)) level = -level;
                } else if (mb.escapeReader(r, v, run, level)) {
                    return -1;
                }
            }
            if (run > 63) {
                if (cached) cache.close(r);
                return -1;
            }
            int16_t* dst = mb.blocks[b].coefficients;
            undo.open(dst, (mb.dirtyBlocks >> b) & 1);
            mb.dirtyBlocks = uint16_t(mb.dirtyBlocks | (1u << b));
            int32_t sum = 0;
            if (level != 0) {
                const int p = scan[run];
                dst[p] = dequantiseOne<false, Mpeg2>(int16_t(level), wq[run]);
                sum = dst[p];
            }
            int k = run;
            if (readRest<false, Mpeg2>(mb, r, cache, cached, escapeMatches, flatRest, rest, k, dst, scan, wq, sum))
                return undo.fail();
            mb.blocks[b].last = k;
            if (Mpeg2) mismatch(dst, sum);
        }
        mb.dcPredictor[0] = mb.dcPredictor[1] = mb.dcPredictor[2] = int16_t(mb.dcReset);
    } else {
        const QKZ_Huffman& table = c.intraVlcFormat ? static_cast<const QKZ_Huffman&>(DCTtbl1Huffman::instance())
                                                    : DCTtbl0Huffman::instance();
        const QKZ_Huffman& lum = DCTLumHuffman::instance();
        const QKZ_Huffman& chrom = DCTChromHuffman::instance();
        const QKZ_DctVlc& flatTable = c.intraVlcFormat ? QKZ_DctVlc::table1() : QKZ_DctVlc::table0();
        const QKZ_FlatVlc& flatLum = QKZ_FlatVlc::dcLuminance();
        const QKZ_FlatVlc& flatChrom = QKZ_FlatVlc::dcChrominance();
        const uint8_t* weights = mb.intraMatrix;
        thread_local ScaledWeights scaled;
        const int32_t* wq = scaled.get(weights, scan, q);
        for (int b = 0; b < mb.blockCount; ++b) {
            if (!cached) cached = escapeMatches && cache.open(r);
            int32_t diff = 0;
            bool read = false;
            if (cached) {
                const int st = readDcDifferentialCached(cache, b < 4 ? flatLum : flatChrom, diff);
                if (st == 0) read = true;
                else if (leaveCache(st)) return -1;
            }
            if (!read && readDcDifferential(r, b < 4 ? lum : chrom, diff)) return -1;
            int16_t* dst = mb.blocks[b].coefficients;
            undo.open(dst, (mb.dirtyBlocks >> b) & 1);
            mb.dirtyBlocks = uint16_t(mb.dirtyBlocks | (1u << b));
            int32_t sum = 0;
            int k = 0;
            if (readRest<true, Mpeg2>(mb, r, cache, cached, escapeMatches, flatTable, table, k, dst, scan, wq, sum))
                return undo.fail();
            mb.blocks[b].last = k;
            int ci = b < 4 ? 0 : (b & 1) ? 2 : 1;
            int32_t dc = diff + mb.dcPredictor[ci];
            mb.dcPredictor[ci] = int16_t(dc);
            dst[0] = int16_t(dc << mb.dcShift);
            sum += dst[0];
            if (Mpeg2) mismatch(dst, sum);
        }
    }
    if (cached) cache.close(r);
    return 0;
}

}  // namespace

int QKZ_Macroblock::readIntraLumaBlock(QKZ_BSBufferReader& r, int block) {
    int32_t diff;
    if (readDcDifferential(r, DCTLumHuffman::instance(), diff)) return -1;
    dirtyBlocks = uint16_t(dirtyBlocks | (1u << block));
    blocks[block].coefficients[0] = int16_t(diff);
    return readBlockCoefficients(r, block, 0);
}

int QKZ_Macroblock::readIntraChromaBlock(QKZ_BSBufferReader& r, int block) {
    int32_t diff;
    if (readDcDifferential(r, DCTChromHuffman::instance(), diff)) return -1;
    dirtyBlocks = uint16_t(dirtyBlocks | (1u << block));
    blocks[block].coefficients[0] = int16_t(diff);
    return readBlockCoefficients(r, block, 0);
}

int QKZ_Macroblock::readNonIntraBlock(QKZ_BSBufferReader& r, int block) {
    int32_t v = qkzvlc::decode(DCTfirstHuffman::instance(), r);
    int32_t run, level;
    if (escapeReader(r, v, run, level)) return -1;
    if (run > 63) return -1;
    dirtyBlocks = uint16_t(dirtyBlocks | (1u << block));
    blocks[block].coefficients[run] = int16_t(level);
    return readBlockCoefficients(r, block, run);
}

namespace {

// The pattern's flags for the blocks: bits 5 down to 0 for blocks 0 to 5, the extension's
// bits for the blocks past 5.
inline void setBlocksCoded(QKZ_Macroblock& mb, int32_t cbp, uint32_t extension) {
    mb.codedBlockPattern = uint8_t(cbp);
    for (int i = 0; i < 6; ++i) mb.blockCoded[i] = uint8_t((cbp >> (5 - i)) & 1);
    mb.patternExtension = uint8_t(extension);
    for (int i = 6; i < mb.blockCount; ++i) mb.blockCoded[i] = uint8_t((extension >> (mb.blockCount - 1 - i)) & 1);
}

// The macroblock's modes, quantiser, vectors and pattern with the reader: 0 or -1.
int readHeader(QKZ_Macroblock& mb, QKZ_BSBufferReader& r) {
    if (mb.readModes(r)) return -1;
    if (mb.type & kMBQuant) mb.quantiser_scale_code = int32_t(r.getBits(5));
    else mb.quantiser_scale_code = mb.predecessor ? mb.predecessor->quantiser_scale_code : mb.quantiser_scale_code;
    mb.quantiserScale = mb.qscaleTable[mb.quantiser_scale_code & 31];
    if (mb.readMotionVectors(r)) return -1;
    const bool intra = (mb.type & kMBIntra) != 0;
    std::memset(mb.blockCoded, intra ? 1 : 0, sizeof(mb.blockCoded));
    mb.codedBlockPattern = 0;
    mb.patternExtension = 0;
    if (mb.type & kMBPattern) {
        const int32_t cbp = qkzvlc::decode(CBPHuffman::instance(), r);
        if (cbp == kHuffmanError) return -1;
        setBlocksCoded(mb, cbp, mb.blockCount > 6 ? r.getBits(mb.blockCount - 6) : 0);
    }
    return 0;
}

// The same reads over a bit cache. Each returns false when the bits could not all be had from
// the window or a code is not in its table: the caller then reads the whole header again with
// the reader, whose place the cache has not moved, and which writes every field written here
// from the same bits (and fails where it fails).
inline bool cachedCode(QKZ_BitCache& c, const QKZ_FlatVlc& table, int32_t& value) {
    if (!c.topUp()) return false;
    const QKZ_FlatVlcSlot& s = table.lookup(c.bits);
    if (__builtin_expect(s.value == kFlatVlcUnresolved || s.value == kHuffmanError, 0)) return false;
    c.skip(s.length);
    value = s.value;
    return true;
}

// One vector (r, direction s) as readVector reads it. A component holds at most 11 bits of
// code, 14 of residual and 2 of dual-prime differential: one refill each.
inline bool readVectorCached(QKZ_Macroblock& mb, QKZ_BitCache& c, int rIdx, int s) {
    const QKZ_PictureCoding& coding = *mb.coding;
    const QKZ_FlatVlc& mcode = QKZ_FlatVlc::motionCode();
    const bool dual = s == 0 && (mb.motionType == kMotionDualPrime || mb.motionType == kMotionDualPrimeInField);
    for (int t = 0; t < 2; ++t) {
        const int idx = QKZ_Macroblock::vi(rIdx, s, t);
        int32_t code;
        if (!cachedCode(c, mcode, code)) return false;
        mb.motionCode[idx] = code;
        const int rs = coding.rSize[s][t];
        mb.residual[idx] = (code != 0 && rs >= 1) ? int32_t(c.get(rs)) : 0;
        if (dual) {
            int32_t d;
            const QKZ_FlatVlcSlot& slot = QKZ_FlatVlc::dualPrime().lookup(c.bits);
            if (slot.value == kFlatVlcUnresolved || slot.value == kHuffmanError) return false;
            c.skip(slot.length);
            d = slot.value;
            mb.dmvector[t] = d;
        } else if (s == 0) {
            mb.dmvector[t] = 0;
        }
    }
    return true;
}

inline bool readHeaderCached(QKZ_Macroblock& mb, QKZ_BitCache& c) {
    const QKZ_PictureCoding& coding = *mb.coding;
    const QKZ_FlatVlc* types = coding.codingType == QKZ_PICTURE_I   ? &QKZ_FlatVlc::macroblockTypeI()
                               : coding.codingType == QKZ_PICTURE_P ? &QKZ_FlatVlc::macroblockTypeP()
                               : coding.codingType == QKZ_PICTURE_B ? &QKZ_FlatVlc::macroblockTypeB()
                                                                    : nullptr;
    int32_t t;
    if (!types || !cachedCode(c, *types, t)) return false;
    mb.type = uint32_t(t);
    mb.motionType = kMotionFrame;
    mb.dct_type = 0;
    // Modes (2 + 1 bits) and the quantiser (5 bits) after a type code of at most 6 bits: the
    // refill before the type code holds them.
    if (coding.mpeg2) {
        const bool frame = coding.pictureStructure == QKZ_STRUCTURE_FRAME;
        if (mb.type & (kMBForward | kMBBackward)) {
            if (frame) {
                if (!coding.framePredFrameDct) mb.motionType = int32_t(c.get(2));
            } else {
                mb.motionType = 4 + int32_t(c.get(2));
            }
        } else if (!frame && (mb.type & kMBIntra) && coding.concealmentMotionVectors) {
            mb.motionType = kMotionFieldInField;
        }
        if (frame && !coding.framePredFrameDct && (mb.type & (kMBIntra | kMBPattern))) mb.dct_type = uint8_t(c.getBit());
    }
    if (mb.type & kMBQuant) mb.quantiser_scale_code = int32_t(c.get(5));
    else mb.quantiser_scale_code = mb.predecessor ? mb.predecessor->quantiser_scale_code : mb.quantiser_scale_code;
    mb.quantiserScale = mb.qscaleTable[mb.quantiser_scale_code & 31];
    // The vectors, in readMotionVectors' order.
    const bool concealment = (mb.type & kMBIntra) && coding.concealmentMotionVectors;
    for (int s = 0; s < 2; ++s) {
        const bool present = s == 0 ? ((mb.type & kMBForward) || concealment) : (mb.type & kMBBackward) != 0;
        if (!present) continue;
        const int m = mb.motionType;
        const bool two = m == kMotionField || m == kMotion16x8;
        const bool select = two || (m != kMotionFrame && m != kMotionDualPrime && m != kMotionDualPrimeInField);
        if (select) {
            if (!c.topUp()) return false;
            mb.fieldSelect[s] = uint8_t(c.getBit());
        }
        if (!readVectorCached(mb, c, 0, s)) return false;
        if (two) {
            if (!c.topUp()) return false;
            mb.fieldSelect[2 + s] = uint8_t(c.getBit());
            if (!readVectorCached(mb, c, 1, s)) return false;
        }
    }
    if (concealment) {
        if (!c.topUp()) return false;
        c.getBit();
    }
    const bool intra = (mb.type & kMBIntra) != 0;
    std::memset(mb.blockCoded, intra ? 1 : 0, sizeof(mb.blockCoded));
    mb.codedBlockPattern = 0;
    mb.patternExtension = 0;
    if (mb.type & kMBPattern) {
        // A pattern code of at most 9 bits and an extension of at most 6.
        int32_t cbp;
        if (!cachedCode(c, QKZ_FlatVlc::codedBlockPattern(), cbp)) return false;
        setBlocksCoded(mb, cbp, mb.blockCount > 6 ? c.get(mb.blockCount - 6) : 0);
    }
    return true;
}

}  // namespace

int QKZ_Macroblock::parse(QKZ_BSBufferReader& r) {
    if (parsed) return -1;
    const QKZ_PictureCoding& c = *coding;
    QKZ_BitCache cache;
    if (cache.open(r) && readHeaderCached(*this, cache)) cache.close(r);
    else if (readHeader(*this, r)) return -1;

    const bool dcRead = c.dcOnly && qkzReadDcBlocks(*this, r);
    if (!dcRead && (c.mpeg2 ? readBlocks<true>(*this, r) : readBlocks<false>(*this, r))) return -1;

    parsed = 1;
    if (c.codingType == QKZ_PICTURE_P) reconstructVectorsP();
    else if (c.codingType == QKZ_PICTURE_B) reconstructVectorsB();
    return 0;
}

namespace {

inline void decodeVector(QKZ_Macroblock& mb, int s, const int32_t* pred) {
    const QKZ_PictureCoding& c = *mb.coding;
    int32_t fh = 1 << c.rSize[s][0];
    int32_t fv = 1 << c.rSize[s][1];
    using M = QKZ_Macroblock;
    int32_t* v = mb.vectors;
    const int32_t* code = mb.motionCode;
    const int32_t* res = mb.residual;
    switch (mb.motionType) {
        case kMotionField:
        case kMotion16x8:
            for (int r = 0; r < 2; ++r) {
                v[M::vi(r, s, 0)] = decodeMotionVectorComponent(fh, code[M::vi(r, s, 0)], res[M::vi(r, s, 0)], pred[M::vi(r, s, 0)]);
                v[M::vi(r, s, 1)] =
                    2 * decodeMotionVectorComponent(fv, code[M::vi(r, s, 1)], res[M::vi(r, s, 1)], pred[M::vi(r, s, 1)] >> 1);
            }
            break;
        case kMotionDualPrime:
            v[M::vi(0, s, 0)] = decodeMotionVectorComponent(fh, code[M::vi(0, s, 0)], res[M::vi(0, s, 0)], pred[M::vi(0, s, 0)]);
            v[M::vi(0, s, 1)] =
                2 * decodeMotionVectorComponent(fv, code[M::vi(0, s, 1)], res[M::vi(0, s, 1)], pred[M::vi(0, s, 1)] >> 1);
            v[M::vi(1, s, 0)] = v[M::vi(0, s, 0)];
            v[M::vi(1, s, 1)] = v[M::vi(0, s, 1)];
            break;
        default:
            v[M::vi(0, s, 0)] = decodeMotionVectorComponent(fh, code[M::vi(0, s, 0)], res[M::vi(0, s, 0)], pred[M::vi(0, s, 0)]);
            v[M::vi(0, s, 1)] = decodeMotionVectorComponent(fv, code[M::vi(0, s, 1)], res[M::vi(0, s, 1)], pred[M::vi(0, s, 1)]);
            v[M::vi(1, s, 0)] = v[M::vi(0, s, 0)];
            v[M::vi(1, s, 1)] = v[M::vi(0, s, 1)];
            break;
    }
}

}  // namespace

void QKZ_Macroblock::reconstructVectorsP() {
    bool intra = (type & kMBIntra) != 0;
    bool concealment = intra && coding->concealmentMotionVectors;
    if ((intra && !concealment) || (!intra && !(type & kMBForward))) {
        std::memset(vectors, 0, sizeof(vectors));
        return;
    }
    int32_t pred[8];
    std::memcpy(pred, predecessor ? predecessor->vectors : vectors, sizeof(pred));
    decodeVector(*this, 0, pred);
}

void QKZ_Macroblock::reconstructVectorsB() {
    bool intra = (type & kMBIntra) != 0;
    bool concealment = intra && coding->concealmentMotionVectors;
    if (intra && !concealment) {
        std::memset(vectors, 0, sizeof(vectors));
        return;
    }
    int32_t pred[8];
    std::memcpy(pred, predecessor ? predecessor->vectors : vectors, sizeof(pred));
    if (!(type & kMBForward) && !concealment) {
        vectors[vi(0, 0, 0)] = pred[vi(0, 0, 0)];
        vectors[vi(0, 0, 1)] = pred[vi(0, 0, 1)];
        vectors[vi(1, 0, 0)] = pred[vi(1, 0, 0)];
        vectors[vi(1, 0, 1)] = pred[vi(1, 0, 1)];
    } else {
        decodeVector(*this, 0, pred);
    }
    if (type & kMBBackward) {
        decodeVector(*this, 1, pred);
    } else {
        vectors[vi(0, 1, 0)] = pred[vi(0, 1, 0)];
        vectors[vi(0, 1, 1)] = pred[vi(0, 1, 1)];
        vectors[vi(1, 1, 0)] = pred[vi(1, 1, 0)];
        vectors[vi(1, 1, 1)] = pred[vi(1, 1, 1)];
    }
}

void QKZ_Macroblock::copyPredecessorMotion() {
    const QKZ_Macroblock* p = predecessor ? predecessor : this;
    type = (type & ~0x3Eu) | (p->type & (kMBForward | kMBBackward));
    // The vectors carry on unchanged (they are the next macroblock's predictions), but a
    // skipped macroblock is predicted as a whole frame with vector 0 of each direction (field
    // pictures: from the field of the same parity), whatever its predecessor's motion type.
    std::memcpy(vectors, p->vectors, sizeof(vectors));
    if (coding && coding->pictureStructure != QKZ_STRUCTURE_FRAME) {
        motionType = kMotionFieldInField;
        uint8_t parity = coding->pictureStructure == QKZ_STRUCTURE_BOTTOM_FIELD ? 1 : 0;
        std::memset(fieldSelect, parity, sizeof(fieldSelect));
    } else {
        motionType = kMotionFrame;
    }
    parsed = 1;
}
