// Damaged streams under the frame decoder: seeded byte damage to a program stream and an
// elementary stream, then a seeded mix of requests by number, one after another, for headers,
// I pictures and RGB images. Every request ends (null and records are allowed), in bounded time.
#include "decode/mpeg/navigate/frame_decoder_support.h"

#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

using namespace fd_test;

class FrameDecoderMutation : public nav_test::NavTest {};

TEST_F(FrameDecoderMutation, DamagedStreamsAnswerEveryRequest) {
    int valid = 0, images = 0;
    for (const char* name : {"vb_ps.mpg", "vb_es.m2v"}) {
        // Seeds whose damage leaves pictures to decode in both streams (most damage leaves the
        // stream navigable but few of its pictures whole).
        for (uint32_t seed : {6u, 12u}) {
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
            Bytes data = vantro::test::readFixture(name);
            ASSERT_FALSE(data.empty());
            std::mt19937 rng(seed);
            // bursts of damage: flipped bytes, zeroed runs and start-code-like bytes
            for (int i = 0; i < 40; ++i) {
                const size_t at = rng() % data.size();
                switch (rng() % 3) {
                    case 0: data[at] ^= uint8_t(1u << (rng() % 8)); break;
                    case 1:
                        for (size_t k = at; k < std::min(data.size(), at + 1 + rng() % 64); ++k) data[k] = 0;
                        break;
                    default:
                        if (at + 4 < data.size()) {
                            data[at] = 0, data[at + 1] = 0, data[at + 2] = 1;
                            data[at + 3] = uint8_t(rng() % 3 == 0 ? 0xB8 : rng() % 2 ? 0x00 : rng());
                        }
                }
            }
            const std::string path = writeSource(std::string("m") + std::to_string(seed) + "_" + name, data);
            const int errors = qkzErrors().size();
            const int warnings = qkzWarnings().size();
            const auto start = std::chrono::steady_clock::now();
            {
                Opened o = openDecoder(path);
                const int last = o.dec->isValid() ? o.lastFrame() : 10;
                valid += o.dec->isValid();
                const uint32_t span = uint32_t(std::max(last, 0) + 4);
                for (int i = 0; i < 30; ++i) {
                    const int n = int(rng() % span) - 1;
                    switch (rng() % 6) {
                        case 0: images += o.dec->getYbrImage(n).image != nullptr; break;
                        case 1: images += o.dec->getNextYbrImage(int(rng() % 4)).image != nullptr; break;
                        case 2: o.dec->getPicture(n, rng() % 2 == 0); break;
                        case 3: o.dec->getNextPicture(int(rng() % 70) - 5, false); break;
                        case 4: (rng() % 2 ? o.dec->getNextIPicture(n, true) : o.dec->getPrevIPicture(n, true)); break;
                        default: o.dec->getRGBImage(n, 0.25f); break;
                    }
                    EXPECT_LE(o.dec->getPictureCache().itemCount(), 20) << "request " << i;
                }
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(seconds, 60.0);
            qkzErrors().truncate(errors);
            qkzWarnings().truncate(warnings);
        }
    }
    // the damage leaves most streams navigable, so the decoder's paths are exercised
    EXPECT_GE(valid, 2);
    EXPECT_GE(images, 10);
    std::printf("navigable %d of 4, images %d\n", valid, images);
}

}  // namespace
