#include "edit/editor/VideoPlanRule.h"

#include <algorithm>

#include "decode/mpeg/video/LevelLimits.h"
#include "edit/editor/Editor.h"
#include "edit/mux/PacketizerCommon.h"
#include "edit/video/VBVCalculator.h"

namespace {

// Whether a copied file's stated rate runs slower than the output's `rate`.
bool copiesSlowerThan(const QKZ_VideoPlanFacts& facts, int32_t rate) {
    for (const QKZ_VideoPlanFacts::Entry& e : facts.entries) {
        if (!e.valid || e.copiedRate < 0) continue;
        if (!qkz_mux::rateUnstated(e.copiedRate) && e.copiedRate < rate) return true;
    }
    return false;
}

// The buffer (2048-byte units) an MPEG-2 output declares without a size given; 0 keeps the
// rate's default. The copies' delays and sizes were made for their files' buffers, and the
// coded pictures are coded for the same; a file copied at its own stated rate passes as made.
int32_t chosenBufferUnits(const QKZ_VideoPlanFacts& facts, const QKZ_VideoPlan& plan) {
    bool coded = false;
    int32_t largest = 0, largestKept = 0;
    for (const QKZ_VideoPlanFacts::Entry& e : facts.entries) {
        if (e.coded) coded = true;
        if (!e.mpeg2) continue;
        const int level = levelBufferUnits(e.profileAndLevel);
        if (level <= 0) continue;
        const int32_t units = std::min(e.vbvBufferSize, level);
        largest = std::max(largest, units);
        if (!qkz_mux::rateUnstated(plan.bitRate) && int64_t(e.bitRateField) * 400 == int64_t(plan.modelBitRate))
            largestKept = std::max(largestKept, units);
    }
    const int32_t byRate = QKZ_VBVCalculator(plan.modelBitRate, plan.frameRate, true).getBufferSizeCode();
    const int32_t needed = std::max(coded ? largest : 0, largestKept);
    int32_t units = needed > byRate ? needed : 0;
    // The rate's own size (rate / 65536 above 8 Mbit/s) can pass what the output's level
    // allows: a decoder of that level has no more.
    const int levelUnits = levelBufferUnits(plan.profileAndLevel);
    if (levelUnits > 0 && (units > 0 ? units : byRate) > levelUnits) units = levelUnits;
    return units;
}

}  // namespace

QKZ_VideoPlan decideVideoPlan(const QKZ_VideoPlanFacts& facts) {
    const QKZ_VidInfo& out = facts.output;
    QKZ_VideoPlan plan;
    plan.version = out.version;
    plan.profileAndLevel = out.version == 2 ? out.sequence.profile_and_level_indication : 0;
    plan.width = out.width;
    plan.height = out.height;
    plan.aspectCode = out.aspectCode;
    plan.frameRate = out.frameRate;
    plan.topFieldFirst = out.topFieldFirst;
    plan.progressiveSequence = out.sequence.isProgressive();

    // One rate and one buffer in every header: the rate a multiple of 400.
    plan.bitRate = out.bitRate / 400 * 400;
    plan.modelBitRate = plan.bitRate;
    const bool headerUnstated = qkz_mux::rateUnstated(plan.bitRate);
    plan.rateUnstated = !facts.rateGiven && headerUnstated;
    if (facts.hasVideo && plan.rateUnstated) {
        // A header that states no rate (ffmpeg's all-ones value): the copies keep it, the models
        // run at the measured rate of the first video file.
        plan.modelBitRate = facts.firstMeasuredRate > 0 ? QKZ_Editor::roundBitRate(facts.firstMeasuredRate)
                            : plan.version == 2        ? qkz_mux::kMpeg2FallbackRate
                                                       : qkz_mux::kMpeg1FallbackRate;
    }

    // One delay convention a stream. Copies of a file whose header states no rate keep their
    // 0xFFFF delays, so the coded pictures between them and copies of files with real delays
    // say "variable" too; so does a list whose first file states its rate as a maximum over
    // pictures stamped 0xFFFF. A first file with real delays makes the output constant-rate:
    // later copies of a variable-rate file take the model's delays. A rate the user gave codes
    // every copy at that rate, each keeping its own rule.
    const bool statedMaximum = facts.hasVideo && !facts.rateGiven && !headerUnstated && facts.firstStatesMaximum;
    if (plan.rateUnstated || statedMaximum)
        plan.delays = QKZ_DELAYS_VARIABLE;
    else if (facts.hasVideo && !facts.rateGiven)
        plan.delays = QKZ_DELAYS_MODELLED;
    else
        plan.delays = QKZ_DELAYS_OWN;

    // The copies of a slower file would be stuffed with zeros up to the rate, under constant-rate
    // delays and under a stated maximum alike; MPEG-2 lets every picture say "variable" instead,
    // and the buffer waits while it is full. MPEG-1's delays state a constant rate.
    if (facts.hasVideo && plan.version == 2 && !headerUnstated && copiesSlowerThan(facts, plan.bitRate))
        plan.fill = QKZ_FILL_WAITS;
    // Pictures coded as a variable-rate stream have no constant-rate timeline to keep.
    plan.codedFillWaits = plan.fillWaits() && !plan.rateUnstated;

    if (facts.bufferGiven)
        plan.vbvUnits = std::max(1, facts.bufferBytes / 2048);
    else if (facts.hasVideo && plan.version == 2 && plan.modelBitRate > 0)
        plan.vbvUnits = chosenBufferUnits(facts, plan);

    plan.followsVideoTiming = facts.hasVideo && facts.codesStills;
    return plan;
}

QKZ_CopyRule QKZ_VideoPlan::copyRule(const QKZ_CopyFacts& copy) const {
    QKZ_CopyRule rule;
    // A copy of a file whose header states no rate that keeps its pictures' rate stays
    // variable-rate throughout: its headers keep the unstated field, its pictures carry no delay
    // to keep, and its re-coded pictures are never padded. Its pictures are coded against the
    // rate the models run at, and a multiplex plans it at the rate measured of it.
    rule.keepsUnstatedRate = copy.rateUnstated && !copy.recodedToRate;
    rule.timed = !copy.rateUnstated;
    rule.codesAtModelRate = copy.rateUnstated;
    rule.recodedStuffing = rule.keepsUnstatedRate ? 2 : 0;
    rule.plannedByMeasure = copy.rateUnstated;
    // A stated maximum over 0xFFFF delays copied at its rate: the file's own convention keeps
    // 0xFFFF; a constant-rate output retimes it by the model. A new rate is a constant one.
    const bool maximumKept = copy.statedMaximum && !copy.rateUnstated && !copy.recodedToRate;
    rule.keepsVariableDelays = maximumKept && delays == QKZ_DELAYS_OWN;
    rule.retimed = maximumKept && delays == QKZ_DELAYS_MODELLED;
    return rule;
}

std::vector<int32_t> decideSeamHandOvers(const std::vector<QKZ_VideoSeamFacts>& segments) {
    std::vector<int32_t> handOver(segments.size(), -1);
    for (size_t k = 0; k + 1 < segments.size(); ++k)
        if (segments[k].coded) handOver[k] = segments[k + 1].firstCopiedDelay;
    return handOver;
}

std::vector<bool> decideSeamFloors(const std::vector<QKZ_VideoSeamFacts>& segments) {
    std::vector<bool> floors(segments.size(), false);
    for (size_t k = 0; k + 1 < segments.size(); ++k)
        floors[k] = segments[k].coded && segments[k + 1].firstCopiedDelay >= 0 && segments[k + 1].atLeast;
    return floors;
}
