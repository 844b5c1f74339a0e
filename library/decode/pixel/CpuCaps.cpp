/*
 * Fills the process-wide capability record once from the environment and the processor's features,
 * hands it out read-only, and lets scoped override objects change one field each and put the old
 * value back when destroyed.
 */
#include "decode/pixel/CpuCaps.h"

#include <cstdlib>

#include "kernel/CpuFeatures.h"

namespace {

QKZ_CpuCaps probe() {
    QKZ_CpuCaps caps;
    if (!qkzInitPixelDispatch()) return caps;
    // Returning here leaves every field at its default 0, so useSimd() is false.
    if (std::getenv("QKZ_FORCE_NOMMX") != nullptr) return caps;
    caps.enabled = 1;
    const qkz::CpuFeatures& cpu = qkz::cpuFeatures();
    if (cpu.sse) {
        caps.level = caps.kernelLevel = 2;
        caps.avx2 = cpu.avx2 ? 1 : 0;
        caps.avx512 = cpu.avx512bw ? 1 : 0;
    } else if (cpu.mmx) {
        caps.level = caps.kernelLevel = 1;
    }
    return caps;
}

}  // namespace

QKZ_CpuCaps qkz_pixel::gCpuCaps = probe();

namespace {
QKZ_CpuCaps& record() { return qkz_pixel::gCpuCaps; }
}  // namespace

bool qkzInitPixelDispatch() { return true; }

const QKZ_CpuCaps& qkzCpuCaps() { return record(); }

QKZ_KernelLevelOverride::QKZ_KernelLevelOverride(int kernelLevel) : saved_(record().kernelLevel) {
    record().kernelLevel = kernelLevel;
}

QKZ_KernelLevelOverride::~QKZ_KernelLevelOverride() { record().kernelLevel = saved_; }

QKZ_Avx2Override::QKZ_Avx2Override(bool enabled) : saved_(record().avx2) {
    // Asking for true has effect only if SIMD was enabled at start and the processor reports AVX2.
    // Nested overrides must end in reverse order, as each restores the value it found.
    record().avx2 = enabled && record().enabled && qkz::cpuFeatures().avx2 ? 1 : 0;
}

QKZ_Avx2Override::~QKZ_Avx2Override() { record().avx2 = saved_; }

QKZ_Avx512Override::QKZ_Avx512Override(bool enabled) : saved_(record().avx512) {
    record().avx512 = enabled && record().enabled && qkz::cpuFeatures().avx512bw ? 1 : 0;
}

QKZ_Avx512Override::~QKZ_Avx512Override() { record().avx512 = saved_; }
