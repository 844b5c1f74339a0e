// The ".wmv" task as the user starts it: the format option's profiles, tags, the audio clock,
// the verbose listing and progress counters, the progress bar on a terminal, the wmf help topic
// against the profiles the program uses, and the messages of the failure paths, each with an
// existing destination kept byte for byte and no temporary file left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/streaming/WmvProfileTable.h"
#include "app/support/CliHarness.h"

using namespace vantro::streaming_test;
using vantro::test::Cli;
using vantro::test::CliOptions;
using vantro::test::CliResult;
using vantro::test::contains;
using vantro::test::fixturePath;
namespace fs = std::filesystem;

namespace {

// The first two seconds of the marker stream (its time codes start at 10:00:00:00).
const std::vector<std::string> kTwoSeconds = {"/in:10:00:00:00", "/out:10:00:02:00"};

// Takes the first list by value, so the caller's vector stays as it was and calls can be nested.
// Order is kept, b after a, which puts the options ahead of the source and destination names.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The profiles the build places beside the program, copied into the scratch install folder.
void installProfiles(const Cli& cli) {
    const fs::path shipped = fs::path(VANTRO_BIN).parent_path() / "prx";
    for (const auto& e : fs::directory_iterator(shipped))
        fs::copy(e.path(), cli.path("home/prx/" + e.path().filename().string()), fs::copy_options::overwrite_existing);
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ASCII text as a ".prx" file: UTF-16 little endian after its byte-order mark.
std::string prxBytes(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (char c : text) {
        // Low byte first: '<' becomes 3C 00. The zero high byte is right only for ASCII, so
        // profile text passed in here must stay within it. The result holds zero bytes and has to
        // travel as a std::string with its length, not as a C string.
        out += c;
        out += '\0';
    }
    return out;
}

// Names in the top level of the scratch folder, without the install folder. Sorting is needed
// because a directory is read in no fixed order. Subfolders are not entered, so a file left inside
// home would not be listed.
std::vector<std::string> leftovers(const Cli& cli) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cli.folder()))
        if (e.path().filename() != "home") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool hasSimpleIndexNearEnd(const std::string& file) {
    const std::string bytes = fileText(file);
    static const char guid[16] = {'\x90', '\x08', '\x00', '\x33', '\xB1', '\xE5', '\xCF', '\x11',
                                  '\x89', '\xF4', '\x00', '\xA0', '\xC9', '\x03', '\x49', '\xCB'};
    // Without the clamp the unsigned subtraction would wrap for a short file: 1000 bytes must be
    // searched from 0, 10000 bytes from 5904. The whole pattern has to lie in the last 4096 bytes.
    const size_t from = bytes.size() > 4096 ? bytes.size() - 4096 : 0;
    // The length is passed because the pattern's third byte is zero; built as a C string it would
    // be cut to two bytes and match far too easily.
    return bytes.find(std::string(guid, 16), from) != std::string::npos;
}

TEST(WindowsMediaCli, EleventhProfileWithTags) {
    Cli cli("wmv_cli");
    const CliResult r = cli.run(with({"/format:W11", "/title:T", "/author:A", "/copyright:C"},
                                     with(kTwoSeconds, {fixturePath("pic_mark25.mpg"), "out.wmv"})));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string out = cli.path("out.wmv");
    EXPECT_EQ(probe(out, "", "format=format_name"), "asf");
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), "wmv1\n320\n240");
    EXPECT_EQ(probe(out, "a:0", "stream=codec_name,sample_rate,channels"), "wmav2\n44100\n2");
    EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), "50");
    const double duration = std::stod(probe(out, "", "format=duration"));
    // One frame of slack, 1/25 s, on either side; the sound may add two blocks of at most 0.047 s
    // more, so the accepted range is 1.96 to 2.134 s.
    EXPECT_GE(duration, 2.0 - 0.04);
    EXPECT_LE(duration, 2.0 + 0.04 + 2 * 0.047);  // wmav2's priming and last-block padding
    EXPECT_EQ(probe(out, "", "format_tags=title"), "T");
    EXPECT_EQ(probe(out, "", "format_tags=artist"), "A");
    EXPECT_EQ(probe(out, "", "format_tags=copyright"), "C");
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_TRUE(hasSimpleIndexNearEnd(out));
    EXPECT_EQ(leftovers(cli), std::vector<std::string>{"out.wmv"});
}

