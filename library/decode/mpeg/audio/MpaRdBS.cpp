/*
 * Finds MPEG audio frames by chaining headers: a sync word counts only when another matching
 * header lies one frame length further on, or the data ends first. Each constructor opens the
 * input and then runs the lock-on, which sets the reference header that later searches compare
 * with. The parameter query seeks, searches for a frame and reads it from the cursor position the
 * search leaves behind.
 */
#include "decode/mpeg/audio/MpaRdBS.h"

#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/AudioFrameLength.h"
#include "decode/mpeg/systems/PktRdFactory.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <cstring>

QKZ_MpaRdBS::QKZ_MpaRdBS(const std::string& name, int streamId) : QKZ_MpaRdBS(name, QKZ_SF_NONE, streamId) {}

QKZ_MpaRdBS::QKZ_MpaRdBS(const std::string& name, QKZ_SystemsFormat format, int streamId) {
    QKZ_PktRdFactory::open(*this, name, format, streamId);
    commonInit(streamId);
}

QKZ_MpaRdBS::QKZ_MpaRdBS(QKZ_BufferFiller* filler, int streamId) {
    QKZ_PktRdFactory::open(*this, filler, streamId);
    commonInit(streamId);
}

QKZ_MpaRdBS::QKZ_MpaRdBS(QKZ_PktRdBS& other, int streamId) {
    QKZ_PktRdFactory::open(*this, other, streamId);
    commonInit(streamId);
}

QKZ_MpaRdBS::~QKZ_MpaRdBS() = default;

int QKZ_MpaRdBS::frameLengthFromHeader(const uint8_t* header) { return qkz_hdr::mpaFrameLengthFromHeader(header); }

void QKZ_MpaRdBS::commonInit(int streamId) {
    if (!reader_) return;
    if (format() == QKZ_SF_VIDEO_ES) {
        QKZ_PUSH_ERROR("Trying to read audio from a video-only stream.", "MpaRdBS", "commonInit");
        return;
    }
    // Accepts the code for any audio stream or one id from 0xC0 to 0xDF; 0xE0, for example, is
    // refused.
    if (streamId != QKZ_STREAM_AUDIO && !(streamId >= 0xC0 && streamId <= 0xDF)) {
        char text[80];
        std::snprintf(text, sizeof text, "Cannot create an MpaBS with stream id %X", unsigned(streamId));
        QKZ_PUSH_ERROR(text, "MpaRdBS", "commonInit");
        return;
    }
    rewind();
    while (!eof && tell() <= kLockOnSpan) {
        const QKZ_Offset loc = getOffset();
        if (getByte() != 0xFF) continue;
        const int b1 = getByte();
        // Skipping both bytes loses no sync word, because a second byte of 0xFF would have passed
        // this test.
        if (b1 < 0 || (b1 & 0xF0) != 0xF0) continue;
        const int b2 = getByte();
        if (b2 < 0) break;
        const uint8_t header[2] = {uint8_t(b1), uint8_t(b2)};
        const int length = frameLengthFromHeader(header);
        // Layer III goes down to 24 bytes (8 kbit/s at 24 kHz); the other layers lock on to
        // frames of 48 bytes and more.
        const int shortest = ((b1 >> 1) & 3) == 1 ? 24 : 48;
        if (length >= shortest && length <= 1729) {
            const int b3 = getByte();
            // This mask still includes the bit rate, so the two frames that establish the lock
            // must agree on it, unlike those of a later search.
            const uint32_t ref = ((0xFFu << 24) | uint32_t(b1) << 16 | uint32_t(b2) << 8 | uint32_t(b3 & 0xFF)) & kHeaderMask;
            // Four header bytes are already consumed: for a 576-byte frame, skipping 572 lands on
            // the next header.
            skipBytes(length - 4);
            const uint32_t next = get32();
            // The end of the data counts as a match: a single frame is a stream.
            if ((next & kHeaderMask) == ref || eof) {
                referenceHeader = ref;
                rewind();
                return;
            }
        }
        // Resumes one byte after the rejected sync, since a real header may lie inside the span
        // just skipped.
        seekTo(loc);
        getByte();
    }
    // Without a lock the reader is given up; the search and the parameter query both test for it.
    QKZ_PUSH_ERROR(getFileName() + " does not contain proper MPEG audio data.", "MpaRdBS", "commonInit");
    dropRd();
}

