/*
 * Parses and writes the group-of-pictures header, where reading keeps only the number of bytes
 * before the next start code and writing puts out that many zeros in their place.
 */
#include "decode/mpeg/video/GOP.h"

#include "decode/mpeg/HeaderBits.h"

namespace {
constexpr int kGOPStart = 0xB8;
}

QKZ_GOP::QKZ_GOP() = default;

QKZ_GOP::QKZ_GOP(int number, int subNumber, const QKZ_Offset& offset) : QKZ_Location(number, subNumber, offset) {}

QKZ_GOP::QKZ_GOP(const QKZ_GOP& other) = default;

// A field added to the class must be added here too: the defaulted copy constructor picks it up,
// this list does not.
QKZ_GOP& QKZ_GOP::operator=(const QKZ_GOP& other) {
    if (this == &other) return *this;
    QKZ_Location::operator=(other);
    QKZ_Layer::operator=(other);
    timeCode = other.timeCode;
    closed_gop = other.closed_gop;
    broken_link = other.broken_link;
    stuffingCount = other.stuffingCount;
    spare = other.spare;
    sequence = other.sequence;
    timeCodeSet = other.timeCodeSet;
    return *this;
}

QKZ_GOP::~QKZ_GOP() = default;

int QKZ_GOP::read(QKZ_RdBS& bs) {
    // The three prefix bytes are already consumed, so a whole header returns 5 plus the stuffing,
    // against the 8 of writtenSize().
    int count = bs.getByte() < 0 ? 0 : 1;  // the start-code value byte
    uint8_t h[4];
    count += qkz_hdr::fetch(bs, h, 4);
    qkz_hdr::Bits bits(h);
    timeCode = TimeCode::fromPacked(bits.get(25));  // sets the marker bit
    closed_gop = bits.flag();
    broken_link = bits.flag();
    valid = true;

    int passed = 0;
    const int code = bs.nextStartCodeCount(passed);
    if (code >= 0) {
        bs.ungetStartCode(code);
        // The count includes the start code just put back: 6 bytes passed means 2 of stuffing.
        stuffingCount = passed - 4;
    } else {
        stuffingCount = passed;
    }
    return count + stuffingCount;
}

int QKZ_GOP::write(QKZ_WtBS& bs) {
    bs.putStartCode(kGOPStart);
    bs.putBits(25, timeCode.wrap24().getValue());
    bs.putBits(1, closed_gop);
    bs.putBits(1, broken_link);
    // 25 + 1 + 1 = 27 bits, so five more fill the fourth byte.
    bs.alignByte();
    qkz_hdr::putZeros(bs, stuffingCount);
    return writtenSize();
}

int QKZ_GOP::deserialize(const std::string& hex) {
    return deserializeChecked(hex, kGOPStart, "String to deserialize from does not start with a GOP start code.");
}

void QKZ_GOP::serialize(std::string& out) { writeToHexString(out, writtenSize() + 16); }
