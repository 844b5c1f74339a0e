/*
 * Holds the payload of one user_data block in a byte buffer the object owns, fills it from a
 * stream and writes it back. Reading stores byte by byte and doubles the buffer when it is full,
 * while copy assignment goes through assign, which replaces the buffer only when the bytes do not
 * fit. length is public, so copying, comparing and writing clamp it to the buffer before using it
 * as a byte count.
 */
#include "decode/mpeg/video/UserData.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kernel/BitStream.h"

namespace {
// A block never grows beyond this; a stream that holds more bytes without a start code is
// damaged, and the rest of it is left to the reader's next start-code search.
constexpr int kMaxCapacity = 1 << 30;
}  // namespace

QKZ_UserData::QKZ_UserData(int capacity)
    : buffer_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max(capacity, 1)))),
      capacity_(std::max(capacity, 1)) {}

// Members initialise in declaration order, so length is already clamped when buffer_ and capacity_
// are sized from it; declaring length after them would break this.
QKZ_UserData::QKZ_UserData(const QKZ_UserData& other)
    : position(other.position),
      length(std::clamp(other.length, 0, other.capacity_)),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max(length, 1)))),
      capacity_(std::max(length, 1)) {
    if (length > 0) std::memcpy(buffer_.get(), other.buffer_.get(), static_cast<size_t>(length));
}

QKZ_UserData& QKZ_UserData::operator=(const QKZ_UserData& other) {
    if (this == &other) return *this;
    const int n = std::clamp(other.length, 0, other.capacity_);
    assign(other.buffer_.get(), n);
    position = other.position;
    return *this;
}

QKZ_UserData::~QKZ_UserData() = default;

bool QKZ_UserData::operator==(const QKZ_UserData& other) const {
    const int a = std::clamp(length, 0, capacity_);
    const int b = std::clamp(other.length, 0, other.capacity_);
    return a == b && (a == 0 || std::memcmp(buffer_.get(), other.buffer_.get(), static_cast<size_t>(a)) == 0);
}

// needed may not exceed kMaxCapacity, or the doubling loop would not end; read checks this before
// it calls. A full 256-byte buffer asked for 257 becomes 512.
void QKZ_UserData::grow(int needed) {
    int capacity = capacity_;
    while (capacity < needed) capacity = capacity > kMaxCapacity / 2 ? kMaxCapacity : capacity * 2;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(capacity)]);
    if (length > 0) std::memcpy(bigger.get(), buffer_.get(), static_cast<size_t>(length));
    buffer_ = std::move(bigger);
    capacity_ = capacity;
}

void QKZ_UserData::assign(const uint8_t* bytes, int count) {
    if (count < 0) count = 0;
    if (capacity_ < count) {
        buffer_.reset(new uint8_t[static_cast<size_t>(count)]);
        capacity_ = count;
    }
    // memmove lets bytes point into this block's own buffer.
    if (count > 0) std::memmove(buffer_.get(), bytes, static_cast<size_t>(count));
    length = count;
}

int QKZ_UserData::read(QKZ_RdBS& bs) {
    position = static_cast<uint64_t>(bs.tell());
    bs.getByte();  // the value byte 0xB2
    length = 0;
    int zeros = 0;
    for (;;) {
        const int b = bs.getByte();
        if (b < 0) return length;
        if (b == 0x01 && zeros >= 2) {
            bs.ungetByte(0x01);
            bs.ungetByte(0x00);
            bs.ungetByte(0x00);
            // Both zeros of the prefix were already stored as data: 41 00 00 00 01 has stored four
            // bytes by now and keeps 41 00.
            length -= 2;
            return length;
        }
        if (length >= capacity_) {
            if (capacity_ >= kMaxCapacity) return length;
            grow(length + 1);
        }
        buffer_[static_cast<size_t>(length++)] = static_cast<uint8_t>(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

int QKZ_UserData::write(QKZ_WtBS& bs) const {
    bs.putStartCode(0xB2);
    const int n = std::clamp(length, 0, capacity_);
    if (n > 0) bs.putBytes(buffer_.get(), n);
    return n + 4;
}
