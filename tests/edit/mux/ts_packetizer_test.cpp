// The transport-stream packetizer on ffmpeg-made sources, 188- and 204-byte packets, judged by
// ffmpeg, ffprobe, mpeg2dec, tsreport and a packet walker of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "edit/audio/AudioSegmentSrc.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/mux/TSPacketizer.h"
#include "support/TempDir.h"
#include "ts_mux_support.h"

namespace {

using namespace vantro::test;

// Muxes real clips through the packetizer and lets independent readers judge the result. The
// parameterized test loads the source's audio, cuts its video unless the case is audio only, may
// do a short probing run to learn the needed rate, then runs the packetizer and closes the output
// before anything reads it. judgeTS compares decoded pictures, audio bytes, counters and declared
// streams with the source, then hands a 188-byte form of the stream to judgePackets, which checks
// packet times against the mux rate. The expected PIDs must stay in step with what configure sets.
auto factory = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };

// kOwnPCR puts the PCR on a PID that carries no stream, kUserPIDs changes the program number and
// all the PIDs, and kPadded keeps the default PIDs but runs at 2.5 times the needed rate.
enum Setting { kDefaults, kOwnPCR, kUserPIDs, kPadded };

// Format 7 means 204-byte packets and format 5 means 188. An audio-only case uses its in point for
// nothing but the test name.
struct Case {
    const char* source;
    int32_t format;
    Setting setting;
    int in, out;         // frames at 25 fps; out beyond the end copies to the end
    bool audioOnly = false;
};

// The text becomes part of the test name, so it must differ for each setting and survive the name
// filter. The default branch stands for kPadded.
const char* settingName(Setting s) {
    switch (s) {
        case kDefaults: return "defaults";
        case kOwnPCR: return "ownpcr";
        case kUserPIDs: return "userpids";
        default: return "rate25";
    }
}

// What the output must declare.
struct Expect {
    // By default the PCR travels on the video PID, so both are 0x11.
    int program = 1, pmt = 0x10, pcr = 0x11, video = 0x11, audio = 0x12;
};

Expect expectFor(Setting s, bool audioOnly) {
    Expect e;
    if (s == kOwnPCR) e.pcr = 0x100;
    // The order is program, PMT, PCR, video, audio, the same as the first five arguments of
    // setTSParameters in configure.
    if (s == kUserPIDs) e = Expect{7, 0x20, 0x31, 0x31, 0x41};
    // Without video, a PCR that shared the video PID moves to the audio: 0x11 becomes 0x12 by
    // default and 0x31 becomes 0x41 with user PIDs, while a PCR PID of its own, 0x100, stays.
    if (audioOnly && e.pcr == e.video) e.pcr = e.audio;
    return e;
}

// Runs as the hook in MuxSettings. The reference cast throws if the factory made another kind of
// packetizer, so a wrong type cannot pass unnoticed. kDefaults and kPadded change nothing here.
void configure(QKZ_Packetizer& p, Setting s) {
    auto& ts = dynamic_cast<QKZ_TSPacketizer&>(p);
    if (s == kOwnPCR) ts.setTSParameters(1, 0x10, 0x100, 0x11, 0x12, 0, 0.1);
    if (s == kUserPIDs) ts.setTSParameters(7, 0x20, 0x31, 0x31, 0x41, 0, 0.1);
}

// Stream types as the PMT codes them: 1 for MPEG-1 video, 2 for MPEG-2 video.
int videoTypeOf(const std::string& codec) { return codec == "mpeg1video" ? 1 : 2; }

// AC-3 is declared as 0x81 and MPEG audio as 3 or 4. Sampling rates under 32 kHz belong to the
// low-sampling-rate extension of MPEG-2, so 24000 gives 4 and 48000 gives 3.
int audioTypeOf(const SourceAudio& a, int sampleRate) {
    if (a.codec == "ac3") return 0x81;
    return sampleRate < 32000 ? 4 : 3;
}

