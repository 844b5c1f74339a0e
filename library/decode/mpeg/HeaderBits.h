// Small helpers shared by the header readers: the fixed parts of a header are fetched as whole
// bytes (so a reader that runs dry tells exactly how many were there) and then taken apart here.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/BitStream.h"

namespace qkz_hdr {

// Fetches up to `n` bytes into `dst`; bytes missing at the end of the data read as 0xFF, as the
// bit reader's own end-of-data bits do. Returns the count actually present.
inline int fetch(QKZ_RdBS& bs, uint8_t* dst, int n) {
    int got = bs.getBytes(dst, n);
    if (got < 0) got = 0;
    if (got < n) std::memset(dst + got, 0xFF, static_cast<size_t>(n - got));
    return got;
}

// Writes `n` zero bytes (none for n <= 0) at a byte boundary.
inline void putZeros(QKZ_WtBS& bs, int n) {
    static const uint8_t kZeros[64] = {};
    while (n > 0) {
        const int chunk = n < 64 ? n : 64;
        bs.putBytes(kZeros, chunk);
        n -= chunk;
    }
}

// Most-significant-first bit cursor over a byte array the caller sized for every read.
class Bits {
public:
    explicit Bits(const uint8_t* bytes) : bytes_(bytes) {}
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const uint8_t byte = bytes_[pos_ >> 3];
            v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
            ++pos_;
        }
        return v;
    }
    bool flag() { return get(1) != 0; }
    void skip(int n) { pos_ += n; }
    int bitPos() const { return pos_; }

private:
    const uint8_t* bytes_;
    int pos_ = 0;
};

}  // namespace qkz_hdr
