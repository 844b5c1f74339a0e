// The copy of a picture's data up to the next unit start (sequence header, GOP, picture or
// sequence end), held against a byte-by-byte search of the same stream: start codes at every
// place of the copy's blocks, other start codes and zero runs in front of them, a picture longer
// than the reader's window, and buffers that run out before, at or after the unit start; the
// same pictures read from a transport stream whose packets carry from 1 to 184 bytes, so that unit
// starts begin in one packet and end in a later one at every split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/CpuCaps.h"
#include "edit/video/VideoSegmentSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/ProgramTables.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;
using Bytes = std::vector<uint8_t>;

bool unitStartAt(const Bytes& b, size_t i) {
    if (i + 3 >= b.size() || b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) return false;
    const int v = b[i + 3];
    return v == 0xB3 || v == 0xB8 || v == 0x00 || v == 0xB7;
}

// Where the copy that starts at `from` ends: the next unit start, else the end of the data.
size_t unitEnd(const Bytes& b, size_t from) {
    for (size_t i = from; i + 3 < b.size(); ++i)
        if (unitStartAt(b, i)) return i;
    return b.size();
}

void append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }

// Random slice data: bytes that are never zero, with slice start codes, other start codes that
// end no unit (user data, extensions), 00 00 02 and zero runs planted in it.
Bytes sliceData(std::mt19937& rng, size_t length) {
    Bytes b;
    std::uniform_int_distribution<int> byte(1, 255), pick(0, 40);
    while (b.size() < length) {
        switch (pick(rng)) {
        case 0: append(b, {0, 0, 1, uint8_t(1 + rng() % 0xAF)}); break;  // a slice
        case 1: append(b, {0, 0, 1, 0xB2}); break;                          // user data
        case 2: append(b, {0, 0, 1, 0xB5}); break;                          // an extension
        case 3: append(b, {0, 0, 2}); break;
        case 4: b.insert(b.end(), size_t(2 + rng() % 9), 0); break;         // a zero run
        default: b.push_back(uint8_t(byte(rng)));
        }
    }
    return b;
}

struct Stream {
    Bytes bytes;
    std::vector<size_t> pictures;  // offsets of the bytes after each picture start code
};

// The sequence and GOP headers of a real stream, then the given pictures, then the sequence end.
Stream makeStream(const std::vector<Bytes>& bodies) {
    const Bytes source = readFile(fixturePath("cut_bar25.m2v"));
    size_t first = 0;
    while (first + 3 < source.size() && !(unitStartAt(source, first) && source[first + 3] == 0)) ++first;
    Stream s;
    s.bytes.assign(source.begin(), source.begin() + std::ptrdiff_t(first));
    for (const Bytes& body : bodies) {
        append(s.bytes, {0, 0, 1, 0});
        s.pictures.push_back(s.bytes.size());
        s.bytes.insert(s.bytes.end(), body.begin(), body.end());
    }
    append(s.bytes, {0, 0, 1, 0xB7});
    // A zero run and the bytes after it may have made a unit start inside a picture by chance
    // (a picture start would count as one more picture): its 01 becomes 02.
    for (size_t k = 0; k < s.pictures.size(); ++k) {
        const size_t bodyEnd = k + 1 < s.pictures.size() ? s.pictures[k + 1] - 4 : s.bytes.size() - 4;
        for (size_t i = s.pictures[k]; i < bodyEnd; ++i)
            if (unitStartAt(s.bytes, i)) s.bytes[i + 2] = 2;
    }
    return s;
}

