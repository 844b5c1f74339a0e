/*
 * Builds, parses and re-encodes KLV items, each held as one contiguous buffer of key, BER length
 * field and value. Constructors, read() and setLength() size the buffer from berLengthSize(), then
 * fill it and point the item's key into it. The value sits at the buffer's end, so code here finds
 * it as size minus valueLength. The two derived kinds let the base constructor lay out a zeroed
 * value and then write the stamp and payload into it.
 */
#include "edit/klv/KLVItem.h"

#include <algorithm>
#include <cstring>

#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

constexpr const char* kClass = "KLVItem";
// isKLVKeyNext() compares against the same four bytes as one big-endian word, so the two must stay
// in step.
constexpr uint8_t kPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};
constexpr int kLabelCategory = 4;

bool isLabelKey(const uint8_t* key) { return key[4] == kLabelCategory; }

// The BER length field of n into out (berLengthSize(n) bytes).
void putBerLength(uint8_t* out, int64_t n) {
    const int size = berLengthSize(n);
    if (size == 1) {
        out[0] = uint8_t(n);
        return;
    }
    // Long form: the first byte counts the length bytes that follow, which are filled from the
    // last backwards. For n = 300 the size is 3 and the bytes are 82 01 2C.
    out[0] = uint8_t(0x80 | (size - 1));
    for (int i = size - 1; i >= 1; --i, n >>= 8) out[i] = uint8_t(n & 0xFF);
}

}  // namespace

QKZ_KLVKey::QKZ_KLVKey() : owned(std::make_unique<uint8_t[]>(kQkzKLVKeyBytes)) {
    std::memcpy(owned.get(), kPrefix, 4);
    bytes = owned.get();
}

QKZ_KLVKey::QKZ_KLVKey(const uint8_t* b) : bytes(b) {}

// An owned key is copied deeply so that bytes points into this object's own array. A borrowed key
// copies just the pointer and stays bound to the lifetime of the same outside bytes.
QKZ_KLVKey::QKZ_KLVKey(const QKZ_KLVKey& other) : bytes(other.bytes) {
    if (other.owned) {
        owned = std::make_unique<uint8_t[]>(kQkzKLVKeyBytes);
        std::memcpy(owned.get(), other.owned.get(), kQkzKLVKeyBytes);
        bytes = owned.get();
    }
}

QKZ_KLVKey& QKZ_KLVKey::operator=(const QKZ_KLVKey& other) {
    if (this == &other) return *this;
    if (other.owned) {
        // The copy is complete before the old array is released, so a failed allocation leaves
        // this key unchanged.
        auto copy = std::make_unique<uint8_t[]>(kQkzKLVKeyBytes);
        std::memcpy(copy.get(), other.owned.get(), kQkzKLVKeyBytes);
        owned = std::move(copy);
        bytes = owned.get();
    } else {
        owned.reset();
        bytes = other.bytes;
    }
    return *this;
}

QKZ_KLVKey::~QKZ_KLVKey() = default;

QKZ_KLVKey QKZ_KLVKey::makeLabel(const uint8_t four[4], const uint8_t* eight) {
    QKZ_KLVKey k;
    std::memcpy(k.owned.get() + 4, four, 4);
    if (eight) std::memcpy(k.owned.get() + 8, eight, 8);
    return k;
}

bool QKZ_KLVKey::operator==(const QKZ_KLVKey& other) const {
    return std::memcmp(bytes, other.bytes, kQkzKLVKeyBytes) == 0;
}

QKZ_KLVItem::QKZ_KLVItem() {
    allocate(kQkzKLVKeyBytes);
    std::memcpy(buffer.get(), kPrefix, 4);
    key = QKZ_KLVKey(buffer.get());
}

// A label key drops both the length field and any value passed in. Otherwise a length of 300 gives
// 16 + 3 + 300 = 319 bytes, with the value at offset 19.
QKZ_KLVItem::QKZ_KLVItem(const QKZ_KLVKey& k, int length, const uint8_t* value) {
    length = std::max(length, 0);
    const bool label = isLabelKey(k.data());
    const int field = label ? 0 : berLengthSize(length);
    if (label) length = 0;
    allocate(kQkzKLVKeyBytes + field + length);
    std::memcpy(buffer.get(), k.data(), kQkzKLVKeyBytes);
    // The key borrows from buffer, so it must be set again whenever buffer is replaced; otherwise
    // it would point at freed memory.
    key = QKZ_KLVKey(buffer.get());
    if (!label) putBerLength(buffer.get() + kQkzKLVKeyBytes, length);
    valueLength = length;
    if (value && length > 0) std::memcpy(buffer.get() + size - length, value, size_t(length));
    empty = false;
}