void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The checks of one 188-byte stream (also a 204-byte one stripped of its tails): our walker
// and tsreport.
void judgePackets(const std::string& path, const TSWalk& w, const Expect& e, bool hasVideo, double rate,
                  double pcrInterval, const std::string& dir) {
    // A fatal assertion leaves just this function. The accesses to patAt[0] and pcrs.back() below
    // rely on these checks having passed.
    ASSERT_TRUE(w.ok) << w.why;
    ASSERT_FALSE(w.patAt.empty());
    // The rate must be that of the 188-byte form. At 6 Mbit/s a packet of 1504 bits lasts about
    // 0.25 ms.
    const double packetSeconds = 188.0 * 8.0 / rate;
    // The PAT opens the stream and repeats at most 100 ms of mux time and one packet apart.
    EXPECT_EQ(w.patAt[0], 0u);
    for (size_t i = 1; i < w.patAt.size(); ++i)
        EXPECT_LE(double(w.patAt[i] - w.patAt[i - 1]) * packetSeconds, 0.1 + packetSeconds + 1e-9) << "PAT " << i;
    EXPECT_EQ(w.program, e.program);
    EXPECT_EQ(w.pmtPID, e.pmt);
    EXPECT_EQ(w.pcrPID, e.pcr);
    // Every PCR is on the PCR PID and carries the mux time of its packet.
    ASSERT_FALSE(w.pcrs.empty());
    for (const auto& pcr : w.pcrs) {
        EXPECT_EQ(pcr.pid, e.pcr);
        // Packet index to bits, to seconds, to 27 MHz ticks: at 6 Mbit/s packet 1000 is due at
        // 6768000. The tolerance of two ticks covers rounding but no drift, so this also proves a
        // constant rate.
        const double want = double(pcr.index) * 188.0 * 8.0 / rate * 27.0e6;
        ASSERT_NEAR(double(pcr.value), want, 2.0) << "PCR of packet " << pcr.index;
    }
    for (size_t i = 1; i < w.pcrs.size(); ++i)
        ASSERT_LE(double(w.pcrs[i].value - w.pcrs[i - 1].value) / 27.0e6, pcrInterval + 3 * packetSeconds + 1e-9)
            << "PCR gap before packet " << w.pcrs[i].index;
    // The last PCR lies within an interval of the end.
    EXPECT_LE(double(w.packets - 1 - w.pcrs.back().index) * packetSeconds, pcrInterval + 3 * packetSeconds);
    // Each PES arrives before it is decoded.
    for (const auto& p : w.pes) {
        // A negative stamp means the PES header has none, so there is no decoding time to compare.
        if (p.pts < 0) continue;
        // A PES without a DTS is decoded at its PTS.
        const int64_t decode = p.dts >= 0 ? p.dts : p.pts;
        const double arrival = double(p.index) * packetSeconds * 90000.0;
        EXPECT_GT(double(decode), arrival) << "PES at packet " << p.index << " PID " << p.pid;
    }
    (void)hasVideo;

    // The same from tstools: the PAT at byte 0 and then at most 100 ms and one packet apart;
    // tsinfo names the program, its PMT PID and the PCR PID.
    const std::vector<int64_t> pats = tsreportPacketOffsets(path, 0);
    ASSERT_FALSE(pats.empty());
    EXPECT_EQ(pats[0], 0);
    EXPECT_EQ(pats.size(), w.patAt.size());
    // These offsets are bytes, unlike the packet indexes in patAt, so a factor of 8 is enough to
    // get bits.
    for (size_t i = 1; i < pats.size(); ++i)
        EXPECT_LE(double(pats[i] - pats[i - 1]) * 8.0 / rate, 0.1 + packetSeconds + 1e-9) << "PAT " << i;
    const TSInfo info = tsinfoProgram(path);
    EXPECT_EQ(info.program, e.program);
    EXPECT_EQ(info.pmtPID, e.pmt);
    EXPECT_EQ(info.pcrPID, e.pcr);

    // The PAT and PMT PIDs go in first and are skipped in the loop so that they aren't listed
    // twice. Null packets, PID 0x1FFF, belong to no stream and are left out.
    std::vector<int> pids{0, e.pmt};
    for (const auto& [pid, n] : w.perPID)
        if (pid != 0 && pid != e.pmt && pid != 0x1FFF) pids.push_back(pid);
    const std::string report = tsreportBuffering(path, pids, dir);
    EXPECT_NE(report.find("Bad (>.1s) gaps: 0"), std::string::npos) << report;
    // Here a failed search is the pass, the reverse of the check above.
    EXPECT_EQ(report.find("###"), std::string::npos) << report;
    EXPECT_NEAR(reportNumber(report, "Overall stream rate="), rate, rate * 1e-4) << report;
    // The report gives this gap in 90 kHz ticks, so the bound is scaled to match.
    EXPECT_LE(reportNumber(report, "Max gap: "), (pcrInterval + 3 * packetSeconds) * 90000.0) << report;
    EXPECT_GE(reportNumber(report, "Linear PCR prediction errors: min="), -1.0) << report;
    // The search for "max=" starts at the prediction-error text, so that an earlier "max=" in the
    // report isn't read instead.
    EXPECT_LE(reportNumber(report, "max=", report.find("Linear PCR prediction errors")), 1.0) << report;
    // Every stream's PES leaves before its decoding time.
    for (size_t at = report.find("Minimum difference was"); at != std::string::npos;
         at = report.find("Minimum difference was", at + 1))
        EXPECT_GT(reportNumber(report, "Minimum difference was", at), 0.0) << report.substr(at, 80);
}

