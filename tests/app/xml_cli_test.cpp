// The /xml step of the EDIT task, run through the program as a user runs it: the document beside
// a transport-stream edit, every value read back by xmllint and compared with what tsinfo,
// tsreport, ffprobe, ffmpeg's trace_headers, stat and date say about the stream; the targets
// (standard output, a file, a missing folder, the destination itself, a full device) and a
// failing edit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/CliHarness.h"
#include "xml/xml_support.h"

namespace {

using namespace vantro::test;

int number(const std::string& text) { return int(std::strtol(text.c_str(), nullptr, 0)); }

std::string probe(const std::string& path, const std::string& entries, const std::string& stream = "") {
    std::string out = run("ffprobe -v error " + (stream.empty() ? std::string() : "-select_streams " + stream + " ") +
                          "-show_entries " + entries + " -of csv=p=0 " + shellWord(path) + " 2>/dev/null");
    out = out.substr(0, out.find('\n'));
    while (!out.empty() && out.back() == ',') out.pop_back();
    return out;
}

int64_t tsreportPackets(const std::string& path, int pid) {
    const std::string out = run("tsreport -justpid " + std::to_string(pid) + " " + shellWord(path) + " 2>&1");
    const size_t at = out.rfind("TS packets, ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 12);
}

// The file with each 204-byte packet cut to its first 188 bytes.
std::string strip204(const std::string& path, const std::string& to) {
    const std::string in = readText(path);
    std::string out;
    for (size_t at = 0; at + 204 <= in.size(); at += 204) out.append(in, at, 188);
    writeText(to, out);
    return to;
}

// hh:mm:ss:ff of a 25 Hz frame count.
std::string tc25(int frames) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", frames / 90000, frames / 1500 % 60, frames / 25 % 60,
                  frames % 25);
    return buf;
}

struct Case {
    const char* format;
    bool indent;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.format << (c.indent ? " /xmlindent" : ""); }

class XmlCli : public ::testing::TestWithParam<Case> {};