QKZ_KLVItem::~QKZ_KLVItem() = default;

// The new buffer is zero-filled and the old contents are lost, which is why a value left unset
// reads as zeros.
void QKZ_KLVItem::allocate(int bytes) {
    buffer = std::make_unique<uint8_t[]>(size_t(bytes));
    size = bytes;
}

void QKZ_KLVItem::clear() {
    valueLength = 0;
    empty = true;
}

int QKZ_KLVItem::read(QKZ_BSBufferReader& in) {
    clear();
    uint8_t head[kQkzKLVKeyBytes + 5];
    if (in.getBytes(head, kQkzKLVKeyBytes) < kQkzKLVKeyBytes) {
        QKZ_PUSH_WARNING("KLV data stream terminates prematurely.", kClass, "read");
        return 0;
    }
    if (std::memcmp(head, kPrefix, 4) != 0) {
        QKZ_PUSH_ERROR("Data is not KLV", kClass, "read");
        return 0;
    }
    int field = 0;
    int64_t length = 0;
    if (!isLabelKey(head)) {
        const int b = in.getByte();
        if (b < 0) {
            // The end right after the key: an item without value.
            length = 0;
        } else if (b < 0x80) {
            length = b;
        } else {
            const int n = b & 0x7F;
            // A count of 0 (byte 0x80) gives no length at all, and more than 4 bytes is refused
            // before any of them is read.
            if (n < 1 || n > 4) {
                QKZ_PUSH_WARNING("Damaged KLV item skipped.", kClass, "read");
                return 0;
            }
            bool ended = false;
            for (int i = 0; i < n; ++i) {
                const int c = in.getByte();
                if (c < 0) {
                    ended = true;
                    break;
                }
                // Four bytes can reach 0xFFFFFFFF, which needs the 64-bit type; the limit below is
                // checked before the length is narrowed to int.
                length = length << 8 | c;
            }
            if (ended) length = 0;
            if (length > kMaxValueBytes) {
                QKZ_PUSH_WARNING("Damaged KLV item skipped.", kClass, "read");
                return 0;
            }
        }
        // The length is stored again in its shortest form, so the item can be smaller than the
        // input consumed: 83 00 00 05 becomes 05, and the total is 22 although 25 bytes were read.
        field = berLengthSize(length);
    }
    const int total = kQkzKLVKeyBytes + field + int(length);
    allocate(total);
    std::memcpy(buffer.get(), head, kQkzKLVKeyBytes);
    if (field > 0) putBerLength(buffer.get() + kQkzKLVKeyBytes, length);
    key = QKZ_KLVKey(buffer.get());
    if (length > 0 && in.getBytes(buffer.get() + kQkzKLVKeyBytes + field, int(length)) < int(length)) {
        QKZ_PUSH_WARNING("KLV data stream terminates prematurely.", kClass, "read");
        // Falls back to the bare key, so no partly filled value remains; empty is still true from
        // clear().
        allocate(kQkzKLVKeyBytes);
        std::memcpy(buffer.get(), head, kQkzKLVKeyBytes);
        key = QKZ_KLVKey(buffer.get());
        return 0;
    }
    valueLength = int(length);
    empty = false;
    return total;
}

int QKZ_KLVItem::write(QKZ_BSBufferWriter& out) const {
    if (size <= 0) return 0;
    out.putBytes(buffer.get(), size);
    return size;
}

