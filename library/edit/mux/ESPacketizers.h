// The elementary-stream packetizers: video only (format 2) and audio only (format 1). The units
// of the kept stream are copied byte for byte to the output; the units of the other streams are
// taken in step with it and dropped, so the editor's pull loop advances every source together.
//
// Times compared are source stamps (unit stamp + time offset, 90 kHz) through timeStampDiff. A
// unit of the other stream whose time is at or before the kept stream's current unit is dropped
// (a picture: its taken flag set, its source asked for the next by the caller) in a call of its own, before the kept unit is written, so the dropped stream never falls
// behind.
#pragma once

#include <cstdint>

#include "edit/segment/Packetizer.h"

class QKZ_VOPacketizer : public QKZ_Packetizer {
public:
    QKZ_VOPacketizer(int32_t format, QKZ_RawWtBS* out);
    ~QKZ_VOPacketizer() override;

    double muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) override;
    double muxRate() override;
    int64_t bytesWritten() override { return videoBytes; }
    int32_t packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv, bool* videoTaken,
                      bool* audioTaken, bool* privateTaken) override;
    // The pending header with its user data, written to the output at once.
    void emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    void emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    // n zero bytes and 00 00 01 B7 written at once; n + 4.
    int32_t writeEndCode(int32_t n) override;
    // 00 00 01 B9 when running with an output; then finished and reset.
    void finish() override;

    // The start frame; the state becomes running.
    void warmUp();
    // The whole picture with the headers due in front of it. Bytes written, or -1 after a record.
    int32_t emitVideo(const QKZ_VideoPacket& video, bool* done);
};

class QKZ_AOPacketizer : public QKZ_Packetizer {
public:
    QKZ_AOPacketizer(int32_t format, QKZ_RawWtBS* out);
    ~QKZ_AOPacketizer() override;

    double muxRateFor(int32_t videoRate, int32_t audioRate, int32_t privateRate) override;
    double muxRate() override;
    int64_t bytesWritten() override { return audioBytes; }
    int32_t packetize(const QKZ_VideoPacket* video, QKZ_AudSegSrcHndle* audio, PrvSegSrcHndle* priv, bool* videoTaken,
                      bool* audioTaken, bool* privateTaken) override;
    // Nothing is written: no picture is, so none has its headers staged (takesVideo).
    void emitSequenceHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    void emitGOPHeader(const QKZ_VideoPacket& video, int32_t* bytes) override;
    bool takesVideo() const override { return false; }
    // Nothing; 0.
    int32_t writeEndCode(int32_t n) override;
    void finish() override;

    // The whole audio frame. Bytes written, or -1 after a record.
    int32_t emitAudio(QKZ_SegmentSrc& audio, bool* done);
};
