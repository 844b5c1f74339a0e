#include "edit/audio/SilentAC3Frame.h"

#include <cstring>

#include "decode/mpeg/AudioFrameLength.h"
#include "decode/mpeg/audio/CRC16.h"

namespace qkz_audio {

namespace {

constexpr int kBlocks = 6;
// The header fields read from the form reach at most this many bytes.
constexpr int kFormBytes = 8;

// MSB-first bits into a zeroed buffer; reads past the end give 0, writes past it are dropped
// (the caller sizes the frame before it writes).
class Bits {
public:
    Bits(uint8_t* data, int32_t bytes) : p(data), limit(int64_t(bytes) * 8) {}
    void put(int n, uint32_t value) {
        for (int i = n - 1; i >= 0; --i, ++at)
            if (at < limit && ((value >> i) & 1u)) p[at >> 3] |= uint8_t(0x80u >> (at & 7));
    }
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at) v = (v << 1) | (at < limit ? (p[at >> 3] >> (7 - (at & 7))) & 1u : 0u);
        return v;
    }
    int64_t position() const { return at; }

private:
    uint8_t* p;
    int64_t limit;
    int64_t at = 0;
};

// The header fields the silent frame copies.
struct Form {
    uint32_t code = 0;  // fscod and frmsizecod
    uint32_t bsid = 0, bsmod = 0, acmod = 0;
    uint32_t cmixlev = 0, surmixlev = 0, dsurmod = 0;
    uint32_t lfeon = 0, dialnorm = 0;
};

bool readForm(const uint8_t* frame, int32_t size, Form& f) {
    if (size < kFormBytes || frame[0] != 0x0B || frame[1] != 0x77) return false;
    uint8_t bytes[kFormBytes];
    std::memcpy(bytes, frame, sizeof bytes);
    Bits in(bytes, kFormBytes);
    in.get(32);
    f.code = in.get(8);
    f.bsid = in.get(5);
    f.bsmod = in.get(3);
    f.acmod = in.get(3);
    if ((f.acmod & 1) && f.acmod != 1) f.cmixlev = in.get(2);
    if (f.acmod & 4) f.surmixlev = in.get(2);
    if (f.acmod == 2) f.dsurmod = in.get(2);
    f.lfeon = in.get(1);
    f.dialnorm = in.get(5);
    return f.bsid <= 8 && qkz_hdr::ac3FrameLengthFromCode(int(f.code)) > 0;
}

void writeInfo(Bits& out, const Form& f) {
    out.put(16, 0x0B77);
    out.put(16, 0);  // crc1, set once the frame is whole
    out.put(8, f.code);
    out.put(5, f.bsid);
    out.put(3, f.bsmod);
    out.put(3, f.acmod);
    if ((f.acmod & 1) && f.acmod != 1) out.put(2, f.cmixlev);
    if (f.acmod & 4) out.put(2, f.surmixlev);
    if (f.acmod == 2) out.put(2, f.dsurmod);
    out.put(1, f.lfeon);
    out.put(5, f.dialnorm);
    out.put(3, 0);  // no compression word, language code or production information
    if (f.acmod == 0) {
        out.put(5, f.dialnorm);  // the second channel's
        out.put(3, 0);
    }
    out.put(1, 0);  // copyright
    out.put(1, 1);  // original bit stream
    out.put(3, 0);  // no time codes, no additional information
}