// Copies every picture of the stream in pieces of `room` bytes (a room of 0 copies the rest at
// once) and checks each piece and its `full` flag against the byte-by-byte search. The file holds
// the stream's bytes, or `file` when given (the stream in a container).
void copyEveryPicture(const Stream& s, const std::string& path, const std::vector<int>& rooms,
                      const Bytes* file = nullptr) {
    {
        const Bytes& b = file ? *file : s.bytes;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    QKZ_ErrorMark mark;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    ASSERT_FALSE(mark.failed()) << qkzErrors().threadStack().back().message;
    size_t picture = 0;
    int code;
    while ((code = bs.nextStartCode()) >= 0 && picture < s.pictures.size()) {
        if (code != 0) continue;
        const size_t from = s.pictures[picture];
        const size_t end = unitEnd(s.bytes, from);
        const int room = rooms[picture % rooms.size()];
        size_t at = from;
        for (int piece = 0;; ++piece) {
            const int r = room > 0 ? room : int(end - at) + 100;
            Bytes dest(size_t(std::max(r, 1)));  // exactly the room: a write past it is caught
            bool full = false;
            const int n = QKZ_VideoSegmentSrc::copyPictureData(bs, dest.data(), r, full);
            const size_t expected = std::min(end - at, size_t(r));
            const std::string what = "picture " + std::to_string(picture) + " (" + std::to_string(end - from) +
                                     " bytes), room " + std::to_string(r) + ", piece " + std::to_string(piece);
            ASSERT_EQ(size_t(n), expected) << what;
            EXPECT_EQ(full, end - at > size_t(r)) << what;
            ASSERT_TRUE(std::equal(dest.begin(), dest.begin() + n, s.bytes.begin() + std::ptrdiff_t(at))) << what;
            at += size_t(n);
            if (!full) break;
            ASSERT_LT(piece, 1000000) << what;
        }
        EXPECT_EQ(at, end);
        ++picture;
    }
    EXPECT_EQ(picture, s.pictures.size());
}

// Runs the checks once with each kernel of the copy this processor has: AVX-512, AVX2, SSE2.
template <typename F>
void withEachKernel(F&& checks) {
    for (const int kernel : {512, 256, 128}) {
        QKZ_Avx512Override wide(kernel == 512);
        QKZ_Avx2Override avx2(kernel >= 256);
        SCOPED_TRACE("kernel " + std::to_string(kernel) + " bits");
        checks();
    }
}

TEST(PictureDataCopy, StopsAtEachUnitStartWhereverItLies) {
    std::mt19937 rng(20261215);
    std::vector<Bytes> bodies;
    // The unit start at every place of two 64-byte blocks, behind data and behind zero runs
    // (the zeros in front of a start code's prefix belong to the picture).
    for (size_t length = 0; length < 160; ++length) {
        bodies.push_back(sliceData(rng, length));
        bodies.back().resize(length);
        for (const uint8_t v : {0, 1}) {
            Bytes b = sliceData(rng, length);
            b.resize(length);
            if (v == 0) b.insert(b.end(), size_t(1 + length % 5), 0);
            bodies.push_back(b);
        }
    }
    // Longer pictures, one past the reader's window and the copy's blocks.
    for (const size_t length : {1000u, 4093u, 70000u, 200003u}) bodies.push_back(sliceData(rng, length));
    const Stream s = makeStream(bodies);
    TempDir dir("picture_data_copy");
    withEachKernel([&] { copyEveryPicture(s, dir.path() + "/whole.m2v", {0}); });
}

TEST(PictureDataCopy, BuffersThatRunOutGoOnWhereTheyStopped) {
    std::mt19937 rng(7);
    std::vector<Bytes> bodies;
    for (int i = 0; i < 60; ++i) bodies.push_back(sliceData(rng, size_t(50 + rng() % 3000)));
    bodies.push_back(sliceData(rng, 20000));
    const Stream s = makeStream(bodies);
    // Each room against every picture: none, a few bytes, around one block, larger.
    const std::vector<int> rooms = {1, 3, 4, 61, 62, 63, 64, 65, 66, 67, 127, 128, 129, 1000, 4096, 65536};
    TempDir dir("picture_data_copy");
    withEachKernel([&] {
        for (size_t shift = 0; shift < rooms.size(); ++shift) {
            std::vector<int> turned(rooms.begin() + std::ptrdiff_t(shift), rooms.end());
            turned.insert(turned.end(), rooms.begin(), rooms.begin() + std::ptrdiff_t(shift));
            copyEveryPicture(s, dir.path() + "/pieces" + std::to_string(shift) + ".m2v", turned);
        }
    });
}

TEST(PictureDataCopy, RoomThatEndsAtTheUnitStartIsNotFull) {
    // A copy whose room ends exactly at the unit start is whole: the buffer need not grow.
    std::mt19937 rng(11);
    std::vector<Bytes> bodies;
    std::vector<int> rooms;
    for (size_t length = 1; length < 300; length += 7) {
        Bytes b = sliceData(rng, length);
        b.resize(length);
        bodies.push_back(b);
    }
    const Stream s = makeStream(bodies);
    for (size_t i = 0; i < s.pictures.size(); ++i) rooms.push_back(int(unitEnd(s.bytes, s.pictures[i]) - s.pictures[i]));
    // Rooms of 0 mean "the rest": give the empty pictures one byte instead.
    for (int& r : rooms) r = std::max(r, 1);
    TempDir dir("picture_data_copy");
    withEachKernel([&] { copyEveryPicture(s, dir.path() + "/exact.m2v", rooms); });
}

// The stream as one unbounded PES packet on PID 0x100 behind a PAT and a PMT, in transport
// packets whose payloads take their sizes from `sizes` in turn (adaptation-field stuffing makes
// up the rest of each packet).
Bytes inTransportStream(const Bytes& es, const std::vector<int>& sizes) {
    Bytes out = programTables({{2, 0x100}});
    EXPECT_EQ(out.size(), 376u);
    Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00};
    pes.insert(pes.end(), es.begin(), es.end());
    size_t at = 0;
    for (int k = 0, cc = 0; at < pes.size(); ++k, cc = (cc + 1) & 15) {
        const size_t n = std::min(pes.size() - at, size_t(sizes[size_t(k) % sizes.size()]));
        const int af = 184 - int(n);  // adaptation field bytes, its length byte included
        Bytes p = {0x47, uint8_t((k == 0 ? 0x40 : 0) | 0x01), 0x00, uint8_t((af > 0 ? 0x30 : 0x10) | cc)};
        if (af > 0) {
            p.push_back(uint8_t(af - 1));
            if (af > 1) p.push_back(0x00);
            p.resize(size_t(4 + af), 0xFF);
        }
        p.insert(p.end(), pes.begin() + std::ptrdiff_t(at), pes.begin() + std::ptrdiff_t(at + n));
        out.insert(out.end(), p.begin(), p.end());
        at += n;
    }
    return out;
}

