#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/SharedReads.h"
#include "kernel/Transport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FillerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        depth = qkzErrors().size();
    }
    void TearDown() override {
        qkzErrors().truncate(depth);
    }
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const {
        const std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // Bytes whose value tells their offset apart from their neighbours'.
    static std::vector<unsigned char> counting(std::size_t n) {
        std::vector<unsigned char> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
        return v;
    }

    vantro::test::TempDir scratch{"filler"};
    std::string dir;
    int depth = 0;
};

TEST_F(FillerTest, EmptyFileMeetsTheEndOnTheFirstRead) {
    QKZ_FileFiller f(write("empty", {}), 8192);
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.getByte(), -1);
    EXPECT_TRUE(f.eof());
    EXPECT_EQ(f.tell(), 0);
    unsigned char b[4];
    EXPECT_EQ(f.read(b, 4), 0);
    EXPECT_EQ(f.nextStartCode(), 0);
    EXPECT_TRUE(f.eof());
}

TEST_F(FillerTest, EofStaysFalseAfterTheLastByteUntilAReadMeetsTheEnd) {
    QKZ_FileFiller f(write("three", {1, 2, 3}), 8192);
    EXPECT_EQ(f.getByte(), 1);
    EXPECT_EQ(f.get16(), 0x0203u);
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.tell(), 3);
    EXPECT_EQ(f.getByte(), -1);
    EXPECT_TRUE(f.eof());
    // Seeking back clears the end until the data end again.
    EXPECT_EQ(f.rawSeek(1), 0);
    EXPECT_FALSE(f.eof());
    EXPECT_EQ(f.getByte(), 2);
    // get32 does not test the end: a missing byte enters the result as -1 (all bits set).
    f.rawSeek(2);
    EXPECT_EQ(f.get32(), 0xFFFFFFFFu);
    EXPECT_TRUE(f.eof());
}

TEST_F(FillerTest, UngetByteAfterARefillReloadsTheByteBeforeTheWindow) {
    const auto bytes = counting(200000);
    QKZ_FileFiller f(write("data", bytes), 8192);
    f.rawSeek(70000);
    EXPECT_EQ(f.getByte(), bytes[70000]);  // refill at 70000
    EXPECT_EQ(f.ungetByte(0), 0);          // back to the window's first byte
    EXPECT_EQ(f.tell(), 70000);
    EXPECT_EQ(f.ungetByte(0), 0);  // before the window
    EXPECT_EQ(f.tell(), 69999);
    EXPECT_EQ(f.getByte(), bytes[69999]);
    EXPECT_EQ(f.getByte(), bytes[70000]);
    // At offset 0 there is nothing before.
    f.rawSeek(0);
    EXPECT_EQ(f.ungetByte(0), -1);
    EXPECT_EQ(f.getByte(), bytes[0]);
    EXPECT_EQ(f.ungetByte(0), 0);
    EXPECT_EQ(f.ungetByte(0), -1);
}

TEST_F(FillerTest, RawSeekInsideTheWindowMovesOnlyTheCursor) {
    const int w = QKZ_FileFiller::kMinWindowSize;
    const auto bytes = counting(3 * static_cast<std::size_t>(w));
    const std::string p = write("data", bytes);
    QKZ_FileFiller f(p, 8192);
    EXPECT_EQ(f.getByte(), bytes[0]);  // the first window is loaded
    // Change the file behind the filler: only reads from the file see the change.
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char mark = 0xEE;
    ASSERT_EQ(::pwrite(fd, &mark, 1, 5000), 1);
    ASSERT_EQ(::pwrite(fd, &mark, 1, w + 5000), 1);
    ::close(fd);
    EXPECT_EQ(f.rawSeek(5000), 0);
    EXPECT_EQ(f.tell(), 5000);
    EXPECT_EQ(f.getByte(), bytes[5000]);  // from the window
    EXPECT_EQ(f.rawSeek(w + 5000), 0);
    EXPECT_EQ(f.getByte(), 0xEE);  // beyond the window: read at that offset
    EXPECT_EQ(f.rawSeek(5000), 0);
    EXPECT_EQ(f.getByte(), 0xEE);  // the window was left
    // An offset beyond the end is accepted; the next read meets the end.
    EXPECT_EQ(f.rawSeek(1000000), 0);
    EXPECT_EQ(f.getByte(), -1);
    EXPECT_TRUE(f.eof());
    // A negative offset fails the reads.
    EXPECT_EQ(f.rawSeek(-5), 0);
    EXPECT_EQ(f.getByte(), -1);
    unsigned char b[10];
    EXPECT_EQ(f.read(b, 10), -1);
}

