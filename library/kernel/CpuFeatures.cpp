#include "kernel/CpuFeatures.h"

// The portable build asks the processor nothing: it runs no SIMD code.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(QKZ_PORTABLE_BUILD)
#define QKZ_PROBE_X86 1
#include <cpuid.h>
#endif

namespace {

#if defined(QKZ_PROBE_X86)

// AVX2 in the processor (leaf 7) and its register state enabled by the system (XCR0).
bool probeAvx2() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28);
    if (!osxsave || !avx) return false;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 6u) != 6u) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return ebx & (1u << 5);
}

// AVX-512 foundation and byte/word instructions in the processor (leaf 7) and the mask and
// 512-bit register state enabled by the system (XCR0 bits 1, 2 and 5-7).
bool probeAvx512() {
    if (!probeAvx2()) return false;
    unsigned int xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 0xE6u) != 0xE6u) return false;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 16)) && (ebx & (1u << 30));
}

#endif

// All false off x86 and in the portable build.
qkz::CpuFeatures probe() {
    qkz::CpuFeatures f;
#if defined(QKZ_PROBE_X86)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        f.mmx = edx & (1u << 23);
        f.sse = edx & (1u << 25);
    }
    f.avx2 = probeAvx2();
    f.avx512bw = probeAvx512();
#endif
    return f;
}

}  // namespace

const qkz::CpuFeatures& qkz::cpuFeatures() {
    static const CpuFeatures features = probe();
    return features;
}