TEST(PictureDataCopy, UnitStartsSplitAcrossTransportPacketsAreFound) {
    std::mt19937 rng(20261216);
    std::vector<Bytes> bodies;
    for (size_t length = 0; length < 400; length += 3) {
        Bytes b = sliceData(rng, length);
        b.resize(length);
        bodies.push_back(b);
    }
    for (const size_t length : {5000u, 70000u}) bodies.push_back(sliceData(rng, length));
    const Stream s = makeStream(bodies);
    // Payloads of one to four bytes put a start code's four bytes in up to four packets; the
    // odd sizes move the splits along; full packets as a muxer writes them.
    std::vector<int> sizes = {184, 1, 2, 3, 4, 5, 7, 184, 1, 1, 1, 9, 183, 2, 2, 61, 64, 65, 184, 3, 31, 35, 36, 120};
    for (int i = 0; i < 40; ++i) sizes.push_back(1 + int(rng() % 184));
    const Bytes ts = inTransportStream(s.bytes, sizes);
    TempDir dir("picture_data_copy");
    withEachKernel([&] {
        copyEveryPicture(s, dir.path() + "/split.ts", {0}, &ts);
        copyEveryPicture(s, dir.path() + "/split_pieces.ts", {1, 3, 4, 64, 65, 200, 1000}, &ts);
    });
}

}  // namespace
