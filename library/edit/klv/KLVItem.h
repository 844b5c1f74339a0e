// KLV metadata items (SMPTE 336M): a 16-byte universal label as key, a BER length and the value.
//
// An item keeps its whole encoding (key, length field, value) in one buffer it owns: an item
// with an empty value is 17 bytes (key and the length byte 00), an item whose key is a label
// (category designator 4: no length, no value) is the 16 key bytes alone.
//
// Lengths use BER's short form below 128 and otherwise the long form 0x80 | n with n = 1 to 4
// bytes; values of more than kMaxValueBytes are not read (an item that claims more is damaged).
//
// The system's own kinds: the time-stamp item (key ..."QKZPTS"..., value 8 bytes: a 90 kHz
// presentation time, big-endian) and the wrapped item (key ..."QKZWRP"..., value a time-stamp
// item followed by the wrapped KLV data). The key letters are part of a file format.
#pragma once

#include <cstdint>
#include <memory>

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;

inline constexpr int kQkzKLVKeyBytes = 16;

class QKZ_KLVKey {
public:
    // 06 0E 2B 34 and twelve zero bytes, owned.
    QKZ_KLVKey();
    // Refers to 16 bytes the caller keeps alive (not owned).
    explicit QKZ_KLVKey(const uint8_t* bytes);
    QKZ_KLVKey(const QKZ_KLVKey& other);
    QKZ_KLVKey& operator=(const QKZ_KLVKey& other);
    ~QKZ_KLVKey();

    // An owned key: 06 0E 2B 34, the four bytes of `four`, the eight of `eight` (zeros when null).
    static QKZ_KLVKey makeLabel(const uint8_t four[4], const uint8_t* eight = nullptr);

    const uint8_t* data() const { return bytes; }
    bool operator==(const QKZ_KLVKey& other) const;
    bool operator!=(const QKZ_KLVKey& other) const { return !(*this == other); }

private:
    const uint8_t* bytes;
    std::unique_ptr<uint8_t[]> owned;
};

class QKZ_KLVItem {
public:
    // The largest value read: larger claims are damaged items.
    static constexpr int kMaxValueBytes = 16 * 1024 * 1024;

    // The key 06 0E 2B 34 and twelve zero bytes, no value, empty.
    QKZ_KLVItem();
    // key, then the BER length of valueLength, then the value (`value` may be null: the value
    // bytes are zero). A negative length counts as 0. Not empty.
    QKZ_KLVItem(const QKZ_KLVKey& key, int valueLength, const uint8_t* value);
    virtual ~QKZ_KLVItem();
    QKZ_KLVItem(const QKZ_KLVItem&) = delete;
    QKZ_KLVItem& operator=(const QKZ_KLVItem&) = delete;

    // Parses the next item from `in` into this item. Returns its size in bytes (16 for a label
    // key, 17 for an empty value), or 0 with the item empty after:
    //  - "KLV data stream terminates prematurely." (warning) for a short key or a short value;
    //  - "Data is not KLV" (error) for a key that is not a universal label;
    //  - "Damaged KLV item skipped." (warning) for a long-form length of 0 or more than 4
    //    bytes, or a value longer than kMaxValueBytes.
    // An input that ends inside a long-form length gives an item with value length 0.
    // Warnings and errors name class "KLVItem", operation "read".
    int read(QKZ_BSBufferReader& in);
    // Writes the encoded bytes; their count.
    int write(QKZ_BSBufferWriter& out) const;
    // Rewrites the length field after the key for a value of n bytes (the buffer grows or
    // shrinks to fit; value bytes kept as far as they fit) and remembers n.
    void setLength(int n);

    int getSize() const { return size; }
    const uint8_t* bytes() const { return buffer.get(); }
    int getValueLength() const { return valueLength; }
    const uint8_t* getValue() const { return valueLength > 0 ? buffer.get() + size - valueLength : nullptr; }
    bool isEmpty() const { return empty; }

protected:
    void clear();
    void allocate(int bytes);

    int size = 0;
    std::unique_ptr<uint8_t[]> buffer;
    QKZ_KLVKey key;
    int valueLength = 0;
    bool empty = true;
};

// The time-stamp item of a 90 kHz presentation time (25 bytes).
class QKZ_TSKLVItem : public QKZ_KLVItem {
public:
    static const uint8_t kKey[kQkzKLVKeyBytes];
    explicit QKZ_TSKLVItem(uint64_t pts = 0);
    void setTimeStamp(uint64_t pts);
};

// A wrapped item: the time-stamp item of `pts`, then `size` bytes of KLV data.
class QKZ_WrpKLVItem : public QKZ_KLVItem {
public:
    static const uint8_t kKey[kQkzKLVKeyBytes];
    QKZ_WrpKLVItem();
    QKZ_WrpKLVItem(uint64_t pts, const uint8_t* data, int size);
};

// Bytes of the BER length field of a value of n bytes: 1 below 128 (0 included), 2 up to 255,
// 3 up to 65535, 4 up to 0xFFFFFF, 5 above.
int berLengthSize(int64_t n);
// Offset of the value in encoded item bytes (at least 17 readable, 16 for a label key): after
// the length field, or right after the key for a label key.
int klvValueStart(const uint8_t* item);
// The next four bytes are 06 0E 2B 34; nothing is consumed.
bool isKLVKeyNext(QKZ_BSBufferReader& in);
bool isWrappedItem(const QKZ_KLVItem& item);
// The 16 bytes at `bytes` are the time-stamp item's key.
bool isTimeStampItemAt(const uint8_t* bytes);
// Bytes 18 to 25 of the item at `bytes`, big-endian.
uint64_t timeStampOfItemAt(const uint8_t* bytes);