TEST_F(FillerTest, ShortAndLongReadsAcrossTheWindow) {
    const auto bytes = counting(300000);
    QKZ_FileFiller f(write("data", bytes), 8192);
    std::vector<unsigned char> out(300000);
    struct Step {
        int ask, got;
    };
    int at = 0;
    for (const Step& s : std::vector<Step>{{1, 1}, {8192, 8192}, {100000, 100000}, {3, 3}, {70000, 70000},
                                           {200000, 121804}, {10, 0}}) {
        EXPECT_EQ(f.read(out.data() + at, s.ask), s.got) << s.ask;
        at += s.got;
        EXPECT_EQ(f.tell(), at);
    }
    EXPECT_TRUE(f.eof());
    EXPECT_EQ(out, bytes);
}

TEST_F(FillerTest, StartCodes) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::vector<int> codes;  // successive results, the last one at the end of the data
    };
    for (const Case& c : std::vector<Case>{
             {{0x00, 0x00, 0x00, 0x01, 0xB3}, {0xB3, 0}},
             {{0x12, 0x00, 0x00, 0x01, 0xB3, 0x45, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {0xB3, 0x00, 0}},
             {{0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0xB8}, {0xB8, 0}},
             {{0x00, 0x00, 0x01}, {-1}},
             {{0x55, 0x66}, {0}},
         }) {
        QKZ_FileFiller f(write("codes", c.bytes), 8192);
        for (int code : c.codes) EXPECT_EQ(f.nextStartCode(), code);
        EXPECT_TRUE(f.eof());
    }
    // A start code across the window boundary.
    const std::size_t w = QKZ_FileFiller::kMinWindowSize;
    std::vector<unsigned char> wide(w + 20000, 0x11);
    wide[w - 2] = 0;
    wide[w - 1] = 0;
    wide[w] = 1;
    wide[w + 1] = 0xBA;
    QKZ_FileFiller f(write("wide", wide), 8192);
    EXPECT_EQ(f.nextStartCode(), 0xBA);
    EXPECT_EQ(f.tell(), static_cast<int64_t>(w + 2));
    EXPECT_TRUE(f.skipPast(0x11));
    EXPECT_EQ(f.tell(), static_cast<int64_t>(w + 3));
    EXPECT_FALSE(f.skipPast(0x22));
    EXPECT_TRUE(f.eof());
}

// A filler over memory that uses the interface's defaults for the start-code search.
class MemoryFiller : public QKZ_BufferFiller {
public:
    explicit MemoryFiller(std::vector<unsigned char> d) : data(std::move(d)) {}
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<MemoryFiller>(data); }
    std::string name() override { return "memory"; }
    bool isFile() override { return false; }
    int64_t& fileSize(bool) override { return size; }
    bool eof() override { return atEnd; }
    int getPosition(int64_t& p) override {
        p = pos;
        return 0;
    }
    int rawSeek(int64_t p) override {
        pos = p;
        return 0;
    }
    int getByte() override {
        if (pos >= static_cast<int64_t>(data.size())) {
            atEnd = true;
            return -1;
        }
        return data[static_cast<std::size_t>(pos++)];
    }
    int ungetByte(int) override { return pos > 0 ? (--pos, 0) : -1; }
    int read(void*, int) override { return -1; }

    std::vector<unsigned char> data;
    int64_t pos = 0, size = 0;
    bool atEnd = false;
};

TEST(FillerDefaults, StartCodeSearchAndWords) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::vector<int> codes;
    };
    for (const Case& c : std::vector<Case>{{{0x00, 0x00, 0x00, 0x01, 0xB3}, {0xB3, -1}},
                                           {{0x00, 0x00, 0x01, 0xB3, 0x00, 0x00}, {0xB3, 0}},
                                           {{0x12, 0x34}, {-1}}}) {
        MemoryFiller f(c.bytes);
        for (int code : c.codes) EXPECT_EQ(f.nextStartCode(), code);
    }
    MemoryFiller w({0x12, 0x34, 0x00, 0x00, 0x01, 0xB3});
    EXPECT_EQ(w.get16(), 0x1234u);
    EXPECT_EQ(w.get32(), 0x1B3u);
    EXPECT_EQ(w.tell(), 6);
    w.rewind();
    EXPECT_EQ(w.tell(), 0);
    EXPECT_TRUE(w.skipPast(0x01));
    EXPECT_EQ(w.tell(), 5);
}

