#include "decode/mpeg/audio/SynthesisFilter.h"

#include <array>
#include <cmath>
#include <cstring>

// The coefficients of the synthesis window as the standard prints them; each is a multiple
// of 2^-16.
const double QKZ_SynthesisFilter::kWindow[512] = {
    // D[0..31]
     0.000000000, -0.000015259, -0.000015259, -0.000015259, -0.000015259, -0.000015259, -0.000015259, -0.000030518,
    -0.000030518, -0.000030518, -0.000030518, -0.000045776, -0.000045776, -0.000061035, -0.000061035, -0.000076294,
    -0.000076294, -0.000091553, -0.000106812, -0.000106812, -0.000122070, -0.000137329, -0.000152588, -0.000167847,
    -0.000198364, -0.000213623, -0.000244141, -0.000259399, -0.000289917, -0.000320435, -0.000366211, -0.000396729,
    // D[32..63]
    -0.000442505, -0.000473022, -0.000534058, -0.000579834, -0.000625610, -0.000686646, -0.000747681, -0.000808716,
    -0.000885010, -0.000961304, -0.001037598, -0.001113892, -0.001205444, -0.001296997, -0.001388550, -0.001480103,
    -0.001586914, -0.001693726, -0.001785278, -0.001907349, -0.002014160, -0.002120972, -0.002243042, -0.002349854,
    -0.002456665, -0.002578735, -0.002685547, -0.002792358, -0.002899170, -0.002990723, -0.003082275, -0.003173828,
    // D[64..95]
     0.003250122,  0.003326416,  0.003387451,  0.003433228,  0.003463745,  0.003479004,  0.003479004,  0.003463745,
     0.003417969,  0.003372192,  0.003280640,  0.003173828,  0.003051758,  0.002883911,  0.002700806,  0.002487183,
     0.002227783,  0.001937866,  0.001617432,  0.001266479,  0.000869751,  0.000442505, -0.000030518, -0.000549316,
    -0.001098633, -0.001693726, -0.002334595, -0.003005981, -0.003723145, -0.004486084, -0.005294800, -0.006118774,
    // D[96..127]
    -0.007003784, -0.007919312, -0.008865356, -0.009841919, -0.010848999, -0.011886597, -0.012939453, -0.014022827,
    -0.015121460, -0.016235352, -0.017349243, -0.018463135, -0.019577026, -0.020690918, -0.021789551, -0.022857666,
    -0.023910522, -0.024932861, -0.025909424, -0.026840210, -0.027725220, -0.028533936, -0.029281616, -0.029937744,
    -0.030532837, -0.031005859, -0.031387329, -0.031661987, -0.031814575, -0.031845093, -0.031738281, -0.031478882,
    // D[128..159]
     0.031082153,  0.030517578,  0.029785156,  0.028884888,  0.027801514,  0.026535034,  0.025085449,  0.023422241,
     0.021575928,  0.019531250,  0.017257690,  0.014801025,  0.012115479,  0.009231567,  0.006134033,  0.002822876,
    -0.000686646, -0.004394531, -0.008316040, -0.012420654, -0.016708374, -0.021179199, -0.025817871, -0.030609131,
    -0.035552979, -0.040634155, -0.045837402, -0.051132202, -0.056533813, -0.061996460, -0.067520142, -0.073059082,
    // D[160..191]
    -0.078628540, -0.084182739, -0.089706421, -0.095169067, -0.100540161, -0.105819702, -0.110946655, -0.115921021,
    -0.120697021, -0.125259399, -0.129562378, -0.133590698, -0.137298584, -0.140670776, -0.143676758, -0.146255493,
    -0.148422241, -0.150115967, -0.151306152, -0.151962280, -0.152069092, -0.151596069, -0.150497437, -0.148773193,
    -0.146362305, -0.143264771, -0.139450073, -0.134887695, -0.129577637, -0.123474121, -0.116577148, -0.108856201,
    // D[192..223]
     0.100311279,  0.090927124,  0.080688477,  0.069595337,  0.057617188,  0.044784546,  0.031082153,  0.016510010,
     0.001068115, -0.015228271, -0.032379150, -0.050354004, -0.069168091, -0.088775635, -0.109161377, -0.130310059,
    -0.152206421, -0.174789429, -0.198059082, -0.221984863, -0.246505737, -0.271591187, -0.297210693, -0.323318481,
    -0.349868774, -0.376800537, -0.404083252, -0.431655884, -0.459472656, -0.487472534, -0.515609741, -0.543823242,
    // D[224..255]
    -0.572036743, -0.600219727, -0.628295898, -0.656219482, -0.683914185, -0.711318970, -0.738372803, -0.765029907,
    -0.791213989, -0.816864014, -0.841949463, -0.866363525, -0.890090942, -0.913055420, -0.935195923, -0.956481934,
    -0.976852417, -0.996246338, -1.014617920, -1.031936646, -1.048156738, -1.063217163, -1.077117920, -1.089782715,
    -1.101211548, -1.111373901, -1.120223999, -1.127746582, -1.133926392, -1.138763428, -1.142211914, -1.144287109,
    // D[256..287]
     1.144989014,  1.144287109,  1.142211914,  1.138763428,  1.133926392,  1.127746582,  1.120223999,  1.111373901,
     1.101211548,  1.089782715,  1.077117920,  1.063217163,  1.048156738,  1.031936646,  1.014617920,  0.996246338,
     0.976852417,  0.956481934,  0.935195923,  0.913055420,  0.890090942,  0.866363525,  0.841949463,  0.816864014,
     0.791213989,  0.765029907,  0.738372803,  0.711318970,  0.683914185,  0.656219482,  0.628295898,  0.600219727,
    // D[288..319]
     0.572036743,  0.543823242,  0.515609741,  0.487472534,  0.459472656,  0.431655884,  0.404083252,  0.376800537,
     0.349868774,  0.323318481,  0.297210693,  0.271591187,  0.246505737,  0.221984863,  0.198059082,  0.174789429,
     0.152206421,  0.130310059,  0.109161377,  0.088775635,  0.069168091,  0.050354004,  0.032379150,  0.015228271,
    -0.001068115, -0.016510010, -0.031082153, -0.044784546, -0.057617188, -0.069595337, -0.080688477, -0.090927124,
    // D[320..351]
     0.100311279,  0.108856201,  0.116577148,  0.123474121,  0.129577637,  0.134887695,  0.139450073,  0.143264771,
     0.146362305,  0.148773193,  0.150497437,  0.151596069,  0.152069092,  0.151962280,  0.151306152,  0.150115967,
     0.148422241,  0.146255493,  0.143676758,  0.140670776,  0.137298584,  0.133590698,  0.129562378,  0.125259399,
     0.120697021,  0.115921021,  0.110946655,  0.105819702,  0.100540161,  0.095169067,  0.089706421,  0.084182739,
    // D[352..383]
     0.078628540,  0.073059082,  0.067520142,  0.061996460,  0.056533813,  0.051132202,  0.045837402,  0.040634155,
     0.035552979,  0.030609131,  0.025817871,  0.021179199,  0.016708374,  0.012420654,  0.008316040,  0.004394531,
     0.000686646, -0.002822876, -0.006134033, -0.009231567, -0.012115479, -0.014801025, -0.017257690, -0.019531250,
    -0.021575928, -0.023422241, -0.025085449, -0.026535034, -0.027801514, -0.028884888, -0.029785156, -0.030517578,
    // D[384..415]
     0.031082153,  0.031478882,  0.031738281,  0.031845093,  0.031814575,  0.031661987,  0.031387329,  0.031005859,
     0.030532837,  0.029937744,  0.029281616,  0.028533936,  0.027725220,  0.026840210,  0.025909424,  0.024932861,
     0.023910522,  0.022857666,  0.021789551,  0.020690918,  0.019577026,  0.018463135,  0.017349243,  0.016235352,
     0.015121460,  0.014022827,  0.012939453,  0.011886597,  0.010848999,  0.009841919,  0.008865356,  0.007919312,
    // D[416..447]
     0.007003784,  0.006118774,  0.005294800,  0.004486084,  0.003723145,  0.003005981,  0.002334595,  0.001693726,
     0.001098633,  0.000549316,  0.000030518, -0.000442505, -0.000869751, -0.001266479, -0.001617432, -0.001937866,
    -0.002227783, -0.002487183, -0.002700806, -0.002883911, -0.003051758, -0.003173828, -0.003280640, -0.003372192,
    -0.003417969, -0.003463745, -0.003479004, -0.003479004, -0.003463745, -0.003433228, -0.003387451, -0.003326416,
    // D[448..479]
     0.003250122,  0.003173828,  0.003082275,  0.002990723,  0.002899170,  0.002792358,  0.002685547,  0.002578735,
     0.002456665,  0.002349854,  0.002243042,  0.002120972,  0.002014160,  0.001907349,  0.001785278,  0.001693726,
     0.001586914,  0.001480103,  0.001388550,  0.001296997,  0.001205444,  0.001113892,  0.001037598,  0.000961304,
     0.000885010,  0.000808716,  0.000747681,  0.000686646,  0.000625610,  0.000579834,  0.000534058,  0.000473022,
    // D[480..511]
     0.000442505,  0.000396729,  0.000366211,  0.000320435,  0.000289917,  0.000259399,  0.000244141,  0.000213623,
     0.000198364,  0.000167847,  0.000152588,  0.000137329,  0.000122070,  0.000106812,  0.000106812,  0.000091553,
     0.000076294,  0.000076294,  0.000061035,  0.000061035,  0.000045776,  0.000045776,  0.000030518,  0.000030518,
     0.000030518,  0.000030518,  0.000015259,  0.000015259,  0.000015259,  0.000015259,  0.000015259,  0.000015259,
};

