// The scene-change task end to end, in-process: the streams made by the scene_change recipe
// with their truth from the segment lengths, the ".cut" bytes, the culling options and the
// destination handling.
#include "ScdSupport.h"
#include "app/scd/SceneChange.h"
#include "ScdHostile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <sys/stat.h>

using namespace vantro::test;
using namespace vantro::test::scd;

namespace {

struct TaskRun {
    int32_t exitCode = -1;
    std::string text;
    std::vector<std::string> errors;
};

TaskRun run(QKZ_SceneChangeSettings s, const TempDir& dir) {
    if (s.destination.empty()) s.destination = dir / "out.cut";
    qkzErrors().truncate(0);
    TaskRun r;
    r.exitCode = runSceneChange(s);
    r.errors = takeErrors();
    r.text = slurp(s.destination);
    return r;
}

QKZ_SceneChangeSettings on(const std::string& fixture) {
    QKZ_SceneChangeSettings s;
    s.source = fixturePath(fixture);
    return s;
}

// A copy of a fixture in the test's folder: streams that share a base name (x.m2v, x.mpg,
// x.ts) would otherwise share one index file beside them.
QKZ_SceneChangeSettings onCopy(const std::string& fixture, const TempDir& dir) {
    QKZ_SceneChangeSettings s;
    s.source = dir / fixture;
    std::filesystem::copy_file(fixturePath(fixture), s.source);
    return s;
}

std::vector<int> withEnds(std::vector<int> cuts, int last) {
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(last);
    return cuts;
}

}  // namespace

TEST(SceneChangeTask, GoldenFrameListOfTheCutStream) {
    TempDir dir("scd_golden");
    const TaskRun r = run(on("scd_cuts_b2.m2v"), dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.text,
              "#TYPE=FrameList\n#VERSION=1.0\n#SRC=\n     0 clip start\n    43 CUT\n    73 CUT\n   129 CUT\n"
              "   168 CUT\n   230 CUT\n   276 CUT\n   311 CUT\n   362 clip end\n");
}

// Every GOP shape and container of the same shots: precision and recall 1.0, exactly.
TEST(SceneChangeTask, FindsEveryCutOfEveryVariant) {
    const char* kFiles[] = {"scd_cuts_b2.mpg", "scd_cuts_b2.ts", "scd_cuts_b2sc.m2v", "scd_cuts_b3.m2v",
                            "scd_cuts_b0sc.m2v", "scd_cuts_m2e.m2v"};
    for (const char* file : kFiles) {
        SCOPED_TRACE(file);
        TempDir dir("scd_variant");
        const QKZ_SceneChangeSettings s = onCopy(file, dir);
        TaskRun r = run(s, dir);
        if (r.exitCode != 0 && std::string(file).find(".m2v") == std::string::npos) {
            // The navigator without index file may give up on the time stamps of ffmpeg's
            // program and transport streams part of the way in; it then writes the index file,
            // which the second run uses.
            std::cout << file << ": first run without index file: " << (r.errors.empty() ? "" : r.errors.front())
                      << "\n";
            r = run(s, dir);
        }
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(cutFrames(r.text), withEnds(factsList(file, "cuts"), 362));
    }
}

