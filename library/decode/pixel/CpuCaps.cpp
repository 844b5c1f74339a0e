#include "decode/pixel/CpuCaps.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// AVX2 in the processor (leaf 7) and its register state enabled by the system (XCR0).
bool probeAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!osxsave || !avx) return false;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 6u) != 6u) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return ebx & (1u << 5);
#else
    return false;
#endif
}

// AVX-512 foundation and byte/word instructions in the processor (leaf 7) and the mask and
// 512-bit register state enabled by the system (XCR0 bits 1, 2 and 5-7).
bool probeAvx512() {
#if defined(__x86_64__) || defined(__i386__)
    if (!probeAvx2()) return false;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0xE6u) != 0xE6u) return false;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 16)) && (ebx & (1u << 30));
#else
    return false;
#endif
}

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
            caps.avx2 = probeAvx2() ? 1 : 0;
            caps.avx512 = probeAvx512() ? 1 : 0;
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

QKZ_Avx2Override::QKZ_Avx2Override(bool enabled) : saved_(record().avx2) {
    record().avx2 = enabled && record().enabled && probeAvx2() ? 1 : 0;
}

QKZ_Avx2Override::~QKZ_Avx2Override() { record().avx2 = saved_; }

QKZ_Avx512Override::QKZ_Avx512Override(bool enabled) : saved_(record().avx512) {
    record().avx512 = enabled && record().enabled && probeAvx512() ? 1 : 0;
}

QKZ_Avx512Override::~QKZ_Avx512Override() { record().avx512 = saved_; }