TEST_F(FillerTest, MissingFileAndFifoGiveTheOpenRecord) {
    ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
    for (const std::string& name : {dir + "/missing.mpg", dir + "/pipe", dir}) {
        const int d = qkzErrors().size();
        const auto start = std::chrono::steady_clock::now();
        QKZ_FileFiller f(name, 8192);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        auto records = qkzErrors().threadStack();
        ASSERT_EQ(static_cast<int>(records.size()), d + 1) << name;
        EXPECT_EQ(records.back().message, "Cannot open file " + name + " for reading.");
        EXPECT_EQ(records.back().className, "FileFiller");
        EXPECT_EQ(records.back().operation, "FileFiller");
        EXPECT_EQ(records.back().line, 0);
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(f.getByte(), -1);
        unsigned char b[4];
        EXPECT_EQ(f.read(b, 4), -1);
        EXPECT_EQ(f.fileSize(false), 0);
        qkzErrors().truncate(d);
    }
}

TEST_F(FillerTest, FactoryCloneAndSizes) {
    std::vector<unsigned char> bytes = counting(9000);
    bytes.resize(12000, 0);
    const std::string p = write("data", bytes);
    std::unique_ptr<QKZ_BufferFiller> f(QKZ_BufferFiller::create(p, 2097152, 10));
    ASSERT_TRUE(f);
    EXPECT_EQ(qkzErrors().size(), depth);
    EXPECT_TRUE(f->isFile());
    EXPECT_EQ(f->name(), p);
    EXPECT_EQ(f->fileSize(false), 12000);
    EXPECT_EQ(f->fileSize(true), 9000 - (bytes[8999] == 0 ? 1 : 0));
    f->rawSeek(100);
    std::unique_ptr<QKZ_BufferFiller> c(f->clone());
    EXPECT_EQ(c->tell(), 0);
    EXPECT_EQ(c->getByte(), bytes[0]);
    EXPECT_EQ(f->getByte(), bytes[100]);
}

// A seeded mix of reads, byte reads, seeks back and steps back over a 64 MiB file: every
// byte lands where tell() said it was read, and the copy is the file.
TEST_F(FillerTest, RandomMixCopiesTheFileExactly) {
    constexpr std::size_t kSize = 64u << 20;
    std::mt19937_64 rng(4242);
    const std::string in = dir + "/in.bin", out = dir + "/out.bin";
    {
        std::vector<uint64_t> block(1 << 17);
        std::ofstream o(in, std::ios::binary);
        for (std::size_t done = 0; done < kSize; done += block.size() * 8) {
            for (auto& w : block) w = rng();
            o.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    QKZ_FileFiller f(in, 8192);
    std::vector<unsigned char> buf(100000);
    while (f.tell() < static_cast<int64_t>(kSize)) {
        const int64_t at = f.tell();
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                const int n = 1 + static_cast<int>(rng() % (rng() % 2 ? 100000 : 9000));
                const int got = f.read(buf.data(), n);
                ASSERT_GE(got, 0);
                ASSERT_EQ(f.tell(), at + got);
                ASSERT_EQ(::pwrite(fd, buf.data(), static_cast<std::size_t>(got), at), got);
                break;
            }
            case 3:
            case 4: {
                for (int k = static_cast<int>(rng() % 300); k >= 0; --k) {
                    const int64_t p = f.tell();
                    const int b = f.getByte();
                    if (b < 0) break;
                    const unsigned char c = static_cast<unsigned char>(b);
                    ASSERT_EQ(::pwrite(fd, &c, 1, p), 1);
                }
                break;
            }
            case 5:
                f.rawSeek(std::max<int64_t>(0, at - static_cast<int64_t>(rng() % 20000)));
                break;
            case 6:
                if (at > 0) {
                    ASSERT_EQ(f.ungetByte(0), 0);
                    ASSERT_EQ(f.tell(), at - 1);
                }
                break;
            case 7:
                f.rawSeek(at);  // inside the window or at its end
                ASSERT_EQ(f.tell(), at);
                break;
        }
    }
    EXPECT_EQ(f.getByte(), -1);
    EXPECT_TRUE(f.eof());
    ::close(fd);
    EXPECT_EQ(std::system(("cmp -s " + in + " " + out).c_str()), 0);
}

