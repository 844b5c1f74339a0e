// The rule that decides an output's video plan, as a table of the facts a list, its files and
// the settings give and the plan they make. No stream is read: the rule is a pure function.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace
