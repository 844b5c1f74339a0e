/*
 * Passes one elementary stream through to the output and discards the others at its pace. Each
 * packetize call drops a pending private unit, then at most one unit of the other stream if that
 * is due, and writes the kept unit only in a call that dropped none of the other stream. The taken
 * flags tell the caller which units were used up before it calls again. A null source or flag
 * counts as an absent stream.
 */
#include "edit/mux/ESPacketizers.h"

#include <string>

#include "edit/mux/PacketizerCommon.h"
#include "kernel/RawBS.h"
#include "kernel/TimeStamp.h"

namespace {

QKZ_SegmentSrc* sourceOf(const QKZ_SegSrcHndle* handle) {
    if (!handle || !handle->isValid()) return nullptr;
    return handle->get();
}

int64_t unitClock(const QKZ_SegmentSrc& source) { return source.unitPTS + source.timeOffset; }

// Takes the current unit of a stream that is not written.
void drop(QKZ_SegmentSrc& source, bool* taken) {
    source.requestUnit();
    *taken = true;
}

// Whether the unit at `other` (source ticks) goes before the kept stream's unit at `kept`: when
// nothing is kept or its time is not after the kept unit's time.
bool goesFirst(int64_t other, const int64_t* kept) {
    // Equal times go first too: with the kept unit at 9000, others at 6000 and 9000 are dropped
    // and one at 12000 waits.
    return !kept || timeStampDiff(QKZ_TimeStamp(other), QKZ_TimeStamp(*kept)) <= 0;
}

// Drops the current unit of `other` when it goes first (goesFirst). True when a unit was dropped.
bool dropInStep(QKZ_SegmentSrc* other, bool* otherTaken, const int64_t* kept) {
    if (!other || !otherTaken || *otherTaken || !goesFirst(unitClock(*other), kept)) return false;
    drop(*other, otherTaken);
    return true;
}

// The same for a picture, which its source gives up once the flag is set.
bool dropInStep(const QKZ_VideoPacket* other, bool* otherTaken, const int64_t* kept) {
    if (!other || !otherTaken || *otherTaken || !goesFirst(other->stamp, kept)) return false;
    *otherTaken = true;
    return true;
}

// Private units go without a time comparison, one a call, whether or not a kept unit is pending.
void dropPrivate(PrvSegSrcHndle* priv, bool* privateTaken) {
    QKZ_SegmentSrc* p = sourceOf(priv);
    if (p && privateTaken && !*privateTaken) drop(*p, privateTaken);
}

}  // namespace

// ---------------------------------------------------------------------------- video only

QKZ_VOPacketizer::QKZ_VOPacketizer(int32_t fmt, QKZ_RawWtBS* output) : QKZ_Packetizer(fmt, output) {}

// The output must still exist here, because finish may write the end code to it.
QKZ_VOPacketizer::~QKZ_VOPacketizer() { finish(); }

double QKZ_VOPacketizer::muxRateFor(int32_t videoRate, int32_t, int32_t) { return videoRate; }

double QKZ_VOPacketizer::muxRate() { return videoBitRate; }

void QKZ_VOPacketizer::warmUp() {
    computeStartFrame();
    state = 1;
}

int32_t QKZ_VOPacketizer::packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv,
                                    bool* videoTaken, bool* audioTaken, bool* privateTaken) {
    if (state != 1) warmUp();
    const bool videoPending = video && videoTaken && !*videoTaken;
    dropPrivate(priv, privateTaken);
    // With no picture pending the null time lets audio drain freely. With one pending, a drop ends
    // the call, so the picture is written only once no pending audio unit lies at or before it.
    if (dropInStep(sourceOf(audio), audioTaken, videoPending ? &video->stamp : nullptr) && videoPending) return 0;
    if (!videoPending) return 0;
    return emitVideo(*video, videoTaken);
}

void QKZ_VOPacketizer::emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (!qkz_mux::takeDueHeader(*this, video, out != nullptr, false, &data, bytes)) return;
    out->putBytes(data, uint32_t(*bytes));
}

