/*
 * Multiplexes one video and one audio stream into packs against a simulated clock: the bytes put
 * out, at the pack rate, give the mux time, and that time drains two decoder-buffer models. The
 * first packetize call runs warmUp, which fixes rates, buffers and start delay and writes the
 * system headers. After that packetize loops, sending a packet of a stream whose model has room or
 * else a padding pack, and returns once a unit is finished so that the caller can supply the next.
 * The byte count in written is the shared state behind the clock, the models and the stall check,
 * so what the packet writers return has to be added to it.
 */
#include "edit/mux/PSPacketizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "edit/mux/PacketizerCommon.h"
#include "kernel/ErrorStack.h"
#include "kernel/RawBS.h"

namespace {

constexpr const char* kClass = "PSPacketizer";
// VCD: the planned video and audio rates, and the clock of 75 sectors a second.
constexpr double kVCDPlannedRate = 1165977.0 + 228423.0;
// A whole number of the pack header's 400 bit/s units: 1411200 / 400 = 3528.
constexpr uint32_t kVCDClockRate = 1411200;
// Brings a 2304-byte audio packet up to the 2324 bytes of a video sector.
constexpr int kVCDAudioTail = 20;
// Decoder buffers for video whose header states no size.
constexpr int32_t kMpeg2VideoBuffer = 231876;
constexpr int32_t kMpeg1VideoBuffer = 41269;
constexpr int32_t kAudioDecoderBuffer = 4096;
// At this fill or above a stream waits, except that video may still go out when its schedule says
// it is due.
constexpr double kFillLimit = 0.8;
// The opening moves the start on by a second at most.
constexpr int64_t kMaxOpeningRaise = 90000;

// A missing handle and an invalid one both become null, so the rest of the code tests a single
// pointer for "no audio".
QKZ_SegmentSrc* baseOf(QKZ_AudSegSrcHndle* audio) {
    if (!audio || !audio->isValid()) return nullptr;
    return static_cast<const QKZ_SegSrcHndle&>(*audio).get();
}

}  // namespace

QKZ_PSPacketizer::QKZ_PSPacketizer(int32_t fmt, QKZ_RawWtBS* output) : QKZ_Packetizer(fmt, output) {}

// An object destroyed while still running flushes its writers into the output here, so the output
// has to outlive it unless finish() was called earlier.
QKZ_PSPacketizer::~QKZ_PSPacketizer() { finish(); }

// The given flag tells trialCopy to hand the size on; a size that is not positive changes neither
// the size nor the flag.
void QKZ_PSPacketizer::setVideoSectorSize(int32_t bytes) {
    if (bytes <= 0) return;
    videoSectorSize = bytes;
    videoSectorGiven = true;
}

void QKZ_PSPacketizer::setAudioSectorSize(int32_t bytes) {
    if (bytes <= 0) return;
    audioSectorSize = bytes;
    audioSectorGiven = true;
}

int32_t QKZ_PSPacketizer::plannedVideoRate(int32_t rate) const {
    if (!qkz_mux::rateUnstated(rate)) return rate;
    return measuredVideoRate;
}

double QKZ_PSPacketizer::muxRateFor(int32_t videoRate, int32_t audioRate, int32_t) {
    // A warm-up refused after makeWriters leaves both writers in place, so failed is tested
    // besides the pointers.
    if (failed || !videoWriter || !audioWriter) return 0.0;
    return videoWriter->rateWithOverhead(plannedVideoRate(videoRate)) + audioWriter->rateWithOverhead(audioRate);
}

double QKZ_PSPacketizer::muxRate() { return muxRateFor(videoBitRate, audioBitRate, privateBitRate); }

// Bytes held back by the writers count as already sent. The time therefore moves on when a packet
// writer merely stores data, and does not count those bytes twice when a later packet carries
// them. For VCD, 348600 bytes give 2 seconds. Until setClockRates has run, secondsPerByte is 0 and
// the result is startTime.
double QKZ_PSPacketizer::muxTime() const {
    const int64_t held = (audioWriter ? audioWriter->heldBytes() : 0) + (videoWriter ? videoWriter->heldBytes() : 0);
    return double(written + uint64_t(held)) * secondsPerByte + startTime;
}

