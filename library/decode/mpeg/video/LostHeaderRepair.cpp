#include "decode/mpeg/video/LostHeaderRepair.h"

#include "decode/mpeg/systems/TSRepairs.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeCode.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// The elementary-stream bytes of one PID's packets in a stretch of the file, where each
// packet's bytes start (index in `bytes`, file offset) and where the continuity counter shows
// packets missing (indices in front of which bytes went).
struct Elementary {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, int64_t>> runs;
    std::vector<size_t> gaps;
    bool atEnd = false;  // the stretch reached the end of the file
    // The file offset of byte i.
    int64_t offset(size_t i) const {
        auto it = std::upper_bound(runs.begin(), runs.end(), i,
                                   [](size_t v, const std::pair<size_t, int64_t>& r) { return v < r.first; });
        return it == runs.begin() ? -1 : std::prev(it)->second + int64_t(i - std::prev(it)->first);
    }
};

Elementary collect(int fd, int pid, int packetSize, int64_t from, int64_t to) {
    Elementary es;
    if (from < 0) from = 0;
    if (to <= from) return es;
    const size_t size = size_t(to - from);
    const std::unique_ptr<uint8_t[]> raw = std::make_unique_for_overwrite<uint8_t[]>(size);
    const ssize_t got = ::pread(fd, raw.get(), size, off_t(from));
    es.atEnd = size_t(std::max<ssize_t>(got, 0)) < size;
    if (got <= 0) return es;
    es.bytes.reserve(size_t(got));
    int lastCC = -1;
    for (int64_t p = 0; p + packetSize <= got; p += packetSize) {
        const uint8_t* q = raw.get() + p;
        if (q[0] != 0x47) break;
        if ((((q[1] & 0x1F) << 8) | q[2]) != pid || !(q[3] & 0x10) || (q[1] & 0x80)) continue;
        const int cc = q[3] & 0x0F;
        if (lastCC >= 0 && cc != ((lastCC + 1) & 0x0F) && cc != lastCC) es.gaps.push_back(es.bytes.size());
        lastCC = cc;
        int at = 4;
        if ((q[3] & 0x30) >= 0x20) at += 1 + q[4];
        if (q[1] & 0x40) {
            // A PES header in front of the data.
            if (at + 9 > 188 || q[at] != 0 || q[at + 1] != 0 || q[at + 2] != 1) continue;
            at += 9 + q[at + 8];
        }
        if (at >= 188) continue;
        es.runs.emplace_back(es.bytes.size(), from + p + at);
        es.bytes.insert(es.bytes.end(), q + at, q + 188);
    }
    return es;
}

size_t nextStart(const std::vector<uint8_t>& b, size_t from) {
    const uint8_t* base = b.data();
    for (size_t i = from + 2; i + 1 < b.size();) {
        const void* one = std::memchr(base + i, 1, b.size() - 1 - i);
        if (!one) break;
        i = size_t(static_cast<const uint8_t*>(one) - base);
        if (base[i - 1] == 0 && base[i - 2] == 0) return i - 2;
        ++i;
    }
    return b.size();
}

bool isSlice(int code) { return code >= 0x01 && code <= 0xAF; }

float rateOf(int code) {
    static const float rates[] = {0.0f, 24000.0f / 1001.0f, 24.0f, 25.0f, 30000.0f / 1001.0f, 30.0f, 50.0f,
                                  60000.0f / 1001.0f, 60.0f};
    return code >= 1 && code <= 8 ? rates[code] : 0.0f;
}

// Windows grow only while they hold too little: most losses end at the first test, most
// restarts (a lost P or B picture header) at the second.
constexpr int64_t kWindows[] = {16 * 1024, 512 * 1024, 4 * 1024 * 1024};

// Ahead of the loss from byte `after`: the slices from the restart at `restart` up to the next
// picture header, whose place goes to `next`, and the pictures after, in the smallest window
// that holds a quarter window past it (or the whole rest of the file).
Elementary slicesAhead(int fd, int pid, int packetSize, int64_t after, size_t restart, size_t& next) {
    const int64_t step = packetSize;
    Elementary forward;
    for (const int64_t window : kWindows) {
        forward = collect(fd, pid, packetSize, after, after + window / step * step);
        const std::vector<uint8_t>& ff = forward.bytes;
        next = restart;
        while (next < ff.size() && isSlice(ff[next + 3])) next = nextStart(ff, next + 3);
        if (next + size_t(window / 4) < ff.size() || forward.atEnd) break;
    }
    return forward;
}

