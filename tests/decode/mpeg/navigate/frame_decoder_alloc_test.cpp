// Steady-state allocation of the frame decoder: once its pool has filled, decoding on across
// GOP boundaries reuses the pool's pictures, images and scratch and allocates nothing, whether
// the frames come one after another or by number. Counted by the program's counting operator
// new (decode_picture_test.cpp installs it), which also sees every picture image and
// macroblock record array the decoder could make.
#include "decode/mpeg/navigate/frame_decoder_support.h"
#include "support/AllocationCount.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantro::test::gAllocations;
using vantro::test::gCountAllocations;

class FrameDecoderAlloc : public nav_test::NavTest {};

// Allocations while pulling frames first..last (inclusive) with pull(frame); -1 when a frame
// gave no image.
template <class Pull>
long countWhile(int first, int last, Pull pull) {
    gAllocations = 0;
    gCountAllocations = true;
    bool ok = true;
    for (int f = first; f <= last && ok; ++f) ok = pull(f);
    gCountAllocations = false;
    return ok ? gAllocations.load() : -1;
}

TEST_F(FrameDecoderAlloc, NothingAllocatedAcrossGopsOncePoolIsWarm) {
    // Program and transport streams (GOPs of 12, 100 frames), both ways of asking.
    for (const char* name : {"vb_ps.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = vantro::test::fixturePath(name);
        {
            fd_test::Opened o = fd_test::openDecoder(path);
            ASSERT_TRUE(o.dec->isValid());
            QKZ_VidBSDecoder& dec = *o.dec;
            const int last = o.lastFrame();
            ASSERT_GE(last, 80);
            // The first three GOPs fill the pool; the rest crosses five more GOP boundaries.
            for (int f = 0; f < 36; ++f)
                ASSERT_NE((f == 0 ? dec.getYbrImage(0) : dec.getNextYbrImage(1)).image, nullptr) << f;
            EXPECT_EQ(countWhile(36, last, [&](int) { return dec.getNextYbrImage(1).image != nullptr; }), 0)
                << "in order, one after another";
        }
        {
            fd_test::Opened o = fd_test::openDecoder(path);
            QKZ_VidBSDecoder& dec = *o.dec;
            const int last = o.lastFrame();
            for (int f = 0; f < 36; ++f) ASSERT_NE(dec.getYbrImage(f).image, nullptr) << f;
            EXPECT_EQ(countWhile(36, last, [&](int f) { return dec.getYbrImage(f).image != nullptr; }), 0)
                << "by number";
        }
    }
}

}  // namespace
