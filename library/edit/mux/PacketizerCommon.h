// What the packetizer kinds share beyond their base: the planned video rate, the path of a video
// packet (its staged headers in front of I pictures, its stamps, the buffer model), the audio
// path and the per-picture progress report.
#pragma once

#include <cstdint>
#include <climits>

#include "edit/segment/Packetizer.h"
#include "kernel/TimeStamp.h"

class QKZ_SegmentSrc;
class QKZ_BSBufferWriter;

namespace qkz_mux {

// Rates assumed for a source that cannot be measured (no file, or a failed measure): the
// main-level and the constrained-parameter ceilings.
inline constexpr int32_t kMpeg2FallbackRate = 15000000;
inline constexpr int32_t kMpeg1FallbackRate = 1856000;

// The video rate (bit/s) to plan a multiplex with when the pictures' rate is unstated: the rate
// the first segment planned (beside sound when the multiplex carries sound), else the fallback
// rate of its MPEG version.
int32_t measuredVideoRate(const QKZ_VideoWarmUp& video, bool withAudio);

// measuredVideoRate where the video rate is `p`'s own choice (its header states none and no mux
// rate was given, so the rate may follow the material: qkz_mux::openingPlan); 0 elsewhere.
int32_t rateToChoose(const QKZ_Packetizer& p, const QKZ_VideoWarmUp& video, bool withAudio);

// Mux time (seconds) in which nothing but stuffing (padding, null, tables, clock-only packets)
// may go out before the edit stops: a stream's stamps jumped ahead.
inline constexpr double kStallSeconds = 60.0;

// The start delay in seconds: the time the multiplex takes to carry `bufferBytes` at
// `payloadRate` bit/s, scaled by 7.2 (the buffers filled before the first decoding) and capped
// at one second, but never below two frame periods (`period`, seconds), so that no decoding
// time lies before the first clock reference.
double startDelaySeconds(double bufferBytes, double payloadRate, double period);

// Pushes "Nothing could be multiplexed for 60 seconds: the time stamps of the <stream> stream
// jump ahead." (className, "packetize"). `stream` is the waiting stream whose next unit lies
// first ("video", "audio" or "private").
void pushStallRecord(const char* className, const char* stream);

// Of the waiting streams, the one whose next decoding time is earliest; times in output ticks,
// INT64_MAX for a stream that is not waiting.
const char* stalledStream(int64_t videoNext, int64_t audioNext, int64_t privateNext = INT64_MAX);

// The next decoding time of a model: its oldest pending unit, else `fallback`.
int64_t nextDecodingTime(const QKZ_DecoderBuffer& buffer, int64_t fallback);

// True when `streamId` is a video stream id (0xE0-0xEF); else pushes "Stream id 0xNN cannot carry
// video." (className, "warmUp") and returns false.
bool videoStreamIdFits(int32_t streamId, const char* className);

// The current unit begins with the AC-3 sync word 0x0B77.
bool isAC3Unit(const QKZ_SegmentSrc& audio);

// `stamp` moved by a whole 33-bit period to lie within half a period of `near` (a source clock
// that wrapped inside a span); output ticks.
int64_t foldNear(int64_t stamp, int64_t near);

// The packet's staged sequence header (gop: its GOP header, which also begins the GOP at
// videoUnits and moves the output clock on by the packet's lostPlaceTicks), for a multiplexer's
// video writer (writerReady: it has one): the size in `bytes`, also counted in videoESBytes.
// False, bytes 0, when there is no writer or the packet stages none; true, the bytes at `data`.
bool takeDueHeader(QKZ_Packetizer& packetizer, const QKZ_VideoPacket& video, bool writerReady, bool gop,
                   const uint8_t** data, int32_t* bytes);

// At the start of a picture: the progress report every `progressInterval` pictures (a null
// callback is not called; the count advances anyway). False after pushing "Edit aborted."
// (className, "emitVideo") when the callback asks to stop.
bool startPicture(QKZ_Packetizer& packetizer, const char* className);

// The progress report alone, for the audio-only output (operation "emitAudio").
bool reportProgress(QKZ_Packetizer& packetizer, const char* className, const char* operation);

// The video path the program- and transport-stream packetizers share; each keeps its writer
// and its clock. A unit goes out as beginVideoUnit, then writeVideoPacket and countVideoPacket
// per packet, then endVideoUnit once the writer holds all of it.

// What the start of a unit leaves for its first packet: the stamps (ticks) and the bytes of the
// sequence and GOP headers staged in front of it (0 for the unit's later packets).
struct VideoUnitStart {
    int64_t pts = 0;
    int64_t dts = 0;
    int32_t headerBytes = 0;
};

// Starts the packet: the picture started (startPicture), its staged sequence and GOP headers
// handed to the packetizer's emitSequenceHeader and emitGOPHeader, the stamps, the unit pushed on
// the video buffer model and counted in videoUnits. 1 with `start` filled; 0 when the packet is
// empty (taken at once); -1 after a record (an aborted progress report).
int beginVideoUnit(QKZ_Packetizer& packetizer, const QKZ_VideoPacket& video, const char* className,
                   VideoUnitStart& start);

// One packet of the unit's bytes from `position` on: the first (`start` given) carries the
// stamps, PTS alone when they are equal. `pesFlag` is the writer's own flag of its first packet
// (the program stream's no-hold-back, the transport stream's PES start). The writer's return.
template <class Writer>
int writeVideoPacket(Writer& writer, QKZ_BSBufferWriter& out, const QKZ_VideoPacket& video, int32_t position,
                     const VideoUnitStart* start, bool pesFlag, int& consumed) {
    const uint8_t* data = video.data + position;
    const int size = video.size - position;
    if (!start) return writer.writeData(out, data, size, false, consumed);
    if (start->pts == start->dts) return writer.writePTS(out, data, size, QKZ_TimeStamp(start->pts), pesFlag, consumed);
    return writer.writePTSDTS(out, data, size, QKZ_TimeStamp(start->pts), QKZ_TimeStamp(start->dts), pesFlag,
                              consumed);
}

// After a packet: `consumed` unit bytes and the unit's header bytes added to the video buffer
// model and to videoBytes; `position` advanced.
void countVideoPacket(QKZ_Packetizer& packetizer, int32_t& position, int consumed, int32_t headerBytes);

// The unit taken: its bytes counted in videoESBytes and `unitStart` set.
void endVideoUnit(QKZ_Packetizer& packetizer, const QKZ_VideoPacket& video, bool& unitStart);

// The audio path the two packetizers share, in the same form: audioUnitHasBytes, then per packet
// writeAudioPacket and countAudioPacket, then endAudioUnit once the unit's bytes are all taken.
// Each packetizer keeps its writer, its clock and its own counts around them.

// The output stamp of the audio source's current unit (its stamp, time offset and the
// packetizer's audioOffset), folded near the last audio unit's stamp, or near videoStart before
// the first; ticks.
int64_t audioStamp(const QKZ_Packetizer& packetizer, const QKZ_SegmentSrc& audio);

// False when a unit about to start holds no bytes: it is taken at once (requestUnit called,
// `done` set) and nothing is written.
bool audioUnitHasBytes(QKZ_SegmentSrc& audio, bool unitStart, bool* done);

// One packet of the unit's bytes from `position` on. The unit's first (`unitStart`) carries its
// stamp (audioStamp), which is pushed on the audio buffer model and kept in lastAudioPTS;
// audioUnits counts the unit and `unitStart` is cleared. `pesFlag` as for writeVideoPacket. The
// writer's return.
template <class Writer>
int writeAudioPacket(QKZ_Packetizer& packetizer, Writer& writer, QKZ_BSBufferWriter& out, const QKZ_SegmentSrc& audio,
                     int32_t position, bool& unitStart, bool pesFlag, int& consumed) {
    const uint8_t* data = audio.unitBuffer.get() + position;
    const int size = audio.unitSize - position;
    if (!unitStart) return writer.writeData(out, data, size, false, consumed);
    const int64_t pts = audioStamp(packetizer, audio);
    packetizer.audioBuffer.push(pts, audio.unitSize);
    const int n = writer.writePTS(out, data, size, QKZ_TimeStamp(pts), pesFlag, consumed);
    packetizer.lastAudioPTS = pts;
    ++packetizer.audioUnits;
    unitStart = false;
    return n;
}

// After a packet: `consumed` unit bytes added to the audio buffer model and to audioBytes;
// `position` advanced.
void countAudioPacket(QKZ_Packetizer& packetizer, int32_t& position, int consumed);

// Once `position` has reached the unit's end: the unit taken (`position` back by its size,
// `unitStart` set, the source's next unit requested, `done` set).
void endAudioUnit(QKZ_SegmentSrc& audio, int32_t& position, bool& unitStart, bool* done);

}  // namespace qkz_mux