void QKZ_VOPacketizer::emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (!qkz_mux::takeDueHeader(*this, video, out != nullptr, true, &data, bytes)) return;
    out->putBytes(data, uint32_t(*bytes));
}

int32_t QKZ_VOPacketizer::emitVideo(const QKZ_VideoPacket& video, bool* done) {
    // On -1 the taken flag is left unset, so the picture stays pending.
    if (!qkz_mux::startPicture(*this, "VOPacketizer")) return -1;
    int64_t total = 0;
    int32_t h = 0;
    // A negative size means no header is due. The sequence header must precede the GOP header, as
    // MPEG video syntax requires.
    if (video.sequenceHeaderBytes >= 0) {
        emitSequenceHeader(video, &h);
        total += h;
    }
    if (video.gopHeaderBytes >= 0) {
        emitGOPHeader(video, &h);
        total += h;
    }
    // Without an output the picture is still marked taken below, so the streams keep advancing,
    // but its bytes and unit are not counted.
    if (video.size > 0 && out) {
        out->putBytes(video.data, uint32_t(video.size));
        total += video.size;
        videoESBytes += video.size;
        ++videoUnits;
    }
    *done = true;
    videoBytes += total;
    return int32_t(total);
}

int32_t QKZ_VOPacketizer::writeEndCode(int32_t n) {
    if (!out) return 0;
    // With n = 3, three zeros and the four code bytes go out, and 7 is returned.
    for (int32_t i = 0; i < n; ++i) out->emit(0);
    out->put32(0x000001B7u);
    videoBytes += int64_t(n) + 4;
    return n + 4;
}

void QKZ_VOPacketizer::finish() {
    // Only the running state writes the code, so a packetizer that never started adds nothing to
    // the output.
    if (state == 1 && out) out->put32(0x000001B9u);
    state = 2;
    reset();
}

// ---------------------------------------------------------------------------- audio only

QKZ_AOPacketizer::QKZ_AOPacketizer(int32_t fmt, QKZ_RawWtBS* output) : QKZ_Packetizer(fmt, output) {}

QKZ_AOPacketizer::~QKZ_AOPacketizer() { finish(); }

double QKZ_AOPacketizer::muxRateFor(int32_t, int32_t audioRate, int32_t) { return audioRate; }

double QKZ_AOPacketizer::muxRate() { return audioBitRate; }

int32_t QKZ_AOPacketizer::packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv,
                                    bool* videoTaken, bool* audioTaken, bool* privateTaken) {
    QKZ_SegmentSrc* a = sourceOf(audio);
    const bool audioPending = a && audioTaken && !*audioTaken;
    dropPrivate(priv, privateTaken);
    const int64_t audioClock = audioPending ? unitClock(*a) : 0;
    if (dropInStep(video, videoTaken, audioPending ? &audioClock : nullptr) && audioPending) return 0;
    if (!audioPending) return 0;
    return emitAudio(*a, audioTaken);
}

void QKZ_AOPacketizer::emitSequenceHeader(const QKZ_VideoPacket&, int32_t* bytes) { *bytes = 0; }

void QKZ_AOPacketizer::emitGOPHeader(const QKZ_VideoPacket&, int32_t* bytes) { *bytes = 0; }

int32_t QKZ_AOPacketizer::emitAudio(QKZ_SegmentSrc& audio, bool* done) {
    if (!qkz_mux::reportProgress(*this, "AOPacketizer", "emitAudio")) return -1;
    int32_t n = 0;
    // An empty unit, or one with no output to go to, counts 0 bytes and is still taken, so it
    // cannot stall the loop.
    if (audio.unitSize > 0 && out) {
        out->putBytes(audio.unitBuffer.get(), uint32_t(audio.unitSize));
        n = audio.unitSize;
        ++audioUnits;
    }
    // The request must follow the copy, because it gives up the unit held in unitBuffer.
    audio.requestUnit();
    *done = true;
    audioBytes += n;
    return n;
}

int32_t QKZ_AOPacketizer::writeEndCode(int32_t) { return 0; }

// Audio gets no end code, whatever the state was.
void QKZ_AOPacketizer::finish() {
    state = 2;
    reset();
}