void QKZ_PSPacketizer::drainModels() {
    const int64_t now = int64_t(muxTime() * 90000.0);
    videoBuffer.removeUntil(now);
    audioBuffer.removeUntil(now);
}

// The count is raised before the models are drained, so they are brought up to the time at which
// the packet ends. A held-back write passes 0 and changes nothing here.
void QKZ_PSPacketizer::account(int64_t bytes) {
    if (bytes <= 0) return;
    written += uint64_t(bytes);
    drainModels();
}

// Puts the zeros out but leaves written alone: the caller adds the returned count. One packet of
// 2304 bytes gives 20, and a result of 0 for held-back data gives 0. The total of 2324 matches the
// clock step the writer makes for a VCD packet.
int64_t QKZ_PSPacketizer::vcdAudioTail(int64_t packetBytes) {
    if (!isVCD() || packetBytes <= 0) return 0;
    static const uint8_t zeros[kVCDAudioTail] = {};
    const int64_t packets = packetBytes / QKZ_PSPacket::kVCDAudioSize;
    for (int64_t i = 0; i < packets; ++i) out->putBytes(zeros, kVCDAudioTail);
    return packets * kVCDAudioTail;
}

// Runs before any writer exists or any byte is put out, so a refusal leaves the output untouched.
bool QKZ_PSPacketizer::checkSettings(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    char text[160];
    if (!qkz_sf::isProgram(format)) {
        std::snprintf(text, sizeof text, "Can't generate output format %d.", int(format));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        return false;
    }
    if (videoSectorSize > kMaxSectorSize || audioSectorSize > kMaxSectorSize) {
        std::snprintf(text, sizeof text, "Sector size %d is too large: a packet holds at most 65536 bytes.",
                      int(std::max(videoSectorSize, audioSectorSize)));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        return false;
    }
    if (video && !qkz_mux::videoStreamIdFits(videoStreamId, kClass)) return false;
    if (audio) {
        // A format with DVD packs treats its audio as AC-3 whatever the unit says; elsewhere the
        // unit decides.
        const bool ac3 = traits().dvdPacks || qkz_mux::isAC3Unit(*audio);
        if (ac3 && !traits().carriesAC3) {
            QKZ_PUSH_ERROR("AC-3 audio cannot be carried in an MPEG-1 system stream.", kClass, "warmUp");
            return false;
        }
        // AC-3 travels in private stream 1 (0xBD), MPEG audio in 0xC0 to 0xDF. An AC-3 unit with
        // id 0xC0 is refused, and so is an MPEG audio unit with id 0xBD.
        if (ac3 ? audioStreamId != 0xBD : (audioStreamId < 0xC0 || audioStreamId > 0xDF)) {
            std::snprintf(text, sizeof text, "Stream id 0x%02X cannot carry %s", unsigned(audioStreamId & 0xFF),
                          ac3 ? "AC-3 audio." : "MPEG audio.");
            QKZ_PUSH_ERROR(text, kClass, "warmUp");
            return false;
        }
    }
    return true;
}

