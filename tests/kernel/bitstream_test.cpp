#include "kernel/BitStream.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A reader over a byte vector whose refills hand out windows of 1 to 17 bytes (now and then
// an empty one without eof), each loaded behind a 16-byte headroom of its own buffer, as a
// file or packet owner would do. It continues at endPos, so seeks behave as on a file.
class WindowReader : public QKZ_RdBS {
public:
    WindowReader(const Bytes& source, uint32_t seed, bool emptyFills = true)
        : QKZ_RdBS(16 + 17), src_(source), rng_(seed), emptyFills_(emptyFills) {}

    int fillBuffer() override {
        ++fills;
        const int64_t pos = endPos;
        begin = cur = end = data + headroom;
        beginPos = endPos = pos;
        if (pos < 0 || pos >= int64_t(src_.size())) {
            eof = true;
            return 0;
        }
        if (emptyFills_ && rng_() % 8 == 0) return 0;
        int64_t n = std::min<int64_t>(1 + rng_() % 17, int64_t(src_.size()) - pos);
        std::memcpy(begin, src_.data() + pos, size_t(n));
        end = begin + n;
        endPos = pos + n;
        return int(n);
    }

    int fills = 0;

private:
    const Bytes& src_;
    std::mt19937 rng_;
    bool emptyFills_;
};

// A writer whose sink is a byte vector and whose window holds only a few bytes.
class VectorWriter : public QKZ_WtBS {
public:
    explicit VectorWriter(uint32_t window) : QKZ_WtBS(16 + window) {}
    ~VectorWriter() override { flushBuffer(); }
    int flushBuffer() override {
        int n = int(cur - begin);
        out.insert(out.end(), begin, cur);
        markDrained();
        return n;
    }
    Bytes out;
};

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// ---------------------------------------------------------------- start codes

