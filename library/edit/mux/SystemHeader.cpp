/*
 * Builds a program stream's system header from a mux rate and lists of stream ids, and serialises
 * it field by field. The constructor and setStreamBound fill one list, bounds, whose order is both
 * the search order of the lookups and the order of the entries written. The stream counts are kept
 * apart from that list, so an entry appended by setStreamBound leaves audioBound and videoBound as
 * they were.
 */
#include "edit/mux/SystemHeader.h"

#include "edit/mux/PackClock.h"
#include "kernel/BitStream.h"

#include <algorithm>

QKZ_SystemHeader::QKZ_SystemHeader(uint32_t muxRate, int audioCount, int videoCount, const int* audioIds,
                                   const int* videoIds)
    : rateBound(QKZ_PackClock::rateField(muxRate)),
      audioBound(std::clamp(audioCount, 0, 63)),
      videoBound(std::clamp(videoCount, 0, 31)) {
    for (int i = 0; i < audioCount && audioIds; ++i) bounds.push_back({audioIds[i] & 0xFF, 0, 32});
    int videoSize = 46;
    if (muxRate >= kVideoBoundRate) {
        // Needs 64 bits: the product passes 32 bits above about 93 Mbit/s. At 8,000,000 bit/s it
        // gives 198 units of 1,024 bytes.
        int64_t s = int64_t(46) * muxRate / kVideoBoundRate;
        videoSize = int(std::min<int64_t>(s, kMaxSizeBound));
    }
    for (int i = 0; i < videoCount && videoIds; ++i) bounds.push_back({videoIds[i] & 0xFF, 1, videoSize});
}

void QKZ_SystemHeader::setStreamBound(int streamId, int scale, int size) {
    for (QKZ_StreamBound& b : bounds) {
        if (b.streamId == (streamId & 0xFF)) {
            b.scale = scale ? 1 : 0;
            // Keeps the low 13 bits, so callers have to stay at or below 8,191.
            b.size = size & 0x1FFF;
            return;
        }
    }
    bounds.push_back({streamId & 0xFF, scale ? 1 : 0, size & 0x1FFF});
}

const QKZ_StreamBound* QKZ_SystemHeader::find(int streamId) const {
    for (const QKZ_StreamBound& b : bounds) {
        if (b.streamId == (streamId & 0xFF)) return &b;
    }
    return nullptr;
}

int QKZ_SystemHeader::audioBufferBytes() const {
    for (const QKZ_StreamBound& b : bounds) {
        if ((b.streamId >= 0xC0 && b.streamId <= 0xDF) || b.streamId == 0xB8) return b.bytes();
    }
    return 0;
}

int QKZ_SystemHeader::videoBufferBytes() const {
    for (const QKZ_StreamBound& b : bounds) {
        if ((b.streamId >= 0xE0 && b.streamId <= 0xEF) || b.streamId == 0xB9) return b.bytes();
    }
    return 0;
}

int QKZ_SystemHeader::write(QKZ_BSBufferWriter& out) const {
    out.put32(0x000001BBu);
    out.putU16(uint32_t(headerLength()));
    // marker, rate_bound(22), marker, audio_bound(6), fixed, CSPS | audio lock, video lock,
    // marker, video_bound(5) | packet_rate_restriction, 7 reserved 1 bits.
    out.putBits(1, 1);
    out.putBits(22, rateBound & 0x3FFFFF);
    out.putBits(1, 1);
    out.putBits(6, uint32_t(audioBound) & 0x3F);
    out.putBits(1, fixedFlag);
    out.putBits(1, cspsFlag);
    out.putBits(1, audioLockFlag);
    out.putBits(1, videoLockFlag);
    out.putBits(1, 1);
    out.putBits(5, uint32_t(videoBound) & 0x1F);
    out.putBits(1, packetRateRestrictionFlag);
    out.putBits(7, 0x7F);
    for (const QKZ_StreamBound& b : bounds) {
        out.putBits(8, uint32_t(b.streamId));
        // An entry is 8 + 2 + 1 + 13 = 24 bits, which is the 3 bytes that byteSize and
        // headerLength count.
        out.putBits(2, 3);
        out.putBits(1, uint32_t(b.scale));
        out.putBits(13, uint32_t(b.size) & 0x1FFF);
    }
    return byteSize();
}
