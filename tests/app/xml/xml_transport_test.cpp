// The user's path without the editor: an ffmpeg-made program stream cut and multiplexed by our
// transport-stream packetizer (188- and 204-byte packets), its description filled from the
// packetizer as the editor fills it, written to a file, and every value the document holds read
// back by xmllint and compared with what ffprobe, tsinfo, tsreport, ffmpeg's trace_headers and
// stat say about the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "app/xml/ClipListWriter.h"
#include "app/xml/XMLTarget.h"
#include "edit/editor/MpegDescription.h"
#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/mux/TSPacketizer.h"
#include "edit/mux/ts_mux_support.h"
#include "support/TempDir.h"
#include "xml_support.h"

namespace {

using namespace vantro::test;

struct Case {
    const char* source;
    int32_t format;
    bool indent;
    bool klv;  // the source's KLV goes along
};

// The description as the editor's fill makes it from the packetizer: PSI packets for the map's
// own entry, then the map's streams with the packets each PID carried.
MpegDescrImpl describe(const std::string& path, int32_t format, const MuxRunResult& r, const QKZ_TSPacketizer& ts,
                       const QKZ_VideoSegmentSrc& video, const TimeCode& start) {
    MpegDescrImpl d;
    d.numPictures = r.videoUnits;
    d.vidInfo.width = video.srcSequence.horizontal_size;
    d.vidInfo.height = video.srcSequence.vertical_size;
    d.vidInfo.frameRate = video.frameRate;
    d.vidInfo.gop0TimeCode = start;
    d.fileName = path;
    d.muxRate = d.streamRate = int32_t(r.muxRate);
    d.pcrPID = ts.getPCRPID();
    d.programNumber = ts.getProgramNumber();
    d.transportStreamId = 0;  // the packetizer's PAT
    const int32_t size = format == 7 ? 204 : 188;
    const auto& n = ts.counts();
    auto rate = [&](int64_t packets) {
        return MpegDescrImpl::averageBitRate(packets, size, d.numPictures, d.vidInfo.frameRate);
    };
    // PCR-only packets ride the PCR PID, here the video's.
    const int64_t videoPackets = n.video + (ts.getPCRPID() == ts.getVideoPID() ? n.pcrOnly : 0);
    auto role = [&](int32_t pid) { return pid == d.pcrPID ? Component::kRolePCR : Component::kRoleOther; };
    d.addComponent(2, Component::kRolePMT, ts.getPMTPID(), rate(2 * n.psi));
    d.addComponent(2, role(ts.getVideoPID()), ts.getVideoPID(), rate(videoPackets));
    d.addComponent(3, role(ts.getAudioPID()), ts.getAudioPID(), rate(n.audio));
    if (ts.getPrivateWriter()) d.addComponent(6, role(ts.getPrivatePID()), ts.getPrivatePID(), rate(n.privateData));
    return d;
}

int number(const std::string& text) { return int(std::strtol(text.c_str(), nullptr, 0)); }

// Packets of one PID as tsreport counts them.
int64_t tsreportPackets(const std::string& path, int pid) {
    const std::string out = run("tsreport -justpid " + std::to_string(pid) + " " + shellWord(path) + " 2>&1");
    const size_t at = out.rfind("TS packets, ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 12);
}

std::string tc(int frames) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", frames / 90000, frames / 1500 % 60, frames / 25 % 60,
                  frames % 25);
    return buf;
}

class XMLOfTransportStream : public ::testing::TestWithParam<Case> {};

