/*
 * Parses and writes MPEG audio and AC-3 frame headers and derives rates, durations and byte
 * lengths from their fields. The MPEG read hunts forward for a sync word, while the AC-3 read
 * expects one at the cursor. Rates, durations and lengths are worked out on each call, so they
 * follow the fields as they stand. A chosen bit rate is kept beside the parsed header: it enters
 * the written header and newDataLength(), but not bitRate() or dataLength().
 */
#include "decode/mpeg/audio/AudioFrame.h"

#include "decode/mpeg/AudioFrameLength.h"
#include "kernel/ErrorStack.h"

namespace {

// Warnings carry only their message.
void warn(const char* message) { qkzWarnings().push(QKZ_ErrorRecord(message, "", "", "", 0, "")); }

const char kIllegalLayer[] = "MpaFrame::dataLength() : illegal layer";

}  // namespace

QKZ_AudioFrame::~QKZ_AudioFrame() = default;
QKZ_MpaFrame::~QKZ_MpaFrame() = default;
QKZ_AC3Frame::~QKZ_AC3Frame() = default;

// ---------------------------------------------------------------- MPEG audio

int QKZ_MpaFrame::read(QKZ_RdBS& bs) {
    int b1;
    // A byte below 0xF0 after 0xFF is dropped for good. It cannot be 0xFF itself, so no sync word
    // is lost by not looking at it again.
    for (;;) {
        if (bs.eof) {
            valid = false;
            return -1;
        }
        bs.alignToByte();
        const int b = bs.getByte();
        if (b != 0xFF) continue;
        b1 = bs.getByte();
        if (b1 >= 0xF0) break;  // a second 0xFF also starts a header
    }
    // The second byte goes back so that its low nibble can be read as fields. For 0xFD the nibble
    // 1101 gives id 1, layer 2 and protectionBit 1.
    bs.ungetByte(b1);
    bs.skipShortBits(4);
    id = uint8_t(bs.getBit());
    layer = int32_t(bs.getBits(2));
    protectionBit = uint8_t(bs.getBit());
    headerBits = uint16_t(bs.getBits(16));
    protectionChanged = false;
    int length = 4;
    if (protectionBit == 0) {
        crc = uint16_t(bs.getBits(16));
        length = 6;
    }
    // A header cut off here has already overwritten the fields, so after -1 they no longer
    // describe the previous frame either.
    if (bs.eof) {
        valid = false;
        return -1;
    }
    channels = modeBits() == 3 ? 1 : 2;
    valid = true;
    return length;
}

int QKZ_MpaFrame::write(QKZ_WtBS& bs) {
    const uint16_t low = headerLowBits();
    uint8_t bytes[6] = {0xFF, secondByte(), uint8_t(low >> 8), uint8_t(low), uint8_t(crc >> 8), uint8_t(crc)};
    const int n = protectionBit == 0 ? 6 : 4;
    bs.putBytes(bytes, n);
    return n;
}

void QKZ_MpaFrame::setProtectionBit(bool bit) {
    const uint8_t value = bit ? 1 : 0;
    if (value == protectionBit) return;
    protectionBit = value;
    protectionChanged = true;
}

uint16_t QKZ_MpaFrame::headerLowBits() const {
    if (!bitRateOverridden) return headerBits;
    // With headerBits 0x9400 and a chosen index of 10 the result is 0xA400: the lower 12 bits stay
    // as read.
    return uint16_t((headerBits & 0x0FFF) | ((newBitRateIndex & 0xF) << 12));
}

int QKZ_MpaFrame::bitRate() const {
    if (layer < 1 || layer > 3) return 0;
    // Rows 1 to 3 serve id 0 and rows 4 to 6 serve id 1, so MPEG-1 Layer II (layer 2) reads row 5.
    return QKZ_AudioTables::mpaBitRate[layer + 3 * (id & 1)][bitRateIndex()];
}

int QKZ_MpaFrame::samplingFreq() const { return QKZ_AudioTables::mpaSamplingFrequency[id & 1][samplingCode()]; }

// MPEG-1 gives 1 to 4 and the lower sampling frequencies 5 to 8, the range frameSize() tests; AC-3
// modes start at 9.
int QKZ_MpaFrame::mode() const { return modeBits() + (id ? 1 : 5); }

double QKZ_MpaFrame::duration() const {
    if (layer < 1 || layer > 3 || samplingCode() == 3) return 0.0;
    // An MPEG-1 Layer II frame at 48000 Hz lasts 1152 / 48000 = 0.024 s.
    const int samples = layer == 3 ? 384 : (layer == 1 && id == 0 ? 576 : 1152);
    return double(samples) / samplingFreq();
}

int QKZ_MpaFrame::lengthWithIndex(int index) const {
    if (layer < 1 || layer > 3) {
        warn(kIllegalLayer);
        return 0;
    }
    // The reserved sampling code reads as 1 Hz; a frame length from it would be absurd.
    if (samplingCode() == 3) return 0;
    // The length routine takes header bytes, so the third byte is rebuilt with the index in its
    // high nibble. Its low nibble, with the sampling code and padding bit, stays as read, since
    // both affect the length.
    const uint8_t header[2] = {secondByte(), uint8_t(((index & 0xF) << 4) | ((headerBits >> 8) & 0x0F))};
    return qkz_hdr::mpaFrameLengthFromHeader(header);
}

