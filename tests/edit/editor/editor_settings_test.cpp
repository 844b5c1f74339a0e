// The editor's settings and warm-up: refusals with their exact texts, the rate rounding, the
// format changes an AC-3 source and the transport-stream settings make, KLV carried into a
// transport stream, and the rates and buffer sizes every output sequence header declares.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "edit/editor/Editor.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// Every value a sequence header field takes in the output's video (trace_headers).
std::set<int> headerValues(const std::string& file, const std::string& field) {
    const std::string out = run("ffmpeg -nostdin -v trace -i " + quote(file) +
                                " -map 0:v:0 -c copy -bsf:v trace_headers -f null - 2>&1 | grep ' " + field + " '");
    std::set<int> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.rfind('=');
        if (eq != std::string::npos) values.insert(std::stoi(line.substr(eq + 1)));
    }
    return values;
}

// The KLV bytes a list's entries hold, each entry read by a source of its own over its times
// from source; empty when the list or a source fails.
std::vector<uint8_t> klvOfEntries(const TempDir& dir, const std::string& text, const std::string& source) {
    std::ofstream(dir / "k.edl") << text;
    QKZ_EDL edl(true, true);
    std::ifstream in(dir / "k.edl");
    if (!edl.load(in)) return {};
    std::vector<uint8_t> bytes;
    for (int i = 0; i < edl.getNumEntries(); ++i) {
        const QKZ_EDLEntry* e = edl.getEntry(i);
        if (e == nullptr) return {};
        auto klv = createTSKLVSegSrc(source, e->srcIn, e->srcOut, nullptr);
        if (!klv->warmUp()) return {};
        while (klv->fill()) {
            bytes.insert(bytes.end(), klv->unitBuffer.get(), klv->unitBuffer.get() + klv->unitSize);
            klv->requestUnit();
        }
    }
    drain(qkzWarnings());
    return bytes;
}

TEST(EditorSettings, RoundBitRate) {
    struct {
        double rate;
        int32_t want;
    } table[] = {{1000000.0, 1000000}, {1000001.0, 1000400}, {0.0, 0}, {-5.0, 0}, {399.0, 400}, {1e12, 2147483600}};
    for (const auto& t : table) EXPECT_EQ(QKZ_Editor::roundBitRate(t.rate), t.want) << t.rate;
}

TEST(EditorSettings, SettersAndNames) {
    drain(qkzErrors());
    QKZ_Editor e(7);
    e.setOutputVideoBitRate(399);
    const auto errors = drain(qkzErrors());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Can't set Video Bitrate to be less than 400. Value is 399");
    EXPECT_EQ(errors[0].className, "Editor");
    EXPECT_EQ(errors[0].operation, "setOutputVideoBitRate");
    EXPECT_STREQ(e.getOutputFormatName(), "MPEG-2 Transport 204 Stream");
    e.setTSParameters(5, 0x20, 0x21, 0x21, 0x22, 0x23, 5.0f);
    EXPECT_EQ(e.getOutputFormat(), 5);
    const char* names[] = {"UNKNOWN", "Audio-Only Stream", "Video-Only Stream", "MPEG-1 Systems Stream",
                           "MPEG-2 Program Stream", "MPEG-2 Transport Stream", "VCD", "MPEG-2 Transport 204 Stream",
                           "VOB", "UNKNOWN"};
    for (int f = 0; f <= 9; ++f) EXPECT_STREQ(QKZ_Editor::outputFormatName(f), names[f]) << f;
}

// Refusals at warm-up, each from a list that passes the checks before it; nothing is written.
TEST(EditorSettings, WarmUpRefusals) {
    TempDir dir("edrefuse");
    const std::string mark = fixturePath("pic_mark25.mpg");
    const std::string tcc = "# TCC FRAME RATE = 25\n";
    struct Case {
        const char* name;
        std::string list;
        Settings settings;
        const char* message;
    } cases[] = {
        {"vcd frequency", listText({{mark, "10", "40"}}), settings(6, 1),
         "Can't generate VCD with an audio sampling frequency of 48000 , must be 44100"},
        {"vcd layer", listText({{fixturePath("fl_l1_384.mp1"), "0", "20", "A"}}, tcc), settings(6, 1),
         "Can't generate VCD with an audio layer of LAYER_I , must be LAYER_II"},
        {"vcd mode", listText({{fixturePath("gl2b_44_320_m.mp2"), "0", "20", "A"}}, tcc), settings(6, 1),
         "Can't generate VCD with an audio mode of SINGLE_CHANNEL , must be STEREO, JOINT_STEREO or DUAL_CHANNEL"},
        {"vcd no video", listText({{fixturePath("a44_128.mp2"), "0", "20", "A"}}, tcc), settings(6, 1),
         "Can't generate VCD with no Video content"},
        {"format 9", listText({{mark, "10", "40"}}), settings(9, 1), "Can't generate output format 9."},
        {"audio only without audio", listText({{mark, "10", "40", "V"}}), settings(1, 1),
         "Nothing to write: the edit has no audio for an audio-only output."},
        {"video only without video", listText({{fixturePath("a48.mp2"), "0", "20", "A"}}, tcc), settings(2, 1),
         "Nothing to write: the edit has no video for a video-only output."},
        {"mpeg-2 into mpeg-1", listText({{mark, "10", "40"}}), settings(3, 1),
         "Cannot packetize MPEG-2 into MPEG-1 Systems Stream"},
        {"mpeg-2 into mpeg-1 gop", listText({{mark, "10", "40"}}), settings(3, 2),
         "Cannot repacketize MPEG-2 into MPEG-1 Systems Stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "out.mpg";
        const Result r = runEdit(dir, c.list, out, c.settings);
        ASSERT_TRUE(r.loaded) << r.errorText();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.errorsHave(c.message)) << r.errorText();
        EXPECT_FALSE(exists(out));
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
    }
}

