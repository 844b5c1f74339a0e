// The analyzer's options and culling: option values, the one-pass culling against a literal
// transcription of the step-by-step rules, and the black measure.
#include "app/scd/MpegAnalyzer.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <random>

using namespace vantro::test;

namespace {

// The rules as written: indices into the list, removal of the first entry of a frame, and
// insertion through the list's own ordering.
void literalDistance(QKZ_FrameList& list, int32_t minimum, int32_t maximum) {
    // Entry previous is the last one settled and current is the one right after it; p holds the
    // frame of previous. The list must not be empty, because its first entry is read before the
    // loop starts.
    int previous = 0, current = 1;
    int p = list.getEntry(previous).first;
    while (current < list.count()) {
        const int c = list.getEntry(current).first;
        const int d = c - p;
        if (d < minimum) {
            // Neither index moves: the entries behind close up, so the next candidate is again
            // measured from p. When c equals p, removal by frame number takes the earlier of the
            // two entries, so the later one's text survives.
            list.remove(c);
        } else if (d > maximum && d > 2 * minimum) {
            // Above twice the maximum a full step is taken, otherwise the gap is halved. With a
            // maximum of 100, a gap of 450 gets a step of 100, while a gap of 150 gets one of 75.
            // Requiring d > 2 * minimum keeps both halves of a halved gap from falling below the
            // minimum.
            list.addFrame(d > 2 * maximum ? p + maximum : p + d / 2, "new");
            // The new entry sits between the two, so moving both indices makes it the reference
            // and leaves current on the same later entry, whose remaining gap is tested again.
            ++previous;
            ++current;
            p = list.getEntry(previous).first;
        } else {
            ++previous;
            ++current;
            p = list.getEntry(previous).first;
        }
    }
}

void literalBlack(QKZ_FrameList& list, const std::function<bool(int32_t)>& isBlack) {
    int i = 0;
    while (i < list.count()) {
        // The index stays put after a removal, since the next entry has moved into this position;
        // stepping on would leave that one untested.
        if (isBlack(list.getEntry(i).first)) list.remove(list.getEntry(i).first);
        else ++i;
    }
}

QKZ_FrameList randomList(std::mt19937& rng) {
    QKZ_FrameList list;
    std::uniform_int_distribution<int> count(1, 30), frame(0, 400), text(0, 999);
    // This entry guarantees the non-empty list that literalDistance needs.
    list.addFrame(0, "clip start");
    for (int i = count(rng); i > 0; --i) list.addFrame(frame(rng), "e" + std::to_string(text(rng)));
    // Repeated frames.
    for (int i = count(rng) / 5; i > 0 && list.count() > 1; --i) {
        // The distribution needs its lower bound not to exceed its upper one, hence the count
        // check in the loop. The differing texts show which entry of a repeated frame survived.
        const int at = std::uniform_int_distribution<int>(1, list.count() - 1)(rng);
        list.addFrame(list.getEntry(at).first, "r" + std::to_string(text(rng)));
    }
    return list;
}

}  // namespace

TEST(Culling, OnePassEqualsTheLiteralRules) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 rng(4242);
    for (int round = 0; round < 2000; ++round) {
        QKZ_FrameList a = randomList(rng);
        QKZ_FrameList b = a;
        // The ranges overlap, so the minimum can exceed the maximum. With 40 and 10, a gap of 60
        // is above the maximum but not above 80, and stays unfilled.
        const int minimum = std::uniform_int_distribution<int>(0, 40)(rng);
        const int maximum = std::uniform_int_distribution<int>(1, 120)(rng);
        literalDistance(a, minimum, maximum);
        qkz_scd::cullByDistance(b, minimum, maximum);
        ASSERT_EQ(a.entries, b.entries) << "round " << round << " min " << minimum << " max " << maximum;

        QKZ_FrameList c = randomList(rng), d = c;
        const int modulo = std::uniform_int_distribution<int>(2, 7)(rng);
        // Frame 0 is a multiple of every modulo, so the opening entry is removed too and a list
        // may end up empty.
        auto black = [modulo](int32_t f) { return f % modulo == 0; };
        literalBlack(c, black);
        qkz_scd::removeBlackFrames(d, black, nullptr, nullptr);
        ASSERT_EQ(c.entries, d.entries) << "round " << round;
    }
}

TEST(Culling, Examples) {
    QKZ_FrameList gaps;
    gaps.addFrame(0, "clip start");
    gaps.addFrame(450, "clip end");
    qkz_scd::cullByDistance(gaps, 0, 100);
    std::vector<int> frames;
    for (const auto& e : gaps.entries) frames.push_back(e.first);
    // Steps of 100 run while more than 200 remains: 450, 350 and 250 give 100, 200 and 300. The
    // last 150 is halved, giving 375.
    EXPECT_EQ(frames, (std::vector<int>{0, 100, 200, 300, 375, 450}));
    EXPECT_EQ(gaps.getEntry(4).second, "new");

    QKZ_FrameList near;
    near.addFrame(0, "clip start");
    near.addFrame(10, "CUT");
    near.addFrame(30, "CUT");
    // Frame 10 is too close to 0 and goes. Frame 30 is then measured from 0, not from the removed
    // 10, which would have left only 20. Twice this maximum still fits in 32 bits.
    qkz_scd::cullByDistance(near, 25, 1073741823);
    ASSERT_EQ(near.count(), 2);
    EXPECT_EQ(near.getEntry(1).first, 30);

    // A day of video at /maxdist:1 is two million entries, in one pass.
    QKZ_FrameList day;
    day.addFrame(0, "clip start");
    day.addFrame(2160000, "clip end");
    qkz_scd::cullByDistance(day, 0, 1);
    // Each frame from 0 to 2160000 has an entry, both ends included.
    EXPECT_EQ(day.count(), 2160001);

    // A stop answer keeps the rest untested.
    QKZ_FrameList list;
    for (int f = 0; f < 10; ++f) list.addFrame(f, "x");
    int calls = 0;
    std::pair<int*, int> state{&calls, 3};
    qkz_scd::removeBlackFrames(
        list, [](int32_t) { return true; },
        [](void* arg, int32_t) -> int32_t {
            auto* s = static_cast<std::pair<int*, int>*>(arg);
            // The first three calls answer 0 and the fourth answers 1, so three of the ten entries
            // are removed and seven remain.
            return ++*s->first > s->second ? 1 : 0;
        },
        &state);
    EXPECT_EQ(list.count(), 7);
}

