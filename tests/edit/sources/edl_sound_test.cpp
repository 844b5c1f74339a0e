// The sound of a whole list against ffmpeg's decode of the files: parts on their exact
// samples after many joins, gaps skipped into skippedTicks, transitions switching at the
// middle or fading, blanks and stills silent.

#include "edit/sources/EDLPCMBiteSrc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include <unistd.h>

#include "decode/mpeg/audio/PCMBite.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "kernel/ErrorStack.h"
#include "sound_support.h"
#include "support/TempDir.h"

namespace {

using snd_test::Reference;

// Loads the list text (written to a file first, as a user's list is) and reshapes it as the
// streaming converters do.
bool loadList(QKZ_EDL& list, const std::string& body) {
    vantro::test::TempDir dir("edl_sound");
    const std::string path = dir / "list.edl";
    {
        // The inner scope closes the stream, so the whole text is written out before the list is
        // read back.
        std::ofstream f(path, std::ios::binary);
        f << "# TYPE=EDL\n# VERSION=3.0.0\n" << body;
    }
    std::ifstream in(path, std::ios::binary);
    if (!list.load(in)) return false;
    list.adjustRecordTimes();
    list.insertBlankEntries();
    // Cuts that follow on in the same file become one entry here. A test that counts parts must
    // therefore not list such neighbours, or it will find fewer parts than it wrote.
    list.mergeContiguousCuts();
    return true;
}

// One expected stretch of sound. The checks lay a vector of these end to end, so a part's place in
// the output follows from the frames of the cuts before it.
struct Cut {
    const char* file;  // fixture name
    int64_t in;        // frames after the first GOP's time code
    int64_t frames;
};

// Turns a frame offset into the text of a time code counted from 10:00:00:00. At 25 frames a
// second, an offset of 30 gives 10:00:01:05.
std::string tc(int64_t frames, float rate, bool drop) {
    TimeCode t(drop ? "10:00:00;00" : "10:00:00:00");
    t.fromFrames(static_cast<int>(t.toFrames(rate) + frames), rate, drop);
    return t.toString();
}

// Plays the source once from start to end and interleaves the two channels, so sample j of channel
// ch is at index 2 * j + ch. Bites are taken whole, so the result can run past the end of the
// list. A null bite records a failure and ends the loop, leaving the result short.
std::vector<int16_t> pullAll(QKZ_PCMBiteSrc& s) {
    std::vector<int16_t> out;
    const int spb = s.getSamplesPerBite();
    for (int64_t i = 0; i < s.getNumBites(); ++i) {
        QKZ_PCMBite* b = s.getPCMBite(int(i));
        EXPECT_NE(b, nullptr) << i;
        if (!b) break;
        for (int k = 0; k < spb; ++k) {
            out.push_back(b->channelSamples[0][k]);
            out.push_back(b->channelSamples[1][k]);
        }
    }
    return out;
}

// Checks every part's samples against its file's reference; the parts follow each other on
// the list's exact grid. Returns the number of samples that differ by more than 2.
int64_t checkCuts(QKZ_EDLPCMBiteSrc& s, const std::vector<Cut>& cuts, const std::vector<int16_t>& pcm, float rate,
                  int64_t ticksPerFrameNum, int64_t ticksPerFrameDen, int64_t rateNum, int64_t rateDen) {
    // Keeps one reference per file, so a fixture used by many cuts is not loaded again for each of
    // them.
    std::map<std::string, Reference> refs;
    const std::vector<QKZ_EDLPCMBiteSrc::PartInfo> parts = s.getParts();
    EXPECT_EQ(parts.size(), cuts.size());
    int64_t bad = 0, n = 0;
    // The loop stops at the shorter of the two vectors; a difference in size has already been
    // recorded as a failure.
    for (size_t k = 0; k < cuts.size() && k < parts.size(); ++k) {
        const Cut& c = cuts[k];
        if (!refs.count(c.file)) refs[c.file] = snd_test::reference(c.file);
        const Reference& r = refs[c.file];
        // Rounds the total frame count to the nearest sample instead of adding up rounded lengths,
        // so the error stays within half a sample however many cuts came before. Three frames at
        // 30000/1001 are 4804.8 samples, and the part after them starts at 4805.
        const int64_t p = (n * 48000 * rateDen * 2 + rateNum) / (2 * rateNum);
        EXPECT_EQ(parts[k].start, p) << "part " << k;
        n += c.frames;
        const int64_t next = (n * 48000 * rateDen * 2 + rateNum) / (2 * rateNum);
        const int64_t pts = r.videoStart + c.in * ticksPerFrameNum / ticksPerFrameDen;
        // Converts the time stamp to a sample index counted from the file's first sound, not its
        // first picture, because the two need not start together. Adding half the divisor rounds
        // to nearest, which works as long as pts is not before audioStart: 3003 ticks are 1601.6
        // samples and give 1602.
        const int64_t ref = ((pts - r.audioStart) * 48000 * 2 + 90000) / (2 * 90000);
        for (int64_t j = p; j < next; ++j)
            for (int ch = 0; ch < 2; ++ch) {
                const size_t at = size_t(j * 2 + ch);
                // 99999 lies outside the 16-bit range, so a sample missing from a short output
                // counts as wrong whatever the reference holds.
                const int got = at < pcm.size() ? pcm[at] : 99999;
                if (std::abs(got - int(r.at(ref + j - p, ch))) > 2) {
                    // Only the first five differences are printed, though all are counted. A
                    // shifted part would otherwise flood the log with thousands of lines.
                    if (bad < 5) ADD_FAILURE() << "part " << k << " sample " << (j - p) << " of " << (next - p);
                    ++bad;
                }
            }
    }
    (void)rate;
    return bad;
}

TEST(EDLSound, FortyCutsOfTwoFilesMatchTheReference) {
    // The fixed seed gives the same cuts on every run. Taking remainders of the raw generator
    // output, and not a library distribution, keeps them the same across standard libraries too.
    std::mt19937 rng(40);
    std::vector<Cut> cuts;
    std::string body = "# TCC FRAME RATE = 25\n";
    for (int k = 0; k < 40; ++k) {
        const bool a = k % 2 == 0;
        const int64_t total = a ? 300 : 200;
        const int64_t len = 5 + int64_t(rng() % 56);
        // Lengths run from 5 to 60 frames, and the largest IN is total - len - 2, so every OUT
        // stays at least two frames inside the file.
        const int64_t in = int64_t(rng() % uint32_t(total - len - 1));
        const Cut c{a ? "pic_mark25.mpg" : "pic_mark25i.mpg", in, len};
        cuts.push_back(c);
        body += vantro::test::fixturePath(c.file) + " VA C " + tc(in, 25.0f, false) + " " + tc(in + len, 25.0f, false) + "\n";
    }
    QKZ_EDL list(false, false);
    ASSERT_TRUE(loadList(list, body));
    // Set before the source exists, so an error raised while opening or decoding a file shows in
    // the failed() check below.
    QKZ_ErrorMark mark;
    QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
    h.edlSrc()->addEntries(list);
    EXPECT_EQ(h.edlSrc()->getSamplesPerBite(), 4800);
    int64_t frames = 0;
    for (const Cut& c : cuts) frames += c.frames;
    EXPECT_EQ(list.getNumFrames(), frames);
    // A frame at 25 a second is 48000 / 25 = 1920 samples. The count of 4800-sample bites is
    // rounded up so that a partly filled last bite is included.
    EXPECT_EQ(h.edlSrc()->getNumBites(), (frames * 1920 + 4799) / 4800);
    const std::vector<int16_t> pcm = pullAll(*h.edlSrc());
    EXPECT_EQ(checkCuts(*h.edlSrc(), cuts, pcm, 25.0f, 3600, 1, 25, 1), 0);
    EXPECT_EQ(h.edlSrc()->skippedTicks, 0);
    EXPECT_FALSE(mark.failed());
    // The tail of the last bite past the list is silent.
    for (size_t k = size_t(frames * 1920 * 2); k < pcm.size(); ++k) ASSERT_EQ(pcm[k], 0);
    // One pass decodes each needed audio frame about once: a part reads its frames plus the
    // three its seek settles on and what its last bite reaches past OUT.
    const int64_t needed = frames * 1920 / 1152;
    // An MPEG audio frame here holds 1152 samples, so a 5-frame cut of 9600 samples needs a little
    // over 8 of them.
    EXPECT_GE(h.edlSrc()->getFramesDecoded(), needed);
    // The allowance of 8 extra frames per cut covers the seek and the overrun described above.
    // Decoding each file from its beginning for every part would go far beyond it.
    EXPECT_LE(h.edlSrc()->getFramesDecoded(), needed + 8 * int64_t(cuts.size()));
    // Only the last part's file is still open.
    EXPECT_EQ(h.edlSrc()->getOpenFileCount(), 1u);
}

// Parts of ten files in turn, three rounds: files stay open between their parts up to the
// bound, the one lent longest ago making room, and a file no later part reads is closed. The
// sound is the same as with every part opening its file afresh.
TEST(EDLSound, FilesStayOpenBetweenPartsWithinTheBound) {
    vantro::test::TempDir dir("edl_sound_open");
    std::mt19937 rng(10);
    std::vector<Cut> cuts;
    std::string body = "# TCC FRAME RATE = 25\n";
    for (int k = 0; k < 30; ++k) {
        // Ten names in turn, so neighbouring parts never share a name and cannot be merged into
        // one.
        const std::string name = dir / ("f" + std::to_string(k % 10) + ".mpg");
        if (k < 10) {
            // All ten links lead to the same fixture. The source sees ten files, while one
            // reference is enough to check them all, which is why the cuts below carry the
            // fixture's name and not the link's.
            ASSERT_EQ(symlink(vantro::test::fixturePath("pic_mark25.mpg").c_str(), name.c_str()), 0);
        }
        const int64_t len = 5 + int64_t(rng() % 20);
        const int64_t in = int64_t(rng() % uint32_t(300 - len - 1));
        cuts.push_back({"pic_mark25.mpg", in, len});
        body += name + " VA C " + tc(in, 25.0f, false) + " " + tc(in + len, 25.0f, false) + "\n";
    }
    QKZ_EDL list(false, false);
    ASSERT_TRUE(loadList(list, body));
    QKZ_ErrorMark mark;
    QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
    h.edlSrc()->addEntries(list);
    std::vector<int16_t> pcm;
    size_t most = 0;
    for (int64_t i = 0; i < h.edlSrc()->getNumBites(); ++i) {
        QKZ_PCMBite* b = h.edlSrc()->getPCMBite(int(i));
        ASSERT_NE(b, nullptr) << i;
        for (int k = 0; k < 4800; ++k) {
            pcm.push_back(b->channelSamples[0][k]);
            pcm.push_back(b->channelSamples[1][k]);
        }
        // Sampled after every bite, so the peak during playback is caught and not just the count
        // at the end.
        most = std::max(most, h.edlSrc()->getOpenFileCount());
    }
    // Equality checks both sides: the bound is reached and not exceeded. It can hold only while
    // kOpenFiles is at most the ten files used here.
    EXPECT_EQ(most, QKZ_EDLPCMBiteSrc::kOpenFiles);
    EXPECT_EQ(h.edlSrc()->getOpenFileCount(), 1u);
    EXPECT_EQ(checkCuts(*h.edlSrc(), cuts, pcm, 25.0f, 3600, 1, 25, 1), 0);
    EXPECT_FALSE(mark.failed());
    int64_t frames = 0;
    for (const Cut& c : cuts) frames += c.frames;
    EXPECT_LE(h.edlSrc()->getFramesDecoded(), frames * 1920 / 1152 + 8 * int64_t(cuts.size()));
    // Random access back into an early part reopens its file and gives the same samples.
    const int64_t at = 3;
    // Bite 3 covers samples 14400 to 19199. The first two parts have at least 5 frames each, 19200
    // samples together, so this bite lies within them.
    QKZ_PCMBite* b = h.edlSrc()->getPCMBite(int(at));
    ASSERT_NE(b, nullptr);
    // A step of 97 samples checks 50 positions spread over the bite, enough to notice a shift.
    for (int k = 0; k < 4800; k += 97) {
        EXPECT_EQ(b->channelSamples[0][k], pcm[size_t((at * 4800 + k) * 2)]) << k;
        EXPECT_EQ(b->channelSamples[1][k], pcm[size_t((at * 4800 + k) * 2 + 1)]) << k;
    }
    h = QKZ_EDLPCMBiteSrcHndle();
}

TEST(EDLSound, TwoHundredNtscJoinsDoNotDrift) {
    std::mt19937 rng(200);
    std::vector<Cut> cuts;
    std::string body;
    // No drawn IN can be negative, so -1 lets the first draw through.
    int64_t lastOut = -1;
    for (int k = 0; k < 200; ++k) {
        const int64_t len = 3 + int64_t(rng() % 7);
        int64_t in;
        // Draws again when the cut would start where the last one ended. Both are in the same
        // file, so they would be merged and the count of 200 below would fail.
        do in = int64_t(rng() % uint32_t(230 - len)); while (in == lastOut);
        lastOut = in + len;
        cuts.push_back({"pic_mark30.mpg", in, len});
        body += vantro::test::fixturePath("pic_mark30.mpg") + " A C " + tc(in, 29.97f, true) + " " +
                tc(in + len, 29.97f, true) + "\n";
    }
    QKZ_EDL list(false, false);
    ASSERT_TRUE(loadList(list, body));
    // Reshaping adds a picture blank under the sound; the sound's cuts stay apart.
    int cutEntries = 0;
    for (int i = 0; i < list.getNumEntries(); ++i) cutEntries += list.getEntry(i)->getKind() == QKZ_ENTRY_CUT;
    ASSERT_EQ(cutEntries, 200);
    QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
    h.edlSrc()->addEntries(list);
    const std::vector<int16_t> pcm = pullAll(*h.edlSrc());
    // One frame is 90000 * 1001 / 30000 = 3003 ticks and 1601.6 samples. Rounding each cut on its
    // own could be off by up to half a sample at every join, as much as 100 samples after 200 of
    // them; the exact grid allows no such build-up.
    EXPECT_EQ(checkCuts(*h.edlSrc(), cuts, pcm, 29.97f, 3003, 1, 30000, 1001), 0);
}

TEST(EDLSound, BitesAndCounts) {
    // 44.1 kHz: 4410-sample bites and exact junctions.
    std::string body = "# TCC FRAME RATE = 25\n";
    // At 44.1 kHz a 25th of a second is exactly 1764 samples, so the junctions need no rounding.
    const std::vector<Cut> cuts = {{"snd_44.mpg", 10, 17}, {"snd_44.mpg", 40, 23}, {"snd_44.mpg", 5, 9}};
    for (const Cut& c : cuts)
        body += vantro::test::fixturePath(c.file) + " VA C " + tc(c.in, 25.0f, false) + " " +
                tc(c.in + c.frames, 25.0f, false) + "\n";
    QKZ_EDL list(false, false);
    ASSERT_TRUE(loadList(list, body));
    QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
    h.edlSrc()->addEntries(list);
    EXPECT_EQ(h.edlSrc()->getSamplesPerBite(), 4410);
    // The cuts add up to 17 + 23 + 9 = 49 frames, or 86436 samples. That is 19.6 bites, so 20 are
    // expected.
    EXPECT_EQ(h.edlSrc()->getNumBites(), (49 * 1764 + 4409) / 4410);
    std::vector<int16_t> pcm;
    for (int64_t i = 0; i < h.edlSrc()->getNumBites(); ++i) {
        QKZ_PCMBite* b = h.edlSrc()->getPCMBite(int(i));
        ASSERT_NE(b, nullptr);
        for (int k = 0; k < 4410; ++k) {
            pcm.push_back(b->channelSamples[0][k]);
            pcm.push_back(b->channelSamples[1][k]);
        }
    }
    std::map<std::string, Reference> refs;
    const Reference r = snd_test::reference("snd_44.mpg");
    int64_t p = 0;
    for (const Cut& c : cuts) {
        const int64_t pts = r.videoStart + c.in * 3600;
        // The same conversion as in checkCuts, which is tied to 48000 and cannot be used for this
        // file.
        const int64_t ref = ((pts - r.audioStart) * 44100 * 2 + 90000) / (2 * 90000);
        int worst = 0;
        for (int64_t j = 0; j < c.frames * 1764; ++j)
            for (int ch = 0; ch < 2; ++ch)
                worst = std::max(worst, std::abs(int(pcm[size_t((p + j) * 2 + ch)]) - int(r.at(ref + j, ch))));
        EXPECT_LE(worst, 2);
        p += c.frames * 1764;
    }
    // An index past the end or below zero gives null, not a silent bite, so a caller can use null
    // to detect the end.
    EXPECT_EQ(h.edlSrc()->getPCMBite(int(h.edlSrc()->getNumBites())), nullptr);
    EXPECT_EQ(h.edlSrc()->getPCMBite(-1), nullptr);
}

}  // namespace