TEST(BitStreamStartCodes, ByteExamplesGiveValueAndPlaceOfTheFirstZero) {
    struct Case {
        const char* bytes;
        int value;
        int markOffset;
        int passed;
    };
    const Case cases[] = {
        {"00 00 00 00 01 B3", 0xB3, 0, 6},
        {"00 01 00 00 01 B8", 0xB8, 2, 6},
        {"00 00 02 00 00 01 00", 0x00, 3, 7},
        {"12 34 00 00 01 B5", 0xB5, 2, 6},
        {"00 00 01", -1, 0, 3},
        {"FF 00 FF 00", -1, 0, 4},
        {"", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes b = hexBytes(c.bytes);
        QKZ_MemRdBS mem(b.data(), uint32_t(b.size()));
        int64_t passed = -1;
        EXPECT_EQ(mem.nextStartCodeCount(passed), c.value);
        EXPECT_EQ(passed, c.passed);
        if (c.value >= 0) {
            EXPECT_EQ(mem.markOffset, c.markOffset);
            EXPECT_EQ(mem.markBasePos, 0);
            EXPECT_EQ(mem.bitPos, -1);
        } else {
            EXPECT_TRUE(mem.eof);
        }
        // The same over one-byte windows.
        for (uint32_t seed = 0; seed < 8; ++seed) {
            WindowReader win(b, seed);
            int64_t n2 = -1;
            EXPECT_EQ(win.nextStartCodeCount(n2), c.value);
            EXPECT_EQ(n2, c.passed);
            if (c.value >= 0) {
                EXPECT_EQ(win.markBasePos + win.markOffset, c.markOffset);
            }
        }
    }
}

TEST(BitStreamStartCodes, UngetStartCodeFindsTheSameCodeAgainInAndAcrossWindows) {
    Bytes b = hexBytes("47 00 00 01 B3 11 22 00 00 00 01 B5 33");
    for (uint32_t seed = 0; seed < 40; ++seed) {
        WindowReader win(b, seed);
        ASSERT_EQ(win.nextStartCode(), 0xB3);
        EXPECT_EQ(win.ungetStartCode(0xB3), 0xB3);
        EXPECT_EQ(win.tell(), 1);
        EXPECT_EQ(win.nextStartCode(), 0xB3);
        EXPECT_EQ(win.nextStartCode(), 0xB5);
        win.ungetStartCode(0xB5);
        EXPECT_EQ(win.tell(), 7);  // the first zero of the run, in or across windows
        EXPECT_EQ(win.getByte(), 0);
        EXPECT_EQ(win.nextStartCode(), 0xB5);
        EXPECT_EQ(win.getByte(), 0x33);
        EXPECT_EQ(win.nextStartCode(), -1);
        EXPECT_TRUE(win.eof);
    }
}

// A reader over a byte vector whose refills hand out windows of one fixed length.
class FixedWindowReader : public QKZ_RdBS {
public:
    FixedWindowReader(const Bytes& source, int window) : QKZ_RdBS(uint32_t(16 + window)), src_(source), window_(window) {}
    int fillBuffer() override {
        const int64_t pos = endPos;
        begin = cur = end = data + headroom;
        beginPos = endPos = pos;
        if (pos < 0 || pos >= int64_t(src_.size())) {
            eof = true;
            return 0;
        }
        const int64_t n = std::min<int64_t>(window_, int64_t(src_.size()) - pos);
        std::memcpy(begin, src_.data() + pos, size_t(n));
        end = begin + n;
        endPos = pos + n;
        return int(n);
    }

private:
    const Bytes& src_;
    int window_;
};

// The search takes a window's bytes in rounds of 32 and 16 and its last bytes in one round
// that overlaps the one before; every window length up to a few rounds (and a transport
// packet's payload) must find every start code where a byte by byte reading of the whole
// stream finds it: zero runs of every length, pairs of zeros without a 01, zeros at the ends
// of windows.
TEST(BitStreamStartCodes, EveryWindowLengthFindsWhatAByteByByteReadingFinds) {
    std::mt19937 rng(23);
    Bytes b(6000);
    for (uint8_t& v : b) v = uint8_t(1 + rng() % 255);
    for (size_t at = 0; at + 8 < b.size(); at += 1 + rng() % 40) {
        const int zeros = int(rng() % 5);
        for (int k = 0; k < zeros; ++k) b[at + size_t(k)] = 0;
        if (rng() % 3 != 0) b[at + size_t(zeros)] = 1;
    }
    b.back() = 0;
    // The codes and the places of their first zeros, reading byte by byte.
    std::vector<std::pair<int, int64_t>> want;
    for (size_t i = 0; i + 1 < b.size();) {
        if (!(b[i] == 0 && b[i + 1] == 0)) {
            ++i;
            continue;
        }
        size_t j = i + 2;
        while (j < b.size() && b[j] == 0) ++j;
        if (j + 1 < b.size() && b[j] == 1) {
            want.push_back({b[j + 1], int64_t(i)});
            i = j + 2;
        } else {
            i = j + 1;
        }
    }
    ASSERT_GT(want.size(), 100u);
    std::vector<int> lengths;
    for (int n = 1; n <= 70; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {184, 188, 2048});
    for (int n : lengths) {
        SCOPED_TRACE(testing::Message() << "window " << n);
        FixedWindowReader win(b, n);
        size_t k = 0;
        for (int code; (code = win.nextStartCode()) >= 0; ++k) {
            ASSERT_LT(k, want.size());
            ASSERT_EQ(code, want[k].first) << "code " << k;
            ASSERT_EQ(win.markBasePos + win.markOffset, want[k].second) << "code " << k;
        }
        EXPECT_EQ(k, want.size());
    }
    QKZ_MemRdBS whole(b.data(), uint32_t(b.size()));
    size_t k = 0;
    for (int code; (code = whole.nextStartCode()) >= 0; ++k) {
        ASSERT_LT(k, want.size());
        EXPECT_EQ(code, want[k].first);
        EXPECT_EQ(whole.markOffset, want[k].second);
    }
    EXPECT_EQ(k, want.size());
}

// Counting start codes in a stream ffmpeg wrote against what ffprobe counted in it.
int firstNumber(const std::vector<std::string>& lines) {
    return lines.empty() ? -1 : std::stoi(lines.front());
}

TEST(BitStreamStartCodes, PictureAndGopCountsMatchFfprobe) {
    Bytes file = vantro::test::readFixture("v_pal.m2v");
    int frames = firstNumber(vantro::test::readFixtureLines("v_pal.frames.txt"));
    int iPictures = 0;
    for (const std::string& line : vantro::test::readFixtureLines("v_pal.pict_types.txt"))
        if (!line.empty() && line[0] == 'I') ++iPictures;
    ASSERT_GT(frames, 0);
    ASSERT_GT(iPictures, 0);

    QKZ_MemRdBS mem(file.data(), uint32_t(file.size()));
    int pictures = 0, gops = 0, sequences = 0;
    int64_t passed = 0, total = 0;
    for (int code; (code = mem.nextStartCodeCount(passed)) >= 0;) {
        total += passed;
        pictures += code == 0x00;
        gops += code == 0xB8;
        sequences += code == 0xB3;
    }
    total += passed;
    EXPECT_EQ(pictures, frames);
    EXPECT_EQ(gops, iPictures);
    EXPECT_GE(sequences, 1);
    EXPECT_EQ(total, int64_t(file.size()));
}

// ---------------------------------------------------------------- bits and bytes

TEST(BitStreamReader, BitPositionsAndWordReads) {
    const Bytes b = hexBytes("A5 3C 0F F0 12 34 56 78");
    QKZ_MemRdBS r(b.data(), uint32_t(b.size()));
    EXPECT_EQ(r.getBits(0), 0u);
    EXPECT_EQ(r.peekBits(0), 0u);
    EXPECT_EQ(r.tell(), 0);
    EXPECT_EQ(r.bitPos, -1);
    EXPECT_EQ(r.getBits(8), 0xA5u);
    EXPECT_EQ(r.bitPos, -1);
    EXPECT_EQ(r.getBits(3), 0x1u);  // 001
    EXPECT_EQ(r.bitPos, 4);
    EXPECT_EQ(r.peekBits(13), 0x1C0Fu);  // 11100 00001111
    EXPECT_EQ(r.bitPos, 4);
    EXPECT_EQ(r.getBits(13), 0x1C0Fu);
    EXPECT_EQ(r.bitPos, -1);
    EXPECT_EQ(r.getBits(32), 0xF0123456u);
    EXPECT_EQ(r.tell(), 7);
    EXPECT_EQ(r.getBit(), 0);
    EXPECT_EQ(r.getBit(), 1);
    EXPECT_EQ(r.bitPos, 5);
    r.skipShortBits(6);
    EXPECT_EQ(r.bitPos, -1);
    // Past the end the bits are ones and eof is set.
    EXPECT_EQ(r.getBits(5), 0x1Fu);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.getByte(), -1);
}

