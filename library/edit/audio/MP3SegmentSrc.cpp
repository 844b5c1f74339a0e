#include "edit/audio/MP3SegmentSrc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decode/mpeg/audio/CRC16.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeStamp.h"
#include "kernel/FrameRate.h"

namespace {

const char kClass[] = "MP3SegmentSrc";

QKZ_TCFrameRate rateRecord(float rate) {
    if (rate < 0.0f) return QKZ_TCFrameRate();
    return QKZ_TCFrameRate(rate, true);
}

// Bytes of main data the frame's own length leaves after its header and side information.
int slotSpace(const QKZ_MP3FrameSlot& s) {
    return s.frameLength - s.header.headerLength() - s.layer.sideInfoLength();
}

// Writes the frame's header and side information to out: the side information as read with
// the new main_data_begin, or that of a silent frame, and a CRC word over what was written
// when the header asks for one. These are the bytes the frame's own writers would give for a
// frame whose bit rate and protection were never changed.
void writeHead(QKZ_MP3FrameSlot& f, uint8_t* out) {
    QKZ_MpaFrame& h = f.header;
    out[0] = 0xFF;
    out[1] = h.secondByte();
    out[2] = uint8_t(h.headerBits >> 8);
    out[3] = uint8_t(h.headerBits);
    uint8_t* side = out + h.headerLength();
    const int n = f.layer.sideInfoLength();
    const uint32_t begin = uint32_t(f.layer.mainDataBegin());
    const bool mpeg1 = h.id == 1;
    if (f.silent) {
        std::memset(side, 0, size_t(n));
        // Only a mono MPEG-1 frame keeps its private bits.
        if (mpeg1 && h.modeBits() == 3) side[1] = uint8_t((f.layer.privateBits & 0x1F) << 2);
    } else {
        std::memcpy(side, f.sideInfo, size_t(n));
    }
    if (mpeg1) {
        side[0] = uint8_t(begin >> 1);
        side[1] = uint8_t((side[1] & 0x7F) | (begin & 1) << 7);
    } else {
        side[0] = uint8_t(begin);
    }
    if (h.protectionBit == 0) {
        QKZ_CRC16 crc;
        crc.updateBytes(out + 2, 2);
        crc.updateBytes(side, n);
        h.crc = crc.reg;
        out[4] = uint8_t(crc.reg >> 8);
        out[5] = uint8_t(crc.reg);
    }
}

// A frame whose main data does not fit the r bytes of reservoir the output has before it and
// its own space (the output's reservoir starts empty where the source's was not: at the first
// frame, after a joint or damage) is coded at a higher rate of its table instead of coming out
// silent: the smallest whose longer frame also gives back the reservoir its source had after it,
// so that the frames after it find at least that much and decode as there (the highest rate when
// none does). The frame's main data, side information and samples stay as they are. Before the
// frame is placed: its main_data_begin is still the source's.
void widenForReservoir(QKZ_MP3FrameSlot& s, int r, int maxBegin) {
    const int space = slotSpace(s);
    if (s.silent || s.mainDataLength - r <= space) return;
    const int sourceBegin = std::min(int(s.layer.mainDataBegin()), maxBegin);
    // The source's reservoir after the frame is at most its main_data_begin plus the space the
    // frame leaves; the output's never needs to exceed the limit. Either is at least what the
    // frame's own data needs in a stream whose frames fit.
    const int wanted = std::max(s.mainDataLength - r - space,
                                std::min(maxBegin - (r + space - s.mainDataLength), sourceBegin - r));
    QKZ_MpaFrame& h = s.header;
    const int own = h.bitRateIndex();
    QKZ_MpaFrame wider;
    wider.copyHeader(h);
    int chosen = own, length = s.frameLength;
    for (int index = own + 1; index <= 14; ++index) {
        wider.headerBits = uint16_t((h.headerBits & 0x0FFF) | index << 12);
        const int n = wider.dataLength();
        if (n <= length) continue;
        chosen = index;
        length = n;
        if (n - s.frameLength >= wanted) break;
    }
    if (chosen == own) return;
    h.headerBits = uint16_t((h.headerBits & 0x0FFF) | chosen << 12);
    s.frameLength = length;
}

bool usableHeader(const QKZ_MpaFrame& f) {
    return f.valid && f.layer == QKZ_AUDIO_LAYER_III && f.bitRateIndex() >= 1 && f.bitRateIndex() <= 14 &&
           f.samplingCode() != 3;
}

}  // namespace

QKZ_MP3SegmentSrc::QKZ_MP3SegmentSrc() : QKZ_AudioSegmentSrc(std::string(), TimeCode(), TimeCode(), nullptr, 0) {}

QKZ_MP3SegmentSrc::QKZ_MP3SegmentSrc(const std::string& name, const TimeCode& in, const TimeCode& out, float rate)
    : QKZ_AudioSegmentSrc(name, in, out, nullptr, 0) {
    frameRateSpec = rateRecord(rate);
    if (frameRateSpec.kind == 1) frameRate = frameRateSpec.rate;
    pasteCut(name, in, out);
}

