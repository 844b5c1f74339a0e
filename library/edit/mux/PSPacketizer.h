// The program-stream packetizer: every format of the program layer in the systems-format table
// (MPEG-1 system streams, MPEG-2 program streams, VCD tracks and VOB-like program streams carrying
// AC-3); the table's row chooses the pack syntax, the sector sizes and the VCD and VOB rules.
//
// The video and audio units are interleaved by the decoder-buffer models of the base: a stream's
// PES packets are written while its model is less than 80 % full, and a padding pack of one
// sector goes out when neither stream may. Private (KLV) units are not carried: they are taken
// and dropped. Times are 90 kHz output ticks (64-bit, never wrapping); rates bit/s; sizes bytes.
//
// Failures push a record (class "PSPacketizer") and make packetize return -1: a refused setting
// at warm-up (mux rate, stream id, sector size, AC-3 in an MPEG-1 system stream), a progress
// callback that asks to stop ("Edit aborted."), a packet writer's refusal, or 60 seconds of mux
// time in which only padding could be written.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/mpeg/systems/SystemsFormat.h"
#include "edit/mux/OpeningTrial.h"
#include "edit/mux/PSPacket.h"
#include "edit/mux/PackClock.h"
#include "edit/mux/SystemHeader.h"
#include "edit/segment/Packetizer.h"


class QKZ_PSPacketizer : public QKZ_Packetizer {
public:
    static constexpr int32_t kDefaultSectorSize = 2324;
    static constexpr int32_t kMaxSectorSize = 65536;
    // The largest rate a pack header's 22-bit mux_rate holds: 4,194,303 x 400 bit/s.
    static constexpr int64_t kMaxMuxRate = 1677721200;
    // Stuffing alone for this long (mux time, seconds) means a stream's stamps jumped ahead.
    static constexpr double kStallSeconds = 60.0;  // qkz_mux::kStallSeconds

    QKZ_PSPacketizer(int32_t format, QKZ_RawWtBS* out);
    // finish(), then the writers, the clock and the system headers go.
    ~QKZ_PSPacketizer() override;

    // The writers' rateWithOverhead of the video and the audio rate (the private rate is not
    // carried); a video rate of 0 or ffmpeg's unstated 104,857,200 counts as the rate measured at
    // warm-up. 0 before warm-up and after a refused one.
    double muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) override;
    double muxRate() override;
    int64_t bytesWritten() override { return int64_t(written); }
    int32_t packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv, bool* videoTaken,
                      bool* audioTaken, bool* privateTaken) override;
    // The pending header (with its user data) staged and handed to the video writer, where it may
    // be held back to join the picture's first packet; `bytes` receives the header's length.
    void emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    void emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    // n zero bytes and 00 00 01 B7 in the video stream; n + 4, or 0 without a video writer or
    // before the first picture (nothing is written then).
    int32_t writeEndCode(int32_t n) override;
    // Flushes both writers and, except for VCD, writes the program end code 00 00 01 B9.
    void finish() override;
    // Program streams and MPEG-1 system streams plan their start by the opening's first
    // seconds (qkz_mux::openingStartRaise); a VCD track by its first picture's delay.
    double openingSeconds() const override;
    // A fresh packetizer of this kind and settings over `sink` for a trial of the opening, starting
    // `raise` ticks later than its rule says and recording into `trace`, its video planned as
    // `choice` says where the multiplex chooses itself.
    std::unique_ptr<QKZ_Packetizer> trialCopy(QKZ_RawWtBS& sink, int64_t raise, qkz_mux::OpeningTrace& trace,
                                              const qkz_mux::OpeningChoice& choice = {}) const;

    // Chooses the writers, the rates, the buffer sizes and the start delay, and writes the system
    // headers. 0 on success (also when already running); -1 after pushing a record.
    int32_t warmUp(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio);
    // One packet of the current unit; the unit's last packet calls requestUnit and sets `done`.
    // Bytes written, or -1 after pushing a record.
    int32_t emitVideo(const QKZ_VideoPacket& video, bool* done);
    int32_t emitAudio(QKZ_SegmentSrc& audio, bool* done);
    // A pack of one sector holding a padding packet; its size.
    int32_t emitPaddingPack();
    // Seconds of the multiplex clock: bytes written and held back by the writers, at the rate.
    double muxTime() const;

    // Sector sizes (bytes) the editor sets; a size not above 0 keeps the default of 2324.
    void setVideoSectorSize(int32_t bytes);
    void setAudioSectorSize(int32_t bytes);
    // The start delay chosen at warm-up, ticks.
    int64_t getStartDelay() const { return startDelay; }
    // The rounded rate the pack headers carry (bit/s); 0 before warm-up.
    int64_t getPackRate() const { return packRate; }