// The sequence header (with its start code) read into `seq`; false, its records dropped, when
// it does not read.
bool readSequence(const std::vector<uint8_t>& sequence, QKZ_Sequence& seq) {
    QKZ_ErrorMark mark;
    QKZ_MemRdBS in(sequence.data() + 3, uint32_t(sequence.size() - 3));
    if (seq.read(in) <= 0 || mark.failed()) {
        mark.discard();
        return false;
    }
    return true;
}

// The time code of the GOP header at `gop`, moved on by `pictures` frames at the sequence's
// rate, packed for a GOP header; false without a usable rate.
bool timeCodeAfter(const std::vector<uint8_t>& b, size_t gop, int pictures, const QKZ_Sequence& seq, uint32_t& packed) {
    TimeCode code = TimeCode::fromPacked(uint32_t(b[gop + 4]) << 17 | uint32_t(b[gop + 5]) << 9 |
                                         uint32_t(b[gop + 6]) << 1 | uint32_t(b[gop + 7]) >> 7);
    const float rate = rateOf(seq.frame_rate_code);
    if (rate <= 0.0f) return false;
    code.fromFrames(code.toFrames(rate) + pictures, rate, code.isDropFrame());
    packed = code.wrap24().getValue() & 0x1FFFFFF;
    return true;
}

// Pictures from the GOP header at `gop` on (counted in `pictures`), and the coding extension
// of its first (I) picture; empty without one.
std::vector<uint8_t> firstCodingExtension(const std::vector<uint8_t>& b, size_t gop, int& pictures) {
    std::vector<uint8_t> codingExtension;
    for (size_t i = nextStart(b, gop + 3); i < b.size(); i = nextStart(b, i + 3)) {
        const int code = b[i + 3];
        if (code == 0x00) {
            ++pictures;
        } else if (code == 0xB5 && pictures == 1 && codingExtension.empty() && i + 9 <= b.size() &&
                   (b[i + 4] >> 4) == 8) {
            codingExtension.assign(b.begin() + long(i), b.begin() + long(i + 9));
        }
    }
    return codingExtension;
}

// Temporal reference of an I picture put in front of the picture at `next`: after the B
// pictures that lead it.
int temporalReferenceAfterLeadingB(const std::vector<uint8_t>& f, size_t next) {
    int tr = 0;
    for (size_t i = next; i < f.size(); i = nextStart(f, i + 3)) {
        const int code = f[i + 3];
        if (code == 0xB8 || code == 0xB3) break;
        if (code != 0x00 || i + 6 > f.size()) continue;
        if (((f[i + 5] >> 3) & 7) != QKZ_PICTURE_B) break;
        tr = std::max(tr, ((f[i + 4] << 2) | (f[i + 5] >> 6)) + 1);
    }
    return tr;
}

// A GOP header with the packed time code; closed_gop and broken_link 0.
std::vector<uint8_t> gopHeader(uint32_t packed) {
    return {0, 0, 1, 0xB8, uint8_t(packed >> 17), uint8_t(packed >> 9), uint8_t(packed >> 1),
            uint8_t((packed & 1) << 7)};
}