// Random access: seeded jumps anywhere (and past the end), steps back and forward, byte and
// block reads of every size and start-code searches give the file's bytes at the offsets
// tell() names, with the same end-of-data answers as the plain filler; so do the jump blocks a
// reader sets (mostly before the offset, all after it, a single byte, more than a window).
TEST_F(FillerTest, RandomAccessReadsTheSameBytes) {
    constexpr int64_t kSize = 3 << 20;
    std::mt19937_64 rng(77);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kSize));
    for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 5 == 0 ? 0 : rng());  // start codes too
    const std::string p = write("random", bytes);
    const std::pair<int, int> blocks[] = {{0, 0}, {28672, 4096}, {0, 16384}, {0, 1}, {1, 0}, {100000, 100000}};
    for (const auto& [jumpBefore, jumpAfter] : blocks) {
        SCOPED_TRACE(std::to_string(jumpBefore) + " before, " + std::to_string(jumpAfter) + " after");
        QKZ_FileFiller f(p, 8192);
        f.setRandomAccess();
        f.setJumpBlock(jumpBefore, jumpAfter);
        std::vector<unsigned char> buf(200000);
        for (int step = 0; step < 20000; ++step) {
            const int64_t at = f.tell();
            switch (rng() % 7) {
                case 0: {
                    const int64_t to = static_cast<int64_t>(rng() % static_cast<uint64_t>(kSize + 100));
                    ASSERT_EQ(f.rawSeek(to), 0);
                    ASSERT_EQ(f.tell(), to);
                    break;
                }
                case 1:
                    f.rawSeek(std::max<int64_t>(0, at - static_cast<int64_t>(rng() % 70000)));
                    break;
                case 2:
                    f.rawSeek(at + static_cast<int64_t>(rng() % 70000));
                    break;
                case 3: {
                    const int b = f.getByte();
                    ASSERT_EQ(b, at < kSize ? bytes[static_cast<std::size_t>(at)] : -1) << at;
                    ASSERT_EQ(f.eof(), at >= kSize);
                    break;
                }
                case 4: {
                    const int n = 1 + static_cast<int>(rng() % (rng() % 2 ? 100000 : 300));
                    const int got = f.read(buf.data(), n);
                    const int64_t expected = std::min<int64_t>(n, std::max<int64_t>(0, kSize - at));
                    ASSERT_EQ(got, expected) << at << " " << n;
                    ASSERT_EQ(std::memcmp(buf.data(), bytes.data() + std::min(at, kSize), static_cast<std::size_t>(got)), 0);
                    ASSERT_EQ(f.tell(), at + got);
                    break;
                }
                case 5:
                    if (at > 0) {
                        ASSERT_EQ(f.ungetByte(0), 0);
                        ASSERT_EQ(f.tell(), at - 1);
                    }
                    break;
                default: {
                    const int code = f.nextStartCode();
                    const int64_t after = f.tell();
                    if (!f.eof()) {
                        ASSERT_GE(after, 4);
                        const std::size_t i = static_cast<std::size_t>(after - 4);
                        ASSERT_EQ(bytes[i], 0);
                        ASSERT_EQ(bytes[i + 1], 0);
                        ASSERT_EQ(bytes[i + 2], 1);
                        ASSERT_EQ(code, bytes[i + 3]);
                    }
                    break;
                }
            }
        }
    }
}

// A jump block set by the reader: a jump reads that many bytes before and after the offset
// (within the file and a window) in one read, and a step back from there reads the block that
// ends where the first begins, after which reading on across the two reads nothing.
TEST_F(FillerTest, JumpBlocksReadAroundTheOffsetAndStepBackBlockByBlock) {
    const int w = QKZ_FileFiller::kMinWindowSize;
    const int64_t size = 8 * int64_t(w);
    const auto bytes = counting(static_cast<std::size_t>(size));
    const std::string p = write("data", bytes);
    struct Case {
        int before, after;
        int64_t to;
        int64_t base, length;  // the block the jump reads
    };
    const Case cases[] = {
        {28672, 4096, 200000, 200000 - 28672, 32768},             // mostly before
        {28672, 4096, 10000, 0, 32768},                           // near the start
        {0, 16384, 200000, 200000, 16384},                        // all after
        {100000, 4096, 300000, 300000 - (w - 1), w},              // at most a window
        {28672, 4096, size - 1000, size - 1000 - 28672, 29672},   // near the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        QKZ_FileFiller f(p, 8192);
        f.setRandomAccess();
        f.setJumpBlock(c.before, c.after);
        uint64_t reads = QKZ_FileFiller::readCount();
        uint64_t got = QKZ_FileFiller::bytesRead();
        ASSERT_EQ(f.rawSeek(c.to), 0);
        EXPECT_EQ(f.getByte(), bytes[static_cast<std::size_t>(c.to)]);
        EXPECT_EQ(QKZ_FileFiller::readCount() - reads, 1u);
        EXPECT_EQ(int64_t(QKZ_FileFiller::bytesRead() - got), c.length);
        reads = QKZ_FileFiller::readCount();
        for (const int64_t at : {c.base, c.base + c.length - 1}) {
            ASSERT_EQ(f.rawSeek(at), 0);
            EXPECT_EQ(f.getByte(), bytes[static_cast<std::size_t>(at)]);
        }
        EXPECT_EQ(QKZ_FileFiller::readCount() - reads, 0u);
        if (c.base == 0) continue;
        got = QKZ_FileFiller::bytesRead();
        ASSERT_EQ(f.rawSeek(c.base - 100), 0);
        EXPECT_EQ(f.getByte(), bytes[static_cast<std::size_t>(c.base - 100)]);
        EXPECT_EQ(QKZ_FileFiller::readCount() - reads, 1u);
        EXPECT_EQ(int64_t(QKZ_FileFiller::bytesRead() - got), std::min<int64_t>(c.base, std::min<int64_t>(int64_t(c.before) + c.after, w)));
        // On across both blocks.
        const int64_t from = std::max<int64_t>(0, c.base - 2000);
        const int n = static_cast<int>(std::min<int64_t>(4000, c.base + c.length - from));
        std::vector<unsigned char> buf(static_cast<std::size_t>(n));
        ASSERT_EQ(f.rawSeek(from), 0);
        ASSERT_EQ(f.read(buf.data(), n), n);
        EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + from, static_cast<std::size_t>(n)), 0);
        EXPECT_EQ(QKZ_FileFiller::readCount() - reads, 1u);
    }
}