// The VCD rate ceiling and the rate a /bitrate option gives every header.
TEST(EditorSettings, VideoRatesAreRoundedOnce) {
    TempDir dir("edrates");
    struct Case {
        int format;
        const char* source;
        int32_t bitRate;
        int32_t wantRate;
    } cases[] = {{6, "ed_vcd.mpg", 1152400, 1151600}, {6, "ed_vcd.mpg", 1152000, 1152000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitRate);
        Settings s = settings(c.format, 2);
        s.configure = [&](QKZ_Editor& e) { e.setOutputVideoBitRate(c.bitRate); };
        const Result r = runEdit(dir, listText({{fixturePath(c.source), "12", "36"}}), dir / "out.mpg", s);
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(r.outVidInfo.bitRate, c.wantRate);
        EXPECT_TRUE(r.logHas("Output Video bitrate: " + std::to_string(c.wantRate))) << r.logText();
    }
}

TEST(EditorSettings, HeadersDeclareOneRateAndOneBuffer) {
    TempDir dir("edheaders");
    const std::string mark = fixturePath("pic_mark25.mpg");
    {
        // /bitrate 4,000,399: bit_rate_value 10,000 (4,000,000 / 400) in every header.
        Settings s = settings(4, 2);
        s.configure = [](QKZ_Editor& e) { e.setOutputVideoBitRate(4000399); };
        const std::string out = dir / "rate.mpg";
        const Result r = runEdit(dir, listText({{mark, "12", "48"}}), out, s);
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(headerValues(out, "bit_rate_value"), std::set<int>{10000});
        EXPECT_EQ(strictDecode(out), "");
    }
    {
        // /vbvbufsize 229,377 bytes: 112 units of 2048 bytes in every header.
        Settings s = settings(4, 2);
        s.configure = [](QKZ_Editor& e) { e.setVBVBufferSize(229377); };
        const std::string out = dir / "vbv.mpg";
        const Result r = runEdit(dir, listText({{mark, "12", "48"}, {mark, "100", "130"}}), out, s);
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(headerValues(out, "vbv_buffer_size_value"), std::set<int>{112});
        EXPECT_EQ(strictDecode(out), "");
    }
    {
        // The aspect override in every header of a copy.
        Settings s = settings(4, 2);
        s.configure = [](QKZ_Editor& e) { e.setAspectRatio(3); };
        const std::string out = dir / "aspect.mpg";
        const Result r = runEdit(dir, listText({{mark, "12", "48"}, {mark, "100", "130"}}), out, s);
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(headerValues(out, "aspect_ratio_information"), std::set<int>{3});
        EXPECT_EQ(strictDecode(out), "");
    }
}

