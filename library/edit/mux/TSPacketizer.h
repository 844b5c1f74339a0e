// The transport-stream packetizer: systems formats 5 (188-byte packets) and 7 (204-byte packets,
// each 188 bytes and 16 zero bytes), one program.
//
// The video, audio and private (KLV) units go out on their own PIDs through one QKZ_TSPacket
// each, interleaved by the decoder-buffer models of the base: video and audio while their model
// is less than 80 % full, a private unit when the previous one has been decoded. The PAT and PMT
// are repeated every PSI interval; a PCR goes out every PCR interval in the first packet of the
// PCR PID, carrying the mux time of that very packet: in a video or audio packet, in a one-byte
// 0xFF PES (stream id 0xBE) on a PCR PID of its own, or, when the stream of the PCR PID has
// nothing to send, in a packet of that PID that holds nothing but the PCR. Idle time is filled
// with null packets, so the stream keeps its constant mux rate: the mux time of a byte is its
// offset × 8 ÷ mux rate.
//
// KLV items are gathered into one private PES without time stamps while their times lie within
// 20 ms of the first one; the PES leaves when the mux time passes that time by 20 ms or a later
// item does not join.
//
// Times are 90 kHz output ticks (64-bit, never wrapping) unless a name says seconds; rates
// bit/s; sizes bytes. Failures push a record (class "TSPacketizer") and make the call return -1.
#pragma once

#include <cstdint>
#include <memory>

#include "decode/mpeg/systems/PSI.h"
#include "edit/mux/OpeningTrial.h"
#include "edit/mux/TSPacket.h"
#include "edit/segment/Packetizer.h"


class QKZ_TSPacketizer : public QKZ_Packetizer {
public:
    static constexpr int32_t kKLVBufferBytes = 55375;
    static constexpr int64_t kKLVGroupTicks = 1800;  // 20 ms
    static constexpr double kMaxPCRInterval = 0.09;   // below 13818-1's 0.1 s with room to spare
    static constexpr double kMinPCRInterval = 0.02;
    // How far ahead of its decoding time a picture may start at most: the start delay, or one
    // second when that is shorter (ticks).
    static constexpr int64_t kMaxVideoLeadTicks = 90000;
    static constexpr double kDefaultPSIInterval = 0.1;
    static constexpr int32_t kDefaultPMTPID = 0x10;
    static constexpr int32_t kDefaultPCRPID = 0x11;
    static constexpr int32_t kDefaultVideoPID = 0x11;
    static constexpr int32_t kDefaultAudioPID = 0x12;
    static constexpr int32_t kDefaultPrivatePID = 0x13;

    QKZ_TSPacketizer(int32_t format, QKZ_RawWtBS* out);
    // finish(), then the writers and the tables go.
    ~QKZ_TSPacketizer() override;

