// QKZ_VidRdBS: construction, video parameters and the GOP and picture searches.
#include "decode/mpeg/video/VidRdBS.h"

#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/video/LostHeaderRepair.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kSequenceCode = 0xB3;
constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;

}  // namespace

int readAt(QKZ_Layer& element, QKZ_PktRdBS& bs, const QKZ_Offset& offset) {
    if (offset.isNull()) return 0;
    if (bs.seek2(offset) != 0) return 0;
    return element.read(bs);
}

QKZ_VidRdBS::QKZ_VidRdBS(QKZ_BufferFiller* filler, int streamId) {
    QKZ_PktRdFactory::open(*this, filler, streamId);
    commonInit(streamId);
}

QKZ_VidRdBS::QKZ_VidRdBS(const std::string& name, int streamId) {
    QKZ_PktRdFactory::open(*this, name, streamId);
    commonInit(streamId);
}

QKZ_VidRdBS::QKZ_VidRdBS(QKZ_PktRdBS& other, int streamId) {
    QKZ_PktRdFactory::open(*this, other, streamId);
    commonInit(streamId);
}

QKZ_VidRdBS::~QKZ_VidRdBS() = default;

void QKZ_VidRdBS::commonInit(int streamId) {
    if (!getRd()) return;
    if (format() == QKZ_SF_AUDIO_ES) {
        QKZ_PUSH_ERROR("Trying to read video from an audio-only stream.", "VidRdBS", "commonInit");
        return;
    }
    if (streamId != QKZ_STREAM_VIDEO && (streamId < 0xE0 || streamId > 0xEF)) {
        char id[16];
        std::snprintf(id, sizeof id, "%X", static_cast<unsigned>(streamId));
        qkzErrors().push(std::string("Cannot create an VidBS with stream id ") + id);
        return;
    }
    // A transport stream that lost packets may have lost an I picture's headers with them.
    getRd()->setLossExaminer(&qkzRepairLostHeaders);
    props = getMPEGPropertiesHndle(getFileName());
    if (props.has("vidbs_first_offset")) {
        firstSequenceOffset = props.getInt64("vidbs_first_offset");
    } else {
        rewind();
        int code;
        while ((code = nextStartCode()) >= 0 && code != kSequenceCode) {
        }
        if (code < 0) {
            QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Fail to locate a Sequence header.", "VidRdBS", "commonInit");
            return;
        }
        firstSequenceOffset = getOffset().basePos;
    }
    props.setInt64("vidbs_first_offset", firstSequenceOffset);
    rewind();
}

int QKZ_VidRdBS::getInfo(QKZ_VidInfo& info, int64_t from) {
    if (from == 0 && props.has("vidparam_sequence") && props.has("vidparam_gop0_time_code")) {
        QKZ_Sequence s;
        s.deserialize(props.getString("vidparam_sequence"));
        info.setFromSequence(s);
        info.gop0TimeCode = TimeCode::fromPacked(static_cast<uint32_t>(props.getInt("vidparam_gop0_time_code")));
        return 0;
    }
    if (!getRd()) return -1;
    seek(from);
    sequenceSeen = false;
    int code;
    while ((code = nextStartCode()) >= 0) {
        if (code == kSequenceCode) {
            ungetByte(kSequenceCode);
            eof = false;
            sequence.read(*this);
            info.setFromSequence(sequence);
            std::string hex;
            sequence.serialize(hex);
            props.setString("vidparam_sequence", hex);
            sequenceSeen = true;
        } else if (code == kGOPCode) {
            TimeCode tc = TimeCode::fromPacked(getBits(25));
            if (!sequenceSeen) continue;
            const std::string text = tc.toString();
            if (TimeCode::isValidTimeCode(text, info.frameRate)) {
                info.gop0TimeCode = tc;
            } else {
                QKZ_PUSH_ERROR("Bad GOP0 time code " + text + " in " + getFileName(), "VidRdBS", "getInfo");
                info.gop0TimeCode = TimeCode();
            }
            props.setInt("vidparam_gop0_time_code", static_cast<int32_t>(info.gop0TimeCode.getValue()));
            return info.isValid();
        }
    }
    return -1;
}

