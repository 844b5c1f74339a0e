#include "edit/mux/OpeningTrial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "kernel/ErrorStack.h"
#include "kernel/Flusher.h"
#include "kernel/RawBS.h"

namespace {

// Trial rounds at most, and the ticks a raise adds beyond the lateness found (10 ms: the trial
// times each byte as the multiplex's clock references do, but a decoder may take a picture's
// bytes a little later than the last one arrives).
constexpr int kRounds = 4;
constexpr int64_t kRaiseMargin = 900;
// The rate rule's search: doublings of the measured rate at most, the step a rate is rounded to
// (bit/s, the rate field's unit) and the highest rate it plans (a rate field's all ones less one).
constexpr int kRateDoublings = 4;
constexpr int64_t kRateStep = 400;
constexpr int64_t kMaxPlannedRate = 104856800;
// Passes of a trial's packetize loop at most (a stall ends it long before).
constexpr int kMaxPasses = 1000000;
// A frame of MPEG audio at 48 kHz, ticks: the sound's frame period when its source gives none.
constexpr double kFallbackAudioTicks = 2160.0;

// Counts what it is given and keeps nothing.
class DroppingFlusher : public QKZ_BufferFlusher {
public:
    std::string name() override { return "opening trial"; }
    bool isFile() override { return false; }
    int getPosition(int64_t& position) override {
        position = count;
        return 0;
    }
    int putByte(int) override {
        ++count;
        return 1;
    }
    int write(const void*, int n) override {
        count += n;
        return n;
    }

private:
    int64_t count = 0;
};

class DroppingSink : public QKZ_RawWtBS {
public:
    DroppingSink() : QKZ_RawWtBS(kBufferSize, std::make_unique<DroppingFlusher>()) {}
};

// Sound like the output's: the current unit of its source repeated, one frame period apart from
// that unit's stamp on.
class TrialSound : public QKZ_SegmentSrc {
public:
    explicit TrialSound(const QKZ_SegmentSrc& like) : QKZ_SegmentSrc(TimeCode(), TimeCode(), nullptr, 0) {
        const int32_t size = std::max(like.unitSize, 0);
        unitBuffer = std::make_unique<uint8_t[]>(size_t(std::max(size, 1)));
        if (size > 0 && like.unitBuffer) std::memcpy(unitBuffer.get(), like.unitBuffer.get(), size_t(size));
        unitCapacity = std::max(size, 1);
        unitSize = size;
        unitTicks = like.unitTicks > 0.0 ? like.unitTicks : kFallbackAudioTicks;
        unitTicksInt = int32_t(unitTicks + 0.01);
        timeOffset = like.timeOffset;
        sourceBitRate = like.sourceBitRate;
        firstStamp = like.unitPTS;
        unitWanted = false;
    }
    bool warmUp() override { return true; }
    void release() override {}
    bool fill() override { return true; }
    // The next frame.
    void advance() {
        unitPTS = firstStamp + int64_t(double(frames) * unitTicks);
        unitDTS = unitPTS;
        ++frames;
        unitWanted = false;
    }

private:
    int64_t firstStamp = 0;
    int64_t frames = 0;
};

QKZ_VideoPacket trialPacket(const QKZ_OpeningPicture& o, const uint8_t* bytes) {
    QKZ_VideoPacket p;
    p.data = bytes;
    p.size = o.size;
    p.codingType = o.codingType;
    p.temporalReference = o.temporalReference;
    p.vbvDelay = o.vbvDelay;
    p.unitTicks = o.unitTicks;
    p.sequenceHeaderBytes = o.sequenceHeaderBytes;
    p.gopHeaderBytes = o.gopHeaderBytes;
    p.headers.assign(size_t(std::max(o.sequenceHeaderBytes, 0) + std::max(o.gopHeaderBytes, 0)), 0);
    p.lostPlaceTicks = o.lostPlaceTicks;
    return p;
}

// Runs the trial packetizer over the opening and its sound as the editor's loop would: a
// picture and a sound frame handed over whenever the last one is taken. The trace's worst
// lateness, or -infinity when the trial fails.
double trialLateness(QKZ_Packetizer& trial, const qkz_mux::OpeningTrace& trace, const QKZ_VideoPacket& first,
                     QKZ_SegmentSrc* audio, bool audioHasUnit) {
    const std::vector<QKZ_OpeningPicture>& opening = first.warmUp.opening;
    int32_t largest = 1;
    for (const QKZ_OpeningPicture& o : opening) largest = std::max(largest, o.size);
    const std::vector<uint8_t> bytes(size_t(largest), 0);
    QKZ_AudSegSrcHndle soundHandle;
    TrialSound* sound = nullptr;
    if (audio) {
        auto made = std::make_unique<TrialSound>(*audio);
        sound = made.get();
        static_cast<QKZ_SegSrcHndle&>(soundHandle) = QKZ_SegSrcHndle(made.release());
    }
    bool videoTaken = true, audioTaken = true, privateTaken = true;
    size_t next = 0;
    QKZ_VideoPacket packet;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (videoTaken) {
            if (next >= opening.size()) break;
            packet = trialPacket(opening[next], bytes.data());
            if (next == 0) {
                packet.warmUp = first.warmUp;
                packet.warmUp.opening.clear();
            }
            ++next;
            videoTaken = false;
        }
        if (sound && audioHasUnit && audioTaken) {
            sound->advance();
            audioTaken = false;
        }
        if (trial.packetize(&packet, sound ? &soundHandle : nullptr, nullptr, &videoTaken, &audioTaken,
                            &privateTaken) < 0)
            return -std::numeric_limits<double>::infinity();
    }
    return trace.worstLateness();
}

}  // namespace

