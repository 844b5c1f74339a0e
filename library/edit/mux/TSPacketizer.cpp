/*
 * Interleaves video, audio and private data into one transport stream, timed by the count of bytes
 * written. packetize warms up when needed, then loops: due tables first, then a due clock
 * reference, then the streams whose decoder buffer models have room, and a null packet when none
 * may send. Each write moves the mux time on, and advanceTo then removes from the models what has
 * been decoded by that time. The done flags tell the caller which unit is used up. setTSParameters
 * has to come before warmUp, which derives the writers, rates and intervals that the rest relies
 * on.
 */
#include "edit/mux/TSPacketizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/mux/PacketizerCommon.h"
#include "kernel/ErrorStack.h"
#include "kernel/RawBS.h"

namespace {

constexpr const char* kClass = "TSPacketizer";
constexpr int32_t kMpeg2VideoBuffer = 231876;
constexpr int32_t kMpeg1VideoBuffer = 41269;
constexpr int32_t kAudioDecoderBuffer = 2848;
// Audio waits once its model is this full, and video does too unless its schedule says it is due.
// The rest of the buffer is headroom.
constexpr double kFillLimit = 0.8;
// The opening moves the start on by a second at most.
constexpr int64_t kMaxOpeningRaise = 90000;
// PIDs below 0x10 are reserved for tables such as the PAT, and 0x1FFF marks null packets, so the
// permitted range stops short of both.
constexpr int kMinPID = 0x10;
constexpr int kMaxPID = 0x1FFE;
// In MPEG systems 0xBE is the padding stream's id, which suits a PES that exists to carry a clock.
constexpr int kPCRStreamId = 0xBE;
constexpr int kPrivateStreamId = 0xBD;

// Folds a missing and an invalid handle into null, so the callers have one test for an absent
// stream.
QKZ_SegmentSrc* sourceOf(const QKZ_SegSrcHndle* h) {
    if (!h || !h->isValid()) return nullptr;
    return h->get();
}

// What the PMT and the PCR cadence need of the audio: its stream type and one frame's duration
// (seconds), read from the current unit's header; the source's unit duration when the header is
// not one the table knows.
struct AudioFacts {
    int streamType = 3;
    double frameSeconds = 0.0;
};

// Recognises AC-3 first, then an MPEG audio sync word. An unknown header keeps stream type 3 and
// takes its duration from the unit; if that is missing too, frameSeconds stays 0 and
// makeTablesAndWriters puts 24 ms in its place.
AudioFacts audioFacts(const QKZ_SegmentSrc& audio) {
    AudioFacts f;
    const uint8_t* b = audio.unitBuffer.get();
    if (qkz_mux::isAC3Unit(audio)) {
        f.streamType = 0x81;
        static const int kAC3Rates[3] = {48000, 44100, 32000};
        // The top two bits of the fifth byte choose the sample rate. A unit too short to hold them
        // is given 3, the code without a rate, and so ends in the fallback. At 48 kHz the 1,536
        // samples last 32 ms.
        const int code = audio.unitSize >= 5 ? b[4] >> 6 : 3;
        if (code < 3) f.frameSeconds = 1536.0 / kAC3Rates[code];
    } else if (b && audio.unitSize >= 4 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) {
        const int version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2 LSF, 0 MPEG-2.5
        const int layer = (b[1] >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
        const int rateIndex = (b[2] >> 2) & 3;
        static const int kRates[3] = {44100, 48000, 32000};
        const bool lsf = version != 3;
        f.streamType = lsf ? 4 : 3;
        // Layer 0, rate index 3 and version 1 are reserved codes, so such a header yields no
        // duration.
        if (layer != 0 && rateIndex < 3 && version != 1) {
            const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
            // For example, Layer III in MPEG-2 with rate index 0 has 576 samples at 44,100 ÷ 2 =
            // 22,050 Hz, about 26.1 ms.
            const int samples = layer == 3 ? 384 : (layer == 1 && lsf) ? 576 : 1152;
            f.frameSeconds = double(samples) / (kRates[rateIndex] / divisor);
        }
    }
    // The negated test also catches a NaN. unitTicks counts in 90 kHz.
    if (!(f.frameSeconds > 0.0) && audio.unitTicks > 0.0) f.frameSeconds = audio.unitTicks / 90000.0;
    return f;
}

}  // namespace

QKZ_TSPacketizer::QKZ_TSPacketizer(int32_t fmt, QKZ_RawWtBS* output)
    : QKZ_Packetizer(fmt, output),
      packetSize(qkz_sf::transportPacketSize(fmt)) {}

// finish can still write held KLV bytes, so the output has to outlive a packetizer that is warmed
// up.
QKZ_TSPacketizer::~QKZ_TSPacketizer() { finish(); }

void QKZ_TSPacketizer::setTSParameters(int32_t program, int32_t pmt_, int32_t pcr, int32_t video, int32_t audio,
                                       double pcrSeconds, double psiSeconds) {
    programNumber = program;
    pmtPID = pmt_;
    pcrPID = pcr;
    videoPID = video;
    audioPID = audio;
    // A value of 0 stands for "not given" and makes choosePCRWriter and chooseMuxRate derive the
    // interval. The request is kept apart from pcrInterval so that the derived value doesn't pass
    // for one.
    givenPCRInterval = std::isfinite(pcrSeconds) && pcrSeconds > 0.0 ? pcrSeconds : 0.0;
    pcrInterval = givenPCRInterval;
    psiInterval = std::isfinite(psiSeconds) && psiSeconds > 0.0 ? psiSeconds : kDefaultPSIInterval;
    ownPCRPID = pcrPID != videoPID && pcrPID != audioPID;
}

int32_t QKZ_TSPacketizer::plannedVideoRate(int32_t rate) const {
    if (!qkz_mux::rateUnstated(rate)) return rate;
    return measuredVideoRate;
}

// Adds up what the streams, the tables and a separate PCR PID cost in packets, with 5 % on top.
// The writers have to exist first; without a video or audio writer, or after a failure, the answer
// is 0.
double QKZ_TSPacketizer::muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) {
    if (failed || (!videoWriter && !audioWriter)) return 0.0;
    double sum = 0.0;
    if (videoWriter) sum += videoWriter->rateWithOverhead(plannedVideoRate(videoRate));
    if (audioWriter) sum += audioWriter->rateWithOverhead(audioRate);
    if (privateWriter) sum += privateWriter->rateWithOverhead(privateRate);
    // Two packets, PAT and PMT, per interval. At 188 bytes and an interval of 0.1 s this is 16 ×
    // 188 ÷ 0.1 = 30,080 bit/s.
    sum += 16.0 * packetSize / psiInterval;
    if (ownPCRPID && pcrInterval > 0.0) sum += 8.0 * packetSize / pcrInterval;
    return 1.05 * sum;
}

