// Random lists over small fixtures through both whole-list sources: every kind of line (cuts,
// dissolves, wipes with any code, keys, effects, fades), every mode, ranges inside, beyond and
// reversed, random overlays, with and without a rate line. No crash or hang; pictures and
// bites come back for indexes inside the counts (or null with records) and null outside.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace {

// Gives the timecode a signed number of frames away from 10:00:00:00 at 25 frames a second: 30
// gives 10:00:01:05, and a negative count lands before ten o'clock.
std::string tc(int frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(25.0f) + frames, 25.0f, false);
    return t.toString();
}

TEST(EDLSourcesProperty, RandomListsRenderWithoutFaults) {
    const std::vector<std::string> files = {vantro::test::fixturePath("snd_gap.mpg"), vantro::test::fixturePath("snd_44.mpg"),
                                            vantro::test::fixturePath("pic_still.bmp"),
                                            vantro::test::fixturePath("snd_l3.mpg")};
    const char* modes[] = {"V", "A", "VA"};
    // The seed is fixed and every choice draws from this one generator, so a failing round comes
    // back on the next run. Adding or removing a draw changes all the lists after it.
    std::mt19937 rng(300);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    int rendered = 0;
    for (int round = 0; round < 120; ++round) {
        std::ostringstream text;
        text << "# TYPE=EDL\n# VERSION=3.0.0\n";
        if (pick(2)) text << "# TCC FRAME RATE = 25\n";
        const int entries = 1 + pick(4);
        for (int e = 0; e < entries; ++e) {
            const std::string& f = files[size_t(pick(int(files.size())))];
            const char* mode = modes[pick(3)];
            int in = pick(220) - 10;
            // The length is 0 to 60 frames, and one time in six 30 less, so it runs from -30 to
            // 60. Zero gives an empty range and a negative length puts the out point before the in
            // point.
            int len = pick(61) - (pick(6) == 0 ? 30 : 0);
            if (pick(8) == 0) in += 400;  // beyond the file
            if (pick(5) == 0) text << "# EDIT OVERLAY = " << vantro::test::fixturePath("pic_logo.bmp") << " S 0.5\n";
            const std::string range = tc(in) + " " + tc(in + len);
            switch (pick(6)) {
                case 0:
                case 1: text << f << " " << mode << " C " << range << "\n"; break;
                case 2:
                case 3: {
                    const std::string& g = files[size_t(pick(int(files.size())))];
                    // The transition length is drawn apart from the range length, so a 60-frame
                    // dissolve can sit on a 5-frame range.
                    const int d = pick(61);
                    // A transition takes two lines: a zero-length cut that names the outgoing
                    // file, then the line for the incoming one.
                    text << f << " " << mode << " C " << tc(in) << " " << tc(in) << "\n";
                    // The wipe branch writes codes from -1 to 3, so a negative code reaches the
                    // parser too.
                    if (pick(2))
                        text << g << " " << mode << " D " << d << " " << range << "\n";
                    else
                        text << g << " " << mode << " W" << (pick(5) - 1) << " " << d << " " << range << "\n";
                    break;
                }
                case 4: text << f << " " << mode << (pick(2) ? " K " : " E ") << range << "\n"; break;
                default: text << f << " " << mode << (pick(2) ? " FI " : " FO ") << range << "\n";
            }
        }
        QKZ_EDL list(false, false);
        std::istringstream in(text.str());
        list.load(in);
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
        QKZ_EDLYbrImgSrcHndle pictures = createEDLYbrImgSrc();
        pictures.edlSrc()->addEntries(list);
        if (pick(3) == 0) pictures.edlSrc()->setOutputSize(176, 144);
        const int frames = pictures.edlSrc()->getNumFrames();
        ASSERT_GE(frames, 0);
        // Steps of 1 to 6 mix neighbouring pictures with short forward jumps, and the cap of 200
        // bounds the time spent on a long list.
        for (int i = 0; i < std::min(frames, 200); i += 1 + pick(6)) {
            QKZ_YbrImage* p = pictures.edlSrc()->getImage(i);
            if (p != nullptr) {
                ASSERT_EQ(p->width, pictures.edlSrc()->getWidth()) << text.str();
                ASSERT_EQ(p->height, pictures.edlSrc()->getHeight()) << text.str();
            }
        }
        // The count itself is the first index outside. For an empty list that is index 0.
        EXPECT_EQ(pictures.edlSrc()->getImage(frames), nullptr);
        QKZ_EDLPCMBiteSrcHndle sound = createEDLPCMBiteSrc(0.1);
        sound.edlSrc()->continuousAudio = pick(2) == 0;
        sound.edlSrc()->addEntries(list);
        const int64_t bites = sound.edlSrc()->getNumBites();
        ASSERT_GE(bites, 0);
        // Sound is held to more than pictures are: every bite inside the count must exist, while a
        // null picture passes above.
        for (int64_t i = 0; i < std::min<int64_t>(bites, 100); ++i) ASSERT_NE(sound.edlSrc()->getPCMBite(int(i)), nullptr);
        EXPECT_EQ(sound.edlSrc()->getPCMBite(int(bites)), nullptr);
        if (bites > 2) {
            // After the run in order, this jump may go back or far ahead, so the source has to
            // reposition.
            ASSERT_NE(sound.edlSrc()->getPCMBite(pick(int(bites))), nullptr);  // a random access
        }
        // Counts the rounds that gave any picture or bite. The check after the loop needs more
        // than 40 of the 120, so lists that all come out empty cannot pass unnoticed.
        rendered += frames > 0 || bites > 0;
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    EXPECT_GT(rendered, 40);
}

}  // namespace
