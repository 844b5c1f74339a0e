#include "decode/mpeg/navigate/HotNavigator.h"

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/systems/PktRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"
#include "kernel/Properties.h"

#include <algorithm>
#include <bitset>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <tuple>

namespace {

constexpr int kPictureCode = 0x00;
constexpr int kSequenceCode = 0xB3;
constexpr int kExtensionCode = 0xB5;
constexpr int kGOPCode = 0xB8;
constexpr uint32_t kWindow = 64000;       // backward search step
constexpr int64_t kProbeReach = 4 << 20;  // how far after a probe point a GOP is looked for
constexpr int kMaxSteps = 1 << 20;
constexpr int kMaxProbes = 12;  // time-stamp probes a lookup makes before reading GOPs
// What a probe's jump reads before and after its point (see homeIn). A probe walks back 17 KB
// on average on a transport stream of a variable rate; after the point its packet reader looks
// at most 4 KiB ahead.
constexpr int kProbeBefore = 28 * 1024;
constexpr int kProbeAfter = 4096;

const char* const kSeq0Packet = "hotnav_seq0_packetoffset";
const char* const kSeq0Item = "hotnav_seq0_itemoffset";
const char* const kGOP0Packet = "hotnav_gop0_packetoffset";
const char* const kGOP0Item = "hotnav_gop0_itemoffset";
const char* const kBytesPerFrame = "hotnav_bytes_per_videoframe";
const char* const kEstimatedFrames = "hotnav_estimated_nframes";

std::string at(int64_t position) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, position);
    return text;
}

std::string jumpNear(int64_t position) { return "Its time stamps jump near byte " + at(position) + "."; }

// Interpolates between two samples, clamped between their positions.
int64_t interpolate(double frame0, double pos0, double frame1, double pos1, double target) {
    if (!(frame1 > frame0) || pos1 <= pos0) return static_cast<int64_t>(pos0);
    double p = pos0 + (pos1 - pos0) / (frame1 - frame0) * (target - frame0);
    if (!(p >= pos0)) p = pos0;
    if (p > pos1) p = pos1;
    return static_cast<int64_t>(p);
}

// The GOPs an opening probe read and passed, kept per file for the process: a list of cuts
// opens a navigator on the same file for every cut, and each would read the same five GOPs
// again. A file is the same only with the same name, device, inode, size and modification
// time, and with the same first headers and data end found for it; anything else probes again.
struct ProbeKey {
    std::string name;
    qkz::FileIdentity file;
    int64_t dataEnd = 0, sequence0 = 0, gop0 = 0;
    int gop0Item = 0;
    auto tied() const { return std::tie(name, file, dataEnd, sequence0, gop0, gop0Item); }
    bool operator<(const ProbeKey& o) const { return tied() < o.tied(); }
};

struct ProbeCache {
    std::mutex lock;
    std::map<ProbeKey, std::shared_ptr<const std::vector<QKZ_HotNavigator::Scan>>> passed;
};

ProbeCache& probeCache() {
    static ProbeCache c;
    return c;
}

// Files whose probe a process keeps; beyond this the cache starts again.
constexpr size_t kMaxProbedFiles = 64;

// The probed GOPs' time codes held against their frames by stamps. Time codes that never move
// (many encoders write zeros) say nothing; else the stamps may not pass between two GOPs more
// frames than the time codes do, or fewer, by more than kTimeCodeSlack (an encoder may stamp
// the time code of an open GOP's I picture rather than of its first picture shown).
struct TimeCodeRun {
    static constexpr int kTimeCodeSlack = 2;  // frames
    bool any = false, moved = false;
    int lastFrame = 0, lastCode = 0;
    int64_t lastAt = 0;
    // False when the GOP at `position` (first frame by stamps `frame`, time code `code` in
    // frames) parts from the GOP before.
    bool follows(int frame, int code, int64_t position) {
        const bool prior = any;
        const int64_t byStamps = int64_t(frame) - lastFrame, byCodes = int64_t(code) - lastCode;
        const bool movedNow = prior && byCodes != 0;
        const bool parts = prior && (moved || movedNow) && (byStamps - byCodes > kTimeCodeSlack ||
                                                            byCodes - byStamps > kTimeCodeSlack);
        if (parts) return false;
        moved = moved || movedNow;
        any = true;
        lastFrame = frame;
        lastCode = code;
        lastAt = position;
        return true;
    }
};

}  // namespace

QKZ_HotNavigator::QKZ_HotNavigator(QKZ_VidRdBS* video, QKZ_AudRdBS* audio) : QKZ_Navigator(video, audio) {
    currentGOP = QKZ_GOP(0, -1, qkzNullOffset);
    init();
}

QKZ_HotNavigator::~QKZ_HotNavigator() = default;

bool QKZ_HotNavigator::lostVideoPackets() const {
    if (!videoStream || !videoStream->isTransportStream()) return false;
    const QKZ_PktRd* packets = videoStream->getRd();
    return packets && packets->lostPackets() > 0;
}

int64_t QKZ_HotNavigator::currentSize() {
    if (!sizeInfo) return 0;
    const int64_t size = refreshFileSize(*sizeInfo, mpegName, sizeFd);
    if (size <= 0) return 0;
    return getFileSizeInfo(mpegName, true);
}

double QKZ_HotNavigator::getDoubleProperty(const std::string& key) const { return props.getDouble(key); }

void QKZ_HotNavigator::setDoubleProperty(const std::string& key, double value) {
    props.makeEntry(key, QKZ_Property::fromDouble(value));
}

bool QKZ_HotNavigator::readSequenceAt(const QKZ_Offset& where) {
    QKZ_VidRdBS& bs = *videoStream;
    if (where.isNull() || where.basePos < 0 || where.index < 0) return false;
    if (bs.seek2(where) != 0 || bs.getByte() != kSequenceCode) return false;
    bs.ungetByte(kSequenceCode);
    QKZ_Sequence seq(0, -1, where);
    seq.read(bs);
    if (!seq.valid) return false;
    sequence0 = seq;
    return true;
}

bool QKZ_HotNavigator::readGOPAt(const QKZ_Offset& where, QKZ_GOP& gop) {
    QKZ_VidRdBS& bs = *videoStream;
    if (where.isNull() || where.basePos < 0 || where.index < 0) return false;
    if (bs.seek2(where) != 0 || bs.getByte() != kGOPCode) return false;
    bs.ungetByte(kGOPCode);
    gop = QKZ_GOP(0, -1, where);
    gop.read(bs);
    return !bs.eof;
}