double QKZ_TSPacketizer::muxRate() { return muxRateFor(videoBitRate, audioBitRate, privateBitRate); }

// Stops at the first setting that fails, pushes an error for it and gives false. It has to run
// after placePCR, because it judges the PCR PID against the streams that are present.
bool QKZ_TSPacketizer::checkSettings(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool withPrivate) {
    char text[200];
    if (programNumber < 1 || programNumber > 65535) {
        std::snprintf(text, sizeof text, "Program number %d must lie between 1 and 65535.", int(programNumber));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        return false;
    }
    // The PIDs in use: the PMT's and those of the streams present; the PCR PID may share the
    // video or audio PID, and is otherwise a PID of its own.
    int used[4];
    // Absent streams are left out, so their PIDs may hold any value.
    int n = 0;
    used[n++] = pmtPID;
    if (video) used[n++] = videoPID;
    if (audio) used[n++] = audioPID;
    if (withPrivate) used[n++] = privatePID;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        if (used[i] < kMinPID || used[i] > kMaxPID) ok = false;
        for (int j = 0; j < i && ok; ++j)
            if (used[i] == used[j]) ok = false;
    }
    if (pcrPID < kMinPID || pcrPID > kMaxPID) ok = false;
    // A PCR PID counts as shared only with a stream that is present; otherwise it may not equal
    // any PID in use.
    const bool pcrShared = (video && pcrPID == videoPID) || (audio && pcrPID == audioPID);
    if (!pcrShared)
        for (int i = 0; i < n; ++i)
            if (used[i] == pcrPID) ok = false;
    if (!ok) {
        std::snprintf(text, sizeof text,
                      "Transport stream PIDs must lie between 0x10 and 0x1FFE and differ: PMT 0x%X, video 0x%X, "
                      "audio 0x%X, KLV 0x%X, PCR 0x%X.",
                      unsigned(pmtPID), unsigned(videoPID), unsigned(audioPID), unsigned(privatePID), unsigned(pcrPID));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        return false;
    }
    if (video && !qkz_mux::videoStreamIdFits(videoStreamId, kClass)) return false;
    if (audio) {
        const bool ac3 = qkz_mux::isAC3Unit(*audio);
        // AC-3 travels as private stream 1, id 0xBD, while MPEG audio has the ids 0xC0 to 0xDF.
        if (ac3 ? audioStreamId != 0xBD : (audioStreamId < 0xC0 || audioStreamId > 0xDF)) {
            std::snprintf(text, sizeof text, "Stream id 0x%02X cannot carry %s", unsigned(audioStreamId & 0xFF),
                          ac3 ? "AC-3 audio." : "MPEG audio.");
            QKZ_PUSH_ERROR(text, kClass, "warmUp");
            return false;
        }
    }
    return true;
}

// Books a written packet and moves the models to the new time. advanceTo can write KLV packets of
// its own, so written may grow by more than the bytes passed in.
void QKZ_TSPacketizer::account(int64_t bytes) {
    if (bytes <= 0) return;
    written += uint64_t(bytes);
    advanceTo(int64_t(muxTime() * 90000.0));
}

void QKZ_TSPacketizer::writePSI() {
    int64_t n = pat->writePacket(*out);
    n += pmt->writePacket(*out, pmtPID);
    ++packets.psi;
    written += uint64_t(n);
    // Sends an empty PES with each set of tables to keep the private PID occupied: 4 header bytes,
    // 175 of adaptation field and 9 of PES header. The one-packet form is needed, as the looping
    // writeData returns 0 for size 0.
    if (privateRatePadded && privateWriter) {
        int consumed = 0;
        const int w = privateWriter->writeData(*out, nullptr, 0, true, consumed);
        ++packets.privateData;
        written += uint64_t(w);
    }
    advanceTo(int64_t(muxTime() * 90000.0));
}

// The first PCR is due at once. Later ones fall due strictly after the interval, counted from the
// grid time that notePCR stored.
bool QKZ_TSPacketizer::pcrDue() const {
    return pcrWriter && (!pcrWritten || muxTime() - lastPCRTime > pcrInterval);
}

void QKZ_TSPacketizer::notePCR() {
    const double now = muxTime();
    // Rounding down to a multiple of the interval keeps lateness from adding up: with 0.08 s and a
    // time of 0.25 s, 0.24 is stored and the next PCR is due after 0.32.
    lastPCRTime = std::floor(now / pcrInterval) * pcrInterval;
    pcrWritten = true;
}

