// Random short lists through the ".rm" task in process, with random audiences, audio types,
// video qualities and clocks: each run either succeeds with a file that decodes cleanly, or
// fails with records on the error stack and leaves no file behind. No crash, no hang.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "StreamingTestUtil.h"
#include "app/streaming/RealWriter.h"
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeCode.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Counts frames at 25 per second from 10:00:00:00, so tc(30) is 10:00:01:05 and a negative count
// lands before the hour: tc(-5) is 09:59:59:20.
std::string tc(int frames) {
    TimeCode t("10:00:00:00");
    t.fromFrames(t.toFrames(25.0f) + frames, 25.0f, false);
    return t.toString();
}

std::string buildRuntime() {
    const fs::path program = VANTRO_BIN;
    return (program.parent_path().parent_path() / "lib/rm/").string();
}

TEST(RealMediaProperty, RandomListsConvertOrFailCleanly) {
    const std::vector<std::string> files = {
        vantro::test::fixturePath("pic_mark25.mpg"), vantro::test::fixturePath("snd_gap.mpg"),
        vantro::test::fixturePath("snd_mono.mpg"), vantro::test::fixturePath("snd_audio.mp2"),
        vantro::test::fixturePath("st_lsf.mpg")};
    const char* modes[] = {"V", "A", "VA"};
    // The fixed seed makes each run draw the same lists, so a failing round can be repeated;
    // adding or moving a pick() changes every draw after it.
    std::mt19937 rng(4910);
    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    vantro::test::TempDir dir("rm_property");
    int converted = 0, failed = 0;
    for (int round = 0; round < 100; ++round) {
        std::ostringstream text;
        text << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
        const int entries = 1 + pick(2);
        for (int e = 0; e < entries; ++e) {
            const std::string& f = files[size_t(pick(int(files.size())))];
            // From -5 to 144, so a few entries begin before 10:00:00:00.
            const int in = pick(150) - 5;
            // Usually 0 to 7 frames; one draw in eight takes 4 off, giving -4 to 3. Empty and
            // reversed ranges thus occur: a length of -3 puts the out point three frames before
            // the in point.
            const int len = pick(8) - (pick(8) == 0 ? 4 : 0);
            const std::string range = tc(in) + " " + tc(in + len);
            if (pick(4) == 0)
                text << f << " " << modes[pick(3)] << " D " << pick(5) << " " << range << "\n";
            else
                text << f << " " << modes[pick(3)] << " C " << range << "\n";
        }
        QKZ_EDL list(false, false);
        std::istringstream in(text.str());
        // A list refused at loading counts neither as converted nor as failed. Its records must
        // go, since an empty error stack is what marks a later round as converted.
        if (!list.load(in)) {
            qkzErrors().truncate(0);
            qkzWarnings().truncate(0);
            continue;
        }
        QKZ_RealTaskSettings settings;
        // A name of its own for each round, so that finding the file says something about this
        // round only.
        settings.destination = dir.path() + "/out" + std::to_string(round) + ".rm";
        settings.audience = pick(8);
        settings.audioType = pick(2);
        settings.videoQuality = pick(4);
        settings.clockSource = pick(2);
        settings.runtimeFolder = buildRuntime();
        runRealMedia(list, settings);
        const bool exists = fs::exists(settings.destination);
        if (qkzErrors().empty()) {
            // A list that loaded without entries and raised no error owes no file, so it is left
            // out of both counts.
            if (list.getNumEntries() == 0) continue;
            ++converted;
            ASSERT_TRUE(exists) << text.str();
            EXPECT_EQ(vantro::streaming_test::strictDecode(settings.destination), "") << text.str();
        } else {
            ++failed;
            EXPECT_FALSE(exists) << text.str();
        }
        // No temporary file is ever left.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << e.path();
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    // Without these floors the test would also pass if every list were refused at loading or all
    // rounds ended the same way.
    EXPECT_GT(converted, 10);
    EXPECT_GT(failed, 0);
}

}  // namespace