TEST(BitStreamReader, MemoryReaderEndOfData) {
    const Bytes b = hexBytes("DE AD BE EF");
    QKZ_MemRdBS r(b.data(), 4);
    EXPECT_EQ(r.get32(), 0xDEADBEEFu);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.getByte(), -1);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.get32(), 0xFFFFFFFFu);
    uint8_t out[4];
    EXPECT_EQ(r.getBytes(out, 4), 0);
    r.seek(1);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.getBytes(out, 8), 3);
    EXPECT_EQ(out[2], 0xEF);
    r.seek(2);
    EXPECT_EQ(r.getTemporalReference(), 0xBEu * 4 + (0xEFu >> 6));
    EXPECT_EQ(r.bitPos, 5);
    EXPECT_EQ(r.getBits(3), (0xEFu >> 3) & 7);
}

TEST(BitStreamReader, SeekInsideTheWindowMovesOnlyTheCursorAndOutsideEmptiesIt) {
    Bytes b(100);
    for (int i = 0; i < 100; ++i) b[i] = uint8_t(i);
    WindowReader w(b, 3, false);
    w.skipBytes(5);
    const int fills = w.fills;
    const int64_t inside = w.beginPos + (w.end - w.begin) - 1;
    uint8_t* begin = w.begin;
    w.getBits(3);
    w.seek(inside);
    EXPECT_EQ(w.fills, fills);
    EXPECT_EQ(w.begin, begin);
    EXPECT_EQ(w.bitPos, 4);  // untouched by seek
    EXPECT_EQ(w.tell(), inside);
    w.seek(70);
    EXPECT_EQ(w.fills, fills);
    EXPECT_EQ(w.beginPos, 70);
    EXPECT_EQ(w.endPos, 70);
    EXPECT_EQ(w.cur, w.end);
    EXPECT_EQ(w.getByte(), 70);
    EXPECT_EQ(w.fills, fills + 1);

    QKZ_MemRdBS m(b.data(), 100);
    m.seek(200);
    EXPECT_EQ(m.getByte(), -1);
    EXPECT_TRUE(m.eof);
    m.seek(42);  // back into the block after the window was emptied
    EXPECT_EQ(m.getByte(), 42);
    EXPECT_EQ(m.tell(), 43);
}