// Notes the PCR as written when it is merely set on the writer, so a packet from that writer has
// to follow. Calls for other writers do nothing.
void QKZ_TSPacketizer::armPCR(QKZ_TSPacket& writer) {
    if (&writer != pcrWriter || !pcrDue()) return;
    writer.setPCR(QKZ_ClockRef(int64_t(muxTime() * 27000000.0)));
    notePCR();
}

// Gives true when it wrote a packet, and packetize then starts its pass again, since the time has
// moved. With a shared PID it leaves the PCR to armPCR if that stream is about to send, and
// otherwise writes a packet without payload.
bool QKZ_TSPacketizer::writeDuePCR(bool videoSends, bool audioSends) {
    if (!pcrDue()) return false;
    const QKZ_ClockRef pcr(int64_t(muxTime() * 27000000.0));
    int n;
    if (ownPCRPID) {
        // The one-byte PES of the PCR PID; its adaptation field carries the clock.
        static const uint8_t kFill = 0xFF;
        int consumed = 0;
        pcrWriter->setPCR(pcr);
        n = pcrWriter->writeData(*out, &kFill, 1, true, consumed);
    } else {
        if ((pcrWriter == videoWriter.get() && videoSends) || (pcrWriter == audioWriter.get() && audioSends))
            return false;  // the stream's next packet carries it
        // This packet keeps the continuity counter and the carried bytes, so it may fall in the
        // middle of a unit.
        n = pcrWriter->writePCROnlyPacket(*out, pcr);
    }
    notePCR();
    ++packets.pcrOnly;
    account(n);
    return true;
}

// Prepares the stream once; further calls return 0 while state is 1. The order matters: placePCR
// precedes the PMT that states the PCR PID, the writers precede the mux rate that is summed from
// them, and the rate precedes the start delay. A failure is remembered, so later calls return -1
// without pushing the error again.
int32_t QKZ_TSPacketizer::warmUp(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audioHandle,
                                 PrvSegSrcHndle* privHandle) {
    if (state == 1) return 0;
    if (failed) return -1;
    QKZ_SegmentSrc* audio = sourceOf(audioHandle);
    QKZ_SegmentSrc* priv = sourceOf(privHandle);
    if (!video && !audio) {
        QKZ_PUSH_ERROR("Video and audio are both empty", kClass, "warmUp");
        failed = true;
        return -1;
    }
    openingRaise = raiseForOpening(video, audio);
    computeStartFrame();
    written = 0;
    startTime = 0.0;
    packets = Counts();
    // The clock reference moves to a stream that is present; then the PIDs and stream ids are checked.
    placePCR(video != nullptr, audio != nullptr);
    const bool withPrivate = priv != nullptr || privateRatePadded;
    if (!checkSettings(video, audio, withPrivate)) {
        failed = true;
        return -1;
    }
    // The PAT and the PMT, and a packet writer for each stream present.
    makeTablesAndWriters(video, audio, withPrivate);
    // The writer that carries the clock reference, and its interval from the streams' periods.
    choosePCRWriter(video != nullptr);
    // The multiplex rate (given, else what the streams need) and the PCR interval at that rate.
    if (!chooseMuxRate()) {
        failed = true;
        return -1;
    }
    // The decoder buffer models, and the writers' rates.
    const int32_t videoBytesNeeded = sizeDecoderBuffers(video);
    // The first tables open the stream; the PCR follows in the first packet after them.
    lastPSITime = 0.0;
    // Makes the PCR due straight after the first tables.
    pcrWritten = false;
    lastPCRTime = 0.0;
    writePSI();
    // The first decoding time: the buffers filled, at least two frame periods in.
    setStartDelay(video != nullptr, videoBytesNeeded);
    lastDataTime = muxTime();
    videoUnitStart = audioUnitStart = true;
    videoPosition = audioPosition = 0;
    state = 1;
    return 0;
}

// If the PCR was meant for the PID of an absent stream, it moves to the other one; warmUp has made
// sure that one of the two exists. A PCR PID of its own is kept.
void QKZ_TSPacketizer::placePCR(bool video, bool audio) {
    if (!video && pcrPID == videoPID) pcrPID = audioPID;
    if (!audio && pcrPID == audioPID) pcrPID = videoPID;
    ownPCRPID = pcrPID != videoPID && pcrPID != audioPID;
}