int32_t QKZ_PSPacketizer::warmUp(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audioHandle) {
    if (state == 1) return 0;
    // A refusal is final: later calls return -1 from here without pushing another record.
    if (failed) return -1;
    QKZ_SegmentSrc* audio = baseOf(audioHandle);
    // Has to come first, because openingChoice, set in here, feeds the measured video rate and the
    // decoder buffer size below.
    openingRaise = raiseForOpening(video, audio);
    computeStartFrame();
    written = 0;
    startTime = 0.0;
    lastDataTime = 0.0;

    // The format's own sector size replaces sizes set by the caller, and does so before
    // checkSettings looks at them.
    if (traits().dvdPacks) {
        videoSectorSize = audioSectorSize = traits().sectorSize;
        videoSectorGiven = audioSectorGiven = true;
    }
    if (!checkSettings(video, audio)) {
        failed = true;
        return -1;
    }

    // The video rate a header states as unknown is measured from the file, or is what the
    // opening asks for where the measure leaves it late.
    if (video) measuredVideoRate = std::max(qkz_mux::measuredVideoRate(video->warmUp, audio != nullptr), openingChoice.videoRate);
    // chooseMuxRate and setClockRates read videoBitRate directly, so an unstated rate has to be
    // replaced before they run.
    if (video && qkz_mux::rateUnstated(videoBitRate)) videoBitRate = measuredVideoRate;

    // Each step feeds the next ones: the writers supply the overhead for the mux rate, the mux
    // rate gives the pack rate and the start delay, and the system headers need the clock rates
    // and the delay. Reordering them would use values not yet set.
    makeWriters();
    if (!chooseMuxRate()) {
        failed = true;
        return -1;
    }
    // Decoder buffers: the smaller of what the pictures were coded for and what the output states.
    const int64_t bufferBytes = sizeDecoderBuffers(video, audio);
    if (!choosePackRate()) {
        failed = true;
        return -1;
    }
    setStartDelay(video, audio, bufferBytes);
    setClockRates();
    if (!writeSystemHeaders(video, audio)) {
        failed = true;
        return -1;
    }
    // Runs after the headers are out because it reads muxTime, which then includes the header
    // sectors.
    if (isVCD()) raiseVCDStartDelay(video, audio);
    // The stall check measures from here, so the time taken by the system headers does not count
    // as a stall.
    lastDataTime = muxTime();
    // Set once nothing can refuse any more. finish() writes only in this state, so a refused
    // warm-up gets no flush and no end code.
    state = 1;
    videoUnitStart = audioUnitStart = true;
    videoPosition = audioPosition = 0;
    return 0;
}

void QKZ_PSPacketizer::makeWriters() {
    const int version = traits().mpegVersion;
    // The writers keep this raw pointer, so the clock is made first; it is also declared before
    // them and thus destroyed after them.
    clock = std::make_unique<QKZ_PackClock>(version, 18400);
    if (isVCD()) {
        multiplexRate = kVCDPlannedRate;
        videoWriter = std::make_unique<QKZ_PSPacket>(videoStreamId, clock.get(), version, 1,
                                                     QKZ_PSPacket::kVCDSectorSize, 0);
        videoWriter->setVCD();
        // With a 12-byte MPEG-1 pack header and a 13-byte PES header, a full audio packet carries
        // 2304 - 12 - 13 = 2279 bytes. The video packet, with the default 16-byte header, carries
        // 2324 - 12 - 16 = 2296.
        audioWriter = std::make_unique<QKZ_PSPacket>(audioStreamId, clock.get(), version, 1,
                                                     QKZ_PSPacket::kVCDAudioSize, 13);
        audioWriter->setVCD();
    } else {
        videoWriter = std::make_unique<QKZ_PSPacket>(videoStreamId, clock.get(), version, 1, videoSectorSize, 0);
        audioWriter = std::make_unique<QKZ_PSPacket>(audioStreamId, clock.get(), version, 1, audioSectorSize, 0);
        if (traits().dvdPacks) audioWriter->setAC3Substream(true);
    }
    clock->setStartTime(startTime);
}

bool QKZ_PSPacketizer::chooseMuxRate() {
    const double needed = isVCD() ? kVCDPlannedRate
                                  : videoWriter->rateWithOverhead(videoBitRate) +
                                        audioWriter->rateWithOverhead(audioBitRate);
    // A rate already set wins, and for VCD makeWriters has set one. The negated comparison also
    // catches NaN.
    if (!(multiplexRate > 0.0)) {
        if (!(needed > 0.0) || !std::isfinite(needed)) {
            QKZ_PUSH_ERROR("Cannot choose a mux rate: the streams carry no bit rate.", kClass, "warmUp");
            return false;
        }
        // One percent of reserve: streams needing 4400000 bit/s with overhead get 4444000.
        multiplexRate = 1.01 * needed;
    }
    // Still needed for a rate that was given and is infinite.
    if (!(multiplexRate > 0.0) || !std::isfinite(multiplexRate)) {
        QKZ_PUSH_ERROR("Cannot choose a mux rate: the streams carry no bit rate.", kClass, "warmUp");
        return false;
    }
    return true;
}