// A source whose headers state no rate (ffmpeg's all-ones value) is copied as it is: the
// pictures unchanged, every header declaring the buffer of the model at the measured rate (not
// the source's own, nor the 1,600 units of 104,857,200 bit/s), and the multiplex planned at the
// pictures' rate, not at the file's mean, which holds the sound as well: a program stream stays
// within a fifth of the span's share of the source (it came to 1.3 times the share before).
TEST(EditorSettings, UnstatedSourceRateIsKeptAndMeasured) {
    TempDir dir("edabr");
    const std::string source = fixturePath("ed_abr.mpg");
    // The source's own buffer differs from the model's, so the headers show whose they carry. A
    // transport stream's packets cost more than a program stream's (4 header bytes in 188, the
    // tables and the clock): planned at the file's mean it came to 1.5 times the share, at the
    // pictures' rate it comes to 1.33.
    ASSERT_EQ(headerValues(source, "vbv_buffer_size_value").count(112), 0u);
    const std::vector<std::string> src = frameSums(source);
    struct Case {
        int format;
        const char* name;
        double bound;  // of the output's size against the span's share of the source
    } cases[] = {{4, "out.mpg", 1.2}, {5, "out.ts", 1.4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / c.name;
        const Result r = runEdit(dir, listText({{source, "24", "96"}}), out, settings(c.format, 2));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_GT(r.modelBitRate, 1000000);
        EXPECT_LT(r.modelBitRate, 15000000);
        EXPECT_EQ(r.modelBitRate % 400, 0);
        EXPECT_EQ(headerValues(out, "bit_rate_value"), std::set<int>{0x3FFFF});
        EXPECT_EQ(headerValues(out, "vbv_buffer_size_value"), std::set<int>{112});
        // Pictures as the source's.
        const std::vector<std::string> got = frameSums(out);
        const std::vector<Marker> m = markers(out);
        ASSERT_EQ(got.size(), m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            if (i < 3) continue;  // the B pictures before the first I picture lose their reference
            ASSERT_LT(size_t(m[i].n), src.size());
            EXPECT_EQ(got[i], src[size_t(m[i].n)]) << "frame " << m[i].n;
        }
        const double share = double(readFile(source).size()) * double(m.size()) / 150.0;
        EXPECT_LE(double(readFile(out).size()), c.bound * share);
    }
}

// AC-3 turns an MPEG-2 program stream into a VOB with the audio in private stream 1.
TEST(EditorSettings, AC3MakesAVOB) {
    TempDir dir("edac3");
    int format = 0;
    int audioId = 0;
    Settings s = settings(4, 2);
    s.inspect = [&](QKZ_Editor& e) {
        format = e.getOutputFormat();
        audioId = e.audioStreamId;
    };
    const Result r = runEdit(dir, listText({{fixturePath("ed_ac3.vob"), "12", "48"}}), dir / "out.mpg", s);
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(format, 8);
    EXPECT_EQ(audioId, 0xBD);
}

// KLV of a transport stream carried into a transport stream: exactly the items of the span; the
// private rate is padded to 15,000 bit/s when none was given, and a given 20,000 stays.
TEST(EditorSettings, KLVIsCarriedIntoTransportStreams) {
    TempDir dir("edklv");
    const std::string source = fixturePath("sf_vaklv.ts");
    const std::string text = listText({{source, "10", "40"}});
    // The items the span holds, read by a source of its own over the entry's times.
    const std::vector<uint8_t> want = klvOfEntries(dir, text, source);
    ASSERT_FALSE(want.empty());
    for (int32_t given : {0, 20000}) {
        SCOPED_TRACE(given);
        const std::string out = dir / (given ? "b.ts" : "a.ts");
        Settings s = settings(5, 1);
        QKZ_Editor::Setting<int32_t> planned;
        s.configure = [&](QKZ_Editor& e) {
            if (given) e.privateBitRate = {true, given};
        };
        s.inspect = [&](QKZ_Editor& e) { planned = e.privateBitRate; };
        const Result r = runEdit(dir, text, out, s);
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_EQ(planned.value, given ? 20000 : 15000);
        EXPECT_TRUE(planned.set);
        EXPECT_TRUE(r.logHas("OutputTSParams:  prog_num=1, pmt_PID=0x10, pcr_PID=0x11, vid_PID=0x11, aud_PID=0x12, "
                             "klv_PID=0x13, PSI_per_sec=10.000000"))
            << r.logText();
        EXPECT_TRUE(r.logHas("KLV stream items written = ")) << r.logText();
        const std::string data = dir / "klv.bin";
        run("ffmpeg -nostdin -v error -y -i " + quote(out) + " -map 0:d -c copy -f data " + quote(data));
        EXPECT_TRUE(readFile(data) == want) << "KLV bytes differ: " << readFile(data).size() << " vs " << want.size();
    }
}

}  // namespace

namespace {

// Two frame-accurate entries of one transport stream with KLV, the second only a few frames
// long: its pictures end while the first entry's KLV, sent behind the pictures, may still be
// draining. Each entry's KLV keeps its own span: the items of the first, then the second's.
TEST(EditorSettings, KLVOfEachEntryKeepsItsOwnSpan) {
    TempDir dir("edklv2");
    const std::string source = fixturePath("mx_klv.ts");
    struct Span {
        const char* in;
        const char* out;
    };
    for (const auto& spans : {std::vector<Span>{{"25", "100"}, {"175", "180"}},
                              std::vector<Span>{{"150", "225"}, {"50", "55"}}}) {
        std::vector<Cut> cuts;
        for (const Span& s : spans) cuts.push_back({source, s.in, s.out});
        const std::string text = listText(cuts);
        SCOPED_TRACE(text);
        const std::vector<uint8_t> want = klvOfEntries(dir, text, source);
        ASSERT_FALSE(want.empty());
        const std::string out = dir / "out.ts";
        const Result r = runEdit(dir, text, out, settings(5, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText();
        const std::string data = dir / "klv.bin";
        run("ffmpeg -nostdin -v error -y -i " + quote(out) + " -map 0:d -c copy -f data " + quote(data));
        EXPECT_TRUE(readFile(data) == want) << "KLV bytes differ: " << readFile(data).size() << " vs " << want.size();
    }
}

}  // namespace
