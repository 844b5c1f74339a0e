// The occupancy model of one stream's decoder input buffer, which the packetizers interleave
// their streams by and the editor's VBV advice reads.
//
// Bytes enter the model as the packetizer writes them into the multiplex (add) and leave it when
// the multiplex clock passes the decoding time of the unit they belong to (removeUntil). Times are
// output ticks (90 kHz): 64-bit counts that never wrap, compared as plain signed integers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/Saturate.h"

class QKZ_DecoderBuffer {
public:
    struct Entry {
        int64_t time;   // decoding time of the unit, output ticks
        int32_t bytes;  // bytes of the unit
    };

    // A buffer of `size` bytes (a size below 1 counts as 1 in `fill`), empty.
    explicit QKZ_DecoderBuffer(int32_t size = 1);

    // Sets the size and recomputes `fill`.
    void setSize(int32_t bytes);
    int32_t getSize() const { return size; }
    // Bytes entering the buffer: `fullness` and `bytesIn` grow by them, `fill` is recomputed,
    // and while `fill` is above 1 the excess is kept in `maxOverflow`.
    void add(int32_t bytes) {
        fullness = qkz_num::saturatingAdd(fullness, bytes);
        bytesIn += uint64_t(int64_t(bytes));
        recomputeFill();
        if (fill > 1.0f) maxOverflow = std::max(maxOverflow, qkz_num::clampToInt32(int64_t(fullness) - size));
    }
    // Appends a unit written into the multiplex, in writing order.
    void push(int64_t time, int32_t bytes) {
        const size_t n = count;  // the locals keep the fields in registers across the store
        if (n > mask) grow();
        ring[(head + n) & mask] = Entry{time, bytes};
        count = n + 1;
    }
    // Removes, in writing order, every pending unit whose time is not after `time`: its bytes
    // leave `fullness` and join `bytesOut`. `fill` is recomputed when the last unit removed had a
    // positive byte count; then, while `fill` is below 0, the deficit is kept in
    // `maxUnderflow`. Each removal costs O(1).
    void removeUntil(const int64_t& time) {
        const int64_t until = time;
        const Entry* entries = ring.data();
        size_t at = head, left = count;
        int32_t level = fullness;
        uint64_t out = bytesOut;
        int32_t last = 0;
        while (left > 0 && entries[at].time <= until) {
            last = entries[at].bytes;
            level = qkz_num::saturatingSub(level, last);
            out += uint64_t(int64_t(last));
            at = (at + 1) & mask;
            --left;
        }
        if (left != count) {
            head = at;
            count = left;
            fullness = level;
            bytesOut = out;
            if (last > 0) recomputeFill();
        }
        if (fill < 0.0f) maxUnderflow = std::max(maxUnderflow, qkz_num::clampToInt32(-int64_t(fullness)));
    }

    // Units written and not yet decoded.
    size_t pendingCount() const { return count; }
    // The i-th pending unit, oldest first (i < pendingCount()).
    const Entry& pendingAt(size_t i) const { return ring[(head + i) & mask]; }

    int32_t fullness = 0;        // bytes in the buffer; may go negative (saturates at the int range)
    float fill = 0.0f;           // fullness / size (by the size's reciprocal: no division per unit)
    uint64_t bytesIn = 0;        // totals added and removed (modulo 2^64)
    uint64_t bytesOut = 0;
    int32_t maxOverflow = 0;     // largest fullness - size seen while fill > 1
    int32_t maxUnderflow = 0;    // largest -fullness seen while fill < 0

private:
    void recomputeFill() { fill = float(double(fullness) * reciprocal); }
    // Doubles the ring, keeping the pending units in order.
    void grow();

    int32_t size = 1;            // bytes
    double reciprocal = 1.0;     // 1 / max(size, 1)
    // `pending` as a ring of a power-of-two size: `count` entries from `head` on.
    std::vector<Entry> ring;
    size_t mask = 0;  // ring.size() - 1
    size_t head = 0;
    size_t count = 0;
};
