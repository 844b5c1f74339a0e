#include "edit/audio/AudioSegmentSrc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "edit/audio/SharedAudioNavigator.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"
#include "kernel/TimeStamp.h"

namespace {

// How far back the first frame of a run looks for a frame that carries its packet's stamp.
constexpr int64_t kStampSearchBytes = int64_t(1) << 20;
constexpr uint32_t kStampSearchStep = 4096;
// Bytes walked at most to count what a damaged place passed over in a systems stream.
constexpr int64_t kMaxCountedSkip = int64_t(16) << 20;
// Bytes walked at most from a second before a splice to the first sound after it: a few
// seconds of the fastest multiplex.
constexpr int64_t kMaxSpliceSearch = int64_t(64) << 20;
// How far either side of a joint in the sound its pictures' joint is looked for (the pieces'
// streams lie near one another in the multiplex), and how many GOPs that reads at most.
constexpr int64_t kJointReach = int64_t(2) << 20;
constexpr size_t kMaxJointGops = 256;
// A stamp this far past the frames' count is a joint, not sound lost with damage.
constexpr int64_t kJointTicks = 90000;
// A shorter step on of both the sound's and the pictures' stamps, to within this of each other,
// is a joint too.
constexpr int64_t kPauseTicks = 9000;
// Start codes of the pictures' stream.
constexpr int kPictureStartCode = 0x00;
constexpr int kGopStartCode = 0xB8;
constexpr int kSequenceEnd = 0xB7;

}  // namespace

QKZ_AudioSegmentSrc::QKZ_AudioSegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out,
                                         const QKZ_TCFrameRate* rate, int32_t target)
    : QKZ_AudioSegmentSrc(name, 0, in, out, rate, target) {}

QKZ_AudioSegmentSrc::QKZ_AudioSegmentSrc(const std::string& name, int type, const TimeCode& in, const TimeCode& out,
                                         const QKZ_TCFrameRate* rate, int32_t target)
    : QKZ_SegmentSrc(in, out, rate, target), fileName(name), openName(resolveName(name)), transitionType(type) {}

QKZ_AudioSegmentSrc::~QKZ_AudioSegmentSrc() { dropStreams(); }

std::string QKZ_AudioSegmentSrc::resolveName(const std::string& name) {
    if (name.empty()) return name;
    QKZ_ErrorMark mark;
    QKZ_FilenameFactory names;
    names.addFilePattern(name);
    const std::string first = names.get(0);
    mark.discard();
    return first.empty() ? name : first;
}

void QKZ_AudioSegmentSrc::setUpFileReading() {
    longReadFrom = -1;
    if (QKZ_BufferFiller* filler = audioBS->getFiller()) filler->hintRandomAccess();
}

void QKZ_AudioSegmentSrc::readLongOnceMovedOn() {
    // The sound of a short span (a cut of a long list) stays on the filler's small window: the
    // large one, its spare and the file's grown spares would be fresh memory for every span,
    // and a long list's overlapping sources would hold more of them at its peak than a short
    // list's ever do.
    QKZ_BufferFiller* filler = audioBS ? audioBS->getFiller() : nullptr;
    if (!filler || !filler->takesReadHints()) {
        longReadFrom = -1;
        return;
    }
    if (filler->tell() - longReadFrom < kLongReadAfter) return;
    longReadFrom = -1;
    filler->hintLongReads();
}

bool QKZ_AudioSegmentSrc::warmUpAtVideoIn(const TimeCode&, const QKZ_SplicePlacement&) { return false; }

bool QKZ_AudioSegmentSrc::warmUpInsteadAt(const TimeCode& in, const QKZ_SplicePlacement& at) {
    const TimeCode ownIn = getSrcIn();
    const QKZ_SplicePlacement ownPlacement = getPlacement();
    setNextSrcIn(in);
    placeOnStamps(at);
    QKZ_ErrorMark direct;
    if (warmUp()) return true;
    direct.discard();
    release();
    setNextSrcIn(ownIn);
    placeOnStamps(ownPlacement);
    return false;
}

