#include "decode/mpeg/audio/AudRdBS.h"

#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/SystemsFormat.h"
#include "kernel/ErrorStack.h"

#include <algorithm>
#include <cstring>

namespace {

const char kFormatKey[] = "audparam_format";
const char kBitRateKey[] = "audparam_bit_rate";
const char kSamplingKey[] = "audparam_sampling_freq";
const char kModeKey[] = "audparam_mode";

}  // namespace

QKZ_AudRdBS::QKZ_AudRdBS() = default;
QKZ_AudRdBS::~QKZ_AudRdBS() = default;

int QKZ_AudRdBS::fillBuffer() {
    const int n = QKZ_PktRdBS::fillBuffer();
    // The packet's time stamps are parsed while its header bytes are intact: frame reads may
    // put bytes back in front of the payload, over the end of the header.
    if (reader_ && n > 0 && reader_->hasPTS()) noteUnitStart();
    return n;
}

void QKZ_AudRdBS::noteUnitStart() {
    int64_t position;
    if (reader_->isTransportStream()) {
        // A continuation packet keeps the stamp of the unit begun earlier: only the packet
        // that begins it is noted.
        const QKZ_Offset start = reader_->pesStart();
        if (start.isNull() || start.basePos != beginPos) return;
        position = start.position();
    } else {
        position = beginPos + headerLength();
    }
    const int64_t pts = reader_->PTS().ticks;
    for (UnitStart& u : units_) {
        if (u.position == position) {
            u.pts = pts;
            return;
        }
    }
    units_[size_t(nextUnit_)] = UnitStart{position, pts};
    nextUnit_ = (nextUnit_ + 1) % kUnitsNoted;
}

bool QKZ_AudRdBS::stampedUnitBetween(int64_t after, int64_t upTo, QKZ_TimeStamp& pts) const {
    int64_t best = -1;
    for (const UnitStart& u : units_) {
        if (u.position > after && u.position <= upTo && u.position > best) {
            best = u.position;
            pts = QKZ_TimeStamp(u.pts);
        }
    }
    return best >= 0;
}

bool QKZ_AudRdBS::cachedParams(QKZ_AudioParams& params) {
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(getFileName());
    if (!props.has(kFormatKey) || !props.has(kBitRateKey) || !props.has(kSamplingKey) || !props.has(kModeKey))
        return false;
    params.format = props.getInt(kFormatKey);
    params.bitRate = props.getInt(kBitRateKey);
    params.samplingFreq = props.getInt(kSamplingKey);
    params.mode = props.getInt(kModeKey);
    return true;
}

void QKZ_AudRdBS::storeParams(const QKZ_AudioParams& params) {
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(getFileName());
    props.setInt(kFormatKey, params.format);
    props.setInt(kBitRateKey, params.bitRate);
    props.setInt(kSamplingKey, params.samplingFreq);
    props.setInt(kModeKey, params.mode);
}

void QKZ_AudRdBS::emptyWindow() {
    beginPos = endPos;
    begin = end;
    cur = end;
    bitPos = -1;
    eof = false;
}

bool QKZ_AudRdBS::beginFrameSearch(int64_t from, int64_t to) {
    if (from == kNotGiven) return true;
    QKZ_ErrorMark mark;
    if (seek(from) != 0) {
        mark.discard();
        return false;
    }
    // A position inside a packet's header leaves the cursor on header bytes: the search starts
    // at the payload. (A stuffing byte 0xFF before a payload that opens with the last three
    // bytes of a header would otherwise read as a frame one byte before the real one.)
    const int header = headerLength();
    if (begin && header > 0 && cur < begin + header && begin + header <= end) {
        cur = begin + header;
        bitPos = -1;
    }
    const int64_t r = tell();
    return !(r < from || (to != kNotGiven && r > to));
}

uint8_t* QKZ_AudRdBS::nextByteBefore(uint8_t value, int64_t to) {
    const bool bounded = to != kNotGiven;
    for (;;) {
        if (cur >= end || eof) {
            if (!refill()) return nullptr;
        }
        const int64_t here = tell();
        if (bounded && here >= to) return nullptr;
        uint8_t* stop = end;
        if (bounded && to - here < stop - cur) stop = cur + (to - here);
        uint8_t* p = static_cast<uint8_t*>(std::memchr(cur, value, size_t(stop - cur)));
        if (p) return p;
        cur = stop;
    }
}

QKZ_Offset QKZ_AudRdBS::endFrameSearch(const QKZ_Offset& loc, int64_t to) {
    if (to != kNotGiven && tell() >= to) return qkzNullOffset;
    seekTo(loc);
    return loc;
}

int QKZ_AudRdBS::seekTo(const QKZ_Offset& loc) {
    int r = 0;
    if (loc.basePos == beginPos && loc.index >= 0 && loc.index <= end - begin) {
        cur = begin + loc.index;
        bitPos = -1;
    } else {
        r = seek2(loc);
    }
    eof = false;
    return r;
}

