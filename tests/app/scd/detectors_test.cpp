// The detectors on streams whose truth comes from the segment lengths used to make them:
// dissolves and fades (scd_trans), pans, a zoom and still stretches (scd_cam). Gradual finds
// match a true range when they overlap it; "within" bounds how far both ends may be off.
#include "ScdSupport.h"
#include "app/scd/MpegAnalyzer.h"
#include "app/scd/NthSplitter.h"
#include "app/scd/Splitter.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace vantro::test;

namespace {

// A span of frames with both ends included: a still stretch ending at 39 is followed by a pan
// starting at 40, so {50, 74} holds 25 frames.
struct Range {
    int start, end;
};

// One find, whether the clip stored it as a transition or as an event; kind is what still tells
// them apart.
struct Find {
    int start, end, kind;
};

// Runs detection by one of two routes. Without a name the analyzer picks detectors from flags.
// With a name the factory builds that one splitter, which runs over the stream up to lastFrame()
// at sensitivity 0.5; flags is then only printed.
std::vector<Find> runDetector(const std::string& file, int flags, const char* name = nullptr,
                              const QKZ_SplitterParameters& parameters = {}) {
    QKZ_MpegAnalyzer analyzer(fixturePath(file));
    EXPECT_TRUE(analyzer.isValid());
    QKZ_Clip clip;
    if (name) {
        clip = QKZ_Clip(0, analyzer.lastFrame());
        std::unique_ptr<QKZ_Splitter> s = QKZ_SplitterFactory::createSplitter(name, parameters);
        EXPECT_NE(s, nullptr);
        // EXPECT_NE records the failure but lets the function go on, and ASSERT_NE cannot be used
        // where a value is returned, so this return keeps the null pointer from being used below.
        if (!s) return {};
        s->setSensitivity(0.5f);
        s->split(clip, analyzer.getInfo()->decoder.get(), nullptr, nullptr, 10);
    } else {
        analyzer.detect(clip, flags, nullptr, nullptr);
    }
    // A run that leaves an error record fails here even when its finds are right; the split loop,
    // for instance, leaves one for bad frames.
    EXPECT_TRUE(qkzErrors().threadStack().empty());
    std::vector<Find> finds;
    // Transitions go in before events, so the list is not in frame order when a clip holds both
    // kinds.
    for (const auto& t : clip.transitions) finds.push_back({t.start, t.end, t.kind});
    for (const auto& e : clip.events) finds.push_back({e.start, e.end, e.kind});
    std::cout << file << " flags " << flags << (name ? std::string(" ") + name : std::string()) << ":";
    for (const Find& f : finds) std::cout << " " << kindName(f.kind) << " " << f.start << "-" << f.end;
    std::cout << "\n";
    return finds;
}

// One shared frame is enough: a find 74-80 overlaps {50, 74}.
bool overlaps(const Find& f, const Range& r) { return f.start <= r.end && r.start <= f.end; }
// Each end is judged by itself. With slack 4, a find 46-78 matches {50, 74}, but 45-74 does not,
// since its start is 5 off.
bool within(const Find& f, const Range& r, int slack) {
    return std::abs(f.start - r.start) <= slack && std::abs(f.end - r.end) <= slack;
}

const std::vector<Range> kTransitions = {{50, 74}, {125, 149}, {175, 194}, {205, 224}, {275, 299}};
const std::vector<Range> kPans = {{40, 99}, {140, 189}};
const Range kZoom = {220, 279};
// The pans and the zoom in stream order. Together with kStill they cover frames 0 to 319 with no
// gap or overlap, so changing one range means moving its neighbours.
const std::vector<Range> kMoving = {{40, 99}, {140, 189}, {220, 279}};
const std::vector<Range> kStill = {{0, 39}, {100, 139}, {190, 219}, {280, 319}};

}  // namespace

TEST(Detectors, DissolvesByBlockSimilarity) {
    const auto finds = runDetector("scd_trans.m2v", kQkzDetectDissolves);
    // Equal counts rule out extra finds as well as missed ones, and the check must stop the test
    // because the loop pairs finds and true ranges by index.
    ASSERT_EQ(finds.size(), kTransitions.size());
    for (size_t i = 0; i < finds.size(); ++i) {
        EXPECT_EQ(finds[i].kind, QKZ_SEGMENT_DISSOLVE);
        EXPECT_TRUE(within(finds[i], kTransitions[i], 4)) << finds[i].start << "-" << finds[i].end;
    }
    // The gradual changes of this stream must not be reported as cuts too.
    EXPECT_TRUE(runDetector("scd_trans.m2v", kQkzDetectCuts).empty());
}

