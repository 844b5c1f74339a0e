// The cut detector on several threads against one thread: the same transitions, weights
// included, on the scene-change streams of every container, with chunks small enough that
// every stream is cut into many; a damaged stream gives the threads up and keeps the
// one-thread run's finds and records.
#include "ScdSupport.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/ParallelCuts.h"
#include "app/scd/VideoSegment.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vantro::test;
using namespace vantro::test::scd;

namespace {

struct Found {
    std::vector<std::string> transitions;  // "start-end weight"
    std::vector<std::string> events;
    std::vector<std::string> errors;
};

Found collect(const QKZ_Clip& clip) {
    Found f;
    for (int32_t i = 0; i < clip.countTransitions(QKZ_SEGMENT_ANY); ++i) {
        const QKZ_Transition* t = clip.getTransition(i, QKZ_SEGMENT_ANY);
        f.transitions.push_back(std::to_string(t->start) + "-" + std::to_string(t->end) + " " +
                                std::to_string(t->weight) + " " + kindName(t->kind));
    }
    for (int32_t i = 0; i < clip.countEvents(QKZ_SEGMENT_ANY); ++i) {
        const QKZ_Event* e = clip.getEvent(i, QKZ_SEGMENT_ANY);
        f.events.push_back(std::to_string(e->start) + "-" + std::to_string(e->end) + " " + kindName(e->kind));
    }
    f.errors = takeErrors();
    qkzWarnings().truncate(0);
    return f;
}

// Cut detection through the analyzer over [start, end) (-1: the stream's ends).
Found detect(const std::string& path, int32_t threads, int32_t minimumChunk, int32_t start, int32_t end) {
    qkzErrors().truncate(0);
    QKZ_MpegAnalyzer analyzer(path);
    EXPECT_TRUE(analyzer.isValid()) << path;
    analyzer.getInfo()->threads = threads;
    analyzer.getInfo()->minimumChunk = minimumChunk;
    QKZ_Clip clip(start, end);
    analyzer.detect(clip, kQkzDetectCuts, nullptr, nullptr);
    return collect(clip);
}

struct Row {
    const char* fixture;
    int32_t start;
    int32_t end;
};

}  // namespace

TEST(ParallelCuts, SameTransitionsAsOneThread) {
    // Chunks of 23 frames: lead-ins that start inside a group of B pictures, and chunk borders
    // on every kind of picture; a clip inside the stream starts its first chunk at its IN, as
    // one thread does.
    const Row rows[] = {
        {"scd_cuts_b2.mpg", -1, -1},
        {"scd_cuts_b2.ts", -1, -1},
        {"scd_cuts_b0.m2v", -1, -1},
        {"scd_cuts_b3.m2v", 45, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fixture) + " from " + std::to_string(row.start));
        TempDir dir;
        // A copy per row: the containers of one base name would share an index file.
        const std::string path = dir / row.fixture;
        std::filesystem::copy_file(fixturePath(row.fixture), path);
        const Found one = detect(path, 1, 1, row.start, row.end);
        EXPECT_TRUE(one.errors.empty());
        EXPECT_GE(one.transitions.size(), 2u);
        // The threads' own run, which must not have given up.
        QKZ_MpegAnalyzer analyzer(path);
        QKZ_Clip clip(row.start < 0 ? 0 : row.start, row.end < 0 ? analyzer.lastFrame() : row.end);
        EXPECT_TRUE(qkz_scd::detectCutsInParallel(clip, path, {"detect_cuts", "1"}, 0.5f, 3, 23));
        const Found many = collect(clip);
        EXPECT_EQ(many.transitions, one.transitions);
        EXPECT_TRUE(many.events.empty());
        EXPECT_TRUE(many.errors.empty());
    }
}

// A stream with unreadable pictures: the threads give up (clip untouched, no records), and the
// analyzer's run lists what one thread lists, the bad frames and their one record included.
TEST(ParallelCuts, DamagedStreamKeepsTheOneThreadRun) {
    const std::string path = fixturePath("scd_holes10.m2v");
    const Found one = detect(path, 1, 1, -1, -1);
    ASSERT_FALSE(one.events.empty());
    ASSERT_EQ(one.errors.size(), 1u);
    const Found many = detect(path, 4, 30, -1, -1);
    EXPECT_EQ(many.transitions, one.transitions);
    EXPECT_EQ(many.events, one.events);
    EXPECT_EQ(many.errors, one.errors);

    QKZ_MpegAnalyzer analyzer(path);
    QKZ_Clip clip(0, analyzer.lastFrame());
    qkzErrors().truncate(0);
    EXPECT_FALSE(qkz_scd::detectCutsInParallel(clip, path, {"detect_cuts", "1"}, 0.5f, 4, 30));
    EXPECT_EQ(clip.countTransitions(QKZ_SEGMENT_ANY), 0);
    EXPECT_TRUE(qkzErrors().empty());
    EXPECT_TRUE(qkzWarnings().empty());
}
