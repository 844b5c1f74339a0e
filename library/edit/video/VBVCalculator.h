// The VBV model: a running estimate of the decoder's video buffer that gives every output picture
// its vbv_delay and the output sequence header its vbv_buffer_size.
//
// It counts the bytes delivered since the last restart and assumes that they arrive at the
// measured rate and that pictures are decoded one frame period apart, the first at
// `initialDelay` (the time to fill three quarters of the buffer). The editor owns one for the
// whole edit and hands it to every video segment source, so the delays stay continuous across
// the joins; a source made without one makes its own.
//
// Times are in 90 kHz ticks, rates in bit/s, sizes in bytes. A plain class; main thread only.
#pragma once

#include <cstdint>

class QKZ_VBVCalculator {
public:
    // vbv_delay of a variable-rate source, and of a model that cannot time (rate 0 or less).
    static constexpr int32_t kVariableDelay = 0xFFFF;
    // vbv_delay in vbrMode.
    static constexpr int32_t kVbrModeDelay = 0xFFFE;
    // Largest initial delay, ticks.
    static constexpr double kMaxInitialDelay = 57343.0;

    // bufferSizeCode: 20 up to 1,500,000 bit/s, 112 up to 8,000,000, else bitRate / 65536. The
    // counts start at 0, the measured rate at bitRate. The MPEG-2 flag is not used.
    QKZ_VBVCalculator(int32_t bitRate, float frameRate, bool mpeg2);

    // Variable-rate mode on or off; on sets bufferSizeCode = bitRate / 65536. When more pictures
    // than frameRate were counted, the measured rate takes 40 % of the rate delivered since the
    // last restart (60 % stays), and the counts restart at 0; `initialDelay` stays.
    void setVBR(bool on);
    // When more pictures than frameRate were counted, the measured rate takes 60 % of the rate
    // delivered since the last restart (40 % stays). Nothing restarts.
    void updateRate();
    // vbv_delay of the next picture, ticks: 0xFFFF for a variable-rate source (`variable`) or
    // for a bit rate, measured rate or frame rate that is not above 0 (no state changes then);
    // 0xFFFE in vbrMode; else decode time - arrival time of the bytes counted so far, clamped to
    // 0..65534. Picture n (n pictures counted) is decoded at n x 90000 / frameRate +
    // `initialDelay`. Called once per picture before addPicture; a second call returns the same
    // value.
    int32_t vbvDelay(bool variable);
    // A picture was written: its accounting size (picture plus the sequence and GOP headers in
    // front of it) and more bytes are counted.
    void addPicture(int32_t bytes, int32_t moreBytes);
    // Takes back the last addPicture while no vbvDelay followed it.
    void undoPicture();
    // Bytes the channel delivered that the buffer could not keep (a seam where the model's
    // fullness exceeds the buffer): counted as arrived, no picture added; the next vbvDelay is
    // computed again.
    void dropArrived(int64_t bytes);
    // The delay the last vbvDelay computed before its clamp to 0..65534, ticks: the buffer's
    // fullness at the picture's decoding time over the measured rate (0 before any timing).
    double unclampedDelay() const;
    // The first picture went out with vbv_delay `stamped` behind `headerBytes` of headers: a
    // decoder decodes it when its start code has arrived and that delay has passed, which lies
    // before the model's initial delay by what the delays' whole ticks cut off. Kept only while
    // no picture is counted.
    void noteFirstStamp(int32_t stamped, int32_t headerBytes);
    // That lead of the model's decoding times over a decoder's, ticks (0 to 2; 0 before a note).
    double firstDecodeLag() const { return decodeLag; }
    // A coded span handed the buffer on with its last picture; the next copied picture takes
    // the note (true once) to judge whether the buffer holds what that copy was made for.
    void noteCodedSpanEnd() { codedSpanEnded = true; }
    // Whether that note is still to be taken (a source may act on it before its first copy).
    bool codedSpanEnding() const { return codedSpanEnded; }
    bool takeCodedSpanEnd() {
        const bool ended = codedSpanEnded;
        codedSpanEnded = false;
        return ended;
    }

    // vbv_buffer_size for the sequence header, in units of 16384 bits. The editor overwrites it
    // when the buffer size is given as an option (bytes / 2048).
    int32_t getBufferSizeCode() const { return bufferSizeCode; }
    void setBufferSizeCode(int32_t code) { bufferSizeCode = code; }

    bool isVBRMode() const { return vbrMode; }
    int64_t getCountedBytes() const { return countedBytes; }
    int32_t getCountedPictures() const { return countedPictures; }
    double getInitialDelay() const { return initialDelay; }
    int32_t getBitRate() const { return bitRate; }
    int32_t getMeasuredRate() const { return measuredRate; }
    float getFrameRate() const { return frameRate; }

private:
    // True when counts of pictures exceed one second of frames (NaN rates compare false).
    bool aSecondCounted() const;

    bool vbrMode = false;
    int32_t bufferSizeCode = 0;
    int64_t countedBytes = 0;    // bytes added since the last restart
    int64_t previousBytes = 0;   // countedBytes before the last addPicture
    double decodeTime = 0.0;     // decoding time of the picture being timed, ticks
    double initialDelay = 0.0;   // decoding time of the first picture, ticks; 0 until computed
    int32_t bitRate = 0;
    int32_t measuredRate = 0;    // smoothed delivered rate
    float frameRate = 0.0f;
    int32_t countedPictures = 0;  // pictures added since the last restart
    bool delayDue = true;        // a picture was added since the last delay was computed
    int32_t lastDelay = 0;
    bool codedSpanEnded = false;
    double decodeLag = 0.0;
};