QKZ_Offset QKZ_MpaRdBS::findNextFrame(int64_t from, int64_t to) {
    if (!reader_ || !beginFrameSearch(from, to)) return qkzNullOffset;
    QKZ_Offset loc;
    for (;;) {
        uint8_t* p = nextByteBefore(0xFF, to);
        if (!p) return qkzNullOffset;
        // Kept as an offset because reading on can replace the window and leave p stale.
        loc = QKZ_Offset(beginPos, int32_t(p - begin));
        bitPos = -1;
        uint32_t header;
        if (end - p >= 4) {
            // The whole header in the window.
            if ((p[1] & 0xF0) != 0xF0) {
                cur = p + 2;
                continue;
            }
            header = qkz_bits::loadBE32(p);
            cur = p + 4;
        } else {
            // The header straddles the window's end, so the remaining bytes come through getByte,
            // which can cross it.
            cur = p + 1;
            const int b1 = getByte();
            if (b1 < 0) return qkzNullOffset;
            if ((b1 & 0xF0) != 0xF0) continue;
            const int b2 = getByte();
            const int b3 = getByte();
            if (b3 < 0) return qkzNullOffset;
            header = 0xFF000000u | uint32_t(b1) << 16 | uint32_t(b2) << 8 | uint32_t(b3);
        }
        // The header must end before to; the frame it starts is then confirmed.
        const int64_t headerEnd = tell();
        if (confirmed(header)) {
            if (to != kNotGiven && headerEnd >= to) return qkzNullOffset;
            seekTo(loc);
            return loc;
        }
        // A false sync is retried from its next byte: by resetting the pointer while the same
        // window is loaded, otherwise by seeking back.
        if (loc.basePos == beginPos) {
            cur = begin + loc.index + 1;
        } else {
            seekTo(loc);
            getByte();
        }
    }
}

bool QKZ_MpaRdBS::confirmed(uint32_t header) {
    const uint32_t rateIndex = (header >> 12) & 0xF;
    // Rate index 0 means free format and 15 is forbidden, so neither gives a usable length.
    if ((header & kHeaderMaskNoRate) != (referenceHeader & kHeaderMaskNoRate) || rateIndex == 0 || rateIndex == 15)
        return false;
    const uint8_t sizeBytes[2] = {uint8_t(header >> 16), uint8_t(header >> 8)};
    const int length = frameLengthFromHeader(sizeBytes);
    // Rejects the length 0 of a reserved layer, which would make the skip below negative.
    if (length < 4) return false;
    // The cursor stands behind the header: the next one starts length - 4 bytes on.
    skipBytes(length - 4);
    if (eof) return true;  // the data ends inside the frame
    const uint32_t next = get32();
    if (eof) return true;  // no room for a following header
    const uint32_t nextRate = (next >> 12) & 0xF;
    // Compared without the rate, so a frame with index 8 followed by one with index 10 still
    // chains.
    return (next & kHeaderMaskNoRate) == (header & kHeaderMaskNoRate) && nextRate != 0 && nextRate != 15;
}

int QKZ_MpaRdBS::getAudioParams(QKZ_AudioParams& params, int64_t from) {
    // Only a query from position 0 may use the cache, and it is answered even without a reader.
    if (from == 0 && cachedParams(params)) return 0;
    if (!reader_) return -1;
    seek(from);
    if (eof) return -1;
    const QKZ_Offset loc = findNextFrame(kNotGiven, kNotGiven);
    if (loc.isNull()) return -1;
    QKZ_MpaFrame frame;
    // Relies on findNextFrame having put the cursor back on the header's first byte.
    if (frame.read(*this) == -1) return -1;
    params.format = frame.layer;
    params.bitRate = frame.bitRate();
    params.samplingFreq = frame.samplingFreq();
    params.mode = frame.mode();
    storeParams(params);
    return 0;
}