int64_t QKZ_PSPacketizer::sizeDecoderBuffers(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    int32_t videoBytesNeeded = 0;
    if (video) {
        // The buffer the opening asked for, else the smaller of the output's and the file's.
        const int64_t vbv = openingChoice.videoBufferBytes > 0 ? openingChoice.videoBufferBytes : video->warmUp.vbvBytes;
        if (videoBitRate != 0 && vbv > 0)
            videoBytesNeeded = int32_t(std::min<int64_t>(vbv, INT32_MAX));
        else
            videoBytesNeeded = video->warmUp.mpeg2 ? kMpeg2VideoBuffer : kMpeg1VideoBuffer;
    }
    // The models get a size of at least 1 even for a missing stream, while the returned sum counts
    // that stream as 0 and so adds nothing to the start delay. MPEG-2 video without a stated
    // buffer plus audio returns 231876 + 4096 = 235972.
    videoBuffer.setSize(std::max(videoBytesNeeded, 1));
    const int32_t audioBytesNeeded = audio ? kAudioDecoderBuffer : 0;
    audioBuffer.setSize(std::max(audioBytesNeeded, 1));
    return int64_t(videoBytesNeeded) + audioBytesNeeded;
}

bool QKZ_PSPacketizer::choosePackRate() {
    // Rounded to the pack header's unit of 400 bit/s; the header holds 22 bits of it.
    const double rounded = isVCD() ? double(kVCDClockRate)
                                   : (multiplexRate > 0.0 ? std::floor(std::ceil(multiplexRate * 0.0025) + 0.00001) * 400.0
                                                          : 0.0);
    // Rounding goes up, so the pack rate does not fall below the mux rate: 4444100 bit/s is
    // 11110.25 units, becomes 11111 and gives 4444400. The limit is checked before setClockRates
    // narrows the value to 32 bits.
    if (rounded > double(kMaxMuxRate)) {
        char text[160];
        // The cap at 9.0e18 keeps the conversion to long long in range for a huge rate.
        std::snprintf(text, sizeof text,
                      "Mux rate %lld bit/s is above the largest a pack header can carry (1677721200).",
                      static_cast<long long>(std::min(rounded, 9.0e18)));
        QKZ_PUSH_ERROR(text, kClass, "warmUp");
        return false;
    }
    packRate = int64_t(rounded);
    return true;
}

void QKZ_PSPacketizer::setStartDelay(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, int64_t bufferBytes) {
    // The start delay fills the decoder buffers before the first decoding; at least two frame
    // periods (two audio frames without video), so the first decoding time is never negative.
    double period = 0.0;
    if (video && video->unitTicks > 0.0)
        period = video->unitTicks / 90000.0;
    else if (audio && audio->unitTicks > 0.0)
        period = audio->unitTicks / 90000.0;
    // The period is in seconds, so 3600 ticks give 0.04. It stays 0 when neither stream states a
    // unit length.
    double delay = qkz_mux::startDelaySeconds(double(bufferBytes), isVCD() ? kVCDPlannedRate : multiplexRate, period);
    delay += startTime;
    // openingRaise is already in ticks and is added after the conversion.
    startDelay = int64_t(delay * 90000.0) + openingRaise;
}

// Expects countVideoPacket to have run for this packet. videoBytes less the held bytes is then the
// video data that has really gone out, and n less the padding marks where the packet's useful part
// ends.
void QKZ_PSPacketizer::traceVideoPacket(double startSeconds, int n) {
    if (!trace || n <= 0) return;
    trace->packet(startSeconds, secondsPerByte, videoBytes - videoWriter->heldBytes(),
                  n - videoWriter->lastPaddingBytes());
}

double QKZ_PSPacketizer::openingSeconds() const { return isVCD() ? 0.0 : qkz_mux::kOpeningSeconds; }

