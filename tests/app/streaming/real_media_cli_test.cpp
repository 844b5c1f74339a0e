// The ".rm" task's verbose output and traces as the user sees them: the default audience's
// three lines, the entry listing, the frame counter, the progress bar on a terminal, and the
// sample-order trace the environment asks for.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/support/CliHarness.h"

using namespace vantro::streaming_test;
using vantro::test::Cli;
using vantro::test::CliOptions;
using vantro::test::CliResult;
using vantro::test::fixturePath;

namespace {

TEST(RealMediaCli, VerboseListingCounterAndBar) {
    Cli cli("rm_cli");
    CliOptions terminal;
    terminal.stderrOnTerminal = true;
    const CliResult r = cli.run({"/verbose", "/in:10:00:00:00", "/out:10:00:01:00", fixturePath("pic_mark25.mpg"), "out.rm"},
                                terminal);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string bs7(7, '\b');
    EXPECT_EQ(r.out, "No RealMedia Format characteristics have been chosen via the format option; \n"
                     "384K DSL/cable modem target audience will be used, with default audio content \n"
                     "type and video quality.\n\n" +
                         fixturePath("pic_mark25.mpg") + " [10:00:00:00, 10:00:01:00]\n"
                         "frame count =       " + bs7 + "      0" + bs7 + "     10" + bs7 + "     20\n");
    EXPECT_EQ(r.err.rfind("\rVantro: ... MPEG -> RealMedia Format [" + std::string(50, '.') + "] 0%", 0), 0u) << r.err;
    // Fed every tenth frame (last at 20 of 25), the bar is drawn whole once the run completed.
    const size_t last = r.err.rfind("\rVantro: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    // Percent, the frames done of the total, then the elapsed time.
    EXPECT_EQ(r.err.substr(last, r.err.find_first_of("\r\n", last + 1) - last)
                  .rfind("\rVantro: ... MPEG -> RealMedia Format [" + std::string(50, '#') + "] 100% 25 of 25 frames 0:", 0),
              0u)
        << r.err;
    EXPECT_EQ(probe(cli.path("out.rm"), "v:0", "stream=nb_read_frames", true), "25");
}

TEST(RealMediaCli, SequenceTraceOnStandardError) {
    Cli cli("rm_cli");
    CliOptions options;
    options.env.emplace_back("QKZ_REALSDK_TRACKSEQUENCE", "1");
    const CliResult r = cli.run({"/in:10:00:00:00", "/out:10:00:00:10", fixturePath("pic_mark25.mpg"), "out.rm"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Ten pictures of 40 ms and the sound's bites in time order, audio first at equal times.
    const std::string prefix = "EncodingJob AV sequence: ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    const std::string letters = r.err.substr(prefix.size(), r.err.find('\n') - prefix.size());
    EXPECT_EQ(std::count(letters.begin(), letters.end(), 'V'), 10) << letters;
    EXPECT_EQ(letters.substr(0, 4), "AVVV") << letters;
    EXPECT_EQ(r.err.substr(prefix.size() + letters.size()), "\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