// What random access saves: a jump reads one 16 KiB block, not a whole window; a look-ahead
// into the block read on from it and a return, repeated, read each block once; a search
// stepping back a few hundred bytes at a time reads each block once.
TEST_F(FillerTest, RandomAccessReadsEachWindowOnce) {
    const int w = QKZ_FileFiller::kMinWindowSize;
    const auto bytes = counting(8 * static_cast<std::size_t>(w));
    const std::string p = write("data", bytes);
    QKZ_FileFiller f(p, 8192);
    f.setRandomAccess();
    uint64_t before = QKZ_FileFiller::readCount();
    const uint64_t bytesBefore = QKZ_FileFiller::bytesRead();
    ASSERT_EQ(f.rawSeek(w - 100), 0);
    EXPECT_EQ(f.getByte(), bytes[w - 100]);
    EXPECT_EQ(QKZ_FileFiller::readCount() - before, 1u);
    EXPECT_EQ(QKZ_FileFiller::bytesRead() - bytesBefore, 16384u);
    before = QKZ_FileFiller::readCount();
    for (int k = 0; k < 10; ++k) {
        f.rawSeek(w - 100 + k);
        unsigned char b[300];
        ASSERT_EQ(f.read(b, 300), 300);  // on into the next window
        EXPECT_EQ(std::memcmp(b, bytes.data() + w - 100 + k, 300), 0);
        f.rawSeek(w + 20000);  // a look-ahead
        EXPECT_EQ(f.getByte(), bytes[w + 20000]);
    }
    EXPECT_EQ(QKZ_FileFiller::readCount() - before, 1u);
    // Back from 5 windows on to 4 windows on, 300 bytes a step.
    f.rawSeek(5 * w);
    EXPECT_EQ(f.getByte(), bytes[5 * static_cast<std::size_t>(w)]);
    before = QKZ_FileFiller::readCount();
    for (int64_t at = 5 * w - 300; at >= 4 * w; at -= 300) {
        f.rawSeek(at);
        EXPECT_EQ(f.getByte(), bytes[static_cast<std::size_t>(at)]);
    }
    EXPECT_EQ(QKZ_FileFiller::readCount() - before, static_cast<uint64_t>(w / 16384));
}