QKZ_MP3SegmentSrc::~QKZ_MP3SegmentSrc() = default;

void QKZ_MP3SegmentSrc::matchDropFrame(const TimeCode& origin, TimeCode& in, TimeCode& out) {
    constexpr uint32_t kDrop = uint32_t(1) << 24;
    const uint32_t flag = origin.isDropFrame() ? kDrop : 0u;
    in = TimeCode::fromPacked((in.getValue() & ~kDrop) | flag);
    out = TimeCode::fromPacked((out.getValue() & ~kDrop) | flag);
}

int QKZ_MP3SegmentSrc::mainDataSpace(const QKZ_MpaFrame& f) const {
    return f.dataLength() - f.headerLength() - f.sideInfoLength();
}

bool QKZ_MP3SegmentSrc::probeFile(const std::string& openName, FileProbe& probe) {
    QKZ_AudioParams& params = probe.params;
    QKZ_MpaFrame& first = probe.first;
    std::unique_ptr<QKZ_MpaRdBS> bs;
    bool ok = false;
    {
        QKZ_ErrorMark open;
        bs = std::make_unique<QKZ_MpaRdBS>(openName, -0xC0);
        ok = !open.failed() && bs->getRd() && bs->getAudioParams(params, 0) == 0 &&
             params.format == QKZ_AUDIO_LAYER_III && params.samplingFreq > 0 && !open.failed();
        if (ok) {
            const QKZ_Offset loc = bs->findNextFrame(0, QKZ_AudRdBS::kNotGiven);
            ok = !loc.isNull() && bs->seek2(loc) == 0 && first.read(*bs) >= 0 && usableHeader(first) &&
                 mainDataSpace(first) > 0 && !open.failed();
        }
        open.discard();
    }
    if (!ok) return false;
    // The file's time line: its pictures' first stamp and GOP time code when it has pictures.
    QKZ_ErrorMark mark;
    bs->rewind();
    QKZ_VidRdBS video(*bs, -0xE0);
    QKZ_VidInfo info;
    const bool usable = !mark.failed() && video.getRd() != nullptr && video.getInfo(info, 0) >= 0 &&
                        info.frameRate > 0.0f && !mark.failed();
    mark.discard();
    if (usable) {
        probe.videoRate = info.frameRate;
        const int64_t stamp = video.getFirstPTS(0).ticks;
        const bool stampOk = !mark.failed();
        mark.discard();
        const TimeCode origin = video.getGOP0TimeCode();
        if (!mark.failed()) probe.origin = origin;
        mark.discard();
        probe.filePTS = stampOk ? stamp : 0;
        if (!stampOk) probe.filePTS = bs->getFirstPTS(0).ticks;
    } else {
        probe.filePTS = bs->getFirstPTS(0).ticks;
    }
    mark.discard();
    return true;
}

bool QKZ_MP3SegmentSrc::pasteCut(const std::string& name, const TimeCode& inTC, const TimeCode& outTC) {
    QKZ_MP3EntryRecord record;
    record.fileName = name;
    record.openName = resolveName(name);
    qkz::FileIdentity stamp;
    const bool stamped = qkz::identityOf(record.openName, stamp);
    auto known = probes.find(record.openName);
    if (known == probes.end() || !stamped || !(known->second.stamp == stamp)) {
        FileProbe probe;
        if (!probeFile(record.openName, probe)) {
            QKZ_PUSH_ERROR("Can't perform cut on file " + name + ", it does not contain valid audio data", kClass,
                           "pasteCut");
            return false;
        }
        probe.stamp = stamped ? stamp : qkz::FileIdentity();
        known = probes.insert_or_assign(record.openName, std::move(probe)).first;
    }
    const FileProbe& probe = known->second;
    const QKZ_AudioParams& params = probe.params;
    const QKZ_MpaFrame& first = probe.first;
    if (!entries.empty() && params != firstParams) {
        std::string text = "Can't paste together MP3 with different audio characteristics:\nFirst: ";
        firstParams.describe(text);
        text += "\nThis: ";
        params.describe(text);
        QKZ_PUSH_ERROR(text, kClass, "pasteCut");
        return false;
    }
    record.filePTS = probe.filePTS;
    record.origin = probe.origin;
    record.videoRate = probe.videoRate;
    TimeCode in = inTC, out = outTC;
    if (record.videoRate > 0.0f) matchDropFrame(record.origin, in, out);
    record.in = in;
    record.out = out;
    if (entries.empty()) {
        firstParams = params;
        audioParams = params;
        firstId = first.id;
        firstSamplingCode = first.samplingCode();
        sourceBitRate = first.bitRate();
        targetBitRate = sourceBitRate;
        setFrameGrid(QKZ_MpaFrame::frameSize(params), params.samplingFreq);
        maxMainDataBegin = first.id == 1 ? 511 : 255;
        // The largest legal frame of the ID: 320 kbit/s at 32 kHz (MPEG-1), 160 kbit/s at 16
        // kHz (LSF), padded.
        maxFrameBytes = first.id == 1 ? 1441 : 721;
        // The reservoir's reach in frames at the smallest frame the stream allows.
        QKZ_MpaFrame smallest;
        smallest.copyHeader(first);
        smallest.headerBits = uint16_t((first.headerBits & 0x0DFF) | 0x1000);
        const int cMin = std::max(1, mainDataSpace(smallest));
        minFrameBytes = std::max(1, smallest.dataLength());
        reservoirSpan = (maxMainDataBegin + cMin - 1) / cMin;
        slotCount = std::max(kMinSlots, reservoirSpan + 2);
    }
    entries.push_back(std::move(record));
    timed = false;
    return true;
}