void QKZ_AudioSegmentSrc::placeOnStamps(const QKZ_SplicePlacement& p) {
    placement = p;
    // A span that follows a splice is placed even where its stamps, unfolded on the clock of
    // the pictures' count, come out below 0: the same instants one period on.
    if (p.start < 0 && p.shift != 0) {
        placement.start += kQkzTimeStampPeriod;
        placement.end += kQkzTimeStampPeriod;
    }
    placedStart = placement.start;
    placedEnd = placement.end;
    placedFrom = placement.searchFrom;
}

void QKZ_AudioSegmentSrc::dropStreams() {
    jointVideo.reset();
    audNav = QKZ_AudNavHndle();
    videoBS.reset();
    audioBS.reset();
}

void QKZ_AudioSegmentSrc::release() {
    if (!warmedUp) return;
    dropStreams();
    warmedUp = false;
}

int64_t QKZ_AudioSegmentSrc::inputPosition() { return audioBS ? audioBS->tell() : 0; }

bool QKZ_AudioSegmentSrc::mpegFrameStartsHere() {
    uint8_t b[4];
    if (!peekHeader(b)) return false;
    const uint32_t h = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // Sync word, ID, layer and sampling frequency as the frame before; a usable bit rate.
    const uint32_t same = 0xFFFE0C00u;
    const uint32_t rate = (h >> 12) & 0xF;
    return (h & same) == (lastHeader & same) && rate != 0 && rate != 15;
}

void QKZ_AudioSegmentSrc::setSilentSpan() {
    const bool relative = relativeTimeCodes;
    relativeTimeCodes = true;
    setSrcIn(srcIn);
    setSrcOut(srcOut);
    relativeTimeCodes = relative;
    if (startPTS < 0) setStartPTS(0);
    widenSpan();
}

bool QKZ_AudioSegmentSrc::firstSilentFill(const char* failure, const char* cls, QKZ_ErrorMark& mark) {
    unitCount = 0;
    warmedUp = true;
    requestUnit();
    if (!fill()) {
        QKZ_PUSH_ERROR(failure, cls, "warmUp");
        warmedUp = false;
        return false;
    }
    return !mark.failed();
}

bool QKZ_AudioSegmentSrc::fillToStart(bool withinEnd) {
    bool ok;
    do {
        requestUnit();
        passSilenceBefore(startLimit);
        ok = fill();
    } while (ok && unitPTS < startLimit && (!withinEnd || unitPTS + unitTicksInt <= endLimit));
    return ok;
}

int QKZ_AudioSegmentSrc::fillStart() {
    if (!warmedUp) {
        if (!warmUp()) return -1;
    } else if (unitPTS + unitTicksInt > endLimit) {
        return -1;
    }
    return unitWanted ? 1 : 0;
}

const std::string& QKZ_AudioSegmentSrc::getFileName() {
    if (!audioBS) return QKZ_SegmentSrc::getFileName();
    // The packet layer answers by value; keep the last answer.
    static thread_local std::string name;
    name = audioBS->getFileName();
    return name;
}

void QKZ_AudioSegmentSrc::takeOrigin() {
    {
        QKZ_ErrorMark mark;
        videoBS = std::make_unique<QKZ_VidRdBS>(*audioBS, -0xE0);
        QKZ_VidInfo info;
        const bool usable = !mark.failed() && videoBS->getRd() != nullptr && videoBS->getInfo(info, 0) >= 0 &&
                            info.frameRate > 0.0f && !mark.failed();
        if (!usable) {
            mark.discard();
            videoBS.reset();
        } else if (frameRateSpec.kind == 0) {
            frameRate = info.frameRate;
        }
    }
    if (frameRateSpec.kind != 0)
        frameRate = frameRateSpec.rate;
    else if (!videoBS)
        frameRate = 29.97f;
    QKZ_ErrorMark mark;
    firstPTS = videoBS ? videoBS->getFirstPTS(0).ticks : audioBS->getFirstPTS(0).ticks;
    mark.discard();
    elementary = !audioBS->isProgramStream() && !audioBS->isTransportStream();
}