namespace {

// Constants of one split of an N-point DCT: 1 / (2 cos((2k + 1) pi / 2N)), k < N / 2.
template <int N>
struct SplitConstants {
    static std::array<double, N / 2> make() {
        std::array<double, N / 2> c{};
        for (int k = 0; k < N / 2; ++k) c[size_t(k)] = 0.5 / std::cos((2 * k + 1) * M_PI / (2.0 * N));
        return c;
    }
    static const std::array<double, N / 2> value;
};
template <int N>
const std::array<double, N / 2> SplitConstants<N>::value = SplitConstants<N>::make();

// Four transforms side by side, one in each lane.
typedef double Lanes __attribute__((vector_size(32)));

// X[j] = sum over k < N of x[k] cos(j (2k + 1) pi / 2N), by Lee's split: the even outputs are
// the half-size transform of the folded sums, the odd outputs neighbouring pairs of the
// half-size transform of the weighted differences. T is double or Lanes; every lane sees the
// same operations in the same order as a lone transform.
template <int N, typename T>
[[gnu::always_inline]] inline void leeDct(const T* x, T* X) {
    if constexpr (N == 1) {
        X[0] = x[0];
    } else {
        constexpr int H = N / 2;
        const double* c = SplitConstants<N>::value.data();
        T a[H], b[H], A[H], B[H];
        for (int k = 0; k < H; ++k) {
            a[k] = x[k] + x[N - 1 - k];
            b[k] = (x[k] - x[N - 1 - k]) * c[k];
        }
        leeDct<H>(a, A);
        leeDct<H>(b, B);
        for (int j = 0; j < H - 1; ++j) {
            X[2 * j] = A[j];
            X[2 * j + 1] = B[j] + B[j + 1];
        }
        X[N - 2] = A[H - 1];
        X[N - 1] = B[H - 1];
    }
}

// The rest of one row once its transform X is known: the V values into the ring at p, the
// window sums and the samples; returns the clipped count. The window runs over 16 segments of
// 32 values, each contiguous in the ring because p and the segment offsets are multiples of
// 32, so its loop over the 32 outputs vectorises, as does the output rule.
[[gnu::always_inline]] inline int windowRow(double* h, int p, const double* x, int16_t* out) {
    // Matrixing: V[i] = sum over k of cos((16 + i)(2k + 1) pi / 64) S[k], folded onto the
    // 32-point transform X by the symmetries of the cosine.
    double* v = h + p;
    for (int i = 0; i < 16; ++i) v[i] = x[i + 16];
    v[16] = 0.0;
    for (int i = 17; i <= 48; ++i) v[i] = -x[48 - i];
    for (int i = 49; i < 64; ++i) v[i] = -x[i - 48];

#if defined(QKZ_PORTABLE_BUILD)
    // The portable build sums and converts one output at a time: the same operations in the
    // same order as each lane below, so the same samples.
    double acc[32] = {};
    for (int r = 0; r < 16; ++r) {
        const double* seg = h + ((p + 128 * (r >> 1) + ((r & 1) ? 96 : 0)) & 1023);
        const double* d = QKZ_SynthesisFilter::kWindow + 32 * r;
        for (int i = 0; i < 32; ++i) acc[i] += seg[i] * d[i];
    }
    int clipped = 0;
    for (int i = 0; i < 32; ++i) {
        bool c = false;
        out[i] = qkz_audio::pcmSample(acc[i], c);
        clipped += c ? 1 : 0;
    }
    return clipped;
#else
    // Four outputs a vector; each output's sum runs over the segments in order.
    Lanes acc[8];
    for (Lanes& l : acc) l = Lanes{0.0, 0.0, 0.0, 0.0};
    for (int r = 0; r < 16; ++r) {
        const double* seg = h + ((p + 128 * (r >> 1) + ((r & 1) ? 96 : 0)) & 1023);
        const double* d = QKZ_SynthesisFilter::kWindow + 32 * r;
        for (int q = 0; q < 8; ++q) {
            Lanes sv, dv;
            std::memcpy(&sv, seg + 4 * q, sizeof sv);
            std::memcpy(&dv, d + 4 * q, sizeof dv);
            acc[q] += sv * dv;
        }
    }

    // The output rule of pcmSample in a form that vectorises: cutting the rounded value
    // toward zero after bounding it to [-32767.5, 32766.5] gives the same samples (NaN
    // included), and the clipped ones are those beyond 32767 and -32768.
    typedef int64_t Mask __attribute__((vector_size(32)));
    typedef int32_t Whole __attribute__((vector_size(16)));
    const Lanes half{0.5, 0.5, 0.5, 0.5}, lowest{-32767.5, -32767.5, -32767.5, -32767.5};
    const Lanes highest{32766.5, 32766.5, 32766.5, 32766.5};
    Mask clips{0, 0, 0, 0};
    for (int q = 0; q < 8; ++q) {
        const Lanes scaled = acc[q] * 32767.0;
        const Lanes rounded = scaled > 0.0 ? scaled + half : scaled - half;
        clips += (rounded >= 32767.0) | ~(rounded > -32768.0);  // -1 a clipped lane
        const Lanes low = rounded > lowest ? rounded : lowest;
        const Whole whole = __builtin_convertvector(low < highest ? low : highest, Whole);
        for (int i = 0; i < 4; ++i) out[4 * q + i] = int16_t(whole[i]);
    }
    const int clipped = -int(clips[0] + clips[1] + clips[2] + clips[3]);
    return clipped;
#endif
}

// Rows of one channel, oldest first, 32 samples each: the transforms of four rows at a time
// side by side (one at a time in the portable build), then each row's window in order. On x86-64 a second build for processors
// with AVX2 is chosen at load time when the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QKZ_PORTABLE_BUILD)
__attribute__((target_clones("avx2", "default")))
#endif
int channelRows(double* h, int32_t& start, const double* rows, int count, int16_t* out) {
    int clipped = 0;
    int n = 0;
#if !defined(QKZ_PORTABLE_BUILD)
    for (; n + 4 <= count; n += 4) {
        Lanes in[32], X[32];
        for (int k = 0; k < 32; ++k)
            in[k] = Lanes{rows[32 * n + k], rows[32 * n + 32 + k], rows[32 * n + 64 + k], rows[32 * n + 96 + k]};
        leeDct<32>(in, X);
        for (int lane = 0; lane < 4; ++lane) {
            double x[32];
            for (int k = 0; k < 32; ++k) x[k] = X[k][lane];
            start = (start - 64) & 1023;
            clipped += windowRow(h, start, x, out + 32 * (n + lane));
        }
    }
#endif
    for (; n < count; ++n) {
        double x[32];
        leeDct<32>(rows + 32 * n, x);
        start = (start - 64) & 1023;
        clipped += windowRow(h, start, x, out + 32 * n);
    }
    return clipped;
}

}  // namespace