namespace qkz_mux {

double OpeningTrace::worstLateness() const {
    double worst = -std::numeric_limits<double>::infinity();
    size_t k = 0;
    for (const Picture& p : pictures) {
        while (k < packets.size() && packets[k].bytesOut < p.endByte) ++k;
        if (k == packets.size()) break;
        const Packet& q = packets[k];
        // The picture's last byte lies that far into the packet's payload.
        const double offset = double(q.payloadEnd - (q.bytesOut - p.endByte));
        const double arrival = (q.start + offset * q.secondsPerByte) * 90000.0;
        worst = std::max(worst, arrival - double(p.dts));
    }
    return worst;
}

int64_t openingStartRaise(const TrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                          bool audioHasUnit, int64_t maxRaise, double* lateAfter) {
    if (lateAfter) *lateAfter = -std::numeric_limits<double>::infinity();
    if (first.warmUp.opening.empty() || maxRaise <= 0) return 0;
    // The trial's own records (a refusal, a stall) are the output's to give, not the trial's.
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    // A raise is kept only where its trial shows it buys at least half its own length: pictures
    // that are late because the multiplex carries too little (not because it started too soon)
    // stay as late however long the start waits, and waiting would only pad the output.
    int64_t raise = 0, kept = 0;
    double keptLate = std::numeric_limits<double>::infinity();
    for (int round = 0; round <= kRounds; ++round) {
        DroppingSink sink;
        OpeningTrace trace;
        std::unique_ptr<QKZ_Packetizer> trial = make(sink, raise, trace);
        const double late = trial ? trialLateness(*trial, trace, first, audio, audioHasUnit)
                                  : -std::numeric_limits<double>::infinity();
        trial.reset();
        if (round > 0 && !(keptLate - late >= 0.5 * double(raise - kept))) break;
        kept = raise;
        keptLate = late;
        if (!(late > 0.0) || raise >= maxRaise || round == kRounds) break;
        raise = std::min(raise + int64_t(std::ceil(late)) + kRaiseMargin, maxRaise);
    }
    errors.discard();
    warnings.discard();
    if (lateAfter) *lateAfter = keptLate;
    return kept;
}

namespace {

// The lowest video rate, from double `measuredRate` up, at which the opening is in time by the
// raise rule's margin from the buffers' fill time with `choice`'s buffer; 0 when none is found.
int32_t lowestRateInTime(const ChoosingTrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                         bool audioHasUnit, OpeningChoice choice, int32_t measuredRate) {
    bool ran = true;
    const auto inTime = [&](int64_t rate) {
        choice.videoRate = int32_t(rate);
        DroppingSink sink;
        OpeningTrace trace;
        std::unique_ptr<QKZ_Packetizer> trial = make(sink, 0, choice, trace);
        const double late = trial ? trialLateness(*trial, trace, first, audio, audioHasUnit)
                                  : -std::numeric_limits<double>::infinity();
        ran = std::isfinite(late);  // a trial that cannot run finds nothing
        return late + double(kRaiseMargin) <= 0.0;
    };
    int64_t low = measuredRate, high = measuredRate;
    bool found = false;
    for (int k = 0; k < kRateDoublings && !found && high < kMaxPlannedRate; ++k) {
        high = std::min<int64_t>(high * 2, kMaxPlannedRate);
        found = inTime(high);
        if (!ran) return 0;
        if (!found) low = high;
    }
    if (!found) return 0;
    while (high - low > std::max<int64_t>(kRateStep, high / 100)) {
        const int64_t middle = (low + high) / 2 / kRateStep * kRateStep;
        if (middle <= low) break;
        const bool fits = inTime(middle);
        if (!ran) break;
        (fits ? high : low) = middle;
    }
    return int32_t((high + kRateStep - 1) / kRateStep * kRateStep);
}

}  // namespace

OpeningPlan openingPlan(const ChoosingTrialMaker& make, const QKZ_VideoPacket& first, QKZ_SegmentSrc* audio,
                        bool audioHasUnit, int64_t maxRaise, int32_t measuredRate, int64_t headerBuffer) {
    OpeningPlan plan;
    const auto startRaise = [&](const OpeningChoice& choice, double& late) {
        const TrialMaker withChoice = [&make, &choice](QKZ_RawWtBS& sink, int64_t raise, OpeningTrace& trace) {
            return make(sink, raise, choice, trace);
        };
        return openingStartRaise(withChoice, first, audio, audioHasUnit, maxRaise, &late);
    };
    double late = 0.0;
    plan.raise = startRaise(plan.choice, late);
    if (!(late > 0.0) || measuredRate <= 0) return plan;
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    OpeningChoice choice;
    if (headerBuffer > 0) {
        choice.videoBufferBytes = headerBuffer;
        double lateThere = 0.0;
        const int64_t raise = startRaise(choice, lateThere);
        if (!(lateThere > 0.0)) {
            plan = {raise, choice};
        } else if (!(lateThere < late)) {
            choice.videoBufferBytes = 0;  // the larger buffer buys nothing
        }
    }
    if (plan.choice.videoBufferBytes == 0) {
        choice.videoRate = lowestRateInTime(make, first, audio, audioHasUnit, choice, measuredRate);
        if (choice.videoRate > 0) plan = {0, choice};
    }
    errors.discard();
    warnings.discard();
    return plan;
}

void copyPacketizerSettings(const QKZ_Packetizer& from, QKZ_Packetizer& to) {
    to.videoStreamId = from.videoStreamId;
    to.audioStreamId = from.audioStreamId;
    to.videoBitRate = from.videoBitRate;
    to.audioBitRate = from.audioBitRate;
    to.privateBitRate = from.privateBitRate;
    to.privateRatePadded = from.privateRatePadded;
    to.frameRate = from.frameRate;
    to.multiplexRate = from.multiplexRate;
    to.videoPlan = from.videoPlan;
    to.startTimeCode = from.startTimeCode;
    to.startDropFrame = from.startDropFrame;
    to.audioOffset = from.audioOffset;
    to.privateOffset = from.privateOffset;
    to.lastAudioPTS = from.lastAudioPTS;
}

}  // namespace qkz_mux