void QKZ_MP3SegmentSrc::timeEntry(QKZ_MP3EntryRecord& e) const {
    auto stamp = [&](const TimeCode& tc) {
        const int64_t frames = int64_t(tc.toFrames(frameRate)) - e.origin.toFrames(frameRate);
        return frames <= 0 ? e.filePTS : e.filePTS + qkz_time::framesToTicks(frames, frameRate);
    };
    e.inPTS = stamp(e.in);
    e.outPTS = stamp(e.out);
}

bool QKZ_MP3SegmentSrc::warmUp() {
    if (warmedUp) return true;
    if (entries.empty()) return false;
    if (!timed) {
        if (frameRateSpec.kind == 1 && frameRateSpec.rate > 0.0f)
            frameRate = frameRateSpec.rate;
        else
            frameRate = entries[0].videoRate > 0.0f ? entries[0].videoRate : 29.97f;
        int64_t span = 0;
        int frames = 0;
        for (QKZ_MP3EntryRecord& e : entries) {
            timeEntry(e);
            span += std::max<int64_t>(0, e.outPTS - e.inPTS);
            frames += std::max(0, e.out.toFrames(frameRate) - e.in.toFrames(frameRate));
        }
        firstPTS = entries[0].filePTS;
        startPTS = entries[0].inPTS;
        endPTS = startPTS + span;
        startLimit = startPTS - kPtsTolerance;
        endLimit = endPTS - kPtsTolerance;
        widenSpan();
        srcIn = entries[0].in;
        srcOut.fromFrames(entries[0].in.toFrames(frameRate) + frames, frameRate, entries[0].in.isDropFrame());
        timed = true;
    } else {
        // The editor may have moved IN (and OUT) since: the first range follows.
        entries[0].inPTS = startPTS;
        if (entries.size() == 1) entries[0].outPTS = endPTS;
    }
    takePlacement();
    if (!frameSlots) {
        frameSlots = std::make_unique<QKZ_MP3FrameSlot[]>(size_t(slotCount));
        placedInChainFill.reserve(size_t(slotCount));
        ring = std::make_unique<uint8_t[]>(kRingSize);
        resizeUnitBuffer(maxFrameBytes + 10, false);
        unitWriter = std::make_unique<QKZ_MemWtBS>(unitBuffer.get(), uint32_t(unitCapacity));
    }
    for (int i = 0; i < slotCount; ++i) {
        QKZ_MP3FrameSlot& s = frameSlots[size_t(i)];
        s.frameNumber = -1;
        s.placed = s.silent = false;
        s.mainDataLength = s.unwritten = 0;
    }
    dropStreams();
    for (QKZ_MP3EntryRecord& e : entries) e.framesRead = 0;
    entryCursor = 0;
    current = nullptr;
    readFrameCounter = -1;
    outputFrameIndex = 0;
    reservoirBytes = 0;
    zeroBytesOwed = 0;
    lastFillStartedChain = false;
    placedInChainFill.clear();
    ringEnd = validFrom = 0;
    outputOffset = entries[0].inPTS;
    unitCount = 0;
    unitWanted = true;
    unitPTS = unitDTS = startPTS;
    warmedUp = true;
    // Open and position the first range now, so that fills only read on.
    QKZ_ErrorMark mark;
    getAudioFrame(0);
    if (mark.failed()) {
        release();
        return false;
    }
    return true;
}

void QKZ_MP3SegmentSrc::takePlacement() {
    if (entries.size() != 1 || placedStart < 0 || placedFrom < 0) {
        searchPlaced = false;
        return;
    }
    QKZ_MP3EntryRecord& e = entries[0];
    startPTS = placedStart;
    startLimit = placedStart - kPtsTolerance;
    placeEnd(placedEnd);
    e.inPTS = startPTS;
    e.outPTS = endPTS;
    searchPlaced = true;
}

void QKZ_MP3SegmentSrc::release() {
    if (!warmedUp) return;
    QKZ_AudioSegmentSrc::release();
    current = nullptr;
}