// A filler told to read in larger blocks part-way through gives the file's bytes across every
// window edge, alone, in random access and beside a second filler of the same file (whose
// blocks of another size it takes and which takes its blocks); reading straight on, it reads
// the file in blocks of the new size.
TEST_F(FillerTest, LargerReadSizeReadsTheSameBytes) {
    constexpr int64_t kSize = 3 << 20;
    constexpr int kReadSize = 300000;  // no multiple of the window
    std::mt19937_64 fill(31);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kSize));
    for (auto& b : bytes) b = static_cast<unsigned char>(fill() % 5 == 0 ? 0 : fill());
    const std::string p = write("larger", bytes);

    struct Case {
        const char* name;
        bool randomAccess;
        bool beside;  // a second filler walks the same file
    };
    const Case cases[] = {{"alone", false, false}, {"random access", true, false}, {"beside another", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QKZ_FileFiller f(p, 8192);
        std::unique_ptr<QKZ_FileFiller> other(c.beside ? new QKZ_FileFiller(p, 8192) : nullptr);
        if (c.randomAccess) f.setRandomAccess();
        std::mt19937_64 rng(5);
        std::vector<unsigned char> buf(400000);
        // A few hundred bytes into the first window, so that the window's bytes stay readable.
        ASSERT_EQ(f.read(buf.data(), 700), 700);
        ASSERT_TRUE(f.setReadSize(kReadSize));
        ASSERT_EQ(f.ungetByte(0), 0);
        ASSERT_EQ(f.getByte(), bytes[699]);
        for (int step = 0; step < 6000; ++step) {
            if (other) {
                // Now behind, now ahead of the first.
                other->rawSeek(std::max<int64_t>(0, f.tell() + static_cast<int64_t>(rng() % 400000) - 200000));
                const int n = 1 + static_cast<int>(rng() % 3000);
                const int64_t at = other->tell();
                const int got = other->read(buf.data(), n);
                ASSERT_EQ(got, std::min<int64_t>(n, std::max<int64_t>(0, kSize - at)));
                ASSERT_EQ(std::memcmp(buf.data(), bytes.data() + std::min(at, kSize), static_cast<std::size_t>(got)), 0);
            }
            const int64_t at = f.tell();
            switch (rng() % 6) {
                case 0:
                    f.rawSeek(static_cast<int64_t>(rng() % static_cast<uint64_t>(kSize + 100)));
                    break;
                case 1:
                    f.rawSeek(std::max<int64_t>(0, at - static_cast<int64_t>(rng() % 70000)));
                    break;
                case 2: {
                    const int b = f.getByte();
                    ASSERT_EQ(b, at < kSize ? bytes[static_cast<std::size_t>(at)] : -1) << at;
                    break;
                }
                case 3:
                    if (at > 0) {
                        ASSERT_EQ(f.ungetByte(0), 0);
                        ASSERT_EQ(f.tell(), at - 1);
                    }
                    break;
                default: {
                    const int n = 1 + static_cast<int>(rng() % (rng() % 2 ? 400000 : 3000));
                    const int got = f.read(buf.data(), n);
                    ASSERT_EQ(got, std::min<int64_t>(n, std::max<int64_t>(0, kSize - at))) << at << " " << n;
                    ASSERT_EQ(std::memcmp(buf.data(), bytes.data() + std::min(at, kSize), static_cast<std::size_t>(got)), 0);
                    ASSERT_EQ(f.tell(), at + got);
                    break;
                }
            }
        }
    }

    // Straight on from the start: one read a block of the new size.
    QKZ_FileFiller f(p, 8192);
    ASSERT_TRUE(f.setReadSize(kReadSize));
    const uint64_t before = QKZ_FileFiller::readCount();
    int64_t at = 0;
    for (int b; (b = f.getByte()) >= 0; ++at) ASSERT_EQ(b, bytes[static_cast<std::size_t>(at)]) << at;
    EXPECT_EQ(at, kSize);
    EXPECT_EQ(QKZ_FileFiller::readCount() - before, static_cast<uint64_t>((kSize + kReadSize - 1) / kReadSize + 1));
}

// Buffers larger than a window go back to a list of the process when let go of, and the next
// reader asking that size takes them from there (pages already in place): a filler reading in
// large blocks after another one closed makes no buffer of its own, and reads the same bytes
// across its window edges. Window-sized buffers and a list already full are freed as before.
TEST_F(FillerTest, LargeReadBuffersComeBackForTheNextReader) {
    using qkz::SharedReads;
    constexpr int kReadSize = 300000;
    // What other tests left on the list goes first, so that the counts below are this test's.
    SharedReads::freeKept();
    ASSERT_EQ(SharedReads::keptBuffers(), 0u);

    struct Case {
        const char* name;
        int64_t made, asked;
        bool kept;        // the buffer let go of goes on the list
        bool sameBuffer;  // the second request gets it back
    };
    const Case cases[] = {
        {"large, same size", kReadSize, kReadSize, true, true},
        {"large, another size", kReadSize, kReadSize + 16, true, false},
        {"a window's size", SharedReads::kSpareSize, SharedReads::kSpareSize, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedReads::freeKept();
        SharedReads::Buffer first = SharedReads::makeBuffer(c.made);
        ASSERT_TRUE(first);
        unsigned char* const at = first.get();
        std::memset(at, 0x5A, static_cast<std::size_t>(c.made));
        first.reset();
        EXPECT_EQ(SharedReads::keptBuffers(), c.kept ? 1u : 0u);
        const SharedReads::Buffer second = SharedReads::makeBuffer(c.asked);
        ASSERT_TRUE(second);
        if (c.kept) {
            EXPECT_EQ(second.get() == at, c.sameBuffer);
        }
    }

    // A full list frees what comes back after it.
    {
        std::vector<SharedReads::Buffer> many;
        for (size_t i = 0; i < SharedReads::kKeptBuffers + 3; ++i) many.push_back(SharedReads::makeBuffer(kReadSize));
        many.clear();
        EXPECT_EQ(SharedReads::keptBuffers(), SharedReads::kKeptBuffers);
    }

    // Two readers of a file one after the other: the second reads into the first one's buffer.
    constexpr int64_t kSize = 1 << 20;
    std::mt19937_64 fill(41);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kSize));
    for (auto& b : bytes) b = static_cast<unsigned char>(fill() % 7 == 0 ? 0 : fill());
    const std::string p = write("kept", bytes);
    for (int reader = 0; reader < 2; ++reader) {
        SCOPED_TRACE(reader);
        const size_t before = SharedReads::keptBuffers();
        QKZ_FileFiller f(p, 8192);
        ASSERT_TRUE(f.setReadSize(kReadSize));
        std::vector<unsigned char> got(static_cast<std::size_t>(kSize));
        int64_t at = 0;
        for (int n = 1; at < kSize; n = n * 3 % 70001 + 1) {
            const int r = f.read(got.data() + at, static_cast<int>(std::min<int64_t>(n, kSize - at)));
            ASSERT_GT(r, 0);
            at += r;
        }
        EXPECT_EQ(got, bytes);
        // The window came off the list when the read size was set, and nothing else did (no
        // thread reads ahead unless asked).
        EXPECT_EQ(SharedReads::keptBuffers(), before - 1);
    }
}

}  // namespace