int64_t QKZ_PSPacketizer::raiseForOpening(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    // This return also ends the recursion: without it a trial's own warm-up would plan an opening
    // again.
    if (trace) return openingRaise;  // a trial starts where it was told
    if (!video || isVCD()) return 0;
    const int32_t measured = qkz_mux::rateToChoose(*this, video->warmUp, audio != nullptr);
    // The model takes the buffer the file read states where it is smaller than the output's.
    const QKZ_VideoWarmUp& facts = video->warmUp;
    // Passed on only when the header states more than vbvBytes: 200000 against 100000 gives
    // 200000, the reverse gives 0.
    const int64_t headerBuffer = facts.vbvBytes > 0 && facts.headerVbvBytes > facts.vbvBytes ? facts.headerVbvBytes : 0;
    const qkz_mux::OpeningPlan plan =
        qkz_mux::openingPlanOf(*this, *video, audio, soundWaiting, kMaxOpeningRaise, measured, headerBuffer);
    openingChoice = plan.choice;
    return plan.raise;
}

// The copy borrows both sink and trace, so they have to outlive it; its destructor may still write
// into sink. Raise, choice and trace are set before its first packetize because warm-up reads
// them.
std::unique_ptr<QKZ_Packetizer> QKZ_PSPacketizer::trialCopy(QKZ_RawWtBS& sink, int64_t raise,
                                                            qkz_mux::OpeningTrace& t,
                                                            const qkz_mux::OpeningChoice& choice) const {
    auto trial = std::make_unique<QKZ_PSPacketizer>(format, &sink);
    qkz_mux::copyPacketizerSettings(*this, *trial);
    if (videoSectorGiven) trial->setVideoSectorSize(videoSectorSize);
    if (audioSectorGiven) trial->setAudioSectorSize(audioSectorSize);
    trial->openingRaise = raise;
    trial->openingChoice = choice;
    trial->trace = &t;
    return trial;
}

void QKZ_PSPacketizer::raiseVCDStartDelay(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    // A VCD's sectors are planned full: the video's share of the channel is its own rate, so no
    // picture gains on the lead it starts with. The first picture's start code has to arrive as
    // long before its decoding as its own vbv_delay says (the buffer's fill time can be shorter),
    // with one audio sector's worth of slack for the sound sectors the channel puts between.
    if (!video) return;
    // A picture without a stated delay (0xFFFF, or the VBV-mode 0xFFFE) leaves the fill-time rule
    // as it is.
    const int32_t stated = video->vbvDelay;
    if (stated <= 0 || stated >= qkz_mux::kVbrModeDelay || videoBitRate <= 0) return;
    const double lead = double(stated);
    // Bytes in front of the end of the picture's start code: the 4-byte code itself plus the
    // sequence and GOP headers, if there are any.
    int64_t headers = 4;
    if (video->sequenceHeaderBytes > 0) headers += video->sequenceHeaderBytes;
    if (video->gopHeaderBytes > 0) headers += video->gopHeaderBytes;
    const double sectorTicks = 90000.0 / 75.0;
    // Bytes become ticks by 8 x 90000 = 720000 over the bit rate. Example: two header sectors
    // (2400 ticks), 24 bytes at 1152000 bit/s (15), a stated delay of 20000, one audio sector
    // (1200) and a period of 3600 come to about 27215. A startDelay of 25000 would then grow by
    // about 2215.
    const double ticks = muxTime() * 90000.0 + double(headers) * 720000.0 / double(videoBitRate) + lead +
                         (audio ? sectorTicks : 0.0) + video->unitTicks;  // decoded a period before the delay
    if (!std::isfinite(ticks) || ticks <= double(startDelay)) return;
    const int64_t more = int64_t(std::ceil(ticks)) - startDelay;
    // writeSystemHeaders has already put the old delay into videoStart and audioOffset, so just
    // the difference is added, and equally to both, which keeps sound and picture in step.
    startDelay += more;
    videoStart += more;
    if (audio) audioOffset += more;
}