// The whole of fe_src.mpg (10 s from 01:00:00:00) into a transport stream with its document.
TEST_P(XmlCli, DocumentAgreesWithTheStream) {
    const Case c = GetParam();
    Cli cli("xmlcli");
    std::vector<std::string> args{std::string("/format:") + c.format, "/goptime:auto", "/xml:o.xml"};
    if (c.indent) args.push_back("/xmlindent");
    args.push_back(fixturePath("fe_src.mpg"));
    args.push_back("out.ts");
    const CliResult r = cli.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string out = cli.path("out.ts");
    const std::string xml = cli.path("o.xml");
    ASSERT_EQ(xmllintComplaint(xml), "");
    const std::string text = readText(xml);
    if (!c.indent) {
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, then one line end";
    }
    auto get = [&](const std::string& expression) { return xpath(xml, expression); };

    const bool t204 = std::string(c.format) == "T204";
    const double packetSize = t204 ? 204.0 : 188.0;
    const std::string counted = t204 ? strip204(out, cli.path("cut188.ts")) : out;
    EXPECT_EQ(get("string(/server/TSMux/@rs)"), "0");

    // TSMux: the PAT's id, and the rate tsreport measures.
    const std::string info = run("tsinfo -v " + shellWord(counted) + " 2>&1");
    const size_t idAt = info.find("transport stream id: ");
    ASSERT_NE(idAt, std::string::npos) << info;
    EXPECT_EQ(number(get("string(/server/TSMux/text()[1])")), std::stoi(info.substr(idAt + 21, 4), nullptr, 16));
    const std::string report = run("tsreport -t " + shellWord(counted) + " 2>&1");
    const size_t meanAt = report.rfind("Mean byterate ");
    ASSERT_NE(meanAt, std::string::npos);
    const double measured = std::atof(report.c_str() + meanAt + 14) * 8.0 * packetSize / 188.0;
    EXPECT_NEAR(std::atof(get("string(/server/TSMux/rate)").c_str()), measured, measured * 0.01);

    // The pictures.
    int width = 0, height = 0, frames = 0;
    const std::string probed = probe(out, "stream=width,height,nb_read_frames", "v:0 -count_frames");
    ASSERT_EQ(std::sscanf(probed.c_str(), "%d,%d,%d", &width, &height, &frames), 3) << probed;
    EXPECT_EQ(number(get("string(//picture/text()[1])")), frames);
    EXPECT_EQ(frames, 250);
    EXPECT_EQ(number(get("string(//picture/@horizontal_display)")), width);
    EXPECT_EQ(number(get("string(//picture/@vertical_display)")), height);
    EXPECT_EQ(get("string(//frame_rate)"), "25");
    EXPECT_EQ(get("string(//frame_rate/@integer)"), "1");

    // Time codes: the first GOP's as ffmpeg reads it from out.ts, and the end that many pictures on.
    const std::string trace = run("ffmpeg -nostdin -v trace -i " + shellWord(out) +
                                  " -map 0:v:0 -c:v copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 ' time_code '");
    const size_t eq = trace.rfind('=');
    ASSERT_NE(eq, std::string::npos) << trace;
    const long packed = std::atol(trace.c_str() + eq + 1);
    const int firstFrames = int(((packed >> 19 & 31) * 3600 + (packed >> 13 & 63) * 60 + (packed >> 6 & 63)) * 25 +
                                (packed & 63));
    EXPECT_EQ(get("string(//start_gop/time_code)"), tc25(firstFrames));
    EXPECT_EQ(get("string(//start_gop/@closed)"), "1");
    EXPECT_EQ(get("string(//end_gop/time_code)"), tc25(firstFrames + frames));
    EXPECT_EQ(get("string(//end_gop/time_code)"), "01:00:10:00");

    // The program.
    const std::string size = run("stat -c %s " + shellWord(out));
    EXPECT_EQ(get("normalize-space(//version/text()[1])"), "3");
    EXPECT_EQ(get("string(//version/@end)") + "\n", size);
    EXPECT_EQ(get("string(//clip/end-index)") + "\n", size);
    int pmtPID = 0, pcrPID = 0;
    const std::string program = probe(out, "program=pmt_pid,pcr_pid");
    ASSERT_EQ(std::sscanf(program.c_str(), "%d,%d", &pmtPID, &pcrPID), 2) << program;
    EXPECT_EQ(number(get("string(//version/@PCR_PID)")), pcrPID);
    ASSERT_EQ(get("count(//component)"), "3");
    struct Want {
        int pid, streamType, role;
        int64_t packets;
    };
    std::vector<Want> want{{pmtPID, 2, -127, tsreportPackets(counted, 0) + tsreportPackets(counted, pmtPID)}};
    for (const char* stream : {"v:0", "a:0"}) {
        const int pid = number(probe(out, "stream=id", stream));
        char line[64];
        std::snprintf(line, sizeof line, "PID %04x -> Stream ", pid);
        const size_t at = info.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << info;
        want.push_back({pid, int(std::strtol(info.c_str() + at + std::strlen(line), nullptr, 16)),
                        pid == pcrPID ? 0 : 127, tsreportPackets(counted, pid)});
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

    EXPECT_EQ(get("string(//clip/@name)"), "out");
    EXPECT_EQ(get("string(//clip/record-date)") + "\n",
              run("date -u -r " + shellWord(out) + " +%Y-%m-%dT%H:%M:%S,000Z"));
}

INSTANTIATE_TEST_SUITE_P(Formats, XmlCli,
                         ::testing::Values(Case{"T", true}, Case{"T", false}, Case{"T204", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.format) + (info.param.indent ? "_indent" : "_flat");
                         });

// A cut of a stream with KLV: four components, the KLV PID with stream type 6 and role 127.
TEST(XmlCliRuns, KlvCut) {
    Cli cli("xmlklv");
    const CliResult r = cli.run({"/format:T", "/in:00:00:02:00", "/out:00:00:06:00", "/xml:o.xml",
                                 fixturePath("mx_klv.ts"), "out.ts"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string xml = cli.path("o.xml");
    ASSERT_EQ(xmllintComplaint(xml), "");
    ASSERT_EQ(xpath(xml, "count(//component)"), "4");
    const int pid = number(probe(cli.path("out.ts"), "stream=id", "d:0"));
    EXPECT_EQ(number(xpath(xml, "string(//component[4]/@PID)")), pid);
    EXPECT_EQ(number(xpath(xml, "string(//component[4]/text()[1])")), 6);
    EXPECT_EQ(xpath(xml, "string(//component[4]/@type)"), "127");
    EXPECT_EQ(number(xpath(xml, "string(//picture/text()[1])")),
              number(probe(cli.path("out.ts"), "stream=nb_read_frames", "v:0 -count_frames")));
}

// A drop-frame source past its first dropped minute: both time codes carry the flag, and the end
// is the time code ffmpeg wrote on the source's GOP that starts 1813 pictures in.
TEST(XmlCliRuns, DropFrameCut) {
    Cli cli("xmldf");
    const CliResult r = cli.run({"/format:T", "/goptime:auto", "/in:01:00:00;00", "/out:01:01:00;15", "/xml:o.xml",
                                 fixturePath("xml_df.mpg"), "out.ts"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string xml = cli.path("o.xml");
    ASSERT_EQ(xmllintComplaint(xml), "");
    EXPECT_EQ(xpath(xml, "string(//picture/text()[1])"), "1813");
    EXPECT_EQ(probe(cli.path("out.ts"), "stream=nb_read_frames", "v:0 -count_frames"), "1813");
    EXPECT_EQ(xpath(xml, "string(//frame_rate)"), "30");
    EXPECT_EQ(xpath(xml, "string(//frame_rate/@integer)"), "0");
    EXPECT_EQ(xpath(xml, "string(//start_gop/time_code/@drop_frame)"), "1");
    EXPECT_EQ(xpath(xml, "string(//end_gop/time_code/@drop_frame)"), "1");
    EXPECT_EQ(xpath(xml, "string(//start_gop/time_code)"), "01:00:00:00");
    // GOP k of the source starts at display frame 15 k - 2, behind its two B pictures.
    const std::string gops = readText(fixturePath("xml_df.gops.txt"));
    std::vector<std::string> lines;
    for (size_t at = 0; at < gops.size();) {
        size_t nl = gops.find('\n', at);
        if (nl == std::string::npos) nl = gops.size();
        lines.push_back(gops.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_GT(lines.size(), size_t((1813 + 2) / 15));
    std::string want = lines[(1813 + 2) / 15];
    ASSERT_EQ(want, "1 01:01:00;15");
    want = want.substr(2);
    want[8] = ':';
    EXPECT_EQ(xpath(xml, "string(//end_gop/time_code)"), want);
}

// A destination whose name holds markup characters: the document parses and names the clip.
TEST(XmlCliRuns, HostileDestinationName) {
    Cli cli("xmlname");
    const CliResult r = cli.run({"/format:T", "/xml:o.xml", fixturePath("fe_src.mpg"), "a&b \"x\".ts"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string xml = cli.path("o.xml");
    ASSERT_EQ(xmllintComplaint(xml), "");
    EXPECT_EQ(xpath(xml, "string(//clip/@name)"), "a&b \"x\"");
    int status = -1;
    run("python3 -c 'import sys, xml.etree.ElementTree as E; sys.exit(E.parse(sys.argv[1]).find(\".//clip\")"
        ".get(\"name\") != \"a&b \\\"x\\\"\")' " +
            shellWord(xml),
        &status);
    EXPECT_EQ(status, 0);
}

// /xml without a value: standard output is the document alone, or the document after the log
// with /verbose.
TEST(XmlCliRuns, StandardOutput) {
    Cli cli("xmlstdout");
    const CliResult plain = cli.run({"/format:T", "/xml", fixturePath("fe_src.mpg"), "out.ts"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    ASSERT_EQ(plain.out.rfind("<?xml ", 0), 0u) << plain.out.substr(0, 200);
    writeText(cli.path("plain.xml"), plain.out);
    EXPECT_EQ(xmllintComplaint(cli.path("plain.xml")), "");
    EXPECT_EQ(xpath(cli.path("plain.xml"), "string(//clip/@name)"), "out");

    const CliResult verbose = cli.run({"/format:T", "/verbose", "/xml", fixturePath("fe_src.mpg"), "out2.ts"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    const size_t log = verbose.out.find("\n------\n");
    const size_t doc = verbose.out.find("<?xml ");
    ASSERT_NE(log, std::string::npos);
    ASSERT_NE(doc, std::string::npos);
    EXPECT_LT(log, doc);
    writeText(cli.path("verbose.xml"), verbose.out.substr(doc));
    EXPECT_EQ(xmllintComplaint(cli.path("verbose.xml")), "");
    EXPECT_EQ(xpath(cli.path("verbose.xml"), "string(//clip/@name)"), "out2");
}

// Targets that cannot take the document: printed, the run fails and the edit's output stays; the
// destination itself is refused before anything is written.
TEST(XmlCliRuns, Targets) {
    Cli cli("xmltargets");
    const std::string source = fixturePath("fe_src.mpg");

    const CliResult nodir = cli.run({"/format:T", "/xml:nodir/o.xml", source, "out.ts"});
    EXPECT_EQ(nodir.exitCode, 1) << nodir.err;
    EXPECT_TRUE(contains(nodir.err, "Unable to open XML output file: nodir/o.xml\n")) << nodir.err;
    EXPECT_GT(readText(cli.path("out.ts")).size(), 0u);

    const CliResult full = cli.run({"/format:T", "/xml:/dev/full", source, "full.ts"});
    EXPECT_EQ(full.exitCode, 1) << full.err;
    EXPECT_TRUE(contains(full.err, "Unable to write XML output file: /dev/full\n")) << full.err;
    EXPECT_TRUE(fileExists(cli.path("full.ts")));

    for (const std::string& same : {std::string("/xml:same.ts"), std::string("/xml:./sub/../same.ts")}) {
        ::mkdir(cli.path("sub").c_str(), 0777);
        const CliResult clash = cli.run({"/format:T", same, source, "same.ts"});
        EXPECT_EQ(clash.exitCode, 2) << same;
        EXPECT_TRUE(contains(clash.err, "Syntax error: source and destination files cannot be the same.")) << clash.err;
        EXPECT_FALSE(fileExists(cli.path("same.ts"))) << same;
    }
}

// An existing document is replaced by a whole new one; a failing edit, whose output does not
// exist, describes nothing and leaves the document as it was.
TEST(XmlCliRuns, ExistingFileReplacedByWholeDocuments) {
    Cli cli("xmlreplace");
    const std::string xml = cli.path("o.xml");
    writeText(xml, "<old/>\n");
    struct stat before {};
    ASSERT_EQ(::stat(xml.c_str(), &before), 0);

    const CliResult good = cli.run({"/format:T", "/xml:o.xml", fixturePath("fe_src.mpg"), "out.ts"});
    ASSERT_EQ(good.exitCode, 0) << good.err;
    ASSERT_EQ(xmllintComplaint(xml), "");
    EXPECT_EQ(xpath(xml, "string(//clip/@name)"), "out");
    EXPECT_EQ(xpath(xml, "string(//version/@end)"), std::to_string(readText(cli.path("out.ts")).size()));

    const CliResult bad = cli.run({"/format:T", "/xml:o.xml", fixturePath("mx_klv_big.ts"), "big.ts"});
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_FALSE(fileExists(cli.path("big.ts")));
    ASSERT_EQ(xmllintComplaint(xml), "");
    EXPECT_EQ(xpath(xml, "string(//clip/@name)"), "out");
    EXPECT_EQ(xpath(xml, "string(//version/@end)"), std::to_string(readText(cli.path("out.ts")).size()));
    // Nor is a new document made.
    const CliResult none = cli.run({"/format:T", "/xml:new.xml", fixturePath("mx_klv_big.ts"), "big.ts"});
    EXPECT_EQ(none.exitCode, 1) << none.err;
    EXPECT_FALSE(fileExists(cli.path("new.xml")));
}

}  // namespace
