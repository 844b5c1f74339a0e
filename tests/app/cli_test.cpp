// The program as a user runs it: exit codes, messages on both streams, and what a refused run
// leaves on disk.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

// A run without arguments counts as success, not as a syntax error: exit code 0, all text on
// standard output and nothing on standard error.
TEST(Cli, NoArgumentPrintsBannerNoticesAndHint) {
    Cli cli;
    CliResult r = cli.run({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.out, "Vantro 3.5"));
    EXPECT_TRUE(contains(r.out, "Independent JPEG Group"));
    EXPECT_TRUE(contains(r.out, "GNU Lesser General Public"));
    // The newlines on both sides pin the hint to a line of its own; the other checks accept their
    // text anywhere in the output.
    EXPECT_TRUE(contains(r.out, "\nType vantro /help for help.\n"));
    EXPECT_EQ(r.err, "");
}

// Each row pins the exit code together with the stream that carries the text. The two rows pairing
// /help with -zz show that arguments are judged from left to right: help first wins with 0, the
// illegal option first ends the run with 1. In the row with two /format options the later P
// decides, so /xml is refused although T came before it.
TEST(Cli, HelpAndParserErrors) {
    Cli cli;
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* outPart;  // null: standard output empty
        const char* errText;  // exact
    } cases[] = {
        {{"/help"}, 0, "USAGE SUMMARY", ""},
        {{"-h"}, 0, "USAGE SUMMARY", ""},
        {{"--help"}, 0, "USAGE SUMMARY", ""},
        {{"/help", "-zz"}, 0, "USAGE SUMMARY", ""},
        {{"-zz", "/help"}, 1, nullptr, "Syntax error: illegal option -zz\n"},
        {{"/i:10s", "a.mpg", "b.mpg"}, 1, nullptr, "Syntax error: ambiguous option /i:10s\n"},
        {{"a.mpg"}, 1, nullptr, "\nInvalid syntax.\n\nType vantro /help for help.\n"},
        {{"/clockoff:x", "a.mpg", "b.mpg"}, 1, nullptr, "\nInvalid syntax.\n\nType vantro /help for help.\n"},
        {{"/xml", "a.mpg", "b.mpg"}, 2, nullptr, "XML output is only available for transport streams\n"},
        {{"/format:T", "/xml", "/format:P", "a.mpg", "b.mpg"}, 2, nullptr,
         "XML output is only available for transport streams\n"},
        {{"/format:R7,speech", "a.mpg", "b.rm"}, 1, nullptr, "Syntax error:  illegal output format R7,speech\n"},
    };
    for (const Case& c : cases) {
        CliResult r = cli.run(c.args);
        // The first argument labels a failure, so a row needs at least one argument.
        EXPECT_EQ(r.exitCode, c.code) << c.args[0];
        // GoogleTest's macros guard against a dangling else, so the else below pairs with this if
        // even without braces.
        if (c.outPart) EXPECT_TRUE(contains(r.out, c.outPart)) << c.args[0];
        else EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.errText) << c.args[0];
    }
}

// Refused names and options, each with its whole message. A bad source, extension, format or
// destination folder ends with 1, a log that cannot be opened with 2. In the row with "--" the
// name after it starts with a dash and is still taken as a source, not as an option.
TEST(Cli, SourceAndDestinationNames) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    // The dot in the folder's name must not pass for an extension: dir.x/out is refused just as
    // out is. The same folder serves as a log path that exists but cannot be opened as a file.
    fs::create_directories(cli.path("dir.x"));
    // A folder with a valid source extension: the name exists, yet it has to be refused like a
    // missing file.
    fs::create_directories(cli.path("folder.mpg"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"/data/x.mpg", "out.mpg"}, 1, "Cannot open source file /data/x.mpg.  Please check pathname.\n"},
        {{"missing.mpg", "out.mpg"}, 1, "Cannot open source file missing.mpg.  Please check pathname.\n"},
        {{"folder.mpg", "out.mpg"}, 1, "Cannot open source file folder.mpg.  Please check pathname.\n"},
        {{"missing.edl", "out.mpg"}, 1, "Cannot open source file missing.edl.  Please check pathname.\n"},
        {{"-in:10s", "--", "-odd.mpg", "out.mpg"}, 1, "Cannot open source file -odd.mpg.  Please check pathname.\n"},
        {{src, "out"}, 1,
         "Syntax error: destination name out must have an extension (e.g. .jpg, .mpg, .rm, .wmv, .cut)\n"},
        {{src, "dir.x/out"}, 1,
         "Syntax error: destination name dir.x/out must have an extension (e.g. .jpg, .mpg, .rm, .wmv, .cut)\n"},
        {{"/fo:W3", src, "out.mpg"}, 1,
         "Format option specified is for Windows Media Format streaming output \nbut the destination file extension "
         "is NOT .wmv.  Please choose \nan appropriate format option for the desired output type.\n"},
        {{"/fo:R3", src, "out.MPG"}, 1,
         "Option specified is for RealMedia Format streaming output \nbut the destination file extension is NOT .rm.  "
         "Please choose \nan appropriate format option for desired output type.\n"},
        {{"/format:W3", src, "out.rm"}, 1, "Incompatible format option chosen for output type.\n"},
        {{"/format:X", src, "out.wmv"}, 1, "Syntax error:  illegal output format X\n"},
        {{"/log:" + cli.path("nofolder/x.log"), src, "out.mpg"}, 2,
         "Cannot open log file " + cli.path("nofolder/x.log") + "\n"},
        {{"/log:dir.x", src, "out.mpg"}, 2, "Cannot open log file dir.x\n"},
        {{src, "nofolder/out.wmv"}, 1, "Cannot open destination file nofolder/out.wmv.  Please check pathname.\n"},
    };
    for (const Case& c : cases) {
        CliResult r = cli.run(c.args);
        // The last argument labels the row here, since several rows begin with the same source
        // path.
        EXPECT_EQ(r.exitCode, c.code) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    // Checked once after the loop, as nothing in between removes files: no refused run may have
    // made the .wmv output, nor the folder that a log or destination path named.
    EXPECT_FALSE(fileExists(cli.path("out.wmv")));
    EXPECT_FALSE(fileExists(cli.path("nofolder")));
}