// For VCD the pack headers state 1411200 bit/s, but time runs by sectors: 1200 ticks per 2324
// bytes, the same as 174300 bytes a second or 75 sectors. Otherwise the rounded packRate is used
// rather than multiplexRate, so muxTime agrees with the rate in the pack headers.
void QKZ_PSPacketizer::setClockRates() {
    if (isVCD()) {
        clock->setMuxRate(kVCDClockRate);
        clock->setTicksPerByte(1200.0 / 2324.0);
        secondsPerByte = 1.0 / 174300.0;
    } else {
        clock->setMuxRate(uint32_t(packRate));
        secondsPerByte = packRate > 0 ? 8.0 / double(packRate) : 0.0;
    }
    videoWriter->setRates(0, videoBitRate);
    audioWriter->setRates(0, audioBitRate);
}

bool QKZ_PSPacketizer::writeSystemHeaders(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio) {
    const uint32_t headerRate = uint32_t(packRate);
    const int64_t vbvBytes = video ? video->warmUp.vbvBytes : 0;
    // Raises the bound when the file's buffer is larger than the header's, in units of 1024 bytes
    // rounded up and capped at the 13-bit maximum: 234000 bytes give 229. It has to run before
    // setSystemHeader, which copies the header.
    auto adjustVideoBound = [&](QKZ_SystemHeader& header) {
        if (vbvBytes > header.videoBufferBytes())
            header.setStreamBound(videoStreamId, 1, int(std::min<int64_t>((vbvBytes + 1023) / 1024, 8191)));
    };
    const int videoId = videoStreamId;
    const int audioId = audioStreamId;
    // The three conditions give a present stream its start delay exactly once: VCD takes the first
    // two blocks, a lone stream one of them, and a non-VCD pair the last.
    if (video && (isVCD() || !audio)) {
        videoSystemHeader = std::make_unique<QKZ_SystemHeader>(headerRate, 0, 1, nullptr, &videoId);
        if (isVCD())
            videoSystemHeader->fixedFlag = false;
        else
            adjustVideoBound(*videoSystemHeader);
        videoWriter->setSystemHeader(*videoSystemHeader);
        // No data is held yet; the pending system header alone makes flush write a packet.
        const int n = videoWriter->flush(*out);
        if (n < 0) return false;
        written += uint64_t(n);
        videoStart = startDelay;
    }
    if (audio && (isVCD() || !video)) {
        audioSystemHeader = std::make_unique<QKZ_SystemHeader>(headerRate, 1, 0, &audioId, nullptr);
        if (isVCD()) audioSystemHeader->fixedFlag = false;
        audioWriter->setSystemHeader(*audioSystemHeader);
        const int n = audioWriter->flush(*out);
        if (n < 0) return false;
        written += uint64_t(n) + uint64_t(vcdAudioTail(n));
        // Added, not assigned, so an offset already in audioOffset survives.
        audioOffset += startDelay;
    }
    if (!isVCD() && video && audio) {
        videoSystemHeader = std::make_unique<QKZ_SystemHeader>(headerRate, 1, 1, &audioId, &videoId);
        adjustVideoBound(*videoSystemHeader);
        videoWriter->setSystemHeader(*videoSystemHeader);
        const int n = videoWriter->flush(*out);
        if (n < 0) return false;
        written += uint64_t(n);
        videoStart = startDelay;
        audioOffset += startDelay;
    }
    return true;
}

int64_t QKZ_PSPacketizer::toVideoWriter(const uint8_t* data, int32_t size) {
    const int n = videoWriter->writeData(*out, data, size);
    // Zero means the bytes were held back; muxTime counts them all the same through heldBytes.
    if (n < 0) return -1;
    account(n);
    return n;
}

void QKZ_PSPacketizer::emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (qkz_mux::takeDueHeader(*this, video, videoWriter != nullptr, false, &data, bytes)) toVideoWriter(data, *bytes);
}

void QKZ_PSPacketizer::emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) {
    const uint8_t* data = nullptr;
    if (qkz_mux::takeDueHeader(*this, video, videoWriter != nullptr, true, &data, bytes)) toVideoWriter(data, *bytes);
}