void QKZ_HotNavigator::init() {
    if (!videoStream) {
        QKZ_PUSH_ERROR("Video is null.", "HotNavigator", "init");
        return;
    }
    // The common initialisation failed and said why; a stream without GOP headers would
    // otherwise be read to its end a second time.
    if (!videoOK) return;
    QKZ_BufferFiller* filler = videoStream->getFiller();
    if (!filler || !filler->isFile()) {
        QKZ_PUSH_ERROR("Cannot navigate STREAM based input yet.", "HotNavigator", "init");
        return;
    }
    std::unique_lock<std::mutex> hold(mutex);
    const int depth = qkzErrors().size();
    QKZ_VidRdBS& bs = *videoStream;
    mpegName = bs.getFileName();
    props = getMPEGPropertiesHndle(mpegName);
    sizeInfo = &qkz::getFileSizeRecord(mpegName);
    sizeFd = filler->descriptor();
    if (filler->takesReadHints()) {
        fileFiller = filler;
        // Lookups jump to estimates, search backwards and step between neighbouring GOPs. The
        // blocks of the probes' jumps serve the lookup alone: they are not offered to the
        // file's other readers.
        filler->hintOwnJumps();
    }
    knownSize = static_cast<uint64_t>(currentSize());
    bs.rewind();

    bool haveSeq = false, haveGOP = false;
    QKZ_GOP gop0;
    if (props.has(kSeq0Packet) && props.has(kSeq0Item))
        haveSeq = readSequenceAt(QKZ_Offset(props.getInt64(kSeq0Packet), props.getInt(kSeq0Item)));
    if (props.has(kGOP0Packet) && props.has(kGOP0Item))
        haveGOP = readGOPAt(QKZ_Offset(props.getInt64(kGOP0Packet), props.getInt(kGOP0Item)), gop0);
    const bool seqStored = haveSeq, gopStored = haveGOP;
    if (!haveSeq || !haveGOP) {
        bs.rewind();
        int code;
        while (!(haveSeq && haveGOP) && (code = bs.nextStartCode()) >= 0) {
            if (code == kSequenceCode && !seqStored) {
                bs.ungetByte(code);
                const QKZ_Offset where = bs.getOffset();
                QKZ_Sequence seq(0, -1, where);
                seq.read(bs);
                if (seq.valid) {
                    sequence0 = seq;
                    haveSeq = true;
                }
            } else if (code == kGOPCode && !gopStored) {
                bs.ungetByte(code);
                const QKZ_Offset where = bs.getOffset();
                QKZ_GOP g(0, -1, where);
                g.read(bs);
                if (!bs.eof) {
                    gop0 = g;
                    haveGOP = true;
                }
            }
        }
        if (haveSeq && !seqStored) {
            props.setInt64(kSeq0Packet, sequence0.offset.basePos);
            props.setInt(kSeq0Item, sequence0.offset.index);
        }
        if (haveGOP && !gopStored) {
            props.setInt64(kGOP0Packet, gop0.offset.basePos);
            props.setInt(kGOP0Item, gop0.offset.index);
        }
    }
    qkzErrors().truncate(depth);
    if (haveGOP) gop0TimeCode = gop0.timeCode;
    if (!haveSeq || !haveGOP) {
        hold.unlock();
        QKZ_PUSH_ERROR_DETAIL(mpegName + " is not a valid MPEG.", "Does not contain a sequence header.",
                              "HotNavigator", "init");
        return;
    }
    seq0Position = static_cast<uint64_t>(std::max<int64_t>(0, sequence0.offset.position()));

    const double storedBytes = getDoubleProperty(kBytesPerFrame);
    const double storedFrames = getDoubleProperty(kEstimatedFrames);
    const bool stored = props.has(kBytesPerFrame) && props.has(kEstimatedFrames) && std::isfinite(storedBytes) &&
                        std::isfinite(storedFrames) && storedBytes >= 0.0 && storedFrames >= 0.0 &&
                        storedFrames < 2.0e9;
    if (stored) {
        bytesPerFrame = storedBytes;
        estimatedFrames = storedFrames;
    } else if (vidInfo.frameRate > 0.0f) {
        const double frames = double(vidInfo.frameRate) * getDuration();
        estimatedFrames = frames > 0.0 && frames < 2.0e9 ? frames : 0.0;
        const double span = double(knownSize > seq0Position ? knownSize - seq0Position : 0);
        bytesPerFrame = estimatedFrames > 0.0 ? span / estimatedFrames : 0.0;
    }
    frameOffsets.resize(static_cast<int>(estimatedFrames), 16);
    frameOffsets.insert(0, seq0Position);

    const std::string fault = probe();
    qkzErrors().truncate(depth);
    if (!fault.empty()) {
        hold.unlock();
        QKZ_PUSH_ERROR_DETAIL(mpegName + " cannot be navigated by its time stamps.", fault, "HotNavigator", "init");
        return;
    }
    if (!stored) {
        setDoubleProperty(kBytesPerFrame, bytesPerFrame);
        setDoubleProperty(kEstimatedFrames, estimatedFrames);
    }
}

std::string QKZ_HotNavigator::probe() {
    QKZ_VidRdBS& bs = *videoStream;
    const int64_t size = static_cast<int64_t>(knownSize);
    ProbeKey key;
    bool keyed = false;
    if (qkz::identityOf(sizeFd, key.file)) {
        key.name = mpegName;
        key.dataEnd = size;
        key.sequence0 = sequence0.offset.position();
        key.gop0 = props.getInt64(kGOP0Packet);
        key.gop0Item = props.getInt(kGOP0Item);
        keyed = true;
        std::shared_ptr<const std::vector<Scan>> kept;
        {
            ProbeCache& cache = probeCache();
            std::lock_guard<std::mutex> guard(cache.lock);
            auto it = cache.passed.find(key);
            if (it != cache.passed.end()) kept = it->second;
        }
        if (kept) {
            // The same GOPs, taken as the probe that passed took them.
            for (Scan s : *kept) {
                s.header.sequence = &sequence0;
                if (s.last >= s.first) frameOffsets.insert(s.first, static_cast<uint64_t>(s.header.offset.position()));
                adopt(s);
            }
            return std::string();
        }
    }
    std::vector<QKZ_Offset> places;
    places.push_back(QKZ_Offset(props.getInt64(kGOP0Packet), props.getInt(kGOP0Item)));
    for (int k = 1; k <= 3; ++k) {
        const int64_t from = size / 4 * k;
        const QKZ_Offset l = bs.findNextGOP(from, from + kProbeReach);
        if (!l.isNull()) places.push_back(l);
    }
    // The duration's search of the end found the last GOP already (when it searched up to the
    // same end): taken from there, it is not searched for a second time.
    QKZ_Offset lastGOP = qkzNullOffset;
    const QKZ_Offset endGOP = bs.getLastPicturedGOP(size);
    if (!endGOP.isNull() && endGOP.position() >= 0) {
        lastGOP = bs.findNextGOP(std::max<int64_t>(0, endGOP.position() - 3), endGOP.position());
        if (!lastGOP.isNull() && lastGOP.position() != endGOP.position()) lastGOP = qkzNullOffset;
    }
    if (lastGOP.isNull()) lastGOP = bs.findPrevGOP(std::max<int64_t>(0, size - 4), kWindow, 0);
    if (!lastGOP.isNull()) places.push_back(lastGOP);
    std::sort(places.begin(), places.end(),
              [](const QKZ_Offset& a, const QKZ_Offset& b) { return a.position() < b.position(); });
    int previousFirst = -1;
    int64_t previousAt = -1;
    Scan s;
    bool scanned = false;
    auto adopted = std::make_shared<std::vector<Scan>>();
    // The probed GOPs' frames by stamps less their time codes' frames: one value in a file whose
    // stamps number its pictures. Pieces joined by cat (each piece's time codes start again)
    // whose stamps jump forward at the joint pass every other probe.
    TimeCodeRun codes;
    for (const QKZ_Offset& l : places) {
        if (l.position() == previousAt) continue;
        if (!scanGOP(l, s)) continue;
        if (!s.fault.empty()) return s.fault;
        if (s.last >= s.first) {
            if (s.first <= previousFirst) return jumpNear(l.position());
            if (!codes.follows(s.first, s.header.timeCode.toFrames(vidInfo.frameRate), l.position()))
                return "Its time stamps jump against its GOP time codes between byte " + at(codes.lastAt) +
                       " and byte " + at(l.position()) + ".";
            previousFirst = s.first;
            frameOffsets.insert(s.first, static_cast<uint64_t>(l.position()));
        }
        previousAt = l.position();
        adopt(s);
        adopted->push_back(s);
        adopted->back().header.sequence = nullptr;  // this navigator's; a replay points it at its own
        scanned = true;
    }
    if (scanned && timeStampDiff(getLastPTS(), firstPTS) <= 0)
        return jumpNear(lastGOP.isNull() ? previousAt : lastGOP.position());
    if (keyed && scanned) {
        ProbeCache& cache = probeCache();
        std::lock_guard<std::mutex> guard(cache.lock);
        if (cache.passed.size() >= kMaxProbedFiles) cache.passed.clear();
        cache.passed[key] = std::move(adopted);
    }
    return std::string();
}

