// QKZ_VidRdBS: the time facts of the two ends of a video stream.
//
// A stream rarely carries a time stamp on its first picture and never on every picture, so
// both ends are derived from the nearest pictures that carry one, by their temporal references
// and the frame rate. All time-stamp arithmetic goes through timeStampDiff and folds the
// results into the 33-bit range, so a clip across the counter's wrap gets a positive length.
#include "decode/mpeg/systems/SystemsFormat.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/ErrorStack.h"

#include <climits>
#include <cmath>
#include <set>
#include <string>

namespace {

constexpr int kGOPCode = 0xB8;
constexpr int kPictureCode = 0x00;

// ticks folded into 0 .. 2^33 - 1.
int64_t fold33(int64_t ticks) {
    ticks %= kQkzTimeStampPeriod;
    return ticks < 0 ? ticks + kQkzTimeStampPeriod : ticks;
}

// trunc(x) for a tick count, kept inside the 64-bit range.
int64_t truncTicks(double x) {
    if (!(x > -1e18 && x < 1e18)) return 0;
    return static_cast<int64_t>(x);
}

bool usableRate(float rate) { return rate > 0.0f && std::isfinite(rate); }

// How far before the end of the data the end-of-stream facts look for the last picture and
// the GOP header before it: past this the stream is taken as broken.
constexpr int64_t kEOFSearchDistance = 16 << 20;
// The first window of the backward search; each further window doubles.
constexpr int64_t kEOFFirstWindow = 64 << 10;

// The GOP header that precedes the last picture header whose value byte lies before end: the
// null offset when there is none within kEOFSearchDistance. The bytes before end are scanned
// forward in windows that double as they go back, each window once (a start-code search may
// run on to the first start code after its window), so the cost stays linear in the distance
// examined however many empty groups of pictures or zero bytes the tail holds. gopOnly is set
// when the search reached the start of the data and met GOP headers but no picture header.
QKZ_Offset findLastPicturedGOP(QKZ_VidRdBS& bs, int64_t end, bool& gopOnly) {
    gopOnly = false;
    bool anyGOP = false;
    const int64_t floor = end > kEOFSearchDistance ? end - kEOFSearchDistance : 0;
    int64_t hi = end;
    int64_t width = kEOFFirstWindow;
    bool pictureSeen = false;
    while (hi > floor) {
        const int64_t lo = hi - width > floor ? hi - width : floor;
        // A start code whose value byte lies within 3 bytes after hi began before hi: the
        // later window, which started at hi, did not see it.
        const int64_t top = hi == end ? end : hi + 3;
        QKZ_Offset lastGOP;
        QKZ_Offset gopBeforePicture;
        bool picture = false;
        if (bs.seek(lo) == 0) {
            int code;
            while ((code = bs.nextStartCode()) >= 0) {
                QKZ_Offset at = bs.getOffset();
                at.index -= 1;
                const int64_t v = at.position();
                if (v >= top) break;
                if (v < lo) continue;
                if (code == kGOPCode) {
                    lastGOP = at;
                    anyGOP = true;
                } else if (code == kPictureCode) {
                    picture = true;
                    gopBeforePicture = lastGOP;
                }
            }
        }
        if (pictureSeen) {
            if (!lastGOP.isNull()) return lastGOP;
        } else if (picture) {
            pictureSeen = true;
            // Otherwise the picture's own GOP header lies in a window further back.
            if (!gopBeforePicture.isNull()) return gopBeforePicture;
        }
        hi = lo;
        width *= 2;
    }
    gopOnly = floor == 0 && anyGOP && !pictureSeen;
    return qkzNullOffset;
}

// The stamps the first picture with a time stamp of its own gives the stream's start: its PTS
// moved back by its place after the first I picture, and a decoding time moved back by the
// pictures before the one it came from.
struct FirstStamps {
    bool found = false;
    QKZ_TimeStamp pts;
    QKZ_TimeStamp dts;
};

// A picture whose decoding time equals its presentation time says nothing about the decoding
// delay: the DTS of a later picture that has a PTS of its own (a B picture, one whose stamps
// differ, or the fifth picture counted), or `dts` when none follows. `count` counts the
// pictures passed.
QKZ_TimeStamp laterDecodingTime(QKZ_VidRdBS& bs, QKZ_Offset& usedPES, int& count, QKZ_TimeStamp dts) {
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code != kPictureCode) continue;
        ++count;
        const QKZ_Offset l = bs.getOffset();
        const bool own = bs.picturePacketHasPTS(l, usedPES);
        const QKZ_TimeStamp lPTS = bs.PTS();
        const QKZ_TimeStamp lDTS = bs.DTS();
        bs.skipBits(10);
        const int tt = static_cast<int>(bs.getBits(3));
        if (!own) continue;
        if (lDTS != lPTS || tt == QKZ_PICTURE_B || count > 5) return lDTS;
    }
    return dts;
}