private:
    const QKZ_SystemsFormatTraits& traits() const { return qkz_sf::traits(format); }
    bool isVCD() const { return traits().vcdPacks; }
    // The planned video rate: `rate` unless it is 0 or ffmpeg's unstated rate, then the measure.
    int32_t plannedVideoRate(int32_t rate) const;
    // Refusals of warm-up; false after pushing the record.
    bool checkSettings(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    // The steps of warm-up after the checks, in order; those that can refuse push the record
    // and answer false.
    // The pack clock and the two stream writers (VCD sectors, or the given sector sizes).
    void makeWriters();
    // The multiplex rate: the given one, else the streams' rates with their overhead and 1 %.
    bool chooseMuxRate();
    // Sizes the decoder buffer models; the bytes both buffers hold.
    int64_t sizeDecoderBuffers(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    // The rate the pack headers state; refused above what their 22 bits can carry.
    bool choosePackRate();
    // The buffers' fill time, later by openingRaise.
    void setStartDelay(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, int64_t bufferBytes);
    // How much later than the fill time the opening asks to start (qkz_mux::openingPlan, which
    // also sets openingChoice);
    // 0 without an opening to walk, for VCD and in a trial.
    int64_t raiseForOpening(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    // In a trial: the video packet of `n` bytes written from `startSeconds` on, for the trace.
    void traceVideoPacket(double startSeconds, int n);
    // VCD: once the system headers are out, the start delay (and the video's start and the sound's
    // offset with it) moves on as far as the first picture's own vbv_delay needs behind the first
    // video byte; a delay that suffices stays.
    void raiseVCDStartDelay(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    void setClockRates();
    // The system headers in front of the first packs (one per stream for VCD).
    bool writeSystemHeaders(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    // After a write: the byte count, VCD's 20 zero bytes per audio packet, the models drained.
    void account(int64_t bytes);
    void drainModels();
    // Writes the 20 zero bytes that follow each 2304-byte VCD audio packet; their count.
    int64_t vcdAudioTail(int64_t packetBytes);
    // Pushes the stall record when only stuffing went out for kStallSeconds; false then.
    bool checkStall(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool videoWaiting, bool audioWaiting);
    // Writes the staged bytes to the video writer; what it wrote, or -1.
    int64_t toVideoWriter(const uint8_t* data, int32_t size);

    int32_t videoPosition = 0;  // bytes of the current unit handed to the writers
    int32_t audioPosition = 0;
    bool videoUnitStart = true;
    bool audioUnitStart = true;
    uint64_t written = 0;
    double startTime = 0.0;
    double secondsPerByte = 0.0;
    std::unique_ptr<QKZ_PackClock> clock;
    std::unique_ptr<QKZ_PSPacket> videoWriter;
    std::unique_ptr<QKZ_PSPacket> audioWriter;
    int32_t videoSectorSize = kDefaultSectorSize;
    int32_t audioSectorSize = kDefaultSectorSize;
    bool videoSectorGiven = false;
    bool audioSectorGiven = false;
    std::unique_ptr<QKZ_SystemHeader> videoSystemHeader;
    std::unique_ptr<QKZ_SystemHeader> audioSystemHeader;
    int32_t measuredVideoRate = 0;  // the rate that replaces an unstated video rate
    int64_t startDelay = 0;
    int64_t packRate = 0;
    double lastDataTime = 0.0;      // mux time of the last unit bytes written
    bool failed = false;            // a warm-up refused: every packetize fails
    int64_t openingRaise = 0;       // ticks the start moves on for the opening's sake
    // The video rate and buffer the opening asks for where the rate is measured of the material
    // and the multiplex's own choice leaves it late (qkz_mux::openingPlan); 0 keeps each.
    qkz_mux::OpeningChoice openingChoice;
    bool soundWaiting = false;      // at warm-up: the sound's current unit waits to be written
    qkz_mux::OpeningTrace* trace = nullptr;  // a trial's record; null in a real multiplex
};
