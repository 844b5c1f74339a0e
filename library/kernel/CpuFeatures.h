// What the processor and the system offer the SIMD code, asked once for the whole process. The
// one place that asks: the pixel kernels' dispatch (decode/pixel/CpuCaps.h) builds its record on
// it, adding its own switch to the portable kernels; the bit streams' start-code scan reads it
// directly.
#pragma once

namespace qkz {

struct CpuFeatures {
    bool mmx = false;       // the processor's 64-bit SIMD
    bool sse = false;       // the processor's 128-bit SIMD (the pixel kernels' level 2)
    bool avx2 = false;      // AVX2, its register state enabled by the system
    bool avx512bw = false;  // AVX-512 foundation with byte and word operations, state enabled
};

// The record, probed on first use (thread-safe) and constant afterwards; all false off x86.
const CpuFeatures& cpuFeatures();

}  // namespace qkz
