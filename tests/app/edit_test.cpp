// EDIT as a user runs it: cuts of a marker stream into every output format, judged by ffmpeg
// and ffprobe; the settings the options carry into the editor; the log, the listing, the
// progress bar, warnings, and what a failing edit leaves.
#include "app/support/CliHarness.h"
#include "app/support/Pictures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// ffmpeg decodes the whole file without a complaint.
void expectCleanDecode(const std::string& path) {
    // At this log level ffmpeg stays silent unless something is wrong, and explode turns the
    // errors it detects into failures. Both the exit code and the text are checked, since ffmpeg
    // can report a damaged frame and still exit with 0. The null output discards the decoded
    // frames.
    CliResult r = runTool({"ffmpeg", "-nostdin", "-v", "error", "-err_detect", "explode", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(r.exitCode, 0) << path;
    EXPECT_EQ(r.err, "") << path;
}

// The first GOP header's time code as hh:mm:ss:ff, read by ffmpeg's header tracer.
std::string firstGopTimeCode(const std::string& path) {
    // The streams are copied and not decoded: trace_headers prints the header fields at info
    // level, and ffmpeg writes its log to standard error.
    CliResult r = runTool({"ffmpeg", "-nostdin", "-v", "info", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                           "trace_headers", "-f", "null", "-"});
    size_t at = r.err.find("time_code");
    if (at == std::string::npos) return "";
    size_t eq = r.err.find("= ", at);
    if (eq == std::string::npos) return "";
    // The field has 25 bits: a drop-frame flag, 5 bits of hours, 6 of minutes, a marker bit, 6 of
    // seconds and 6 of pictures. The marker at bit 12 is why minutes start at 13 and not 12, and
    // the mask 31 removes the flag above the hours. For example, 5247045 is 10:00:01:05.
    long bits = std::stol(r.err.substr(eq + 2));
    char text[16];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld:%02ld", (bits >> 19) & 31, (bits >> 13) & 63, (bits >> 6) & 63,
                  bits & 63);
    return text;
}

// Gives the start of one stream in seconds, or -1.0 when the probe returns nothing for it.
double startTime(const std::string& path, const char* stream) {
    std::string value = probe(path, "stream=start_time", stream);
    return value.empty() ? -1.0 : std::stod(value);
}

// /in and /out are plain frame numbers here and /out is exclusive, so 30 to 65 is 35 pictures. The
// count comes from decoding the output, not from a figure in its header.
TEST(Edit, CutsIntoEveryOutputFormat) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    CliResult cut = cli.run({"/in:30", "/out:65", src, "cut.mpg"});
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "");
    expectCleanDecode(cli.path("cut.mpg"));
    CliResult frames = runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_read_frames", "-of", "default=nw=1:nk=1", cli.path("cut.mpg")});
    EXPECT_EQ(frames.out, "35\n");

    struct Case {
        const char* format;
        const char* source;
        const char* formatName;
    } cases[] = {
        {"P", "pic_mark25.mpg", "mpeg"},  {"T", "pic_mark25.mpg", "mpegts"}, {"T204", "pic_mark25.mpg", "mpegts"},
        {"O", "pic_mark25.mpg", "mpegvideo"}, {"A", "pic_mark25.mpg", "mp3"}, {"S", "ed_m1.mpg", "mpeg"},
    };
    // The destinations all end in .mpg, so the container has to follow from /format. S takes a
    // source of its own because pic_mark25.mpg is refused for that format, which
    // AFailingEditLeavesTheDestinationAlone relies on. The name mp3 is what ffprobe reports for a
    // bare MPEG audio stream of layer 2 as well as layer 3.
    for (const Case& c : cases) {
        std::string out = std::string("f_") + c.format + ".mpg";
        CliResult r = cli.run({std::string("/format:") + c.format, "/in:30", "/out:65", fixturePath(c.source), out});
        ASSERT_EQ(r.exitCode, 0) << c.format << ": " << r.err;
        EXPECT_EQ(probe(cli.path(out), "format=format_name"), c.formatName) << c.format;
        expectCleanDecode(cli.path(out));
    }
    // 204-byte packets: a sync byte every 204 bytes.
    std::string ts204 = fileText(cli.path("f_T204.mpg"));
    // The probe says mpegts for T and T204 alike, so the packet size is checked on the bytes. The
    // minimum length keeps an empty file from passing the remainder test and the loop with nothing
    // to look at.
    ASSERT_GT(ts204.size(), 204u * 10);
    EXPECT_EQ(ts204.size() % 204, 0u);
    for (size_t at = 0; at < ts204.size(); at += 204) ASSERT_EQ(ts204[at], '\x47') << at;
}