namespace {

// Two fillers of one file, as the pictures and the sound of one multiplex read it: each moves
// on through the file with jumps, steps back and reads of every size, one a little ahead of
// the other. Every byte each one reads is the file's, and together they read far less than
// the same two walks over two copies of the file (where nothing can be shared); a filler
// alone on its file reads as before.
TEST_F(FillerTest, TwoFillersOfOneFileShareTheirReads) {
    constexpr int64_t kSize = 4 << 20;
    std::mt19937_64 fill(2024);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kSize));
    for (auto& b : bytes) b = static_cast<unsigned char>(fill() % 5 == 0 ? 0 : fill());
    const std::string p = write("shared", bytes);
    const std::string copy = write("copy", bytes);
    // The bytes two walks read, the first filler over pathA, the second over pathB. The walk
    // depends on the seed alone (never on what is read), so both runs of a case are alike.
    auto walk = [&](const std::string& pathA, const std::string& pathB, bool aRandom, bool bRandom) {
        std::mt19937_64 rng(99);
        QKZ_FileFiller a(pathA, 8192), b(pathB, 8192);
        if (aRandom) a.setRandomAccess();
        if (bRandom) b.setRandomAccess();
        const uint64_t before = QKZ_FileFiller::bytesRead();
        std::vector<unsigned char> buf(5000);
        // One operation of a reader; false once it has met the end.
        auto step = [&](QKZ_FileFiller& f) {
            const int64_t at = f.tell();
            switch (rng() % 8) {
                case 0:
                    f.rawSeek(std::max<int64_t>(0, at - static_cast<int64_t>(rng() % 3000)));
                    break;
                case 1:
                    f.rawSeek(at + static_cast<int64_t>(rng() % 3000));
                    break;
                case 2:
                    if (at > 0) {
                        EXPECT_EQ(f.ungetByte(0), 0);
                        EXPECT_EQ(f.tell(), at - 1);
                    }
                    break;
                case 3: {
                    const int v = f.getByte();
                    EXPECT_EQ(v, at < kSize ? bytes[static_cast<std::size_t>(at)] : -1) << at;
                    break;
                }
                default: {
                    const int n = 1 + static_cast<int>(rng() % buf.size());
                    const int got = f.read(buf.data(), n);
                    const int64_t expected = std::min<int64_t>(n, std::max<int64_t>(0, kSize - at));
                    EXPECT_EQ(got, expected) << at;
                    if (got > 0) {
                        EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + at, static_cast<std::size_t>(got)), 0) << at;
                    }
                    break;
                }
            }
            return !(f.tell() >= kSize && f.eof());
        };
        bool aOn = true, bOn = true;
        while ((aOn || bOn) && !HasFailure()) {
            // a leads by up to 200 KB; b catches up when it falls further behind.
            if (aOn && (a.tell() - b.tell() < 200000 || !bOn)) aOn = step(a);
            if (bOn && (b.tell() + 50000 < a.tell() || !aOn || rng() % 2)) bOn = step(b);
        }
        return double(QKZ_FileFiller::bytesRead() - before);
    };
    struct Case {
        bool aRandom, bRandom;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "random access " << c.aRandom << c.bRandom);
        const double apart = walk(p, copy, c.aRandom, c.bRandom);
        const double together = walk(p, p, c.aRandom, c.bRandom);
        EXPECT_GT(apart, 2.0 * double(kSize));
        EXPECT_LT(together, 0.7 * apart);
    }
    // Alone, a filler keeps no record: after the others closed, reading the file again
    // reads it again.
    QKZ_FileFiller alone(p, 8192);
    const uint64_t before = QKZ_FileFiller::bytesRead();
    std::vector<unsigned char> all(static_cast<std::size_t>(kSize));
    ASSERT_EQ(alone.read(all.data(), 1000), 1000);
    ASSERT_EQ(alone.read(all.data() + 1000, static_cast<int>(kSize) - 1000), kSize - 1000);
    EXPECT_EQ(all, bytes);
    EXPECT_EQ(QKZ_FileFiller::bytesRead() - before, static_cast<uint64_t>(kSize));
}