bool QKZ_MP3SegmentSrc::frameStartsHere() { return mpegFrameStartsHere(); }

bool QKZ_MP3SegmentSrc::walkTo(int64_t k) {
    QKZ_AudRdBS& bs = *audioBS;
    FileWalk& walk = walkTable[current->openName];
    if (walk.table.capacity() == 0) {
        // Room for an entry per 256 of the smallest frames the file can hold.
        qkz::FileIdentity stamp;
        const int64_t size = qkz::identityOf(current->openName, stamp) ? stamp.size : 0;
        walk.table.reserve(size_t(std::min<int64_t>(size / (int64_t(minFrameBytes) * kWalkStep) + 2, 1 << 20)));
    }
    std::vector<int64_t>& table = walk.table;
    int64_t index = 0, from = 0;
    if (!table.empty()) {
        const size_t i = size_t(std::min<int64_t>(int64_t(table.size()) - 1, k / kWalkStep));
        index = int64_t(i) * kWalkStep;
        from = table[i];
    }
    // The walk from any frame it finds goes on the same way: start from the furthest one
    // found before frame k.
    if (walk.lastIndex > index && walk.lastIndex <= k) {
        index = walk.lastIndex;
        from = walk.lastPos;
    }
    QKZ_MpaFrame h;
    for (;;) {
        QKZ_ErrorMark mark;
        const QKZ_Offset loc = bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        mark.discard();
        if (loc.isNull()) return false;
        if (index % kWalkStep == 0 && index / kWalkStep == int64_t(table.size())) table.push_back(loc.position());
        if (index > walk.lastIndex) {
            walk.lastIndex = index;
            walk.lastPos = loc.position();
        }
        if (bs.seek2(loc) != 0) return false;
        if (index == k) return true;
        const int length = h.read(bs) >= 0 ? h.dataLength() : 0;
        mark.discard();
        if (length <= 0) return false;
        from = loc.position() + length;
        ++index;
    }
}

static_assert((QKZ_MP3SegmentSrc::kWalkStep & (QKZ_MP3SegmentSrc::kWalkStep - 1)) == 0, "a power of two");

void QKZ_MP3SegmentSrc::followWalk(int64_t position, uint32_t header, int length) {
    // The walk's search takes a frame when its header fits the stream's reference in all but
    // the bit rate (a valid one: the reading took only such headers) and the header one frame
    // length on fits the same way. So while each frame starts where the one before ends and
    // fits the reference, the frame before is one the walk finds, the next in its count.
    if (position != walkPos + walkLength || ((header ^ walkReference) & QKZ_MpaRdBS::kHeaderMaskNoRate) != 0) {
        endWalkFollow();
        return;
    }
    if (!walkFound) {
        foundIndex = walkIndex;
        foundPos = walkPos;
        if ((walkIndex & (kWalkStep - 1)) == 0) noteWalkEntry();
    }
    ++walkIndex;
    walkPos = position;
    walkLength = length;
    walkFound = false;
}

// Out of the frame loop: once in 256 frames.
__attribute__((noinline)) void QKZ_MP3SegmentSrc::noteWalkEntry() {
    std::vector<int64_t>& table = walkFile->table;
    // The table grows only within what was reserved for it, so that reading allocates nothing;
    // a walk goes on from an earlier entry where it stops.
    if (walkIndex / kWalkStep == int64_t(table.size()) && table.size() < table.capacity()) table.push_back(walkPos);
}

__attribute__((noinline)) void QKZ_MP3SegmentSrc::endWalkFollow() {
    if (!walkFile) return;
    if (foundIndex > walkFile->lastIndex) {
        walkFile->lastIndex = foundIndex;
        walkFile->lastPos = foundPos;
    }
    walkFile = nullptr;
}