TEST_P(XMLOfTransportStream, ValuesAgreeWithOutsideTools) {
    const Case c = GetParam();
    TempDir dir("xmlts");
    const std::string source = fixturePath(c.source);
    const std::string out = dir / (c.format == 7 ? "out.t204" : "out.ts");
    const TimeCode start("01:00:00:00");

    MuxSettings s;
    s.startTimeCode = start;
    MpegDescrImpl d;
    {
        const SourceAudio audio = loadAudio(source, dir.path());
        Cut cut = makeCut(source, 25.0f, 50, 150, &audio);
        auto file = std::make_unique<QKZ_RawWtBS>(out);
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(c.format, file.get());
        if (c.klv) {
            s.priv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
            p->privateBitRate = 15000;
        }
        const MuxRunResult r = runMux(*p, cut.videoHandle, cut.audioHandle, s);
        ASSERT_TRUE(r.ok) << lastError();
        d = describe(out, c.format, r, dynamic_cast<QKZ_TSPacketizer&>(*p), *cut.video, start);
        p.reset();
        file.reset();
    }
    // As the editor does once the output is closed.
    ASSERT_TRUE(d.readFileStatus());

    const std::string xml = dir / "o.xml";
    std::ostringstream stdOut, errors;
    ASSERT_TRUE(qkz_xml::writeXMLDescription(d, xml, c.indent, out, {source}, stdOut, errors)) << errors.str();
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(stdOut.str(), "");
    ASSERT_EQ(xmllintComplaint(xml), "");
    auto get = [&](const std::string& expression) { return xpath(xml, expression); };

    // The counts below are taken on 188-byte packets.
    std::string counted = out;
    if (c.format == 7) {
        counted = dir / "stripped.ts";
        const Bytes b = strip204(readFile(out));
        writeText(counted, std::string(b.begin(), b.end()));
    }
    const double packetSize = c.format == 7 ? 204.0 : 188.0;

    // TSMux: the PAT's transport stream id, and the mux rate tsreport measures.
    const std::string info = run("tsinfo -v " + shellWord(counted) + " 2>&1");
    const size_t idAt = info.find("transport stream id: ");
    ASSERT_NE(idAt, std::string::npos) << info;
    EXPECT_EQ(number(get("string(/server/TSMux/text()[1])")), std::stoi(info.substr(idAt + 21, 4), nullptr, 16));
    EXPECT_EQ(get("string(/server/TSMux/@rs)"), "0");
    const std::string report = run("tsreport -t " + shellWord(counted) + " 2>&1");
    const size_t meanAt = report.rfind("Mean byterate ");
    ASSERT_NE(meanAt, std::string::npos) << report.substr(0, 400);
    const double measured = std::atof(report.c_str() + meanAt + 14) * 8.0 * packetSize / 188.0;
    EXPECT_NEAR(std::atof(get("string(/server/TSMux/rate)").c_str()), measured, measured * 0.01);
    EXPECT_EQ(get("string(/server/TSMux/rate/@unit)"), "b");
    EXPECT_EQ(number(get("string(/server/TSMux/Program/text()[1])")), 1);

    // The pictures as ffprobe decodes them.
    const std::string probed = probeValue(out, "stream=nb_read_frames,width,height", "v:0 -count_frames");
    int frames = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(probed.c_str(), "%d,%d,%d", &width, &height, &frames), 3) << probed;
    EXPECT_EQ(number(get("string(//picture/text()[1])")), frames);
    EXPECT_EQ(number(get("string(//picture/@horizontal_display)")), width);
    EXPECT_EQ(number(get("string(//picture/@vertical_display)")), height);
    EXPECT_EQ(get("string(//frame_rate)"), "25");
    EXPECT_EQ(get("string(//frame_rate/@integer)"), "1");

    // The first GOP's time code as ffmpeg reads it from the stream, and the end that many
    // pictures later.
    const std::string trace = run("ffmpeg -nostdin -v trace -i " + shellWord(out) +
                                  " -map 0:v:0 -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 ' time_code '");
    const size_t eq = trace.rfind('=');
    ASSERT_NE(eq, std::string::npos) << trace;
    const TimeCode first = TimeCode::fromPacked(uint32_t(std::atol(trace.c_str() + eq + 1)));
    EXPECT_EQ(get("string(//start_gop/time_code)"), timeCodeText(first));
    EXPECT_EQ(get("string(//start_gop/time_code)"), "01:00:00:00");
    EXPECT_EQ(get("string(//start_gop/@closed)"), "1");
    EXPECT_EQ(get("string(//start_gop/time_code/@drop_frame)"), "0");
    EXPECT_EQ(get("string(//end_gop/time_code)"), tc(90000 + frames));
    EXPECT_EQ(get("string(//end_gop/time_code/@drop_frame)"), "0");

    // The program: size, PCR PID and the components with their rates.
    const std::string size = run("stat -c %s " + shellWord(out));
    const size_t streams = c.klv ? 3 : 2;  // video, audio (and KLV) beside the map's own entry
    EXPECT_EQ(get("normalize-space(//version/text()[1])"), std::to_string(streams + 1));
    EXPECT_EQ(get("string(//version/@begin)"), "0");
    EXPECT_EQ(get("string(//version/@end)") + "\n", size);
    EXPECT_EQ(get("string(//clip/end-index)") + "\n", size);
    const std::string program = probeValue(out, "program=pmt_pid,pcr_pid");
    int pmtPID = 0, pcrPID = 0;
    ASSERT_EQ(std::sscanf(program.c_str(), "%d,%d", &pmtPID, &pcrPID), 2) << program;
    EXPECT_EQ(number(get("string(//version/@PCR_PID)")), pcrPID);
    ASSERT_EQ(get("count(//component)"), std::to_string(streams + 1));
    struct Want {
        int pid, streamType, role;
        int64_t packets;
    };
    std::vector<Want> want{{pmtPID, 2, -127, tsreportPackets(counted, 0) + tsreportPackets(counted, pmtPID)}};
    for (const char* stream : {"v:0", "a:0", "d:0"}) {
        if (want.size() == streams + 1) break;
        const int pid = number(probeValue(out, "stream=id", stream));
        // The stream type as tsinfo reads it from the program map table.
        char line[64];
        std::snprintf(line, sizeof line, "PID %04x -> Stream ", pid);
        const size_t at = info.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << info;
        const int type = int(std::strtol(info.c_str() + at + std::strlen(line), nullptr, 16));
        want.push_back({pid, type, pid == pcrPID ? 0 : 127, tsreportPackets(counted, pid)});
    }
    int64_t sum = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string at = "//component[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(number(get("string(" + at + "/@PID)")), want[i].pid) << i;
        EXPECT_EQ(number(get("string(" + at + "/text()[1])")), want[i].streamType) << i;
        EXPECT_EQ(number(get("string(" + at + "/@type)")), want[i].role) << i;
        const int64_t rate = std::atoll(get("string(" + at + "/rate)").c_str());
        EXPECT_NEAR(double(rate), double(want[i].packets) * packetSize * 8.0 * 25.0 / double(frames), 1.0) << i;
        sum += rate;
    }
    EXPECT_EQ(std::atoll(get("string(//version/rate)").c_str()), sum);

    // The clip.
    EXPECT_EQ(get("string(//clip/@name)"), "out");
    EXPECT_EQ(get("string(//clip/record-date)") + "\n",
              run("date -u -r " + shellWord(out) + " +%Y-%m-%dT%H:%M:%S,000Z"));
    EXPECT_EQ(get("string(//clip/last-reading-date)"), "0000-00-00T00:00:00,000Z");
    EXPECT_EQ(get("string(//clip/status)"), "3");
}