TEST(Edit, TransportIdsAudioDelayAndGopTime) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    // ffprobe prints the two kinds of id differently: pcr_pid 17 and the video's 0x11 are the same
    // number, so the clock reference travels with the video. The audio follows at 0x12, which is
    // 18.
    CliResult ts = cli.run({"/format:T", "/prgnum:5", "/in:30", "/out:65", src, "p5.ts"});
    ASSERT_EQ(ts.exitCode, 0) << ts.err;
    EXPECT_EQ(probe(cli.path("p5.ts"), "program=program_num"), "5");
    EXPECT_EQ(probe(cli.path("p5.ts"), "program=pmt_pid"), "16");
    EXPECT_EQ(probe(cli.path("p5.ts"), "program=pcr_pid"), "17");
    EXPECT_EQ(probe(cli.path("p5.ts"), "stream=id", "v:0"), "0x11");
    EXPECT_EQ(probe(cli.path("p5.ts"), "stream=id", "a:0"), "0x12");
    // 204-byte packets keep the editor's own ids.
    CliResult ts204 = cli.run({"/format:T204", "/prgnum:5", "/in:30", "/out:65", src, "p204.ts"});
    ASSERT_EQ(ts204.exitCode, 0) << ts204.err;
    // /prgnum:5 was given here too, yet the program number stays 1.
    EXPECT_EQ(probe(cli.path("p204.ts"), "program=program_num"), "1");

    CliResult plain = cli.run({"/in:30", "/out:65", src, "d0.mpg"});
    CliResult delayed = cli.run({"/audiodelay:0.5", "/in:30", "/out:65", src, "d5.mpg"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    ASSERT_EQ(delayed.exitCode, 0) << delayed.err;
    // Sound and picture need not start together even without a delay, so each output's own offset
    // between them is taken first. The difference of the two offsets is what /audiodelay added,
    // with 24 ms of tolerance.
    double before = startTime(cli.path("d0.mpg"), "a:0") - startTime(cli.path("d0.mpg"), "v:0");
    double after = startTime(cli.path("d5.mpg"), "a:0") - startTime(cli.path("d5.mpg"), "v:0");
    EXPECT_NEAR(after - before, 0.5, 0.024);

    CliResult given = cli.run({"/goptime:10:00:00:00", "/in:30", "/out:65", src, "g1.mpg"});
    ASSERT_EQ(given.exitCode, 0) << given.err;
    EXPECT_EQ(firstGopTimeCode(cli.path("g1.mpg")), "10:00:00:00");
    CliResult automatic = cli.run({"/goptime:auto", "/in:30", "/out:65", src, "g2.mpg"});
    ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
    // auto takes the time code of the first picture kept: at 25 frames a second, frame 30 is 1
    // second and 5 frames after the source's 10:00:00:00.
    EXPECT_EQ(firstGopTimeCode(cli.path("g2.mpg")), "10:00:01:05");

    CliResult bad = cli.run({"/goptime:xyz", "/in:30", "/out:65", src, "g3.mpg"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "[*** ERRORS ***]\nInvalid TimeCode: xyz\n");
    EXPECT_FALSE(fileExists(cli.path("g3.mpg")));
}

TEST(Edit, RefusedSettingsStopTheRunWithAndWithoutVerbose) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    // Both rounds name the same destination, which must be absent after each. The error text must
    // be identical too, so /verbose may add nothing to standard error on this path.
    for (bool verbose : {false, true}) {
        std::vector<std::string> args{"/vbitrate:100", "/in:30", "/out:65", src, "v.mpg"};
        if (verbose) args.insert(args.begin(), "/verbose");
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 1) << verbose;
        EXPECT_EQ(r.err, "[*** ERRORS ***]\nCan't set Video Bitrate to be less than 400. Value is 100\n") << verbose;
        EXPECT_FALSE(fileExists(cli.path("v.mpg")));
    }
}

