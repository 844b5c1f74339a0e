// The frame decoder on a stream of field pictures: a field pair is one frame, numbered as the
// index navigator numbers it, whichever way the frame is reached; decoding stays refused.
#include "decode/mpeg/navigate/frame_decoder_support.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantro::test::fixturePath;

// 50 frames of 352x288, each a top and a bottom field picture, closed GOPs of 6 frames.
constexpr int kFrames = 50;

TEST(FrameDecoderFields, EveryFrameNumberReachesItsFirstField) {
    fd_test::Opened o = fd_test::openDecoder(fixturePath("cut_field_pairs.m2v"));
    ASSERT_TRUE(o.dec && o.dec->isValid());
    ASSERT_EQ(o.nav.nav.getVidNavigator()->getLastFrame(), kFrames - 1);
    QKZ_ErrorMark mark;
    struct Way {
        const char* name;
        CachedPicture* (*get)(QKZ_VidBSDecoder&, int);
    } ways[] = {
        {"getPicture", [](QKZ_VidBSDecoder& d, int f) { return d.getPicture(f, true); }},
        {"getPicture with data", [](QKZ_VidBSDecoder& d, int f) { return d.getPicture(f, false); }},
        {"getNextPicture", [](QKZ_VidBSDecoder& d, int f) {
             return f == 0 ? d.getPicture(0, true) : d.getNextPicture(1, true);
         }},
        {"getNextIPicture", [](QKZ_VidBSDecoder& d, int f) { return d.getNextIPicture(f, true); }},
        {"getPrevIPicture", [](QKZ_VidBSDecoder& d, int f) { return d.getPrevIPicture(f, true); }},
    };
    for (const Way& way : ways) {
        fd_test::Opened fresh = fd_test::openDecoder(fixturePath("cut_field_pairs.m2v"));
        for (int f = 0; f < kFrames; ++f) {
            CachedPicture* p = way.get(*fresh.dec, f);
            ASSERT_NE(p, nullptr) << way.name << " frame " << f;
            EXPECT_EQ(p->number, f) << way.name;
            EXPECT_EQ(p->temporal_reference, f % 6) << way.name << " frame " << f;
            EXPECT_EQ(p->pictureStructure(), 1) << way.name << " frame " << f << ": the top field comes first";
        }
    }
    EXPECT_FALSE(mark.failed());

    // Backwards and by jumps too: the numbering does not depend on what the pool holds.
    for (int f = kFrames - 1; f >= 0; f -= 7) {
        CachedPicture* p = o.dec->getPicture(f, true);
        ASSERT_NE(p, nullptr) << f;
        EXPECT_EQ(p->number, f);
    }
}

TEST(FrameDecoderFields, DecodingIsRefusedWithItsRecord) {
    fd_test::Opened o = fd_test::openDecoder(fixturePath("cut_field_pairs.m2v"));
    for (int f : {0, 3, 5, 6, 49}) {
        QKZ_ErrorMark mark;
        CachedYbrImage y = o.dec->getYbrImage(f);
        EXPECT_EQ(y.image, nullptr) << f;
        ASSERT_TRUE(mark.failed()) << f;
        bool refused = false, lost = false;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) {
            refused = refused || r.message == "Cannot decode or rewrite a field picture.";
            lost = lost || r.detail.find("Can't locate frame") != std::string::npos;
        }
        EXPECT_TRUE(refused) << f;
        EXPECT_FALSE(lost) << f;
        mark.discard();
    }
}

}  // namespace