namespace {

std::string line(const char* file, const char* mode, const char* type, int64_t in, int64_t out) {
    return vantro::test::fixturePath(file) + " " + mode + " " + type + " " + tc(in, 25.0f, false) + " " +
           tc(out, 25.0f, false) + "\n";
}

// Loads the list, builds the source and plays it through once. The source is handed back in h so
// that callers can ask for its parts and skipped ticks afterwards; the list itself is gone by
// then. The continuousAudio flag is set before the entries are added.
std::vector<int16_t> render(const std::string& body, QKZ_EDLPCMBiteSrcHndle& h, bool continuous = true) {
    QKZ_EDL list(false, false);
    EXPECT_TRUE(loadList(list, "# TCC FRAME RATE = 25\n" + body));
    h = createEDLPCMBiteSrc(0.1);
    h.edlSrc()->continuousAudio = continuous;
    h.edlSrc()->addEntries(list);
    return pullAll(*h.edlSrc());
}

// A dissolve of 25 frames from A at 75 into B 50..100, after a cut of A 25..75.
std::string dissolve(const char* type, const char* mode) {
    // The cut from 75 to 75 has no length of its own. It names the outgoing picture and sound,
    // which the transition then carries on from frame 75.
    return line("pic_mark25.mpg", "VA", "C", 25, 75) + line("pic_mark25.mpg", mode, "C", 75, 75) +
           vantro::test::fixturePath("pic_mark25i.mpg") + " " + mode + " " + type + " 25 " + tc(50, 25.0f, false) +
           " " + tc(100, 25.0f, false) + "\n";
}

TEST(EDLSound, DissolveAndWipeSwitchAtTheMiddle) {
    for (const char* type : {"D", "W 0"}) {
        QKZ_EDLPCMBiteSrcHndle h;
        std::string body = dissolve(type, "VA");
        if (std::string(type) == "W 0") {
            // The wipe is spelled W0 in the list, as one word, so the text from dissolve() is
            // replaced here.
            body = line("pic_mark25.mpg", "VA", "C", 25, 75) + line("pic_mark25.mpg", "VA", "C", 75, 75) +
                   vantro::test::fixturePath("pic_mark25i.mpg") + " VA W0 25 " + tc(50, 25.0f, false) + " " +
                   tc(100, 25.0f, false) + "\n";
        }
        const std::vector<int16_t> pcm = render(body, h);
        // The 25 transition frames are split 13 and 12. A plays on from 75 to 88, then B enters at
        // 50 + 13 = 63, as if it had been running silently since 50. B's remaining frames from 75
        // to 100 form a part of their own.
        const std::vector<Cut> parts = {{"pic_mark25.mpg", 25, 50},
                                        {"pic_mark25.mpg", 75, 13},
                                        {"pic_mark25i.mpg", 63, 12},
                                        {"pic_mark25i.mpg", 75, 25}};
        EXPECT_EQ(checkCuts(*h.edlSrc(), parts, pcm, 25.0f, 3600, 1, 25, 1), 0) << type;
    }
}

TEST(EDLSound, NewTransitionsFadeTheDissolve) {
    // The variable must be set before render() builds the source and cleared again afterwards, so
    // that later tests in the same process get the default switching.
    setenv("ZPX_NEW_TRANSITIONS", "1", 1);
    QKZ_EDLPCMBiteSrcHndle h;
    testing::internal::CaptureStderr();
    const std::vector<int16_t> pcm = render(dissolve("D", "VA"), h);
    testing::internal::GetCapturedStderr();
    unsetenv("ZPX_NEW_TRANSITIONS");
    const std::vector<QKZ_EDLPCMBiteSrc::PartInfo> parts = h.edlSrc()->getParts();
    // With fading, the whole transition is one part: the cut, the transition at 50 * 1920 = 96000
    // and the rest of B at 75 * 1920 = 144000.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1].start, 96000);
    EXPECT_EQ(parts[2].start, 144000);
    const Reference a = snd_test::reference("pic_mark25.mpg");
    const Reference b = snd_test::reference("pic_mark25i.mpg");
    // Adding 45000, half of 90000, rounds to the nearest sample.
    auto refAt = [](const Reference& r, int64_t frame) {
        return ((r.videoStart + frame * 3600 - r.audioStart) * 48000 + 45000) / 90000;
    };
    // Fade-out of A 75..88 in 22 one-frame bites, fade-in of B 63..75 in 20.
    int worst = 0;
    // 13 frames are 24960 samples, or 21.7 bites of 1152, counted as 22. The integer division
    // keeps the gain constant within a bite, so it falls in steps from 22/22 to 1/22 and does not
    // reach zero.
    for (int64_t j = 0; j < 24960; ++j) {
        const float f = float(22 - j / 1152) / 22.0f;
        for (int c = 0; c < 2; ++c) {
            const int want = int(float(a.at(refAt(a, 75) + j, c)) * f);
            worst = std::max(worst, std::abs(int(pcm[size_t((96000 + j) * 2 + c)]) - want));
        }
    }
    // 12 frames are 23040 samples, exactly 20 bites. The gain climbs from 0/20 to 19/20, so the
    // first bite is silent and full level comes with the next part.
    for (int64_t j = 0; j < 23040; ++j) {
        const float f = float(j / 1152) / 20.0f;
        for (int c = 0; c < 2; ++c) {
            const int want = int(float(b.at(refAt(b, 63) + j, c)) * f);
            worst = std::max(worst, std::abs(int(pcm[size_t((96000 + 24960 + j) * 2 + c)]) - want));
        }
    }
    EXPECT_LE(worst, 2);
}

TEST(EDLSound, VideoOnlyTransitionAddsNoSound) {
    QKZ_EDLPCMBiteSrcHndle h;
    const std::string body = dissolve("D", "V") + line("pic_mark25.mpg", "VA", "C", 150, 175);
    const std::vector<int16_t> pcm = render(body, h);
    const std::vector<QKZ_EDLPCMBiteSrc::PartInfo> parts = h.edlSrc()->getParts();
    // back() on an empty vector is undefined, so the test must stop here if there are no parts.
    ASSERT_FALSE(parts.empty());
    // The last cut's sound sits on its own frames: after 50 + 50 frames.
    EXPECT_EQ(parts.back().start, 100 * 1920);
    const Reference a = snd_test::reference("pic_mark25.mpg");
    const int64_t ref = ((a.videoStart + 150 * 3600 - a.audioStart) * 48000 + 45000) / 90000;
    int worst = 0;
    for (int64_t j = 0; j < 25 * 1920; ++j)
        for (int c = 0; c < 2; ++c)
            worst = std::max(worst, std::abs(int(pcm[size_t((100 * 1920 + j) * 2 + c)]) - int(a.at(ref + j, c))));
    EXPECT_LE(worst, 2);
    // The transition's frames are silent.
    for (int64_t j = 50 * 1920; j < 100 * 1920; ++j) ASSERT_EQ(pcm[size_t(2 * j)], 0) << j;
}

TEST(EDLSound, GapSkippedShortensThePart) {
    const Reference g = snd_test::reference("snd_gap.mpg");
    const Reference a = snd_test::reference("pic_mark25.mpg");
    const std::string body = line("snd_gap.mpg", "VA", "C", 50, 100) + line("pic_mark25.mpg", "VA", "C", 25, 50);
    for (bool continuous : {true, false}) {
        QKZ_EDLPCMBiteSrcHndle h;
        const std::vector<int16_t> pcm = render(body, h, continuous);
        const int64_t skipped = h.edlSrc()->skippedTicks;
        if (continuous) {
            // The bounds put the skipped time between 0.49 and 0.53 seconds. A range is used
            // because the skip need not match the hole in the file to the tick.
            EXPECT_GT(skipped, 44000);
            EXPECT_LT(skipped, 48000);
        } else {
            EXPECT_EQ(skipped, 0);
        }
        // Ticks become samples with rounding: 45000 skipped ticks, for instance, move the second
        // part 24000 samples earlier. Without continuous audio the gap keeps its time and nothing
        // moves.
        const int64_t shift = continuous ? (skipped * 48000 + 45000) / 90000 : 0;
        const int64_t start = 50 * 1920 - shift;
        const int64_t ref = ((a.videoStart + 25 * 3600 - a.audioStart) * 48000 + 45000) / 90000;
        int worst = 0;
        for (int64_t j = 0; j < 25 * 1920; ++j)
            for (int c = 0; c < 2; ++c)
                worst = std::max(worst, std::abs(int(pcm[size_t((start + j) * 2 + c)]) - int(a.at(ref + j, c))));
        EXPECT_LE(worst, 2) << continuous;
        // The first part's sound before its gap is the file's.
        const int64_t gref = ((g.videoStart + 50 * 3600 - g.audioStart) * 48000 + 45000) / 90000;
        worst = 0;
        // Compares the first 40000 samples, about 0.83 seconds, and so stays ahead of the gap.
        for (int64_t j = 0; j < 40000; ++j)
            for (int c = 0; c < 2; ++c)
                worst = std::max(worst, std::abs(int(pcm[size_t(j * 2 + c)]) - int(g.at(gref + j, c))));
        EXPECT_LE(worst, 2);
        // What the shortening freed at the end is silence.
        for (int64_t j = 75 * 1920 - shift; j < 75 * 1920; ++j) ASSERT_EQ(pcm[size_t(2 * j)], 0);
    }
}

TEST(EDLSound, BlanksStillsAndUndecodableSoundAreSilent) {
    QKZ_EDLPCMBiteSrcHndle h;
    QKZ_ErrorMark mark;
    const std::string body = line("pic_mark25.mpg", "VA", "C", 25, 50) +
                             vantro::test::fixturePath("pic_still.jpg") + " VA C 00:00:00:00 00:00:01:00\n" +
                             line("snd_l3.mpg", "VA", "C", 5, 30) + line("snd_ac3.mpg", "VA", "C", 5, 30) +
                             line("pic_mark25.mpg", "VA", "C", 100, 110);
    const std::vector<int16_t> pcm = render(body, h);
    const std::vector<QKZ_EDLPCMBiteSrc::PartInfo> parts = h.edlSrc()->getParts();
    // Entries without usable sound still count as parts and keep their time. The last cut
    // therefore starts after four stretches of 25 frames.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[4].start, 100 * 1920);
    for (int64_t j = 25 * 1920; j < 100 * 1920; ++j) ASSERT_TRUE(pcm[size_t(2 * j)] == 0 && pcm[size_t(2 * j + 1)] == 0) << j;
    const Reference a = snd_test::reference("pic_mark25.mpg");
    const int64_t ref = ((a.videoStart + 100 * 3600 - a.audioStart) * 48000 + 45000) / 90000;
    int worst = 0;
    for (int64_t j = 0; j < 10 * 1920; ++j) worst = std::max(worst, std::abs(int(pcm[size_t((100 * 1920 + j) * 2)]) - int(a.at(ref + j, 0))));
    EXPECT_LE(worst, 2);
    // The undecodable parts leave records naming their files.
    ASSERT_TRUE(mark.failed());
    std::string all;
    // Message and detail are joined because the file name may be in either of them.
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) all += r.message + " " + r.detail + "\n";
    EXPECT_NE(all.find("snd_l3.mpg"), std::string::npos) << all;
    EXPECT_NE(all.find("snd_ac3.mpg"), std::string::npos) << all;
    // The errors are the expected outcome here, so the mark is discarded once their text has been
    // read, and not before.
    mark.discard();
}

}  // namespace