// Walks on from just past the first I picture's coding type to the first picture whose packet
// carries its stamps; `usedPES` is the first picture's packet.
FirstStamps firstStampedPicture(QKZ_VidRdBS& bs, QKZ_Offset usedPES, float rate) {
    FirstStamps s;
    int count = 1;
    int gopAt = 0;
    int code;
    while (!s.found && (code = bs.nextStartCode()) >= 0) {
        if (code == kGOPCode) {
            gopAt = count;
            continue;
        }
        if (code != kPictureCode) continue;
        ++count;
        // Asked before the header is read: its bits may run on into the next packet.
        const QKZ_Offset loc = bs.getOffset();
        const bool stamped = bs.picturePacketHasPTS(loc, usedPES);
        const QKZ_TimeStamp packetPTS = bs.PTS();
        const QKZ_TimeStamp packetDTS = bs.DTS();
        const int tr = static_cast<int>(bs.getBits(10));
        const int t = static_cast<int>(bs.getBits(3));
        if (!stamped) continue;
        s.found = true;
        const int64_t back = tr + gopAt;
        s.pts = fold33(packetPTS.ticks - (back != 0 ? truncTicks(double(back) * 90000.0 / rate) : 0));
        s.dts = packetDTS;
        if (packetDTS != packetPTS || t == QKZ_PICTURE_B) break;
        s.dts = laterDecodingTime(bs, usedPES, count, s.dts);
    }
    if (s.found && count > 1) s.dts = fold33(s.dts.ticks - truncTicks(double(count - 1) / rate * 90000.0));
    return s;
}

// What the pictures of the last GOP say: their temporal references (the duplicates counted),
// the largest, the largest that carries a time stamp and that stamp, and the last one's place.
struct LastGOPWalk {
    std::set<int> seen;
    int dup = 0;
    int maxTR = 0;
    int ptsTR = -1;
    QKZ_TimeStamp lastPTSFound;
    QKZ_Offset lastLoc{0, 0};
};

// Walks the picture headers from the GOP header just read up to `end`.
LastGOPWalk walkLastGOP(QKZ_VidRdBS& bs, int64_t end) {
    LastGOPWalk w;
    QKZ_Offset usedPES(0, -1);
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code != kPictureCode) continue;
        const QKZ_Offset loc = bs.getOffset();
        if (loc.position() > end) break;
        w.lastLoc = loc;
        const bool stamped = bs.picturePacketHasPTS(loc, usedPES);
        const QKZ_TimeStamp packetPTS = bs.PTS();
        const int tr = static_cast<int>(bs.getBits(10));
        if (!w.seen.insert(tr).second) ++w.dup;
        if (tr > w.maxTR) w.maxTR = tr;
        if (stamped && tr > w.ptsTR) {
            w.lastPTSFound = packetPTS;
            w.ptsTR = tr;
        }
    }
    return w;
}

// Whether the last GOP is whole (every temporal reference up to its largest, none twice); the
// warnings say what is wrong with it, and that a multiplexed one carried no time stamp.
bool lastGOPWhole(const LastGOPWalk& w, const std::string& name, bool elementary) {
    if (!elementary && w.ptsTR < 0) qkzWarnings().push("Last GOP of " + name + " did not contain any PTS values.");
    if (static_cast<int>(w.seen.size()) < *w.seen.rbegin() + 1) {
        std::string text = "Last GOP of " + name + " is missing the following frames: ";
        for (int tr = 0; tr <= *w.seen.rbegin(); ++tr)
            if (!w.seen.count(tr)) text += std::to_string(tr) + " ";
        qkzWarnings().push(text);
        return false;
    }
    if (w.dup > 0) {
        qkzWarnings().push("Last GOP of " + name + " contained " + std::to_string(w.dup) + " duplicates");
        return false;
    }
    return true;
}

// The stamp of the last displayed frame and the duration (seconds) from the first one; whether
// the time codes and the stamps agree on the count of frames.
struct EndStamp {
    QKZ_TimeStamp lastPTS;
    double seconds = 0.0;
    bool consistent = true;
};

