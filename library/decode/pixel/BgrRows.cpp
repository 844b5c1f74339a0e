#include "decode/pixel/BgrRows.h"

#include <cstddef>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QKZ_BGR_SHUFFLE 1
#endif

namespace {

#if defined(QKZ_BGR_SHUFFLE)
// The pixels of one 3-byte row as B, G, R from the source's R, G, B places, five pixels a
// step: each step loads and stores 16 bytes and the next step (or the caller's tail) rewrites
// the 16th. Answers how many pixels it wrote; the rest (at least one when any remain, since a
// step needs six pixels' bytes to stay inside both rows) is the caller's.
template <int R, int G, int B>
__attribute__((target("avx2"))) int32_t shuffleRow3(const uint8_t* src, uint8_t* out, int32_t width) {
    const __m128i order = _mm_setr_epi8(B, G, R, 3 + B, 3 + G, 3 + R, 6 + B, 6 + G, 6 + R, 9 + B, 9 + G, 9 + R,
                                        12 + B, 12 + G, 12 + R, 15);
    int32_t x = 0;
    for (; x + 6 <= width; x += 5, src += 15, out += 15) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, order));
    }
    return x;
}
#endif

}  // namespace

template <int R, int G, int B, int Bytes>
void qkz_pixel::rowToBGR(const uint8_t* src, uint8_t* out, int32_t width) {
    int32_t x = 0;
#if defined(QKZ_BGR_SHUFFLE)
    if constexpr (Bytes == 3) {
        if (useAvx2()) {
            x = shuffleRow3<R, G, B>(src, out, width);
            src += size_t(x) * 3;
            out += size_t(x) * 3;
        }
    }
#endif
    for (; x < width; ++x, src += Bytes, out += 3) {
        out[0] = src[B];
        out[1] = src[G];
        out[2] = src[R];
    }
}

template void qkz_pixel::rowToBGR<0, 1, 2, 3>(const uint8_t*, uint8_t*, int32_t);
template void qkz_pixel::rowToBGR<2, 1, 0, 3>(const uint8_t*, uint8_t*, int32_t);
template void qkz_pixel::rowToBGR<1, 2, 3, 4>(const uint8_t*, uint8_t*, int32_t);
template void qkz_pixel::rowToBGR<3, 2, 1, 4>(const uint8_t*, uint8_t*, int32_t);