bool QKZ_MP3SegmentSrc::openEntryStreams(QKZ_MP3EntryRecord& e) {
    endWalkFollow();
    // A range of the elementary stream open now, unchanged since it was opened, reads on in
    // it: the walk below seeks.
    qkz::FileIdentity stamp;
    const bool reuse = audioBS && elementary && !streamName.empty() && e.openName == streamName &&
                       qkz::identityOf(e.openName, stamp) && stamp == streamStamp;
    if (!reuse) {
        dropStreams();
        streamName.clear();
    }
    const auto refuse = [&]() {
        QKZ_PUSH_ERROR("Failed to find Src IN position in file " + e.openName + " while search for audio.", kClass,
                       "getNextEDLEntry");
        std::fputs("FAil1\n", stderr);
        dropStreams();
        return false;
    };
    if (!reuse) {
        QKZ_ErrorMark open;
        audioBS = std::make_unique<QKZ_MpaRdBS>(e.openName, -0xC0);
        if (open.failed() || !audioBS->getRd()) {
            open.discard();
            return refuse();
        }
        elementary = !audioBS->isProgramStream() && !audioBS->isTransportStream();
        if (elementary && qkz::identityOf(e.openName, streamStamp)) streamName = e.openName;
    }
    // Joints in the range's stamps are measured on its own file's pictures.
    if (openName != e.openName) {
        openName = e.openName;
        jointVideo.reset();
    }
    beginRun();
    inputPTS = inputDTS = e.filePTS;
    validFrom = ringEnd;
    if (elementary) {
        // Frame k starts floor(k x samples x 90000 / frequency) ticks after the file's start:
        // the first frame at or after IN - 50, less the reservoir's reach.
        const int64_t x = e.inPTS - kPtsTolerance - rangeSlack() - e.filePTS;
        const int64_t per = int64_t(frameSamples) * 90000;
        const int64_t kIn = x <= 0 ? 0 : (x * frameFrequency + per - 1) / per;
        const int64_t k0 = std::max<int64_t>(0, kIn - reservoirSpan);
        seekTime = e.filePTS;
        if (walkTo(k0)) {
            firstFill = false;
            frameIndex = k0 - 1;
            // The first frame read is the one the walk stopped on.
            walkReference = static_cast<QKZ_MpaRdBS&>(*audioBS).referenceHeader;
            // (The search takes only headers that start with 12 one bits.)
            if ((walkReference >> 20) == 0xFFF) walkFile = &walkTable[e.openName];
            walkFound = true;
            walkIndex = k0 - 1;
            walkPos = audioBS->getOffset().position();
            walkLength = 0;
            foundIndex = -1;
        }
        return true;
    }
    if (searchPlaced && &e == &entries[0]) {
        // A second of pictures before IN is more than the reservoir reaches back.
        QKZ_ErrorMark search;
        const QKZ_Offset loc = placement.crossesSplice() ? firstFrameAfterSplice()
                                                         : audioBS->findNextFrame(placedFrom, QKZ_AudRdBS::kNotGiven);
        search.discard();
        if (loc.isNull() || audioBS->seek2(loc) != 0) return refuse();
        seekTime = e.inPTS;
        return true;
    }
    seekTime = std::max(e.filePTS, e.inPTS - rangeSlack() - int64_t(double(reservoirSpan + 1) * unitTicks));
    QKZ_ErrorMark mark;
    audNav = QKZ_AudNavHndle::create(audioBS.get());
    if (!audNav.isValid() || mark.failed()) {
        // No navigator for this stream: walk its stamps from the start.
        mark.discard();
        audNav = QKZ_AudNavHndle();
        audioBS->rewind();
        seekTime = e.filePTS;
        return true;
    }
    const QKZ_Offset loc = audNav->getAudioLocation(QKZ_TimeStamp(foldTimeStamp(seekTime)));
    audNav = QKZ_AudNavHndle();
    if (loc.isNull() || audioBS->seek2(loc) != 0) {
        mark.discard();
        return refuse();
    }
    mark.discard();
    return true;
}

QKZ_Offset QKZ_MP3SegmentSrc::nextInputFrame() {
    std::swap(unitPTS, inputPTS);
    std::swap(unitDTS, inputDTS);
    const int64_t keepStart = startPTS, keepFirst = firstPTS;
    startPTS = current->inPTS;
    firstPTS = current->filePTS;
    const QKZ_Offset loc = nextFrame(kClass);
    startPTS = keepStart;
    firstPTS = keepFirst;
    std::swap(unitPTS, inputPTS);
    std::swap(unitDTS, inputDTS);
    return loc;
}

void QKZ_MP3SegmentSrc::timeFrame(QKZ_MP3FrameSlot& slot, QKZ_MP3EntryRecord& entry) {
    slot.inputPTS = inputPTS;
    slot.packetPTS = inputDTS;
    slot.outputPTS = outputOffset + (inputPTS - entry.inPTS);
}

bool QKZ_MP3SegmentSrc::readFrame(QKZ_MP3FrameSlot& slot) {
    slot.frameNumber = -1;
    if (!audioBS || !current) return false;
    const int warnings = qkzWarnings().size();
    const QKZ_Offset loc = nextInputFrame();
    if (loc.isNull()) return false;
    // Bytes passed over: the reservoir's chain is broken there. At a joint it belongs to another
    // recording: what the first frames after it take from before it is not theirs.
    if (qkzWarnings().size() > warnings || unitAfterJoint) validFrom = ringEnd;
    if (unitAfterJoint) afterJoint = true;
    QKZ_AudRdBS& bs = *audioBS;
    QKZ_MpaFrame& h = slot.header;
    h.offset = loc;
    const int hdr = h.read(bs);
    if (hdr < 0 || !usableHeader(h) || h.id != firstId || h.samplingCode() != firstSamplingCode) return false;
    lastHeader = 0xFFF00000u | uint32_t(h.id & 1) << 19 | uint32_t(h.layer & 3) << 17 |
                 uint32_t(h.protectionBit & 1) << 16 | h.headerBits;
    timeFrame(slot, *current);
    slot.frameLength = h.dataLength();
    if (walkFile) followWalk(loc.position(), lastHeader, slot.frameLength);
    const int payload = slot.frameLength - hdr;
    bool damaged = false;
    const int side = slot.layer.sideInfoLength();
    {
        // Bits past the end of the data read as ones, as the bit reader gives them.
        const int n = std::max(0, bs.getBytes(slot.sideInfo, side));
        if (n < side) std::memset(slot.sideInfo + n, 0xFF, size_t(side - n));
        damaged = slot.layer.readSideInfoBytes(slot.sideInfo) < 0 || bs.eof;
    }
    const int space = payload - side;
    // The frame's main-data region goes straight into the ring.
    int got = 0;
    if (!damaged && space > 0) {
        while (got < space) {
            const int at = int((ringEnd + got) % kRingSize);
            const int want = std::min(space - got, kRingSize - at);
            const int n = std::max(0, bs.getBytes(ring.get() + at, want));
            got += n;
            if (n < want) break;
        }
        if (got < space) damaged = true;
    }
    frameDone();
    const int64_t regionStart = ringEnd;
    ringEnd += got;
    ++current->framesRead;
    slot.silent = damaged || space < 0;
    slot.placed = false;
    extractMainData(slot, regionStart);
    return true;
}