    // 1.05 × (the writers' rateWithOverhead of the three rates + a PAT and a PMT packet every
    // PSI interval + a packet every PCR interval on a PCR PID of its own). A video rate of 0 or
    // ffmpeg's unstated 104,857,200 counts as the rate measured at warm-up. 0 before warm-up.
    double muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) override;
    double muxRate() override;
    int64_t bytesWritten() override { return int64_t(written); }
    int32_t packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv, bool* videoDone,
                      bool* audioDone, bool* privateDone) override;
    // The pending header (with its user data) goes into the video writer's carry-over buffer,
    // where it opens the picture's PES; nothing is written at once.
    void emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    void emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    // Before the warm-up, or with a video writer: a stream begun without video writes none.
    bool takesVideo() const override { return state != 1 || videoWriter != nullptr; }
    // Flushes the KLV items held, then n zero bytes and 00 00 01 B7 as two PES of the video PID.
    // n + 4, or 0 without a video writer.
    int32_t writeEndCode(int32_t n) override;
    // Flushes the KLV items still held; the state becomes finished, then the base's reset.
    void finish() override;
    // The start is planned by the opening's first seconds (qkz_mux::openingStartRaise).
    double openingSeconds() const override { return qkz_mux::kOpeningSeconds; }
    // A fresh packetizer of this kind and settings over `sink` for a trial of the opening, starting
    // `raise` ticks later than its rule says and recording into `trace`, its video planned as
    // `choice` says where the multiplex chooses itself.
    std::unique_ptr<QKZ_Packetizer> trialCopy(QKZ_RawWtBS& sink, int64_t raise, qkz_mux::OpeningTrace& trace,
                                              const qkz_mux::OpeningChoice& choice = {}) const;

    // Program number, PMT PID, PCR PID, video PID, audio PID, PCR interval and PSI interval
    // (seconds). A PCR interval of 0 is derived at warm-up: two frame periods (two audio frames
    // without video), at most kMaxPCRInterval and at most 0.1 s less three packet times at the
    // mux rate (not below kMinPCRInterval). A PSI interval that is not positive and finite
    // becomes 0.1 s. Checked at warm-up.
    void setTSParameters(int32_t programNumber, int32_t pmtPID, int32_t pcrPID, int32_t videoPID, int32_t audioPID,
                         double pcrInterval, double psiInterval);
    void setPrivatePID(int32_t pid) { privatePID = pid; }

    // Checks the settings, makes the writers and the tables, writes the first PAT and PMT and
    // chooses the rate and the start delay. 0 (also when already running), or -1 after a record.
    int32_t warmUp(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv);
    // One packet of the current unit; the unit's last packet calls requestUnit and sets `done`.
    // Bytes written, or -1 after a record.
    int32_t emitVideo(const QKZ_VideoPacket& video, bool* done);
    int32_t emitAudio(QKZ_SegmentSrc& audio, bool* done);
    // Takes the private source's current unit (a KLV item) into the KLV buffer; the KLV bytes
    // flushed by the call. 0 without taking the unit after the record "Internal buffer can't
    // hold KLV item of size %d." when the unit is larger than the buffer.
    int32_t emitKLV(QKZ_SegmentSrc& priv, bool* done);
    // The KLV buffer as one PES on the private PID; the bytes written.
    int64_t flushKLV();
    // One null packet; 188 or 204.
    int32_t writeNull();
    // Drains the decoder models to `ticks` and flushes the KLV buffer once its time has passed
    // by 20 ms.
    void advanceTo(int64_t ticks);

    // Seconds of the multiplex clock at the next byte.
    double muxTime() const { return double(written) * secondsPerByte + startTime; }
    int64_t getStartDelay() const { return startDelay; }
    double getPCRInterval() const { return pcrInterval; }
    int32_t getProgramNumber() const { return programNumber; }
    int32_t getPMTPID() const { return pmtPID; }
    int32_t getPCRPID() const { return pcrPID; }
    int32_t getVideoPID() const { return videoPID; }
    int32_t getAudioPID() const { return audioPID; }
    int32_t getPrivatePID() const { return privatePID; }
    int32_t getPacketSize() const { return packetSize; }
    QKZ_TSPacket* getPrivateWriter() const { return privateWriter.get(); }

    // Packets written per kind. PCR-only packets ride the PCR PID (its own, or the video or
    // audio PID when that stream had nothing to send); each PSI repetition is two packets.
    // (video + audio + privateData + pcrOnly + null + 2 × psi) × packet size is the bytes
    // written.
    struct Counts {
        int64_t video = 0;
        int64_t audio = 0;
        int64_t privateData = 0;
        int64_t pcrOnly = 0;
        int64_t null = 0;
        int64_t psi = 0;  // repetitions of the PAT and the PMT
    };
    const Counts& counts() const { return packets; }
    // The packets written on `pid` so far: the kinds that go out on it (video, audio, private
    // data, the PCR-only packets of the PCR PID, and both packets of each PSI repetition for PID 0
    // and the PMT PID together, each counted once however the PIDs are shared). 0 for a PID this
    // packetizer does not write; null packets are not counted.
    int64_t packetsOnPID(int32_t pid) const;
    // The program association and program map tables written; null before warm-up. Owned here,
    // valid until the next warm-up or the packetizer's end.
    const QKZ_PAT* getPAT() const { return pat.get(); }
    const QKZ_PMT* getPMT() const { return pmt.get(); }
    bool transportFacts(QKZ_TransportFacts& facts) const override {
        facts.packetSize = packetSize;
        facts.programNumber = programNumber;
        facts.pmtPID = pmtPID;
        facts.pcrPID = pcrPID;
        facts.pmtPackets = packetsOnPID(pmtPID);
        facts.patWritten = pat != nullptr;
        if (pat) facts.transportStreamId = pat->transportStreamId;
        facts.pmtWritten = pmt != nullptr;
        facts.streams.clear();
        for (int i = 0; pmt && i < pmt->getStreamCount(); ++i) {
            const int32_t pid = pmt->getStreamPID(i);
            facts.streams.push_back({pmt->getStreamType(i), pid, packetsOnPID(pid)});
        }
        return true;
    }