namespace {
// The first frame as the final count will give it, once a picture carries its own stamp.
int firstFrom(double frames, int tr) {
    const double f = std::floor(frames - tr + 0.5);
    return f > 0.0 ? (f < 2.0e9 ? static_cast<int>(f) : 2000000000) : 0;
}
}  // namespace

void QKZ_HotNavigator::checkExtensionInGOP(Scan& s) {
    QKZ_VidRdBS& bs = *videoStream;
    const int b1 = static_cast<int>(bs.getBits(8));
    if ((b1 >> 4) == 8) {
        bs.getBits(8);
        bs.getBits(8);
        const int b4 = static_cast<int>(bs.getBits(8));
        if (!bs.eof && (b4 & 0x02) && s.fault.empty()) s.fault = "Its pictures repeat fields (3:2 pulldown).";
    }
}

bool QKZ_HotNavigator::checkSequenceInGOP(Scan& s) {
    QKZ_VidRdBS& bs = *videoStream;
    bs.ungetByte(kSequenceCode);
    const QKZ_Offset where = bs.getOffset();
    QKZ_Sequence seq(0, -1, where);
    seq.read(bs);
    if (bs.eof) return false;
    QKZ_Sequence same = seq;
    same.bit_rate = sequence0.bit_rate;
    same.vbv_buffer_size = sequence0.vbv_buffer_size;
    if ((!same.sameParameters(sequence0) || same.mpeg2 != sequence0.mpeg2) && s.fault.empty())
        s.fault = "Its sequence header changes near byte " + at(where.position()) + ".";
    return true;
}

void QKZ_HotNavigator::countFirstFrame(const QKZ_Offset& loc, const std::vector<Stamp>& stamps, Scan& s) {
    if (!stamps.empty()) {
        s.first = firstFrom(stamps[0].frames, stamps[0].tr);
        s.decodeLead = stamps[0].decode - double(stamps[0].index) - double(s.first);
        for (const Stamp& st : stamps)
            if (!(std::fabs(st.frames - double(s.first + st.tr)) < 0.5) && s.fault.empty())
                s.fault = jumpNear(st.position);
        return;
    }
    // No picture of the GOP carries its own stamp: count from the last stamped packet before.
    QKZ_VidRdBS& bs = *videoStream;
    QKZ_TimeStamp pts;
    const int64_t packet = loc.basePos > 0 ? bs.findPacketBackward(loc.basePos - 1, pts) : -1;
    if (packet >= 0) {
        const double f = double(timeStampDiff(pts, firstPTS)) / 90000.0 * double(vidInfo.frameRate) + 0.005;
        int pictures = 0;
        const int between = bs.countFramesInRange(packet, loc.position(), pictures, true);
        const double total = std::floor(f) + double(between);
        s.first = total > 0.0 ? (total < 2.0e9 ? static_cast<int>(total) : 2000000000) : 0;
    }
}

bool QKZ_HotNavigator::scanGOP(const QKZ_Offset& loc, Scan& s, int wanted) {
    QKZ_VidRdBS& bs = *videoStream;
    s = Scan();
    ++gopReads;
    const int depth = qkzErrors().size();
    if (!readGOPAt(loc, s.header)) {
        qkzErrors().truncate(depth);
        return false;
    }
    const double period = 90000.0 / double(vidInfo.frameRate);
    std::vector<Stamp> stamps;
    std::bitset<1024> seen;
    QKZ_Offset usedPES(-1, -1);
    int previousTR = -1;
    int largest = -1;
    bool holdsWanted = false;  // the wanted frame's picture header was read
    for (;;) {
        const int code = bs.nextStartCode();
        if (code < 0) break;
        if (holdsWanted && code >= 0x01 && code <= 0xAF) {
            // A slice: the picture's header and extensions lie behind.
            s.partial = true;
            break;
        }
        if (code == kGOPCode) {
            bs.ungetByte(code);
            s.next = bs.getOffset();
            break;
        }
        if (code == kPictureCode) {
            const QKZ_Offset after = bs.getOffset();
            const bool stamped = bs.picturePacketHasPTS(after, usedPES);
            const QKZ_TimeStamp pts = bs.PTS();
            const QKZ_TimeStamp dts = bs.DTS();
            const int tr = static_cast<int>(bs.getTemporalReference());
            const int type = static_cast<int>(bs.getBits(3));
            if (bs.eof) break;
            QKZ_Offset where = after;
            where.index -= 1;
            s.lastPicture = where.position();
            // A header of a forbidden coding type (damage pieced it together) holds no picture,
            // and its temporal reference no number.
            if (type == 0 || type > 4) continue;
            // A temporal reference met again in a source that lost packets: the next GOP's
            // header went with them (its I picture mostly too). The pictures from here to the next
            // GOP header hold no number of their own; their places are left empty between this
            // GOP and the next.
            if (!s.headless && type != 1 && tr != previousTR && seen.test(static_cast<size_t>(tr)) &&
                lostVideoPackets())
                s.headless = true;
            if (s.headless) continue;
            s.pictures.emplace_back(tr, where);
            if (type == 1 && seen.test(static_cast<size_t>(tr)) && s.fault.empty())
                s.fault = "An I picture repeats a temporal_reference near byte " + at(where.position()) + ".";
            // The second field of a pair carries the temporal_reference of the first.
            const bool secondField = tr == previousTR;
            previousTR = tr;
            seen.set(static_cast<size_t>(tr));
            largest = std::max(largest, tr);
            if (stamped && !secondField)
                stamps.push_back({tr, double(timeStampDiff(pts, firstPTS)) / period, where.position(),
                                  double(timeStampDiff(dts, firstPTS)) / period, s.pictures.size() - 1});
            if (wanted >= 0 && !holdsWanted && !stamps.empty()) {
                const int first = firstFrom(stamps[0].frames, stamps[0].tr);
                if (stamps.size() == 1 && stamped && !secondField) {
                    // The first stamp: the pictures met before it count now.
                    for (const auto& pic : s.pictures) holdsWanted = holdsWanted || first + pic.first == wanted;
                } else {
                    holdsWanted = first + tr == wanted;
                }
            }
        } else if (code == kExtensionCode) {
            checkExtensionInGOP(s);
        } else if (code == kSequenceCode) {
            if (!checkSequenceInGOP(s)) break;
        }
    }
    countFirstFrame(loc, stamps, s);
    qkzErrors().truncate(depth);
    s.last = s.first + largest;
    s.header.number = s.first;
    s.header.subNumber = s.last;
    s.header.offset = loc;
    s.header.sequence = &sequence0;
    return true;
}

