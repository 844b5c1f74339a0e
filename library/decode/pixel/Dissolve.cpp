// Built with -ffp-contract=off: the dissolve's a x q + b x p must round as two products and a
// sum, so that the vector and scalar paths (and any reference) agree byte for byte.
#include "decode/pixel/Dissolve.h"

#include <algorithm>

#include "decode/pixel/CpuCaps.h"

#if QKZ_X86_SIMD
#include <emmintrin.h>
#endif
#if QKZ_X86_SIMD && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTRO_DISSOLVE_AVX2 1
#endif

namespace {
#ifdef VANTRO_DISSOLVE_AVX2
// 32 samples a step; the same float operations as the scalar path, eight at a time. Returns the
// samples done.
__attribute__((target("avx2"))) int dissolveAvx2(const uint8_t* a, const uint8_t* b, uint8_t* out, int count, float p,
                                                 float q) {
    const __m256 vp = _mm256_set1_ps(p), vq = _mm256_set1_ps(q);
    // packs/packus work per 128-bit lane; this puts the 4-byte groups back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i r[4];
        for (int g = 0; g < 4; ++g) {
            const __m256i a32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k + 8 * g)));
            const __m256i b32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k + 8 * g)));
            const __m256 sum =
                _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(a32), vq), _mm256_mul_ps(_mm256_cvtepi32_ps(b32), vp));
            r[g] = _mm256_cvttps_epi32(sum);
        }
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permutevar8x32_epi32(bytes, order));
    }
    return k;
}

#endif
}  // namespace

namespace qkz_pixel {
void dissolveRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int count, float p, float q) {
    int k = 0;
#ifdef VANTRO_DISSOLVE_AVX2
    if (qkz_pixel::useAvx2()) k = dissolveAvx2(a, b, out, count, p, q);
#endif
#if QKZ_X86_SIMD
    const bool simd = qkz_pixel::useSimd();
    const __m128 vp = _mm_set1_ps(p), vq = _mm_set1_ps(q);
    const __m128i zero = _mm_setzero_si128();
    for (; simd && k + 16 <= count; k += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const __m128i a16[2] = {_mm_unpacklo_epi8(va, zero), _mm_unpackhi_epi8(va, zero)};
        const __m128i b16[2] = {_mm_unpacklo_epi8(vb, zero), _mm_unpackhi_epi8(vb, zero)};
        __m128i r16[2];
        for (int h = 0; h < 2; ++h) {
            __m128i r32[2];
            for (int l = 0; l < 2; ++l) {
                const __m128i a32 = l ? _mm_unpackhi_epi16(a16[h], zero) : _mm_unpacklo_epi16(a16[h], zero);
                const __m128i b32 = l ? _mm_unpackhi_epi16(b16[h], zero) : _mm_unpacklo_epi16(b16[h], zero);
                const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(a32), vq), _mm_mul_ps(_mm_cvtepi32_ps(b32), vp));
                r32[l] = _mm_cvttps_epi32(sum);  // truncation toward zero
            }
            r16[h] = _mm_packs_epi32(r32[0], r32[1]);
        }
        // Saturation clamps to 0 .. 255.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(r16[0], r16[1]));
    }
#endif
    for (; k < count; ++k) {
        const float v = float(a[k]) * q + float(b[k]) * p;
        const int t = static_cast<int>(std::min(std::max(v, -1.0f), 256.0f));
        out[k] = static_cast<uint8_t>(std::min(std::max(t, 0), 255));
    }
}
}  // namespace qkz_pixel
