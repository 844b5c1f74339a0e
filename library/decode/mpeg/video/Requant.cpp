#include "decode/mpeg/video/Requant.h"

#include <cmath>
#include <cstddef>

double blockVariance8x8(const uint8_t* first, int lineStride) {
    int sum = 0, squares = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero, sq = zero;
    for (int r = 0; r < 8; ++r) {
        const __m128i row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + static_cast<ptrdiff_t>(r) * lineStride));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(row, zero));
        const __m128i wide = _mm_unpacklo_epi8(row, zero);
        sq = _mm_add_epi32(sq, _mm_madd_epi16(wide, wide));
    }
    sum = _mm_cvtsi128_si32(sums);
    sq = _mm_add_epi32(sq, _mm_shuffle_epi32(sq, 0x4E));
    sq = _mm_add_epi32(sq, _mm_shuffle_epi32(sq, 0xB1));
    squares = _mm_cvtsi128_si32(sq);
#else
    for (int r = 0; r < 8; ++r) {
        const uint8_t* p = first + static_cast<ptrdiff_t>(r) * lineStride;
        for (int c = 0; c < 8; ++c) {
            sum += p[c];
            squares += p[c] * p[c];
        }
    }
#endif
    const double mean = sum / 64.0;
    return squares / 64.0 - mean * mean;
}

QKZ_QuantiserChoice qkzChooseQuantiser(int j, int n, double budget, double written, double d0, double activity,
                                       double bitRate, float frameRate) {
    QKZ_QuantiserChoice out;
    const double expected = n > 0 ? std::trunc(static_cast<double>(j) / n * budget) : 0.0;
    const double d = (written - expected) + d0;
    out.state = d;
    double r = 0;
    if (frameRate > 0 && bitRate > 0) r = std::trunc(std::trunc(2.0 * bitRate / frameRate) / 8.0);
    if (!(activity > 0) || !std::isfinite(activity)) activity = 1.0;
    if (r <= 0) {
        out.code = 1;
        out.reference = 0.5 / activity;
        return out;
    }
    const double q = d * 31.0 / r;
    out.reference = q;
    // Compared and clamped in double: the product may be far outside int.
    const double scaled = std::floor(q * activity + 0.5);
    if (!(scaled >= 1.0)) {
        out.code = 1;
        out.reference = 0.5 / activity;
    } else if (scaled > 31.0) {
        out.code = 31;
        out.reference = 30.5 / activity;
    } else {
        out.code = static_cast<int>(scaled);
    }
    return out;
}

double qkzNormaliseActivity(double* activity, int count) {
    if (count <= 0) return 0;
    double m = 0;
    for (int i = 0; i < count; ++i) m += activity[i];
    m /= count;
    for (int i = 0; i < count; ++i) {
        const double a = activity[i];
        const double den = a + 2 * m;
        activity[i] = (m > 0 && den > 0) ? (2 * a + m) / den : 1.0;
    }
    return m;
}

double qkzComputeActivity(const uint8_t* luma, int width, int height, bool progressive, double* activity) {
    const int across = width / 16, down = height / 16;
    const int step = progressive ? width : 2 * width;
    const int lower = progressive ? 8 * width : width;
    int i = 0;
    for (int row = 0; row < down; ++row) {
        for (int col = 0; col < across; ++col, ++i) {
            const uint8_t* p = luma + static_cast<ptrdiff_t>(row) * 16 * width + col * 16;
            double v = blockVariance8x8(p, step);
            v = std::fmin(v, blockVariance8x8(p + 8, step));
            v = std::fmin(v, blockVariance8x8(p + lower, step));
            v = std::fmin(v, blockVariance8x8(p + lower + 8, step));
            activity[i] = 1.0 + v;
        }
    }
    return qkzNormaliseActivity(activity, across * down);
}