void QKZ_HotNavigator::adopt(const Scan& s) {
    if (s.partial) {
        partialGOP = s.header;
        partialPictures = s.pictures;
    } else {
        currentGOP = s.header;
        currentPictures = s.pictures;
    }
    if (s.last < s.first || !s.fault.empty()) return;
    if (std::isfinite(s.decodeLead)) decodeLead = s.decodeLead;
    auto it = known.find(s.first);
    if (it == known.end()) {
        if (known.size() >= kMaxKnown) return;
        it = known.emplace(s.first, KnownGOP()).first;
    } else if (it->second.partial) {
        // A GOP read in part gives way to a read of it that went further.
        KnownGOP& k = it->second;
        if (k.at != s.header.offset || (s.partial && s.pictures.size() <= k.pictures.size())) return;
        keptPictures -= k.pictures.size();
        k = KnownGOP();
    } else if (s.partial) {
        return;
    }
    KnownGOP& k = it->second;
    k.at = s.header.offset;
    k.last = s.last;
    k.next = s.next;
    k.partial = s.partial;
    if (!s.partial && !s.next.isNull()) learnGOPLength(s.last - s.first + 1);
    if (!k.header && (s.partial || !s.next.isNull()) && keptPictures + s.pictures.size() <= kMaxKeptPictures) {
        k.header = std::make_unique<QKZ_GOP>(s.header);
        k.pictures = s.pictures;
        keptPictures += s.pictures.size();
    }
}

void QKZ_HotNavigator::learnGOPLength(int length) {
    if (length <= 0 || length > 1024) return;  // temporal_reference has 10 bits
    const int seen = ++gopLengths[length];
    if (gopLength == 0 || (length != gopLength && seen > gopLengths[gopLength])) gopLength = length;
}

bool QKZ_HotNavigator::answerFromKept(int f) {
    auto above = known.upper_bound(f);
    if (above == known.begin()) return false;
    const KnownGOP& k = std::prev(above)->second;
    if (f > k.last || !k.header || k.partial) return false;
    currentGOP = *k.header;
    currentPictures = k.pictures;
    return true;
}

const QKZ_GOP* QKZ_HotNavigator::pictureFromKept(int f) {
    auto above = known.upper_bound(f);
    if (above == known.begin()) return nullptr;
    const KnownGOP& k = std::prev(above)->second;
    if (f > k.last || !k.header) return nullptr;
    if (!k.partial) {
        currentGOP = *k.header;
        currentPictures = k.pictures;
        return &currentGOP;
    }
    const int wanted = f - k.header->number;
    for (const auto& pic : k.pictures)
        if (pic.first == wanted) {
            partialGOP = *k.header;
            partialPictures = k.pictures;
            return &partialGOP;
        }
    return nullptr;
}

QKZ_Offset QKZ_HotNavigator::startLocation(int f) {
    auto above = known.upper_bound(f);
    bool haveBelow = false;
    double loF = 0.0, hiF = 0.0;
    int64_t loP = 0, hiP = 0;
    if (above != known.begin()) {
        const auto below = std::prev(above);
        const KnownGOP& k = below->second;
        if (f <= k.last) return k.at;
        // Read only up to a picture: most likely it holds f when f lies within a GOP length.
        if (k.partial && f - below->first < (gopLength > 0 ? gopLength : 12)) return k.at;
        haveBelow = true;
        loF = below->first;
        loP = k.at.position();
        if (!k.next.isNull()) {
            // The GOP after a known one: within one GOP length of its end it most likely holds f.
            const int length = k.last - below->first + 1;
            if (f - k.last <= length) return k.next;
            loF = k.last + 1;
            loP = k.next.position();
        }
    }
    // Bounds from the samples (GOPs too) where they lie nearer, and the file's ends.
    const QKZ_FrameOffsetCache::Around a = frameOffsets.lookup(f);
    if (a.beforeFound && (!haveBelow || (a.beforeFrame > loF && int64_t(a.beforePosition) > loP))) {
        loF = a.beforeFrame;
        loP = int64_t(a.beforePosition);
    } else if (!haveBelow) {
        loF = 0.0;
        loP = int64_t(seq0Position);
    }
    int64_t bound = kQkzNoPosition;
    bool hiGOP = false;
    if (above != known.end()) {
        hiF = above->first;
        hiP = above->second.at.position();
        bound = hiP - 1;
        hiGOP = true;
    } else {
        hiF = std::floor(estimatedFrames);
        hiP = int64_t(knownSize);
    }
    if (a.afterFound && a.afterFrame > f && a.afterFrame < hiF && int64_t(a.afterPosition) < hiP) {
        hiF = a.afterFrame;
        hiP = int64_t(a.afterPosition);
        hiGOP = true;
    }
    if (!(hiF > loF) || hiP <= loP) return estimateLocation(f, 8);
    int64_t from = loP;
    const QKZ_Offset homed = homeIn(f, loF, loP, hiF, hiP, hiGOP, from);
    if (!homed.isNull()) return homed;
    const int depth = qkzErrors().size();
    QKZ_Offset l = videoStream->findNextGOP(from, bound);
    // Nothing before the GOP known above: from lies in f's GOP already.
    if (l.isNull()) l = videoStream->findPrevGOP(from, kWindow, 0);
    qkzErrors().truncate(depth);
    if (l.isNull() && haveBelow) {
        const KnownGOP& k = std::prev(above)->second;
        return k.next.isNull() ? k.at : k.next;
    }
    return l;
}

QKZ_Offset QKZ_HotNavigator::gopWithin(int pictures) {
    QKZ_VidRdBS& bs = *videoStream;
    for (int seen = 0;;) {
        const int code = bs.nextStartCode();
        if (code < 0) return qkzNullOffset;
        if (code == kGOPCode) {
            bs.ungetByte(code);
            return bs.getOffset();
        }
        if (code == kPictureCode && ++seen > pictures) return qkzNullOffset;
    }
}

int QKZ_HotNavigator::probeGOP(int64_t packet, double frames, bool& startsHere) {
    QKZ_VidRdBS& bs = *videoStream;
    // The packet's stamp belongs to the first picture that starts in it (after the last slices
    // of the picture before, a sequence header, a GOP header); its temporal_reference counts
    // from its GOP's first frame.
    startsHere = false;
    for (int codes = 0; codes < 64; ++codes) {
        const int code = bs.nextStartCode();
        if (code < 0 || bs.getOffset().position() > packet + 4096) return -1;
        if (code == kGOPCode) {
            startsHere = true;
        } else if (code == kPictureCode) {
            const int tr = static_cast<int>(bs.getTemporalReference());
            if (bs.eof) return -1;
            const double first = std::floor(frames - tr + 0.5);
            return first > 0.0 ? (first < 2.0e9 ? static_cast<int>(first) : 2000000000) : 0;
        } else if (startsHere && code >= 0x01 && code <= 0xAF) {
            return -1;
        }
    }
    return -1;
}