// A file shortened while two fillers read it: the one behind does not take what its neighbour
// read before the cut, but meets the file's new end. A filler that opens after the file was
// rewritten in place sees the new bytes, not what the others read.
TEST_F(FillerTest, SharedReadsOfAFileShortenedOrRewrittenMeanwhile) {
    constexpr int64_t kSize = 1 << 20;
    const auto bytes = counting(static_cast<std::size_t>(kSize));
    const std::string p = write("shrinks", bytes);
    QKZ_FileFiller a(p, 8192), b(p, 8192);
    std::vector<unsigned char> buf(static_cast<std::size_t>(kSize));
    ASSERT_EQ(a.read(buf.data(), 300000), 300000);
    ASSERT_EQ(::truncate(p.c_str(), 100000), 0);
    int64_t got = 0;
    for (;;) {
        const int n = b.read(buf.data() + got, 7000);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got += n;
        ASSERT_LE(got, 300000 + 65536);
    }
    EXPECT_TRUE(b.eof());
    EXPECT_EQ(got, 100000);
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data(), static_cast<std::size_t>(got)), 0);

    // Rewritten in place: the clock may not tick between the open and the write, so the new
    // modification time is set outright.
    {
        const int fd = ::open(p.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const unsigned char changed[4] = {0xAB, 0xCD, 0xEF, 0x01};
        ASSERT_EQ(::pwrite(fd, changed, 4, 0), 4);
        const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    // a's first window, read before the change, is still on record for the readers that
    // opened with it.
    QKZ_FileFiller c(p, 8192);
    EXPECT_EQ(c.getByte(), 0xAB);
    EXPECT_EQ(c.getByte(), 0xCD);
}

// A filler in random access that keeps its jumps' blocks to itself: a neighbour reading where
// it jumped reads from the file, while what it read on from the jump is shared as before. With
// its jumps shared (the default) the neighbour reads nothing there.
TEST_F(FillerTest, RandomAccessJumpsKeptOrShared) {
    constexpr int64_t kSize = 1 << 20;
    const auto bytes = counting(static_cast<std::size_t>(kSize));
    const std::string p = write("jumps", bytes);
    struct Case {
        bool shareJumps;
        bool jumpBlockRead;  // the neighbour reads the jump's block from the file
    } cases[] = {{true, false}, {false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shareJumps);
        QKZ_FileFiller a(p, 8192), b(p, 8192);
        a.setRandomAccess(k.shareJumps);
        constexpr int64_t kJump = 500000;
        ASSERT_EQ(a.rawSeek(kJump), 0);
        std::vector<unsigned char> buf(40000);
        // The jump's block, then reading on past it.
        ASSERT_EQ(a.read(buf.data(), static_cast<int>(buf.size())), static_cast<int>(buf.size()));
        EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + kJump, buf.size()), 0);
        uint64_t before = QKZ_FileFiller::bytesRead();
        ASSERT_EQ(b.rawSeek(kJump), 0);
        EXPECT_EQ(b.getByte(), bytes[static_cast<std::size_t>(kJump)]);
        EXPECT_EQ(QKZ_FileFiller::bytesRead() > before, k.jumpBlockRead);
        // Past the jump's block: what a read on from there, shared either way.
        QKZ_FileFiller c(p, 8192);
        before = QKZ_FileFiller::bytesRead();
        ASSERT_EQ(c.rawSeek(kJump + 30000), 0);
        EXPECT_EQ(c.getByte(), bytes[static_cast<std::size_t>(kJump + 30000)]);
        EXPECT_EQ(QKZ_FileFiller::bytesRead(), before);
    }
}

}  // namespace
