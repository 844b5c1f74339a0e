// The encoder's exact output, pinned: a hash of the coded stream of several configurations at
// both kernel levels (and with and without the 256-bit kernels). Faster kernels and leaner
// loops must leave every bit of every stream as it was; any change to a decision, a threshold,
// a tie rule or the arithmetic of a measure shows here first.
#include <gtest/gtest.h>

#include <cstdio>

#include "decode/pixel/CpuCaps.h"
#include "encoder_support.h"

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

struct Pinned {
    const char* name;
    const char* file;
    int w, h, chroma, frames;
    Config config;
    uint64_t hashSimd;      // kernel level 2
    uint64_t hashPortable;  // kernel level 0
};

Config cfg(double rate, int format, int N, int M, bool fast, int chroma = 1) {
    Config c;
    c.bitRate = rate;
    c.format = format;
    c.N = N;
    c.M = M;
    c.fastSearch = fast;
    c.chroma = chroma;
    return c;
}

Config ranged(Config c, int p, int b) {
    c.searchP = p;
    c.searchB = b;
    return c;
}

uint64_t fnv1a(const Bytes& data) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : data) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// Short runs (a few pictures each) that still pass through every picture type and mode: intra
// SD with field DCT, interlaced and progressive groups with both searches, dual prime (M = 1),
// MPEG-1, 4:2:2, 4:4:4, a still (searches that stop at a distance of 0) and a size that is not a multiple of 16.
const Pinned kPinned[] = {
    {"intra_sd_i_15M", "enc_sd_i.yuv", 720, 576, 1, 3, cfg(15e6, 2, 1, 1, true),
     0x88b554814f625776ull, 0x88b554814f625776ull},
    {"gop_sd_i_fast", "enc_sd_i.yuv", 720, 576, 1, 7, cfg(6e6, 2, 12, 3, true),
     0xfda4066d95475001ull, 0x79d320dcc804fe5cull},
    {"gop_sd_i_full", "enc_sd_i.yuv", 720, 576, 1, 4, ranged(cfg(6e6, 2, 12, 3, false), 12, 6),
     0x0cf814f35434b11eull, 0x3a7f3e73c14aa8d3ull},
    {"gop_pan_fast", "enc_pan.yuv", 720, 576, 1, 7, cfg(6e6, 2, 12, 3, true),
     0x510117fddfd951d6ull, 0xff3bfcfb5ea112a6ull},
    {"dual_prime_sd_i", "enc_sd_i.yuv", 720, 576, 1, 4, cfg(6e6, 2, 12, 1, true),
     0xa08a292b704c98e6ull, 0xe853f134dcd2f428ull},
    {"mpeg1_sif_fast", "enc_sif.yuv", 352, 288, 1, 13, cfg(1150000, 1, 12, 3, true),
     0x7129a11598959df3ull, 0x1d823598290284c8ull},
    {"mpeg1_sif_full", "enc_sif.yuv", 352, 288, 1, 7, cfg(1150000, 1, 12, 3, false),
     0xb915ebfbc1e96108ull, 0x34585fb7b9d44a5aull},
    {"gop_422_15M", "enc_422.yuv", 720, 576, 2, 4, cfg(15e6, 2, 12, 3, true, 2),
     0xd79a91ec7fdf376full, 0xf64161146c005d09ull},
    {"gop_444_8M", "enc_444.yuv", 352, 288, 3, 7, cfg(8e6, 2, 6, 2, true, 3),
     0xb782da895973018dull, 0xb9eedd846e7d7776ull},
    {"gop_still_full", "enc_still.yuv", 720, 576, 1, 4, cfg(4e6, 2, 12, 3, false),
     0x670e71d250c166a6ull, 0x7845b2435f7162d8ull},
    {"gop_odd_wide", "enc_odd.yuv", 344, 280, 1, 7, ranged(cfg(3e6, 2, 12, 3, true), 64, 32),
     0x60003ef3141889c0ull, 0xad644c832c5ba2e1ull},
};

void PrintTo(const Pinned& p, std::ostream* os) { *os << p.name; }

uint64_t hashOf(const Pinned& p) {
    const std::string path = fixturePath(p.file);
    QKZ_YbrImgSrcHndle source = rawSource(path, p.w, p.h, p.chroma, p.frames);
    const EncodedRun run = encodeAll(source, p.config, false);
    if (run.initResult != 0 || run.stream.empty()) return 0;
    return fnv1a(run.stream);
}

class EncoderIdentity : public ::testing::TestWithParam<Pinned> {};

TEST_P(EncoderIdentity, StreamHashIsPinned) {
    const Pinned& p = GetParam();
    uint64_t simd, simdNoAvx2, portable;
    {
        QKZ_KernelLevelOverride level(2);
        simd = hashOf(p);
        QKZ_Avx2Override avx2(false);
        simdNoAvx2 = hashOf(p);
    }
    {
        QKZ_KernelLevelOverride level(0);
        portable = hashOf(p);
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s: simd 0x%016llxull, portable 0x%016llxull", p.name,
                  static_cast<unsigned long long>(simd), static_cast<unsigned long long>(portable));
    EXPECT_EQ(simd, p.hashSimd) << text;
    EXPECT_EQ(simdNoAvx2, p.hashSimd) << text << " (without the 256-bit kernels)";
    EXPECT_EQ(portable, p.hashPortable) << text;
}

INSTANTIATE_TEST_SUITE_P(Configurations, EncoderIdentity, ::testing::ValuesIn(kPinned),
                         [](const ::testing::TestParamInfo<Pinned>& info) { return std::string(info.param.name); });

}  // namespace