// homeIn's search between the two points known around frame f.
// The GOP of f starts at some frame F: by decode time its first coded picture lies at F + lead,
// and the pictures just before it in the file are the last ones of the GOP before. The search
// looks for a packet among those and reads on to the GOP header, a few pictures. F is counted
// in GOP lengths from the nearer GOP known around f, until a probe tells it: the first picture
// of a probed packet names its own GOP's first frame (its PTS less its temporal_reference), and
// the packet of decode time f + lead lies in f's GOP.
struct QKZ_HotNavigator::Homing {
    struct Point {
        double d;  // decode time in frames
        int64_t p;
    };
    int f = 0;
    int length = 12;
    double lead = 0.0;
    double period = 0.0;
    double refLo = 0.0, refHi = -1.0;  // GOPs known to start at or before f, and after it
    double start = 0.0;                // F as counted or known
    Point low{}, high{};               // the points known around f
    Point lo{}, hi{};                  // the bracket of the current probe
    std::vector<Point> points;         // the probes' packets
    bool byStart = true;  // looking for the packets before the start; else for f's own
    bool exact = false;   // start is known, not counted
    int64_t inGOP = -1;   // a packet of f's GOP
    bool triedFarther = false;
    int lastMoved = 0;  // which end the last probe moved: -1 low, +1 high
    int sameSide = 0;
    QKZ_Offset found;

    // F counted from the nearer known GOP; farther: from the farther of the two (GOPs of
    // another length may lie between f and the nearer one).
    double predict(bool farther = false) const {
        const double fromLo = refLo + std::floor((f - refLo) / length) * length;
        if (!(refHi > f)) return fromLo;
        const double fromHi = std::max(refLo, refHi - std::ceil((refHi - f) / length) * length);
        return (refHi - f < f - refLo) != farther ? fromHi : fromLo;
    }

    // The bracket around aim: the known points, narrowed by packets probed by earlier lookups
    // and by this search's probes, where they lie between.
    void bounds(double aim, const std::map<double, int64_t>& stampPoints) {
        lo = low;
        hi = high;
        const auto above = stampPoints.upper_bound(aim);
        if (above != stampPoints.end() && above->second > lo.p && above->second < hi.p && above->first < hi.d)
            hi = {above->first, above->second};
        auto below = stampPoints.lower_bound(aim);
        if (below != stampPoints.begin()) {
            --below;
            if (below->second > lo.p && below->second < hi.p && below->first > lo.d) lo = {below->first, below->second};
        }
        for (const Point& pt : points) {
            if (pt.d < aim && pt.p > lo.p) lo = pt;
            if (pt.d > aim && pt.p < hi.p) hi = pt;
        }
    }

    // The start is not where counted: try the other count once, then learn it.
    void notThere() {
        const double other = predict(true);
        if (!exact && !triedFarther && other != start) {
            triedFarther = true;
            start = other;
            return;
        }
        byStart = false;
    }

    // Where the next probe reads back from, for decode time aim.
    int64_t probePlace(double aim) const {
        int64_t q = interpolate(lo.d, double(lo.p), hi.d, double(hi.p), aim);
        if (sameSide >= 1 && points.size() >= 2) {
            // One end keeps moving: the rate between the ends is not the rate near the aim.
            // Go by the rate between the last two points, or halve the bracket where that rate
            // leads out of it (a point next to an end tells next to nothing).
            const Point& a = points[points.size() - 2];
            const Point& b = points.back();
            if (b.d != a.d && b.p != a.p) {
                const double rate = double(b.p - a.p) / (b.d - a.d);
                const double next = double(b.p) + rate * (aim - b.d);
                if (rate > 0.0 && next > double(lo.p) && next < double(hi.p)) q = static_cast<int64_t>(next);
                else q = lo.p + (hi.p - lo.p) / 2;
            }
        }
        return q;
    }

    // A GOP starts at first: a bound on F.
    void learnStart(double first) {
        if (first <= f) refLo = std::max(refLo, first);
        else refHi = refHi < 0.0 ? first : std::min(refHi, first);
    }
};

namespace {
// A probe walks back from its point to the packet before, a few kilobytes mostly and up to a
// picture or two, then reads that packet's first picture header: its jump reads mostly before
// the point, and a walk on further back reads the block before.
struct JumpBlock {
    QKZ_BufferFiller* file;
    explicit JumpBlock(QKZ_BufferFiller* f) : file(f) {
        if (file) file->hintJumpBlock(kProbeBefore, kProbeAfter);
    }
    ~JumpBlock() {
        if (file) file->hintJumpBlock(0, 0);
    }
    JumpBlock(const JumpBlock&) = delete;
    JumpBlock& operator=(const JumpBlock&) = delete;
};
}  // namespace

QKZ_Offset QKZ_HotNavigator::homeIn(int f, double loF, int64_t loP, double hiF, int64_t hiP, bool hiGOP,
                                    int64_t& from) {
    Homing h;
    h.f = f;
    h.length = gopLength > 0 ? gopLength : 12;
    h.period = vidInfo.frameRate > 0.0f ? 90000.0 / double(vidInfo.frameRate) : 0.0;
    h.lead = decodeLead;
    h.refLo = loF;
    h.refHi = hiGOP ? hiF : -1.0;
    h.start = h.predict();
    from = loP;
    if (h.start <= loF && loF <= f && f - loF < h.length) return qkzNullOffset;
    h.low = {loF + h.lead, loP};
    h.high = {hiF + h.lead, hiP};
    h.lo = h.low;
    h.hi = h.high;
    JumpBlock jumpBlock(fileFiller);
    const int depth = qkzErrors().size();
    for (int probe = 0; probe < kMaxProbes && h.period > 0.0; ++probe) {
        const double goal = h.byStart ? h.start + h.lead : f + h.lead;
        const double aim = h.byStart ? goal - 0.5 : goal + 0.5;
        h.bounds(aim, stampPoints);
        const int64_t q = h.probePlace(aim);
        if (q <= h.lo.p || q >= h.hi.p || h.hi.d - h.lo.d <= 1.0) {
            if (!h.byStart || h.exact) break;
            h.notThere();
            continue;
        }
        if (!probeAt(h, q, aim)) break;
    }
    if (h.found.isNull() && h.inGOP >= 0) {
        // f's GOP is known to hold that packet: its header is the last one before.
        h.found = videoStream->findPrevGOP(h.inGOP, kWindow, loP);
    }
    qkzErrors().truncate(depth);
    if (!h.found.isNull()) return h.found;
    from = interpolate(h.lo.d, double(h.lo.p), h.hi.d, double(h.hi.p),
                       (h.byStart ? h.start : f - h.length) + h.lead - 2.0);
    return qkzNullOffset;
}