TEST(BitStreamReader, PeekAcrossARefillReturnsWhatTheReadReturns) {
    Bytes b = hexBytes("12 34 56 78 9A BC DE F0 11 22 33 44");
    for (uint32_t seed = 0; seed < 64; ++seed) {
        WindowReader w(b, seed);
        QKZ_MemRdBS m(b.data(), uint32_t(b.size()));
        for (int step = 0; step < 8; ++step) {
            int n = 1 + int((seed * 7 + step * 5) % 32);
            uint32_t peeked = w.peekBits(n);
            EXPECT_EQ(peeked, m.peekBits(n));
            EXPECT_EQ(w.getBits(n), peeked);
            EXPECT_EQ(m.getBits(n), peeked);
            EXPECT_EQ(w.tell(), m.tell());
            EXPECT_EQ(w.eof, m.eof);
        }
    }
}

// A peek whose bits all lie in the window, however close to its end, loads nothing and leaves
// the window as it was.
TEST(BitStreamReader, PeekInsideTheWindowNeverRefills) {
    Bytes b = hexBytes("12 34 56 78 9A BC DE F0 11 22 33 44 55 66 77 88 99 AA BB CC");
    for (uint32_t seed = 0; seed < 64; ++seed) {
        WindowReader w(b, seed, false);
        QKZ_MemRdBS m(b.data(), uint32_t(b.size()));
        for (int step = 0; step < 12 && !w.eof; ++step) {
            const int n = 1 + int((seed * 11 + step * 3) % 32);
            const int inWindow = int(w.end - w.cur) * 8 + w.bitPos + 1;
            const int fills = w.fills;
            uint8_t* cur = w.cur;
            const uint32_t peeked = w.peekBits(n);
            EXPECT_EQ(peeked, m.peekBits(n));
            if (n <= inWindow) {
                EXPECT_EQ(w.fills, fills);
                EXPECT_EQ(w.cur, cur);
            }
            EXPECT_EQ(w.getBits(n), peeked);
            m.getBits(n);
        }
    }
}

TEST(BitStreamReader, ReadingNeverWritesIntoTheCallersBlock) {
    const Bytes original = hexBytes("00 00 01 B3 FF 00 00 01 00 7E");
    Bytes b = original;
    QKZ_MemRdBS r(b.data(), uint32_t(b.size()));
    r.peekBits(32);
    r.getBits(5);
    r.peekBits(30);
    r.seek(0);
    int code = r.nextStartCode();
    r.ungetStartCode(code);
    r.getBytes(nullptr, 0);
    r.skipBits(9);
    int byte = r.getByte();
    r.ungetByte(byte);
    while (r.nextStartCode() >= 0) r.peekBits(17);
    r.peekBits(32);
    EXPECT_EQ(b, original);
}

TEST(BitStreamReader, UngetBytePutsBytesBackAndClearsEof) {
    const Bytes b = hexBytes("0B 77 C0");
    QKZ_MemRdBS r(b.data(), 3);
    EXPECT_EQ(r.ungetByte(0x55), -1);  // at the buffer's first byte
    EXPECT_EQ(r.tell(), 0);
    EXPECT_EQ(r.getByte(), 0x0B);
    EXPECT_EQ(r.getByte(), 0x77);
    EXPECT_EQ(r.getByte(), 0xC0);
    EXPECT_EQ(r.getByte(), -1);
    ASSERT_TRUE(r.eof);
    EXPECT_EQ(r.ungetByte(0xC0), 0);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.ungetByte(0x77), 0);
    EXPECT_EQ(r.tell(), 1);
    EXPECT_EQ(r.getBits(16), 0x77C0u);

    // Over small windows the bytes go into the headroom in front of the window.
    WindowReader w(b, 1, false);
    w.getByte();
    w.getByte();
    w.getByte();
    EXPECT_EQ(w.ungetByte(0xC0), 0);
    EXPECT_EQ(w.ungetByte(0x77), 0);
    EXPECT_EQ(w.ungetByte(0x0B), 0);
    EXPECT_EQ(w.tell(), 0);
    EXPECT_EQ(w.get32(), 0x0B77C0FFu);
    EXPECT_TRUE(w.eof);
}