int32_t QKZ_PSPacketizer::emitVideo(const QKZ_VideoPacket& video, bool* done) {
    const uint64_t before = written;  // the headers in front of the unit count in the return
    const bool unitStart = videoUnitStart;
    qkz_mux::VideoUnitStart start;
    // beginVideoUnit answers 0 when the unit needs no packet, which marks it done, and a negative
    // value on refusal.
    if (unitStart) {
        const int begun = qkz_mux::beginVideoUnit(*this, video, kClass, start);
        if (begun == 0) *done = true;
        if (begun <= 0) return begun;
        videoUnitStart = false;
        if (trace) trace->beginPicture(start.dts, videoBytes + start.headerBytes + video.size);
    }
    int64_t total = int64_t(written - before);
    int consumed = 0;
    // Held bytes are left out, unlike in muxTime, because they go out in the very packet that
    // starts here.
    const double packetStart = double(written) * secondsPerByte + startTime;
    // The time stamps belong to the unit's first packet; later packets get a null pointer.
    const int n = qkz_mux::writeVideoPacket(*videoWriter, *out, video, videoPosition, unitStart ? &start : nullptr,
                                            false, consumed);
    if (n < 0) return -1;
    qkz_mux::countVideoPacket(*this, videoPosition, consumed, start.headerBytes);
    traceVideoPacket(packetStart, n);
    if (n > 0) account(n);
    total += n;
    // Data that was taken but held back counts as progress too, so it restarts the stall measure.
    if (consumed > 0 || n > 0) lastDataTime = muxTime();
    if (videoPosition >= video.size) {
        videoPosition -= video.size;
        qkz_mux::endVideoUnit(*this, video, videoUnitStart);
        *done = true;
    }
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

int32_t QKZ_PSPacketizer::emitAudio(QKZ_SegmentSrc& audio, bool* done) {
    if (!qkz_mux::audioUnitHasBytes(audio, audioUnitStart, done)) return 0;
    int consumed = 0;
    const int n = qkz_mux::writeAudioPacket(*this, *audioWriter, *out, audio, audioPosition, audioUnitStart, false,
                                            consumed);
    if (n < 0) return -1;
    qkz_mux::countAudioPacket(*this, audioPosition, consumed);
    int64_t total = n;
    if (n > 0) {
        // Counting the zeros with the packet moves mux time by a full sector, 1/75 second.
        total += vcdAudioTail(n);
        account(total);
    }
    if (consumed > 0 || n > 0) lastDataTime = muxTime();
    qkz_mux::endAudioUnit(audio, audioPosition, audioUnitStart, done);
    return int32_t(total);
}

// The pack header is written before the clock advances, so it carries the pack's starting time. A
// 12-byte header in a 2324-byte sector leaves 2312 bytes of padding. The writers are bypassed, so
// their held data stays put, and lastDataTime is not touched, which lets checkStall see the
// padding add up.
int32_t QKZ_PSPacketizer::emitPaddingPack() {
    const int32_t size = isVCD() ? QKZ_PSPacket::kVCDSectorSize : videoSectorSize;
    int32_t n = clock->writePackHeader(*out);
    clock->advance(size);
    n += QKZ_PSPacket::writePadding(*out, size - n, clock->isMpeg2());
    written += uint64_t(n);
    drainModels();
    return n;
}

bool QKZ_PSPacketizer::checkStall(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool videoWaiting,
                                  bool audioWaiting) {
    // This is mux time, not waiting time: at 4444400 bit/s, 60 seconds are about 33 MB of padding.
    if (muxTime() - lastDataTime <= kStallSeconds) return true;
    const int64_t v = !videoWaiting ? INT64_MAX
                                    : qkz_mux::nextDecodingTime(videoBuffer, video ? unitTime(video->temporalReference,
                                                                                             video->unitTicks)
                                                                                  : INT64_MAX);
    const int64_t a = !audioWaiting ? INT64_MAX
                                    : qkz_mux::nextDecodingTime(audioBuffer,
                                                                audio ? qkz_mux::audioStamp(*this, *audio) : INT64_MAX);
    // With a single stream waiting the name is certain; with both, their next decoding times are
    // compared, INT64_MAX standing for a stream without one.
    qkz_mux::pushStallRecord(kClass, videoWaiting && !audioWaiting ? "video"
                                     : audioWaiting && !videoWaiting ? "audio"
                                                                     : qkz_mux::stalledStream(v, a));
    return false;
}

int32_t QKZ_PSPacketizer::packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audioHandle,
                                    PrvSegSrcHndle* priv, bool* videoTaken, bool* audioTaken, bool* privateTaken) {
    // Set before warmUp, whose opening plan reads it.
    soundWaiting = audioTaken && !*audioTaken;
    if (state != 1 && warmUp(video, audioHandle) != 0) return -1;
    QKZ_SegmentSrc* audio = baseOf(audioHandle);
    if (priv && priv->isValid() && privateTaken && !*privateTaken) {
        static_cast<const QKZ_SegSrcHndle&>(*priv).get()->requestUnit();
        *privateTaken = true;
    }
    // A null flag pointer falls back to a local true, so that stream counts as done and is not
    // written.
    bool localVideo = true, localAudio = true;
    bool* vTaken = videoTaken ? videoTaken : &localVideo;
    bool* aTaken = audioTaken ? audioTaken : &localAudio;
    int64_t total = 0;
    for (;;) {
        const bool videoDone = !video || *vTaken;
        const bool audioDone = !audio || *aTaken;
        if (videoDone && audioDone) break;
        bool emitted = false;
        bool last = false;
        // Both streams may write in one round; audio is tested after the video packet has already
        // moved the clock and drained the models.
        if (!videoDone && (videoBuffer.fill < kFillLimit ||
                           videoDueBySchedule(muxTime() * 90000.0, videoWriter->getPacketSize()))) {
            const int32_t n = emitVideo(*video, vTaken);
            if (n < 0) return -1;
            total += n;
            emitted = true;
            last = *vTaken;
        }
        if (!audioDone && audioBuffer.fill < kFillLimit) {
            const int32_t n = emitAudio(*audio, aTaken);
            if (n < 0) return -1;
            total += n;
            emitted = true;
            last = last || *aTaken;
        }
        if (last) break;
        // Padding moves the clock on, which drains the models until a stream may write again.
        if (!emitted) {
            if (!checkStall(video, audio, !videoDone, !audioDone)) return -1;
            total += emitPaddingPack();
        }
    }
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

int32_t QKZ_PSPacketizer::writeEndCode(int32_t n) {
    // Without a picture written the stream carries no video: a video packet holding only the end
    // code would declare a stream that is not there.
    if (!videoWriter || !out || videoUnits == 0) return 0;
    if (n > 0) {
        std::string zeros(size_t(n), '\0');
        const int w = videoWriter->writeData(*out, reinterpret_cast<const uint8_t*>(zeros.data()), n);
        if (w > 0) account(w);
    }
    static const uint8_t endCode[4] = {0x00, 0x00, 0x01, 0xB7};
    // Hold-back is off so that the code goes out even in a short packet. The loop handles a code
    // split over two packets, since earlier held bytes may fill the first, and it stops when a
    // call neither takes nor writes anything.
    int left = 4;
    while (left > 0) {
        int consumed = 0;
        const int w = videoWriter->writeData(*out, endCode + (4 - left), left, true, consumed);
        if (w < 0) break;
        account(w);
        left -= consumed;
        if (consumed == 0 && w == 0) break;
    }
    return n + 4;
}

void QKZ_PSPacketizer::finish() {
    if (state == 1 && out) {
        // The VCD zeros have to follow the audio packet directly, so they go out before the video
        // flush.
        if (audioWriter) {
            const int n = audioWriter->flush(*out);
            if (n > 0) written += uint64_t(n) + uint64_t(vcdAudioTail(n));
        }
        if (videoWriter) {
            const int n = videoWriter->flush(*out);
            if (n > 0) written += uint64_t(n);
        }
        if (!isVCD()) out->put32(0x000001B9u);
    }
    // With state moved off 1, a second call, such as the destructor's, writes nothing more.
    state = 2;
    reset();
}