bool QKZ_AudRdBS::firstInPacket(const QKZ_Offset& loc) {
    if (!reader_) return false;
    // The payload start of the packet whose time stamp is in force.
    QKZ_Offset start;
    if (isTransportStream()) {
        start = reader_->pesStart();
        if (start.isNull()) return false;
    } else {
        start = QKZ_Offset(beginPos, headerLength());
    }
    // Bytes in front of the payload were put back from the packet before: a frame starting
    // there started in that packet.
    if (start.position() > loc.position()) return false;
    if (start.position() == loc.position()) return true;
    const QKZ_TimeStamp pts = PTS();
    const QKZ_TimeStamp dts = DTS();
    if (seekTo(start) != 0) {
        seekTo(loc);
        return false;
    }
    const QKZ_Offset first = findNextFrame(kNotGiven, kNotGiven);
    const bool isFirst = !first.isNull() && first.position() == loc.position();
    seekTo(loc);
    // Positioning may have made the reader forget a time stamp carried from an earlier
    // transport packet; the frame keeps the one found with it.
    PTS() = pts;
    DTS() = dts;
    return isFirst;
}

QKZ_Offset QKZ_AudRdBS::findNextFrameWithPTS(int64_t from, int64_t to) {
    clearPTS();
    for (;;) {
        const QKZ_Offset loc = findNextFrame(from, to);
        if (loc.isNull()) return loc;
        if (hasPTS() && firstInPacket(loc)) return loc;
        from = loc.position() + 4;
    }
}

QKZ_Offset QKZ_AudRdBS::findPrevFrame(int64_t pos, uint32_t step, int64_t limit) {
    if (pos < limit || step == 0) return qkzNullOffset;
    int64_t start = std::max<int64_t>(pos - int64_t(step), limit);
    QKZ_Offset loc;
    for (;;) {
        // Every window ends at pos, so a frame across a window boundary is not lost.
        loc = findNextFrame(start, pos);
        if (!loc.isNull()) break;
        if (start <= limit) return qkzNullOffset;
        start = std::max<int64_t>(start - int64_t(step), limit);
    }
    int64_t next = loc.position() + 1;
    while (next < pos) {
        const QKZ_Offset l = findNextFrame(next, pos);
        if (l.isNull()) break;
        loc = l;
        next = loc.position() + 1;
    }
    emptyWindow();
    seekTo(loc);
    return loc;
}

QKZ_Offset QKZ_AudRdBS::findPrevFrameWithPTS(int64_t pos, uint32_t step, int64_t limit) {
    clearPTS();
    for (;;) {
        const QKZ_Offset loc = findPrevFrame(pos, step, limit);
        if (loc.isNull()) return loc;
        if (hasPTS() && firstInPacket(loc)) return loc;
        pos = loc.position() - 1;
    }
}

QKZ_TimeStamp QKZ_AudRdBS::getLastPTS(int64_t end) {
    if (!filler_ || !filler_->isFile()) return QKZ_TimeStamp(0);
    const QKZ_SystemsFormat f = format();
    if (f == QKZ_SF_AUDIO_ES) {
        const int64_t size = filler_->fileSize(false);
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(getFileName());
        if (props.has("filesize") && props.getInt64("filesize") == size && props.has("AudBS_last_pts"))
            return QKZ_TimeStamp(props.getInt64("AudBS_last_pts"));
        if (!props.has("filesize") || props.getInt64("filesize") != size) props.setInt64("filesize", size);
        QKZ_AudioParams params;
        // A free-format stream (bit rate 0) has no rate to measure the file by.
        if (getAudioParams(params, 0) != 0 || params.bitRate <= 0) return QKZ_TimeStamp(0);
        const int64_t last = int64_t(double(size) * 8.0 / double(params.bitRate) * 90000.0);
        props.setInt64("AudBS_last_pts", last);
        return QKZ_TimeStamp(last);
    }
    if (qkz_sf::isMultiplexed(f)) return QKZ_PktRdBS::getLastPTS(end);
    QKZ_PUSH_ERROR("Unknown MPEG format.", "AudRdBS", "getLastPTS");
    return QKZ_TimeStamp(0);
}

int QKZ_AudRdBS::estimateMuxRate() {
    if (!filler_ || !filler_->isFile()) return 0;
    const int64_t size = filler_->fileSize(true);
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(getFileName());
    if (props.has("filesize_no_zero") && props.getInt64("filesize_no_zero") == size && props.has("AudBS_mux_rate"))
        return props.getInt("AudBS_mux_rate");
    if (!props.has("filesize_no_zero") || props.getInt64("filesize_no_zero") != size)
        props.setInt64("filesize_no_zero", size);
    if (format() == QKZ_SF_AUDIO_ES) {
        QKZ_AudioParams params;
        return getAudioParams(params, 0) == 0 ? params.bitRate : 0;
    }
    const QKZ_TimeStamp first = getFirstPTS(0);
    rewind();
    getBit();  // buffers the first packet of the stream
    const int64_t startPos = getOffset().position();
    QKZ_TimeStamp lastPTS;
    const int64_t endPos = findPacketBackward(size, lastPTS);
    const double d = endPos == -1 ? 0.0 : double(timeStampDiff(lastPTS, first)) / 90000.0;
    if (d <= 0) {
        qkzErrors().push(QKZ_ErrorRecord("Cannot estimate file mux rate.", "", "", "", 0, ""));
        return 0;
    }
    const int rate = int(double(endPos - startPos) * 8.0 / d);
    props.setInt("AudBS_mux_rate", rate);
    return rate;
}
