// Whole lists rendered by render_list (pictures and sound pulled in time order, as a streaming
// converter does), judged by ffprobe's counts, the frames' markers and ffmpeg's decode of the
// sound; and the whole-list picture source over files of other sizes.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "decode/image/YbrImage.h"
#include "edit/edl/EDL.h"
#include "edit/edl/EDLEntry.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "sound_support.h"
#include "support/TempDir.h"

namespace {

using snd_test::Reference;

// Turns a frame offset into the time code that the lists use, counted from 10:00:00:00 at 25
// frames per second: tc25(25) is 10:00:01:00.
std::string tc25(int64_t frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(static_cast<int>(t.toFrames(25.0f) + frames), 25.0f, false);
    return t.toString();
}

// Runs a shell command and returns its standard output. The status is the exit code, or -1 if the
// command could not be started or did not exit normally, for example when a signal ended it.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose() waits for the command to end, so the files it wrote can be read once run() returns.
    // It comes after the read loop because a command blocked on a full pipe would never finish.
    const int s = pclose(p);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// A whole decoded file held in memory, with the planes of each frame packed Y, Cb, Cr and no row
// padding.
struct Y4M {
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> frames;  // planar 4:2:0
};

// Reads the width and height from the header line, then a text line followed by raw bytes for each
// frame. Header words other than W and H are ignored.
Y4M readY4M(const std::string& path) {
    Y4M y;
    std::ifstream f(path, std::ios::binary);
    std::string header;
    std::getline(f, header);
    std::istringstream words(header);
    for (std::string w; words >> w;) {
        if (w[0] == 'W') y.w = std::stoi(w.substr(1));
        if (w[0] == 'H') y.h = std::stoi(w.substr(1));
    }
    // Chroma sizes round up for odd pictures. 720x576 gives 414720 + 2 * 360 * 288 = 622080 bytes.
    const size_t size = size_t(y.w) * y.h + 2 * size_t((y.w + 1) / 2) * ((y.h + 1) / 2);
    for (std::string line; std::getline(f, line);) {
        std::vector<uint8_t> frame(size);
        f.read(reinterpret_cast<char*>(frame.data()), std::streamsize(size));
        // A frame cut short is left out, so truncated output shows up as a frame count that is too
        // low.
        if (!f) break;
        y.frames.push_back(std::move(frame));
    }
    return y;
}

std::vector<int16_t> readWav(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    // Samples start after a 44-byte header, low byte first, with the channels interleaved. Going
    // through uint8_t keeps a low byte of 128 or more from being sign-extended into the high one:
    // bytes 254, 255 give -2. A lone last byte is skipped.
    for (size_t k = 44; k + 1 < all.size(); k += 2)
        out.push_back(int16_t(uint16_t(uint8_t(all[k])) | uint16_t(uint8_t(all[k + 1])) << 8));
    return out;
}

// The marker of a picture: frame number mod 1024 from Y and Cb, file id from Cr (centre pixel).
struct Marker {
    // Stays at -1, which is no frame number, until a picture has been read.
    int number = -1;
    int cr = 0;
};
// Works on the packed planes of readY4M(), so the strides are the visible widths. At 720x576 the
// Cb plane starts at byte 414720 and the Cr plane at 518400.
Marker marker(const std::vector<uint8_t>& f, int w, int h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int y = f[size_t(h / 2) * w + w / 2];
    const int cb = f[size_t(w) * h + size_t(ch / 2) * cw + cw / 2];
    const int cr = f[size_t(w) * h + size_t(cw) * ch + size_t(ch / 2) * cw + cw / 2];
    Marker m;
    // The 3 rounds to the nearest of the levels spaced 7 apart. Luma 93 and Cb 79 give 11 and 9,
    // so the frame is 9 * 32 + 11 = 299.
    m.number = ((cb - 16 + 3) / 7) * 32 + (y - 16 + 3) / 7;
    m.cr = cr;
    return m;
}

// One list entry and what its pictures must show: the file, the first frame counted from tc25(0),
// the length in frames and the Cr level that tells the two files apart.
struct Cut {
    const char* file;
    int64_t in;
    int64_t frames;
    int cr;
};

TEST(RenderList, FortyCutsPicturesAndSoundInSync) {
    vantro::test::TempDir dir("render_list");
    // A fixed seed makes the list the same on each run, so a bad cut can be reproduced.
    std::mt19937 rng(41);
    std::vector<Cut> cuts;
    std::string body = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    int64_t total = 0;
    for (int k = 0; k < 40; ++k) {
        const bool a = k % 2 == 0;
        const int64_t len = 5 + int64_t(rng() % 56);
        // Lengths run from 5 to 60 frames. The modulus keeps the out point inside the file: with
        // 300 frames and a length of 60, the in point is at most 238 and the out point at most
        // 298.
        const int64_t in = int64_t(rng() % uint32_t((a ? 300 : 200) - len - 1));
        cuts.push_back({a ? "pic_mark25.mpg" : "pic_mark25i.mpg", in, len, a ? 64 : 192});
        body += vantro::test::fixturePath(cuts.back().file) + " VA C " + tc25(in) + " " + tc25(in + len) + "\n";
        total += len;
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // list before the renderer opens it.
    std::ofstream(dir / "list.edl") << body;
    int status = 0;
    const std::string out =
        run(std::string(VANTRO_RENDER_LIST) + " " + dir / "list.edl" + " " + dir / "o.y4m" + " " + dir / "o.wav", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("frames dropped: 0"), std::string::npos) << out;
    const std::string counted =
        run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + dir / "o.y4m", status);
    EXPECT_EQ(std::stoll(counted), total);
    const std::string duration =
        run("ffprobe -v error -show_entries stream=duration_ts -of csv=p=0 " + dir / "o.wav", status);
    // The duration is counted in samples: 48000 / 25 = 1920 for each picture, so sound and picture
    // must have exactly the same length.
    EXPECT_EQ(std::stoll(duration), total * 1920);

    const Y4M y = readY4M(dir / "o.y4m");
    const std::vector<int16_t> pcm = readWav(dir / "o.wav");
    ASSERT_EQ(int64_t(y.frames.size()), total);
    // Reference sound is decoded once per file and then reused, as the 40 cuts draw on two files.
    std::map<std::string, Reference> refs;
    int64_t at = 0;
    int badPictures = 0;
    int64_t badSamples = 0;
    for (const Cut& c : cuts) {
        if (!refs.count(c.file)) refs[c.file] = snd_test::reference(c.file);
        const Reference& r = refs[c.file];
        for (int64_t j = 0; j < c.frames; ++j) {
            const Marker m = marker(y.frames[size_t(at + j)], y.w, y.h);
            // Checks both the frame and the file it came from. A Cr error of 6 is far below the
            // 128 between the files' levels.
            if (m.number % 1024 != (c.in + j) % 1024 || std::abs(m.cr - c.cr) > 6) ++badPictures;
        }
        // The cut's start in 90 kHz ticks, 3600 per frame, measured from the first sound and
        // turned into a sample index; 45000 rounds to nearest. With equal start times, frame 25
        // gives 90000 ticks and sample 48000.
        const int64_t ref = ((r.videoStart + c.in * 3600 - r.audioStart) * 48000 + 45000) / 90000;
        // Compares both channels over the whole cut and allows a difference of 2 levels.
        // Mismatches are counted and asserted once at the end, so a shifted cut does not print
        // thousands of failures.
        for (int64_t s = 0; s < c.frames * 1920; ++s)
            for (int ch = 0; ch < 2; ++ch)
                if (std::abs(int(pcm[size_t((at * 1920 + s) * 2 + ch)]) - int(r.at(ref + s, ch))) > 2) ++badSamples;
        // The output position adds up over the cuts. One picture too many or too few would put the
        // cuts after it out of place and be counted there.
        at += c.frames;
    }
    EXPECT_EQ(badPictures, 0);
    EXPECT_EQ(badSamples, 0);
}

TEST(RenderList, GapDropsPicturesOnTheAudioClockOnly) {
    vantro::test::TempDir dir("render_gap");
    std::ofstream(dir / "list.edl") << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                    << vantro::test::fixturePath("snd_gap.mpg") << " VA C " << tc25(25) << " "
                                    << tc25(150) << "\n";
    int status = 0;
    std::string out = run(std::string(VANTRO_RENDER_LIST) + " " + dir / "list.edl" + " " + dir / "a.y4m" + " " +
                              dir / "a.wav --clock audio",
                          status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("frames dropped: 12"), std::string::npos) << out;
    const Y4M a = readY4M(dir / "a.y4m");
    // The list asks for frames 25 to 149, 125 pictures. With sound as the clock, the 12 that fall
    // into the gap are left out and 113 remain.
    EXPECT_EQ(a.frames.size(), 125u - 12u);
    // After the gap each picture's marker is the frame whose sound plays with it: frame
    // 25 + k + 12 at output picture k.
    int bad = 0;
    // Starts at picture 60, well past the gap, where frame 97 is expected. One frame of tolerance
    // allows for a gap that is not a whole number of frames long.
    for (size_t k = 60; k < a.frames.size(); ++k)
        if (std::abs(marker(a.frames[k], a.w, a.h).number - int(25 + k + 12)) > 1) ++bad;
    EXPECT_EQ(bad, 0);

    // The same list with the pictures as the clock: none may be dropped, and the missing sound has
    // to be filled instead.
    out = run(std::string(VANTRO_RENDER_LIST) + " " + dir / "list.edl" + " " + dir / "v.y4m" + " " + dir / "v.wav" +
                  " --clock video",
              status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("frames dropped: 0"), std::string::npos) << out;
    EXPECT_EQ(readY4M(dir / "v.y4m").frames.size(), 125u);
    // Half a second of silence inside the sound.
    const std::vector<int16_t> pcm = readWav(dir / "v.wav");
    int64_t run0 = 0, best = 0;
    for (size_t k = 0; k + 1 < pcm.size(); k += 2) {
        // Counts stereo pairs in which both channels are exactly zero; any other pair starts the
        // count again. The longest run is taken as the gap.
        run0 = (pcm[k] == 0 && pcm[k + 1] == 0) ? run0 + 1 : 0;
        best = std::max(best, run0);
    }
    // Half a second is 24000 pairs. The limits of 23000 to 26000 leave room for the edges of the
    // gap and quiet samples beside it.
    EXPECT_NEAR(double(best), 24500.0, 1500.0);
}

TEST(RenderList, ResourcesStayBoundedOverManyParts) {
    vantro::test::TempDir dir("render_many");
    std::string body = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    for (int k = 0; k < 400; ++k) {
        const bool a = k % 2 == 0;
        // Steps 7 frames per part and wraps at 150, so neighbouring parts seldom continue each
        // other. Part 22 starts at 154 % 150 = 4. Both files are long enough for the highest
        // value, 149.
        const int64_t in = (k * 7) % 150;
        body += vantro::test::fixturePath(a ? "pic_mark25.mpg" : "pic_mark25i.mpg") + " VA C " + tc25(in) + " " +
                tc25(in + 1) + "\n";
    }
    std::ofstream(dir / "list.edl") << body;
    int status = 0;
    // The limit is set in the same shell that starts the renderer, which inherits it. With 64
    // descriptors it can't hold a file open for each of the 400 parts.
    const std::string out = run("ulimit -n 64; " + std::string(VANTRO_RENDER_LIST) + " " + dir / "list.edl" + " " +
                                    dir / "o.y4m" + " " + dir / "o.wav",
                                status);
    EXPECT_EQ(status, 0) << out;
    const Y4M y = readY4M(dir / "o.y4m");
    ASSERT_EQ(y.frames.size(), 400u);
    int bad = 0;
    for (int k = 0; k < 400; ++k) {
        const Marker m = marker(y.frames[size_t(k)], y.w, y.h);
        // The expected frame comes from the formula that built the list, and even parts carry Cr
        // 64, odd ones 192. A part served from the wrong file or a stale position is counted.
        if (m.number != (k * 7) % 150 || std::abs(m.cr - (k % 2 == 0 ? 64 : 192)) > 6) ++bad;
    }
    EXPECT_EQ(bad, 0);
}

// Files of other sizes and a still, without the joinability check: every picture at the output
// size, the markers in their places.
TEST(EDLPictures, MixedSizesAtOneOutputSize) {
    vantro::test::TempDir dir("edl_sizes");
    const std::string body = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n" +
                             vantro::test::fixturePath("pic_mark25.mpg") + " VA C " + tc25(10) + " " + tc25(20) + "\n" +
                             vantro::test::fixturePath("pic_mark25i.mpg") + " VA C " + tc25(30) + " " + tc25(40) + "\n" +
                             vantro::test::fixturePath("pic_mark704.mpg") + " VA C " + tc25(5) + " " + tc25(15) + "\n" +
                             vantro::test::fixturePath("snd_gap.mpg") + " VA C " + tc25(60) + " " + tc25(70) + "\n" +
                             vantro::test::fixturePath("pic_wide.jpg") + " V C 00:00:00:00 00:00:00:10\n";
    std::ofstream(dir / "list.edl") << body;
    // Size 0 leaves the output size unset and expects 720x576; the second pass asks for 352x288.
    // The list is loaded afresh for each pass.
    for (int size : {0, 352}) {
        QKZ_EDL list(false, false);
        std::ifstream in(dir / "list.edl");
        ASSERT_TRUE(list.load(in));
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
        // Empties the error stack so that records left by loading and preparing the list don't
        // carry over into the picture checks.
        qkzErrors().truncate(0);
        QKZ_EDLYbrImgSrcHndle h = createEDLYbrImgSrc();
        h.edlSrc()->addEntries(list);
        if (size) h.edlSrc()->setOutputSize(352, 288);
        const int w = size ? 352 : 720, hh = size ? 288 : 576;
        EXPECT_EQ(h.edlSrc()->getWidth(), w);
        EXPECT_EQ(h.edlSrc()->getHeight(), hh);
        // Four entries of ten frames each and ten frames of the still.
        ASSERT_EQ(h.edlSrc()->getNumFrames(), 50);
        const int starts[4] = {10, 30, 5, 60};
        for (int i = 0; i < 50; ++i) {
            QKZ_YbrImage* p = h.edlSrc()->getImage(i);
            ASSERT_NE(p, nullptr) << i;
            ASSERT_EQ(p->width, w) << i;
            ASSERT_EQ(p->height, hh) << i;
            // Pictures 40 to 49 are the still, which carries no marker, so for them just the size
            // is checked.
            if (i < 40) {
                const int y = p->yPlane[size_t(p->height / 2) * p->codedWidth + p->width / 2];
                // Luma alone holds the frame number modulo 32. Picture 15 is the sixth of the
                // second entry, frame 35, so 16 + 7 * 3 = 37 is expected. Reading the centre works
                // at either output size, because the area there is flat.
                EXPECT_NEAR(y, 16 + 7 * ((starts[i / 10] + i % 10) % 32), 4) << i;
            }
        }
        EXPECT_EQ(h.edlSrc()->getImage(50), nullptr);
        EXPECT_EQ(h.edlSrc()->getImage(-1), nullptr);
        qkzErrors().truncate(0);
    }
}

TEST(EDLPictures, KeyEntryShowsBlackWithItsRecord) {
    vantro::test::TempDir dir("edl_key");
    std::ofstream(dir / "list.edl") << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                    << vantro::test::fixturePath("pic_mark25.mpg") << " VA C " << tc25(10) << " "
                                    << tc25(20) << "\n"
                                    << vantro::test::fixturePath("pic_mark25.mpg") << " VA K " << tc25(40) << " "
                                    << tc25(50) << "\n";
    QKZ_EDL list(false, false);
    std::ifstream in(dir / "list.edl");
    ASSERT_TRUE(list.load(in));
    qkzErrors().truncate(0);
    QKZ_EDLYbrImgSrcHndle h = createEDLYbrImgSrc();
    h.edlSrc()->addEntries(list);
    ASSERT_EQ(h.edlSrc()->getNumFrames(), 20);
    // Set after addEntries(), so a failure it reports comes from pulling the picture and not from
    // adding the list.
    QKZ_ErrorMark mark;
    // Picture 15 lies in the second entry, the one of type K. It must come back as a black picture
    // and not as null, so the output keeps its length.
    QKZ_YbrImage* p = h.edlSrc()->getImage(15);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->yPlane[size_t(288) * p->codedWidth + 360], 0);
    ASSERT_TRUE(mark.failed());
    const std::vector<QKZ_ErrorRecord> r = qkzErrors().threadStack();
    bool found = false;
    // Searches the whole stack for message, class and operation, so the test does not depend on
    // where the record stands among others.
    for (const QKZ_ErrorRecord& e : r)
        found = found || (e.message == "Unknown transition type." && e.className == "EDLYbrImgSrc" &&
                          e.operation == "buildEntrySources");
    EXPECT_TRUE(found);
    mark.discard();
    // Going back to the first entry shows that the failed one did not stop the source. Picture 5
    // is frame 15, with luma 16 + 7 * 15 = 121.
    p = h.edlSrc()->getImage(5);
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->yPlane[size_t(288) * p->codedWidth + 360], 16 + 7 * 15, 4);
}

}  // namespace