// The format contradicts the .rm extension, so the refusal has to come before the destination is
// opened for writing; otherwise the old content would be cut off.
TEST(Cli, AnExistingStreamingDestinationSurvivesARefusal) {
    Cli cli;
    putText(cli.path("keep.rm"), "precious");
    CliResult r = cli.run({"/format:P", fixturePath("fe_src.mpg"), "keep.rm"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Incompatible format option chosen for output type.\n");
    EXPECT_EQ(fileText(cli.path("keep.rm")), "precious");
    // The same refusal with a name not yet taken must not leave an empty file behind.
    CliResult fresh = cli.run({"/format:P", fixturePath("fe_src.mpg"), "fresh.rm"});
    EXPECT_EQ(fresh.exitCode, 1);
    EXPECT_FALSE(fileExists(cli.path("fresh.rm")));
}

TEST(Cli, ListsThatDoNotLoadOrAgree) {
    Cli cli;
    // The header carries a version that loads, so the run gets as far as the entry and fails on
    // the file it names.
    putText(cli.path("missing_entry.edl"), "# TYPE=EDL\n# VERSION=3.0.0\n" + cli.path("nothere.mpg") + " VA C 0 25\n");
    CliResult v4 = cli.run({fixturePath("fe_v4.edl"), "out.mpg"});
    EXPECT_EQ(v4.exitCode, 2);
    // rfind with position 0 matches only at the very start, so this is a prefix test; the text
    // between the two checked parts is left open.
    EXPECT_EQ(v4.err.rfind("Error loading EDL\n    ", 0), 0u) << v4.err;
    EXPECT_TRUE(contains(v4.err, "\n    EDL file header has invalid version: 4.0")) << v4.err;

    CliResult missing = cli.run({"missing_entry.edl", "out.mpg"});
    // A list that opens but names a missing file ends with 2, whereas a list that is itself
    // missing ends with 1, as the table of names above has it.
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(contains(missing.err, "Cannot open file " + cli.path("nothere.mpg"))) << missing.err;

    CliResult incons = cli.run({fixturePath("fe_incons.edl"), "out.mpg"});
    EXPECT_EQ(incons.exitCode, 2);
    EXPECT_EQ(incons.err.rfind("EDL is not consistent.\nsrcIn TimeCode must be less than srcOut TimeCode", 0), 0u)
        << incons.err;

    // An IN past the end of a file whose OUT is left to its end says so (fe_src.mpg: 250 frames).
    CliResult past = cli.run({"/in:800", fixturePath("fe_src.mpg"), "out.mpg"});
    EXPECT_EQ(past.exitCode, 2);
    // 800 frames at 25 a second make 32 seconds, shown on top of a start at one hour: 01:00:32:00.
    EXPECT_TRUE(contains(past.err, "EDL is not consistent.\nIN time 01:00:32:00 lies past the end of " +
                                       fixturePath("fe_src.mpg") + ", which holds 250 frames.\n"))
        << past.err;
    // The four runs so far all name out.mpg and nothing deletes it, so one look covers them all.
    EXPECT_FALSE(fileExists(cli.path("out.mpg")));

    // A list without entries is refused with a word: nothing would be written.
    CliResult empty = cli.run({fixturePath("fe_empty.edl"), "out.mpg"});
    EXPECT_EQ(empty.exitCode, 2) << empty.err;
    EXPECT_EQ(empty.err, "EDL file " + fixturePath("fe_empty.edl") + " holds no entries: nothing to do.\n");
    EXPECT_EQ(empty.out, "");
    EXPECT_FALSE(fileExists(cli.path("out.mpg")));

    // Copied into the test's folder so that the message carries the short name given on the
    // command line.
    fs::copy_file(fixturePath("fe_text.mpg"), cli.path("fe_text.mpg"));
    CliResult text = cli.run({"/frame:10", "fe_text.mpg", "out.jpg"});
    EXPECT_EQ(text.exitCode, 3);
    // Exactly one report, and the next check wants it first: a second layer repeating the failure
    // would make the count 2.
    EXPECT_EQ(countOf(text.err, "Cannot open file fe_text.mpg"), 1) << text.err;
    EXPECT_EQ(text.err.rfind("Cannot open file fe_text.mpg\n", 0), 0u) << text.err;
}

TEST(Cli, SameFileWhateverTheName) {
    Cli cli;
    fs::copy_file(fixturePath("fe_src.mpg"), cli.path("in.mpg"));
    // A hard link has a path of its own and no link to follow, so neither comparing names nor
    // resolving symbolic links would reveal that it is the source.
    fs::create_hard_link(cli.path("in.mpg"), cli.path("hard.mpg"));
    fs::create_symlink(cli.path("in.mpg"), cli.path("soft.mpg"));
    const std::string before = fileText(cli.path("in.mpg"));
    const std::string message = "Syntax error: source and destination files cannot be the same.\n";
    // The source is named again as destination, as log and as XML description, since a run would
    // write to each of these.
    std::vector<std::vector<std::string>> runs = {
        {"in.mpg", "in.mpg"},           {"in.mpg", "./in.mpg"},        {"in.mpg", "hard.mpg"},
        {"in.mpg", "soft.mpg"},         {"/log:in.mpg", "in.mpg", "out.mpg"},
        {"/format:T", "/xml:hard.mpg", "in.mpg", "out.ts"}, {"/log:./soft.mpg", "in.mpg", "x.jpg"},
    };
    for (const auto& args : runs) {
        CliResult r = cli.run(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_EQ(r.err, message) << args[0] << " " << args[1];
    }
    // One comparison after all seven runs: had any of them opened the source for writing, its
    // bytes would differ.
    EXPECT_EQ(fileText(cli.path("in.mpg")), before);

    // A refused run leaves an existing log file as it was.
    putText(cli.path("keep.log"), "an earlier log");
    // The log is a harmless name here; the refusal comes from soft.mpg, which leads back to the
    // source.
    CliResult kept = cli.run({"/log:keep.log", "in.mpg", "soft.mpg"});
    EXPECT_EQ(kept.exitCode, 2);
    EXPECT_EQ(fileText(cli.path("keep.log")), "an earlier log");
}

TEST(Cli, ValueErrorsAreReportedUnderTheHeading) {
    Cli cli;
    const std::string src = fixturePath("fe_src.mpg");
    CliResult width = cli.run({"/width:0", src, "out.jpg"});
    EXPECT_EQ(width.exitCode, 1);
    EXPECT_EQ(width.err, "[*** ERRORS ***]\nwidth must be > 0.\n");
    // An upper-case extension has to reach the same width check, not fail earlier over its name.
    CliResult upper = cli.run({"/width:0", src, "clip.JPEG"});
    EXPECT_EQ(upper.exitCode, 1);
    EXPECT_EQ(upper.err, "[*** ERRORS ***]\nwidth must be > 0.\n");
    EXPECT_FALSE(fileExists(cli.path("out.jpg")));

    // 25 refused values: the stack keeps 19 and its limit record, under the heading.
    std::vector<std::string> args(25, "/prgnum:0");
    // The operands follow the 25 options, so the command line is otherwise complete and only the
    // values are at fault.
    args.push_back(src);
    args.push_back("out.jpg");
    CliResult many = cli.run(args);
    EXPECT_EQ(many.exitCode, 1);
    // The limit record is printed ahead of the errors that were kept.
    EXPECT_EQ(many.err.rfind("[*** ERRORS ***]\nStack size limit reached on error stack.\n", 0), 0u) << many.err;
    // With the limit record that makes 20 lines under the heading; the other 6 of the 25 errors
    // are dropped.
    EXPECT_EQ(countOf(many.err, "prgnum must be between 1 and 65535."), 19);
}

TEST(Cli, InstallFolder) {
    Cli cli;
    // A plain file, so that a check for mere existence would wrongly accept it.
    putText(cli.path("notafolder"), "x");
    // Even /help, which needs no media file, fails when the install folder is wrong.
    CliResult r = cli.run({"/help"}, CliOptions{{{"VANTRO_HOME", cli.path("notafolder")}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Cannot locate the install folder: VANTRO_HOME is set to " + cli.path("notafolder") +
                         ", which is not a folder.\nPlease reinstall vantro.\n");
    // Unset: the build tree's own folder holds prx/.
    CliResult tree = cli.run({}, CliOptions{{{"VANTRO_HOME", ""}}});
    EXPECT_EQ(tree.exitCode, 0) << tree.err;
}

}  // namespace
}  // namespace vantro::test