// ---------------------------------------------------------------- writer

TEST(BitStreamWriter, ByteExamples) {
    uint8_t block[16] = {};
    QKZ_MemWtBS w(block, sizeof block);
    w.putBits(3, 5);
    EXPECT_EQ(w.alignByte(), 5);
    EXPECT_EQ(w.alignByte(), 0);
    EXPECT_EQ(w.bytesWritten(), 1u);
    EXPECT_EQ(block[0], 0xA0);
    w.putStartCode(0xB3);
    EXPECT_EQ(hexBytes("A0 00 00 01 B3"), Bytes(block, block + 5));
    w.putBits(0, 1);
    w.putBits(-3, 1);
    EXPECT_EQ(w.bitPos, 7);
    w.putBit(1);
    w.putStartCode(0xB8);  // aligns first
    EXPECT_EQ(hexBytes("80 00 00 01 B8"), Bytes(block + 5, block + 10));
    w.putU16(0x1234);
    EXPECT_EQ(w.bytesWritten(), 12u);
    EXPECT_FALSE(w.overflowed());
    w.rewind();
    EXPECT_EQ(w.bytesWritten(), 0u);
    w.putBits(32, 0xCAFEBABE);
    w.put64(0x0102030405060708ull);
    EXPECT_EQ(hexBytes("CA FE BA BE 01 02 03 04 05 06 07 08"), Bytes(block, block + 12));
}

TEST(BitStreamWriter, MemoryWriterKeepsWhatFitsAndReportsOverflow) {
    const Bytes ten = hexBytes("01 02 03 04 05 06 07 08 09 0A");
    for (int how = 0; how < 4; ++how) {
        for (int count : {8, 10}) {
            SCOPED_TRACE(testing::Message() << "how " << how << " count " << count);
            uint8_t block[12];
            std::memset(block, 0xEE, sizeof block);
            QKZ_MemWtBS w(block, 8);
            if (how == 0) w.putBytes(ten.data(), count);
            for (int i = 0; how == 1 && i < count; ++i) w.putBits(8, ten[i]);
            for (int i = 0; how == 2 && i < count; ++i) w.emit(ten[i]);
            if (how == 3) {
                w.put32(0x01020304);
                w.put32(0x05060708);
                if (count == 10) w.putU16(0x090A);
            }
            EXPECT_EQ(Bytes(block, block + 8), Bytes(ten.begin(), ten.begin() + 8));
            EXPECT_EQ(block[8], 0xEE);
            EXPECT_EQ(w.bytesWritten(), 8u);
            EXPECT_EQ(w.overflowed(), count == 10);
            w.rewind();
            EXPECT_FALSE(w.overflowed());
            w.putBits(4, 0xF);
            w.alignByte();
            EXPECT_EQ(block[0], 0xF0);
            EXPECT_EQ(w.bytesWritten(), 1u);
        }
    }
}

// Zero runs written at once leave what as many single zero bytes leave: the same bytes drained
// at the same points of a small window, and in memory what fits with the overflow flag.
TEST(BitStreamWriter, ZeroRunsMatchSingleZeroBytes) {
    for (int pending : {0, 3}) {
        for (int count : {-1, 0, 1, 4, 5, 6, 23}) {
            SCOPED_TRACE(testing::Message() << "pending bits " << pending << " count " << count);
            VectorWriter one(5), run(5);
            uint8_t blockOne[8], blockRun[8];
            std::memset(blockOne, 0xEE, sizeof blockOne);
            std::memset(blockRun, 0xEE, sizeof blockRun);
            QKZ_MemWtBS memOne(blockOne, 6), memRun(blockRun, 6);
            for (QKZ_BSBufferWriter* w : {static_cast<QKZ_BSBufferWriter*>(&one), static_cast<QKZ_BSBufferWriter*>(&run),
                                          static_cast<QKZ_BSBufferWriter*>(&memOne),
                                          static_cast<QKZ_BSBufferWriter*>(&memRun)}) {
                w->putBits(8, 0xAB);
                w->putBits(pending, 0x7);
            }
            for (QKZ_BSBufferWriter* w : {static_cast<QKZ_BSBufferWriter*>(&one),
                                          static_cast<QKZ_BSBufferWriter*>(&memOne)}) {
                w->alignByte();
                for (int i = 0; i < count; ++i) w->emit(0);
            }
            EXPECT_EQ(run.putZeros(count), std::max(count, 0));
            memRun.putZeros(count);
            run.flushBuffer();
            one.flushBuffer();
            EXPECT_EQ(run.out, one.out);
            EXPECT_EQ(Bytes(blockRun, blockRun + 8), Bytes(blockOne, blockOne + 8));
            EXPECT_EQ(memRun.bytesWritten(), memOne.bytesWritten());
            EXPECT_EQ(memRun.overflowed(), memOne.overflowed());
        }
    }
}