void QKZ_TSPacketizer::makeTablesAndWriters(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool withPrivate) {
    videoWriter.reset();
    audioWriter.reset();
    privateWriter.reset();
    ownPCRWriter.reset();
    pat = std::make_unique<QKZ_PAT>(format);
    pat->init(format, 0);
    pat->addProgram(programNumber, pmtPID);
    pat->setValid(true);
    pmt = std::make_unique<QKZ_PMT>(format);
    pmt->init(programNumber, pcrPID, format);

    videoPeriod = audioPeriod = 0.0;
    if (video) {
        // Measured, or what the opening asks for where the measure leaves it late.
        measuredVideoRate = std::max(qkz_mux::measuredVideoRate(video->warmUp, audio != nullptr), openingChoice.videoRate);
        // Writes the measured rate back, so everything after this point sees a stated rate.
        if (qkz_mux::rateUnstated(videoBitRate)) videoBitRate = measuredVideoRate;
        // The period comes from the unit's ticks, else from the frame rate, else from 25 pictures
        // per second.
        videoPeriod = video->unitTicks > 0.0 ? video->unitTicks / 90000.0
                                             : (frameRate > 0.0f ? 1.0 / double(frameRate) : 1.0 / 25.0);
        // The average coded size of a picture in bytes, for the writer's overhead estimate:
        // 4,000,000 bit/s at 0.04 s gives 20,000.
        const int hint = int(double(videoBitRate) * videoPeriod * 0.125 + 0.5);
        // Stream type 2 is MPEG-2 video and 1 is MPEG-1 video.
        pmt->addStream(video->warmUp.mpeg2 ? 2 : 1, videoPID, videoStreamId);
        videoWriter = std::make_unique<QKZ_TSPacket>(videoPID, videoStreamId, format, hint);
    }
    if (audio) {
        const AudioFacts facts = audioFacts(*audio);
        audioPeriod = facts.frameSeconds > 0.0 ? facts.frameSeconds : 1152.0 / 48000.0;
        const int hint = int(double(audioBitRate) * audioPeriod * 0.125 + 0.5);
        pmt->addStream(facts.streamType, audioPID, audioStreamId);
        audioWriter = std::make_unique<QKZ_TSPacket>(audioPID, audioStreamId, format, hint);
    }
    if (withPrivate) {
        // Stream type 6 is private data in PES packets.
        pmt->addStream(6, privatePID, kPrivateStreamId);
        privateWriter = std::make_unique<QKZ_TSPacket>(privatePID, kPrivateStreamId, format, 0);
        klvBuffer = std::make_unique<uint8_t[]>(size_t(kKLVBufferBytes));
        klvCapacity = kKLVBufferBytes;
    }
    klvFill = 0;
    klvTime = 0;
    pmt->setValid(true);
}

// Points pcrWriter at the stream that shares the PCR PID, or at a writer made for it. Unless an
// interval was given, it takes two frame periods up to kMaxPCRInterval: 0.08 s at 25 pictures per
// second if the cap allows it. muxRate uses this interval, so it has to be set before
// chooseMuxRate.
void QKZ_TSPacketizer::choosePCRWriter(bool video) {
    if (pcrPID == videoPID && videoWriter) {
        pcrWriter = videoWriter.get();
    } else if (pcrPID == audioPID && audioWriter) {
        pcrWriter = audioWriter.get();
    } else {
        ownPCRWriter = std::make_unique<QKZ_TSPacket>(pcrPID, kPCRStreamId, format, 0);
        pcrWriter = ownPCRWriter.get();
    }
    pcrInterval = givenPCRInterval;
    if (!(pcrInterval > 0.0)) pcrInterval = std::min(2.0 * (video ? videoPeriod : audioPeriod), kMaxPCRInterval);
    if (!(pcrInterval > 0.0)) pcrInterval = kMaxPCRInterval;
}

bool QKZ_TSPacketizer::chooseMuxRate() {
    const double needed = muxRate();
    if (!(multiplexRate > 0.0)) multiplexRate = needed;
    // Rejects zero, negative, infinite and NaN rates before the division below.
    if (!(multiplexRate > 0.0) || !std::isfinite(multiplexRate)) {
        QKZ_PUSH_ERROR("Cannot choose a mux rate: the streams carry no bit rate.", kClass, "warmUp");
        return false;
    }
    secondsPerByte = 8.0 / multiplexRate;
    if (!(givenPCRInterval > 0.0)) {
        // A PCR goes out in the first packet after it falls due: at a low rate a packet lasts
        // milliseconds, which the derived interval leaves room for.
        const double packetSeconds = packetSize * secondsPerByte;
        // 100 ms is the longest gap MPEG systems allows between PCRs. At 100,000 bit/s a 188-byte
        // packet lasts 15.04 ms, so the interval is capped at 0.1 - 0.0451 = 0.0549 s, with
        // kMinPCRInterval as the floor.
        pcrInterval = std::max(std::min(pcrInterval, 0.1 - 3.0 * packetSeconds), kMinPCRInterval);
    }
    return true;
}

// Returns the video buffer size that the start delay has to allow for, which is 0 without video.
// The model itself gets at least one byte.
int32_t QKZ_TSPacketizer::sizeDecoderBuffers(const QKZ_VideoPacket* video) {
    int32_t videoBytesNeeded = 0;
    if (video) {
        // A header that leaves its rate unstated (ffmpeg's variable-rate form) states no usable
        // buffer either: ffmpeg writes a few kilobytes there, less than one I picture.
        const int64_t vbv = video->warmUp.rateStated ? video->warmUp.vbvBytes : 0;
        const int32_t fallback = video->warmUp.mpeg2 ? kMpeg2VideoBuffer : kMpeg1VideoBuffer;
        videoBytesNeeded = vbv > 0 ? int32_t(std::min<int64_t>(vbv, INT32_MAX)) : fallback;
    }
    videoBuffer.setSize(std::max(videoBytesNeeded, 1));
    audioBuffer.setSize(kAudioDecoderBuffer);
    if (videoWriter) videoWriter->setRates(0, videoBitRate);
    if (audioWriter) audioWriter->setRates(0, audioBitRate);
    if (privateWriter) privateWriter->setRates(0, privateBitRate);
    return videoBytesNeeded;
}

// Sets the first decoding time from how long the payload part of the mux rate, 184 bytes of each
// packet, takes to fill the buffers. The offsets are added to and not assigned, so this has to run
// once per warm-up.
void QKZ_TSPacketizer::setStartDelay(bool video, int32_t videoBytesNeeded) {
    const double payloadRate = multiplexRate * QKZ_TSPacket::kPayloadSize / packetSize;
    const double delay = qkz_mux::startDelaySeconds(double(int64_t(videoBytesNeeded) + kAudioDecoderBuffer), payloadRate,
                                                    video ? videoPeriod : audioPeriod) +
                         startTime;
    startDelay = int64_t(delay * 90000.0) + openingRaise;
    // The lead has to cover the start delay at least, or the first picture would be held back.
    maxVideoLead = std::max<int64_t>(startDelay - int64_t(startTime * 90000.0), kMaxVideoLeadTicks);
    videoStart = startDelay;
    audioOffset += startDelay;
    privateOffset += startDelay;
}