TEST(Edit, LogListingAndProgress) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    // With /log and no /verbose, the editor's log goes to the file and standard output stays
    // empty.
    CliResult logged = cli.run({"/log:edit.log", "/in:30", "/out:65", src, "l.mpg"});
    ASSERT_EQ(logged.exitCode, 0) << logged.err;
    EXPECT_EQ(logged.out, "");
    std::string log = fileText(cli.path("edit.log"));
    EXPECT_EQ(log.rfind("\n\n------\nEditor Log for l.mpg", 0), 0u) << log;
    EXPECT_FALSE(contains(log, "stream start"));

    // No range is given, so the listing names the stream's ends instead of time codes. The log
    // that /log sent to a file above is expected on standard output here.
    CliResult verbose = cli.run({"/verbose", src, "all.mpg"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_TRUE(contains(verbose.out, "\n" + src + " [stream start, stream end]\n")) << verbose.out;
    // The counter redraws itself in place: seven backspaces step over the old number, then the new
    // one follows, padded to seven characters.
    EXPECT_TRUE(contains(verbose.out, "\b\b\b\b\b\b\b     10")) << verbose.out;
    EXPECT_TRUE(contains(verbose.out, "\n\n------\nEditor Log for all.mpg"));
    // Not a terminal: only the finished bar's last line, at 100% (the warnings /verbose prints,
    // such as the mux-rate advice, may follow it).
    EXPECT_EQ(verbose.err.rfind("Vantro: ... processing data [" + std::string(50, '#') + "] 100% ", 0), 0u)
        << verbose.err;
    // A single bar and no carriage return together show that nothing was redrawn, which keeps
    // redirected output readable.
    EXPECT_EQ(countOf(verbose.err, "processing data"), 1) << verbose.err;
    EXPECT_FALSE(contains(verbose.err, "\r")) << verbose.err;

    CliOptions terminal;
    // The same program is run with standard error on a terminal, where the bar is redrawn by
    // starting its line again with a carriage return.
    terminal.stderrOnTerminal = true;
    CliResult drawn = cli.run({"/verbose", "/in:30", "/out:65", src, "tty.mpg"}, terminal);
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
    EXPECT_TRUE(contains(drawn.err, "\rVantro: ... processing data [")) << drawn.err;
    // On a terminal the line ends full, with the frames done of the total.
    EXPECT_TRUE(contains(drawn.err, std::string(50, '#') + "] 100% ")) << drawn.err;
    EXPECT_TRUE(contains(drawn.err, " frames 0:")) << drawn.err;
    // With a range the listing shows the source's time codes: frame 30 is 10:00:01:05 and frame
    // 65, being 2 * 25 + 15, is 10:00:02:15.
    EXPECT_TRUE(contains(drawn.out, "\n" + src + " [10:00:01:05, 10:00:02:15]\n")) << drawn.out;
}

TEST(Edit, WarningsOnlyWithVerbose) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    std::ofstream(cli.path("alias.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\nclip = " << src << "\n"
                                        << src << " VA C 10:00:01:00 10:00:02:00\n";
    CliResult quiet = cli.run({"alias.edl", "q.mpg"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    CliResult loud = cli.run({"/verbose", "alias.edl", "w.mpg"});
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    EXPECT_TRUE(contains(loud.err, "EDL line 3 defines an alias, not an entry")) << loud.err;
}

TEST(Edit, AFailingEditLeavesTheDestinationAlone) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    std::ofstream(cli.path("out.mpg")) << "an earlier output";
    // This format does not accept this source, which makes the edit fail. The earlier file must
    // keep its bytes, so a failed edit may neither truncate nor replace it.
    CliResult r = cli.run({"/format:S", src, "out.mpg"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "[*** ERRORS ***]\n")) << r.err;
    EXPECT_EQ(fileText(cli.path("out.mpg")), "an earlier output");
    CliResult fresh = cli.run({"/format:S", src, "fresh.mpg"});
    EXPECT_EQ(fresh.exitCode, 1);
    // The folder has seen two failed runs by now. Apart from the entry named home, which is
    // skipped, just out.mpg may be left: a partial output or a temporary file would raise the
    // count.
    int files = 0;
    for (const auto& e : fs::directory_iterator(cli.folder())) {
        std::string name = e.path().filename().string();
        if (name != "home") ++files;
        EXPECT_NE(name, "fresh.mpg");
    }
    EXPECT_EQ(files, 1) << "a temporary file was left";
}

// Sound-only edits whose range lies past the end of the sound wrote an empty file and exited 0.
TEST(Edit, ARangePastTheEndOfTheSoundFails) {
    Cli cli;
    std::ofstream(cli.path("kept.mp2")) << "an earlier output";
    struct Case {
        const char* mode;
        const char* source;
        const char* in;
        const char* out;
        const char* destination;
    } cases[] = {
        {"/mode:frameaccurate", "a48.mp2", "/in:160", "/out:175", "kept.mp2"},
        {"/mode:fast", "a48.mp2", "/in:160", "/out:175", "g.mp2"},
        {"/mode:frameaccurate", "a44.mp3", "/in:64", "/out:75", "f.mp3"},
        {"/mode:fast", "a44.mp3", "/in:64", "/out:75", "g.mp3"},
    };
    // Both modes are run on an MP2 and an MP3 source. The first case aims at a file that already
    // exists and the others at new names, so the checks after the loop cover both an output that
    // must survive and outputs that must not appear.
    for (const Case& c : cases) {
        CliResult r = cli.run({c.mode, c.in, c.out, fixturePath(c.source), c.destination});
        EXPECT_EQ(r.exitCode, 1) << c.source << " " << c.mode;
        EXPECT_TRUE(contains(r.err, "[*** ERRORS ***]\nThe edit wrote no frames: its ranges hold no pictures or sound "
                                    "of their files.\n"))
            << r.err;
    }
    EXPECT_EQ(fileText(cli.path("kept.mp2")), "an earlier output");
    for (const char* name : {"g.mp2", "f.mp3", "g.mp3"}) EXPECT_FALSE(fileExists(cli.path(name))) << name;
    // A range inside the sound is still cut.
    CliResult inside = cli.run({"/in:10", "/out:30", fixturePath("a48.mp2"), "inside.mp2"});
    ASSERT_EQ(inside.exitCode, 0) << inside.err;
    expectCleanDecode(cli.path("inside.mp2"));
}

// A span of one picture lost that picture: the warm-up made it, and the source then counted
// itself exhausted before handing it over, leaving an output of sound alone.
TEST(Edit, OneFrameCutsKeepTheirPicture) {
    Cli cli;
    const std::string src = fixturePath("pic_mark25.mpg");
    struct Case {
        int frame;  // an I, a B and a P picture of the source
        const char* format;
        const char* name;
    } cases[] = {{0, "P", "i.mpg"}, {1, "T", "b.ts"}, {3, "O", "p.m2v"}};
    // /out is exclusive, so /in:n with /out:n+1 is a span of exactly one picture.
    for (const Case& c : cases) {
        CliResult r = cli.run({std::string("/format:") + c.format, "/in:" + std::to_string(c.frame),
                               "/out:" + std::to_string(c.frame + 1), src, c.name});
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        expectCleanDecode(cli.path(c.name));
        CliResult frames = runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1:nk=1",
                                    cli.path(c.name)});
        // A transport stream's stream is listed under its program too.
        EXPECT_EQ(frames.out.substr(0, frames.out.find('\n')), "1") << c.name;
        std::string picture = rgbOf(cli.path(c.name), 180, 144, 0);
        // The count alone would accept any single picture, so this one is also compared with the
        // source. The rival is just the following frame, because the first case is frame 0 and has
        // none before it.
        double same = psnr(picture, rgbOf(src, 180, 144, c.frame));
        EXPECT_GE(same, 30.0) << c.name;
        EXPECT_GT(same, psnr(picture, rgbOf(src, 180, 144, c.frame + 1)) + 3.0) << c.name;
    }
}

// dvd.vob carries MPEG audio (the sound an edit takes) and AC-3 beside it. Silence that fills
// pictures longer than their sound is of the kind the output carries: AC-3 frames under an MPEG
// audio stream left an output every decoder refuses ("Header missing"), with exit 0.
TEST(Edit, SilenceIsOfTheOutputsSoundWhereTheSourceAlsoCarriesAC3) {
    Cli cli;
    const std::string src = fixturePath("dvd.vob");
    const std::string head = "# TYPE=EDL\n# VERSION=3.0.0\n";
    struct Case {
        const char* name;
        std::string list;
    } cases[] = {
        {"short_sound.vob", head + src + " V C 00:00:00:13 00:00:00:21\n" + src + " A C 00:00:01:21 00:00:01:24\n"},
        {"gap.ts", head + src + " V C 00:00:00:00 00:00:00:20 00:00:00:00 00:00:00:20\n" + src +
                       " A C 00:00:00:00 00:00:00:05 00:00:00:00 00:00:00:05\n" + src +
                       " A C 00:00:00:15 00:00:00:20 00:00:00:15 00:00:00:20\n"},
    };
    // In the first list 8 frames of picture (13 to 21) have 3 frames of sound (21 to 24), which
    // leaves 5 to fill. In the second, 20 frames of picture have sound for frames 0 to 5 and 15 to
    // 20, which leaves a gap of 10 in the middle.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the stream truncates the file, so each case replaces the list of the one before.
        std::ofstream(cli.path("l.edl")) << c.list;
        CliResult r = cli.run({"l.edl", c.name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The strict decode is what finds frames of the wrong kind inside the stream. The codec
        // name below describes the stream as a whole and would not show them.
        expectCleanDecode(cli.path(c.name));
        EXPECT_EQ(probe(cli.path(c.name), "stream=codec_name", "a"), "mp2");
    }
}

// The same list is given to both functions of the program, and the destination's name decides
// between an edit and a dump. With one entry the dump is a single image, so in.bmp needs no number
// conversion.
TEST(Edit, DumpedInFrameIsTheEditsFirstFrame) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    std::ofstream(cli.path("one.edl")) << "# TYPE=EDL\n# VERSION=3.0.0\n" << src << " VA C 01:00:00:17 01:00:02:00\n";
    CliResult edit = cli.run({"one.edl", "cut.mpg"});
    ASSERT_EQ(edit.exitCode, 0) << edit.err;
    CliResult dump = cli.run({"one.edl", "in.bmp"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    std::string dumped = rgbOf(cli.path("in.bmp"), 768, 576);
    double first = psnr(dumped, rgbOf(cli.path("cut.mpg"), 768, 576, 0));
    EXPECT_GE(first, 30.0);
    EXPECT_GT(first, psnr(dumped, rgbOf(cli.path("cut.mpg"), 768, 576, 1)) + 3.0);
    // If edit and dump both started one frame early, they would still agree with each other. Frame
    // 16 of the source, just before the 17 of the entry's in time code, is therefore ruled out
    // separately.
    EXPECT_GT(first, psnr(dumped, rgbOf(src, 768, 576, 16)) + 3.0);
}

}  // namespace
}  // namespace vantro::test