TEST(Culling, BlackMeasure) {
    std::vector<int32_t> dark(100, 5), level16(100, 16), level30(100, 30), mixed(100, 16);
    mixed[7] = 300;  // clamped to 255
    EXPECT_TRUE(QKZ_MpegAnalyzer::isBlackImage(dark.data(), 100, 0.001f));  // below 16: black
    EXPECT_FALSE(QKZ_MpegAnalyzer::isBlackImage(dark.data(), 100, 0.0f));
    EXPECT_TRUE(QKZ_MpegAnalyzer::isBlackImage(level16.data(), 100, 0.1f));
    // The two thresholds bracket level 30: 0.1 is too strict for it, 0.15 lets it pass.
    EXPECT_FALSE(QKZ_MpegAnalyzer::isBlackImage(level30.data(), 100, 0.1f));
    EXPECT_TRUE(QKZ_MpegAnalyzer::isBlackImage(level30.data(), 100, 0.15f));
    double peak = 0, brightness = 0;
    QKZ_MpegAnalyzer::blackMeasure(mixed.data(), 100, peak, brightness);
    EXPECT_DOUBLE_EQ(peak, 1.0);
    // The brightness is the mean of the squared samples over 16384: 99 samples add 256 each and
    // the clamped one 65025, giving 903.69 / 16384, about 0.055. Unclamped, the 300 would add
    // 90000.
    EXPECT_NEAR(brightness, (99 * 256.0 + 65025.0) / 100.0 / 16384.0, 1e-12);
}

TEST(AnalyzerOptions, ValuesAndRefusals) {
    QKZ_MpegAnalyzer analyzer(fixturePath("scd_black.m2v"));
    ASSERT_TRUE(analyzer.isValid());
    QKZ_AnalyzerInfo& info = *analyzer.getInfo();
    struct Case {
        int32_t kind;
        const char* text;
        bool accepted;
        const char* message;
    };
    // The rows run in order on one analyzer, so accepted values accumulate and the checks after
    // the loop depend on this order. An empty message means no error record, which covers two
    // refusals as well: the unknown kind 3 and the empty text.
    const Case kCases[] = {
        {kQkzParamMinDistance, "25", true, ""},
        {kQkzParamMinDistance, "12abc", true, ""},
        {kQkzParamMinDistance, "-1", false, "mindist value -1 is out of range. Must be >= 0."},
        {kQkzParamMinDistance, "99999999999", true, ""},
        {kQkzParamMaxDistance, "0", false, "maxdist value 0 is out of range. Must be >= 1."},
        {kQkzParamMaxDistance, "x", false, "maxdist value 0 is out of range. Must be >= 1."},
        {kQkzParamBlackThreshold, "1", true, ""},
        {kQkzParamBlackThreshold, "0", true, ""},
        {kQkzParamBlackThreshold, "1.5", false, "Black threshold value 1.500000 is out of range [0..1]."},
        {kQkzParamBlackThreshold, "nan", false, "Black threshold value nan is out of range [0..1]."},
        {kQkzParamBlackThreshold, "inf", false, "Black threshold value inf is out of range [0..1]."},
        {kQkzParamBlackThreshold, "1e400", false, "Black threshold value inf is out of range [0..1]."},
        {3, "5", false, ""},
        {kQkzParamMinDistance, "", false, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        qkzErrors().truncate(0);
        EXPECT_EQ(analyzer.setParameter(c.kind, c.text), c.accepted);
        const auto records = qkzErrors().threadStack();
        if (*c.message) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.message);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
    qkzErrors().truncate(0);
    EXPECT_EQ(info.cullOrder, 0);  // the first one given decides
    // The value 99999999999 is held at the 32-bit maximum, and the refused empty text that follows
    // leaves it unchanged.
    EXPECT_EQ(info.minimumDistance, 2147483647);
    EXPECT_TRUE(info.removeBlack);
    EXPECT_TRUE(info.distanceCulling);

    QKZ_MpegAnalyzer broken(fixturePath("a48.mp2"));
    EXPECT_FALSE(broken.isValid());
    // Drops whatever opening the source recorded, so that the list below holds just the records of
    // the four calls, one each and in call order.
    qkzErrors().truncate(0);
    QKZ_Clip clip;
    QKZ_FrameList list;
    EXPECT_FALSE(broken.setParameter(kQkzParamMinDistance, "3"));
    broken.detect(clip, 1, nullptr, nullptr);
    broken.cullFrames(clip, list, nullptr, nullptr);
    EXPECT_FALSE(broken.isBlackFrame(0, 0.5f));
    std::vector<std::string> messages;
    for (const auto& r : qkzErrors().threadStack()) messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Invalid internal info", "Invalid splitter", "Invalid internal info",
                                                  "Invalid internal info"}));
    // The stack outlives this test on the same thread, so it is emptied for whatever runs next.
    qkzErrors().truncate(0);
}
