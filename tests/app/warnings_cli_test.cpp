// Warnings that say the output is damaged, short or late against its clock reach the user
// without /verbose, under the warnings heading; the diagnostics among the warnings stay for
// /verbose runs. Neither kind changes the exit code.
#include "app/support/CliHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro::test {
namespace {

const char kHeading[] = "[*** WARNINGS ***]\n";

TEST(Warnings, DamageAndALateClockAreShownWithoutVerbose) {
    Cli cli("warnings");
    const std::string src = fixturePath("fe_src.mpg");
    struct Case {
        std::vector<std::string> args;
        const char* shown;   // a line shown with and without /verbose; null: none without /verbose
        const char* hidden;  // a line shown with /verbose only; null: none
    } cases[] = {
        // A one-second clip whose 6 Mbit/s video a 1 Mbit/s multiplex cannot carry in time.
        {{"/in:0", "/out:25", "/muxrate:1000000", src}, "Mux rate too low. Should be set to at least ", nullptr},
        // Advice to lower a rate that serves: the output is sound.
        {{"/in:0", "/out:25", "/muxrate:40000000", src}, nullptr, "Mux rate higher than necessary."},
        // A recording that lost every 97th transport packet, copied GOP by GOP: mended damage,
        // among advice that stays with /verbose (the edit folds its warnings into one record).
        {{"/mode:fast", fixturePath("jn_ntsc_drop.ts")}, " is damaged near byte ", "Mux rate higher than necessary."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        for (bool verbose : {false, true}) {
            std::vector<std::string> args = c.args;
            if (verbose) args.insert(args.begin(), "/verbose");
            args.push_back(verbose ? "v.mpg" : "q.mpg");
            CliResult r = cli.run(args);
            EXPECT_EQ(r.exitCode, 0) << verbose << r.err;
            if (c.shown != nullptr) {
                const size_t heading = r.err.find(kHeading);
                ASSERT_NE(heading, std::string::npos) << verbose << r.err;
                EXPECT_NE(r.err.find(c.shown, heading), std::string::npos) << verbose << r.err;
            }
            if (!verbose && c.shown == nullptr) {
                EXPECT_EQ(r.err, "");
            }
            if (c.hidden != nullptr) {
                EXPECT_EQ(contains(r.err, c.hidden), verbose) << r.err;
            }
        }
    }
}

}  // namespace
}  // namespace vantro::test