TEST(Detectors, DissolvesByVariance) {
    // This algorithm is held to overlap instead of close ends. The first loop asks that each find
    // touch a true range, the second counts the true ranges touched by some find.
    const auto finds = runDetector("scd_trans.m2v", 0, "dissolve", {"algorithm", "variance"});
    int found = 0;
    for (const Find& f : finds) {
        bool any = false;
        for (const Range& r : kTransitions) any = any || overlaps(f, r);
        EXPECT_TRUE(any) << f.start << "-" << f.end;  // precision 1.0
    }
    for (const Range& r : kTransitions) {
        bool any = false;
        for (const Find& f : finds) any = any || overlaps(f, r);
        found += any ? 1 : 0;
    }
    // Kept in whole numbers: with five ranges the right side is 40, so at least four must be
    // found.
    EXPECT_GE(found * 10, 8 * static_cast<int>(kTransitions.size()));  // recall 0.8
}

TEST(Detectors, CameraMovesOfTheCameraStream) {
    struct Case {
        int flags;
        std::vector<Range> pans;
        std::vector<Range> zooms;
    };
    // A case with one flag also checks that the other kind of move stays out of the results: zooms
    // alone must give no pans.
    const Case kCases[] = {{kQkzDetectZooms, {}, {kZoom}},
                           {kQkzDetectPans, kPans, {}},
                           {kQkzDetectZooms | kQkzDetectPans, kPans, {kZoom}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.flags);
        const auto finds = runDetector("scd_cam.m2v", c.flags);
        std::vector<Range> pans, zooms;
        for (const Find& f : finds) {
            ASSERT_TRUE(f.kind == QKZ_SEGMENT_PAN || f.kind == QKZ_SEGMENT_ZOOM);
            (f.kind == QKZ_SEGMENT_PAN ? pans : zooms).push_back({f.start, f.end});
        }
        ASSERT_EQ(pans.size(), c.pans.size());
        ASSERT_EQ(zooms.size(), c.zooms.size());
        // The 0 only fills the kind field, which within() does not read.
        for (size_t i = 0; i < pans.size(); ++i) EXPECT_TRUE(within({pans[i].start, pans[i].end, 0}, c.pans[i], 4));
        for (size_t i = 0; i < zooms.size(); ++i) EXPECT_TRUE(within({zooms[i].start, zooms[i].end, 0}, c.zooms[i], 4));
    }
    EXPECT_TRUE(runDetector("scd_cam.m2v", kQkzDetectCuts).empty());
}

TEST(Detectors, PanDetectorFindsBothPans) {
    const auto finds = runDetector("scd_cam.m2v", 0, "pan");
    for (const Range& pan : kPans) {
        bool any = false;
        for (const Find& f : finds) any = any || within(f, pan, 4);
        EXPECT_TRUE(any) << pan.start;
    }
    // Only finds lying wholly inside a still stretch fail: 105-120 would, while 95-105 passes
    // because it starts in the pan.
    for (const Find& f : finds) {
        for (const Range& still : kStill) EXPECT_FALSE(f.start >= still.start && f.end <= still.end) << f.start;
    }
}

TEST(Detectors, MotionEventsCoverTheMovingStretches) {
    const auto finds = runDetector("scd_cam.m2v", kQkzDetectMotion);
    for (const Range& moving : kMoving) {
        bool any = false;
        // Overlap is enough here, so the ends of a motion event are not checked, but its kind is.
        for (const Find& f : finds) any = any || (overlaps(f, moving) && f.kind == QKZ_SEGMENT_MOTION);
        EXPECT_TRUE(any) << moving.start;
    }
    for (const Find& f : finds) {
        for (const Range& still : kStill) EXPECT_FALSE(f.start >= still.start && f.end <= still.end) << f.start;
    }
}

// The event detector with only cuts on finds the cut detector's cuts (at its own threshold).
TEST(Detectors, EventDetectorRunsTheChosenDetectors) {
    const auto cuts = runDetector("scd_cuts_b2.m2v", 0, "event", {"detect_cuts", "1"});
    std::vector<int> frames;
    // A cut spans two frames, the last of the old scene and the first of the new, so its end is
    // the frame the facts list is compared with.
    for (const Find& f : cuts) frames.push_back(f.end);
    EXPECT_EQ(frames, scd::factsList("scd_cuts_b2.m2v", "cuts"));
    const auto pans = runDetector("scd_cam.m2v", 0, "event", {"detect_pans", "1", "detect_zooms", "0"});
    for (const Find& f : pans) EXPECT_EQ(f.kind, QKZ_SEGMENT_PAN);
    EXPECT_EQ(pans.size(), 2u);
    // With no parameters nothing is reported, though the stream holds pans and a zoom.
    EXPECT_TRUE(runDetector("scd_cam.m2v", 0, "event", {}).empty());
}