bool QKZ_HotNavigator::probeAt(Homing& h, int64_t q, double aim) {
    const int f = h.f;
    QKZ_TimeStamp pts;
    const int64_t packet = videoStream->findPacketBackward(q, pts, h.lo.p + 1);
    if (packet <= h.lo.p) {
        // No stamped packet between the low end and q: the pictures there lie after q.
        h.points.push_back({h.lo.d, q});
        return true;
    }
    const double d = double(timeStampDiff(videoStream->DTS(), firstPTS)) / h.period;
    const double shown = double(timeStampDiff(pts, firstPTS)) / h.period;
    // A stamp outside the bounds (a jump, a reset) says nothing here: the steps decide.
    if (!(d > h.low.d - 1.0 && d < h.high.d + 1.0)) return false;
    h.points.push_back({d, packet});
    if (stampPoints.size() < kMaxStampPoints) stampPoints.emplace(d, packet);
    const int side = d < aim ? -1 : 1;
    h.sameSide = side == h.lastMoved ? h.sameSide + 1 : 0;
    h.lastMoved = side;
    bool startsHere = false;
    const int gop = probeGOP(packet, shown, startsHere);
    if (gop >= 0) {
        if (gop <= f) {
            h.refLo = std::max(h.refLo, double(gop));
            if (d >= f + h.lead - 0.5 && !h.exact) {
                h.exact = true;
                h.start = gop;
                h.byStart = true;
                h.inGOP = packet;
            }
            if (startsHere && (gop == h.start || f - gop < h.length)) {
                h.found = videoStream->findNextGOP(packet, packet + 4096);
                if (!h.found.isNull()) return false;
            }
        } else {
            h.refHi = h.refHi < 0.0 ? gop : std::min(h.refHi, double(gop));
        }
        if (!h.exact) {
            const double again = h.predict();
            if (again != h.start) h.byStart = true;
            h.start = again;
        }
    }
    if (h.byStart && !startsHere && d >= h.start + h.lead - 3.5 && d <= h.start + h.lead - 0.5)
        return probeBeforeStart(h, packet, d, gop);
    return true;
}

bool QKZ_HotNavigator::probeBeforeStart(Homing& h, int64_t packet, double d, int gop) {
    // The last pictures before the start: its GOP header should follow within them (the stream
    // stands after this packet's first picture header).
    const int f = h.f;
    const QKZ_Offset l = gopWithin(static_cast<int>(h.start + h.lead - d + 0.5));
    if (l.isNull()) {
        if (h.exact) return false;
        h.notThere();
        return true;
    }
    // Its first frame, from the packet that carries its first picture's stamp.
    QKZ_TimeStamp pts;
    const int64_t at = videoStream->findPacketBackward(l.position(), pts, packet);
    const double decode = double(timeStampDiff(videoStream->DTS(), firstPTS)) / h.period;
    bool here = false;
    const int first = at >= 0 ? probeGOP(at, double(timeStampDiff(pts, firstPTS)) / h.period, here) : -1;
    // The probed packet's GOP ends where this one starts: a length to count in.
    if (gop >= 0 && first > gop && at > packet) learnGOPLength(first - gop);
    if (first < 0 || (first <= f && (first == h.start || f - first < h.length))) {
        h.found = l;
        return false;
    }
    h.points.push_back({decode, at});
    h.learnStart(double(first));
    if (!h.exact) h.start = h.predict();
    return true;
}

void QKZ_HotNavigator::grow() {
    const int64_t size = currentSize();
    if (knownSize == 0 || size <= 0) return;
    if (static_cast<uint64_t>(size) <= knownSize + (knownSize >> 4)) return;
    const double frames = double(size) * estimatedFrames / double(knownSize);
    estimatedFrames = frames < 2.0e9 ? double(static_cast<int>(frames)) : 2.0e9;
    knownSize = static_cast<uint64_t>(size);
    frameOffsets.rebuild(static_cast<int>(estimatedFrames));
}

QKZ_Offset QKZ_HotNavigator::estimateLocation(int frame, int back) {
    if (!videoStream || !videoOK) return qkzNullOffset;
    QKZ_VidRdBS& bs = *videoStream;
    const int64_t size = currentSize();
    int64_t position = static_cast<int64_t>(seq0Position);
    if (estimatedFrames >= 1.0) {
        int target = std::max(0, frame - back);
        const QKZ_FrameOffsetCache::Around a = frameOffsets.lookup(target);
        const double beforeFrame = a.beforeFound ? a.beforeFrame : 0;
        const double beforePos = a.beforeFound ? double(a.beforePosition) : double(seq0Position);
        double afterFrame = a.afterFound ? a.afterFrame : std::floor(estimatedFrames);
        double afterPos = a.afterFound ? double(a.afterPosition) : double(knownSize);
        if (!a.afterFound && target > afterFrame) target = static_cast<int>(afterFrame);
        if (target == beforeFrame) position = static_cast<int64_t>(beforePos);
        else if (target == afterFrame) position = static_cast<int64_t>(afterPos);
        // A stale "after" sample below the "before" one gives the before position.
        else position = interpolate(beforeFrame, beforePos, afterFrame, afterPos, target);
    }
    position = std::clamp<int64_t>(position, 0, std::max<int64_t>(0, size));
    const int depth = qkzErrors().size();
    QKZ_Offset l = bs.findNextGOP(position, kQkzNoPosition);
    if (l.isNull()) l = bs.findPrevGOP(position, kWindow, 0);
    qkzErrors().truncate(depth);
    return l;
}

QKZ_Offset QKZ_HotNavigator::getGOPLocation(int frame) {
    if (broken) {
        pushBroken();
        return qkzNullOffset;
    }
    grow();
    return estimateLocation(frame);
}

void QKZ_HotNavigator::pushBroken() {
    QKZ_PUSH_ERROR_DETAIL(brokenMessage, brokenDetail, "HotNavigator", "getGOPPtr");
}

void QKZ_HotNavigator::fail(const std::string& detail) {
    broken = true;
    brokenDetail = detail;
    bool written = false;
    if (QKZ_IndexNavigator::getIndexFolder() != "NULL") {
        const int depth = qkzErrors().size();
        const int warnings = qkzWarnings().size();
        {
            QKZ_IndexNavigator index(videoStream.get(), nullptr);
            written = !index.getIndexPath().empty();
        }
        qkzErrors().truncate(depth);
        qkzWarnings().truncate(warnings);
    }
    brokenMessage = written ? mpegName + " cannot be navigated by its time stamps; an index file was written, run the "
                                         "task again."
                            : mpegName + " cannot be navigated by its time stamps.";
    pushBroken();
}

const QKZ_GOP* QKZ_HotNavigator::getGOPPtr(int frame) {
    std::lock_guard<std::mutex> hold(mutex);
    return locate(frame, true);
}

const QKZ_GOP* QKZ_HotNavigator::getScannedGOP(int frame) { return getGOPPtr(frame); }

// One lookup's walk from GOP to GOP: the GOP to read next, the one read last and before it,
// and the nearest GOPs known to end before the frame (below) and to start after it (above).
struct QKZ_HotNavigator::Walk {
    QKZ_Offset l;
    int64_t below = -1;                                  // a GOP known to end before f lies here
    int64_t above = std::numeric_limits<int64_t>::max();  // a GOP known to start after f lies here
    int aboveFirst = -1;                                 // that GOP's first frame
    int belowFirst = -1;                                 // the first frame of the GOP at below
    int direction = 0;                                   // the last move: one GOP on (+1) or back (-1)
    Scan previous, s, ahead;
    bool havePrevious = false;
    bool haveAhead = false;  // ahead holds the scan of l already