void QKZ_MP3SegmentSrc::extractMainData(QKZ_MP3FrameSlot& slot, int64_t regionStart) {
    const int32_t begin = slot.layer.mainDataBegin();
    const int32_t length = slot.layer.mainDataLength();
    const int32_t space = slotSpace(slot);
    const int64_t start = regionStart - begin;
    const bool whole = !slot.silent && start >= validFrom && start >= ringEnd - kRingSize && length <= begin + space &&
                       start + length <= ringEnd && length <= QKZ_MP3FrameSlot::kMainDataSize;
    if (!whole) {
        slot.silent = true;
        slot.mainDataLength = slot.unwritten = 0;
        return;
    }
    for (int32_t i = 0; i < length;) {
        const int at = int((start + i) % kRingSize);
        const int n = std::min(length - i, kRingSize - at);
        std::memcpy(slot.mainData + i, ring.get() + at, size_t(n));
        i += n;
    }
    slot.mainDataLength = slot.unwritten = length;
}

QKZ_MP3FrameSlot* QKZ_MP3SegmentSrc::getNextEDLEntry() {
    for (;;) {
        if (current) outputOffset += current->outPTS - current->inPTS;
        current = nullptr;
        if (entryCursor >= entries.size()) {
            --readFrameCounter;
            dropStreams();
            return nullptr;
        }
        current = &entries[entryCursor++];
        rangeLine = -1.0;
        afterJoint = slotHeld = false;
        silentSlotsOwed = 0;
        if (current->outPTS <= current->inPTS) continue;
        if (!openEntryStreams(*current)) {
            // The source ends here.
            entryCursor = entries.size();
            current = nullptr;
            --readFrameCounter;
            return nullptr;
        }
        QKZ_MP3FrameSlot& slot = frameSlots[size_t(readFrameCounter % slotCount)];
        while (readFrame(slot)) {
            if (pastRangeEnd(slot, readFrameCounter)) break;
            if (slot.inputPTS >= current->inPTS - kPtsTolerance - rangeSlack()) {
                rangeLine = double(slot.inputPTS) + unitTicks;
                afterJoint = false;
                slot.frameNumber = readFrameCounter;
                placeContinuous(slot, readFrameCounter);
                return &slot;
            }
        }
        slot.frameNumber = -1;
    }
}

QKZ_MP3FrameSlot* QKZ_MP3SegmentSrc::readNextFrame() {
    const int k = ++readFrameCounter;
    if (k == 0 || !current) return getNextEDLEntry();
    QKZ_MP3FrameSlot& slot = frameSlots[size_t(k % slotCount)];
    if (slot.frameNumber == k) return &slot;
    if (!alignedFrame(slot) || pastRangeEnd(slot, k)) {
        slot.frameNumber = -1;
        return getNextEDLEntry();
    }
    slot.frameNumber = k;
    placeContinuous(slot, k);
    return &slot;
}

bool QKZ_MP3SegmentSrc::alignedFrame(QKZ_MP3FrameSlot& slot) {
    if (silentSlotsOwed > 0) {
        --silentSlotsOwed;
        silentSlotAtLine(slot, *heldSlot);
        return true;
    }
    if (slotHeld) {
        slotHeld = false;
        moveSlot(*heldSlot, slot);
        rangeLine += unitTicks;
        return true;
    }
    const double half = unitTicks / 2.0 + 0.5;
    for (;;) {
        if (!readFrame(slot)) return false;
        if (rangeLine < 0.0) return true;
        double late = double(slot.inputPTS) - rangeLine;
        if (std::abs(late) > double(kMaxAlignTicks)) {
            // Stamps the line cannot follow (damage): the frame keeps its own.
            afterJoint = false;
            rangeLine = double(slot.inputPTS) + unitTicks;
            return true;
        }
        if (afterJoint) {
            // A joint's frames are judged where the caller places them; lost frames (below) by
            // the gap in the stamps alone, which the line's own offset does not move.
            late -= lineOffset;
            // The frame's sound lies under the sound the piece before gave its pictures.
            if (late < -half) continue;
            afterJoint = false;
        }
        if (late > half) {
            if (!heldSlot) heldSlot = std::make_unique<QKZ_MP3FrameSlot>();
            moveSlot(slot, *heldSlot);
            slotHeld = true;
            silentSlotsOwed = std::llround(late / unitTicks) - 1;
            silentSlotAtLine(slot, *heldSlot);
            return true;
        }
        if (overrunsJointAhead()) continue;
        rangeLine += unitTicks;
        return true;
    }
}

