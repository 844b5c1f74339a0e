// Processor capabilities that choose between the SIMD and the portable pixel kernels.
//
// One record per process, built before main and constant afterwards. The routines with two
// paths (predictBlock, averageBlock, computeBlockError, ybr420ToBGR, ybr420ToRGB) test only
// kernelLevel == 2. The environment variable QKZ_FORCE_NOMMX, present with any value (the empty
// value included), forces every routine onto its portable kernels.
#pragma once

#include <cstdint>

#include "kernel/CpuFeatures.h"

struct QKZ_CpuCaps {
    // 1 when SIMD kernels are allowed at all: the dispatch initialised and QKZ_FORCE_NOMMX is absent.
    uint8_t enabled = 0;
    // 0 no SIMD, 1 basic 64-bit SIMD (behaves as 0), 2 SIMD with the integer extensions (SSE2 here).
    int32_t level = 0;
    // Always equal to level; the field the pixel routines test.
    int32_t kernelLevel = 0;
    // 1 when the processor and the system support AVX2 (and SIMD is enabled): the inverse
    // transforms then take 256-bit kernels while kernelLevel is 2. Same results either way.
    uint8_t avx2 = 0;
    // 1 when the processor and the system support AVX-512 with byte and word operations (and
    // SIMD is enabled): the picture copy then takes 512-bit blocks. Same results either way.
    uint8_t avx512 = 0;
};

// The process-wide record, built during static initialisation (before main) and constant
// afterwards. A pixel routine that runs before that, from another global's constructor, sees
// kernelLevel 0 and takes its portable path.
const QKZ_CpuCaps& qkzCpuCaps();

// Initialisation of the pixel library for this processor. Nothing needs doing: always succeeds.
bool qkzInitPixelDispatch();

// Test and benchmark aid only: replaces kernelLevel for the lifetime of the object, so that
// both paths of a routine can run in one process. Not for use while other threads run pixel
// routines. A level of 2 on a processor without SSE2 runs the portable kernels.
class QKZ_KernelLevelOverride {
public:
    explicit QKZ_KernelLevelOverride(int kernelLevel);
    ~QKZ_KernelLevelOverride();
    QKZ_KernelLevelOverride(const QKZ_KernelLevelOverride&) = delete;
    QKZ_KernelLevelOverride& operator=(const QKZ_KernelLevelOverride&) = delete;

private:
    int32_t saved_;
};

// Test and benchmark aid only: sets the avx2 flag for the lifetime of the object (on a processor
// without AVX2 it stays 0), so that the SSE2 and the AVX2 kernels can both run in one process.
class QKZ_Avx2Override {
public:
    explicit QKZ_Avx2Override(bool enabled);
    ~QKZ_Avx2Override();
    QKZ_Avx2Override(const QKZ_Avx2Override&) = delete;
    QKZ_Avx2Override& operator=(const QKZ_Avx2Override&) = delete;

private:
    uint8_t saved_;
};

// Test and benchmark aid only: sets the avx512 flag for the lifetime of the object (on a
// processor without AVX-512 it stays 0), so that every kernel of the picture copy can run in
// one process.
class QKZ_Avx512Override {
public:
    explicit QKZ_Avx512Override(bool enabled);
    ~QKZ_Avx512Override();
    QKZ_Avx512Override(const QKZ_Avx512Override&) = delete;
    QKZ_Avx512Override& operator=(const QKZ_Avx512Override&) = delete;

private:
    uint8_t saved_;
};

namespace qkz_pixel {
extern QKZ_CpuCaps gCpuCaps;  // the record behind qkzCpuCaps()

// True when the SIMD kernels are to run: kernelLevel is 2 and this build has them.
inline bool useSimd() {
#if QKZ_X86_SIMD
    return gCpuCaps.kernelLevel == 2;
#else
    return false;
#endif
}

// True when the AVX2 kernels are to run: useSimd() and the avx2 flag.
inline bool useAvx2() {
#if QKZ_X86_SIMD
    return useSimd() && gCpuCaps.avx2;
#else
    return false;
#endif
}

// True when the AVX-512 kernels are to run: useSimd() and the avx512 flag.
inline bool useAvx512() {
#if QKZ_X86_SIMD
    return useSimd() && gCpuCaps.avx512;
#else
    return false;
#endif
}
}  // namespace qkz_pixel