    // The GOP just read becomes the previous one and the walk goes on at `at`.
    void moveTo(const QKZ_Offset& at, int newDirection) {
        previous = s;
        havePrevious = true;
        direction = newDirection;
        l = at;
    }
};

const QKZ_GOP* QKZ_HotNavigator::locate(int f, bool whole) {
    if (broken) {
        pushBroken();
        return nullptr;
    }
    if (!videoOK || !sizeInfo || f < 0) return nullptr;
    if (currentGOP.number <= f && f <= currentGOP.subNumber && !currentGOP.offset.isNull()) return &currentGOP;
    if (whole) {
        if (answerFromKept(f)) return &currentGOP;
    } else if (const QKZ_GOP* kept = pictureFromKept(f)) {
        return kept;
    }
    grow();
    Walk w;
    w.l = startLocation(f);
    // A GOP read before only up to another picture is read whole now: lookups of its frames
    // one after another then read it twice at most.
    bool again = false;
    if (!whole && !w.l.isNull()) {
        auto k = known.upper_bound(f);
        if (k != known.begin() && std::prev(k)->second.partial && std::prev(k)->second.at == w.l) again = true;
    }
    for (int step = 0; step < kMaxSteps; ++step) {
        if (w.l.isNull()) return nullptr;
        if (w.haveAhead) {
            std::swap(w.s, w.ahead);
            w.haveAhead = false;
        } else if (!scanGOP(w.l, w.s, whole || w.direction < 0 || (step == 0 && again) ? -1 : f)) {
            // (A step back checks that the GOP ends where the one after begins: read whole.)
            return nullptr;
        }
        const Scan& s = w.s;
        const bool filled = s.last >= s.first;
        if (!walkChecksPass(w, f, filled, step + 1 == kMaxSteps)) return nullptr;
        if (s.fault.empty()) adopt(s);
        if (filled && s.first <= f && f <= s.last) {
            frameOffsets.insert(s.first, static_cast<uint64_t>(w.l.position()));
            if (s.partial) return &partialGOP;
            return &currentGOP;
        }
        const QKZ_GOP* answer = nullptr;
        const bool onwards = !filled || f > s.last ? walkOn(w, f, filled, answer) : walkBack(w, f, answer);
        if (!onwards) return answer;
    }
    return nullptr;
}

bool QKZ_HotNavigator::walkChecksPass(const Walk& w, int f, bool filled, bool lastStep) {
    const Scan& s = w.s;
    const Scan& previous = w.previous;
    // A GOP that fails a check is passed over as a signpost; answering from it, or from a
    // neighbour checked against it, is refused.
    if (!s.fault.empty() && (!filled || (s.first <= f && f <= s.last) || lastStep)) {
        fail(s.fault);
        return false;
    }
    if (w.havePrevious && filled && previous.last >= previous.first && previous.fault.empty() && s.fault.empty()) {
        // After a GOP whose last pictures went headless the next GOP starts later: the frames
        // between are places those pictures left empty.
        if (w.direction > 0 && s.first != previous.last + 1 && !(previous.headless && s.first > previous.last + 1)) {
            fail(jumpNear(w.l.position()));
            return false;
        }
        if (w.direction < 0 && s.last != previous.first - 1 && !(s.headless && s.last < previous.first - 1)) {
            fail(jumpNear(previous.header.offset.position()));
            return false;
        }
    }
    return true;
}

void QKZ_HotNavigator::cannotLocate(const Walk& w, int f) {
    // Between a GOP that failed a check and its neighbour: that GOP is the cause.
    if (w.havePrevious && !w.previous.fault.empty()) {
        fail(w.previous.fault);
        return;
    }
    QKZ_PUSH_ERROR("Cannot locate frame " + std::to_string(f) + ". The MPEG file may be corrupted.", "HotNavigator",
                   "getGOPPtr");
}

bool QKZ_HotNavigator::walkOn(Walk& w, int f, bool filled, const QKZ_GOP*& answer) {
    const Scan& s = w.s;
    const Scan& previous = w.previous;
    const int64_t p = w.l.position();
    const int depth = qkzErrors().size();
    if (w.direction < 0 && filled && s.headless && w.havePrevious && previous.fault.empty() && f < previous.first) {
        // An empty place after a headless GOP: the next GOP, read just before, answers.
        qkzErrors().truncate(depth);
        adopt(previous);
        answer = previous.partial ? &partialGOP : &currentGOP;
        return false;
    }
    if (w.direction < 0 && filled) {
        qkzErrors().truncate(depth);
        cannotLocate(w, f);
        return false;
    }
    if (filled && p > w.below) {
        w.below = p;
        w.belowFirst = s.first;
    }
    QKZ_Offset single = s.next;
    if (single.isNull()) single = videoStream->findNextGOP(s.lastPicture >= 0 ? s.lastPicture + 1 : p + 1, kQkzNoPosition);
    const int length = std::max(1, s.last - s.first + 1);
    if (filled && int64_t(f) - s.last > 2 * int64_t(length) && !single.isNull()) {
        const QKZ_Offset far = farAhead(w, f, single);
        if (!far.isNull()) {
            qkzErrors().truncate(depth);
            w.moveTo(far, 0);
            return true;
        }
    }
    qkzErrors().truncate(depth);
    w.moveTo(single, filled ? 1 : w.direction);
    return single.isNull() || single.position() > p;
}

QKZ_Offset QKZ_HotNavigator::farAhead(const Walk& w, int f, const QKZ_Offset& single) {
    // Far ahead: re-estimate from this GOP and the nearest point known beyond the target: a
    // GOP already read there, else a sample, else the end of the file. Near targets go by this
    // GOP's own bytes per frame, which follows a variable rate more closely than samples far
    // apart.
    const Scan& s = w.s;
    const int64_t p = w.l.position();
    const int length = std::max(1, s.last - s.first + 1);
    const QKZ_FrameOffsetCache::Around a = frameOffsets.lookup(f);
    double toFrame = 0, toPos = 0;
    if (w.aboveFirst > s.last && w.above != std::numeric_limits<int64_t>::max()) {
        toFrame = w.aboveFirst;
        toPos = double(w.above);
    } else if (int64_t(f) - s.last <= 8 * int64_t(length)) {
        const double perFrame = double(single.position() - p) / double(length);
        toFrame = f + length;
        toPos = double(p) + perFrame * (double(f + length) - s.first);
    } else if (a.afterFound && a.afterFrame > s.last && int64_t(a.afterPosition) > p) {
        toFrame = a.afterFrame;
        toPos = double(a.afterPosition);
    } else if (estimatedFrames > s.last + 1 && knownSize > uint64_t(p)) {
        toFrame = estimatedFrames;
        toPos = double(knownSize);
    } else {
        const double perFrame = double(single.position() - p) / double(length);
        toFrame = f;
        toPos = double(p) + perFrame * (double(f) - s.first) * 1.05;
    }
    int64_t q = interpolate(s.first, double(p), toFrame, toPos, double(f - 8 > s.first ? f - 8 : f));
    q = std::max(q, single.position());
    if (q >= w.above) return qkzNullOffset;
    const QKZ_Offset far = videoStream->findNextGOP(
        q, w.above == std::numeric_limits<int64_t>::max() ? kQkzNoPosition : w.above - 1);
    if (!far.isNull() && far.position() > single.position()) return far;
    return qkzNullOffset;
}

