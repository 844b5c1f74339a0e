#include "decode/mpeg/audio/AC3RdBS.h"

#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/AudioFrameLength.h"
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/systems/VOBRd.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int kPrivateStream1 = 0xBD;
}

QKZ_AC3RdBS::QKZ_AC3RdBS(const std::string& name, int substream) : QKZ_AC3RdBS(name, QKZ_SF_NONE, substream) {}

QKZ_AC3RdBS::QKZ_AC3RdBS(const std::string& name, QKZ_SystemsFormat format, int substream) {
    QKZ_PktRdFactory::open(*this, name, format, kPrivateStream1);
    commonInit(substream);
}

QKZ_AC3RdBS::QKZ_AC3RdBS(QKZ_BufferFiller* filler, int substream) {
    QKZ_PktRdFactory::open(*this, filler, kPrivateStream1);
    commonInit(substream);
}

QKZ_AC3RdBS::QKZ_AC3RdBS(QKZ_PktRdBS& other, int substream) {
    QKZ_PktRdFactory::open(*this, other, kPrivateStream1);
    commonInit(substream);
}

QKZ_AC3RdBS::~QKZ_AC3RdBS() = default;

int QKZ_AC3RdBS::frameLengthFromCode(int code) { return qkz_hdr::ac3FrameLengthFromCode(code); }

bool QKZ_AC3RdBS::syncAt(const QKZ_Offset& loc) {
    if (cur < end && !eof) {
        if (*cur != 0x77) return false;
        --cur;  // back on the 0x0B, in this window
        return true;
    }
    const int b = getByte();
    if (b != 0x77) {
        if (b >= 0) --cur;  // the byte is looked at again
        return false;
    }
    seekTo(loc);
    return true;
}

int QKZ_AC3RdBS::syncAfter() {
    const int b0 = getByte();
    if (b0 < 0) return 0;
    const int b1 = getByte();
    return b0 == 0x0B && b1 == 0x77 ? 1 : -1;
}

bool QKZ_AC3RdBS::nextAgrees(const QKZ_AC3Frame& frame) {
    getByte();  // crc1
    getByte();
    const int code = getByte();
    if (code < 0) return true;  // no room for the rest of a following header
    return (code >> 6) == frame.fscod && (code & 0x3F) < 38;
}

void QKZ_AC3RdBS::commonInit(int substream) {
    if (!reader_) return;
    if (substream == QKZ_STREAM_AUDIO) substream = kFirstSubstream;
    if (!(substream >= 0x80 && substream <= 0x87) && substream != kFirstSubstream) {
        char text[80];
        std::snprintf(text, sizeof text, "Cannot create an AC3RdBS with substream id %X", unsigned(substream));
        QKZ_PUSH_ERROR(text, "AC3RdBS", "commonInit");
        return;
    }
    substreamId = substream;
    const QKZ_SystemsFormat f = format();
    if (qkz_sf::isProgram(f) && qkz_sf::traits(f).mpegVersion == 2) {
        // Only the VOB reader separates the substreams of private stream 1.
        const int64_t start = reader_->startOffset();
        auto vob = std::make_unique<QKZ_VOBRd>(*this, *filler_, kPrivateStream1, substream);
        if (installRd(vob.get(), true, "commonInit")) {
            QKZ_VOBRd* installed = vob.release();
            installed->setStartOffset(start);
            substreamId = installed->substream();
        }
    }
    rewind();
    QKZ_AC3Frame frame;
    while (!eof && tell() <= kLockOnSpan) {
        // Straight to the next candidate first byte: a stream without AC-3 (the video of an
        // elementary file) is passed over at memory speed instead of byte by byte.
        uint8_t* p = nextByteBefore(0x0B, kLockOnSpan + 1);
        if (!p) break;
        cur = p;
        bitPos = -1;
        const QKZ_Offset loc = getOffset();
        if (getByte() != 0x0B) continue;
        if (!syncAt(loc)) continue;
        if (frame.read(*this) < 1) break;
        const int d = frame.payloadLength();
        if (d >= 0) {
            skipBytes(d);
            if (eof || syncAfter() >= 0) {
                // A selector becomes the substream the VOB reader met first.
                if (const int sub = reader_->substream(); sub >= 0) substreamId = sub;
                rewind();
                return;
            }
        }
        seekTo(loc);
        getByte();
        getByte();
    }
    QKZ_PUSH_ERROR(getFileName() + " does not contain proper AC3 data.", "AC3RdBS", "commonInit");
    dropRd();
}

QKZ_Offset QKZ_AC3RdBS::findNextFrame(int64_t from, int64_t to) {
    if (!reader_ || !beginFrameSearch(from, to)) return qkzNullOffset;
    const bool bounded = to != kNotGiven;
    QKZ_AC3Frame frame;
    QKZ_Offset loc;
    for (;;) {
        uint8_t* p = nextByteBefore(0x0B, to);
        if (!p) return qkzNullOffset;
        loc = QKZ_Offset(beginPos, int32_t(p - begin));
        bitPos = -1;
        cur = p + 1;
        if (!syncAt(loc)) continue;
        if (frame.read(*this) < 1) return qkzNullOffset;
        const int d = frame.payloadLength();
        if (d >= 0) {
            skipBytes(d);
            if (eof) return qkzNullOffset;  // the frame is cut off
            const int s = syncAfter();
            if (s > 0) {
                // The sync word after the frame must end before to.
                const int64_t syncEnd = tell();
                if (nextAgrees(frame)) {
                    if (bounded && syncEnd >= to) return qkzNullOffset;
                    seekTo(loc);
                    return loc;
                }
            }
            if (s == 0) {
                // The input ends right after the frame: its last frame. It counts when the
                // sync word that would follow it still ended before to.
                if (bounded && tell() + 2 >= to) return qkzNullOffset;
                seekTo(loc);
                return loc;
            }
        }
        if (loc.basePos == beginPos) {
            cur = begin + loc.index + 2;
            bitPos = -1;
            eof = false;
        } else {
            seekTo(loc);
            getByte();
            getByte();
        }
    }
}

int QKZ_AC3RdBS::getAudioParams(QKZ_AudioParams& params, int64_t from) {
    if (from == 0 && cachedParams(params)) return 0;
    if (!reader_) return -1;
    seek(from);
    if (eof) return -1;
    QKZ_AC3Frame frame;
    for (;;) {
        const QKZ_Offset loc = findNextFrame(kNotGiven, kNotGiven);
        if (loc.isNull()) return -1;
        if (frame.read(*this) < 1) return -1;
        skipBytes(frame.payloadLength());
        // A sync word after the frame, or the end of the input right after it.
        if ((eof ? 0 : syncAfter()) >= 0) break;
    }
    params.format = QKZ_AUDIO_AC3;
    params.bitRate = frame.bitRate();
    params.samplingFreq = frame.samplingFreq();
    params.mode = frame.mode();
    storeParams(params);
    return 0;
}
