/*
 * Parses, holds, compares and writes a video sequence header together with its sequence and
 * display extensions, and derives bit rate, frame rate and picture sizes from the coded fields.
 * Reading joins the low bits in the header with the high bits in the extension into single fields,
 * and writing splits them again, so the rest of the code sees whole values. The mpeg2 flag and the
 * extension flags decide which fields are copied, compared and written. Free functions at the end
 * turn codes into names, work out display sizes with the aspect ratio applied, and test a picture
 * size against the largest one accepted.
 */
#include "decode/mpeg/video/Sequence.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "decode/mpeg/HeaderBits.h"
#include "decode/mpeg/video/LevelLimits.h"
#include "decode/pixel/ChromaFormat.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"

namespace {

// The start-code constants hold only the value byte that follows the 00 00 01 prefix.
constexpr int kSequenceStart = 0xB3;
constexpr int kExtensionStart = 0xB5;
// The extension identifiers are the top four bits of the first byte after an extension start code.
constexpr int kSequenceExtensionId = 1;
constexpr int kDisplayExtensionId = 2;
constexpr int kScalableExtensionId = 5;

// (x + 0.5) truncated toward zero, kept within the range of int.
int roundHalfUp(double x) {
    // Truncation makes this differ from floor for negative input: -1.2 gives -0.7 and then 0,
    // while 2.5 gives 3.
    const double r = x + 0.5;
    // Converting an out-of-range double to int is undefined, so the limits are tested first. The
    // negated comparison also catches NaN, which becomes 0.
    if (!(r > INT_MIN)) return r != r ? 0 : INT_MIN;
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

}  // namespace

QKZ_Sequence::QKZ_Sequence() = default;

// Only the position is set here; the header fields keep the defaults from their declarations until
// read or a caller fills them.
QKZ_Sequence::QKZ_Sequence(int number, int subNumber, const QKZ_Offset& offset)
    : QKZ_Location(number, subNumber, offset) {}

QKZ_Sequence::QKZ_Sequence(const QKZ_Sequence& other)
    : QKZ_Location(other),
      QKZ_Layer(other),
      horizontal_size(other.horizontal_size),
      vertical_size(other.vertical_size),
      aspect_ratio_information(other.aspect_ratio_information),
      frame_rate_code(other.frame_rate_code),
      bit_rate(other.bit_rate),
      vbv_buffer_size(other.vbv_buffer_size),
      constrained_parameters_flag(other.constrained_parameters_flag),
      load_intra_quantiser_matrix(other.load_intra_quantiser_matrix),
      load_non_intra_quantiser_matrix(other.load_non_intra_quantiser_matrix),
      mpeg2(other.mpeg2),
      progressive_sequence(other.progressive_sequence),
      chroma_format(other.chroma_format),
      hasDisplayExtension(other.hasDisplayExtension),
      hasScalableExtension(other.hasScalableExtension),
      stuffingCount(other.stuffingCount) {
    // Both matrices are copied whatever their load flags say, unlike in assignment, where
    // copyQuantMatrices copies just the loaded ones.
    std::memcpy(intra_quantiser_matrix, other.intra_quantiser_matrix, sizeof intra_quantiser_matrix);
    std::memcpy(non_intra_quantiser_matrix, other.non_intra_quantiser_matrix, sizeof non_intra_quantiser_matrix);
    // When a flag is clear, the extension fields of the new object keep their declared defaults.
    if (other.mpeg2) copySequenceExtension(other);
    if (other.hasDisplayExtension) copyDisplayExtension(other);
}

QKZ_Sequence& QKZ_Sequence::operator=(const QKZ_Sequence& other) {
    // Besides saving work, this keeps memcpy in copyQuantMatrices from being handed the same array
    // as source and destination.
    if (this == &other) return *this;
    QKZ_Location::operator=(other);
    QKZ_Layer::operator=(other);
    horizontal_size = other.horizontal_size;
    vertical_size = other.vertical_size;
    aspect_ratio_information = other.aspect_ratio_information;
    frame_rate_code = other.frame_rate_code;
    bit_rate = other.bit_rate;
    vbv_buffer_size = other.vbv_buffer_size;
    constrained_parameters_flag = other.constrained_parameters_flag;
    // Copies the two load flags as well, so they are not assigned separately here.
    copyQuantMatrices(other);
    chroma_format = other.chroma_format;
    progressive_sequence = other.progressive_sequence;
    mpeg2 = other.mpeg2;
    if (other.mpeg2) copySequenceExtension(other);
    hasDisplayExtension = other.hasDisplayExtension;
    if (other.hasDisplayExtension) copyDisplayExtension(other);
    hasScalableExtension = other.hasScalableExtension;
    return *this;
}

QKZ_Sequence::~QKZ_Sequence() = default;

void QKZ_Sequence::resetSequenceExtension() {
    // These values repeat the member defaults in the class, and the two have to be changed
    // together. Level digit 8 in 0x48 is the main level in levelBufferUnits.
    profile_and_level_indication = 0x48;
    low_delay = false;
    frame_rate_extension_n = 0;
    frame_rate_extension_d = 0;
}

void QKZ_Sequence::resetDisplayExtension() {
    // 5 and 2 are the codes that the name tables below call "Unspecified".
    video_format = 5;
    colour_description = true;
    colour_primaries = 2;
    transfer_characteristics = 2;
    matrix_coefficients = 2;
    // Zero stands for a display size that was not given; write then puts the coded size in its
    // place.
    display_horizontal_size = 0;
    display_vertical_size = 0;
}

void QKZ_Sequence::copySequenceExtension(const QKZ_Sequence& other) {
    profile_and_level_indication = other.profile_and_level_indication;
    low_delay = other.low_delay;
    frame_rate_extension_n = other.frame_rate_extension_n;
    frame_rate_extension_d = other.frame_rate_extension_d;
}

void QKZ_Sequence::copyDisplayExtension(const QKZ_Sequence& other) {
    video_format = other.video_format;
    colour_description = other.colour_description;
    colour_primaries = other.colour_primaries;
    transfer_characteristics = other.transfer_characteristics;
    matrix_coefficients = other.matrix_coefficients;
    display_horizontal_size = other.display_horizontal_size;
    display_vertical_size = other.display_vertical_size;
}

void QKZ_Sequence::copyQuantMatrices(const QKZ_Sequence& other) {
    load_intra_quantiser_matrix = other.load_intra_quantiser_matrix;
    load_non_intra_quantiser_matrix = other.load_non_intra_quantiser_matrix;
    // The flags tested are the ones just copied, so the assignments above must come first. A
    // matrix that is not loaded keeps its old bytes, which is harmless to write and operator==
    // because both look at the flag before the matrix.
    if (load_intra_quantiser_matrix)
        std::memcpy(intra_quantiser_matrix, other.intra_quantiser_matrix, sizeof intra_quantiser_matrix);
    if (load_non_intra_quantiser_matrix)
        std::memcpy(non_intra_quantiser_matrix, other.non_intra_quantiser_matrix, sizeof non_intra_quantiser_matrix);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

int QKZ_Sequence::read(QKZ_RdBS& bs) {
    // A header read afresh carries only the extensions it is followed by.
    mpeg2 = false;
    hasDisplayExtension = false;
    hasScalableExtension = false;
    resetSequenceExtension();
    resetDisplayExtension();

    // The stream must stand just after the 00 00 01 prefix. The returned count therefore starts at
    // the value byte and leaves the prefix out.
    int count = bs.getByte() < 0 ? 0 : 1;  // the start-code value byte

    uint8_t h[8 + 64];
    // The fixed fields take 62 bits and the intra flag is bit 63. Bit 64 is then either the
    // non-intra flag or the first bit of the intra matrix.
    count += qkz_hdr::fetch(bs, h, 8);
    qkz_hdr::Bits bits(h);
    horizontal_size = static_cast<int>(bits.get(12));
    vertical_size = static_cast<int>(bits.get(12));
    aspect_ratio_information = static_cast<int>(bits.get(4));
    frame_rate_code = static_cast<int>(bits.get(4));
    bit_rate = static_cast<int>(bits.get(18));
    bits.skip(1);  // marker bit, not tested
    vbv_buffer_size = static_cast<int>(bits.get(10));
    constrained_parameters_flag = bits.flag();
    load_intra_quantiser_matrix = bits.flag();
    if (load_intra_quantiser_matrix) {
        // The matrix starts on the last bit of the eighth byte: take 64 more bytes and shift.
        count += qkz_hdr::fetch(bs, h + 8, 64);
        for (int i = 0; i < 64; ++i) intra_quantiser_matrix[i] = static_cast<uint8_t>(bits.get(8));
    }
    // With an intra matrix this is bit 63 + 512 + 1 = 576, the last of 72 bytes; without one it is
    // bit 64. Either way the stream is now on a byte boundary, so the non-intra matrix can be
    // fetched straight into its array.
    load_non_intra_quantiser_matrix = bits.flag();
    if (load_non_intra_quantiser_matrix) count += qkz_hdr::fetch(bs, non_intra_quantiser_matrix, 64);

    valid = true;
    stuffingCount = 0;

    for (;;) {
        int passed = 0;
        // The number passed includes the four bytes of the start code itself. An extension that
        // follows at once gives 4 and no stuffing; three zero bytes before it give 7 and add 3.
        const int code = bs.nextStartCodeCount(passed);
        if (code < 0) {
            // The data ended: every byte passed is stray.
            count += passed;
            stuffingCount += passed;
            return count;
        }
        count += passed;
        stuffingCount += passed - 4;
        if (code != kExtensionStart) {
            // The start code belongs to whatever follows the header, so it goes back to the stream
            // and its four bytes come off the count. The stuffing was already added without them.
            bs.ungetStartCode(code);
            return count - 4;
        }

        uint8_t e[8];
        const int idBytes = qkz_hdr::fetch(bs, e, 1);
        count += idBytes;
        if (idBytes == 0) continue;  // the next search reports the end of the data
        const int id = e[0] >> 4;
        // Testing mpeg2 here relies on it having been cleared at the top of read; otherwise an
        // object used for a second header would ignore that header's extension.
        if (id == kSequenceExtensionId && !mpeg2) {
            // Only the first one counts: the sizes and rates it extends are added to the
            // header's own bits, and a repeated extension is passed over like an unknown one.
            count += qkz_hdr::fetch(bs, e + 1, 5);
            qkz_hdr::Bits x(e);
            x.skip(4);
            mpeg2 = true;
            profile_and_level_indication = static_cast<uint8_t>(x.get(8));
            progressive_sequence = x.flag();
            chroma_format = static_cast<int>(x.get(2));
            // The two extra bits sit above the 12 of the header: header bits 904 with extension
            // bits 1 make 5000.
            horizontal_size += static_cast<int>(x.get(2)) * 4096;
            vertical_size += static_cast<int>(x.get(2)) * 4096;
            // 262144 is 2 to the 18th, the first value beyond the header's 18 bits. With all 30
            // bits set the sum is 0x3FFFFFFF, which is kVariableRate2.
            bit_rate += static_cast<int>(x.get(12)) * 262144;
            x.skip(1);  // marker bit
            vbv_buffer_size += static_cast<int>(x.get(8)) * 1024;
            low_delay = x.flag();
            frame_rate_extension_n = static_cast<int>(x.get(2));
            frame_rate_extension_d = static_cast<int>(x.get(5));
        } else if (id == kDisplayExtensionId) {
            hasDisplayExtension = true;
            video_format = (e[0] >> 1) & 7;
            colour_description = (e[0] & 1) != 0;
            // p is where the display sizes begin: byte 1 without a colour description, byte 4
            // after its three bytes. The sizes take 14 + 1 + 14 bits, hence four bytes, and at
            // most all eight bytes of e are used.
            int p = 1;
            if (colour_description) {
                count += qkz_hdr::fetch(bs, e + 1, 3);
                colour_primaries = e[1];
                transfer_characteristics = e[2];
                matrix_coefficients = e[3];
                p = 4;
            }
            count += qkz_hdr::fetch(bs, e + p, 4);
            qkz_hdr::Bits x(e + p);
            display_horizontal_size = static_cast<int>(x.get(14));
            x.skip(1);  // marker bit
            display_vertical_size = static_cast<int>(x.get(14));
        } else if (id == kScalableExtensionId) {
            // Only the presence is recorded. Nothing of this extension is kept, and write does not
            // produce one.
            hasScalableExtension = true;
        }
        // Extensions that are not parsed are passed over by the next search; their bodies
        // after the identifier byte count as stuffing.
    }
}

int QKZ_Sequence::writtenSize() const {
    if (!valid) return 0;
    // These sums have to agree with write. The base is a 4-byte start code and 8 bytes of fields;
    // the sequence extension is 4 + 6 bytes.
    int n = 12;
    if (load_intra_quantiser_matrix) n += 64;
    if (load_non_intra_quantiser_matrix) n += 64;
    if (mpeg2) n += 10;
    // The short form is 4 bytes of start code, 1 of identifier and flags and 4 of sizes; a colour
    // description adds 3.
    if (hasDisplayExtension) n += colour_description ? 12 : 9;
    return n + std::max(stuffingCount, 0);
}

int QKZ_Sequence::write(QKZ_WtBS& bs) {
    if (!valid) return 0;
    int n = 12;
    // The fields must go out in exactly the order and widths that read takes them in. Fixed fields
    // and flags fill 64 bits, and each matrix adds 64 whole bytes, so the next start code falls on
    // a byte boundary without padding.
    bs.putStartCode(kSequenceStart);
    bs.putBits(12, static_cast<uint32_t>(horizontal_size));
    bs.putBits(12, static_cast<uint32_t>(vertical_size));
    bs.putBits(4, static_cast<uint32_t>(aspect_ratio_information));
    bs.putBits(4, static_cast<uint32_t>(frame_rate_code));
    bs.putBits(18, static_cast<uint32_t>(bit_rate));
    bs.putBits(1, 1);
    bs.putBits(10, static_cast<uint32_t>(vbv_buffer_size));
    bs.putBits(1, constrained_parameters_flag);
    bs.putBits(1, load_intra_quantiser_matrix);
    if (load_intra_quantiser_matrix) {
        for (uint8_t v : intra_quantiser_matrix) bs.putBits(8, v);
        n += 64;
    }
    bs.putBits(1, load_non_intra_quantiser_matrix);
    if (load_non_intra_quantiser_matrix) {
        for (uint8_t v : non_intra_quantiser_matrix) bs.putBits(8, v);
        n += 64;
    }

    if (mpeg2) {
        bs.putStartCode(kExtensionStart);
        bs.putBits(4, kSequenceExtensionId);
        bs.putBits(8, profile_and_level_indication);
        bs.putBits(1, progressive_sequence);
        bs.putBits(2, static_cast<uint32_t>(chroma_format));
        // Division undoes the additions made in read: a width of 5000 gives 1 here. An MPEG-1
        // header has no place for these upper bits.
        bs.putBits(2, static_cast<uint32_t>(horizontal_size / 4096));
        bs.putBits(2, static_cast<uint32_t>(vertical_size / 4096));
        // The variable-rate marker needs no special case: 0x3FFFFFFF / 262144 is 4095, all twelve
        // bits set.
        bs.putBits(12, static_cast<uint32_t>(bit_rate / 262144));
        bs.putBits(1, 1);
        bs.putBits(8, static_cast<uint32_t>(vbv_buffer_size / 1024));
        bs.putBits(1, low_delay);
        bs.putBits(2, static_cast<uint32_t>(frame_rate_extension_n));
        bs.putBits(5, static_cast<uint32_t>(frame_rate_extension_d));
        n += 10;
    }

    if (hasDisplayExtension) {
        bs.putStartCode(kExtensionStart);
        bs.putBits(4, kDisplayExtensionId);
        bs.putBits(3, static_cast<uint32_t>(video_format));
        bs.putBits(1, colour_description);
        n += 9;
        if (colour_description) {
            bs.putBits(8, colour_primaries);
            bs.putBits(8, transfer_characteristics);
            bs.putBits(8, matrix_coefficients);
            n += 3;
        }
        // A display size of 0 is replaced by the coded size in the output only; the field itself
        // stays 0.
        bs.putBits(14, static_cast<uint32_t>(display_horizontal_size ? display_horizontal_size : horizontal_size));
        bs.putBits(1, 1);
        bs.putBits(14, static_cast<uint32_t>(display_vertical_size ? display_vertical_size : vertical_size));
        // The sizes and their marker bit take 29 bits, so three padding bits complete the fourth
        // byte that was counted in n.
        bs.alignByte();
    }

    qkz_hdr::putZeros(bs, stuffingCount);
    return n + std::max(stuffingCount, 0);
}

int QKZ_Sequence::deserialize(const std::string& hex) {
    return deserializeChecked(hex, kSequenceStart,
                              "String to deserialize from does not start with a sequence start code.");
}

void QKZ_Sequence::serialize(std::string& out) { writeToHexString(out, writtenSize() + 16); }

// ---------------------------------------------------------------------------------------------
// Rates and sizes

int QKZ_Sequence::getBitRate() const {
    // The marker depends on the mpeg2 flag. 0x3FFFF means variable rate in an MPEG-1 header, but
    // in an MPEG-2 one it is an ordinary rate of 262143 x 400 = 104,857,200 bit/s.
    if (bit_rate == (mpeg2 ? kVariableRate2 : kVariableRate1)) return 0;
    // The product is formed in 64 bits because an int overflows from 5,368,710 units upward, well
    // inside the 30-bit field. Larger rates are reported as INT_MAX.
    const long long bps = static_cast<long long>(bit_rate) * 400;
    return static_cast<int>(std::clamp<long long>(bps, INT_MIN, INT_MAX));
}

void QKZ_Sequence::setBitRate(int value) {
    if (value == 0) {
        QKZ_PUSH_ERROR("Can't set Video bitrate to be 0", "Sequence", "setBitRate");
        // The marker is chosen by the present mpeg2 flag, so that flag has to be set before this
        // call. If it changes later, getBitRate takes the stored marker for a real rate.
        bit_rate = mpeg2 ? kVariableRate2 : kVariableRate1;
        return;
    }
    // The value is in units of 400 bit/s, not what getBitRate returns: 15000 here reads back as
    // 6,000,000.
    bit_rate = value;
}

double QKZ_Sequence::getFrameRate() const {
    if (frame_rate_code >= 1 && frame_rate_code <= 8) {
        const double rate = qkz_time::mpeg1FrameRates()[static_cast<size_t>(frame_rate_code - 1)].rate;
        if (frame_rate_extension_n == 0 && frame_rate_extension_d == 0) return rate;
        // Both extension codes are stored one less than their factor: a table rate of 30 with n =
        // 1 and d = 2 gives 30 x 2 / 3 = 20.
        return rate * (frame_rate_extension_n + 1) / (frame_rate_extension_d + 1);
    }
    // With a code outside 1 to 8 the rate is guessed from the picture height: 288 and 576 lines
    // are the usual heights of 25 Hz video.
    if (vertical_size == 288 || vertical_size == 576) return 25.0;
    // The cast rounds to float precision, so the result is not exactly equal to the double 30000.0
    // / 1001.0.
    return static_cast<float>(30000.0 / 1001.0);
}

void QKZ_Sequence::setFrameRate(float rate, bool mpeg2Rates) {
    const QKZ_FrameRateEntry& row = qkz_time::nearestFrameRateEntry(rate, mpeg2Rates);
    frame_rate_code = row.code;
    // getFrameRate applies the extension codes without looking at mpeg2, so codes left from an
    // earlier rate would distort the new one if they were not zeroed.
    frame_rate_extension_n = mpeg2Rates ? row.extension_n : 0;
    frame_rate_extension_d = mpeg2Rates ? row.extension_d : 0;
}

int QKZ_Sequence::setChromaFormat(int code) {
    chroma_format = code;
    // 0x85 is the value that levelBufferUnits treats as 4:2:2 profile, main level. Other chroma
    // codes leave the profile byte alone, and the mpeg2 flag is not touched for any code.
    if (code == 2) profile_and_level_indication = 0x85;
    return 0;
}

int QKZ_Sequence::codedHeight() const {
    if (isProgressive()) return (vertical_size + 15) / 16 * 16;
    // Each field of an interlaced frame needs whole rows of 16-line macroblocks, so the frame
    // needs a multiple of 32. 720 lines become 736 here, but stay 720 when progressive.
    return (vertical_size + 31) / 32 * 32;
}

// A width of 1366 becomes 1376, which is 86 macroblocks.
int QKZ_Sequence::codedWidth() const { return (horizontal_size + 15) / 16 * 16; }

// ---------------------------------------------------------------------------------------------
// Comparison

bool QKZ_Sequence::sameParameters(const QKZ_Sequence& other) const {
    // A header that is not valid equals nothing, not even itself, so operator!= is true for it.
    if (!valid || !other.valid) return false;
    if (horizontal_size != other.horizontal_size || vertical_size != other.vertical_size ||
        aspect_ratio_information != other.aspect_ratio_information || frame_rate_code != other.frame_rate_code ||
        bit_rate != other.bit_rate || vbv_buffer_size != other.vbv_buffer_size ||
        constrained_parameters_flag != other.constrained_parameters_flag)
        return false;
    // From here on the left operand alone decides how far the comparison goes. An MPEG-1 header on
    // the left can match an MPEG-2 one on the right, and swapping the operands can change the
    // answer.
    if (!mpeg2) return true;
    if (profile_and_level_indication != other.profile_and_level_indication ||
        progressive_sequence != other.progressive_sequence || chroma_format != other.chroma_format ||
        low_delay != other.low_delay)
        return false;
    if (!hasDisplayExtension) return true;
    if (video_format != other.video_format || colour_description != other.colour_description ||
        display_horizontal_size != other.display_horizontal_size ||
        display_vertical_size != other.display_vertical_size)
        return false;
    // The colour_description flags are known to be equal at this point, so testing one side is
    // enough.
    if (colour_description &&
        (colour_primaries != other.colour_primaries || transfer_characteristics != other.transfer_characteristics ||
         matrix_coefficients != other.matrix_coefficients))
        return false;
    return true;
}

bool QKZ_Sequence::operator==(const QKZ_Sequence& other) const {
    if (!sameParameters(other)) return false;
    if (load_intra_quantiser_matrix != other.load_intra_quantiser_matrix ||
        load_non_intra_quantiser_matrix != other.load_non_intra_quantiser_matrix)
        return false;
    // A matrix that is not loaded may hold leftover bytes from an earlier assignment, so it is
    // compared only when the flag is set. The flags are already known to match.
    if (load_intra_quantiser_matrix &&
        std::memcmp(intra_quantiser_matrix, other.intra_quantiser_matrix, sizeof intra_quantiser_matrix) != 0)
        return false;
    if (load_non_intra_quantiser_matrix &&
        std::memcmp(non_intra_quantiser_matrix, other.non_intra_quantiser_matrix,
                    sizeof non_intra_quantiser_matrix) != 0)
        return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names

int levelBufferUnits(int indication) {
    // The two 4:2:2 codes are matched whole, because their low digits do not follow the level
    // numbering used further down.
    switch (indication) {
        case 0x85: return 576;   // 4:2:2 profile, main level
        case 0x82: return 2880;  // 4:2:2 profile, high level
        default: break;
    }
    // Without this test another code with the top bit set, such as 0x8A, would be taken for a low
    // level by its last digit.
    if (indication & 0x80) return 0;
    // The mask drops the profile bits: 0x48 leaves 8 and gives 112. A result of 0 means that the
    // table has no entry for the level.
    switch (indication & 0x0F) {
        case 10: return 29;   // low level
        case 8: return 112;   // main level
        case 6: return 448;   // high-1440 level
        case 4: return 597;   // high level
        default: return 0;
    }
}

const char* chromaFormatName(int code) {
    switch (code) {
        case QKZ_CHROMA_420: return "4:2:0";
        case QKZ_CHROMA_422: return "4:2:2";
        case QKZ_CHROMA_444: return "4:4:4";
        default: return "UNKNOWN";
    }
}

std::string aspectRatioName(int code, bool mpeg2) {
    static const char* const kMpeg2[] = {"Forbidden", "1.0", "3/4", "9/16", "1/2.21"};
    static const char* const kMpeg1[] = {"Forbidden",
                                         "1.0",
                                         "0.6735",
                                         "0.7031 16:9 625 line",
                                         "0.7615",
                                         "0.8055",
                                         "0.8437 16:9 525 line",
                                         "0.8935",
                                         "0.9157 CCIR601 625 line",
                                         "0.9815",
                                         "1.0255",
                                         "1.0695",
                                         "1.0950 CCIR601 525 line",
                                         "1.1575",
                                         "1.2015"};
    // The upper bounds here and on the next test are the last indexes of the two tables and must
    // move with them.
    if (mpeg2 && code >= 0 && code <= 4) return kMpeg2[code];
    if (!mpeg2 && code >= 0 && code <= 14) return kMpeg1[code];
    char text[32];
    // The cast prints a negative code as its unsigned bit pattern, so -1 ends in ffffffff. Even
    // eight digits fit in the 32 characters, and the text is copied into the returned string
    // before the array goes away.
    std::snprintf(text, sizeof text, "Reserved 0x%x", static_cast<unsigned>(code));
    return text;
}

const char* QKZ_Sequence::videoFormatName(int code) {
    static const char* const kNames[] = {"Component", "PAL", "NTSC", "SECAM", "MAC", "Unspecified"};
    // A three-bit field can also hold 6 and 7, which fall outside the table and are answered with
    // "Reserved".
    return code >= 0 && code <= 5 ? kNames[code] : "Reserved";
}

const char* QKZ_Sequence::colourPrimariesName(int code) {
    static const char* const kNames[] = {"Forbidden",
                                         "ITU-R BT.709",
                                         "Unspecified",
                                         "Reserved",
                                         "ITU-R BT.470-2 System M",
                                         "ITU-R BT.470-2 System B, G",
                                         "SMPTE 170M",
                                         "SMPTE 240M (1987)"};
    return code >= 0 && code <= 7 ? kNames[code] : "Reserved";
}

// Transfer characteristics share the table of colour primaries, so a name changed there changes
// here too.
const char* QKZ_Sequence::transferCharacteristicsName(int code) { return colourPrimariesName(code); }

const char* QKZ_Sequence::matrixCoefficientsName(int code) {
    // Differs from the colour primaries table only at code 4, which is why it has a table of its
    // own.
    static const char* const kNames[] = {"Forbidden",
                                         "ITU-R BT.709",
                                         "Unspecified",
                                         "Reserved",
                                         "FCC",
                                         "ITU-R BT.470-2 System B, G",
                                         "SMPTE 170M",
                                         "SMPTE 240M (1987)"};
    return code >= 0 && code <= 7 ? kNames[code] : "Reserved";
}

// ---------------------------------------------------------------------------------------------
// Display size

namespace {
float displayRatio(int aspectCode) {
    switch (aspectCode) {
        case 2: return 4.0f / 3.0f;
        case 3: return 16.0f / 9.0f;
        // Serves code 4, but would answer any other code as well, so callers ask widensToAspect
        // first.
        default: return 2.21f;
    }
}
// The codes are taken in their MPEG-2 meaning. Code 1, square samples, needs no change of shape
// and is left out.
bool widensToAspect(int aspectCode, bool keepAspect) { return keepAspect && aspectCode >= 2 && aspectCode <= 4; }
}  // namespace

int computeDisplayWidth(int width, int height, int aspectCode, bool keepAspect, float zoom) {
    if (widensToAspect(aspectCode, keepAspect)) {
        const float r = displayRatio(aspectCode);
        // The width grows only if the picture is too narrow for its ratio. 720x576 at 16:9 would
        // need just 405 lines for its width, so the width becomes 576 x 16 / 9 = 1024. Rounding
        // before the comparison leaves near matches alone: 853x480 gives 479.8, taken as 480, and
        // keeps its width.
        if (roundHalfUp(static_cast<float>(width) / r) < height)
            return roundHalfUp(static_cast<float>(height) * r * zoom);
    }
    return roundHalfUp(static_cast<float>(width) * zoom);
}

int computeDisplayHeight(int width, int height, int aspectCode, bool keepAspect, float zoom) {
    if (widensToAspect(aspectCode, keepAspect)) {
        const float r = displayRatio(aspectCode);
        // The counterpart for pictures that are too wide: 720x480 at 4:3 calls for a width of 640,
        // so the height becomes 540 while computeDisplayWidth keeps 720. Zoom plays no part in the
        // test and is multiplied in before the final rounding, so that the result is rounded once.
        if (roundHalfUp(static_cast<float>(height) * r) < width)
            return roundHalfUp(static_cast<float>(width) / r * zoom);
    }
    return roundHalfUp(static_cast<float>(height) * zoom);
}

bool videoSizeReadable(int width, int height) {
    // Both limits are inclusive and tied to their own direction: 1920x1152 passes, 1152x1920 does
    // not.
    return width <= kQkzMaxVideoWidth && height <= kQkzMaxVideoHeight;
}

std::string videoSizeRefusal(int width, int height) {
    // The limits are taken from the constants, so the message follows if they change; the level
    // named at the end is fixed text.
    return "The video is " + std::to_string(width) + "x" + std::to_string(height) + ", larger than " +
           std::to_string(kQkzMaxVideoWidth) + "x" + std::to_string(kQkzMaxVideoHeight) +
           ", the largest size this program reads (MPEG-2 High level).";
}