void QKZ_AudioSegmentSrc::setFrameGrid(int samples, int frequency) {
    frameSamples = samples;
    frameFrequency = frequency;
    unitTicks = double(samples) * 90000.0 / double(frequency);
    unitTicksInt = int32_t(unitTicks + 0.01);
}

int64_t QKZ_AudioSegmentSrc::gridTicks(int64_t k) const {
    if (frameFrequency <= 0) return 0;
    const int64_t num = k * int64_t(frameSamples) * 90000;
    int64_t q = num / frameFrequency;
    if (num % frameFrequency != 0 && num < 0) --q;  // floor
    return q;
}

bool QKZ_AudioSegmentSrc::ensureCapacity(int32_t bytes, int32_t maxBytes) {
    if (bytes < 0 || bytes > maxBytes) return false;
    if (bytes + 10 <= unitCapacity && unitWriter) return true;
    resizeUnitBuffer(std::max(bytes + 10, unitCapacity), false);
    unitWriter = std::make_unique<QKZ_MemWtBS>(unitBuffer.get(), uint32_t(unitCapacity));
    return true;
}

void QKZ_AudioSegmentSrc::noteSeekFrame(const QKZ_Offset& loc) {
    seekFrame = -1;
    seekFramePos = -1;
    if (!elementary || loc.isNull() || !audNav.isValid()) return;
    // A stream whose frames have sizes of their own: the navigator knows the frame's number.
    seekFrame = audNav->frameNumberAt(loc.position());
    if (seekFrame >= 0) seekFramePos = loc.position();
}

void QKZ_AudioSegmentSrc::widenSpan() {
    if (!spanSlack || unitTicksInt <= 0) return;
    startLimit = startPTS - kPtsTolerance - unitTicksInt;
    endLimit = endPTS - kPtsTolerance + unitTicksInt + 2 * kPtsTolerance;
}

int64_t QKZ_AudioSegmentSrc::unfold(int64_t stamp, int64_t near) { return near + timeStampDiff(stamp, near); }

bool QKZ_AudioSegmentSrc::seekBeforeStart(const char* cls, QKZ_ErrorMark& mark) {
    if (placedStart >= 0) {
        // As they stand: stamps after a splice may lie before the source's first.
        startPTS = placedStart;
        startLimit = placedStart - kPtsTolerance;
        placeEnd(placedEnd);
        if (placedFrom >= 0) {
            // The stamps before the splice repeat these: the search by time could land there.
            QKZ_ErrorMark search;
            const QKZ_Offset loc = placement.crossesSplice()
                                       ? firstFrameAfterSplice()
                                       : audioBS->findNextFrame(placedFrom, QKZ_AudRdBS::kNotGiven);
            search.discard();
            if (loc.isNull() || audioBS->seek2(loc) != 0) {
                QKZ_PUSH_ERROR("Failed to find audio Src IN position in file " + getFileName() +
                                   " while searching for audio.",
                               cls, "warmUp");
                dropStreams();
                return false;
            }
            seekTime = startPTS;
            return true;
        }
    }
    if (spanSlack && startPTS - 90000 < firstPTS && !mark.failed()) {
        // A span within a second of the first picture, widened: the frame before IN may lie
        // before that picture, where a search by the pictures' time would not go.
        seekTime = firstPTS;
        audioBS->rewind();
        return true;
    }
    audNav = qkz_audio::sharedAudioNavigator(audioBS.get());
    if (audNav.isValid()) {
        seekTime = std::max(startPTS - 90000, firstPTS);
        const QKZ_Offset loc = audNav->getAudioLocation(QKZ_TimeStamp(foldTimeStamp(seekTime)));
        noteSeekFrame(loc);
        audNav = QKZ_AudNavHndle();
        if (loc.isNull() || audioBS->seek2(loc) != 0) {
            QKZ_PUSH_ERROR("Failed to find audio Src IN position in file " + getFileName() + " while searching for audio.",
                           cls, "warmUp");
            dropStreams();
            return false;
        }
        return true;
    }
    if (mark.failed()) {
        dropStreams();
        return false;
    }
    seekTime = firstPTS;
    audioBS->rewind();
    return true;
}