QKZ_Offset QKZ_VidRdBS::searchForward(int wanted, int* type, int64_t from, int64_t to) {
    if (!getRd()) return qkzNullOffset;
    if (from != kQkzNoPosition) {
        if ((to != kQkzNoPosition ? seekWithin(from, to) : seek(from)) != 0) return qkzNullOffset;
        const int64_t r = tell();
        if (r < from || (to != kQkzNoPosition && r > to)) return qkzNullOffset;
    }
    const int64_t bound = to != kQkzNoPosition ? to + 1 : 0;
    if (type) *type = 0;
    int code = nextStartCode();
    if (code < 0) return qkzNullOffset;
    for (;;) {
        if (to != kQkzNoPosition && tell() > bound) return qkzNullOffset;
        if (code == wanted) break;
        code = nextStartCode();
        if (code < 0) return qkzNullOffset;
    }
    QKZ_Offset loc = getOffset();
    if (type) {
        skipShortBits(10);
        const int t = static_cast<int>(getBits(3));
        *type = t <= 5 ? t : 0;
    }
    loc.index -= 1;
    return loc;
}

QKZ_Offset QKZ_VidRdBS::findNextGOP(int64_t from, int64_t to) { return searchForward(kGOPCode, nullptr, from, to); }

QKZ_Offset QKZ_VidRdBS::findNextPicture(int& type, int64_t from, int64_t to) {
    return searchForward(kPictureCode, &type, from, to);
}

QKZ_Offset QKZ_VidRdBS::searchBackward(int wanted, int* type, int64_t pos, uint32_t step, int64_t limit) {
    if (type) *type = 0;
    if (pos < limit + 3) return qkzNullOffset;
    int found = 0;
    int64_t start = pos - int64_t(step);
    if (start < limit) start = limit;
    int64_t end = pos + 3;
    QKZ_Offset loc;
    for (;;) {
        loc = searchForward(wanted, &found, start, end);
        if (!loc.isNull()) break;
        // A step of 0 would try the same window for ever.
        if (start <= limit || step == 0) return qkzNullOffset;
        start -= step;
        end -= step;
        if (start < limit) start = limit;
    }
    int lastType = found;
    int64_t next = loc.position() + 3;
    while (next <= pos) {
        const QKZ_Offset l = searchForward(wanted, &found, next, end);
        if (l.isNull()) break;
        loc = l;
        lastType = found;
        next = loc.position() + 3;
    }
    seek2(loc);
    if (type) *type = lastType;
    return loc;
}

QKZ_Offset QKZ_VidRdBS::findPrevGOP(int64_t pos, uint32_t step, int64_t limit) {
    return searchBackward(kGOPCode, nullptr, pos, step, limit);
}

QKZ_Offset QKZ_VidRdBS::findPrevPicture(int& type, int64_t pos, uint32_t step, int64_t limit) {
    return searchBackward(kPictureCode, &type, pos, step, limit);
}

int QKZ_VidRdBS::countPictures() {
    if (!getRd()) return 0;
    rewind();
    int n = 0;
    int type;
    while (!searchForward(kPictureCode, &type, kQkzNoPosition, kQkzNoPosition).isNull()) ++n;
    return n;
}

int64_t QKZ_VidRdBS::scanPictures(int& n) {
    int64_t bytes = 0;
    int k = 0;
    if (getRd()) rewind();
    if (n >= 0 && getRd()) {
        for (;;) {
            int64_t passed = 0;
            const int code = nextStartCodeCount(passed);
            if (code < 0) break;
            bytes += passed;
            if (code == kPictureCode) {
                ++k;
                skipShortBits(10);
            }
            if (k > n) break;
        }
    }
    n = k - 1;
    return bytes + 10 * int64_t(k) - 5;
}