// A null cut means audio only: the picture checks are skipped and the whole audio file is
// expected. The mux rate in r counts the bits of the packet size written, tails included.
void judgeTS(const Case& c, const std::string& path, const Cut* cut, const SourceAudio& audio, int sampleRate,
             const MuxRunResult& r, const QKZ_TSPacketizer::Counts& counts, const std::vector<std::string>& sourceHashes,
             const std::string& dir, double pcrInterval) {
    const Expect e = expectFor(c.setting, c.audioOnly);
    int status = 0;
    // Standard error is captured, so any complaint from the demuxer or decoders makes the text
    // non-empty. The exit status is checked as well.
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    // The order of the redirections matters: standard error goes to the captured pipe first, then
    // the packet list is discarded. Swapped, the warnings would be lost too.
    EXPECT_EQ(sh("ffprobe -v warning -show_packets '" + path + "' 2>&1 >/dev/null"), "");
    // The program as ffprobe reads it.
    EXPECT_EQ(probeValue(path, "program=program_num,pmt_pid,pcr_pid"),
              std::to_string(e.program) + "," + std::to_string(e.pmt) + "," + std::to_string(e.pcr));

    if (cut) {
        const std::string es = path + ".m2v";
        sh("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v:0 -c copy -f mpeg2video '" + es + "'");
        const std::string decoded = sh("mpeg2dec -o null '" + es + "' 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(decoded.find(std::to_string(r.videoUnits) + " frames decoded"), std::string::npos) << decoded;
        const auto hashes = frameHashes(path);
        EXPECT_EQ(int(hashes.size()), r.videoUnits);
        EXPECT_EQ(r.videoUnits, cut->frames);
        // Fatal, because the loop below indexes the source hashes from firstFrame onward.
        ASSERT_LE(size_t(cut->firstFrame) + hashes.size(), sourceHashes.size());
        for (size_t i = 0; i < hashes.size(); ++i)
            ASSERT_EQ(hashes[i], sourceHashes[size_t(cut->firstFrame) + i]) << "output frame " << i;
        const auto vp = probePackets(path, "v:0");
        ASSERT_EQ(int(vp.size()), r.videoUnits);
        // Pictures come in decoding order, so stamps rise by exactly one frame period, 3600 ticks
        // at 25 fps, with no gap or repeat.
        for (size_t i = 1; i < vp.size(); ++i) EXPECT_EQ(vp[i].dts - vp[i - 1].dts, int64_t(cut->period)) << i;
        // The first picture is decoded one period before the video start time that the run
        // reports.
        EXPECT_EQ(vp[0].dts, r.videoStart - int64_t(cut->period));
    }
    // The audio bytes are the span's frames (the whole file without video).
    const std::string outAudio = path + ".a." + audio.codec;
    sh("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:a:0 -c copy -f " + audio.codec + " '" + outAudio + "'");
    const Bytes want = cut ? spanAudioBytes(audio, *cut) : audio.es;
    // Two empty byte strings would compare equal and hide a missing stream.
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(readFile(outAudio) == want) << "audio bytes differ from the span's frames";
    const auto ap = probePackets(path, "a:0");
    // Stamps are whole ticks while the frame length may not be: 1152 samples at 44.1 kHz last
    // 2351.02 ticks. One tick of tolerance covers that.
    for (size_t i = 1; i < ap.size(); ++i) EXPECT_NEAR(double(ap[i].pts - ap[i - 1].pts), audio.ticks, 1.0) << i;

    const Bytes file = readFile(path);
    const size_t packetSize = c.format == 7 ? 204 : 188;
    const TSWalk w = walkTS(file, packetSize);
    ASSERT_TRUE(w.ok) << w.why;
    // The counters make the file.
    EXPECT_EQ(int64_t(file.size()), r.bytesWritten);
    // psi counts PAT and PMT pairs, so it stands for two packets.
    EXPECT_EQ((counts.video + counts.audio + counts.privateData + counts.pcrOnly + counts.null + 2 * counts.psi) *
                  int64_t(packetSize),
              int64_t(file.size()));
    // The walker has no entry for a PID it did not meet, and at() would throw, so a stream without
    // null packets is read as 0.
    EXPECT_EQ(w.perPID.count(0x1FFF) ? w.perPID.at(0x1FFF) : 0, counts.null);
    EXPECT_EQ(w.perPID.at(0), counts.psi);
    // The streams of the PMT.
    std::map<int, int> types;
    if (cut) types[e.video] = videoTypeOf(probeValue(path, "stream=codec_name", "v:0"));
    types[e.audio] = audioTypeOf(audio, sampleRate);
    // Comparing whole maps also catches a stream that is declared but not expected.
    EXPECT_EQ(w.streamTypes, types);
    if (c.setting == kOwnPCR) {
        EXPECT_GT(counts.pcrOnly, 0);
        // The separate PCR PID carries PCR-only packets and nothing else.
        EXPECT_EQ(w.perPID.at(e.pcr), counts.pcrOnly);
    }

    if (c.format == 7) {
        const std::string stripped = dir + "/stripped.ts";
        const Bytes s = strip204(file);
        writeBytes(stripped, s);
        // Stripping 16 bytes from each packet leaves its duration unchanged, so the rate falls by
        // 188/204: 10.2 Mbit/s becomes 9.4.
        judgePackets(stripped, walkTS(s, 188), e, cut != nullptr, r.muxRate * 188.0 / 204.0, pcrInterval, dir);
    } else {
        judgePackets(path, w, e, cut != nullptr, r.muxRate, pcrInterval, dir);
    }
}

class TransportMux : public ::testing::TestWithParam<Case> {};

TEST_P(TransportMux, JudgedByOutsideTools) {
    const Case c = GetParam();
    TempDir dir("tsmux");
    const std::string source = fixturePath(c.source);
    const SourceAudio audio = loadAudio(source, dir.path());
    ASSERT_FALSE(audio.frames.empty());
    const int sampleRate = std::atoi(probeValue(source, "stream=sample_rate", "a:0").c_str());
    std::vector<std::string> sourceHashes;
    Cut cut;
    QKZ_VidSegSrcHndle video;
    QKZ_AudSegSrcHndle audioHandle;
    if (c.audioOnly) {
        TimeCode end;
        // One hour, 90000 frames, as the out point: it is meant to lie past the end, since judgeTS
        // expects the audio of the whole file.
        end.fromFrames(25 * 3600, 25.0f, false);
        audioHandle = createAudioSegSrc(source, 0, TimeCode(), end, nullptr, 0);
    } else {
        sourceHashes = frameHashes(source);
        cut = makeCut(source, 25.0f, c.in, c.out, &audio);
        video = cut.videoHandle;
        audioHandle = cut.audioHandle;
    }
    const std::string out = dir / (c.format == 7 ? "out.t204" : "out.ts");
    MuxSettings s;
    // AC-3 travels in PES packets of private stream 1, whose stream id is 0xBD.
    if (audio.codec == "ac3") s.audioStreamId = 0xBD;
    s.configure = [&](QKZ_Packetizer& p) { configure(p, c.setting); };
    QKZ_TSPacketizer::Counts counts;
    double pcrInterval = 0, needed = 0;
    auto make = [&](int32_t format, QKZ_RawWtBS* o) { return createPacketizer(format, o); };
    // Set before both runs, so an error in the probing run fails the test too.
    QKZ_ErrorMark mark;
    MuxRunResult r;
    {
        auto file = std::make_unique<QKZ_RawWtBS>(out);
        std::unique_ptr<QKZ_Packetizer> p = make(c.format, file.get());
        if (c.setting == kPadded) {
            // A first run finds the needed rate; the second gives 2.5 times it.
            TempDir probe("tsprobe");
            QKZ_RawWtBS scratch(probe / "x.ts");
            std::unique_ptr<QKZ_Packetizer> q = make(c.format, &scratch);
            // The probing run gets sources of its own, so the real run starts with handles that
            // nothing has read from.
            Cut again = c.audioOnly ? Cut() : makeCut(source, 25.0f, c.in, c.out, &audio);
            TimeCode end;
            end.fromFrames(25 * 3600, 25.0f, false);
            QKZ_AudSegSrcHndle a2 = c.audioOnly ? createAudioSegSrc(source, 0, TimeCode(), end, nullptr, 0)
                                                : again.audioHandle;
            MuxSettings once = s;
            // The needed rate is known after the first few calls, so the run needn't reach the
            // end.
            once.maxCalls = 3;
            const MuxRunResult first = runMux(*q, again.videoHandle, a2, once);
            needed = first.neededRate;
            ASSERT_GT(needed, 0.0);
            // A need of 4 Mbit/s, for example, gives 10, leaving about 60 % of the packets null.
            s.muxRate = 2.5 * needed;
        }
        r = runMux(*p, video, audioHandle, s);
        auto& ts = dynamic_cast<QKZ_TSPacketizer&>(*p);
        // The counters and the interval live in the packetizer and must be copied before it is
        // destroyed.
        counts = ts.counts();
        pcrInterval = ts.getPCRInterval();
        // The packetizer was given the raw file pointer, so it goes first. The file object follows
        // at the end of the scope, before the tools open the path.
        p.reset();
    }
    ASSERT_TRUE(r.ok) << lastError();
    EXPECT_FALSE(mark.failed()) << lastError();
    if (c.setting == kPadded) {
        EXPECT_NEAR(r.muxRate, 2.5 * needed, 1.0);
        EXPECT_GT(counts.null, (counts.video + counts.audio) / 2) << "mostly null packets";
    }
    judgeTS(c, out, c.audioOnly ? nullptr : &cut, audio, sampleRate, r, counts, sourceHashes, dir.path(), pcrInterval);
}

// Frames 50 to 150 are seconds 2 to 6 at 25 fps. Across the rows, both packet sizes and all four
// settings occur.
INSTANTIATE_TEST_SUITE_P(
    Sources, TransportMux,
    ::testing::Values(Case{"mx_cbr.mpg", 5, kDefaults, 50, 150}, Case{"mx_cbr.mpg", 7, kDefaults, 0, 100000},
                      Case{"mx_cbr.mpg", 5, kOwnPCR, 0, 100000}, Case{"mx_cbr.mpg", 7, kUserPIDs, 50, 150},
                      Case{"mx_cbr.mpg", 5, kPadded, 50, 150}, Case{"mx_m1.mpg", 5, kDefaults, 0, 100000},
                      Case{"mx_m1.mpg", 7, kOwnPCR, 50, 150}, Case{"mx_ac3.vob", 5, kUserPIDs, 0, 100000},
                      Case{"mx_ac3.vob", 7, kDefaults, 50, 150}, Case{"ps2.mpg", 5, kDefaults, 0, 100000},
                      Case{"ps2.mpg", 7, kOwnPCR, 0, 100000}, Case{"ts_wrap.ts", 5, kDefaults, 0, 100000},
                      Case{"ts_wrap.ts", 7, kUserPIDs, 0, 100000}, Case{"a48.mp2", 5, kDefaults, 0, 0, true},
                      Case{"a48.mp2", 7, kOwnPCR, 0, 0, true}, Case{"a48.mp2", 5, kPadded, 0, 0, true},
                      Case{"mx_lsf.mp2", 5, kDefaults, 0, 0, true}, Case{"mx_lsf.mp2", 7, kUserPIDs, 0, 0, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // The first row becomes "mx_cbr_mpg_f5_defaults_50". The out point isn't part of the name,
        // so two rows that differ only there would clash, and gtest wants unique names.
        std::string name = std::string(info.param.source) + "_f" + std::to_string(info.param.format) + "_" +
                           settingName(info.param.setting) + "_" + std::to_string(info.param.in);
        // gtest accepts letters, digits and underscores in a name. The cast matters because
        // isalnum is undefined for negative char values.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