// Plans how far the opening is moved on, and stores the choice whose video rate
// makeTablesAndWriters uses. A trial's own warmUp comes through here too; without the trace test
// it would plan an opening in turn.
int64_t QKZ_TSPacketizer::raiseForOpening(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    if (trace) return openingRaise;  // a trial starts where it was told
    if (!video) return 0;
    const int32_t measured = qkz_mux::rateToChoose(*this, video->warmUp, audio != nullptr);
    // An unstated rate's buffer model is already the largest default: none larger to try.
    const qkz_mux::OpeningPlan plan =
        qkz_mux::openingPlanOf(*this, *video, audio, soundWaiting, kMaxOpeningRaise, measured, 0);
    openingChoice = plan.choice;
    return plan.raise;
}

std::unique_ptr<QKZ_Packetizer> QKZ_TSPacketizer::trialCopy(QKZ_RawWtBS& sink, int64_t raise,
                                                            qkz_mux::OpeningTrace& t,
                                                            const qkz_mux::OpeningChoice& choice) const {
    auto trial = std::make_unique<QKZ_TSPacketizer>(format, &sink);
    qkz_mux::copyPacketizerSettings(*this, *trial);
    // Hands over the interval as it was given, so the trial derives its own when there was none.
    // The trial keeps a pointer to the trace and writes to the sink, so both have to outlive it.
    trial->setTSParameters(programNumber, pmtPID, pcrPID, videoPID, audioPID, givenPCRInterval, psiInterval);
    trial->setPrivatePID(privatePID);
    trial->openingRaise = raise;
    trial->openingChoice = choice;
    trial->trace = &t;
    return trial;
}

// Reports where in the video bytes the packets just written have got to. Bytes the writer still
// carries are taken off, as they have not gone out. videoBytes has to be updated before the call.
void QKZ_TSPacketizer::traceVideoPackets(double startSeconds, int64_t n) {
    if (!trace || n <= 0) return;
    // A packet's payload ends at its 188th byte; a 204-byte packet's 16 bytes follow it.
    trace->packet(startSeconds, secondsPerByte, videoBytes - videoWriter->carriedBytes(),
                  n - (packetSize - QKZ_TSPacket::kPacketSize));
}

// The header is carried and gets no packet of its own, so it becomes the first payload of the
// video packets that follow.
void QKZ_TSPacketizer::emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (qkz_mux::takeDueHeader(*this, video, videoWriter != nullptr, false, &data, bytes))
        videoWriter->carry(data, *bytes);
}

// Takes the same path as the sequence header; carry appends, so whichever header is queued first
// goes out first.
void QKZ_TSPacketizer::emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (qkz_mux::takeDueHeader(*this, video, videoWriter != nullptr, true, &data, bytes))
        videoWriter->carry(data, *bytes);
}

// Writes at most one packet per call. videoUnitStart and videoPosition keep the place within the
// picture between calls, so the caller has to pass the same picture until done is set.
int32_t QKZ_TSPacketizer::emitVideo(const QKZ_VideoPacket& video, bool* done) {
    if (!videoWriter) {
        *done = true;
        return 0;
    }
    const bool unitStart = videoUnitStart;
    qkz_mux::VideoUnitStart start;
    if (unitStart) {
        // A negative result is an error and is passed on; 0 finishes the unit without a packet.
        const int begun = qkz_mux::beginVideoUnit(*this, video, kClass, start);
        if (begun == 0) *done = true;
        if (begun <= 0) return begun;
        videoUnitStart = false;
        if (trace) trace->beginPicture(start.dts, videoBytes + start.headerBytes + video.size);
    }
    armPCR(*videoWriter);
    int consumed = 0;
    // Taken before the write, because account moves the mux time.
    const double packetStart = muxTime();
    const int n = qkz_mux::writeVideoPacket(*videoWriter, *out, video, videoPosition, unitStart ? &start : nullptr,
                                            true, consumed);
    qkz_mux::countVideoPacket(*this, videoPosition, consumed, start.headerBytes);
    traceVideoPackets(packetStart, n);
    ++packets.video;
    account(n);
    lastDataTime = muxTime();
    // The writer may still carry bytes of the unit; it is taken once they are out.
    if (videoPosition >= video.size && videoWriter->carriedBytes() == 0) {
        videoPosition = 0;
        qkz_mux::endVideoUnit(*this, video, videoUnitStart);
        *done = true;
    }
    return n;
}

// The strict comparison leaves the last packet of a picture to emitVideo, which ends the unit,
// even when exactly 184 bytes remain. It uses videoWriter unchecked, so video has to be present.
bool QKZ_TSPacketizer::videoRunReady(const QKZ_VideoPacket& video) const {
    return !videoUnitStart && videoWriter->carriedBytes() == 0 && !videoWriter->pcrPending() && !pcrDue() &&
           video.size - videoPosition > QKZ_TSPacket::kPayloadSize;
}

// The earliest moment at which advanceTo would have an effect: the flush of held KLV bytes or the
// first removal from a model. INT64_MAX means that nothing is waiting.
int64_t QKZ_TSPacketizer::nextDrainTicks() const {
    int64_t t = klvFill > 0 ? klvTime + kKLVGroupTicks : INT64_MAX;
    if (videoWriter && videoBuffer.pendingCount() > 0) t = std::min(t, videoBuffer.pendingAt(0).time);
    if (audioWriter && audioBuffer.pendingCount() > 0) t = std::min(t, audioBuffer.pendingAt(0).time);
    if (privateWriter && privateBuffer.pendingCount() > 0) t = std::min(t, privateBuffer.pendingAt(0).time);
    return t;
}