QKZ_Offset QKZ_AudioSegmentSrc::firstFrameAfterSplice() {
    QKZ_AudRdBS& bs = *audioBS;
    // Stamped frames in stream order from a second before the splice: the piece before it
    // ends within a second or two of sound, so the walk is short; it gives up, as a damaged
    // stream would need, once it has passed kMaxSpliceSearch bytes.
    int64_t from = placedFrom;
    int64_t before = -1;
    while (from - placedFrom <= kMaxSpliceSearch) {
        const QKZ_Offset at = bs.findNextFrameWithPTS(from, QKZ_AudRdBS::kNotGiven);
        if (at.isNull()) break;
        if (placement.afterSplice(bs.PTS().ticks, before)) {
            bs.seek2(at);
            return at;
        }
        from = at.position() + 1;
    }
    return qkzNullOffset;
}

void QKZ_AudioSegmentSrc::beginRun() {
    if (QKZ_BufferFiller* filler = audioBS ? audioBS->getFiller() : nullptr; filler && filler->takesReadHints())
        longReadFrom = std::max<int64_t>(0, filler->tell());
    firstFill = true;
    runEnd = qkzNullOffset;
    lastHeader = 0;
    framesSincePTS = 0;
    lastPacketPTS = 0;
    lastFramePos = -1;
    jointShift = 0;
    unitAfterJoint = false;
    aheadPosition = -1;
}

bool QKZ_AudioSegmentSrc::peekHeader(uint8_t bytes[4]) { return peekBytes(bytes, 4); }

bool QKZ_AudioSegmentSrc::peekBytes(uint8_t* bytes, int n) {
    if (n < 1 || n > 8) return false;
    QKZ_AudRdBS& bs = *audioBS;
    bs.alignToByte();
    // A frame that ended with its packet: the next one starts in the next packet of the
    // stream, which may lie far on in a multiplex. The cursor moves on to it (no payload byte
    // lies between), so that stepping back after the look reads nothing again.
    if (bs.cur == bs.end && !bs.eof) bs.peekBits(8);
    if (bs.end - bs.cur >= n) {
        std::memcpy(bytes, bs.cur, size_t(n));
        return true;
    }
    // The header may go on in the next packet.
    const QKZ_Offset here = bs.getOffset();
    const int got = bs.getBytes(bytes, n);
    bs.seek2(here);
    return got == n;
}

void QKZ_AudioSegmentSrc::frameDone() { runEnd = audioBS->getOffset(); }

int64_t QKZ_AudioSegmentSrc::bytesBetween(const QKZ_Offset& from, const QKZ_Offset& to) {
    QKZ_AudRdBS& bs = *audioBS;
    if (elementary || from.basePos == to.basePos) return std::max<int64_t>(0, to.position() - from.position());
    // Packet headers lie between the two: walk the payload.
    int64_t count = 0;
    if (bs.seek2(from) == 0) {
        while (count < kMaxCountedSkip) {
            if (bs.cur == bs.end) bs.peekBits(8);
            const QKZ_Offset at = bs.getOffset();
            if (bs.eof || at == to || (at.basePos == to.basePos && at.index >= to.index)) break;
            if (bs.getByte() < 0) break;
            ++count;
        }
    }
    bs.seek2(to);
    return count;
}

bool QKZ_AudioSegmentSrc::confirmedJoint(int64_t stamp, int64_t expected, int64_t position, int64_t& jump) {
    // Damage moves stamps on by a lost frame or a few; a joint moves them back, or on by more.
    const bool back = stamp < expected - unitTicksInt;
    const bool far = stamp > expected + kJointTicks;
    if (!back && !far && stamp <= expected + kPauseTicks) return false;
    bool lost = false;
    if (!jointShiftAt(position, jump, lost)) return false;
    // A hole in the reception: the pictures' stamps step on by the time lost where their
    // packets went missing, and the pictures keep their places for it; so does the sound, whose
    // stamps step on by about as much (silence fills the time lost).
    if (lost && !back && std::abs(jump - (stamp - expected)) <= kPauseTicks) return false;
    if (back || far) return true;
    // Pictures lost with the sound step on by a picture or a few, and not as far as the sound.
    return jump > kPauseTicks && std::abs(jump - (stamp - expected)) <= kPauseTicks;
}