void QKZ_KLVItem::setLength(int n) {
    n = std::max(n, 0);
    if (isLabelKey(buffer.get())) return;
    const int field = berLengthSize(n);
    const int total = kQkzKLVKeyBytes + field + n;
    auto grown = std::make_unique<uint8_t[]>(size_t(total));
    std::memcpy(grown.get(), buffer.get(), kQkzKLVKeyBytes);
    const int keep = std::min(valueLength, n);
    // The value's offset moves when the length field changes size: going from 100 to 200 bytes
    // shifts it from 17 to 18. Both offsets are therefore counted from the ends of their buffers.
    if (keep > 0) std::memcpy(grown.get() + total - n, buffer.get() + size - valueLength, size_t(keep));
    putBerLength(grown.get() + kQkzKLVKeyBytes, n);
    buffer = std::move(grown);
    size = total;
    key = QKZ_KLVKey(buffer.get());
    valueLength = n;
}

const uint8_t QKZ_TSKLVItem::kKey[kQkzKLVKeyBytes] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01,
                                                    0x10, 'Q',  'K',  'Z',  'P',  'T',  'S',  0x00};
const uint8_t QKZ_WrpKLVItem::kKey[kQkzKLVKeyBytes] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x01, 0x01, 0x01,
                                                     0x10, 'Q',  'K',  'Z',  'W',  'R',  'P',  0x00};

QKZ_TSKLVItem::QKZ_TSKLVItem(uint64_t pts) : QKZ_KLVItem(QKZ_KLVKey(kKey), 8, nullptr) { setTimeStamp(pts); }

// Overwrites the last 8 bytes of the buffer, so the value must be at least 8 bytes long.
void QKZ_TSKLVItem::setTimeStamp(uint64_t pts) {
    uint8_t* v = buffer.get() + size - 8;
    for (int i = 7; i >= 0; --i, pts >>= 8) v[i] = uint8_t(pts & 0xFF);
}

QKZ_WrpKLVItem::QKZ_WrpKLVItem() : QKZ_KLVItem(QKZ_KLVKey(kKey), 25, nullptr) {
    QKZ_TSKLVItem stamp(0);
    std::memcpy(buffer.get() + size - 25, stamp.bytes(), 25);
}

QKZ_WrpKLVItem::QKZ_WrpKLVItem(uint64_t pts, const uint8_t* data, int n)
    : QKZ_KLVItem(QKZ_KLVKey(kKey), 25 + std::max(n, 0), nullptr) {
    QKZ_TSKLVItem stamp(pts);
    uint8_t* v = buffer.get() + size - valueLength;
    // Copies the complete stamp item, 16 key bytes, 1 length byte and 8 stamp bytes, so the
    // payload starts 25 bytes into the value.
    std::memcpy(v, stamp.bytes(), 25);
    if (data && n > 0) std::memcpy(v + 25, data, size_t(n));
}

int berLengthSize(int64_t n) {
    if (n < 128) return 1;
    if (n <= 0xFF) return 2;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFF) return 4;
    return 5;
}

// Goes by the length byte actually stored: 0x82 gives 16 + 1 + 2 = 19.
int klvValueStart(const uint8_t* item) {
    if (isLabelKey(item)) return kQkzKLVKeyBytes;
    const uint8_t b = item[kQkzKLVKeyBytes];
    return kQkzKLVKeyBytes + 1 + (b < 0x80 ? 0 : (b & 0x7F));
}

bool isKLVKeyNext(QKZ_BSBufferReader& in) {
    // A peek at whole bytes: bytes missing at the end of data never complete the prefix.
    in.alignToByte();
    return in.peekBits(32) == 0x060E2B34u;
}

bool isWrappedItem(const QKZ_KLVItem& item) {
    // The size test comes first so that the comparison never reads past a short buffer.
    return item.getSize() >= kQkzKLVKeyBytes && std::memcmp(item.bytes(), QKZ_WrpKLVItem::kKey, kQkzKLVKeyBytes) == 0;
}

// Has no size to check, so the caller must ensure 16 readable bytes; fill() tests for a value of
// at least 25 first.
bool isTimeStampItemAt(const uint8_t* bytes) { return std::memcmp(bytes, QKZ_TSKLVItem::kKey, kQkzKLVKeyBytes) == 0; }

uint64_t timeStampOfItemAt(const uint8_t* bytes) {
    uint64_t v = 0;
    // The stamp starts at 17, after the key and a one-byte length. All 64 bits are returned;
    // fill() masks them to 33.
    for (int i = 17; i < 25; ++i) v = v << 8 | bytes[i];
    return v;
}