// One audio block: the first sends the exponents (D45, the fewest bits, bandwidth code 0, one
// level throughout), the bit allocation parameters and the all-zero offsets; the others reuse
// them.
void writeBlock(Bits& out, const Form& f, bool first) {
    const int channels = QKZ_AudioTables::ac3Channels[f.acmod & 7];
    out.put(channels, 0);  // long transforms
    out.put(channels, 0);  // no dither: zero mantissas decode as zero
    out.put(f.acmod == 0 ? 2 : 1, 0);  // no dynamic range words
    out.put(1, first ? 1 : 0);         // coupling strategy: new in the first block,
    if (first) out.put(1, 0);          // not in use
    if (f.acmod == 2) {
        out.put(1, first ? 1 : 0);  // rematrixing strategy, flags all off
        if (first) out.put(4, 0);
    }
    const uint32_t strategy = first ? 3 : 0;  // D45, then reuse
    for (int ch = 0; ch < channels; ++ch) out.put(2, strategy);
    if (f.lfeon) out.put(1, first ? 1 : 0);  // D15, then reuse
    if (first) {
        constexpr uint32_t kExponent = 12;
        constexpr uint32_t kNoChange = 2 * 25 + 2 * 5 + 2;  // three differences of 0
        constexpr int kEndBin = 73;                         // bandwidth code 0
        constexpr int kGroups = (kEndBin + 8) / 12;
        for (int ch = 0; ch < channels; ++ch) out.put(6, 0);
        for (int ch = 0; ch < channels; ++ch) {
            out.put(4, kExponent);
            for (int g = 0; g < kGroups; ++g) out.put(7, kNoChange);
            out.put(2, 0);  // gain range
        }
        if (f.lfeon) {
            out.put(4, kExponent);
            out.put(7, kNoChange);
            out.put(7, kNoChange);
        }
        // Decays, slow gain, dB per bit and floor as common coders send them.
        out.put(1, 1);
        out.put(2, 2);
        out.put(2, 1);
        out.put(2, 1);
        out.put(2, 2);
        out.put(3, 4);
        // Offsets all zero: no bits for any mantissa.
        out.put(1, 1);
        out.put(6, 0);
        for (int ch = 0; ch < channels + int(f.lfeon); ++ch) out.put(7, 0);
    } else {
        out.put(2, 0);  // no new bit allocation parameters or offsets
    }
    out.put(1, 0);  // no delta bit allocation
    out.put(1, 0);  // no skipped field
}

uint16_t crc(const uint8_t* bytes, int32_t n) {
    QKZ_CRC16 c;
    c.reg = 0;
    c.updateBytes(bytes, n);
    return c.reg;
}

// The word that, at the start of a run of `following` bytes whose own check is `rest`, makes
// the check of the whole run zero: the register run back over those bytes and over itself.
uint16_t leadingCheck(uint16_t rest, int32_t following) {
    uint32_t reg = rest;
    for (int64_t i = 0; i < int64_t(following + 2) * 8; ++i)
        reg = (reg & 1u) ? (((reg ^ 0x8005u) >> 1) | 0x8000u) : (reg >> 1);
    return uint16_t(reg);
}

}  // namespace

int32_t silentAC3Frame(const uint8_t* frame, int32_t size, uint8_t* out, int32_t capacity) {
    Form f;
    if (!frame || !readForm(frame, size, f)) return 0;
    const int32_t length = qkz_hdr::ac3FrameLengthFromCode(int(f.code));
    if (!out) return length;
    if (length > capacity) return 0;
    std::memset(out, 0, size_t(length));
    Bits bits(out, length);
    writeInfo(bits, f);
    for (int b = 0; b < kBlocks; ++b) writeBlock(bits, f, b == 0);
    // The rest is auxiliary bits, no auxiliary data length, the reserved bit and the second
    // check, all zero until the checks are set. The smallest frame holds every field with room.
    if (bits.position() > int64_t(length - 3) * 8) return 0;
    const int32_t words = length / 2;
    const int32_t fiveEighths = 2 * ((words >> 1) + (words >> 3));
    // The first check covers the frame's first five eighths after the sync word.
    const uint16_t first = leadingCheck(crc(out + 4, fiveEighths - 4), fiveEighths - 4);
    out[2] = uint8_t(first >> 8);
    out[3] = uint8_t(first);
    uint16_t second = crc(out + fiveEighths, length - fiveEighths - 2);
    if (second == 0x0B77) {
        // A check that reads as a sync word: the reserved bit before it changes it.
        out[length - 3] ^= 1;
        second = crc(out + fiveEighths, length - fiveEighths - 2);
    }
    out[length - 2] = uint8_t(second >> 8);
    out[length - 1] = uint8_t(second);
    return length;
}

}  // namespace qkz_audio