TEST(BitStreamWriter, RandomWidthsRoundTripThroughSmallWindowsAndMemory) {
    std::mt19937 rng(1234);
    std::vector<std::pair<int, uint32_t>> script;
    for (int i = 0; i < 20000; ++i) script.emplace_back(int(rng() % 33), uint32_t(rng()));
    std::vector<uint8_t> block(200000);
    QKZ_MemWtBS mem(block.data(), uint32_t(block.size()));
    Bytes drained;
    {
        VectorWriter vec(5);
        for (auto [n, v] : script) {
            mem.putBits(n, v);
            vec.putBits(n, v);
            if (v % 97 == 0) {
                EXPECT_EQ(mem.alignByte(), vec.alignByte());
                mem.put32(v);
                vec.put32(v);
            }
        }
        EXPECT_EQ(mem.alignByte(), vec.alignByte());
        EXPECT_EQ(vec.tell(), int64_t(mem.bytesWritten()));
        vec.flushBuffer();
        drained = vec.out;
    }
    ASSERT_FALSE(mem.overflowed());
    ASSERT_EQ(drained, Bytes(block.begin(), block.begin() + mem.bytesWritten()));

    QKZ_MemRdBS r(block.data(), mem.bytesWritten());
    for (auto [n, v] : script) {
        ASSERT_EQ(r.getBits(n), n == 0 ? 0u : (v & qkz_bits::lowMask(n)));
        if (v % 97 == 0) {
            r.alignToByte();
            ASSERT_EQ(r.get32(), v);
        }
    }
    EXPECT_FALSE(r.eof);
}

// ---------------------------------------------------------------- location

TEST(BitStreamLocation, DefaultsAndIndexFileNumbers) {
    QKZ_Location loc;
    EXPECT_EQ(loc.number, 0);
    EXPECT_EQ(loc.subNumber, -1);
    EXPECT_EQ(loc.offset, qkzNullOffset);
    loc.number = 7;
    loc.subNumber = -2;
    uint8_t block[8];
    QKZ_MemWtBS w(block, 8);
    loc.writeNumber(w);
    loc.writeSubNumber(w);
    EXPECT_EQ(hexBytes("00 00 00 07 FF FF FF FE"), Bytes(block, block + 8));
    QKZ_MemRdBS r(block, 8);
    QKZ_Location back;
    back.readNumber(r);
    back.readSubNumber(r);
    EXPECT_EQ(back.number, 7);
    EXPECT_EQ(back.subNumber, -2);
}

// ---------------------------------------------------------------- random scripts

// One random operation on a reader; everything it returns and the reader's observable state
// go into the log, so that two readers over the same bytes can be compared.
struct ScriptRunner {
    std::mt19937 rng;
    int64_t size;
    bool wild;  // also out-of-range arguments
    std::vector<int> lastBytes;
    int lastCode = -1;
    bool noSeek = false;  // seeks become plain byte reads