bool QKZ_AudioSegmentSrc::pictureJointShift(int64_t position, int64_t& jump, bool& lost) {
    if (frameRate <= 0.0f || openName.empty()) return false;
    if (!jointVideo) {
        QKZ_ErrorMark mark;
        jointVideo = std::make_unique<QKZ_VidRdBS>(openName, QKZ_STREAM_VIDEO);
        QKZ_VidInfo info;
        if (mark.failed() || !jointVideo->getRd() || jointVideo->getInfo(info, 0) < 0 || mark.failed()) {
            mark.discard();
            jointVideo.reset();
            return false;
        }
    }
    QKZ_VidRdBS& bs = *jointVideo;
    const int64_t period = qkz_time::framesToTicks(1, frameRate);
    // Each GOP's place and the stamp its first displayed picture has: the first stamped picture's
    // less its temporal reference.
    struct Gop {
        int64_t position = 0;
        int64_t start = 0;
        int pictures = 0;
        bool stamped = false;
        bool lostBefore = false;  // packets of the pictures went missing since the GOP before
    };
    std::vector<Gop> gops;
    const QKZ_PktRd* packets = bs.getRd();
    const auto lostSoFar = [packets]() { return packets ? packets->lostPackets() : int64_t(0); };
    QKZ_ErrorMark mark;
    int64_t from = std::max<int64_t>(0, position - kJointReach);
    const int64_t to = position + kJointReach;
    while (gops.size() < kMaxJointGops) {
        const int64_t lostBefore = lostSoFar();
        const QKZ_Offset at = bs.findNextGOP(from, to);
        if (at.isNull() || bs.seek2(at) != 0) break;
        Gop g;
        g.position = at.position();
        g.lostBefore = lostSoFar() != lostBefore;
        QKZ_GOP header;
        if (header.read(bs) <= 0) break;
        QKZ_Offset pes(0, -1);
        QKZ_Picture p;
        for (;;) {
            const int code = bs.nextStartCode();
            if (code < 0 || code == kGopStartCode || code == kSequenceEnd) break;
            if (code != kPictureStartCode) continue;
            ++g.pictures;
            if (g.stamped) continue;
            bs.ungetByte(kPictureStartCode);
            QKZ_Offset after = bs.getOffset();
            after.index += 1;
            const bool stamped = bs.picturePacketHasPTS(after, pes);
            const QKZ_TimeStamp pts = bs.PTS();
            p.clear();
            p.read(bs);
            if (!p.valid) break;
            if (stamped) {
                g.stamped = true;
                g.start = foldTimeStamp(pts.ticks - int64_t(p.temporal_reference) * period);
            }
        }
        gops.push_back(g);
        from = g.position + 1;
    }
    mark.discard();
    // The joint nearest the sound's: a GOP that does not start one period after the last
    // picture of the GOP before it.
    bool found = false;
    int64_t nearest = 0;
    for (size_t i = 1; i < gops.size(); ++i) {
        const Gop& a = gops[i - 1];
        const Gop& b = gops[i];
        if (!a.stamped || !b.stamped) continue;
        const int64_t off = timeStampDiff(QKZ_TimeStamp(b.start), QKZ_TimeStamp(foldTimeStamp(a.start + a.pictures * period)));
        if (2 * std::abs(off) <= period) continue;
        const int64_t distance = std::abs(b.position - position);
        if (!found || distance < nearest) {
            found = true;
            nearest = distance;
            jump = off;
            // The video source's rule for pictures lost whole: packets missing, and the stamp a
            // whole number of periods on, not more than kMaxLostPictures.
            const int64_t k = (off + period / 2) / period;
            lost = b.lostBefore && k > 0 && k <= kMaxLostPictures && 2 * std::abs(off - k * period) <= period;
        }
    }
    return found;
}

