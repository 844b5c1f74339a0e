// Audio frame headers: one MPEG audio frame (layers I to III, MPEG-1 and the lower sampling
// frequencies of MPEG-2) or one AC-3 sync frame.
//
// A frame object parses and writes its header and tells the frame's channel count, bit rate,
// sampling frequency, mode, duration and byte lengths. An MPEG audio frame also carries a
// requested new bit rate, so that a frame can be re-coded into a frame of another size. The
// objects are reused: each read overwrites the header fields; the new bit rate stays.
#pragma once

#include "decode/mpeg/audio/AudioParams.h"
#include "decode/mpeg/Layer.h"
#include "kernel/BitStream.h"

#include <cstdint>

class QKZ_AudioFrame : public QKZ_Location, public QKZ_Layer {
public:
    QKZ_AudioFrame() = default;
    QKZ_AudioFrame(const QKZ_AudioFrame&) = default;
    QKZ_AudioFrame& operator=(const QKZ_AudioFrame&) = default;
    ~QKZ_AudioFrame() override;

    virtual int numChannels() const = 0;
    virtual int bitRate() const = 0;       // bit/s
    virtual int samplingFreq() const = 0;  // Hz
    virtual int mode() const = 0;          // a QKZ_AudioMode code
    virtual double duration() const = 0;   // seconds of sound in the frame
    virtual int dataLength() const = 0;    // bytes of the whole frame, header included
    virtual int headerLength() const = 0;  // bytes of the header
    // dataLength minus headerLength.
    virtual int payloadLength() const { return dataLength() - headerLength(); }
};

class QKZ_MpaFrame : public QKZ_AudioFrame {
public:
    QKZ_MpaFrame() = default;
    ~QKZ_MpaFrame() override;

    // Scans forward to the next 12-bit sync word (0xFF and a byte whose high nibble is 0xF)
    // and reads the header there, and its CRC word when protectionBit is 0. Returns the
    // header length, 4 or 6; -1 (frame invalid) when the data end first. No field other than
    // the sync word is checked.
    int read(QKZ_RdBS& bs) override;
    // Writes the 4 header bytes (the new bit-rate index in place when one was chosen) and the
    // CRC word when protectionBit is 0, as stored. Returns the bytes written.
    int write(QKZ_WtBS& bs) override;

    // Changes protectionBit; a change sets protectionChanged.
    void setProtectionBit(bool bit);
    // headerBits with the bit-rate index replaced by the chosen one.
    uint16_t headerLowBits() const;
    // Chooses the smallest rate of this frame's table at or above the request. Returns it, or
    // -1 (nothing changed) when the request exceeds the table. The frame's own rate changes
    // nothing, so an earlier choice stays in force.
    int setBitRate(int requested);
    // Bytes after the header in a frame of this header at the new bit rate (at the header's
    // own when none was chosen).
    int newDataLength() const;
    // Takes over another frame's location, valid flag and header fields; the CRC word and the
    // new bit rate stay this frame's own.
    void copyHeader(const QKZ_MpaFrame& other);
    // Bytes of layer III side information; 0 for layers I and II.
    int sideInfoLength() const;
    // Samples per channel in a frame of a stream with these parameters; 0 (with a warning)
    // for a format that is not MPEG audio.
    static int frameSize(const QKZ_AudioParams& params);

    int numChannels() const override { return channels; }
    int bitRate() const override;
    int samplingFreq() const override;
    int mode() const override;
    double duration() const override;
    int dataLength() const override;
    int headerLength() const override { return protectionBit == 0 ? 6 : 4; }

    // Header fields.
    int bitRateIndex() const { return headerBits >> 12; }
    int samplingCode() const { return (headerBits >> 10) & 3; }
    int modeBits() const { return (headerBits >> 6) & 3; }
    // The second header byte: sync bits, id, layer, protection bit.
    uint8_t secondByte() const { return uint8_t(0xF0 | (id & 1) << 3 | (layer & 3) << 1 | (protectionBit & 1)); }

    uint8_t id = 1;  // 1 MPEG-1, 0 the lower sampling frequencies
    int32_t layer = 3;  // 3 layer I, 2 layer II, 1 layer III, 0 reserved
    uint8_t protectionBit = 0;  // 0: a CRC word follows the header
    bool protectionChanged = false;
    uint16_t headerBits = 0;  // the 16 bits after protection_bit
    uint16_t crc = 0;
    uint16_t channels = 0;
    bool bitRateOverridden = false;
    int32_t newBitRate = -1;
    int32_t newBitRateIndex = -1;

private:
    // Frame length of this header with the given bit-rate index; 0 for the reserved layer
    // (with the warning) and the reserved sampling code.
    int lengthWithIndex(int index) const;
};

class QKZ_AC3Frame : public QKZ_AudioFrame {
public:
    QKZ_AC3Frame() = default;
    ~QKZ_AC3Frame() override;

    // Reads the header at the cursor, which must stand on the sync word 0x0B77 (else -1,
    // nothing changed). Afterwards the cursor stands 5 bytes after the frame start, on the
    // bsid byte. Returns 5, or -1 when the data end within the header.
    int read(QKZ_RdBS& bs) override;
    // Writes the 5 header bytes. Returns 5.
    int write(QKZ_WtBS& bs) override;

    int numChannels() const override;  // full-bandwidth channels, the LFE not counted
    int bitRate() const override;      // -1 when frmsizecod is above 37
    int samplingFreq() const override; // -1 when fscod is above 2
    int mode() const override { return acmod + 9; }
    // 1536 samples at the sampling frequency; 0 when fscod is above 2.
    double duration() const override;
    int dataLength() const override;   // -1 when fscod is above 2 or frmsizecod above 37
    int headerLength() const override { return 5; }

    uint16_t crc1 = 0;
    int32_t fscod = 0;
    int32_t frmsizecod = 0;
    int32_t bsid = 0;
    int32_t bsmod = 0;
    int32_t acmod = 0;
};
