/*
 * Reads a picture header with the extensions and user data behind it, and writes it again. Reading
 * puts known values into fields and records the order of the following blocks in blocks_, with the
 * zero bytes found before each; writing walks that list, so edited fields appear in their old
 * places. stuffingCount holds the total of those zeros. r_size and f are derived from f_codes and
 * need updateMotionRanges after each change to it. writeHeader produces a separate header for
 * skipped pictures.
 */
#include "decode/mpeg/video/Picture.h"

#include <algorithm>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/HeaderBits.h"
#include "decode/mpeg/video/Sequence.h"

namespace {

constexpr int kPictureStart = 0x00;
constexpr int kUserDataStart = 0xB2;
constexpr int kExtensionStart = 0xB5;
constexpr int kCodingExtensionId = 8;
// An extension body longer than this is damage; the rest of it is passed over as stray bytes.
constexpr size_t kMaxRawBlock = 1u << 20;

bool isPredicted(int type) { return type == QKZ_PICTURE_P || type == QKZ_PICTURE_B; }

// Reads the body of an extension up to the next start code, appending it to `out`, and puts the
// bytes 00 00 01 of that start code back. Zero bytes beyond two in front of the start code are
// not part of the body: their count is returned through `extraZeros`. Returns the bytes taken
// from the stream and kept there (body and extra zeros).
int readRawBody(QKZ_RdBS& bs, std::vector<uint8_t>& out, int& extraZeros) {
    extraZeros = 0;
    int taken = 0;
    int zeros = 0;
    for (;;) {
        // At the limit the body ends without a start code, and what was read so far is kept.
        if (out.size() >= kMaxRawBlock) return taken;
        const int b = bs.getByte();
        if (b < 0) return taken;
        // For the bytes AB 00 00 00 01, three zeros have been stored when 01 arrives. The body
        // keeps AB, one zero is reported as extra, and the result is 2, since the other two zeros
        // go back to the stream.
        if (b == 0x01 && zeros >= 2) {
            // Bytes go back in reverse, so that the next read sees 00 00 01.
            bs.ungetByte(0x01);
            bs.ungetByte(0x00);
            bs.ungetByte(0x00);
            out.erase(out.end() - zeros, out.end());
            extraZeros = zeros - 2;
            return taken - 2;
        }
        out.push_back(static_cast<uint8_t>(b));
        ++taken;
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

}  // namespace

QKZ_Picture::QKZ_Picture() { clear(); }

// Copies the header values, while the macroblocks come along only on request. The copy counts as
// not decoded, and macroblocksRead turns true only if the source had its macroblocks and copying
// them succeeded.
QKZ_Picture::QKZ_Picture(const QKZ_Picture& other, bool copyMacroblocks)
    : QKZ_Location(other),
      QKZ_Layer(other),
      temporal_reference(other.temporal_reference),
      picture_coding_type(other.picture_coding_type),
      vbv_delay(other.vbv_delay),
      full_pel_forward_vector(other.full_pel_forward_vector),
      forward_f_code(other.forward_f_code),
      full_pel_backward_vector(other.full_pel_backward_vector),
      backward_f_code(other.backward_f_code),
      mpeg2(other.mpeg2),
      f_codes(other.f_codes),
      codingFlags(other.codingFlags),
      compositeDisplay(other.compositeDisplay),
      userData(other.userData),
      codedWidth(other.codedWidth),
      codedHeight(other.codedHeight),
      sequence(other.sequence),
      backwardRefNumber(other.backwardRefNumber),
      forwardRefNumber(other.forwardRefNumber),
      refFlag(other.refFlag),
      macroblocksAcross(other.macroblocksAcross),
      macroblocksDown(other.macroblocksDown),
      macroblockCount(other.macroblockCount),
      blocksPerMacroblock(other.blocksPerMacroblock),
      macroblocksRead(false),
      stuffingCount(other.stuffingCount),
      headerBits(other.headerBits),
      decoded(false),
      temporalReferenceChanged(other.temporalReferenceChanged),
      blocks_(other.blocks_) {
    // The derived ranges are not in the initializer list; they are rebuilt from the copied
    // f_codes.
    updateMotionRanges();
    if (copyMacroblocks && other.macroblocksRead && pictureData.copyFrom(other.pictureData, this))
        macroblocksRead = true;
}

QKZ_Picture::~QKZ_Picture() = default;

// Resets the header fields but leaves the coded size and macroblock counts alone. f_codes has to
// be set before updateMotionRanges runs.
void QKZ_Picture::clear() {
    temporal_reference = -1;
    sequence = nullptr;
    picture_coding_type = 0;
    decoded = false;
    macroblocksRead = false;
    headerBits = 0;
    vbv_delay = 0;
    full_pel_forward_vector = false;
    full_pel_backward_vector = false;
    forward_f_code = 7;
    backward_f_code = 7;
    mpeg2 = false;
    f_codes = 0xFFFF;
    updateMotionRanges();
    backwardRefNumber = 0;
    forwardRefNumber = 0;
    refFlag = false;
    stuffingCount = 0;
    valid = false;
    codingFlags = 0x0F02;
    compositeDisplay = 0;
    temporalReferenceChanged = false;
    blocks_.clear();
}

void QKZ_Picture::updateMotionRanges() {
    for (int i = 0; i < 4; ++i) {
        // The four codes sit in one 16-bit value, forward pair first, from the top nibble down.
        // 0x3311 gives r_size 2, 2, 0, 0 and f 4, 4, 1, 1.
        const int code = (f_codes >> (12 - 4 * i)) & 0xF;
        // f_code 0 is forbidden; it is taken as the smallest range instead of a negative shift.
        r_size[i] = std::max(code - 1, 0);
        f[i] = 1 << r_size[i];
    }
}

// A null sequence is stored as such, and the coded size of the former one stays.
void QKZ_Picture::setSequence(const QKZ_Sequence* seq) {
    sequence = seq;
    if (!seq) return;
    codedWidth = seq->codedWidth();
    codedHeight = seq->codedHeight();
}

// Four luminance blocks plus 2, 4 or 8 chrominance blocks; an unexpected count is taken as 4:2:0.
int QKZ_Picture::chromaFormatOfBlocks() const {
    switch (blocksPerMacroblock) {
        case 8: return QKZ_CHROMA_422;
        case 12: return QKZ_CHROMA_444;
        default: return QKZ_CHROMA_420;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

int QKZ_Picture::read(QKZ_RdBS& bs) {
    // Expects the stream to stand on the value byte of the picture start code. The returned count
    // begins with that byte, so the 00 00 01 before it is not included.
    userData.length = 0;
    blocks_.clear();
    mpeg2 = false;
    temporalReferenceChanged = false;
    stuffingCount = 0;

    int count = bs.getByte() < 0 ? 0 : 1;  // the start-code value byte
    uint8_t h[5];
    // These four bytes hold 29 bits of fields. P needs 4 bits more and B needs 8, 37 in all, so
    // one further byte serves both.
    count += qkz_hdr::fetch(bs, h, 4);
    qkz_hdr::Bits bits(h);
    temporal_reference = static_cast<int>(bits.get(10));
    picture_coding_type = static_cast<int>(bits.get(3));
    if (picture_coding_type < QKZ_PICTURE_I || picture_coding_type > QKZ_PICTURE_D) picture_coding_type = 0;
    vbv_delay = static_cast<int>(bits.get(16));
    if (isPredicted(picture_coding_type)) {
        count += qkz_hdr::fetch(bs, h + 4, 1);
        full_pel_forward_vector = bits.flag();
        forward_f_code = static_cast<uint8_t>(bits.get(3));
        if (picture_coding_type == QKZ_PICTURE_B) {
            full_pel_backward_vector = bits.flag();
            backward_f_code = static_cast<uint8_t>(bits.get(3));
        }
    }
    // A header code applies to both components of its direction: forward 2 and backward 7 give
    // 0x2277. A coding extension read below replaces the whole value.
    f_codes = static_cast<uint16_t>((forward_f_code << 12) | (forward_f_code << 8) | (backward_f_code << 4) |
                                    backward_f_code);

    int stray = 0;          // zero bytes in front of the next block
    int userDataSlot = -1;  // block that stands for the `userData` field
    bool first = true;
    for (;;) {
        int passed = 0;
        const int code = bs.nextStartCodeCount(passed);
        // No further start code: the bytes passed over still count as read and as stray.
        if (code < 0) {
            count += passed;
            stray += passed;
            break;
        }
        count += passed;
        // The number passed includes the four bytes of the start code itself.
        stray += passed - 4;
        const bool firstCode = first;
        first = false;

        if (code == kExtensionStart) {
            uint8_t e[7];
            const int idBytes = qkz_hdr::fetch(bs, e, 1);
            count += idBytes;
            if (idBytes == 0) continue;  // the next search reports the end of the data
            // Taken apart only when it is the first start code after the header; the same id
            // further on is kept as raw bytes.
            if (firstCode && (e[0] >> 4) == kCodingExtensionId) {
                // Id, f codes and flags take 34 bits, hence five bytes with the one already read.
                // The flags must be known before the next step, since they tell whether 20 more
                // bits, in two more bytes, follow.
                count += qkz_hdr::fetch(bs, e + 1, 4);
                qkz_hdr::Bits x(e);
                x.skip(4);
                mpeg2 = true;
                f_codes = static_cast<uint16_t>(x.get(16));
                codingFlags = static_cast<uint16_t>(x.get(14));
                if (codingFlags & kCompositeDisplayFlag) {
                    count += qkz_hdr::fetch(bs, e + 5, 2);
                    compositeDisplay = static_cast<int>(x.get(20));
                }
                HeaderBlock block;
                // The block marks only the place. Its values live in the fields, so a change to
                // them is seen when writing.
                block.kind = HeaderBlock::CodingExtension;
                block.strayBefore = stray;
                blocks_.push_back(std::move(block));
                stray = 0;
            } else {
                // Any other extension (quantiser matrix, picture display, copyright, ...) is
                // kept as it stands.
                HeaderBlock block;
                block.kind = HeaderBlock::Raw;
                block.strayBefore = stray;
                // The start code and the first body byte have already left the stream; putting
                // them in front makes the block complete for writing.
                block.bytes = {0x00, 0x00, 0x01, static_cast<uint8_t>(code), e[0]};
                int extraZeros = 0;
                count += readRawBody(bs, block.bytes, extraZeros);
                blocks_.push_back(std::move(block));
                // Zeros behind this body belong in front of the next block.
                stray = extraZeros;
            }
        } else if (code == kUserDataStart) {
            // An earlier block gives up the slot and is kept as it stands.
            if (userDataSlot >= 0) {
                // userData holds a single block, so the earlier content has to be copied out
                // before the read below overwrites it. The order in blocks_ does not change.
                HeaderBlock& earlier = blocks_[static_cast<size_t>(userDataSlot)];
                earlier.kind = HeaderBlock::Raw;
                earlier.bytes = {0x00, 0x00, 0x01, static_cast<uint8_t>(kUserDataStart)};
                earlier.bytes.insert(earlier.bytes.end(), userData.data(), userData.data() + userData.length);
            }
            // The value byte goes back because userData.read starts on it.
            bs.ungetByte(kUserDataStart);
            count += userData.read(bs);
            HeaderBlock block;
            block.kind = HeaderBlock::UserDataSlot;
            block.strayBefore = stray;
            blocks_.push_back(std::move(block));
            // An index stays valid when blocks_ grows, where a pointer would not.
            userDataSlot = static_cast<int>(blocks_.size()) - 1;
            stray = 0;
        } else {
            // Any other start code ends the header and is left for the next reader, so its four
            // bytes are taken off the count.
            bs.ungetStartCode(code);
            count -= 4;
            break;
        }
    }

    // The zeros after the last block have no block to hold them; write finds them again as the
    // difference between this total and strayInFront.
    stuffingCount = strayInFront() + stray;
    updateMotionRanges();
    headerBits = count * 8;
    valid = true;
    macroblocksRead = false;
    decoded = false;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Writing

int QKZ_Picture::strayInFront() const {
    int sum = 0;
    for (const HeaderBlock& block : blocks_) sum += block.strayBefore;
    return sum;
}

uint16_t QKZ_Picture::flagsForWriting() const {
    // The 4:2:0 bit is worked out anew instead of taken from what was read: it is set only for a
    // progressive frame in a 4:2:0 sequence, and stays clear without a sequence.
    uint16_t flags = static_cast<uint16_t>(codingFlags & 0x3FFF & ~kChroma420Type);
    if ((flags & kProgressiveFrame) && sequence && sequence->chroma_format == QKZ_CHROMA_420) flags |= kChroma420Type;
    return flags;
}

// Returns the size with the start code: 4 bytes plus 34 bits rounded up to 5 make 9; with
// composite display, 54 bits take 7 bytes and make 11.
int QKZ_Picture::writeCodingExtension(QKZ_WtBS& bs, uint16_t flags) const {
    bs.putStartCode(kExtensionStart);
    bs.putBits(4, kCodingExtensionId);
    bs.putBits(16, f_codes);
    bs.putBits(14, flags);
    if (flags & kCompositeDisplayFlag) {
        bs.putBits(20, static_cast<uint32_t>(compositeDisplay));
        bs.alignByte();
        return 11;
    }
    bs.alignByte();
    return 9;
}

namespace {
// Picture start code, temporal_reference, picture_coding_type, vbv_delay, the f_code fields of P
// and B pictures and extra_bit_picture; returns the bytes.
int writePictureHeaderBits(QKZ_WtBS& bs, int temporalReference, int type, int vbvDelay, bool fullPelForward,
                           int forwardCode, bool fullPelBackward, int backwardCode) {
    bs.putStartCode(kPictureStart);
    bs.putBits(10, static_cast<uint32_t>(temporalReference));
    bs.putBits(3, static_cast<uint32_t>(type >= QKZ_PICTURE_I && type <= QKZ_PICTURE_D ? type : 0));
    bs.putBits(16, static_cast<uint32_t>(vbvDelay));
    int bits = 32 + 29;
    if (isPredicted(type)) {
        bs.putBits(1, fullPelForward);
        bs.putBits(3, static_cast<uint32_t>(forwardCode));
        bits += 4;
        if (type == QKZ_PICTURE_B) {
            bs.putBits(1, fullPelBackward);
            bs.putBits(3, static_cast<uint32_t>(backwardCode));
            bits += 4;
        }
    }
    bs.putBits(1, 0);  // extra_bit_picture
    bits += 1;
    bs.alignByte();
    return (bits + 7) / 8;
}
}  // namespace

// Has to mirror write step by step; a change to what is written must be made here too. The byte
// that write may count for alignment is not included.
int QKZ_Picture::writtenSize() const {
    int n = isPredicted(picture_coding_type) ? 9 : 8;
    const int extension = (codingFlags & kCompositeDisplayFlag) ? 11 : 9;
    bool hasExtensionBlock = false;
    for (const HeaderBlock& block : blocks_) {
        if (block.kind == HeaderBlock::CodingExtension) {
            hasExtensionBlock = true;
            if (mpeg2) n += extension;
        } else if (block.kind == HeaderBlock::Raw) {
            n += static_cast<int>(block.bytes.size());
        }
    }
    if (mpeg2 && !hasExtensionBlock) n += extension;
    // write puts out the zeros before the blocks and then whatever stuffingCount has beyond them,
    // which adds up to the larger of the two.
    n += std::max(stuffingCount, strayInFront());
    if (userData.length > 0) n += userData.length + 4;
    return n;
}

int QKZ_Picture::write(QKZ_WtBS& bs) {
    int n = bs.alignByte() > 0 ? 1 : 0;
    n += writePictureHeaderBits(bs, temporal_reference, picture_coding_type, vbv_delay, full_pel_forward_vector,
                                forward_f_code, full_pel_backward_vector, backward_f_code);
    const uint16_t flags = flagsForWriting();

    bool hasExtensionBlock = false;
    for (const HeaderBlock& block : blocks_) hasExtensionBlock |= block.kind == HeaderBlock::CodingExtension;
    // A picture made MPEG-2 by its user gets its extension right after the header.
    if (mpeg2 && !hasExtensionBlock) n += writeCodingExtension(bs, flags);

    bool userDataWritten = false;
    for (const HeaderBlock& block : blocks_) {
        // The zeros are written even if the block itself yields nothing, as with an extension
        // after mpeg2 was switched off.
        qkz_hdr::putZeros(bs, block.strayBefore);
        n += block.strayBefore;
        switch (block.kind) {
            case HeaderBlock::CodingExtension:
                if (mpeg2) n += writeCodingExtension(bs, flags);
                break;
            case HeaderBlock::Raw:
                if (!block.bytes.empty()) bs.putBytes(block.bytes.data(), static_cast<int>(block.bytes.size()));
                n += static_cast<int>(block.bytes.size());
                break;
            case HeaderBlock::UserDataSlot:
                if (userData.length > 0) n += userData.write(bs);
                userDataWritten = true;
                break;
        }
    }
    // With a stuffingCount of 5 and 2 zeros already written before blocks, 3 follow here.
    const int trailing = stuffingCount - strayInFront();
    qkz_hdr::putZeros(bs, trailing);
    if (trailing > 0) n += trailing;
    // User data given to a picture that was read without any has no slot and goes to the end.
    if (!userDataWritten && userData.length > 0) n += userData.write(bs);
    return n;
}

int QKZ_Picture::writeHeader(QKZ_WtBS& bs, int codingType, int temporalReference) {
    int type = codingType == QKZ_PICTURE_OWN_TYPE ? picture_coding_type : codingType;
    if (type == QKZ_PICTURE_I) type = QKZ_PICTURE_P;
    // Zero or a negative argument selects the picture's own temporal reference.
    const int tr = temporalReference > 0 ? temporalReference : temporal_reference;
    int n = writePictureHeaderBits(bs, tr, type, vbv_delay, false, 7, false, 7);
    if (mpeg2) {
        bs.putStartCode(kExtensionStart);
        bs.putBits(4, kCodingExtensionId);
        // Zero motion in the directions the skipped macroblocks use; f_codes of a type that
        // predicts nothing are unused and written as 15.
        uint32_t codes = 0xFFFF;
        if (type == QKZ_PICTURE_P) codes = 0x11FF;
        if (type == QKZ_PICTURE_B) codes = 0x1111;
        bs.putBits(16, codes);
        // Always a frame picture: the skipped slices that follow cover the whole frame.
        uint16_t flags = flagsForWriting();
        // Clears the two structure bits before setting them, so that a field picture's value
        // cannot mix with the new one.
        flags = static_cast<uint16_t>((flags & ~(3u << kPictureStructureShift)) |
                                      (unsigned(QKZ_STRUCTURE_FRAME) << kPictureStructureShift));
        bs.putBits(14, flags);
        n += 9;
        if (flags & kCompositeDisplayFlag) {
            bs.putBits(20, static_cast<uint32_t>(compositeDisplay));
            n += 2;
        }
        bs.alignByte();
    }
    return n;
}

int QKZ_Picture::deserialize(const std::string& hex) {
    return deserializeChecked(hex, kPictureStart,
                              "String to deserialize from does not start with a Picture start code.");
}

void QKZ_Picture::serialize(std::string& out) { writeToHexString(out, writtenSize() + 16); }