TEST(WindowsMediaCli, ProfileChoices) {
    Cli cli("wmv_cli");
    installProfiles(cli);
    struct Row {
        std::vector<std::string> options;
        const char* video;  // codec, width, height
        const char* audio;  // codec, rate, channels
    };
    // The w18.prx and w19.prx rows expect the same answers, as they check the two ways of naming a
    // file: a bare name looked up in the prx folder and a full path. The other rows differ from
    // each other in picture size, which tells which profile was read.
    const Row rows[] = {
        {{"/format:W17"}, "wmv2\n160\n120", "wmav2\n22050\n1"},
        {{"/format:W0"}, "wmv1\n352\n288", "wmav2\n44100\n2"},  // the shipped custom.prx
        {{"/format:W0,w18.prx"}, "wmv2\n240\n180", "wmav2\n32000\n2"},
        {{"/format:W0," + cli.path("home/prx/w19.prx")}, "wmv2\n240\n180", "wmav2\n32000\n2"},
        {{}, "wmv1\n320\n240", "wmav2\n44100\n2"},  // no format option: W11
    };
    for (const Row& row : rows) {
        const std::string name = row.options.empty() ? "none" : row.options[0];
        SCOPED_TRACE(name);
        // A file from the row before would satisfy the probes if this run wrote nothing.
        fs::remove(cli.path("out.wmv"));
        const CliResult r =
            cli.run(with(row.options, {"/in:10:00:00:00", "/out:10:00:00:10", fixturePath("pic_mark25.mpg"), "out.wmv"}));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(probe(cli.path("out.wmv"), "v:0", "stream=codec_name,width,height"), row.video);
        EXPECT_EQ(probe(cli.path("out.wmv"), "a:0", "stream=codec_name,sample_rate,channels"), row.audio);
        EXPECT_EQ(strictDecode(cli.path("out.wmv")), "");
    }
}

// /verbose: the default profile's two lines, the entry listing, the frame counter and the
// indexing percentages on standard output; on a terminal the progress bar.
TEST(WindowsMediaCli, VerboseListingCountersAndBar) {
    Cli cli("wmv_cli");
    CliOptions terminal;
    terminal.stderrOnTerminal = true;
    const CliResult r =
        cli.run(with({"/verbose", "/in:10:00:00:00", "/out:10:00:01:00"}, {fixturePath("pic_mark25.mpg"), "out.wmv"}),
                terminal);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bs7(7, '\b');
    const std::string expected = "No Windows Media system profile has been chosen via the format option; \n"
                                 "WMProfile_V70_384Video will be used.\n\n" +
                                 fixturePath("pic_mark25.mpg") + " [10:00:00:00, 10:00:01:00]\n"
                                 "frame count =       " + bs7 + "      0" + bs7 + "     10" + bs7 + "     20\n"
                                 "indexing percent complete =    \b\b\b  0";
    // Only the beginning is compared, up to the first 0 percent, because the steps after it are
    // not fixed here; they are checked by their rule below.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
    // Percentages rise to 100, three characters each.
    std::vector<int> percents;
    const std::string indexing = r.out.substr(r.out.find("indexing percent complete ="));
    // Each update is three backspaces and a three-character number, hence the step of 6. An update
    // that ends in " 42" gives 42, since stoi skips the leading blank.
    for (size_t at = indexing.find("\b\b\b"); at != std::string::npos; at = indexing.find("\b\b\b", at + 6))
        percents.push_back(std::stoi(indexing.substr(at + 3, 3)));
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    // Seven characters: three backspaces, 100 and the line end, so nothing may follow the last
    // percentage.
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "\b\b\b100\n") << r.out;
    // The bar is fed by the frame counter (every tenth frame, so last at 20 of 25), and drawn
    // whole once the conversion completed.
    EXPECT_EQ(r.err.rfind("\rVantro: ... MPEG -> Windows Media Format [" + std::string(50, '.') + "] 0%", 0), 0u)
        << r.err;
    // Each redraw starts with a carriage return, so the last match is the bar's final state. The
    // check below cuts it off at the next carriage return or line end, and compares only its
    // beginning because the elapsed time varies.
    const size_t last = r.err.rfind("\rVantro: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    // Percent, the frames done of the total, then the elapsed time.
    EXPECT_EQ(r.err.substr(last, r.err.find_first_of("\r\n", last + 1) - last)
                  .rfind("\rVantro: ... MPEG -> Windows Media Format [" + std::string(50, '#') + "] 100% 25 of 25 frames 0:", 0),
              0u)
        << r.err;
}