// Tells how many full packets emitVideoRun may write before it has to look at its conditions
// again. Estimates from picture size, time and buffer fill give m, which is then tested exactly.
// Time and fill only grow during a run and the rest of the picture only shrinks, so a test passed
// after packet m holds after the earlier ones too. One more packet is added because the last may
// break a condition; the answer is therefore at least 1.
int QKZ_TSPacketizer::quietVideoPackets(const QKZ_VideoPacket& video, int64_t drainAt) const {
    constexpr int kPayload = QKZ_TSPacket::kPayloadSize;
    if (qkz_mux::CheckEveryVideoPacket::active()) return 1;
    const int64_t packetBytes = videoWriter->getPacketSize();
    // m packets that leave more than one packet's bytes of the picture.
    int64_t m = (int64_t(video.size) - videoPosition - kPayload - 1) / kPayload;
    // The time limits, each a little early; the exact tests below decide.
    double until = double(drainAt - 1) / 90000.0;
    until = std::min(until, lastPSITime + psiInterval);
    if (pcrWriter) until = std::min(until, lastPCRTime + pcrInterval);
    // Converts the time limit into a byte position and then into packets, less two as a margin for
    // rounding.
    const double byTime = ((until - startTime) / secondsPerByte - double(written)) / double(packetBytes) - 2.0;
    m = std::min<int64_t>(m, byTime >= 4096.0 ? 4096 : byTime >= 0.0 ? int64_t(byTime) : 0);  // NaN: 0
    const int32_t size = std::max<int32_t>(videoBuffer.getSize(), 1);
    // The factor just below 1 keeps the estimate clear of rounding in the model's own fill value.
    const double byFill = (double(size) * kFillLimit * (1.0 - 1e-6) - double(videoBuffer.fullness)) / kPayload - 1.0;
    m = std::min<int64_t>(m, byFill >= 4096.0 ? 4096 : byFill >= 0.0 ? int64_t(byFill) : 0);
    if (m < 1) return 1;
    // After the m-th packet, as the loop would see it.
    const double now = double(written + uint64_t(m * packetBytes)) * secondsPerByte + startTime;
    if (int64_t(now * 90000.0) >= drainAt) return 1;
    if (now - lastPSITime > psiInterval) return 1;
    if (pcrWriter && (!pcrWritten || now - lastPCRTime > pcrInterval)) return 1;
    if (video.size - (videoPosition + int(m) * kPayload) <= kPayload) return 1;
    // Written as a negated less-than so that a NaN also falls back to single packets.
    if (!(double(videoBuffer.fullness) + double(m * kPayload) < double(size) * kFillLimit * (1.0 - 1e-6))) return 1;
    return int(m) + 1;
}

// Sends the body of a picture without going round the packetize loop for each packet. It returns
// as soon as that loop might choose something else, and leaves the tail of the picture to
// emitVideo. videoRunReady has to hold on entry.
void QKZ_TSPacketizer::emitVideoRun(const QKZ_VideoPacket& video, bool audioOver, bool privateOver) {
    constexpr int kPayload = QKZ_TSPacket::kPayloadSize;
    const uint8_t* unit = video.data;
    // advanceTo changes nothing before this time: no unit is decoded and no KLV is flushed.
    // (A model that runs below empty kept its largest deficit at its last removal: only video
    // bytes arrive in between.)
    int64_t drainAt = nextDrainTicks();
    for (;;) {
        // What emitVideo writes for a packet in the picture's body (the PCR is not due, so
        // armPCR leaves the writer alone), then account; k of them at once when the checks
        // below would pass after each but the last.
        const int k = quietVideoPackets(video, drainAt);
        const double runStart = muxTime();
        const int64_t n = videoWriter->writeFullPackets(*out, unit + videoPosition, k);
        videoPosition += k * kPayload;
        // Adds to the counters directly and skips account, whose advanceTo would change nothing
        // before drainAt.
        videoBuffer.add(k * kPayload);
        packets.video += k;
        written += uint64_t(n);
        double now = muxTime();
        const int64_t ticks = int64_t(now * 90000.0);
        if (ticks >= drainAt) {
            // The removals lower the fill and a KLV flush takes time, so both the time and the
            // next limit are read again.
            advanceTo(ticks);
            now = muxTime();  // a KLV flush writes
            drainAt = nextDrainTicks();
        }
        lastDataTime = now;
        videoBytes += int64_t(k) * kPayload;
        traceVideoPackets(runStart, n);
        // The packetize loop's next pass, which would write another such packet only when
        // all of these hold.
        if (video.size - videoPosition <= kPayload) return;
        if (now - lastPSITime > psiInterval) return;
        // packetize may still go on with the picture if its schedule calls for it.
        if (!(videoBuffer.fill < kFillLimit)) return;
        // Audio that has room gets its turn, so the run hands back to packetize.
        if (!audioOver && audioBuffer.fill < kFillLimit) return;
        if (!privateOver && privateBuffer.fill <= 0.0f) return;
        if (pcrDue()) return;
    }
}