int QKZ_MpaFrame::dataLength() const { return lengthWithIndex(bitRateIndex()); }

int QKZ_MpaFrame::newDataLength() const {
    const int length = lengthWithIndex(bitRateOverridden ? newBitRateIndex : bitRateIndex());
    // The frame's total size does not depend on protectionBit, so a CRC word takes its two bytes
    // from the body.
    return length > 0 ? length - headerLength() : 0;
}

int QKZ_MpaFrame::setBitRate(int requested) {
    if (layer < 1 || layer > 3) return -1;
    const int32_t* row = QKZ_AudioTables::mpaBitRate[layer + 3 * (id & 1)];
    int index = -1;
    for (int i = 0; i < 16; ++i) {
        // Zero entries stand for no usable rate and are passed over. The first match is the
        // smallest because the rates rise with the index: 200000 for MPEG-1 Layer II picks 224000.
        if (row[i] != 0 && row[i] >= requested) {
            index = i;
            break;
        }
    }
    if (index < 0) return -1;
    if (row[index] == bitRate()) return row[index];
    bitRateOverridden = true;
    newBitRate = row[index];
    newBitRateIndex = index;
    return row[index];
}

void QKZ_MpaFrame::copyHeader(const QKZ_MpaFrame& other) {
    // Only the location part is assigned as a whole; assigning the entire frame would also replace
    // crc and the chosen bit rate.
    static_cast<QKZ_Location&>(*this) = other;
    valid = other.valid;
    id = other.id;
    layer = other.layer;
    protectionBit = other.protectionBit;
    protectionChanged = other.protectionChanged;
    headerBits = other.headerBits;
    channels = other.channels;
}

int QKZ_MpaFrame::sideInfoLength() const {
    switch (layer) {
        case 1:
            if (id) return numChannels() == 2 ? 32 : 17;
            return numChannels() == 2 ? 17 : 9;
        case 2:
        case 3: return 0;
        default: warn(kIllegalLayer); return 0;
    }
}

int QKZ_MpaFrame::frameSize(const QKZ_AudioParams& params) {
    switch (params.format) {
        case QKZ_AUDIO_LAYER_I: return 384;
        case QKZ_AUDIO_LAYER_II: return 1152;
        case QKZ_AUDIO_LAYER_III: return params.mode >= 5 && params.mode <= 8 ? 576 : 1152;
        default: warn("MpaFrame::frameSize() : illegal audio format"); return 0;
    }
}

// ---------------------------------------------------------------- AC-3

int QKZ_AC3Frame::read(QKZ_RdBS& bs) {
    if (bs.getBits(16) != 0x0B77) return -1;
    // The values stay in locals until the end test has passed, so a failed read leaves the earlier
    // header and valid untouched.
    const uint16_t c = uint16_t(bs.getBits(16));
    const int fs = int(bs.getBits(2));
    const int size = int(bs.getBits(6));
    const int b5 = bs.getByte();
    const int b6 = bs.getByte();
    // A header cut off by the end of the data fails; the end is tested before the two bytes
    // go back, since putting them back clears it.
    if (bs.eof || b6 < 0) return -1;
    bs.ungetByte(b6);
    bs.ungetByte(b5);
    crc1 = c;
    fscod = fs;
    frmsizecod = size;
    bsid = b5 >> 3;
    bsmod = b5 & 7;
    acmod = b6 >> 5;
    valid = true;
    return 5;
}

int QKZ_AC3Frame::write(QKZ_WtBS& bs) {
    // bsid, bsmod and acmod are not written, as they lie in the bytes after these five. With fscod
    // 0 and frmsizecod 28 the last byte is 0x1C.
    const uint8_t bytes[5] = {0x0B, 0x77, uint8_t(crc1 >> 8), uint8_t(crc1),
                              uint8_t(((fscod & 3) << 6) | (frmsizecod & 0x3F))};
    bs.putBytes(bytes, 5);
    return 5;
}

int QKZ_AC3Frame::numChannels() const { return QKZ_AudioTables::ac3Channels[acmod & 7]; }

int QKZ_AC3Frame::bitRate() const {
    if (frmsizecod < 0 || frmsizecod > 37) return -1;
    return QKZ_AudioTables::ac3BitRate[frmsizecod] * 1000;
}

int QKZ_AC3Frame::samplingFreq() const {
    if (fscod < 0 || fscod > 2) return -1;
    return QKZ_AudioTables::ac3SamplingFrequency[fscod];
}

double QKZ_AC3Frame::duration() const {
    if (fscod < 0 || fscod > 2) return 0.0;
    return 1536.0 / samplingFreq();
}

int QKZ_AC3Frame::dataLength() const {
    if (fscod < 0 || fscod > 2 || frmsizecod < 0 || frmsizecod > 37) return -1;
    // The two codes are packed as in the header's fifth byte, and the range test above keeps them
    // within the sizes AC-3 defines.
    return qkz_hdr::ac3FrameLengthFromCode((fscod << 6) | frmsizecod);
}