    void step(QKZ_RdBS& r, std::vector<int64_t>& log) {
        const unsigned op = rng() % 100;
        int64_t result = 0;
        std::vector<int> justRead;  // bytes this operation read, which may be put back next
        int code = -1;              // start code this operation found, which may be put back next
        if (op < 22) {
            int n = wild && rng() % 10 == 0 ? int(rng() % 40) - 4 : 1 + int(rng() % 32);
            result = r.getBits(n);
        } else if (op < 34) {
            int n = wild && rng() % 10 == 0 ? int(rng() % 40) - 4 : 1 + int(rng() % 32);
            result = r.peekBits(n);
        } else if (op < 44) {
            result = r.getByte();
            justRead = lastBytes;
            if (result >= 0) justRead.push_back(int(result));
        } else if (op < 50) {
            int n = wild ? int(rng() % 60) - 5 : int(rng() % 40);
            uint8_t out[64] = {};
            result = r.getBytes(out, n);
            for (int i = 0; i < result; ++i) log.push_back(out[i]);
        } else if (op < 58) {
            r.skipBits(int64_t(rng() % 200) - (wild ? 5 : 0));
        } else if (op < 70) {
            code = r.nextStartCode();
            result = code;
        } else if (op < 76) {
            if (lastCode >= 0) result = r.ungetStartCode(lastCode);
        } else if (op < 84) {
            // Puts back only bytes just read, at most two in a row, as the audio headers do.
            justRead = lastBytes;
            if (!justRead.empty()) {
                result = r.ungetByte(justRead.back());
                justRead.pop_back();
            }
        } else if (op < 90 && noSeek) {
            result = r.getByte();
        } else if (op < 90) {
            int64_t span = wild ? size + 40 : size;
            int64_t pos = int64_t(rng() % uint64_t(span + 1)) - (wild ? 20 : 0);
            result = r.seek(pos);
        } else if (op < 94) {
            result = r.get32();
        } else if (op < 97) {
            r.skipShortBits(int(rng() % 17));
        } else {
            result = r.getTemporalReference();
        }
        if (justRead.size() > 2) justRead.erase(justRead.begin(), justRead.end() - 2);
        lastBytes = justRead;
        lastCode = code;
        log.push_back(int64_t(op));
        log.push_back(result);
        log.push_back(r.tell());
        log.push_back(r.eof);
        log.push_back(r.bitPos);
        log.push_back(r.bitPos >= 0 ? int64_t(r.curByte & qkz_bits::lowMask(r.bitPos + 1)) : -1);
    }
};

// Runs one script on a windowed reader and on a memory reader over the same bytes and
// expects the same log; returns the number of operations run.
void runScriptBoth(const Bytes& bytes, uint32_t seed, int operations, bool wild) {
    Bytes copy = bytes;  // the memory reader's own block
    WindowReader win(bytes, seed ^ 0x9E3779B9u);
    QKZ_MemRdBS mem(copy.data(), uint32_t(copy.size()));
    ScriptRunner a{std::mt19937(seed), int64_t(bytes.size()), wild, {}, -1, false};
    ScriptRunner b{std::mt19937(seed), int64_t(bytes.size()), wild, {}, -1, false};
    std::vector<int64_t> logA, logB;
    for (int i = 0; i < operations; ++i) {
        logA.clear();
        logB.clear();
        a.step(win, logA);
        b.step(mem, logB);
        ASSERT_EQ(logA, logB) << "seed " << seed << " operation " << i;
    }
    ASSERT_EQ(copy, bytes) << "the memory reader wrote into its block";
}

TEST(BitStreamRandomScripts, SmallWindowsReadExactlyWhatOneMemoryBlockReads) {
    Bytes file = vantro::test::readFixture("v_pal.m2v");
    ASSERT_FALSE(file.empty());
    for (uint32_t seed = 1; seed <= 6; ++seed) runScriptBoth(file, seed, 20000, false);
}

// Seeded random-operation run over random bytes (rich in zeros and start-code prefixes),
// with out-of-range arguments; a few seconds under the sanitizers.
TEST(BitStreamRandomScripts, RandomOperationsOverRandomBytes) {
    std::mt19937 rng(20240611);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    while (std::chrono::steady_clock::now() < until || runs < 20) {
        Bytes bytes(rng() % 300);
        for (auto& x : bytes) {
            unsigned k = rng() % 8;
            x = k < 3 ? 0 : k == 3 ? 1 : uint8_t(rng());
        }
        runScriptBoth(bytes, rng(), 400, true);
        if (HasFatalFailure()) return;
        ++runs;
    }
}

// A packet owner: the bytes cut into packets of 1 to 17 payload bytes, each behind a header of
// 4 to 12 bytes (zeros and start-code prefixes among them) in a file of its own layout. A
// refill loads the first packet that starts at or after the window end, with the cursor behind
// its header, as the transport- and program-stream readers do.
class PacketReader : public QKZ_RdBS {
public:
    // Payload lengths given (the last one repeated), or random when none are.
    PacketReader(const Bytes& source, uint32_t seed, const std::vector<int>& lengths = {})
        : QKZ_RdBS(16 + 12 + 17), src_(source) {
        std::mt19937 rng(seed);
        int64_t file = 0;
        for (int64_t at = 0; at < int64_t(source.size());) {
            Packet p;
            p.file = file;
            p.header = 4 + int(rng() % 9);
            p.es = at;
            const size_t k = packets_.size();
            const int want = lengths.empty() ? 1 + int(rng() % 17) : lengths[std::min(k, lengths.size() - 1)];
            p.length = int(std::min<int64_t>(want, int64_t(source.size()) - at));
            packets_.push_back(p);
            file += p.header + p.length;
            at += p.length;
        }
    }