// A drop-frame source cut past a dropped minute: the time codes carry the drop flag, the text
// leaves it out, and the end is the time code ffmpeg wrote on the source's GOP that starts that
// many pictures after the first.
TEST(XMLOfDropFrameStream, TimeCodesAgreeWithFfmpeg) {
    TempDir dir("xmldf");
    const std::string source = fixturePath("xml_df.mpg");
    const std::vector<std::string> gops = lines(readText(fixturePath("xml_df.gops.txt")));
    ASSERT_GT(gops.size(), 122u);
    const std::string out = dir / "out.ts";
    const TimeCode start("01:00:00;00");
    MuxSettings s;
    s.startTimeCode = start;
    MpegDescrImpl d;
    {
        const SourceAudio audio = loadAudio(source, dir.path());
        Cut cut = makeCut(source, 29.97f, 0, 1815, &audio);
        auto file = std::make_unique<QKZ_RawWtBS>(out);
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(5, file.get());
        const MuxRunResult r = runMux(*p, cut.videoHandle, cut.audioHandle, s);
        ASSERT_TRUE(r.ok) << lastError();
        d = describe(out, 5, r, dynamic_cast<QKZ_TSPacketizer&>(*p), *cut.video, start);
    }
    ASSERT_TRUE(d.readFileStatus());
    const std::string xml = dir / "o.xml";
    std::ostringstream stdOut, errors;
    ASSERT_TRUE(qkz_xml::writeXMLDescription(d, xml, true, out, {source}, stdOut, errors)) << errors.str();
    ASSERT_EQ(xmllintComplaint(xml), "");
    auto get = [&](const std::string& expression) { return xpath(xml, expression); };

    const int pictures = number(get("string(//picture/text()[1])"));
    EXPECT_EQ(std::to_string(pictures), probeValue(out, "stream=nb_read_frames", "v:0 -count_frames"));
    EXPECT_GT(pictures, 1800) << "the cut must pass the first dropped minute";
    EXPECT_EQ(get("string(//frame_rate)"), "30");
    EXPECT_EQ(get("string(//frame_rate/@integer)"), "0");
    EXPECT_EQ(get("string(//start_gop/time_code/@drop_frame)"), "1");
    EXPECT_EQ(get("string(//end_gop/time_code/@drop_frame)"), "1");
    EXPECT_EQ(get("string(//start_gop/time_code)"), "01:00:00:00");
    // GOP k of the source (k >= 1) starts at display frame 15 k - 2, behind its two B pictures.
    ASSERT_EQ((pictures + 2) % 15, 0) << pictures << " pictures end inside a GOP";
    std::string want = gops[size_t((pictures + 2) / 15)];
    ASSERT_EQ(want.substr(0, 2), "1 ");
    want = want.substr(2);
    want[8] = ':';
    EXPECT_EQ(get("string(//end_gop/time_code)"), want) << pictures << " pictures";
}

INSTANTIATE_TEST_SUITE_P(Formats, XMLOfTransportStream, ::testing::Values(Case{"mx_cbr.mpg", 5, true, false}, Case{"mx_cbr.mpg", 7, false, false},
                                           Case{"mx_klv.ts", 5, false, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.klv ? "klv_" : "") + "f" + std::to_string(info.param.format) +
                                    (info.param.indent ? "_indent" : "_flat");
                         });

}  // namespace