// From the last GOP's stamps (or, without any, the `frames` the time codes count from `first`).
EndStamp endStampOf(QKZ_VidRdBS& bs, const LastGOPWalk& w, QKZ_TimeStamp first, int frames, float rate,
                    bool elementary, const std::string& name) {
    EndStamp e;
    const int n = frames;
    // Ticks from the first frame to the last by the time codes.
    const int64_t tcSpan = truncTicks(double(n - 1) / rate * 90000.0);
    int64_t ptsFrames = n;
    if (elementary || w.ptsTR < 0) {
        e.lastPTS = fold33(first.ticks + tcSpan);
    } else {
        const int64_t ahead = truncTicks(double(w.maxTR - w.ptsTR) / rate * 90000.0);
        const double spanSeconds = (double(timeStampDiff(w.lastPTSFound, first)) + double(ahead)) / 90000.0;
        ptsFrames = truncTicks(spanSeconds * rate + 1.01);
        if (ptsFrames != n) e.consistent = false;
        e.lastPTS = fold33(w.lastPTSFound.ticks + ahead);
    }
    e.seconds = double(timeStampDiff(e.lastPTS, first)) / 90000.0;

    // The first and last stamps give the duration only within one period of the 33-bit
    // counter and when the stamps run forward. When the time codes say the stream is longer
    // than the stamps do, or longer than a period, the pictures are counted (a pass over the
    // stream, on this rare path only); when the count agrees that the stamps fall short, the
    // duration comes from the pictures and the frame rate.
    const bool pastPeriod = double(tcSpan) >= double(kQkzTimeStampPeriod);
    if (!elementary && w.ptsTR >= 0 && (pastPeriod || ptsFrames < int64_t(n) - 2)) {
        const int pictures = bs.countPictures();
        const int64_t counted = pictures < n ? pictures : n;
        const int64_t span = truncTicks(double(counted - 1) / rate * 90000.0);
        if (counted > 1 && (pastPeriod ? double(span) >= double(kQkzTimeStampPeriod) : ptsFrames < counted - 2)) {
            qkzWarnings().push("Time stamps of " + name + " cannot give its duration: taken from " +
                               std::to_string(counted) + " pictures at the frame rate.");
            e.consistent = false;
            e.lastPTS = fold33(first.ticks + span);
            e.seconds = double(span) / 90000.0;
        }
    }
    return e;
}

}  // namespace

QKZ_TimeStamp QKZ_VidRdBS::getFirstPTS(int64_t from) {
    if (firstPTSKnown) return firstPTS;
    if (props.has("vidbs_first_pts") && props.has("vidbs_first_dts") && props.has("vidparam_gop0_time_code")) {
        firstPTSKnown = true;
        firstPTS = props.getInt64("vidbs_first_pts");
        firstDTS = props.getInt64("vidbs_first_dts");
        gop0TimeCode = TimeCode::fromPacked(static_cast<uint32_t>(props.getInt("vidparam_gop0_time_code")));
        gop0Offset = props.getInt64("vidbs_gop0_offset");
        return firstPTS;
    }
    if (!getRd()) return 0;
    QKZ_VidInfo info;
    getInfo(info, 0);
    const float rate = info.frameRate;
    QKZ_RdBS::seek(from);

    const QKZ_SystemsFormat f = format();
    if (f == QKZ_SF_VIDEO_ES) {
        const QKZ_Offset loc = findNextGOP(firstSequenceOffset, kQkzNoPosition);
        if (loc.isNull()) {
            QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Fail to locate a GOP header.", "VidRdBS", "getFirstPTS");
            return 0;
        }
        gop0Offset = getOffset().position();
        QKZ_GOP gop;
        readAt(gop, *this, loc);
        gop0TimeCode = gop.timeCode;
        props.setInt("vidparam_gop0_time_code", static_cast<int32_t>(gop0TimeCode.getValue()));
        props.setInt64("vidbs_gop0_offset", gop0Offset);
        return 0;
    }
    if (!qkz_sf::isMultiplexed(f)) {
        QKZ_PUSH_ERROR("Unknown MPEG format.", "VidRDBS", "getFirstPTS");
        return 0;
    }
    if (!usableRate(rate)) return 0;

    int code;
    while ((code = nextStartCode()) >= 0 && code != kGOPCode) {
    }
    if (code < 0) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Fail to locate a GOP header.", "VidRdBS", "getFirstPTS");
        return 0;
    }
    const int64_t gopAtOffset = getOffset().position();
    ungetByte(kGOPCode);
    eof = false;
    QKZ_GOP gop;
    gop.read(*this);
    const TimeCode gopTC = gop.timeCode;

    while ((code = nextStartCode()) >= 0 && code != kPictureCode) {
    }
    if (code < 0) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Fail to locate a Picture header.", "VidRdBS", "getFirstPTS");
        return 0;
    }
    const QKZ_Offset loc0 = getOffset();
    const QKZ_Offset usedPES = packetOf(loc0);
    skipBits(10);
    if (getBits(3) != 1) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "First picture after the GOP is not an I frame.", "VidRdBS",
                              "getFirstPTS");
        return 0;
    }

    const FirstStamps stamps = firstStampedPicture(*this, usedPES, rate);
    if (!stamps.found) return 0;

    firstPTS = stamps.pts;
    firstDTS = stamps.dts;
    gop0TimeCode = gopTC;
    gop0Offset = gopAtOffset;
    firstPTSKnown = true;
    props.setInt64("vidbs_first_pts", firstPTS.ticks);
    props.setInt64("vidbs_first_dts", firstDTS.ticks);
    props.setInt("vidparam_gop0_time_code", static_cast<int32_t>(gop0TimeCode.getValue()));
    props.setInt64("vidbs_gop0_offset", gop0Offset);
    return firstPTS;
}

