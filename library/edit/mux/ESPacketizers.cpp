#include "edit/mux/ESPacketizers.h"

#include <string>

#include "edit/mux/PacketizerCommon.h"
#include "edit/video/VideoSegmentSrc.h"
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

// Drops the current unit of `other` when `kept` is null or the unit's time is not after the
// kept unit's time. True when a unit was dropped.
bool dropInStep(QKZ_SegmentSrc* other, bool* otherTaken, const QKZ_SegmentSrc* kept) {
    if (!other || !otherTaken || *otherTaken) return false;
    if (kept && timeStampDiff(QKZ_TimeStamp(unitClock(*other)), QKZ_TimeStamp(unitClock(*kept))) > 0) return false;
    drop(*other, otherTaken);
    return true;
}

void dropPrivate(PrvSegSrcHndle* priv, bool* privateTaken) {
    QKZ_SegmentSrc* p = sourceOf(priv);
    if (p && privateTaken && !*privateTaken) drop(*p, privateTaken);
}

}  // namespace

// ---------------------------------------------------------------------------- video only

QKZ_VOPacketizer::QKZ_VOPacketizer(int32_t fmt, QKZ_RawWtBS* output) : QKZ_Packetizer(fmt, output) {}

QKZ_VOPacketizer::~QKZ_VOPacketizer() { finish(); }

double QKZ_VOPacketizer::muxRateFor(int32_t videoRate, int32_t, int32_t) { return videoRate; }

double QKZ_VOPacketizer::muxRate() { return videoBitRate; }

void QKZ_VOPacketizer::warmUp() {
    computeStartFrame();
    state = 1;
}

int32_t QKZ_VOPacketizer::packetize(QKZ_VidSegSrcHndle* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv,
                                    bool* videoTaken, bool* audioTaken, bool* privateTaken) {
    if (state != 1) warmUp();
    QKZ_SegmentSrc* v = sourceOf(video);
    const bool videoPending = v && videoTaken && !*videoTaken;
    dropPrivate(priv, privateTaken);
    if (dropInStep(sourceOf(audio), audioTaken, videoPending ? v : nullptr) && videoPending) return 0;
    if (!videoPending) return 0;
    return emitVideo(*video, videoTaken);
}

void QKZ_VOPacketizer::emitSequenceHeader(QKZ_VidSegSrcHndle& video, int32_t* bytes) {
    *bytes = 0;
    if (!video.isValid()) return;
    const int32_t n = qkz_mux::stageSequenceHeader(*this, *video.get());
    if (n <= 0 || !out) return;
    out->putBytes(stagedBytes(), uint32_t(n));
    videoESBytes += n;
    *bytes = n;
}

void QKZ_VOPacketizer::emitGOPHeader(QKZ_VidSegSrcHndle& video, int32_t* bytes) {
    *bytes = 0;
    if (!video.isValid()) return;
    const int32_t n = qkz_mux::stageGOPHeader(*this, *video.get());
    if (n <= 0 || !out) return;
    out->putBytes(stagedBytes(), uint32_t(n));
    videoESBytes += n;
    *bytes = n;
}

int32_t QKZ_VOPacketizer::emitVideo(QKZ_VidSegSrcHndle& handle, bool* done) {
    QKZ_VideoSegmentSrc* video = handle.get();
    if (!qkz_mux::startPicture(*this, *video, "VOPacketizer")) return -1;
    int64_t total = 0;
    if (video->unitSize > 0 && video->curPicture->picture_coding_type == QKZ_PICTURE_I) {
        int32_t h = 0;
        if (video->seqHeaderPending) {
            emitSequenceHeader(handle, &h);
            total += h;
        }
        if (video->gopHeaderPending) {
            emitGOPHeader(handle, &h);
            total += h;
        }
    }
    if (video->unitSize > 0 && out) {
        out->putBytes(video->unitBuffer.get(), uint32_t(video->unitSize));
        total += video->unitSize;
        videoESBytes += video->unitSize;
        ++videoUnits;
    }
    video->requestUnit();
    *done = true;
    videoBytes += total;
    return int32_t(total);
}

int32_t QKZ_VOPacketizer::writeEndCode(int32_t n) {
    if (!out) return 0;
    for (int32_t i = 0; i < n; ++i) out->emit(0);
    out->put32(0x000001B7u);
    videoBytes += int64_t(n) + 4;
    return n + 4;
}

void QKZ_VOPacketizer::finish() {
    if (state == 1 && out) out->put32(0x000001B9u);
    state = 2;
    reset();
}

// ---------------------------------------------------------------------------- audio only

QKZ_AOPacketizer::QKZ_AOPacketizer(int32_t fmt, QKZ_RawWtBS* output) : QKZ_Packetizer(fmt, output) {}

QKZ_AOPacketizer::~QKZ_AOPacketizer() { finish(); }

double QKZ_AOPacketizer::muxRateFor(int32_t, int32_t audioRate, int32_t) { return audioRate; }

double QKZ_AOPacketizer::muxRate() { return audioBitRate; }

int32_t QKZ_AOPacketizer::packetize(QKZ_VidSegSrcHndle* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv,
                                    bool* videoTaken, bool* audioTaken, bool* privateTaken) {
    QKZ_SegmentSrc* a = sourceOf(audio);
    const bool audioPending = a && audioTaken && !*audioTaken;
    dropPrivate(priv, privateTaken);
    if (dropInStep(sourceOf(video), videoTaken, audioPending ? a : nullptr) && audioPending) return 0;
    if (!audioPending) return 0;
    return emitAudio(*a, audioTaken);
}

void QKZ_AOPacketizer::emitSequenceHeader(QKZ_VidSegSrcHndle& video, int32_t* bytes) {
    *bytes = 0;
    if (video.isValid()) video->seqHeaderPending = false;
}

void QKZ_AOPacketizer::emitGOPHeader(QKZ_VidSegSrcHndle& video, int32_t* bytes) {
    *bytes = 0;
    if (video.isValid()) video->gopHeaderPending = false;
}

int32_t QKZ_AOPacketizer::emitAudio(QKZ_SegmentSrc& audio, bool* done) {
    if (!qkz_mux::reportProgress(*this, "AOPacketizer", "emitAudio")) return -1;
    int32_t n = 0;
    if (audio.unitSize > 0 && out) {
        out->putBytes(audio.unitBuffer.get(), uint32_t(audio.unitSize));
        n = audio.unitSize;
        ++audioUnits;
    }
    audio.requestUnit();
    *done = true;
    audioBytes += n;
    return n;
}

int32_t QKZ_AOPacketizer::writeEndCode(int32_t) { return 0; }

void QKZ_AOPacketizer::finish() {
    state = 2;
    reset();
}