// Without B pictures only I pictures right after a reference are candidates.
TEST(SceneChangeTask, WithoutBPicturesOnlyIntraCutsAreFound) {
    TempDir dir("scd_b0");
    const TaskRun r = run(on("scd_cuts_b0.m2v"), dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(cutFrames(r.text), (std::vector<int>{0, 168, 276, 362}));
}

TEST(SceneChangeTask, InAndOutBoundTheClip) {
    TempDir dir("scd_inout");
    QKZ_SceneChangeSettings s = on("scd_cuts_b2.m2v");
    s.in = TimeCode("10:00:02:00");
    s.out = TimeCode("10:00:10:00");
    const TaskRun r = run(s, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(cutFrames(r.text), (std::vector<int>{50, 73, 129, 168, 230, 249}));
    EXPECT_NE(r.text.find("   249 clip end\n"), std::string::npos);
}

// OUT at the first frame: an empty clip gives "clip start" alone, not the whole file.
TEST(SceneChangeTask, AnEmptyClipListsOnlyItsStart) {
    TempDir dir("scd_empty");
    QKZ_SceneChangeSettings s = on("scd_cuts_b2.m2v");
    s.in = TimeCode("10:00:00:00");
    s.out = TimeCode("10:00:00:00");
    const TaskRun r = run(s, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.text, "#TYPE=FrameList\n#VERSION=1.0\n#SRC=\n     0 clip start\n");
}

// A range that starts after the last frame (363 frames from 10:00:00:00) is refused, with
// or without OUT, and leaves an existing list alone; one that starts on the last frame is a
// clip of one frame.
TEST(SceneChangeTask, ARangePastTheEndIsRefused) {
    struct Case {
        const char* in;
        const char* out;  // null: to the end
        int32_t exitCode;
    };
    const Case kCases[] = {
        {"10:00:20:00", nullptr, 1},
        {"10:00:20:00", "10:00:30:00", 1},
        {"10:00:20:00", "10:00:00:05", 1},  // OUT before IN does not hide an IN past the end
        {"10:00:14:13", nullptr, 1},
        {"10:00:14:12", nullptr, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        TempDir dir("scd_past_end");
        QKZ_SceneChangeSettings s = on("scd_cuts_b2.m2v");
        s.in = TimeCode(c.in);
        if (c.out) s.out = TimeCode(c.out);
        s.destination = dir / "keep.cut";
        std::ofstream(s.destination) << "precious\n";
        const TaskRun r = run(s, dir);
        EXPECT_EQ(r.exitCode, c.exitCode);
        if (c.exitCode != 0) {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_NE(r.errors.front().find(std::string("IN time ") + c.in + " lies past the end of "),
                      std::string::npos)
                << r.errors.front();
            EXPECT_NE(r.errors.front().find("which holds 363 frames."), std::string::npos) << r.errors.front();
            EXPECT_EQ(r.text, "precious\n");
        } else {
            EXPECT_TRUE(r.errors.empty()) << r.errors.front();
            EXPECT_NE(r.text.find("   362 clip start\n"), std::string::npos) << r.text;
        }
    }
}

TEST(SceneChangeTask, CullingOptionsAndTheirOrder) {
    struct Case {
        const char* file;
        const char* minDistance;
        const char* removeBlack;
        int32_t first;
        std::vector<int> frames;
    };
    const Case kCases[] = {
        {"scd_cuts_b2.m2v", "40", "", 0, {0, 43, 129, 230, 276, 362}},
        {"scd_black.m2v", "", "0.1", 1, {0, 60, 100, 117, 156}},
        {"scd_black.m2v", "", "0.15", 1, {0, 60, 117, 156}},
        {"scd_black.m2v", "30", "0.15", 1, {0, 60, 117, 156}},
        {"scd_black.m2v", "30", "0.15", 0, {0, 156}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + " mindist " + c.minDistance + " removeblack " + c.removeBlack +
                     (c.first == 0 ? " distance first" : " black first"));
        TempDir dir("scd_cull");
        QKZ_SceneChangeSettings s = on(c.file);
        s.minDistance = c.minDistance;
        s.removeBlack = c.removeBlack;
        s.firstCulling = c.first;
        const TaskRun r = run(s, dir);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(cutFrames(r.text), c.frames);
    }
}

TEST(SceneChangeTask, RefusedOptionValuesWriteNoFile) {
    struct Case {
        const char* minDistance;
        const char* maxDistance;
        const char* removeBlack;
        const char* message;
    };
    const Case kCases[] = {
        {"-1", "", "", "mindist value -1 is out of range. Must be >= 0."},
        {"", "0", "", "maxdist value 0 is out of range. Must be >= 1."},
        {"", "", "1.5", "Black threshold value 1.500000 is out of range [0..1]."},
        {"", "", "nan", "Black threshold value nan is out of range [0..1]."},
        {"", "", "-inf", "Black threshold value -inf is out of range [0..1]."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.message);
        TempDir dir("scd_refuse");
        QKZ_SceneChangeSettings s = on("scd_black.m2v");
        s.minDistance = c.minDistance;
        s.maxDistance = c.maxDistance;
        s.removeBlack = c.removeBlack;
        s.firstCulling = *c.removeBlack ? 1 : 0;
        const TaskRun r = run(s, dir);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.errors, std::vector<std::string>{c.message});
        struct stat st;
        EXPECT_NE(::stat((dir / "out.cut").c_str(), &st), 0);
    }
    TempDir dir("scd_accept");
    QKZ_SceneChangeSettings s = on("scd_black.m2v");
    s.removeBlack = "1";
    s.firstCulling = 1;
    EXPECT_EQ(run(s, dir).exitCode, 0);
}

TEST(SceneChangeTask, NothingHappensWithoutAnEntry) {
    TempDir dir("scd_noentry");
    QKZ_SceneChangeSettings s;
    s.hasEntry = false;
    const TaskRun r = run(s, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.text.empty());
}

TEST(SceneChangeTask, AnAudioOnlySourceReportsTheBitStreamsMessage) {
    TempDir dir("scd_audio");
    const TaskRun r = run(on("a48.mp2"), dir);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.front(), "Trying to read video from an audio-only stream.");
    EXPECT_TRUE(r.text.empty());
}

// A destination that cannot be written is reported, and an old file stays as it was.
TEST(SceneChangeTask, AnUnwritableDestinationIsReportedAndLeavesTheOldFile) {
    TempDir dir("scd_dest");
    QKZ_SceneChangeSettings s = on("scd_black.m2v");
    s.destination = dir / "missing/out.cut";
    TaskRun r = run(s, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, std::vector<std::string>{"Cannot open destination file " + s.destination +
                                                 ".  Please check pathname."});

    // A folder the process may not write to: the old list stays, no temporary file is left.
    const std::string folder = dir / "locked";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    s.destination = folder + "/out.cut";
    {
        std::ofstream old(s.destination);
        old << "old\n";
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    if (::access(folder.c_str(), W_OK) != 0) {  // root writes anywhere
        r = run(s, dir);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.text, "old\n");
    }
    ::chmod(folder.c_str(), 0755);
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

// Ten B pictures cut out: every cut is still found, the holes are reported in one summary
// record, and the list is written.
TEST(SceneChangeTask, MissingPicturesAreReportedAndTheListIsStillWritten) {
    TempDir dir("scd_holes");
    const TaskRun r = run(on("scd_holes10.m2v"), dir);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("MPEG contains bad frames 181 182 ", 0), 0u) << r.errors[0];
    for (int cut : factsList("scd_holes10.m2v", "cuts")) {
        char line[32];
        std::snprintf(line, sizeof line, "%6d CUT\n", cut);
        EXPECT_NE(r.text.find(line), std::string::npos) << cut;
    }
    EXPECT_NE(r.text.find("   180 BAD start\n"), std::string::npos);
    EXPECT_NE(r.text.find("   182 BAD end\n"), std::string::npos);
}

// Every missing picture is a bad frame of its own: the frame decoder's GOP walk stops at the
// next GOP header, so a GOP that lost pictures does not borrow the next one's.
TEST(SceneChangeTask, EveryMissingPictureIsABadFrame) {
    TempDir dir("scd_holes");
    TaskRun r = run(on("scd_holes10.m2v"), dir);
    EXPECT_EQ(r.errors, std::vector<std::string>{"MPEG contains bad frames 181 182 184 185 187 188 190 191 193 194"});
    for (int bad : factsList("scd_holes10.m2v", "bad")) {
        char start[32], end[32];
        std::snprintf(start, sizeof start, "%6d BAD start\n", bad - 1);
        std::snprintf(end, sizeof end, "%6d BAD end\n", bad);
        EXPECT_NE(r.text.find(start), std::string::npos) << bad;
        EXPECT_NE(r.text.find(end), std::string::npos) << bad;
    }
    // Twelve: the eleventh bad frame ends the loop, so the later cuts are not looked for. (A
    // fresh folder: a failed run keeps the list the first one left.)
    TempDir other("scd_holes12");
    r = run(on("scd_holes12.m2v"), other);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].substr(r.errors[0].size() - 9), " 196 ... ");
    for (const char* gone : {"   230 CUT", "   276 CUT", "   311 CUT"}) EXPECT_EQ(r.text.find(gone), std::string::npos);
}