bool QKZ_AudioSegmentSrc::jointShiftAt(int64_t position, int64_t& jump, bool& lost) {
    if (position != aheadPosition) {
        aheadPosition = position;
        aheadJump = 0;
        aheadLost = false;
        aheadFound = pictureJointShift(position, aheadJump, aheadLost);
    }
    jump = aheadJump;
    lost = aheadLost;
    return aheadFound;
}

bool QKZ_AudioSegmentSrc::frameAfterJoint(int64_t& stamp) {
    if (elementary || !audioBS || !warmedUp || runEnd.isNull() || lastHeader == 0 || lastFramePos < 0) return false;
    QKZ_AudRdBS& bs = *audioBS;
    if (bs.getOffset() != runEnd) return false;
    QKZ_ErrorMark mark;
    const bool follows = frameStartsHere();
    mark.discard();
    if (!follows) return false;
    // The look may have moved the cursor over packet headers only: no payload byte lies between,
    // so the run goes on from there.
    runEnd = bs.getOffset();
    const int64_t next = runEnd.position();
    QKZ_TimeStamp pts;
    if (!bs.stampedUnitBetween(lastFramePos, next, pts)) return false;
    const int64_t expected = lastPacketPTS + gridTicks(framesSincePTS + 1);
    int64_t jump = 0;
    if (!confirmedJoint(unfold(foldTimeStamp(pts.ticks - jointShift), unitPTS), expected, next, jump)) return false;
    stamp = unfold(foldTimeStamp(pts.ticks - jointShift - jump), unitPTS);
    return true;
}

bool QKZ_AudioSegmentSrc::nextUnitAfterJoint(int64_t& stamp) {
    // A frame at or before the current unit is stepped over by the fill: it is not the next unit.
    return frameAfterJoint(stamp) && stamp > unitPTS;
}

void QKZ_AudioSegmentSrc::stampSystems(const QKZ_Offset& loc) {
    QKZ_AudRdBS& bs = *audioBS;
    unitAfterJoint = false;
    const int64_t here = loc.position();
    QKZ_ErrorMark mark;
    bool timed = false;
    if (firstFill) {
        // The stamp belongs to the first frame that starts in its packet, which may lie packets
        // before this one: count the frames from it. The last stamped packet at or before the
        // frame usually holds it; the search by frames, in windows back to 1 MiB, reads more.
        QKZ_Offset stamped = qkzNullOffset;
        QKZ_TimeStamp packetStamp;
        // (In a transport stream a PES packet spans many transport packets: the frame search.)
        const int64_t packet = bs.isProgramStream() ? bs.findPacketBackward(here, packetStamp) : -1;
        if (packet >= 0) {
            const QKZ_Offset first = bs.findNextFrame(packet, QKZ_AudRdBS::kNotGiven);
            if (!first.isNull() && first.basePos == packet && first.position() <= here) stamped = first;
        }
        if (stamped.isNull()) {
            stamped = bs.findPrevFrameWithPTS(here + 5, kStampSearchStep, std::max<int64_t>(0, here - kStampSearchBytes));
            packetStamp = bs.PTS();
        }
        if (!stamped.isNull() && stamped.position() <= here) {
            const int64_t stamp = packetStamp.ticks;
            int count = 0;
            int64_t from = stamped.position() + 1;
            bool reached = stamped.position() == here;
            while (!reached) {
                const QKZ_Offset next = bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven);
                if (next.isNull() || next.position() > here) break;
                ++count;
                reached = next.position() == here;
                from = next.position() + 1;
            }
            if (reached) {
                lastPacketPTS = unfold(stamp, startPTS);
                framesSincePTS = count;
                timed = true;
            }
        }
    }
    if (!timed) {
        bool carries = false;
        int64_t stamp = 0;
        if (firstFill) {
            // The frame search reads ahead into later packets: ask whether this frame is the
            // one its packet's stamp belongs to.
            const QKZ_Offset own = bs.findNextFrameWithPTS(here, here + 5);
            carries = !own.isNull() && own.position() == here;
            if (carries) stamp = unfold(bs.PTS().ticks, startPTS);
        } else {
            // Frames come in order: this one carries the stamp of a unit that begins after
            // the frame before and not after it (the first frame that starts in the unit).
            // The stream noted the units as it read them, so nothing is read again: in a
            // multiplex the next unit of the stream may lie a long way on.
            QKZ_TimeStamp pts;
            carries = bs.stampedUnitBetween(lastFramePos, here, pts);
            if (carries) stamp = unfold(foldTimeStamp(pts.ticks - jointShift), unitPTS);
            int64_t jump = 0;
            const int64_t expected = lastPacketPTS + gridTicks(framesSincePTS + 1);
            if (carries && confirmedJoint(stamp, expected, here, jump)) {
                // The pictures are counted on through the joint: so is the sound, on the
                // pictures' shift, and this unit takes its stamp however far back it lies.
                jointShift += jump;
                stamp = unfold(foldTimeStamp(pts.ticks - jointShift), unitPTS);
                lastPacketPTS = stamp;
                framesSincePTS = 0;
                unitAfterJoint = true;
                mark.discard();
                bs.seek2(loc);
                lastFramePos = here;
                unitPTS = unitDTS = stamp;
                return;
            }
        }
        // A stamp that does not move past the frame before (damaged input) is not taken: the
        // frames count on, so the units' times keep increasing.
        if (carries && (firstFill || stamp > unitPTS)) {
            lastPacketPTS = stamp;
            framesSincePTS = 0;
        } else if (firstFill) {
            // No stamp within reach: the time the navigator was asked for.
            lastPacketPTS = seekTime;
            framesSincePTS = 0;
        } else {
            ++framesSincePTS;
        }
    }
    mark.discard();
    bs.seek2(loc);
    lastFramePos = here;
    unitPTS = lastPacketPTS + gridTicks(framesSincePTS);
    unitDTS = lastPacketPTS;
}

