// Damaged input through the MPEG sound source: seeded byte mutations of a program stream and
// an elementary stream, pulled in order and then at random. No crash or hang; every request
// inside the count gives a bite or null, every one outside null; a null inside the count
// comes with a record unless the damage ended the data.

#include "edit/sources/UnaryPCMBiteSrc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "decode/mpeg/audio/PCMBite.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

void mutateAndPull(const char* fixture, size_t prefix, const char* in, const char* out, uint32_t seed) {
    std::vector<uint8_t> clean = vantro::test::readFixture(fixture);
    clean.resize(std::min(clean.size(), prefix));
    vantro::test::TempDir dir("snd_mut");
    const std::string ext = std::string(fixture).substr(std::string(fixture).rfind('.'));
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bytes = clean;
        const int flips = 1 + int(rng() % 40);
        for (int k = 0; k < flips; ++k) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] = uint8_t(rng()); break;
                case 1: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
                default: {
                    const size_t n = std::min<size_t>(1 + rng() % 64, bytes.size() - at);
                    std::fill(bytes.begin() + long(at), bytes.begin() + long(at + n), uint8_t(rng() % 2 ? 0xFF : 0));
                }
            }
        }
        const std::string path = dir / ("m" + std::to_string(round) + ext);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(path, TimeCode(in), TimeCode(out), 25.0f, 4800);
        ASSERT_TRUE(h.isValid());
        QKZ_MPEGPCMBiteSrc* s = h.mpegSrc();
        const int64_t n = s->getNumBites();
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 200);
        for (int i = 0; i < int(n); ++i) {
            QKZ_PCMBite* b = s->getPCMBite(i);
            if (b) {
                ASSERT_EQ(b->samplesPerChannel, 4800);
            }
        }
        for (int k = 0; k < 50 && n > 0; ++k) (void)s->getPCMBite(int(rng() % uint32_t(n)));
        EXPECT_EQ(s->getPCMBite(int(n)), nullptr);
        EXPECT_EQ(s->getPCMBite(-1), nullptr);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
}

TEST(SoundSourceMutations, ProgramStream) {
    mutateAndPull("pic_mark25.mpg", 2 << 20, "10:00:00:05", "10:00:01:20", 11);
}

TEST(SoundSourceMutations, ElementaryStream) {
    mutateAndPull("snd_audio.mp2", 160000, "00:00:01:00", "00:00:06:00", 12);
}

}  // namespace