private:
    bool checkSettings(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool withPrivate);
    // The steps of warmUp, in its order. The PCR PID moved off a stream that is absent.
    void placePCR(bool video, bool audio);
    // New PAT and PMT, the video's planned rate and the streams' periods, one writer a stream.
    void makeTablesAndWriters(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, bool withPrivate);
    // pcrWriter, and the PCR interval: the given one, else two frame periods of the video (or
    // of the audio), at most kMaxPCRInterval.
    void choosePCRWriter(bool video);
    // multiplexRate (muxRate() when none was given), secondsPerByte, and a derived PCR interval
    // shortened for the packet time at that rate. False after a record when no rate results.
    bool chooseMuxRate();
    // The video and audio buffer models sized and the writers' rates set; the video buffer's
    // bytes.
    int32_t sizeDecoderBuffers(const QKZ_VideoPacket* video);
    // startDelay, maxVideoLead, videoStart and the audio and private offsets.
    void setStartDelay(bool video, int32_t videoBytesNeeded);
    // How much later than the fill time the opening asks to start (qkz_mux::openingPlan, which
    // also sets openingChoice);
    // 0 without an opening to walk and in a trial.
    int64_t raiseForOpening(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio);
    // In a trial: the video packets written from `startSeconds` on (`n` bytes), for the trace.
    void traceVideoPackets(double startSeconds, int64_t n);
    int32_t plannedVideoRate(int32_t rate) const;
    // The PAT, the PMT and, with privateRatePadded, an empty private PES.
    void writePSI();
    // Before a packet of `writer`: a PCR of the mux time when one is due and `writer` is the
    // PCR writer.
    void armPCR(QKZ_TSPacket& writer);
    bool pcrDue() const;
    void notePCR();
    // A PCR that is due and that no packet of this pass will carry: a PCR-only packet at once.
    // True when one was written.
    bool writeDuePCR(bool videoSends, bool audioSends);
    void account(int64_t bytes);
    // The body of the current picture while nothing else is due: full continuation packets of
    // the video PID, one after another, as the packetize loop would write them one per pass,
    // until the tables, a PCR, the audio or the KLV fall due, the video model fills or fewer
    // than two packets' bytes of the picture are left. Call only when that loop would write a
    // continuation packet of the picture next (see videoRunReady).
    void emitVideoRun(const QKZ_VideoPacket& video, bool audioOver, bool privateOver);
    bool videoRunReady(const QKZ_VideoPacket& video) const;
    // The earliest time at which advanceTo has something to do: the oldest pending unit of a
    // model in use, or the held KLV's flush time.
    int64_t nextDrainTicks() const;
    // How many packets emitVideoRun may write in a row before it has to look at anything: at
    // least 1, and more only when, after each of all but the last of them, no model drains
    // (the time stays before drainAt), the picture keeps more than one packet's bytes, the
    // tables and the PCR are not due and the video model stays below its limit. Those tests
    // only turn true as bytes go out, so the last packet but one is checked as the loop would.
    int quietVideoPackets(const QKZ_VideoPacket& video, int64_t drainAt) const;
    // The record of a stall; false then.
    bool checkStall(const QKZ_VideoPacket* video, QKZ_SegmentSrc* audio, QKZ_SegmentSrc* priv, bool videoWaiting,
                    bool audioWaiting, bool privateWaiting);

    Counts packets;
    int32_t videoPosition = 0;
    int32_t audioPosition = 0;
    uint64_t written = 0;
    bool videoUnitStart = true;
    bool audioUnitStart = true;
    double startTime = 0.0;
    double secondsPerByte = 0.0;
    bool ownPCRPID = false;
    int32_t packetSize = QKZ_TSPacket::kPacketSize;

    std::unique_ptr<QKZ_TSPacket> videoWriter;
    std::unique_ptr<QKZ_TSPacket> audioWriter;
    std::unique_ptr<QKZ_TSPacket> privateWriter;
    std::unique_ptr<QKZ_TSPacket> ownPCRWriter;
    QKZ_TSPacket* pcrWriter = nullptr;  // one of the above

    std::unique_ptr<uint8_t[]> klvBuffer;
    int32_t klvCapacity = 0;
    int32_t klvFill = 0;
    int64_t klvTime = 0;

    int32_t programNumber = 1;
    int32_t pmtPID = kDefaultPMTPID;
    int32_t pcrPID = kDefaultPCRPID;
    int32_t videoPID = kDefaultVideoPID;
    int32_t audioPID = kDefaultAudioPID;
    int32_t privatePID = kDefaultPrivatePID;
    std::unique_ptr<QKZ_PAT> pat;
    std::unique_ptr<QKZ_PMT> pmt;

    double pcrInterval = 0.0;   // seconds; 0 = derive at warm-up
    double givenPCRInterval = 0.0;
    double lastPCRTime = 0.0;
    bool pcrWritten = false;
    double psiInterval = kDefaultPSIInterval;
    double lastPSITime = 0.0;

    int32_t measuredVideoRate = 0;
    int64_t startDelay = 0;
    int64_t maxVideoLead = kMaxVideoLeadTicks;
    double videoPeriod = 0.0;   // seconds
    double audioPeriod = 0.0;
    double lastDataTime = 0.0;  // mux time of the last unit bytes written
    bool failed = false;
    int64_t openingRaise = 0;   // ticks the start moves on for the opening's sake
    // The video rate and buffer the opening asks for where the rate is measured of the material
    // and the multiplex's own choice leaves it late (qkz_mux::openingPlan); 0 keeps each.
    qkz_mux::OpeningChoice openingChoice;
    bool soundWaiting = false;  // at warm-up: the sound's current unit waits to be written
    qkz_mux::OpeningTrace* trace = nullptr;  // a trial's record; null in a real multiplex
};

namespace qkz_mux {

// While one lives, the transport-stream packetizers of this thread check after every packet of
// a picture's body, as if no packets could go in a row unchecked: the reference that tests
// compare the runs' output with, byte for byte.
class CheckEveryVideoPacket {
public:
    CheckEveryVideoPacket() { ++depth; }
    ~CheckEveryVideoPacket() { --depth; }
    CheckEveryVideoPacket(const CheckEveryVideoPacket&) = delete;
    CheckEveryVideoPacket& operator=(const CheckEveryVideoPacket&) = delete;
    static bool active() { return depth > 0; }

private:
    static inline thread_local int depth = 0;
};

}  // namespace qkz_mux
