#include "decode/mpeg/systems/VOBRd.h"

#include "kernel/ErrorStack.h"

namespace {

// The substream ids a class selector stands for.
bool selectorHolds(int selector, int sub) {
    switch (selector) {
        case QKZ_SUBSTREAM_SUBPICTURE: return sub >= 0x20 && sub <= 0x3F;
        case QKZ_SUBSTREAM_AC3: return sub >= 0x80 && sub <= 0x87;
        case QKZ_SUBSTREAM_DTS: return sub >= 0x88 && sub <= 0x8F;
        case QKZ_SUBSTREAM_LPCM: return sub >= 0xA0 && sub <= 0xA7;
        default: return false;
    }
}

}  // namespace

QKZ_VOBRd::QKZ_VOBRd(QKZ_BSBufferReader& buf, QKZ_BufferFiller& filler, int streamId, int substream)
    : QKZ_PSRd(buf, filler, streamId, streamId == 0xBD ? QKZ_SF_VOB : QKZ_SF_MPEG2), substream_(substream) {
    if (findStartCodeOf(streamId, 0, 1000000) < 0) QKZ_PUSH_ERROR("Cannot locate VOB packets.", "VOBRd", "VOBRd");
    rewind();
}

QKZ_VOBRd::~QKZ_VOBRd() = default;

int QKZ_VOBRd::substreamHeaderLength(int sub) {
    if (sub >= 0x20 && sub <= 0x3F) return 1;  // sub-pictures: the id only
    if (sub >= 0xA0 && sub <= 0xA7) return 7;  // LPCM: id, frames, pointer, 3 bytes of format
    return 4;                                  // AC-3, DTS: id, frame count, first-access pointer
}

int QKZ_VOBRd::fillPESBuffer() {
    buf_.eof = false;
    stampsParsed_ = false;
    hasPTS_ = false;
    for (;;) {
        const int code = nextCodeResyncing();
        if (code < 0) return endOfData(filler_.tell());
        if (code == 0xBA) {
            skipBytes(8);
            continue;
        }
        if (code == streamId_) {
            int length = 0;
            const int n = readPacket(code, length);
            if (n < 0) return endOfData(filler_.tell());
            if (length == 0) return 0;
            // Damaged packets (headers cut or running past the packet) are dropped; the
            // search goes on after the packet.
            if (n < 1) continue;
            if ((buf_.begin[6] & 0xC0) != 0x80) {
                qkzWarnings().push(
                    QKZ_ErrorRecord("Found MPEG-1 packets in VOB stream.", "", "VOBRd", "fillPESBuffer", 0, ""));
                continue;
            }
            const uint8_t* payload = skipPESHeader(buf_.begin + 6, buf_.end, 1);
            if (!payload) continue;
            if (streamId_ == 0xBD) {
                if (payload >= buf_.end) continue;
                const int sub = *payload;
                if (sub != substream_ && selectorHolds(substream_, sub)) substream_ = sub;
                if (sub != substream_) continue;
                const int strip = substreamHeaderLength(sub);
                if (buf_.end - payload < strip) continue;
                payload += strip;
            }
            buf_.cur = const_cast<uint8_t*>(payload);
            headerLength_ = int(buf_.cur - buf_.begin);
            stampsParsed_ = false;
            return int(buf_.end - buf_.cur);
        }
        if (code >= 0xBB) {
            if (!skipByLength()) return endOfData(filler_.tell());
        } else if (code == 0xB9) {
            return endOfData(filler_.tell());
        }
    }
}
