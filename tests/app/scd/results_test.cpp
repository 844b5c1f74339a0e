// Clips, their segments and text lines, and the frame list with its ".cut" text.
#include "app/scd/FrameList.h"
#include "app/scd/VideoSegment.h"

#include <gtest/gtest.h>

#include <sstream>

// The list is sorted by start rather than by order of adding, so the 5-25 transition added last
// comes out at index 0.
TEST(Clip, TransitionsAndEventsKeepTheirOrder) {
    QKZ_Clip clip(0, 100);
    EXPECT_TRUE(clip.addTransition(10, 20, QKZ_SEGMENT_DISSOLVE, 0.5f));
    EXPECT_FALSE(clip.addTransition(15, 30, QKZ_SEGMENT_CUT, 1.0f));   // 15 lies inside
    EXPECT_TRUE(clip.addTransition(5, 25, QKZ_SEGMENT_CUT, 1.0f));     // enclosing: not detected
    EXPECT_FALSE(clip.addTransition(95, 101, QKZ_SEGMENT_CUT, 1.0f));  // past the end
    ASSERT_EQ(clip.countTransitions(QKZ_SEGMENT_ANY), 2);
    EXPECT_EQ(clip.getTransition(0, QKZ_SEGMENT_ANY)->start, 5);
    // With a kind given, the index counts only segments of that kind: the dissolve is second
    // overall but first among dissolves, and the single cut leaves index 1 empty.
    EXPECT_EQ(clip.getTransition(0, QKZ_SEGMENT_DISSOLVE)->start, 10);
    EXPECT_EQ(clip.getTransition(1, QKZ_SEGMENT_CUT), nullptr);
    EXPECT_EQ(clip.getTransition(2, QKZ_SEGMENT_ANY), nullptr);

    EXPECT_FALSE(clip.addEvent(-1, 4, QKZ_SEGMENT_MOTION, 1.0f));
    EXPECT_FALSE(clip.addEvent(90, 101, QKZ_SEGMENT_MOTION, 1.0f));
    // Events must fit the clip's 0-100 range but, unlike transitions, may start inside one
    // another.
    EXPECT_TRUE(clip.addEvent(30, 40, QKZ_SEGMENT_MOTION, 1.0f));
    EXPECT_TRUE(clip.addEvent(30, 35, QKZ_SEGMENT_PAN, 1.0f));  // same start: the later goes first
    EXPECT_TRUE(clip.addEvent(20, 22, QKZ_SEGMENT_BAD, 1.0f));
    EXPECT_EQ(clip.getEvent(1, QKZ_SEGMENT_ANY)->kind, QKZ_SEGMENT_PAN);
    EXPECT_EQ(clip.getEvent(2, QKZ_SEGMENT_ANY)->kind, QKZ_SEGMENT_MOTION);
    EXPECT_EQ(clip.countEvents(QKZ_SEGMENT_MOTION), 1);
    EXPECT_EQ(clip.getEvent(0, QKZ_SEGMENT_ZOOM), nullptr);
}

TEST(Clip, KeyFrames) {
    QKZ_Clip clip(0, 100);
    clip.addTransition(40, 41, QKZ_SEGMENT_CUT, 1.0f);
    clip.addEvent(60, 70, QKZ_SEGMENT_MOTION, 1.0f);
    std::vector<int> frames;
    for (int i = 0; i < clip.getKeyFrameCount(); ++i) frames.push_back(clip.getKeyFrame(i));
    // The clip gives its two ends and the event its start and end, while the transition gives one
    // frame, its midpoint rounded up: (40 + 41 + 1) / 2 = 41.
    EXPECT_EQ(frames, (std::vector<int>{0, 41, 60, 70, 100}));
    EXPECT_EQ(clip.getKeyFrame(5), -1);
    clip.addEvent(41, 100, QKZ_SEGMENT_PAN, 1.0f);  // repeated values once
    EXPECT_EQ(clip.getKeyFrameCount(), 5);
    QKZ_Transition t(9, 12, QKZ_SEGMENT_DISSOLVE, 1.0f);
    // The same rounding on a longer span: (9 + 12 + 1) / 2 = 11.
    EXPECT_EQ(t.getKeyFrame(0), 11);
    QKZ_Clip copy;
    copy = clip;
    EXPECT_EQ(copy.getKeyFrameCount(), 5);
    EXPECT_EQ(copy.countEvents(QKZ_SEGMENT_ANY), 2);
}