TEST(WindowsMediaCli, AudioGapsDropFramesOnlyWithTheAudioClock) {
    Cli cli("wmv_cli");
    const std::string warning = "Source had audio gaps; 12 video frames dropped to deliver continuous audio.";
    for (const bool videoClock : {false, true}) {
        SCOPED_TRACE(videoClock ? "video clock" : "audio clock");
        std::vector<std::string> args = {"/verbose", "/in:10:00:00:00", "/out:10:00:08:00"};
        if (videoClock) args.push_back("/clockoff:video");
        const CliResult r = cli.run(with(args, {fixturePath("snd_gap.mpg"), "gap.wmv"}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // One comparison covers both runs: the warning must be there with the audio clock and
        // absent with the video clock.
        EXPECT_EQ(contains(r.err, "[*** WARNINGS ***]\n" + warning + "\n"), !videoClock) << r.err;
        // Eight seconds at 25 frames a second are 200 pictures; with the audio clock the 12
        // dropped ones leave 188, in step with the number in the warning.
        EXPECT_EQ(probe(cli.path("gap.wmv"), "v:0", "stream=nb_read_frames", true), videoClock ? "200" : "188");
        EXPECT_EQ(strictDecode(cli.path("gap.wmv")), "");
    }
}

// The wmf help topic shows each system profile with what the program makes of it.
TEST(WindowsMediaCli, HelpTopicDescribesTheProfilesUsed) {
    Cli cli("wmv_cli");
    const CliResult r = cli.run({"/help:wmf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> text;
    for (std::string l; std::getline(lines, l);) text.push_back(l);
    for (const qkz_wm::SystemProfile& p : qkz_wm::systemProfiles()) {
        SCOPED_TRACE(p.number);
        qkz_wm::ProfileData data;
        ASSERT_TRUE(qkz_wm::systemProfileData(p.number, data));
        // The trailing blank keeps W1 from matching a line that starts with W11.
        const std::string tag = "W" + std::to_string(p.number) + " ";
        size_t at = 0;
        for (; at < text.size(); ++at) {
            // Skips the indentation; a blank line gives npos and is passed over. The tag must be
            // the first text on the line, so a mention of it in running text does not count.
            const size_t f = text[at].find_first_not_of(' ');
            if (f != std::string::npos && text[at].compare(f, tag.size(), tag) == 0) break;
        }
        // Covers two cases before text[at + 1] is read: a tag that was not found, where at equals
        // the size, and one on the very last line, with no description after it.
        ASSERT_LT(at + 1, text.size());
        EXPECT_TRUE(contains(text[at], std::string(p.name) + " - " + p.target)) << text[at];
        // The next line, in the description column, is the profile's characteristics.
        const std::string& next = text[at + 1];
        const size_t first = next.find_first_not_of(' ');
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(next.substr(first), qkz_wm::describeProfile(data));
        EXPECT_EQ(first, text[at].find(p.name));
    }
    // The default's line names the profile the program falls back on.
    EXPECT_TRUE(contains(r.out, "The default is W11 (broadband NTSC, 384 Kbps)."));
}

TEST(WindowsMediaCli, MessagesOfTheFailurePaths) {
    Cli cli("wmv_cli");
    installProfiles(cli);
    const std::string src = fixturePath("pic_mark25.mpg");
    // The colour attribute is the one the unknown-attribute row relies on. The file goes into the
    // same prx folder as the shipped ones, so a bare name finds it.
    writeBytes(cli.path("home/prx/odd.prx"),
               prxBytes("<profile name=\"odd\"><video codec=\"wmv1\" bitrate=\"300000\" width=\"320\" height=\"240\" "
                        "keyint=\"1000\" colour=\"red\"/></profile>"));
    writeBytes(cli.path("out.wmv"), "an older file");
    struct Row {
        const char* what;
        std::vector<std::string> options;
        bool bareHome;  // an install folder without its prx folder
        std::string err;
    };
    const std::string header = "[*** ERRORS ***]\n";
    // The texts are compared whole. The program prints its newest record first, so the general
    // problem comes before the check that led to it.
    const Row rows[] = {
        {"W0 without custom.prx", {"/format:W0"}, true,
         header + "MPEG->WMF:  Couldn't find default custom profile [custom.prx] in Vantro's PRX folder.\n"},
        {"W0 with a missing name", {"/format:W0,abc.prx"}, false,
         header + "MPEG->WMF:  Couldn't find custom profile [abc.prx] in Vantro's PRX folder.\n"},
        {"W0 with a missing path", {"/format:W0,/nonexistent/abc.prx"}, false,
         header + "MPEG->WMF:  Couldn't find custom profile [/nonexistent/abc.prx], please check pathname.\n"},
        {"W17 without w17.prx", {"/format:W17"}, true,
         header + "Problem initialising Windows Media Format writer object for streaming output.\n"
                  "MPEG->WMF:  check initialisation\nMPEG->WMF:  check custom profile (init)\n"},
        {"an unknown attribute", {"/format:W0,odd.prx"}, false,
         header + "Problem initialising Windows Media Format writer object for streaming output.\n"
                  "MPEG->WMF:  check initialisation\nWmvProfile::WmvProfile() - WMFSDK status 0x80515001\n"},
        {"a 512-character author", {"/author:" + std::string(512, 'a')}, false,
         header + "Problem configuring Windows Media Format writer for streaming output.\n"
                  "MPEG->WMF:  check configuration\nMPEG->WMF:  check clip metadata\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The folder is moved rather than deleted so that the profiles, odd.prx among them, can be
        // put back for the following rows.
        if (row.bareHome) fs::rename(cli.path("home/prx"), cli.path("prx.away"));
        const CliResult r = cli.run(with(row.options, {"/in:10:00:00:00", "/out:10:00:00:10", src, "out.wmv"}));
        // Back before any check: prx.away lies in the scratch folder, where leftovers would list
        // it.
        if (row.bareHome) fs::rename(cli.path("prx.away"), cli.path("home/prx"));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(fileText(cli.path("out.wmv")), "an older file");
        EXPECT_EQ(leftovers(cli), std::vector<std::string>{"out.wmv"});
    }
    // 511 characters fit.
    const CliResult fits = cli.run({"/author:" + std::string(511, 'a'), "/in:10:00:00:00", "/out:10:00:00:10", src, "out.wmv"});
    // The partner of the 512-character row, fixing the limit from both sides. It has to come after
    // the loop, because this run succeeds and replaces the older file the rows compare against.
    EXPECT_EQ(fits.exitCode, 0) << fits.err;
    EXPECT_EQ(probe(cli.path("out.wmv"), "", "format_tags=artist"), std::string(511, 'a'));
}

}  // namespace