QKZ_TimeStamp QKZ_VidRdBS::getFirstDTS(int64_t from) {
    getFirstPTS(from);
    return firstDTS;
}

TimeCode QKZ_VidRdBS::getGOP0TimeCode() {
    if (!firstPTSKnown) getFirstPTS(0);
    return gop0TimeCode;
}

void QKZ_VidRdBS::getEOFInfo(int64_t end) {
    QKZ_BufferFiller* source = getFiller();
    if (!getRd() || !source) return;
    if (!source->isFile()) {
        // Without positioning the end of a live input cannot be visited.
        lastPTS = 0;
        return;
    }
    if (end == 0) end = source->fileSize(true);
    if (props.has("filesize_no_zero") && props.getInt64("filesize_no_zero") == end && props.has("vidbs_tcN") &&
        props.has("vidbs_last_pts") && props.has("vidbs_mux_rate")) {
        lastTimeCode = TimeCode::fromPacked(static_cast<uint32_t>(props.getInt("vidbs_tcN")));
        lastGopOkay = props.getInt("vidbs_last_gop_okay") == 1;
        tcPtsConsistent = props.getInt("vidbs_tc_pts_consistent") == 1;
        muxRate = props.getInt("vidbs_mux_rate");
        lastPTS = props.getInt64("vidbs_last_pts");
        return;
    }
    props.setInt64("filesize_no_zero", end);

    QKZ_VidInfo info;
    getInfo(info, 0);
    const float rate = info.frameRate;
    if (!firstPTSKnown) getFirstPTS(0);
    if (!usableRate(rate)) return;

    TimeCode gopTC;
    bool gopOnly = false;
    const QKZ_Offset gop = findLastPicturedGOP(*this, end, gopOnly);
    if (gopOnly) {
        QKZ_PUSH_ERROR("No Pictures found", "VidRdBS", "getEOFInfo");
        return;
    }
    if (gop.isNull()) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "Fail to locate a GOP header.", "VidRdBS", "getEOFInfo");
        return;
    }
    eofGOP = gop;
    eofGOPEnd = end;
    QKZ_GOP header;
    readAt(header, *this, gop);
    gopTC = header.timeCode;
    const LastGOPWalk walk = walkLastGOP(*this, end);
    if (walk.seen.empty()) {
        QKZ_PUSH_ERROR("No Pictures found", "VidRdBS", "getEOFInfo");
        return;
    }

    const std::string name = getFileName();
    const bool elementary = format() == QKZ_SF_VIDEO_ES;
    lastGopOkay = lastGOPWhole(walk, name, elementary);

    lastTimeCode.fromFrames(gopTC.toFrames(rate) + walk.maxTR, rate, gopTC.isDropFrame());
    const int n = lastTimeCode.toFrames(rate) - gop0TimeCode.toFrames(rate) + 1;
    const EndStamp e = endStampOf(*this, walk, firstPTS, n, rate, elementary, name);
    tcPtsConsistent = e.consistent;
    lastPTS = e.lastPTS;
    const double d = e.seconds;

    if (d <= 0) {
        QKZ_PUSH_ERROR("Cannot estimate file mux rate.", "VidRdBS", "getEOFInfo");
        return;
    }
    const double rateBits = double(walk.lastLoc.position() - gop0Offset) * 8.0 / d;
    muxRate = rateBits >= double(INT_MAX) ? INT_MAX : rateBits <= 0 ? 0 : static_cast<int>(rateBits);

    props.setInt64("vidbs_last_pts", lastPTS.ticks);
    props.setInt("vidbs_tcN", static_cast<int32_t>(lastTimeCode.getValue()));
    props.setInt("vidbs_last_gop_okay", lastGopOkay ? 1 : 0);
    props.setInt("vidbs_tc_pts_consistent", tcPtsConsistent ? 1 : 0);
    props.setInt("vidbs_mux_rate", muxRate);
}

QKZ_TimeStamp QKZ_VidRdBS::getLastPTS(int64_t end) {
    getEOFInfo(end);
    return lastPTS;
}

TimeCode QKZ_VidRdBS::getLastTimeCode() {
    getEOFInfo(0);
    return lastTimeCode;
}

int QKZ_VidRdBS::getMuxRate() {
    getEOFInfo(0);
    return muxRate;
}
