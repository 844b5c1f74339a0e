// What the processor and the system offer the SIMD code, asked once for the whole process. The
// one place that asks: the pixel kernels' dispatch (decode/pixel/CpuCaps.h) builds its record on
// it, adding its own switch to the portable kernels; the bit streams' start-code scan reads it
// directly.
#pragma once

// 1 where this build may compile x86 SIMD code (the processor's 128-bit SIMD is in the target's
// baseline), 0 off x86 and in the portable build (QKZ_PORTABLE_BUILD, the VANTRO_PORTABLE
// option), whose every kernel is its portable C form: there cpuFeatures() reports nothing either.
#if defined(__SSE2__) && !defined(QKZ_PORTABLE_BUILD)
#define QKZ_X86_SIMD 1
#else
#define QKZ_X86_SIMD 0
#endif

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