// A source with repeated fields: the default OUT (the end of the time line) is clamped to the
// last picture, so no frame past it is asked for. A source whose size changes mid-stream gives
// pictures the probe cannot map: no image, no record, nothing found.
TEST(SceneChangeTask, PulldownAndSizeChangesStayQuiet) {
    struct Case {
        const char* file;
        int lastFrame;
    };
    // nav_size2 holds 150 pictures (ffmpeg drops the one at the size change).
    for (const Case& c : {Case{"hot_pd.mpg", 143}, Case{"nav_size2.m2v", 149}}) {
        SCOPED_TRACE(c.file);
        TempDir dir("scd_quiet");
        const QKZ_SceneChangeSettings s = onCopy(c.file, dir);
        TaskRun r = run(s, dir);
        EXPECT_EQ(r.exitCode, 0) << (r.errors.empty() ? "" : r.errors.front());
        const std::vector<int> frames = cutFrames(r.text);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), c.lastFrame);
        EXPECT_EQ(r.text.find("BAD"), std::string::npos);
    }
}

// Damaged copies of the start of an mpeg2enc stream, as the fuzz target runs them: no crash,
// no hang, no sanitizer report; failures are records.
TEST(SceneChangeHostile, DamagedStreamsFailCleanly) {
    std::vector<uint8_t> original = readFixture("scd_cuts_m2e.m2v");
    original.resize(std::min<size_t>(original.size(), 200000));
    TempDir dir("scd_hostile");
    std::mt19937 rng(20261215);
    for (int copy = 0; copy < 100; ++copy) {
        std::vector<uint8_t> data = original;
        std::uniform_int_distribution<size_t> at(0, data.size() - 1);
        const int kind = copy % 4;
        if (kind == 0) {
            for (int i = 0; i < 40; ++i) data[at(rng)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        } else if (kind == 1) {
            const size_t a = at(rng), n = std::min<size_t>(rng() % 20000, data.size() - a);
            data.erase(data.begin() + static_cast<std::ptrdiff_t>(a), data.begin() + static_cast<std::ptrdiff_t>(a + n));
        } else if (kind == 2) {
            const size_t a = at(rng);
            for (size_t i = a; i < std::min(data.size(), a + 2000); ++i) data[i] = static_cast<uint8_t>(rng());
        } else {
            data.resize(at(rng));
        }
        const std::string path = dir / ("damaged" + std::to_string(copy) + ".m2v");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        }
        vantro::test::scd::runHostile(path);
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        std::filesystem::remove(path);
    }
}