bool QKZ_MP3SegmentSrc::overrunsJointAhead() {
    if (elementary) return false;
    // The base's look-ahead runs on the input clock, which unitPTS holds while it reads.
    std::swap(unitPTS, inputPTS);
    std::swap(unitDTS, inputDTS);
    int64_t next = 0;
    const bool joint = frameAfterJoint(next);
    std::swap(unitPTS, inputPTS);
    std::swap(unitDTS, inputDTS);
    // A joint past the range's end is not the range's: its last frame stays.
    return joint && next < current->outPTS && rangeLine + unitTicks + lineOffset - double(next) > unitTicks / 2.0 + 0.5;
}

void QKZ_MP3SegmentSrc::silentSlotAtLine(QKZ_MP3FrameSlot& slot, const QKZ_MP3FrameSlot& form) {
    slot.header.copyHeader(form.header);
    slot.header.crc = 0;
    std::memcpy(slot.sideInfo, form.sideInfo, sizeof slot.sideInfo);
    slot.frameLength = form.frameLength;
    slot.silent = true;
    slot.placed = false;
    slot.mainDataLength = slot.unwritten = 0;
    slot.inputPTS = slot.packetPTS = std::llround(rangeLine);
    slot.outputPTS = outputOffset + (slot.inputPTS - current->inPTS);
    rangeLine += unitTicks;
}

void QKZ_MP3SegmentSrc::moveSlot(QKZ_MP3FrameSlot& from, QKZ_MP3FrameSlot& to) {
    to.header.copyHeader(from.header);
    to.header.crc = from.header.crc;
    std::memcpy(to.sideInfo, from.sideInfo, sizeof to.sideInfo);
    // The side information parsed again, for the frame's writers.
    if (!from.silent) to.layer.readSideInfoBytes(to.sideInfo);
    to.frameLength = from.frameLength;
    to.silent = from.silent;
    to.placed = from.placed;
    to.mainDataLength = from.mainDataLength;
    to.unwritten = from.unwritten;
    std::memcpy(to.mainData, from.mainData, size_t(from.mainDataLength));
    to.packetPTS = from.packetPTS;
    to.inputPTS = from.inputPTS;
    to.outputPTS = from.outputPTS;
    from.frameNumber = -1;
}

bool QKZ_MP3SegmentSrc::pastRangeEnd(const QKZ_MP3FrameSlot& slot, int k) const {
    if (!continuousRanges)
        return slot.inputPTS + unitTicksInt >
               current->outPTS - kPtsTolerance + (rangeSlack() > 0 ? rangeSlack() + 2 * kPtsTolerance : 0);
    if (slot.inputPTS >= current->outPTS - kPtsTolerance) return true;
    // The ranges' length up to this one's OUT against the output after frame k.
    const int64_t target = outputOffset - entries[0].inPTS + (current->outPTS - current->inPTS);
    return gridTicks(int64_t(k) + 1) > target + unitTicksInt / 2;
}

void QKZ_MP3SegmentSrc::placeContinuous(QKZ_MP3FrameSlot& slot, int k) const {
    if (continuousRanges) slot.outputPTS = entries[0].inPTS + gridTicks(k);
}

QKZ_MP3FrameSlot* QKZ_MP3SegmentSrc::getAudioFrame(int n) {
    QKZ_MP3FrameSlot& slot = frameSlots[size_t(n % slotCount)];
    if (slot.frameNumber == n) return &slot;
    for (;;) {
        QKZ_MP3FrameSlot* s = readNextFrame();
        if (!s) return nullptr;
        if (s->frameNumber == n) return s;
        if (s->frameNumber > n) {
            char text[80];
            std::snprintf(text, sizeof text, "MP3SegmentSrc couldn't get audioframe %d for edit", n);
            QKZ_PUSH_ERROR(text, kClass, "getAudioFrame");
            return nullptr;
        }
    }
}

bool QKZ_MP3SegmentSrc::fitsReservoir(const QKZ_MP3FrameSlot& slot, int r) const {
    return slot.mainDataLength - r <= slotSpace(slot);
}