QKZ_Offset QKZ_AudioSegmentSrc::nextFrame(const char* cls) {
    if (longReadFrom >= 0) readLongOnceMovedOn();
    QKZ_AudRdBS& bs = *audioBS;
    QKZ_Offset loc = qkzNullOffset;
    // Whether the frame follows the last one read with no byte between.
    bool contiguous = false;
    if (!runEnd.isNull() && lastHeader != 0) {
        const bool atRunEnd = bs.getOffset() == runEnd;
        if (frameStartsHere()) {
            loc = bs.getOffset();
            contiguous = atRunEnd;
        }
    }
    if (loc.isNull()) {
        QKZ_ErrorMark mark;
        loc = bs.findNextFrame(QKZ_AudRdBS::kNotGiven, QKZ_AudRdBS::kNotGiven);
        mark.discard();
    }
    if (loc.isNull()) return loc;
    int64_t skipped = 0;
    if (!runEnd.isNull() && !contiguous) {
        skipped = bytesBetween(runEnd, loc);
        if (skipped > 0)
            QKZ_PUSH_WARNING_DETAIL("Broken MPEG.",
                                    std::to_string(skipped) + " bytes skipped before the audio frame at byte " +
                                        std::to_string(loc.position()),
                                    cls, "fill");
    }
    if (elementary) {
        if (firstFill && seekFrame >= 0 && loc.position() == seekFramePos) {
            frameIndex = seekFrame;
        } else if (firstFill) {
            frameIndex = meanFrameBytes > 0 ? std::llround(double(loc.position() - firstFramePos) / meanFrameBytes) : 0;
        } else {
            ++frameIndex;
            if (skipped > 0 && meanFrameBytes > 0) frameIndex += std::llround(double(skipped) / meanFrameBytes);
        }
        unitPTS = firstPTS + gridTicks(frameIndex);
        unitDTS = firstPTS;
        bs.seek2(loc);
    } else {
        stampSystems(loc);
    }
    firstFill = false;
    return loc;
}