int QKZ_VidRdBS::countFramesInRange(int64_t from, int64_t to, int& pictures, bool includeLeadingB) {
    const bool bounded = to > 0;
    pictures = 0;
    int frames = 0;
    bool first = true;
    int lastRefTR = -1;
    bool refOpen = true;
    bool inFirstGOP = true;
    int firstTR = 0;
    if (!getRd()) return 0;
    bool atStart = !isTransportStream();
    QKZ_Offset startLoc;
    if (atStart) {
        seek(from);
        startLoc = getOffset();
    }
    int64_t p = from;
    for (;;) {
        QKZ_ErrorMark mark;
        int type;
        const QKZ_Offset loc = findNextPicture(type, p, bounded ? to : kQkzNoPosition);
        if (loc.isNull()) {
            mark.discard();
            return frames;
        }
        ++pictures;
        if (bounded && loc.position() >= to) return frames;
        if (atStart) {
            if (loc.basePos == startLoc.basePos && loc.index - headerLength() < 3) {
                // A start code that runs into the packet header of the first packet: pass it.
                p = loc.position() + headerLength();
                if (p <= loc.position()) p = loc.position() + 1;
                continue;
            }
            atStart = false;
        }
        QKZ_Picture picture;
        if (readAt(picture, *this, loc) < 1) return frames;
        const int tr = picture.temporal_reference;
        const int t = picture.picture_coding_type;
        if (first) firstTR = tr;
        if (t == QKZ_PICTURE_I && !first) inFirstGOP = false;
        if (t == QKZ_PICTURE_I || t == QKZ_PICTURE_P) {
            frames += 1;
            lastRefTR = tr;
            refOpen = true;
        } else if (t == QKZ_PICTURE_B) {
            if (first) {
                frames += 2;
            } else if (lastRefTR < 0) {
                frames += 1;
            } else if (!(!includeLeadingB && inFirstGOP && tr < firstTR) && refOpen) {
                frames += lastRefTR - tr;
                refOpen = false;
            }
        }
        p = tell();
        first = false;
    }
}

QKZ_Offset QKZ_VidRdBS::packetOf(const QKZ_Offset& loc) {
    if (isTransportStream()) {
        const QKZ_PktRd* packets = getRd();
        return packets ? packets->pesStart() : qkzNullOffset;
    }
    return QKZ_Offset(loc.basePos, headerLength());
}

bool QKZ_VidRdBS::picturePacketHasPTS(const QKZ_Offset& loc, QKZ_Offset& usedPES) {
    if (isTransportStream()) {
        // A picture whose headers were made again over what a loss left: its own stamps went
        // with the loss, and the packet in force is another picture's.
        if (const QKZ_PktRd* packets = getRd(); packets && packets->madePicture(loc.position()))
            return false;
        const QKZ_Offset pes = packetOf(loc);
        if (pes.isNull() || pes == usedPES) return false;
        // The start code must begin inside that PES packet's payload.
        if (loc.basePos == pes.basePos && loc.index - pes.index < 4) return false;
        usedPES = pes;
        return hasPTS();
    }
    if (!hasPTS()) return false;
    if (loc.basePos == usedPES.basePos) return false;
    // The stamps in force are those of the packet in the window: a picture whose header ran on
    // into the next packet before this question was asked would take that packet's stamps.
    if (loc.basePos != beginPos) return false;
    const int hl = headerLength();
    if (loc.index - hl < 4) return false;
    // The packet's stamps belong to the first picture that begins in its payload. Reading on
    // from the packet's start, an earlier one would have taken them (usedPES); after a seek
    // into the packet's middle, look at the payload in front of this picture.
    const int64_t firstByte = loc.index - 4;
    if (firstByte > end - begin) return false;
    // A picture start code beginning at hl .. firstByte - 1: its 0x01 lies at hl + 2 ..
    // firstByte + 1, found by memchr rather than byte by byte (a pack's payload runs to 2 KiB
    // in front of the picture, and this is asked for every stamped picture a scan meets).
    usedPES = QKZ_Offset(loc.basePos, hl);
    const uint8_t* one = begin + hl + 2;
    const uint8_t* const stop = begin + firstByte + 2;
    while (one < stop) {
        one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(stop - one)));
        if (!one) break;
        if (one[-1] == 0 && one[-2] == 0 && one[1] == kPictureCode) return false;
        ++one;
    }
    return true;
}