bool QKZ_MP3SegmentSrc::fill() {
    if (const int start = fillStart(); start <= 0) return start == 0;
    const int index = outputFrameIndex;
    QKZ_MP3FrameSlot* f = getAudioFrame(index);
    if (!f) return false;
    const auto silence = [](QKZ_MP3FrameSlot& s) {
        s.silent = true;
        s.mainDataLength = s.unwritten = 0;
    };
    const auto capReservoir = [this]() {
        if (reservoirBytes > maxMainDataBegin) {
            zeroBytesOwed += reservoirBytes - maxMainDataBegin;
            reservoirBytes = maxMainDataBegin;
        }
    };
    QKZ_MpaFrame& h = f->header;
    h.headerBits = uint16_t(h.headerBits & ~0x000Cu);
    const int hdr = h.headerLength();
    const int side = f->layer.sideInfoLength();
    lastFillStartedChain = !f->placed;
    placedInChainFill.clear();
    if (!f->placed) {
        // Everything before this frame has gone out: its data starts in its own space.
        widenForReservoir(*f, 0, maxMainDataBegin);
        if (f->silent || !fitsReservoir(*f, 0)) {
            silence(*f);
            reservoirBytes = slotSpace(*f);
        } else {
            reservoirBytes = slotSpace(*f) - f->mainDataLength;
        }
        f->layer.setMainDataBegin(0);
        f->placed = true;
    }
    const int length = f->frameLength;
    int space = length - hdr - side;
    uint8_t* out = unitBuffer.get();
    if (h.bitRateOverridden || h.protectionChanged || f->layer.recodeRequired) {
        // The frame's writers, which refuse such a frame with their record.
        std::memset(out, 0, size_t(length));
        QKZ_MemWtBS& w = *unitWriter;
        w.rewind();
        h.write(w);
        f->layer.writeSideInfo(w, f->silent);
        w.alignByte();
        if (h.protectionBit == 0) {
            w.rewind();
            h.write(w);
        }
    } else {
        writeHead(*f, out);
    }
    int pos = hdr + side;
    {
        const int n = std::min(space, f->unwritten);
        std::memcpy(out + pos, f->mainData + (f->mainDataLength - f->unwritten), size_t(n));
        f->unwritten -= n;
        pos += n;
        space -= n;
    }
    unitPTS = unitDTS = f->outputPTS;
    unitSize = length;
    f->frameNumber = -1;
    ++outputFrameIndex;
    for (int g = index + 1; space > 0; ++g) {
        QKZ_MP3FrameSlot* next = g - index < slotCount ? getAudioFrame(g) : nullptr;
        if (!next) {
            // The rest is zeros; what the frames after take from the reservoir shrinks by it.
            std::memset(out + pos, 0, size_t(space));
            reservoirBytes = std::max(0, reservoirBytes - space);
            break;
        }
        if (!next->placed) {
            if (lastFillStartedChain && placedInChainFill.size() < placedInChainFill.capacity())
                placedInChainFill.push_back({next->frameNumber, next->silent, next->mainDataLength, next->frameLength,
                                             next->header.headerBits, next->layer.mainDataBegin()});
            capReservoir();
            widenForReservoir(*next, reservoirBytes, maxMainDataBegin);
            next->layer.setMainDataBegin(uint32_t(reservoirBytes));
            next->placed = true;
            const int c = slotSpace(*next);
            if (next->silent || next->mainDataLength - reservoirBytes > c) {
                silence(*next);
                reservoirBytes += c;
                capReservoir();
            } else {
                reservoirBytes += c - next->mainDataLength;
            }
        }
        const int zeros = std::min(zeroBytesOwed, space);
        std::memset(out + pos, 0, size_t(zeros));
        pos += zeros;
        space -= zeros;
        zeroBytesOwed -= zeros;
        const int n = std::min(space, next->unwritten);
        std::memcpy(out + pos, next->mainData + (next->mainDataLength - next->unwritten), size_t(n));
        next->unwritten -= n;
        pos += n;
        space -= n;
    }
    ++unitCount;
    unitWanted = false;
    return unitPTS + unitTicksInt <= endLimit;
}

void QKZ_MP3SegmentSrc::dropUnit() {
    requestUnit();
    if (!lastFillStartedChain || !warmedUp) return;
    lastFillStartedChain = false;
    // The frames after the dropped one were unplaced when its fill began: as they were then.
    for (const SlotState& was : placedInChainFill) {
        QKZ_MP3FrameSlot& s = frameSlots[size_t(was.frameNumber % slotCount)];
        if (s.frameNumber != was.frameNumber) continue;
        s.placed = false;
        s.silent = was.silent;
        s.mainDataLength = s.unwritten = was.mainDataLength;
        s.frameLength = was.frameLength;
        s.header.headerBits = was.headerBits;
        s.layer.setMainDataBegin(uint32_t(was.mainDataBegin));
    }
    placedInChainFill.clear();
    reservoirBytes = 0;
    zeroBytesOwed = 0;
}
