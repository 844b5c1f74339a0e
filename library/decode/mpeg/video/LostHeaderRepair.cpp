#include "decode/mpeg/video/LostHeaderRepair.h"

#include "decode/mpeg/systems/TSRepairs.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "kernel/TimeCode.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// The elementary-stream bytes of one PID's packets in a stretch of the file, each byte's file
// offset beside it, and where the continuity counter shows packets missing (indices in front of
// which bytes went).
struct Elementary {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> offsets;
    std::vector<size_t> gaps;
};

Elementary collect(int fd, int pid, int packetSize, int64_t from, int64_t to) {
    Elementary es;
    if (from < 0) from = 0;
    if (to <= from) return es;
    std::vector<uint8_t> raw(size_t(to - from));
    const ssize_t got = ::pread(fd, raw.data(), raw.size(), off_t(from));
    if (got <= 0) return es;
    int lastCC = -1;
    for (int64_t p = 0; p + packetSize <= got; p += packetSize) {
        const uint8_t* q = raw.data() + p;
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
        for (int i = at; i < 188; ++i) {
            es.bytes.push_back(q[i]);
            es.offsets.push_back(from + p + i);
        }
    }
    return es;
}

bool startCodeAt(const std::vector<uint8_t>& b, size_t i) {
    return i + 3 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
}

size_t nextStart(const std::vector<uint8_t>& b, size_t from) {
    for (size_t i = from; i + 3 < b.size(); ++i)
        if (startCodeAt(b, i)) return i;
    return b.size();
}

bool isSlice(int code) { return code >= 0x01 && code <= 0xAF; }