void qkz_audio::dct32(const double* in, double* out) { leeDct<32, double>(in, out); }

int16_t qkz_audio::pcmSample(double sum, bool& clipped) {
    const double scaled = sum * 32767.0;
    const double v = scaled > 0.0 ? scaled + 0.5 : scaled - 0.5;
    // v cut toward zero is 32767 or more exactly when v >= 32767, and below -32767 exactly
    // when v <= -32768; in between the conversion's truncation is the rounding.
    clipped = true;
    if (v >= 32767.0) return 32766;
    if (!(v > -32768.0)) return -32767;  // NaN lands here too
    clipped = false;
    return int16_t(int32_t(v));
}

QKZ_SynthesisFilter::QKZ_SynthesisFilter() { reset(); }

void QKZ_SynthesisFilter::reset() {
    std::memset(history, 0, sizeof history);
    historyStart[0] = historyStart[1] = 64;
}

int QKZ_SynthesisFilter::synthesize(const double* s, int channel, int16_t* out) {
    const int c = channel & 1;
    return channelRows(history[c], historyStart[c], s, 1, out);
}

int QKZ_SynthesisFilter::synthesizeRows(const double* rows, int count, int channel, int16_t* out) {
    const int c = channel & 1;
    return channelRows(history[c], historyStart[c], rows, count, out);
}
