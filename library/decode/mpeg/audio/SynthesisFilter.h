// The polyphase synthesis subband filter of MPEG audio layers I and II.
//
// Each call turns one row of 32 subband samples of one channel into 32 PCM samples. The
// filter keeps a history of 1024 V values per channel (two channels, never mixed), so one
// filter serves one stream: a new stream starts with a new filter. All arithmetic is double
// precision; the matrixing is a fast 32-point DCT.
#pragma once

#include <cstdint>

class QKZ_SynthesisFilter {
public:
    // Both histories silent.
    QKZ_SynthesisFilter();

    // Back to the state of a new filter: both histories silent.
    void reset();

    // Appends the row S[0..31] of channel (0 or 1) to its history and writes 32 samples to
    // out: each window sum times 32767, rounded half away from zero; 32767 and above are
    // stored as 32766 and values below -32767 as -32767. Returns how many samples were
    // clipped so.
    int synthesize(const double* subbands, int channel, int16_t* out);
    // The same for count rows of one channel, oldest first, 32 values apart, into 32 x count
    // samples: what count calls of synthesize give, computed faster.
    int synthesizeRows(const double* rows, int count, int channel, int16_t* out);

    // The 512 window coefficients D[0..511].
    static const double kWindow[512];

    double history[2][1024];
    int32_t historyStart[2];  // ring position of the newest 64 values; a multiple of 64
};

namespace qkz_audio {
// X[j] = sum over k of S[k] cos(j (2k + 1) pi / 64), j = 0..31, by the fast factorization.
void dct32(const double* in, double* out);
// One window sum as a sample: times 32767, rounded half away from zero; 32767 and above give
// 32766, below -32767 give -32767, and both set clipped (otherwise cleared).
int16_t pcmSample(double sum, bool& clipped);
}  // namespace qkz_audio