int32_t QKZ_TSPacketizer::emitAudio(QKZ_SegmentSrc& audio, bool* done) {
    if (!audioWriter) {
        *done = true;
        return 0;
    }
    // An empty unit has to leave before armPCR, which would note a PCR as written although no
    // packet follows.
    if (!qkz_mux::audioUnitHasBytes(audio, audioUnitStart, done)) return 0;
    armPCR(*audioWriter);
    int consumed = 0;
    const int n = qkz_mux::writeAudioPacket(*this, *audioWriter, *out, audio, audioPosition, audioUnitStart, true,
                                            consumed);
    qkz_mux::countAudioPacket(*this, audioPosition, consumed);
    ++packets.audio;
    account(n);
    lastDataTime = muxTime();
    qkz_mux::endAudioUnit(audio, audioPosition, audioUnitStart, done);
    return n;
}

// Sends the held items as one PES: 400 bytes take three packets with 175, 184 and 41 bytes. It
// adds to written itself and doesn't use account, since account calls advanceTo, which calls this.
int64_t QKZ_TSPacketizer::flushKLV() {
    if (!privateWriter || klvFill <= 0) {
        klvFill = 0;
        return 0;
    }
    int64_t total = 0;
    int at = 0;
    bool first = true;
    while (at < klvFill) {
        int consumed = 0;
        total += privateWriter->writeData(*out, klvBuffer.get() + at, klvFill - at, first, consumed);
        first = false;
        at += consumed;
        ++packets.privateData;
    }
    klvFill = 0;
    written += uint64_t(total);
    return total;
}

// Gathers items in klvBuffer; the packets themselves are written by flushKLV, here or later from
// advanceTo. The result is thus the bytes flushed during this call, often 0. Without a private
// writer the item is skipped, so the source still moves on.
int32_t QKZ_TSPacketizer::emitKLV(QKZ_SegmentSrc& priv, bool* done) {
    if (!privateWriter) {
        priv.requestUnit();
        *done = true;
        return 0;
    }
    if (priv.unitSize > klvCapacity) {
        char text[120];
        std::snprintf(text, sizeof text, "Internal buffer can't hold KLV item of size %d.", int(priv.unitSize));
        QKZ_PUSH_ERROR(text, kClass, "emitKLV");
        // The result is 0 here as well; packetize learns of the failure through its error mark.
        return 0;
    }
    // Items whose times lie within 20 ms of the first one held share its PES.
    int64_t flushed = 0;
    const int32_t rest = std::max(priv.unitSize, 0);
    const int64_t t = priv.unitPTS + priv.timeOffset + privateOffset;
    // Flushes first when the item doesn't fit behind the held ones or comes too long after the
    // first of them. As it is no larger than the whole buffer, it fits afterwards.
    if (klvFill > 0 && (rest > klvCapacity - klvFill || t - klvTime > kKLVGroupTicks)) flushed += flushKLV();
    if (klvFill == 0) klvTime = t;
    if (rest > 0) {
        std::memcpy(klvBuffer.get() + klvFill, priv.unitBuffer.get(), size_t(rest));
        klvFill += rest;
        // The model is charged when the item is taken, ahead of its packets, which holds back the
        // next item until this one's time has passed.
        privateBuffer.push(t, rest);
        privateBuffer.add(rest);
    }
    if (klvFill >= klvCapacity) flushed += flushKLV();
    privateBytes += rest;
    ++privateUnits;
    // The bytes are copied before the source is asked for its next unit.
    priv.requestUnit();
    *done = true;
    lastDataTime = muxTime();
    advanceTo(int64_t(muxTime() * 90000.0));
    return int32_t(flushed);
}

// Leaves lastDataTime alone, so a stretch of null packets counts towards the stall limit.
int32_t QKZ_TSPacketizer::writeNull() {
    const int n = QKZ_TSPacket::writeNullPacket(*out, format);
    ++packets.null;
    account(n);
    return n;
}

// Flushes KLV bytes that are due before the removals. The flush moves the mux time beyond ticks,
// but the removals still use the value passed in.
void QKZ_TSPacketizer::advanceTo(int64_t ticks) {
    if (klvFill > 0 && ticks >= klvTime + kKLVGroupTicks) flushKLV();
    if (videoWriter) videoBuffer.removeUntil(ticks);
    if (audioWriter) audioBuffer.removeUntil(ticks);
    if (privateWriter) privateBuffer.removeUntil(ticks);
}

// Gives true while the time since the last data is within the limit. After that it compares the
// next decoding times to name the stream in the error. INT64_MAX stands for a stream that isn't
// waiting, and one less for a waiting stream without a unit, which keeps the two apart.
bool QKZ_TSPacketizer::checkStall(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, QKZ_SegmentSrc* priv,
                                  bool videoWaiting, bool audioWaiting, bool privateWaiting) {
    if (muxTime() - lastDataTime <= qkz_mux::kStallSeconds) return true;
    const int64_t v =
        !videoWaiting ? INT64_MAX
                      : qkz_mux::nextDecodingTime(videoBuffer, video ? unitTime(video->temporalReference,
                                                                                video->unitTicks)
                                                                     : INT64_MAX - 1);
    const int64_t a = !audioWaiting ? INT64_MAX
                                    : qkz_mux::nextDecodingTime(audioBuffer, audio ? qkz_mux::audioStamp(*this, *audio)
                                                                                   : INT64_MAX - 1);
    const int64_t p = !privateWaiting ? INT64_MAX
                                      : qkz_mux::nextDecodingTime(privateBuffer, priv ? priv->unitPTS + priv->timeOffset +
                                                                                            privateOffset
                                                                                      : INT64_MAX - 1);
    qkz_mux::pushStallRecord(kClass, qkz_mux::stalledStream(v, a, p));
    return false;
}

