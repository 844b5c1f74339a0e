// The system header of a program stream (ISO/IEC 13818-1 2.5.3.5-2.5.3.6, ISO/IEC 11172-1
// 2.4.3.2): the rate bound, the stream counts and a buffer bound per stream.
#pragma once

#include <cstdint>
#include <vector>

class QKZ_BSBufferWriter;

struct QKZ_StreamBound {
    int streamId = 0;
    int scale = 0;  // P-STD_buffer_bound_scale: 0 = 128-byte units, 1 = 1024-byte units
    int size = 0;   // P-STD_buffer_size_bound, 13 bits

    // size << 10 when scale is 1, << 7 when 0.
    int bytes() const { return size << (scale ? 10 : 7); }
};

class QKZ_SystemHeader {
public:
    static constexpr uint32_t kVideoBoundRate = 1856000;  // bit/s per 46 units of video bound
    static constexpr int kMaxSizeBound = 8191;

    QKZ_SystemHeader() = default;
    // muxRate in bit/s: rate_bound = ⌈muxRate ÷ 400⌉ (the pack header's mux_rate). Audio
    // streams get scale 0, size 32 (4,096 bytes); video streams scale 1 and size 46 (47,104
    // bytes) below 1,856,000 bit/s, else 46 × muxRate ÷ 1,856,000 (truncated, at most 8,191).
    // The list holds the audio streams, then the video streams. audioIds and videoIds hold at
    // least audioCount and videoCount ids (null when the count is 0).
    QKZ_SystemHeader(uint32_t muxRate, int audioCount, int videoCount, const int* audioIds, const int* videoIds);

    // Updates the entry of that id, else appends one.
    void setStreamBound(int streamId, int scale, int size);

    // 00 00 01 BB, header_length, the fields and one entry per stream in list order. Returns
    // the size written: 12 + 3 × entries.
    int write(QKZ_BSBufferWriter& out) const;
    int byteSize() const { return 12 + 3 * int(bounds.size()); }

    // The bound of the first audio (0xC0-0xDF, 0xB8) / video (0xE0-0xEF, 0xB9) entry in bytes;
    // 0 when there is none.
    int audioBufferBytes() const;
    int videoBufferBytes() const;

    const QKZ_StreamBound* find(int streamId) const;

    // header_length as written: 6 + 3 per entry.
    int headerLength() const { return 6 + 3 * int(bounds.size()); }

    uint32_t rateBound = 0;  // 22 bits
    int audioBound = 0;      // 6 bits
    bool fixedFlag = true;
    bool cspsFlag = true;
    bool audioLockFlag = true;
    bool videoLockFlag = true;
    int videoBound = 0;  // 5 bits
    bool packetRateRestrictionFlag = true;
    std::vector<QKZ_StreamBound> bounds;
};