bool QKZ_HotNavigator::walkBack(Walk& w, int f, const QKZ_GOP*& answer) {
    const Scan& s = w.s;
    const Scan& previous = w.previous;
    const int64_t p = w.l.position();
    const int depth = qkzErrors().size();
    if (w.direction > 0) {
        // An empty place after a headless GOP: this GOP, the first after it, answers.
        if (w.havePrevious && previous.headless && previous.fault.empty() && f > previous.last && s.fault.empty() &&
            !s.partial) {
            frameOffsets.insert(s.first, static_cast<uint64_t>(p));
            answer = &currentGOP;
            return false;
        }
        cannotLocate(w, f);
        return false;
    }
    if (p < w.above) {
        w.above = p;
        w.aboveFirst = s.first;
    }
    const int length = std::max(1, s.last - s.first + 1);
    if (int64_t(s.first) - f > 2 * int64_t(length)) {
        const QKZ_Offset far = farBehind(w, f);
        if (!far.isNull()) {
            qkzErrors().truncate(depth);
            w.moveTo(far, 0);
            return true;
        }
    }
    QKZ_Offset back = qkzNullOffset;
    if (p - 12 > 0) {
        back = scanPreviousGOP(s, w.ahead);
        w.haveAhead = !back.isNull();
        if (!w.haveAhead) back = videoStream->findPrevGOP(p - 12, kWindow, 0);
    }
    qkzErrors().truncate(depth);
    w.moveTo(back, -1);
    return back.isNull() || back.position() < p;
}

QKZ_Offset QKZ_HotNavigator::farBehind(const Walk& w, int f) {
    // Far behind: re-estimate from this GOP and the nearest point known before the target: a
    // GOP already read there, this GOP's own bytes per frame for near targets, a sample, else
    // the first sequence header.
    const Scan& s = w.s;
    const int64_t p = w.l.position();
    const int length = std::max(1, s.last - s.first + 1);
    const QKZ_FrameOffsetCache::Around a = frameOffsets.lookup(f);
    double fromFrame = 0, fromPos = double(seq0Position);
    if (w.below >= 0 && w.belowFirst >= 0 && w.belowFirst < s.first) {
        fromFrame = w.belowFirst;
        fromPos = double(w.below);
    } else if (int64_t(s.first) - f <= 8 * int64_t(length) && !s.next.isNull() && s.next.position() > p) {
        const double perFrame = double(s.next.position() - p) / double(length);
        fromFrame = std::max(0, f - length);
        fromPos = std::max(double(seq0Position), double(p) - perFrame * (double(s.first) - fromFrame));
    } else if (a.beforeFound && a.beforeFrame < s.first && int64_t(a.beforePosition) < p) {
        fromFrame = a.beforeFrame;
        fromPos = double(a.beforePosition);
    }
    int64_t q = interpolate(fromFrame, fromPos, s.first, double(p), double(std::max(0, f - 8)));
    q = std::max(q, w.below + 1);
    if (q >= p) return qkzNullOffset;
    const QKZ_Offset far = videoStream->findNextGOP(q, p - 1);
    if (!far.isNull() && far.position() > w.below && far.position() < p) return far;
    return qkzNullOffset;
}

QKZ_Offset QKZ_HotNavigator::scanPreviousGOP(const Scan& s, Scan& out) {
    QKZ_VidRdBS& bs = *videoStream;
    const int64_t p = s.header.offset.position();
    const int64_t end = s.next.isNull() ? s.lastPicture : s.next.position();
    const int64_t length = end - p;
    if (length <= 0) return qkzNullOffset;
    // The GOP before is looked for from a quarter of a GOP (and 4 KiB) further back than this
    // GOP is long: mostly it is the first header met there. What is met before it is read on
    // GOP by GOP. Headers are taken up to p - 12, as the backward search takes them.
    // A GOP before that is longer still is looked for in windows twice as far back each.
    int64_t from = std::max<int64_t>(0, p - length - length / 4 - 4096);
    int64_t to = p - 9;
    const int depth = qkzErrors().size();
    QKZ_Offset l;
    for (;;) {
        l = bs.findNextGOP(from, to);
        if (!l.isNull() || from == 0) break;
        to = from + 3;
        from = std::max<int64_t>(0, from - 2 * (p - from));
    }
    for (int guard = 0; !l.isNull() && guard < 4096; ++guard) {
        if (l.position() > p - 12 || !scanGOP(l, out) || out.next.isNull() || out.next.position() <= l.position())
            break;
        if (out.next.position() > p - 12) {
            qkzErrors().truncate(depth);
            return l;
        }
        l = out.next;
    }
    qkzErrors().truncate(depth);
    return qkzNullOffset;
}

QKZ_Offset QKZ_HotNavigator::getSequenceLocation(int) {
    if (!videoOK || sequence0.offset.isNull()) return qkzNullOffset;
    return sequence0.offset;
}

const QKZ_Sequence* QKZ_HotNavigator::getSequence(int) { return videoOK && sequence0.valid ? &sequence0 : nullptr; }

QKZ_Offset QKZ_HotNavigator::getPictureLocation(int frame) {
    // The GOP's range is not asked for here: its scan may stop at the picture.
    std::lock_guard<std::mutex> hold(mutex);
    const QKZ_GOP* gop = locate(frame, false);
    if (!gop) return qkzNullOffset;
    const int wanted = frame - gop->number;
    for (const auto& [tr, where] : gop == &currentGOP ? currentPictures : partialPictures)
        if (tr == wanted) return where;
    return qkzNullOffset;
}

QKZ_Offset QKZ_HotNavigator::getPictureLocationByPTS(QKZ_TimeStamp pts) {
    if (!(framePeriod > 0.0f)) return qkzNullOffset;
    const double frames = double(timeStampDiff(pts, firstPTS)) / double(framePeriod);
    if (!(frames > -1.0 && frames < 2.0e9)) return qkzNullOffset;
    return getPictureLocation(static_cast<int>(frames));
}

int QKZ_HotNavigator::getGOPFrameAtOffset(int64_t position) {
    std::lock_guard<std::mutex> hold(mutex);
    if (broken) {
        pushBroken();
        return -1;
    }
    if (!videoOK || !sizeInfo || position < 0) return -1;
    position = std::min(position, currentSize());
    if (!currentGOP.offset.isNull() && currentGOP.subNumber >= currentGOP.number &&
        currentGOP.offset.position() <= position) {
        // The GOP read last answers when no other header lies between it and the position.
        const int64_t end = currentPictures.empty() ? currentGOP.offset.position() : currentPictures.back().second.position();
        if (position <= end) return currentGOP.number;
    }
    const int depth = qkzErrors().size();
    QKZ_Offset l = position >= 3 ? videoStream->findPrevGOP(position - 3, kWindow, 0) : qkzNullOffset;
    qkzErrors().truncate(depth);
    if (l.isNull() || l.position() > position) return -1;
    Scan s;
    if (!scanGOP(l, s)) return -1;
    if (!s.fault.empty()) {
        fail(s.fault);
        return -1;
    }
    adopt(s);
    if (s.last >= s.first) frameOffsets.insert(s.first, static_cast<uint64_t>(l.position()));
    return s.first;
}