// Sends packets until one stream's unit is used up, so the caller can supply the next, or until no
// stream has anything left. A null done pointer makes that stream count as finished. Returns the
// bytes written, capped at INT32_MAX, or -1 after an error.
int32_t QKZ_TSPacketizer::packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audioHandle,
                                    PrvSegSrcHndle* privHandle, bool* videoDone, bool* audioDone, bool* privateDone) {
    // Set ahead of warmUp, which reads it when planning the opening.
    soundWaiting = audioDone && !*audioDone;
    if (state != 1 && warmUp(video, audioHandle, privHandle) != 0) return -1;
    QKZ_SegmentSrc* audio = sourceOf(audioHandle);
    QKZ_SegmentSrc* priv = sourceOf(privHandle);
    bool localVideo = true, localAudio = true, localPrivate = true;
    bool* vDone = videoDone ? videoDone : &localVideo;
    bool* aDone = audioDone ? audioDone : &localAudio;
    bool* pDone = privateDone ? privateDone : &localPrivate;
    int64_t total = 0;
    for (;;) {
        const bool videoOver = !video || !videoWriter || *vDone;
        const bool audioOver = !audio || !audioWriter || *aDone;
        const bool privateOver = !priv || !privateWriter || *pDone;
        if (videoOver && audioOver && privateOver) break;
        // The total is taken from the growth of written, which includes KLV packets flushed along
        // the way; the emit methods' results would miss some.
        const int64_t before = int64_t(written);
        const double now = muxTime();
        if (now - lastPSITime > psiInterval) {
            writePSI();
            // Kept on a grid of whole intervals, as in notePCR, so late tables don't delay the
            // later ones.
            lastPSITime = std::floor(now / psiInterval) * psiInterval;
            total += int64_t(written) - before;
            continue;
        }
        // A picture also waits while its decoding time lies more than the lead ahead: a
        // low-rate stream would otherwise run seconds ahead of its sound in a large buffer.
        const bool videoSends = !videoOver &&
                                (videoBuffer.fill < kFillLimit ||
                                 videoDueBySchedule(now * 90000.0, QKZ_TSPacket::kPayloadSize)) &&
                                (!videoUnitStart || videoStart + int64_t(video->unitTicks * double(videoUnits - 1)) -
                                                            int64_t(now * 90000.0) <= maxVideoLead);
        const bool audioSends = !audioOver && audioBuffer.fill < kFillLimit;
        // Private data waits until its model is empty, so one item is taken at a time.
        const bool privateSends = !privateOver && privateBuffer.fill <= 0.0f;
        if (writeDuePCR(videoSends, audioSends)) {
            total += int64_t(written) - before;
            continue;
        }
        if (videoSends && !audioSends && !privateSends && videoRunReady(*video)) {
            emitVideoRun(*video, audioOver, privateOver);
            total += int64_t(written) - before;
            continue;
        }
        bool last = false;
        if (videoSends) {
            if (emitVideo(*video, vDone) < 0) return -1;
            last = *vDone;
            // Tables or a clock reference that fell due go out before the audio's packet.
            if (!last && audioSends && (muxTime() - lastPSITime > psiInterval || (pcrDue() && pcrWriter != audioWriter.get()))) {
                total += int64_t(written) - before;
                continue;
            }
        }
        // Skipped once the video unit has ended, because the caller has to supply a new picture
        // first.
        if (audioSends && !last) {
            if (emitAudio(*audio, aDone) < 0) return -1;
            last = *aDone;
        }
        if (privateSends && !last) {
            QKZ_ErrorMark mark;
            emitKLV(*priv, pDone);
            if (mark.failed()) return -1;
            last = *pDone;
        }
        // The null packet moves the clock on, which lets the models drain until a stream may send
        // again.
        if (!videoSends && !audioSends && !privateSends) {
            if (!checkStall(video, audio, priv, !videoOver, !audioOver, !privateOver)) return -1;
            writeNull();
        }
        total += int64_t(written) - before;
        if (last) break;
    }
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

// Writes n zero bytes and then the sequence end code, each starting a PES of its own. The result
// counts those payload bytes, not the packets. It needs a warmed-up stream, so it has to come
// before finish.
int32_t QKZ_TSPacketizer::writeEndCode(int32_t n) {
    if (!out || state != 1) return 0;
    flushKLV();
    if (!videoWriter) return 0;
    auto writeRun = [&](const uint8_t* data, int size) {
        bool first = true;
        int at = 0;
        while (at < size) {
            int consumed = 0;
            // The clock reference keeps its cadence through a long run of zeros.
            armPCR(*videoWriter);
            const int w = videoWriter->writeData(*out, data + at, size - at, first, consumed);
            first = false;
            at += consumed;
            ++packets.video;
            account(w);
        }
    };
    if (n > 0) {
        std::string zeros(size_t(n), '\0');
        writeRun(reinterpret_cast<const uint8_t*>(zeros.data()), n);
    }
    static const uint8_t endCode[4] = {0x00, 0x00, 0x01, 0xB7};
    writeRun(endCode, 4);
    return n + 4;
}

int64_t QKZ_TSPacketizer::packetsOnPID(int32_t pid) const {
    int64_t n = 0;
    if (pid == 0 || pid == pmtPID) n += 2 * packets.psi;
    if (videoWriter && pid == videoPID) n += packets.video;
    if (audioWriter && pid == audioPID) n += packets.audio;
    if (privateWriter && pid == privatePID) n += packets.privateData;
    // Adds to the stream's own count when the PCR shares its PID.
    if (pcrWriter && pid == pcrPID) n += packets.pcrOnly;
    return n;
}

// Flushes only a warmed-up stream, since the private writer comes from warmUp, and does so before
// reset.
void QKZ_TSPacketizer::finish() {
    if (state == 1 && out) flushKLV();
    state = 2;
    reset();
}
