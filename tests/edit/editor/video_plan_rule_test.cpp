// The rule that decides an output's video plan, as a table of the facts a list, its files and
// the settings give and the plan they make. No stream is read: the rule is a pure function.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edit/editor/VideoPlanRule.h"

namespace {

constexpr int32_t kUnstated = 104857200;  // the all-ones header rate ffmpeg writes

QKZ_VideoPlanFacts::Entry copyOf(int32_t rate, int vbvUnits = 112, int profileAndLevel = 0x48) {
    QKZ_VideoPlanFacts::Entry e;
    e.mpeg2 = true;
    e.vbvBufferSize = vbvUnits;
    e.profileAndLevel = profileAndLevel;
    e.bitRateField = rate / 400;
    e.copiedRate = rate;
    return e;
}

QKZ_VideoPlanFacts::Entry black() {
    QKZ_VideoPlanFacts::Entry e;
    e.coded = true;
    return e;
}

// An interlaced PAL MPEG-2 list at 8 Mbit/s, Main Level, one copy at its own rate.
QKZ_VideoPlanFacts palList() {
    QKZ_VideoPlanFacts f;
    f.hasVideo = true;
    f.output.version = 2;
    f.output.width = 720;
    f.output.height = 576;
    f.output.aspectCode = 2;
    f.output.frameRate = 25.0f;
    f.output.bitRate = 8000000;
    f.output.topFieldFirst = false;
    f.output.sequence.mpeg2 = true;
    f.output.sequence.progressive_sequence = false;
    f.output.sequence.profile_and_level_indication = 0x48;
    f.entries.push_back(copyOf(8000000));
    return f;
}

struct Row {
    const char* name;
    std::function<void(QKZ_VideoPlanFacts&)> change;
    int32_t bitRate, modelBitRate;
    bool rateUnstated;
    QKZ_VideoDelayRule delays;
    QKZ_VideoFillRule fill;
    int32_t vbvUnits;
    bool followsVideoTiming;
    // Coded spans leave unsent what the buffer cannot hold (the encoder's variable fill).
    bool codedFillWaits = false;
};

TEST(VideoPlanRule, DecidesRatesDelaysFillAndBufferOnce) {
    const Row rows[] = {
        {"constant rate, copies at it", [](QKZ_VideoPlanFacts&) {}, 8000000, 8000000, false, QKZ_DELAYS_MODELLED,
         QKZ_FILL_STUFFED, 0, false},
        {"rate rounded down to 400", [](QKZ_VideoPlanFacts& f) { f.output.bitRate = 8000399; }, 8000000, 8000000,
         false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 0, false},
        {"unstated rate: models at the measure, rounded up",
         [](QKZ_VideoPlanFacts& f) {
             f.output.bitRate = kUnstated;
             f.firstMeasuredRate = 5000001;
             f.entries[0] = copyOf(kUnstated);
         },
         kUnstated, 5000400, true, QKZ_DELAYS_VARIABLE, QKZ_FILL_STUFFED, 0, false},
        {"unstated MPEG-1 rate without a measure",
         [](QKZ_VideoPlanFacts& f) {
             f.output.version = 1;
             f.output.bitRate = kUnstated;
             f.entries.clear();
         },
         kUnstated, 1856000, true, QKZ_DELAYS_VARIABLE, QKZ_FILL_STUFFED, 0, false},
        {"unstated MPEG-2 rate without a measure: the fallback's buffer capped at the level",
         [](QKZ_VideoPlanFacts& f) { f.output.bitRate = 0; }, 0, 15000000, true, QKZ_DELAYS_VARIABLE,
         QKZ_FILL_STUFFED, 112, false},
        {"first file states a maximum", [](QKZ_VideoPlanFacts& f) { f.firstStatesMaximum = true; }, 8000000,
         8000000, false, QKZ_DELAYS_VARIABLE, QKZ_FILL_STUFFED, 0, false},
        {"a rate the user gave: each copy its own rule",
         [](QKZ_VideoPlanFacts& f) {
             f.rateGiven = true;
             f.firstStatesMaximum = true;
         },
         8000000, 8000000, false, QKZ_DELAYS_OWN, QKZ_FILL_STUFFED, 0, false},
        {"a slower copy: the buffer waits",
         [](QKZ_VideoPlanFacts& f) { f.entries.push_back(copyOf(4000000)); }, 8000000, 8000000, false,
         QKZ_DELAYS_MODELLED, QKZ_FILL_WAITS, 0, false, true},
        {"a slower copy in an invalid entry",
         [](QKZ_VideoPlanFacts& f) {
             f.entries.push_back(copyOf(4000000));
             f.entries.back().valid = false;
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 0, false},
        {"a slower copy under MPEG-1 is stuffed",
         [](QKZ_VideoPlanFacts& f) {
             f.output.version = 1;
             f.entries.push_back(copyOf(4000000));
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 0, false},
        {"9 Mbit/s at Main Level: the level's buffer, not rate / 65536",
         [](QKZ_VideoPlanFacts& f) {
             f.output.bitRate = 9000000;
             f.entries[0] = copyOf(9000000);
         },
         9000000, 9000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 112, false},
        {"black between copies of a larger buffer at High-1440",
         [](QKZ_VideoPlanFacts& f) {
             f.output.sequence.profile_and_level_indication = 0x46;
             f.entries[0] = copyOf(6000000, 224, 0x46);
             f.entries.push_back(black());
             f.codesStills = true;
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_WAITS, 224, true, true},
        {"a file's own buffer above its level counts at the level",
         [](QKZ_VideoPlanFacts& f) {
             f.entries[0] = copyOf(8000000, 300, 0x48);
             f.entries.push_back(black());
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 0, false},
        {"nothing coded: another rate's buffer is not kept",
         [](QKZ_VideoPlanFacts& f) {
             f.output.sequence.profile_and_level_indication = 0x46;
             f.entries[0] = copyOf(10000000, 224, 0x46);
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 0, false},
        {"nothing coded: a copy at the rate keeps its buffer",
         [](QKZ_VideoPlanFacts& f) {
             f.output.sequence.profile_and_level_indication = 0x46;
             f.entries[0] = copyOf(8000000, 224, 0x46);
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 224, false},
        {"a buffer given is obeyed, also above the level",
         [](QKZ_VideoPlanFacts& f) {
             f.bufferGiven = true;
             f.bufferBytes = 600 * 1024;
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 300, false},
        {"a tiny buffer given is one unit",
         [](QKZ_VideoPlanFacts& f) {
             f.bufferGiven = true;
             f.bufferBytes = 1000;
         },
         8000000, 8000000, false, QKZ_DELAYS_MODELLED, QKZ_FILL_STUFFED, 1, false},
        {"no video: nothing timed, no buffer chosen",
         [](QKZ_VideoPlanFacts& f) {
             f.hasVideo = false;
             f.codesStills = true;
             f.output.bitRate = 9000000;
         },
         9000000, 9000000, false, QKZ_DELAYS_OWN, QKZ_FILL_STUFFED, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QKZ_VideoPlanFacts facts = palList();
        r.change(facts);
        const QKZ_VideoPlan plan = decideVideoPlan(facts);
        EXPECT_EQ(plan.bitRate, r.bitRate);
        EXPECT_EQ(plan.modelBitRate, r.modelBitRate);
        EXPECT_EQ(plan.rateUnstated, r.rateUnstated);
        EXPECT_EQ(plan.delays, r.delays);
        EXPECT_EQ(plan.fill, r.fill);
        EXPECT_EQ(plan.vbvUnits, r.vbvUnits);
        EXPECT_EQ(plan.followsVideoTiming, r.followsVideoTiming);
        EXPECT_EQ(plan.codedFillWaits, r.codedFillWaits);
    }
}

// The pictures' own facts pass into the plan unchanged: coded spans take the copies' field order.
TEST(VideoPlanRule, CarriesThePicturesOfTheOutput) {
    QKZ_VideoPlanFacts facts = palList();
    QKZ_VideoPlan plan = decideVideoPlan(facts);
    EXPECT_EQ(plan.version, 2);
    EXPECT_EQ(plan.profileAndLevel, 0x48);
    EXPECT_EQ(plan.width, 720);
    EXPECT_EQ(plan.height, 576);
    EXPECT_EQ(plan.aspectCode, 2);
    EXPECT_EQ(plan.frameRate, 25.0f);
    EXPECT_FALSE(plan.topFieldFirst);
    EXPECT_FALSE(plan.progressiveSequence);

    facts.output.version = 1;
    facts.output.sequence.mpeg2 = false;
    plan = decideVideoPlan(facts);
    EXPECT_EQ(plan.profileAndLevel, 0);
    EXPECT_TRUE(plan.progressiveSequence);
}

// The hand-over at each seam: a coded segment aims at the first copied delay of the segment
// after it; copies, a coded segment at the end or before another coded one, have no aim.
TEST(VideoPlanRule, DecidesTheHandOverOfEverySeam) {
    const QKZ_VideoSeamFacts copy{false, 18000}, copyRecodedHead{false, 23456}, copyNoDelay{false, -1},
        coded{true, -1};
    struct SeamRow {
        const char* name;
        std::vector<QKZ_VideoSeamFacts> segments;
        std::vector<int32_t> handOver;
    };
    const SeamRow rows[] = {
        {"no video", {}, {}},
        {"copies alone", {copy, copy}, {-1, -1}},
        {"a dissolve between copies aims at the tail's delay", {copy, coded, copyRecodedHead}, {-1, 23456, -1}},
        {"black, then a still, then a copy", {coded, coded, copy}, {-1, 18000, -1}},
        {"a coded span at the end", {copy, coded}, {-1, -1}},
        {"a copy of variable-rate pictures gives no aim", {coded, copyNoDelay}, {-1, -1}},
        {"a list that starts coded", {coded, copy, coded, copy}, {18000, -1, 18000, -1}},
    };
    for (const SeamRow& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(decideSeamHandOvers(r.segments), r.handOver);
        QKZ_VideoSeams seams;
        seams.handOver = decideSeamHandOvers(r.segments);
        EXPECT_EQ(seams.handOverAfter(r.segments.size()), -1);
    }
}

// How a copy goes out by its file's facts (its header states no rate; it states a maximum over
// pictures stamped 0xFFFF; it is re-coded to another rate) under each delay rule of the plan:
// only a copy of a file that states no rate, kept at its pictures' rate, stays variable-rate
// throughout; a stated maximum copied at its rate keeps its 0xFFFF delays where each file keeps
// its own and is retimed by the model in a constant-rate output.
TEST(VideoPlanRule, DecidesEachCopysHeaderRateDelaysAndStuffing) {
    struct CopyRow {
        bool fileRateUnstated, statedMaximum, recoded;
        bool keepsUnstatedRate, timed, codesAtModelRate;
        int recodedStuffing;
        bool plannedByMeasure;
        // Under QKZ_DELAYS_OWN and QKZ_DELAYS_MODELLED; under QKZ_DELAYS_VARIABLE neither.
        bool keepsVariableDelaysOwn, retimedModelled;
    };
    const CopyRow rows[] = {
        {false, false, false, false, true, false, 0, false, false, false},
        {false, false, true, false, true, false, 0, false, false, false},
        {true, false, false, true, false, true, 2, true, false, false},
        {true, false, true, false, false, true, 0, true, false, false},
        {false, true, false, false, true, false, 0, false, true, true},
        {false, true, true, false, true, false, 0, false, false, false},
        // A header that states no rate states no maximum either.
        {true, true, false, true, false, true, 2, true, false, false},
    };
    QKZ_VideoPlanFacts maximumFirst = palList();
    maximumFirst.firstStatesMaximum = true;
    const QKZ_VideoPlan plans[] = {QKZ_VideoPlan(), decideVideoPlan(palList()), decideVideoPlan(maximumFirst)};
    ASSERT_EQ(plans[0].delays, QKZ_DELAYS_OWN);
    ASSERT_EQ(plans[1].delays, QKZ_DELAYS_MODELLED);
    ASSERT_EQ(plans[2].delays, QKZ_DELAYS_VARIABLE);
    for (const QKZ_VideoPlan& plan : plans) {
        for (const CopyRow& r : rows) {
            SCOPED_TRACE(std::to_string(plan.delays) + ": " + std::to_string(r.fileRateUnstated) +
                         std::to_string(r.statedMaximum) + std::to_string(r.recoded));
            QKZ_CopyFacts facts;
            facts.rateUnstated = r.fileRateUnstated;
            facts.statedMaximum = r.statedMaximum;
            facts.recodedToRate = r.recoded;
            const QKZ_CopyRule rule = plan.copyRule(facts);
            EXPECT_EQ(rule.keepsUnstatedRate, r.keepsUnstatedRate);
            EXPECT_EQ(rule.timed, r.timed);
            EXPECT_EQ(rule.codesAtModelRate, r.codesAtModelRate);
            EXPECT_EQ(rule.recodedStuffing, r.recodedStuffing);
            EXPECT_EQ(rule.plannedByMeasure, r.plannedByMeasure);
            EXPECT_EQ(rule.keepsVariableDelays, plan.delays == QKZ_DELAYS_OWN && r.keepsVariableDelaysOwn);
            EXPECT_EQ(rule.retimed, plan.delays == QKZ_DELAYS_MODELLED && r.retimedModelled);
        }
    }
    // Before a copy's warm-up its rule is that of a file stating its rate with real delays.
    const QKZ_CopyRule before, stated = QKZ_VideoPlan().copyRule(QKZ_CopyFacts());
    EXPECT_EQ(before.timed, stated.timed);
    EXPECT_EQ(before.keepsUnstatedRate, stated.keepsUnstatedRate);
    EXPECT_EQ(before.codesAtModelRate, stated.codesAtModelRate);
    EXPECT_EQ(before.recodedStuffing, stated.recodedStuffing);
    EXPECT_EQ(before.keepsVariableDelays, stated.keepsVariableDelays);
    EXPECT_EQ(before.retimed, stated.retimed);
    EXPECT_EQ(before.plannedByMeasure, stated.plannedByMeasure);
}

}  // namespace
