// Processor capabilities that choose between the SIMD and the portable pixel kernels.
//
// One record per process, built before main and constant afterwards. The routines with two
// paths (predictBlock, averageBlock, computeBlockError, ybr420ToBGR, ybr420ToRGB) test only
// kernelLevel == 2. The environment variable QKZ_FORCE_NOMMX, present with any value (the empty
// value included), forces every routine onto its portable kernels.
#pragma once

#include <cstdint>

struct QKZ_CpuCaps {
    // 1 when SIMD kernels are allowed at all: the dispatch initialised and QKZ_FORCE_NOMMX is absent.
    uint8_t enabled = 0;
    // 0 no SIMD, 1 basic 64-bit SIMD (behaves as 0), 2 SIMD with the integer extensions (SSE2 here).
    int32_t level = 0;
    // Always equal to level; the field the pixel routines test.
    int32_t kernelLevel = 0;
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

namespace qkz_pixel {
extern QKZ_CpuCaps gCpuCaps;  // the record behind qkzCpuCaps()

// True when the SIMD kernels are to run: kernelLevel is 2 and this build has them.
inline bool useSimd() {
#if defined(__SSE2__)
    return gCpuCaps.kernelLevel == 2;
#else
    return false;
#endif
}
}  // namespace qkz_pixel