TEST(Clip, KindNames) {
    struct Case {
        const char* text;
        int32_t kind;
    };
    // A name may sit anywhere in the text and case matters. Text naming both PAN and ZOOM yields
    // one kind, not a combination, and UNKNOWN wins over a CUT that follows it.
    const Case kCases[] = {{"DISSOLVE", 2}, {"CUTS", 1}, {"", 0},         {"A PAN ZOOM", 8}, {"MOTION end", 16},
                           {"BAD start", 0x8000}, {"NTH", 0x4001}, {"UNKNOWN CUT", 0}, {"cut", 0}};
    for (const Case& c : kCases) EXPECT_EQ(kindFromName(c.text), c.kind) << c.text;
    EXPECT_STREQ(kindName(0x4001), "NTH");
    // Names belong to whole values, not to their bits: 3 joins the values of CUT and DISSOLVE and
    // has no name of its own.
    EXPECT_STREQ(kindName(3), "UNKNOWN");
    EXPECT_STREQ(kindName(255), "ANY");
}

TEST(Clip, LinesAndTheClipFile) {
    QKZ_Clip clip(0, 449);
    clip.addTransition(120, 121, QKZ_SEGMENT_CUT, 0.9677f);
    clip.addEvent(180, 181, QKZ_SEGMENT_BAD, 1.0f);
    std::ostringstream out;
    clip.write(out);
    EXPECT_EQ(out.str(),
              "# Clip file\n# VERSION=1.0\n# TYPE=clip\n"
              "CLIP           0-  449: 1.0000, UNKNOWN\n"
              "TRANSITION   120-  121: 0.9677, CUT\n"
              "EVENT        180-  181: 1.0000, BAD\n");
    // Each segment line reads back.
    std::istringstream in("TRANSITION   120-  121: 0.9677, CUT\nEVENT        180-  181: 1.0000, BAD\nEVENT 1-");
    // Starting from zeros means the values checked below can only have come from the text.
    QKZ_Transition t(0, 0, 0, 0.0f);
    std::string word;
    ASSERT_TRUE(t.read(in, word));
    EXPECT_EQ(word, "TRANSITION");
    EXPECT_EQ(t.start, 120);
    EXPECT_EQ(t.end, 121);
    EXPECT_NEAR(t.weight, 0.9677f, 1e-6);
    EXPECT_EQ(t.kind, QKZ_SEGMENT_CUT);
    QKZ_Event e(0, 0, 0, 0.0f);
    // Reading continues on the same stream, so this passes only if the transition's read stopped
    // at the end of its own line.
    ASSERT_TRUE(e.read(in, word));
    EXPECT_EQ(e.kind, QKZ_SEGMENT_BAD);
    // The third line breaks off after "1-", and an incomplete segment must give false.
    EXPECT_FALSE(e.read(in, word));
    QKZ_Clip other;
    std::istringstream again("CLIP 0- 1: 1.0, UNKNOWN");
    EXPECT_FALSE(other.read(again, word));
}

TEST(FrameList, OrderDropsAndText) {
    QKZ_FrameList list;
    list.addFrame(10, "a");
    list.addFrame(30, "old");
    list.addFrame(50, "b");
    list.addFrame(30, "new");
    list.addFrame(5, "before");
    list.addFrame(10, "same as first");
    // Frames 5 and 10 are dropped because they do not lie after the first entry, 10. The second 30
    // is kept and goes ahead of the earlier one, leaving 10, 30, 30, 50.
    ASSERT_EQ(list.count(), 4);
    EXPECT_EQ(list.getEntry(1).second, "new");
    EXPECT_EQ(list.getEntry(2).second, "old");
    EXPECT_FALSE(list.remove(31));
    EXPECT_TRUE(list.remove(30));
    // One call removes one entry, the front one of the two at frame 30.
    EXPECT_EQ(list.getEntry(1).second, "old");

    QKZ_FrameList cut;
    cut.addFrame(0, "clip start");
    cut.addFrame(449, "clip end");
    cut.addFrame(1000000, "far");
    std::ostringstream out;
    cut.write(out);
    // Frame numbers are right-aligned to six characters; the seven-digit one widens its line
    // instead of being cut short.
    EXPECT_EQ(out.str(), "#TYPE=FrameList\n#VERSION=1.0\n#SRC=\n     0 clip start\n   449 clip end\n1000000 far\n");
}