    int fillBuffer() override {
        const int64_t pos = endPos;
        auto it = std::lower_bound(packets_.begin(), packets_.end(), pos,
                                   [](const Packet& p, int64_t v) { return p.file < v; });
        begin = cur = end = data + headroom;
        beginPos = endPos = pos;
        if (it == packets_.end()) {
            eof = true;
            return 0;
        }
        static const uint8_t kHeader[12] = {0x47, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x00};
        std::memcpy(begin, kHeader, size_t(it->header));
        std::memcpy(begin + it->header, src_.data() + it->es, size_t(it->length));
        cur = begin + it->header;
        end = cur + it->length;
        beginPos = it->file;
        endPos = it->file + it->header + it->length;
        return it->length;
    }

private:
    struct Packet {
        int64_t file;
        int header;
        int64_t es;
        int length;
    };
    const Bytes& src_;
    std::vector<Packet> packets_;
};

// A peek across two packet boundaries moves the byte in hand and the bytes it took in front of
// the new cursor, over the packet header. A start code whose zeros are among them and whose
// value lies in a later packet is put back at its true place, not on the header's bytes.
TEST(BitStreamStartCodes, UngetStartCodeAfterAPeekAcrossPackets) {
    const Bytes b = hexBytes("AA 00 00 01 B5 12 34 56 78");
    PacketReader pkt(b, 7, {2, 1, 6});
    EXPECT_EQ(pkt.getBits(4), 0xAu);
    EXPECT_EQ(pkt.peekBits(16), 0xA000u);
    EXPECT_EQ(pkt.bitPos, 3);
    EXPECT_EQ(pkt.nextStartCode(), 0xB5);
    EXPECT_EQ(pkt.ungetStartCode(0xB5), 0xB5);
    EXPECT_EQ(pkt.nextStartCode(), 0xB5);
    EXPECT_EQ(pkt.get32(), 0x12345678u);
}

// The reader's contract with packet owners: whatever the packet boundaries, bits, bytes, peeks
// across boundaries (the partial byte in hand kept) and start codes put back after the window
// moved on give what one memory block gives. Positions are the owner's, so they are not
// compared; seeks are left out for the same reason.
TEST(BitStreamRandomScripts, PacketWindowsReadExactlyWhatOneMemoryBlockReads) {
    auto runBoth = [](const Bytes& bytes, uint32_t seed, int operations) {
        Bytes copy = bytes;
        PacketReader pkt(bytes, seed ^ 0x85EBCA6Bu);
        QKZ_MemRdBS mem(copy.data(), uint32_t(copy.size()));
        ScriptRunner a{std::mt19937(seed), int64_t(bytes.size()), false, {}, -1, true};
        ScriptRunner b{std::mt19937(seed), int64_t(bytes.size()), false, {}, -1, true};
        std::vector<int64_t> logA, logB;
        for (int i = 0; i < operations; ++i) {
            logA.clear();
            logB.clear();
            a.step(pkt, logA);
            b.step(mem, logB);
            // Everything but the position (third of the last six entries).
            logA.erase(logA.end() - 4);
            logB.erase(logB.end() - 4);
            ASSERT_EQ(logA, logB) << "seed " << seed << " operation " << i;
        }
    };
    Bytes file = vantro::test::readFixture("v_pal.m2v");
    ASSERT_FALSE(file.empty());
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        runBoth(file, seed, 20000);
        if (HasFatalFailure()) return;
    }
    std::mt19937 rng(20261214);
    for (int run = 0; run < 200; ++run) {
        Bytes bytes(rng() % 300);
        for (auto& x : bytes) {
            unsigned k = rng() % 8;
            x = k < 3 ? 0 : k == 3 ? 1 : uint8_t(rng());
        }
        runBoth(bytes, rng(), 400);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
