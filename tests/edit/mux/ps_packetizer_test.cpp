// The program-stream packetizer on ffmpeg-made sources: MPEG-2 program streams, MPEG-1 system
// streams, VCD and VOB, judged by ffmpeg, ffprobe, psreport and a pack walker of our own.
#include <cctype>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "edit/mux/PSPacket.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/PacketizerFactory.h"
#include "program_mux_support.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

// Cuts fixture files to frame spans, multiplexes each span into a program stream and compares the
// result with its source through outside decoders and a walk of the packs. Each Case drives one
// run of the parameterised test, which loads the audio, hashes the source pictures, makes the cut
// and writes the file before judgeOutput examines it. Expected content comes from the source
// hashes and the span's audio frames, while the run's own result supplies the picture count, start
// time and pack rate.
auto factory = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };

struct Case {
    const char* source;
    int32_t format;
    float rate;
    int in, out;  // frames; out beyond the end copies to the end
};

std::string describe(const Case& c) {
    return std::string(c.source) + " format " + std::to_string(c.format) + " frames " + std::to_string(c.in) + "-" +
           std::to_string(c.out);
}

// Sector of a format as the packs must carry it.
size_t sectorOf(int32_t format) { return format == 8 ? 2048 : 2324; }

// The whole judgement of one program-stream output.
void judgeOutput(const Case& c, const std::string& path, const Cut& cut, const SourceAudio& audio,
                 const MuxRunResult& r, const std::vector<std::string>& sourceHashes) {
    const bool vcd = c.format == 6;
    const double period = cut.period;
    // Strict decoding, every picture written.
    int status = 0;
    // With errors as the only log level and stderr merged into stdout, any text at all means a
    // decoding fault.
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    // mpeg2dec on the video the file carries decodes every picture.
    const std::string es = path + ".m2v";
    // Stream copy keeps the coded pictures untouched, so mpeg2dec judges the bytes that were
    // multiplexed.
    sh("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v:0 -c copy -f mpeg2video '" + es + "'");
    const std::string decoded = sh("mpeg2dec -o null '" + es + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(decoded.find(std::to_string(r.videoUnits) + " frames decoded"), std::string::npos) << decoded;
    const auto hashes = frameHashes(path);
    EXPECT_EQ(int(hashes.size()), r.videoUnits);
    EXPECT_EQ(r.videoUnits, cut.frames);
    // Fatal, because the loop below indexes the source hashes from firstFrame onwards.
    ASSERT_LE(size_t(cut.firstFrame) + hashes.size(), sourceHashes.size());
    for (size_t i = 0; i < hashes.size(); ++i)
        ASSERT_EQ(hashes[i], sourceHashes[size_t(cut.firstFrame) + i]) << "output frame " << i;

    // The audio bytes are the span's frames.
    const std::string outAudio = path + ".a." + audio.codec;
    sh("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:a:0 -c copy -f " + audio.codec + " '" + outAudio + "'");
    const Bytes want = spanAudioBytes(audio, cut);
    // Guards the comparison below: an empty expectation would match an empty extraction.
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(readFile(outAudio) == want) << "audio bytes differ from the span's frames";

    // Timing.
    const auto vp = probePackets(path, "v:0");
    ASSERT_EQ(int(vp.size()), r.videoUnits);
    int64_t firstVideoPTS = INT64_MAX;
    for (size_t i = 0; i < vp.size(); ++i) {
        // A picture that begins in a packet after a held-back one carries no stamp of its own.
        if (vp[i].pts != INT64_MIN) {
            EXPECT_GE(vp[i].pts, vp[i].dts) << "picture " << i;
            firstVideoPTS = std::min(firstVideoPTS, vp[i].pts);
        }
        if (i > 0) {
            // The period counts 90 kHz ticks, so pictures at 25 per second lie 3600 apart and at
            // 30000/1001 they lie 3003 apart.
            EXPECT_EQ(vp[i].dts - vp[i - 1].dts, int64_t(period)) << "picture " << i;
        }
    }
    // Decoding starts one period before the earliest display time, which leaves room for picture
    // reordering.
    EXPECT_EQ(vp[0].dts, r.videoStart - int64_t(period));
    EXPECT_EQ(firstVideoPTS, r.videoStart);
    const auto ap = probePackets(path, "a:0");
    ASSERT_FALSE(ap.empty());
    // An audio frame need not last a whole number of ticks (1152 samples at 44.1 kHz take about
    // 2351.02), so rounded stamps may be off by one.
    for (size_t i = 1; i < ap.size(); ++i) EXPECT_NEAR(double(ap[i].pts - ap[i - 1].pts), audio.ticks, 1.0) << i;
    const auto span = spanFrames(audio, cut);
    // Time stamps in the stream have 33 bits, so a frame PTS of 2^33 + 5 is folded to 5 before the
    // difference is taken.
    const int64_t sourceOffset = timeStampDiff(QKZ_TimeStamp(audio.frames[span[0]].pts & ((int64_t(1) << 33) - 1)),
                                                QKZ_TimeStamp(cut.start));
    // Audio keeps its source distance from the first displayed picture, to within one audio frame.
    EXPECT_NEAR(double((ap[0].pts - firstVideoPTS) - sourceOffset), 0.0, audio.ticks);

    // psreport finds nothing wrong.
    const std::string report = sh("psreport " + std::string(c.format == 8 ? "" : "-nodvd ") + "'" + path + "' 2>&1");
    for (const std::string& l : lines(report)) {
        // Searching backwards from position 0 can match only there, so this tests for a prefix;
        // the next check looks anywhere in the line.
        EXPECT_NE(l.rfind("!!!", 0), 0u) << l;
        EXPECT_EQ(l.find("###"), std::string::npos) << l;
    }
    if (c.format == 8) {
        EXPECT_NE(report.find("AC3, index  0"), std::string::npos) << report;
    }

    // Packs: one sector each, the SCR advancing by the sector's time at the stated rate.
    const Bytes file = readFile(path);
    bool ok = false, ended = false;
    std::string why;
    const auto packs = walkPacks(file, ok, ended, why);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(ended, !vcd) << "program end code";
    const size_t sector = sectorOf(c.format);
    for (size_t i = 0; i < packs.size(); ++i) {
        ASSERT_EQ(packs[i].size, sector) << "pack " << i;
        if (i == 0) continue;
        // The pack's rate field counts units of 400 bit/s: 3528 stands for 1,411,200 bit/s.
        const double rate = double(packs[i - 1].muxRate) * 400.0;
        // MPEG-2 packs carry the SCR in 27 MHz units, MPEG-1 packs in 90 kHz units.
        const double clock = packs[i].mpeg2 ? 27.0e6 : 90000.0;
        // VCD sectors play at 75 per second, hence 90000 / 75 = 1200 ticks; the rate formula would
        // give about 1185.7 for 2324 bytes at 3528. For VOB at 10,080,000 bit/s it gives 2048 * 8
        // / 10,080,000 * 27,000,000, about 43,885.7.
        const double step = vcd ? 1200.0 : double(sector) * 8.0 / rate * clock;
        EXPECT_NEAR(double(packs[i].scr - packs[i - 1].scr), step, 1.0) << "pack " << i;
    }
    if (vcd) {
        for (const Pack& p : packs) EXPECT_EQ(p.muxRate, 3528u);
    } else {
        for (const Pack& p : packs) EXPECT_EQ(int64_t(p.muxRate) * 400, r.packRate);
    }
}

class ProgramMux : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramMux, CutsAndWholeFilesJudgedByOutsideTools) {
    const Case c = GetParam();
    SCOPED_TRACE(describe(c));
    TempDir dir("psmux");
    const std::string source = fixturePath(c.source);
    const SourceAudio audio = loadAudio(source, dir.path());
    ASSERT_FALSE(audio.frames.empty());
    const auto sourceHashes = frameHashes(source);
    Cut cut = makeCut(source, c.rate, c.in, c.out, &audio);
    const std::string out = dir / "out.mpg";
    QKZ_ErrorMark mark;
    MuxSettings s;
    // AC-3 travels in private stream 1, whose id is 0xBD; the other formats keep the default id.
    if (c.format == 8) s.audioStreamId = 0xBD;
    const MuxRunResult r = muxToFile(out, c.format, cut.videoHandle, cut.audioHandle, s, factory);
    // Fatal, since judgeOutput needs a finished file to read.
    ASSERT_TRUE(r.ok) << lastError();
    EXPECT_FALSE(mark.failed());
    judgeOutput(c, out, cut, audio, r, sourceHashes);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProgramMux,
                         ::testing::Values(Case{"mx_cbr.mpg", 4, 25.0f, 50, 150}, Case{"mx_cbr.mpg", 4, 25.0f, 0, 100000},
                                           Case{"ps2.mpg", 4, 25.0f, 0, 100000},
                                           Case{"mx_m1.mpg", 3, 25.0f, 50, 150}, Case{"mx_m1.mpg", 3, 25.0f, 0, 100000},
                                           Case{"vcd.mpg", 6, 25.0f, 0, 100000},
                                           Case{"mx_ntsc_vcd.mpg", 6, float(30000.0 / 1001.0), 60, 180},
                                           Case{"mx_ac3.vob", 8, 25.0f, 50, 150}, Case{"two.vob", 8, 25.0f, 0, 100000},
                                           // A source whose clock wraps past 2^33 inside the span.
                                           Case{"ts_wrap.ts", 4, 25.0f, 0, 100000}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Test names must be unique, and out is not part of them: two cases
                             // that differ only in out or rate would collide.
                             std::string name = std::string(info.param.source) + "_f" + std::to_string(info.param.format) +
                                                "_" + std::to_string(info.param.in);
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "mx_cbr.mpg" becomes "mx_cbr_mpg". The cast matters because isalnum
                             // is undefined for negative char values.
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