namespace {

// A VA dissolve of 25 frames: the pictures run from A's markers through a mix into B's, the
// sound switches from A to B after 13 frames, and the counts hold.
TEST(RenderList, DissolvePicturesAndSound) {
    vantro::test::TempDir dir("render_dissolve");
    const std::string a = vantro::test::fixturePath("pic_mark25.mpg");
    const std::string b = vantro::test::fixturePath("pic_mark25i.mpg");
    // The first cut gives 50 pictures. The cut of no length names A's frame 75 as the outgoing
    // side of the dissolve, so A runs on from there while B comes in from its frame 50. B's entry
    // adds 50 pictures, 25 of them mixed.
    std::ofstream(dir / "list.edl") << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n"
                                    << a << " VA C " << tc25(25) << " " << tc25(75) << "\n"
                                    << a << " VA C " << tc25(75) << " " << tc25(75) << "\n"
                                    << b << " VA D 25 " << tc25(50) << " " << tc25(100) << "\n";
    int status = 0;
    const std::string out =
        run(std::string(VANTRO_RENDER_LIST) + " " + dir / "list.edl" + " " + dir / "o.y4m" + " " + dir / "o.wav", status);
    EXPECT_EQ(status, 0) << out;
    const Y4M y = readY4M(dir / "o.y4m");
    ASSERT_EQ(y.frames.size(), 100u);
    // Before the dissolve A's frames (Cr 64), after it B's (Cr 192); inside, Cr rises.
    for (int k = 0; k < 50; ++k) EXPECT_NEAR(marker(y.frames[size_t(k)], y.w, y.h).cr, 64, 6) << k;
    for (int k = 75; k < 100; ++k) {
        const Marker m = marker(y.frames[size_t(k)], y.w, y.h);
        EXPECT_NEAR(m.cr, 192, 6) << k;
        // B's frame 50 falls on picture 50, where the dissolve starts, so after the mix B's frame
        // number equals the picture number.
        EXPECT_EQ(m.number, 50 + k - 50) << k;
    }
    int previous = 0;
    for (int k = 50; k < 75; ++k) {
        const int cr = marker(y.frames[size_t(k)], y.w, y.h).cr;
        // The mix must move steadily towards B; a drop of 2 is allowed for coding noise. The
        // marker number is not checked here, because a blend of two markers decodes to neither
        // frame.
        EXPECT_GE(cr, previous - 2) << k;
        EXPECT_GE(cr, 58);
        EXPECT_LE(cr, 198);
        previous = cr;
    }
    // Picture 62 is near the middle, where an even mix of 64 and 192 would give 128. The wide
    // limits rule out a hard cut at either end without fixing the exact curve.
    EXPECT_GT(marker(y.frames[62], y.w, y.h).cr, 90);
    EXPECT_LT(marker(y.frames[62], y.w, y.h).cr, 170);
    const std::vector<int16_t> pcm = readWav(dir / "o.wav");
    // 100 pictures of 1920 samples in two channels. An assertion here, because the loops below
    // index up to this length.
    ASSERT_EQ(pcm.size(), size_t(100 * 1920 * 2));
    const Reference ra = snd_test::reference("pic_mark25.mpg");
    const Reference rb = snd_test::reference("pic_mark25i.mpg");
    // Turns a frame of the source into a sample index of its reference sound, rounded to nearest,
    // with 3600 ticks of 90 kHz per frame.
    auto refAt = [](const Reference& r, int64_t frame) {
        return ((r.videoStart + frame * 3600 - r.audioStart) * 48000 + 45000) / 90000;
    };
    int worst = 0;
    // The sound does not fade but switches 13 frames into the dissolve, so A plays for 50 + 13 =
    // 63 frames from its frame 25. The first channel alone is compared.
    for (int64_t s = 0; s < 63 * 1920; ++s)  // A 25..88
        worst = std::max(worst, std::abs(int(pcm[size_t(2 * s)]) - int(ra.at(refAt(ra, 25) + s, 0))));
    // B takes over at picture 63 with its own frame 63, not its first frame, so the sound stays in
    // step with the incoming pictures. The remaining 37 frames complete the 100.
    for (int64_t s = 0; s < 37 * 1920; ++s)  // B 63..100
        worst = std::max(worst, std::abs(int(pcm[size_t(2 * (63 * 1920 + s))]) - int(rb.at(refAt(rb, 63) + s, 0))));
    EXPECT_LE(worst, 2);
}

}  // namespace
