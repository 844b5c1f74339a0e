#include "decode/pixel/CpuCaps.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

QKZ_CpuCaps probe() {
    QKZ_CpuCaps caps;
    if (!qkzInitPixelDispatch()) return caps;
    if (std::getenv("QKZ_FORCE_NOMMX") != nullptr) return caps;
    caps.enabled = 1;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        if (edx & (1u << 25)) {
            caps.level = caps.kernelLevel = 2;
        } else if (edx & (1u << 23)) {
            caps.level = caps.kernelLevel = 1;
        }
    }
#endif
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