float rateOf(int code) {
    static const float rates[] = {0.0f, 24000.0f / 1001.0f, 24.0f, 25.0f, 30000.0f / 1001.0f, 30.0f, 50.0f,
                                  60000.0f / 1001.0f, 60.0f};
    return code >= 1 && code <= 8 ? rates[code] : 0.0f;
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
    Elementary ahead = collect(fd, pid, packetSize, after, after + 64 * step);
    const size_t restart = nextStart(ahead.bytes, 0);
    if (restart >= ahead.bytes.size() || !isSlice(ahead.bytes[restart + 3])) return;
    const int row = ahead.bytes[restart + 3];
    const Elementary near = collect(fd, pid, packetSize, before - 96 * step, before + step);
    int lastCode = -1;
    for (size_t i = 0; i + 3 < near.bytes.size(); ++i)
        if (startCodeAt(near.bytes, i)) lastCode = near.bytes[i + 3];
    if (!isSlice(lastCode) || lastCode <= row) return;

    // Behind: the last picture header before the loss, the last GOP header, the sequence header
    // in front of it, and the coding extension of the I picture after it.
    constexpr int64_t kBehind = 4 * 1024 * 1024;
    const Elementary back = collect(fd, pid, packetSize, std::max<int64_t>(0, before - kBehind) / step * step,
                                    before + step);
    const std::vector<uint8_t>& b = back.bytes;
    size_t lastPicture = b.size(), lastGOP = b.size(), lastSeq = b.size();
    for (size_t i = nextStart(b, 0); i < b.size(); i = nextStart(b, i + 3)) {
        const int code = b[i + 3];
        if (code == 0x00) lastPicture = i;
        else if (code == 0xB8) lastGOP = i;
        else if (code == 0xB3) lastSeq = i;
    }
    if (lastPicture + 6 > b.size() || lastGOP + 8 > b.size() || lastSeq >= b.size()) return;
    const int lastTr = (b[lastPicture + 4] << 2) | (b[lastPicture + 5] >> 6);
    // The sequence header with its extensions and user data.
    size_t seqEnd = nextStart(b, lastSeq + 3);
    while (seqEnd < b.size() && (b[seqEnd + 3] == 0xB5 || b[seqEnd + 3] == 0xB2)) seqEnd = nextStart(b, seqEnd + 3);
    if (seqEnd >= b.size()) return;
    std::vector<uint8_t> sequence(b.begin() + long(lastSeq), b.begin() + long(seqEnd));
    // Pictures from that GOP header on, and the coding extension of its first (I) picture.
    int pictures = 0;
    std::vector<uint8_t> codingExtension;
    for (size_t i = nextStart(b, lastGOP + 3); i < b.size(); i = nextStart(b, i + 3)) {
        const int code = b[i + 3];
        if (code == 0x00) {
            ++pictures;
        } else if (code == 0xB5 && pictures == 1 && codingExtension.empty() && i + 9 <= b.size() &&
                   (b[i + 4] >> 4) == 8) {
            codingExtension.assign(b.begin() + long(i), b.begin() + long(i + 9));
        }
    }
    if (codingExtension.empty()) return;
    const size_t firstIType = nextStart(b, lastGOP + 3);
    if (firstIType + 6 > b.size() || b[firstIType + 3] != 0x00 || ((b[firstIType + 5] >> 3) & 7) != 1) return;

    // Ahead: the slices from the restart to the next picture header, and the pictures after.
    Elementary forward = collect(fd, pid, packetSize, after, after + kBehind);
    const std::vector<uint8_t>& f = forward.bytes;
    size_t next = restart;
    while (next < f.size() && isSlice(f[next + 3])) next = nextStart(f, next + 3);
    if (next + 6 > f.size() || f[next + 3] != 0x00) return;
    const int nextTr = (f[next + 4] << 2) | (f[next + 5] >> 6);
    const int nextType = (f[next + 5] >> 3) & 7;
    if (nextType != 2 && nextType != 3) return;
    if (nextTr >= lastTr) return;  // the temporal references go on: not a new GOP
    // Temporal reference: after the B pictures that lead it.
    int tr = 0;
    for (size_t i = next; i < f.size(); i = nextStart(f, i + 3)) {
        const int code = f[i + 3];
        if (code == 0xB8 || code == 0xB3) break;
        if (code != 0x00 || i + 6 > f.size()) continue;
        if (((f[i + 5] >> 3) & 7) != 3) break;
        tr = std::max(tr, ((f[i + 4] << 2) | (f[i + 5] >> 6)) + 1);
    }

    // The made headers.
    QKZ_Sequence seq;
    {
        QKZ_ErrorMark mark;
        QKZ_MemRdBS in(sequence.data() + 3, uint32_t(sequence.size() - 3));
        if (seq.read(in) <= 0 || mark.failed()) {
            mark.discard();
            return;
        }
    }
    TimeCode code = TimeCode::fromPacked(uint32_t(b[lastGOP + 4]) << 17 | uint32_t(b[lastGOP + 5]) << 9 |
                                         uint32_t(b[lastGOP + 6]) << 1 | uint32_t(b[lastGOP + 7]) >> 7);
    const float rate = rateOf(seq.frame_rate_code);
    if (rate <= 0.0f) return;
    code.fromFrames(code.toFrames(rate) + pictures, rate, code.isDropFrame());
    const uint32_t packed = code.wrap24().getValue() & 0x1FFFFFF;
    std::vector<uint8_t> headers;
    const std::vector<uint8_t> gop = {0, 0, 1, 0xB8, uint8_t(packed >> 17), uint8_t(packed >> 9), uint8_t(packed >> 1),
                                      uint8_t((packed & 1) << 7)};  // closed_gop, broken_link 0
    const uint32_t bits = (uint32_t(tr & 0x3FF) << 22) | (1u << 19) | (0xFFFFu << 3);  // I, vbv_delay 0xFFFF
    const std::vector<uint8_t> picture = {0, 0, 1, 0, uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8),
                                          uint8_t(bits)};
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
    if (rows < 2) return;
    {
        QKZ_ErrorMark mark;
        QKZ_ErrorMark warned(qkzWarnings());
        QKZ_Picture p;
        std::vector<uint8_t> head(headers.begin() + long(pictureAt) + 3, headers.end());
        head.insert(head.end(), {0, 0, 1, uint8_t(row)});
        QKZ_MemRdBS headIn(head.data(), uint32_t(head.size()));
        p.read(headIn);
        p.setSequence(&seq);
        std::vector<uint8_t> slices(f.begin() + long(restart), f.begin() + long(cut));
        slices.insert(slices.end(), {0, 0, 1, 0xB7});
        QKZ_MemRdBS in(slices.data(), uint32_t(slices.size()));
        const bool read = p.valid && p.picture_coding_type == 1 && p.readPictureData(in) == 0 && !mark.failed();
        const int expected = p.macroblockCount - int(rows) * p.macroblocksAcross;
        const bool whole = read && p.pictureData.unreadCount() == expected;
        mark.discard();
        warned.discard();
        if (!whole) return;
    }
    std::vector<int64_t> offsets(forward.offsets.begin() + long(restart - headers.size()),
                                 forward.offsets.begin() + long(restart));
    repairs.add(offsets, headers, forward.offsets[restart - headers.size() + pictureAt + 3],
                forward.offsets[restart - headers.size() + pictureAt + 4]);
}