// An I picture header with temporal reference `tr` and vbv_delay 0xFFFF.
std::vector<uint8_t> iPictureHeader(int tr) {
    const uint32_t bits = (uint32_t(tr & 0x3FF) << 22) | (1u << 19) | (0xFFFFu << 3);
    return {0, 0, 1, 0, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
}

// The rows of slices from `restart` (of row `row`) before `end` that are whole: a row counts
// from its first slice on, and the last slice only when it runs to the next picture at `next`.
// `cut` receives where the whole rows end.
int wholeRows(const std::vector<uint8_t>& f, size_t restart, size_t end, size_t next, int row, size_t& cut) {
    int rows = 0;
    int prevRow = -1;
    for (size_t i = restart; i < end;) {
        const size_t n = nextStart(f, i + 3);
        if (f[i + 3] != prevRow) {
            // Whole rows lie in front of a row's first slice.
            cut = i;
            rows = f[i + 3] - row;
            prevRow = f[i + 3];
        }
        if (n >= end) {
            // The last slice before the next picture is whole; one the loss ends is not.
            if (n == next && end == next) {
                cut = next;
                rows = f[i + 3] - row + 1;
            }
            break;
        }
        i = n;
    }
    return rows;
}

// Whether `slices` (from row `row`, `rows` whole rows) read as an I picture under the picture
// header and coding extension `head` (from after its start code) of sequence `seq`, leaving
// exactly the rows after them unread. Records and warnings of the trial are dropped.
bool readsAsIPicture(std::vector<uint8_t> head, std::vector<uint8_t> slices, int row, int rows,
                     const QKZ_Sequence& seq) {
    QKZ_ErrorMark mark;
    QKZ_ErrorMark warned(qkzWarnings());
    QKZ_Picture p;
    head.insert(head.end(), {0, 0, 1, uint8_t(row)});
    QKZ_MemRdBS headIn(head.data(), uint32_t(head.size()));
    p.read(headIn);
    p.setSequence(&seq);
    slices.insert(slices.end(), {0, 0, 1, 0xB7});
    QKZ_MemRdBS in(slices.data(), uint32_t(slices.size()));
    const bool read = p.valid && p.picture_coding_type == QKZ_PICTURE_I && p.readPictureData(in) == 0 && !mark.failed();
    const int expected = p.macroblockCount - int(rows) * p.macroblocksAcross;
    const bool whole = read && p.pictureData.unreadCount() == expected;
    mark.discard();
    warned.discard();
    return whole;
}

}  // namespace

