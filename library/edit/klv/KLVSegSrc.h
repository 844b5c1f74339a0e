// Private segment sources: the sources that deliver private data beside the video and audio of
// an edit, one KLV item a unit, each stamped with its time (`unitPTS`, source ticks) in the span
// between IN and OUT. The transport-stream packetizer writes their units into the output's
// private stream.
//
// QKZ_TSKLVSegSrc reads the KLV items of private stream 1 (stream id 0xBD) of a transport
// stream. A wrapped item delivers the data it wraps, timed by its own time-stamp item; a plain
// item delivers itself, timed by where it lies in the file: the file offset of the transport
// packet holding its last byte, on a clock of seconds per byte measured from the PCRs at five
// places of the file (or, without PCRs, from the video's mux rate, its first GOP taken to arrive
// the customary lead before its decoding time). Bytes between items that do not start a
// universal label are skipped one at a time; a damaged item is skipped from one byte after its
// key's start.
//
// IN and OUT count like the video's: from the file's first GOP time code, on its first time
// stamp (video, else audio), at the video's frame rate (else the rate record given).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "edit/klv/KLVItem.h"
#include "edit/segment/SegmentSrc.h"

class QKZ_FileFiller;
class QKZ_KLVRdBS;

class QKZ_PrivateSegmentSrc : public QKZ_SegmentSrc {
public:
    // IN, OUT and the conversion frame rate record (null: the kind's own); no target bit rate.
    QKZ_PrivateSegmentSrc(const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate)
        : QKZ_SegmentSrc(in, out, rate, 0) {}
    ~QKZ_PrivateSegmentSrc() override = default;

    // Places the next warm-up's span on the source's own stamps, for a span cut after a splice
    // whose clock restarted or jumped (the video's placement: IN and OUT as the source's
    // stamps, the data searched from its byte on). A placement that is not placed clears it.
    void placeOnStamps(const QKZ_SplicePlacement& p) {
        placement = p;
        endPlaced = false;
    }
    bool isPlaced() const { return placement.placed(); }
    // OUT of a placed span moved to `end` (ticks of the source's own clock, as the placement's
    // stamps are): a time code names a frame on the stamps its count gives, which after a
    // splice lie elsewhere. Holds now and through the next warm-up.
    void placeEnd(int64_t end) {
        placement.end = end;
        endPlaced = true;
        endPTS = end;
        endLimit = end - kPtsTolerance;
    }

protected:
    QKZ_SplicePlacement placement;
    bool endPlaced = false;  // placement.end is OUT (placeEnd); else the kind's own OUT is moved
};

class QKZ_KLVSegSrc : public QKZ_PrivateSegmentSrc {
public:
    using QKZ_PrivateSegmentSrc::QKZ_PrivateSegmentSrc;
    // The item read last; null before the first.
    virtual const QKZ_KLVItem* currentItem() const { return item.get(); }

protected:
    std::unique_ptr<QKZ_KLVItem> item;
};

class QKZ_TSKLVSegSrc : public QKZ_KLVSegSrc {
public:
    static constexpr int32_t kUnitBytes = 65536;
    static constexpr int64_t kPCRSearchBytes = 2500000;

    // `rate` null: the frame rate, first time code and first stamp come from the file's video
    // (or its audio's first stamp, 00:00:00:00 and no rate without video); errors of that look
    // are dropped.
    QKZ_TSKLVSegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate);
    ~QKZ_TSKLVSegSrc() override;

    // Opens the KLV stream and measures the clock. False after a record: "Cannot open file
    // <name> as a KLV bitstream.", "Only transport streams are supported in this version.",
    // "Can't find PCR and can't get video mux rate." (class "TSKLVSegSrc", operation "warmUp").
    // Without usable PCRs the warning "Can't find any PCR in the stream." is pushed once.
    bool warmUp() override;
    // The next item in [startLimit, endLimit). False at the end of the span or the stream (an
    // item cut short keeps the parser's warning), or after "Missing timestamp in WrpKLV item.".
    bool fill() override;
    void release() override;
    const std::string& getFileName() override { return fileName; }
    int64_t inputPosition() override;

    // The first packet at or after `offset` (aligned down to the packet size, the sync checked
    // over three packets) of the PCR PID that carries a PCR, within kPCRSearchBytes: its file
    // offset and PCR (27 MHz). False when none.
    bool findPCRFrom(int64_t offset, int64_t& packetOffset, int64_t& pcr);

    double getSecondsPerByte() const { return secondsPerByte; }
    int64_t getByteZeroTicks() const { return byteZeroTicks; }

private:
    bool measureClock(int64_t fileSize);
    // A placed span: IN and OUT from the placement, the stream moved to its byte, and the
    // clock of the plain items anchored on the first PCR of the piece after the splice (the
    // clock measured over the whole file runs on across the splice). False when that piece
    // has no PCR within reach: the measured clock stays, positions before the search byte
    // are still skipped.
    void applyPlacement();
    // A plain item ending in the packet at file offset `at` belongs to the span's piece.
    bool inPlacedPiece(int64_t at) const { return !placement.placed() || at >= placedPieceStart; }
    bool fallbackClock();
    // Opens the clock samples' own reader of the file; false when it did not open.
    bool openPCRReader();
    // Reads file bytes at `offset`; the count read.
    size_t readAt(int64_t offset, uint8_t* to, size_t n);

    std::string fileName;
    std::unique_ptr<QKZ_KLVRdBS> klv;
    double secondsPerByte = 0.0;
    int64_t byteZeroTicks = 0;  // estimated time of file byte 0 (ticks)
    // A placed span: the first file byte of its piece as far as plain items tell (the PCR
    // packet the clock is anchored on), and whether a wrapped item of the piece has been met.
    int64_t placedPieceStart = 0;
    bool pieceReached = false;
    int64_t wrappedBefore = -1;  // the walk of the wrapped items' stamps (QKZ_SplicePlacement)
    int64_t ownEndPTS = 0;       // OUT as this source's time code gives it
    int packetSize = 188;
    int pcrPID = 0x1FFF;
    std::unique_ptr<QKZ_FileFiller> pcrFiller;  // the clock samples' reader, during warm-up
};

using QKZ_KLVSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_KLVSegSrc, PrvSegSrcHndle>;
using QKZ_TSKLVSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_TSKLVSegSrc, QKZ_KLVSegSrcHndle>;

QKZ_TSKLVSegSrcHndle createTSKLVSegSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                       const QKZ_TCFrameRate* rate);