// With verbose the task shows its two stages and reports percentages; a stop answer during
// the analysis ends it early and the list is still written.
TEST(SceneChangeTask, ProgressStagesAndStop) {
    struct Seen {
        std::vector<std::string> stages;
        std::vector<int> percents;
        int stopAfter = -1;
    };
    auto stage = [](void* arg, const char* caption) { static_cast<Seen*>(arg)->stages.emplace_back(caption); };
    auto progress = [](void* arg, int32_t percent) -> int32_t {
        auto* seen = static_cast<Seen*>(arg);
        seen->percents.push_back(percent);
        return seen->stopAfter >= 0 && static_cast<int>(seen->percents.size()) > seen->stopAfter ? 1 : 0;
    };
    TempDir dir("scd_progress");
    Seen seen;
    QKZ_SceneChangeSettings s = on("scd_cuts_b2.m2v");
    s.verbose = true;
    s.progress = progress;
    s.showStage = stage;
    s.progressArgument = &seen;
    TaskRun r = run(s, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(seen.stages, (std::vector<std::string>{"Vantro: ... analyzing video", "Vantro: ... culling frames"}));
    ASSERT_GE(seen.percents.size(), 40u);
    EXPECT_EQ(seen.percents.front(), 0);
    EXPECT_TRUE(std::is_sorted(seen.percents.begin(), seen.percents.end()));
    EXPECT_LE(seen.percents.back(), 100);

    Seen stopping;
    stopping.stopAfter = 10;
    s.progressArgument = &stopping;
    r = run(s, dir);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(cutFrames(r.text), (std::vector<int>{0, 43, 73, 362}));

    // Without verbose nothing is reported.
    Seen quiet;
    s.verbose = false;
    s.progressArgument = &quiet;
    run(s, dir);
    EXPECT_TRUE(quiet.stages.empty());
    EXPECT_TRUE(quiet.percents.empty());
}