void qkzRepairLostHeaders(const std::string& name, int pid, int packetSize, int64_t before, int64_t after,
                          QKZ_TSRepairs& repairs) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int64_t step = packetSize;
    // The first start code after the loss must be a slice of a row above the last start code
    // before it, which must be a slice too: slices restart only at a new picture.
    const Elementary ahead = collect(fd, pid, packetSize, after, after + 64 * step);
    const size_t restart = nextStart(ahead.bytes, 0);
    if (restart >= ahead.bytes.size() || !isSlice(ahead.bytes[restart + 3])) return;
    const int row = ahead.bytes[restart + 3];
    // Where a window of whole packets that ends with the packet before the loss starts, `bytes`
    // long or as long as the file has.
    const auto behind = [step, before](int64_t bytes) { return before - std::min(bytes, before) / step * step; };
    // Behind, in the smallest window that holds them: the last start code before the loss, the
    // last picture header, and (once wanted) the last GOP header with the sequence header
    // before it and the I picture after it.
    Elementary back;
    size_t lastPicture = 0, lastGOP = 0, lastSeq = 0;
    int lastCode = -1;
    const auto lookBehind = [&](bool wantGOP, size_t from) {
        for (size_t w = from; w < std::size(kWindows); ++w) {
            back = collect(fd, pid, packetSize, behind(kWindows[w]), before + step);
            const std::vector<uint8_t>& bb = back.bytes;
            lastPicture = lastGOP = lastSeq = bb.size();
            // The last start code first, looked for from the end: most losses end with it.
            lastCode = -1;
            for (size_t i = bb.size() >= 4 ? bb.size() - 4 : 0; bb.size() >= 4; --i) {
                if (bb[i] == 0 && bb[i + 1] == 0 && bb[i + 2] == 1) {
                    lastCode = bb[i + 3];
                    break;
                }
                if (i == 0) break;
            }
            if (lastCode >= 0 && (!isSlice(lastCode) || lastCode <= row)) return;
            for (size_t i = nextStart(bb, 0); i < bb.size(); i = nextStart(bb, i + 3)) {
                const int code = bb[i + 3];
                if (code == 0x00) lastPicture = i;
                else if (code == 0xB8) lastGOP = i;
                else if (code == 0xB3) lastSeq = i;
            }
            if (!wantGOP && lastPicture < bb.size()) return;
            if (wantGOP && lastSeq < lastGOP && lastGOP + 4096 < bb.size()) return;
            if (behind(kWindows[w]) == before % step) return;  // the file's start
        }
    };
    lookBehind(false, 0);
    if (!isSlice(lastCode) || lastCode <= row || lastPicture >= back.bytes.size()) return;
    const int lastTr = (back.bytes[lastPicture + 4] << 2) | (back.bytes[lastPicture + 5] >> 6);

    // Ahead: the slices from the restart to the next picture header, and the pictures after;
    // the next picture must be a P or B picture that starts the temporal references again.
    size_t next = 0;
    const Elementary forward = slicesAhead(fd, pid, packetSize, after, restart, next);
    const std::vector<uint8_t>& f = forward.bytes;
    if (next + 6 > f.size() || f[next + 3] != 0x00) return;
    const int nextTr = (f[next + 4] << 2) | (f[next + 5] >> 6);
    const int nextType = (f[next + 5] >> 3) & 7;
    if (nextType != QKZ_PICTURE_P && nextType != QKZ_PICTURE_B) return;
    if (nextTr >= lastTr) return;  // the temporal references go on: not a new GOP

    if (!(lastSeq < lastGOP && lastGOP + 4096 < back.bytes.size())) lookBehind(true, 1);
    const std::vector<uint8_t>& b = back.bytes;
    if (lastGOP + 8 > b.size() || lastSeq >= b.size()) return;
    // The sequence header with its extensions and user data.
    size_t seqEnd = nextStart(b, lastSeq + 3);
    while (seqEnd < b.size() && (b[seqEnd + 3] == 0xB5 || b[seqEnd + 3] == 0xB2)) seqEnd = nextStart(b, seqEnd + 3);
    if (seqEnd >= b.size()) return;
    std::vector<uint8_t> sequence(b.begin() + long(lastSeq), b.begin() + long(seqEnd));
    int pictures = 0;
    const std::vector<uint8_t> codingExtension = firstCodingExtension(b, lastGOP, pictures);
    if (codingExtension.empty()) return;
    const size_t firstIType = nextStart(b, lastGOP + 3);
    if (firstIType + 6 > b.size() || b[firstIType + 3] != 0x00 || ((b[firstIType + 5] >> 3) & 7) != QKZ_PICTURE_I)
        return;

    const int tr = temporalReferenceAfterLeadingB(f, next);

    // The made headers.
    QKZ_Sequence seq;
    uint32_t packed = 0;
    if (!readSequence(sequence, seq) || !timeCodeAfter(b, lastGOP, pictures, seq, packed)) return;
    std::vector<uint8_t> headers;
    const std::vector<uint8_t> gop = gopHeader(packed);
    const std::vector<uint8_t> picture = iPictureHeader(tr);
    // The sequence header goes in front when the bytes the loss left hold it.
    const size_t room = restart;
    const size_t core = gop.size() + picture.size() + codingExtension.size();
    if (room < core + 1) return;
    if (room >= core + sequence.size() + 1) headers = sequence;
    headers.insert(headers.end(), gop.begin(), gop.end());
    const size_t pictureAt = headers.size();
    headers.insert(headers.end(), picture.begin(), picture.end());
    headers.insert(headers.end(), codingExtension.begin(), codingExtension.end());

    // The slices up to the next loss (whole rows) must read as an I picture under them.
    size_t end = next;
    for (const size_t g : forward.gaps)
        if (g > restart && g < end) end = g;
    size_t cut = restart;
    const int rows = wholeRows(f, restart, end, next, row, cut);
    if (rows < 2) return;
    const std::vector<uint8_t> head(headers.begin() + long(pictureAt) + 3, headers.end());
    const std::vector<uint8_t> slices(f.begin() + long(restart), f.begin() + long(cut));
    if (!readsAsIPicture(head, slices, row, rows, seq)) return;
    std::vector<int64_t> offsets;
    for (size_t i = restart - headers.size(); i < restart; ++i) offsets.push_back(forward.offset(i));
    const size_t value = restart - headers.size() + pictureAt + 3;
    repairs.add(offsets, headers, forward.offset(value), forward.offset(value + 1));
}