TEST(Registry, NamesParametersAndOrder) {
    EXPECT_NE(QKZ_SplitterFactory::createSplitter("CUT", {}), nullptr);
    EXPECT_NE(QKZ_SplitterFactory::createSplitter("Cut", {}), nullptr);
    EXPECT_EQ(QKZ_SplitterFactory::createSplitter("cuts", {}), nullptr);
    // Parameters are key and value pairs, so an odd count yields no splitter.
    EXPECT_EQ(QKZ_SplitterFactory::createSplitter("cut", {"threshold", "0.5", "x"}), nullptr);
    const char* kNames[] = {"cut", "dissolve", "nth", "motion", "camera", "event", "pan"};
    auto& registry = QKZ_SplitterFactory::registry();
    // More detectors may be registered, but only after these seven, whose order is fixed.
    ASSERT_GE(registry.size(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(registry[i]->matches(kNames[i])) << kNames[i];
    // Keys match in either case, and a value that is not a number leaves its setting alone:
    // max_bad_frames stays 10.
    auto s = QKZ_SplitterFactory::createSplitter(
        "cut", {"THRESHOLD", "0.5", "max_bad_frames", "x", "max_finds", "4", "find_first_only", "1"});
    EXPECT_FLOAT_EQ(s->threshold, 0.5f);
    EXPECT_EQ(s->maxBadFrames, 10);
    EXPECT_EQ(s->maxFinds, 4);
    EXPECT_TRUE(s->findFirstOnly);
    // Sensitivity 0 maps to a different threshold per detector: 1.0 for cut, 0.25 for dissolve.
    s = QKZ_SplitterFactory::createSplitter("cut", {"sensitivity", "0"});
    EXPECT_FLOAT_EQ(s->threshold, 1.0f);
    s = QKZ_SplitterFactory::createSplitter("dissolve", {"sensitivity", "0"});
    EXPECT_FLOAT_EQ(s->threshold, 0.25f);
}

TEST(NthSplitter, MarksEveryNthFrame) {
    struct Case {
        QKZ_SplitterParameters parameters;
        std::vector<int> marks;
    };
    std::vector<int> tens;
    for (int f = 0; f < 1000; f += 100) tens.push_back(f);
    // An n of 0 acts like no n, giving a mark each 100 frames. Frame 0 counts as a mark, so
    // find_first_only stops there whatever n is.
    const Case kCases[] = {{{}, tens},
                           {{"n", "0"}, tens},
                           {{"max_finds", "3"}, {0, 100, 200}},
                           {{"find_first_only", "1", "n", "7"}, {0}},
                           {{"n", "300"}, {0, 300, 600, 900}}};
    for (const Case& c : kCases) {
        auto s = QKZ_SplitterFactory::createSplitter("nth", c.parameters);
        ASSERT_NE(s, nullptr);
        QKZ_Clip clip(0, 1000);
        // No decoder is passed: the marks come from frame numbers alone. The clip's end is not
        // tested, so frame 1000 gets no mark.
        s->split(clip, nullptr, nullptr, nullptr, 1);
        std::vector<int> marks;
        for (const auto& e : clip.events) marks.push_back(e.start);
        EXPECT_EQ(marks, c.marks);
    }
}

// Detection reads each picture's slices once: the frame decoder's pool and the probe's cache
// serve the repeated asks of the votes and the confirmations.
TEST(Detectors, EachPictureIsParsedOnce) {
    QKZ_MpegAnalyzer analyzer(fixturePath("scd_cuts_b2.m2v"));
    ASSERT_TRUE(analyzer.isValid());
    QKZ_Clip clip;
    analyzer.detect(clip, kQkzDetectCuts, nullptr, nullptr);
    const QKZ_VidBSDecoder& decoder = *analyzer.getInfo()->decoder;
    std::cout << "parsed " << decoder.picturesParsed() << " decoded " << decoder.picturesDecoded() << " walks "
              << decoder.gopWalks() << "\n";
    // An upper bound, so parsing fewer pictures passes while repeated parsing that goes beyond it
    // fails. The zero below means cut detection gets by without fully decoding a picture.
    EXPECT_LE(decoder.picturesParsed(), 363);
    EXPECT_EQ(decoder.picturesDecoded(), 0);
}
