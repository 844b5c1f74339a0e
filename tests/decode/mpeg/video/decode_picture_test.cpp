// Picture-level decoding: all-skipped pictures, refusals and damage, references, images,
// copies, allocation in steady state, and predictions from beyond the picture's edges.
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/Slice.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "support/AllocationCount.h"

// Counting allocator: counts operator new while a test asks for it (in every test of this
// program).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
using vantro::test::gAllocations;
using vantro::test::gCountAllocations;

void* operator new(size_t n) {
    if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Start-code positions (of the first 00) with their values.
struct Unit {
    size_t pos;
    int code;
};

std::vector<Unit> units(const Bytes& b) {
    std::vector<Unit> out;
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            out.push_back({i, b[i + 3]});
            i += 3;
        }
    return out;
}

// The bytes of the n-th picture (from its start code up to the next picture, GOP, sequence
// or end code), and where the stream's first picture starts.
struct Split {
    size_t headerEnd = 0;  // end of the sequence header, extensions and GOP before picture 0
    std::vector<std::pair<size_t, size_t>> pictures;
};

Split split(const Bytes& b) {
    Split s;
    std::vector<Unit> u = units(b);
    size_t start = SIZE_MAX;
    for (const Unit& x : u) {
        bool ends = x.code == 0x00 || x.code == 0xB3 || x.code == 0xB8 || x.code == 0xB7;
        if (ends && start != SIZE_MAX) {
            s.pictures.emplace_back(start, x.pos);
            start = SIZE_MAX;
        }
        if (x.code == 0x00) {
            if (s.pictures.empty() && start == SIZE_MAX && s.headerEnd == 0) s.headerEnd = x.pos;
            start = x.pos;
        }
    }
    if (start != SIZE_MAX) s.pictures.emplace_back(start, b.size());
    return s;
}

// A sequence and pictures read from a memory stream.
struct Reader {
    Bytes data;
    QKZ_MemRdBS bs;
    QKZ_Sequence seq;
    explicit Reader(Bytes d) : data(std::move(d)), bs(data.data(), uint32_t(data.size())) {
        EXPECT_EQ(bs.nextStartCode(), 0xB3);
        bs.ungetByte(0xB3);
        seq.read(bs);
    }
    // Moves to the next picture and reads its header. False at the end.
    bool nextPicture(QKZ_Picture& p) {
        for (;;) {
            int code = bs.nextStartCode();
            if (code < 0) return false;
            if (code != 0) continue;
            bs.ungetByte(0);
            p.clear();
            p.read(bs);
            p.setSequence(&seq);
            return true;
        }
    }
};

struct Records {
    int depth = qkzErrors().size();
    int warnings = qkzWarnings().size();
    ~Records() {
        qkzErrors().truncate(depth);
        qkzWarnings().truncate(warnings);
    }
    int newErrors() { return qkzErrors().size() - depth; }
    int newWarnings() { return qkzWarnings().size() - warnings; }
};

QKZ_ErrorRecord lastError() { return qkzErrors().threadStack().back(); }
QKZ_ErrorRecord lastWarning() { return qkzWarnings().threadStack().back(); }

std::string temporaryFile(const std::string& name, const Bytes& bytes) {
    // Tests run as parallel processes: the process id keeps their files apart.
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

std::vector<std::string> commandLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
    pclose(p);
    return lines;
}

TEST(DecodePicture, SkippedSlicesRepeatTheReferenceInFfmpeg) {
    // Interlaced 720 x 576 (zero-motion macroblocks carry a motion type) and progressive
    // 352 x 288 with frame_pred_frame_dct (they do not).
    for (const char* name : {"dec_m2.m2v", "dec_prog.m2v"}) {
        SCOPED_TRACE(name);
        Bytes es = readFile(vantro::test::fixturePath(name));
        Split s = split(es);
        ASSERT_GE(s.pictures.size(), 2u);
        Reader r(es);
        QKZ_Picture intra;
        ASSERT_TRUE(r.nextPicture(intra));
        ASSERT_EQ(intra.picture_coding_type, 1);

        Bytes out(es.begin(), es.begin() + long(s.pictures[0].second));
        Bytes p(200000);
        QKZ_MemWtBS w(p.data(), uint32_t(p.size()));
        int header = intra.writeHeader(w, 2, intra.temporal_reference + 1);
        int data = intra.writeSkippedSlices(w, 2, true, false, 0);
        EXPECT_EQ(int(w.bytesWritten()), header + data);
        out.insert(out.end(), p.begin(), p.begin() + w.bytesWritten());
        out.insert(out.end(), {0, 0, 1, 0xB7});

        // One slice per row (36 for 720 x 576) of two coded macroblocks, the row's first and last.
        const int rows = intra.codedHeight / 16, across = intra.codedWidth / 16;
        std::vector<Unit> u = units(Bytes(p.begin(), p.begin() + w.bytesWritten()));
        int slices = 0;
        for (const Unit& x : u) slices += x.code >= 1 && x.code <= 0xAF;
        EXPECT_EQ(slices, rows);
        {
            Records rec;
            QKZ_MemRdBS back(p.data(), w.bytesWritten());
            QKZ_Picture pp;
            ASSERT_EQ(back.nextStartCode(), 0);
            back.ungetByte(0);
            pp.read(back);
            pp.setSequence(&r.seq);
            ASSERT_EQ(pp.readPictureData(back), 0);
            EXPECT_EQ(rec.newWarnings(), 0);
            int coded = 0;
            for (int i = 0; i < pp.macroblockCount; ++i) {
                const QKZ_Macroblock* m = pp.getMacroblock(i);
                if (!m->skipped) {
                    ++coded;
                    EXPECT_TRUE(m->column == 0 || m->column == across - 1) << i;
                }
            }
            EXPECT_EQ(coded, 2 * rows);
            EXPECT_EQ(pp.getMacroblock(pp.macroblockCount), nullptr);
            EXPECT_NE(pp.getMacroblock(pp.macroblockCount - 1), nullptr);
        }
        // Padding to a minimum size.
        QKZ_MemWtBS padded(p.data(), uint32_t(p.size()));
        EXPECT_EQ(intra.writeSkippedSlices(padded, 2, true, false, 5000), 5000);
        EXPECT_EQ(padded.bytesWritten(), 5000u);

        std::string path = temporaryFile(std::string("skipped_") + name, out);
        std::vector<std::string> md5 = commandLines("ffmpeg -v error -i '" + path + "' -f framemd5 - 2>&1");
        std::vector<std::string> hashes;
        for (const std::string& line : md5)
            if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
        ASSERT_EQ(hashes.size(), 2u);
        EXPECT_EQ(hashes[0], hashes[1]);
    }
}

TEST(DecodePicture, FieldPictureParsesButIsNotDecoded) {
    Bytes es = readFile(vantro::test::fixturePath("dec_prog.m2v"));
    Split s = split(es);
    // picture_structure lives in the low two bits of the third byte after the coding
    // extension's start code.
    std::vector<Unit> u = units(es);
    size_t ext = 0;
    for (const Unit& x : u)
        if (x.pos > s.pictures[0].first && x.code == 0xB5 && (es[x.pos + 4] >> 4) == 8) {
            ext = x.pos;
            break;
        }
    ASSERT_GT(ext, 0u);
    ASSERT_EQ(es[ext + 6] & 3, 3);
    es[ext + 6] = uint8_t((es[ext + 6] & ~3) | 1);

    Reader r(es);
    QKZ_Picture p;
    ASSERT_TRUE(r.nextPicture(p));
    ASSERT_EQ(p.pictureStructure(), 1);
    Records rec;
    EXPECT_EQ(p.readPictureData(r.bs), 0);
    EXPECT_EQ(rec.newWarnings(), 0);
    EXPECT_EQ(p.macroblockCount, (352 / 16) * (288 / 32));
    EXPECT_EQ(p.decodeI(), nullptr);
    ASSERT_EQ(rec.newErrors(), 1);
    QKZ_ErrorRecord e = lastError();
    EXPECT_EQ(e.message, "Cannot decode or rewrite a field picture.");
    EXPECT_EQ(e.detail, "picture_structure=1");
    EXPECT_EQ(e.className, "Picture");
    EXPECT_EQ(e.operation, "decodeI");
    EXPECT_FALSE(p.decoded);
}

TEST(DecodePicture, TruncatedPictureLeavesAWarningAndTheUnreadLook) {
    Bytes es = readFile(vantro::test::fixturePath("dec_m2.m2v"));
    Split s = split(es);
    es.resize(s.pictures[0].first + (s.pictures[0].second - s.pictures[0].first) / 2);
    Reader r(es);
    QKZ_Picture p;
    ASSERT_TRUE(r.nextPicture(p));
    Records rec;
    EXPECT_EQ(p.readPictureData(r.bs), 0);
    ASSERT_EQ(rec.newWarnings(), 1);
    QKZ_ErrorRecord w = lastWarning();
    EXPECT_EQ(w.message, "Broken MPEG.");
    int unread = 0;
    for (int i = 0; i < p.macroblockCount; ++i) unread += !p.getMacroblock(i)->parsed && !p.getMacroblock(i)->skipped;
    EXPECT_GT(unread, 0);
    EXPECT_EQ(w.detail, "Picture data incomplete: " + std::to_string(unread) + " of 1620 macroblocks not read.");
    EXPECT_EQ(w.className, "Picture");
    EXPECT_EQ(w.operation, "readPictureData");
    QKZ_YbrImage* img = p.decodeI();
    ASSERT_NE(img, nullptr);
    // The last macroblock row was never reached.
    for (int y = 560; y < 576; ++y)
        for (int x = 0; x < 720; ++x) ASSERT_EQ(img->yPlane[y * 720 + x], 16);
    for (int y = 280; y < 288; ++y)
        for (int x = 0; x < 360; ++x) {
            ASSERT_EQ(img->cbPlane[y * 360 + x], 128);
            ASSERT_EQ(img->crPlane[y * 360 + x], 128);
        }
}

TEST(DecodePicture, HeaderFollowedByTheNextPicture) {
    Bytes es = readFile(vantro::test::fixturePath("dec_prog.m2v"));
    Split s = split(es);
    // Cut the first picture's slices away: its header is followed by the second picture.
    size_t firstSlice = 0;
    for (const Unit& x : units(es))
        if (x.pos > s.pictures[0].first && x.code >= 1 && x.code <= 0xAF) {
            firstSlice = x.pos;
            break;
        }
    ASSERT_GT(firstSlice, 0u);
    Bytes cut(es.begin(), es.begin() + long(firstSlice));
    cut.insert(cut.end(), es.begin() + long(s.pictures[1].first), es.end());
    Reader r(cut);
    QKZ_Picture first, second;
    ASSERT_TRUE(r.nextPicture(first));
    {
        Records rec;
        EXPECT_EQ(first.readPictureData(r.bs), 0);
        EXPECT_EQ(rec.newWarnings(), 1);  // nothing of it was read
        for (int i = 0; i < first.macroblockCount; ++i) EXPECT_FALSE(first.getMacroblock(i)->parsed);
    }
    ASSERT_TRUE(r.nextPicture(second));
    Records rec;
    EXPECT_EQ(second.readPictureData(r.bs), 0);
    EXPECT_EQ(rec.newWarnings(), 0);
    Reader again(es);
    QKZ_Picture a, b;
    again.nextPicture(a);
    again.nextPicture(b);
    EXPECT_EQ(second.temporal_reference, b.temporal_reference);
}

TEST(DecodePicture, ReferencesAndImages) {
    Records rec;
    QKZ_Sequence seq;
    seq.horizontal_size = 64;
    seq.vertical_size = 32;
    QKZ_Picture p;
    p.setSequence(&seq);
    p.number = 7;
    p.picture_coding_type = 2;
    p.setRefPic(7, 7, true);
    ASSERT_EQ(rec.newErrors(), 1);
    EXPECT_EQ(lastError().message, "Broken MPEG.");
    EXPECT_EQ(lastError().detail,
              "Previous reference Picture is greater than or equal to current picture. Picture=7, prev_ref=7");
    EXPECT_EQ(p.forwardRefNumber, -1);
    EXPECT_TRUE(p.refFlag);
    p.picture_coding_type = 3;
    p.setRefPic(6, 8, false);
    EXPECT_EQ(rec.newErrors(), 1);
    EXPECT_EQ(p.forwardRefNumber, 6);
    EXPECT_EQ(p.backwardRefNumber, 8);

    QKZ_YbrImage wrong(64, 48, 64, 48, 1);
    p.setYbrImage(&wrong);
    ASSERT_EQ(rec.newErrors(), 2);
    EXPECT_EQ(lastError().message, "Internal error: image size different from picture size.");
    EXPECT_EQ(p.image, nullptr);
    QKZ_YbrImage right(64, 32, 64, 32, 1);
    p.setYbrImage(&right);
    EXPECT_EQ(p.image, &right);
    EXPECT_TRUE(p.decoded);
    p.setYbrImage(nullptr);
    EXPECT_EQ(p.image, nullptr);

    // Without picture data the decoders draw the unread look; a reference of another size
    // counts as missing and is reported.
    p.picture_coding_type = 2;
    QKZ_YbrImage* img = p.decodeP(&wrong);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(lastError().message, "Internal error: image size different from picture size.");
    EXPECT_EQ(lastError().operation, "decodeP");
    EXPECT_EQ(img->yPlane[0], 16);
    EXPECT_EQ(img->cbPlane[0], 128);
    QKZ_Picture none;
    QKZ_MemRdBS empty(nullptr, 0);
    EXPECT_EQ(none.readPictureData(empty), -1);
    EXPECT_EQ(lastError().message, "Internal error: picture has no sequence or size.");
}

TEST(DecodePicture, CopyWithMacroblocksDecodesTheSame) {
    Bytes es = readFile(vantro::test::fixturePath("dec_m2.m2v"));
    Reader r(es);
    QKZ_Picture i, p;
    ASSERT_TRUE(r.nextPicture(i));
    ASSERT_EQ(i.readPictureData(r.bs), 0);
    ASSERT_TRUE(r.nextPicture(p));
    ASSERT_EQ(p.picture_coding_type, 2);
    ASSERT_EQ(p.readPictureData(r.bs), 0);
    const QKZ_YbrImage* ref = i.decodeI();
    ASSERT_NE(ref, nullptr);

    QKZ_Picture copy(p, true);
    ASSERT_TRUE(copy.macroblocksRead);
    ASSERT_EQ(copy.macroblockCount, p.macroblockCount);
    for (int k = 0; k < p.macroblockCount; ++k) {
        const QKZ_Macroblock* a = p.getMacroblock(k);
        const QKZ_Macroblock* b = copy.getMacroblock(k);
        ASSERT_EQ(b->picture, &copy);
        ASSERT_EQ(a->type, b->type);
        for (int blk = 0; blk < a->blockCount; ++blk) {
            ASSERT_NE(a->blocks[blk].coefficients, b->blocks[blk].coefficients);
            ASSERT_EQ(std::memcmp(a->blocks[blk].coefficients, b->blocks[blk].coefficients, 128), 0);
        }
    }
    QKZ_Picture headerOnly(p, false);
    EXPECT_FALSE(headerOnly.macroblocksRead);

    const QKZ_YbrImage* a = p.decodeP(ref);
    const QKZ_YbrImage* b = copy.decodeP(ref);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::memcmp(a->yPlane, b->yPlane, size_t(a->lumaBytes())), 0);
    EXPECT_EQ(std::memcmp(a->cbPlane, b->cbPlane, size_t(a->chromaBytes())), 0);
    EXPECT_EQ(std::memcmp(a->crPlane, b->crPlane, size_t(a->chromaBytes())), 0);
}

TEST(DecodePicture, NoAllocationPerPictureInSteadyState) {
    Bytes es = readFile(vantro::test::fixturePath("dec_m2.m2v"));
    vantro::test::EsDecoder dec;
    int pictures = 0;
    auto sink = [&](const QKZ_YbrImage&, const QKZ_Picture&) { ++pictures; };
    const int perPass = dec.run(es.data(), es.size(), sink);  // the first pass sizes everything
    ASSERT_GT(perPass, 20);
    const uint8_t* stores[3] = {dec.pictures[0].pictureData.store, dec.pictures[1].pictureData.store,
                                dec.pictures[2].pictureData.store};
    gAllocations = 0;
    gCountAllocations = true;
    dec.run(es.data(), es.size(), sink);
    dec.run(es.data(), es.size(), sink);
    gCountAllocations = false;
    EXPECT_EQ(pictures, 3 * perPass);
    EXPECT_EQ(gAllocations.load(), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(dec.pictures[k].pictureData.store, stores[k]);
}

// An elementary stream of the fixtures, read from its start.
struct FixtureReader : Reader {
    explicit FixtureReader(const std::string& name) : Reader(readFile(vantro::test::fixturePath(name))) {}
};

// The first I picture of the reader's stream and the first P picture after it, read into i and
// p and decoded; their samples, the I image's then the P image's. The pictures use the
// reader's sequence: it must outlive them.
Bytes decodeFirstIAndP(Reader& r, QKZ_Picture& i, QKZ_Picture& p) {
    Bytes out;
    auto keep = [&out](const QKZ_YbrImage* image) {
        if (!image) return;
        out.insert(out.end(), image->yPlane, image->yPlane + image->lumaBytes());
        out.insert(out.end(), image->cbPlane, image->cbPlane + image->chromaBytes());
        out.insert(out.end(), image->crPlane, image->crPlane + image->chromaBytes());
    };
    while (r.nextPicture(i) && i.picture_coding_type != 1) {}
    if (i.readPictureData(r.bs) != 0) return out;
    const QKZ_YbrImage* reference = i.decodeI();
    keep(reference);
    while (r.nextPicture(p) && p.picture_coding_type != 2) {}
    if (p.readPictureData(r.bs) != 0) return out;
    keep(p.decodeP(reference));
    return out;
}

// Records given back by one picture serve the next picture that needs as many or fewer of the
// same blocks, whatever stream it comes from, and leave nothing of their last picture in its
// pixels; records too few, or of another chroma format, are not taken.
TEST(DecodePicture, RecycledRecordsDecodeAsFreshOnes) {
    struct Case {
        const char* first;
        const char* second;
        bool taken;
    };
    const Case cases[] = {
        {"dec_m2.m2v", "dec_m1.m1v", true},       // 720x576 records for a 352x288 MPEG-1 picture
        {"dec_m2.m2v", "dec_pan.m2v", true},      // the same size, other pictures
        {"dec_m1.m1v", "dec_m2.m2v", false},      // too few records
        {"dec_m2_422.m2v", "dec_m2.m2v", false},  // eight blocks a macroblock, not six
    };
    // Fresh decodes first: nothing in this program gives records back before this test does.
    std::vector<Bytes> fresh;
    for (const Case& c : cases) {
        FixtureReader r(c.second);
        QKZ_Picture i, p;
        fresh.push_back(decodeFirstIAndP(r, i, p));
        ASSERT_FALSE(fresh.back().empty()) << c.second;
    }
    {
        // A copy that takes a larger set copies its source's records and decodes the same.
        FixtureReader small("dec_m1.m1v"), big("dec_m2.m2v");
        QKZ_Picture smallI, smallP, bigI, bigP;
        ASSERT_FALSE(decodeFirstIAndP(small, smallI, smallP).empty());
        ASSERT_FALSE(decodeFirstIAndP(big, bigI, bigP).empty());
        const uint8_t* bigStore = bigP.pictureData.store;
        bigP.pictureData.recycle();
        QKZ_Picture copy(smallP, true);
        EXPECT_EQ(copy.pictureData.store, bigStore);
        const QKZ_YbrImage* a = smallP.decodeP(smallI.image);
        const QKZ_YbrImage* b = copy.decodeP(smallI.image);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(std::memcmp(a->yPlane, b->yPlane, size_t(a->lumaBytes())), 0);
        EXPECT_EQ(std::memcmp(a->cbPlane, b->cbPlane, size_t(a->chromaBytes())), 0);
        EXPECT_EQ(std::memcmp(a->crPlane, b->crPlane, size_t(a->chromaBytes())), 0);
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        FixtureReader first(c.first), second(c.second), again(c.first);
        QKZ_Picture firstI, firstP;
        ASSERT_FALSE(decodeFirstIAndP(first, firstI, firstP).empty());
        const uint8_t* stores[2] = {firstI.pictureData.store, firstP.pictureData.store};
        firstI.pictureData.recycle();
        firstP.pictureData.recycle();
        EXPECT_EQ(firstP.pictureData.store, nullptr);
        EXPECT_EQ(firstP.getMacroblock(0), nullptr);
        QKZ_Picture secondI, secondP;
        EXPECT_EQ(decodeFirstIAndP(second, secondI, secondP), fresh[k]);
        // The oldest fitting set first: the I picture's records serve the I picture.
        EXPECT_EQ(secondI.pictureData.store == stores[0], c.taken);
        EXPECT_EQ(secondP.pictureData.store == stores[1], c.taken);
        if (!c.taken) {
            // Taken back by pictures they fit, so that the next case starts without spares.
            QKZ_Picture againI, againP;
            EXPECT_FALSE(decodeFirstIAndP(again, againI, againP).empty());
            EXPECT_EQ(againI.pictureData.store, stores[0]);
            EXPECT_EQ(againP.pictureData.store, stores[1]);
        }
    }
}

// The prediction the decoder must give for a block of w x h at (bx, by) of a plane of
// size pw x ph from half-sample vector (vx, vy), with the position clamped into the plane.
void expectedPrediction(const uint8_t* ref, int pw, int ph, int bx, int by, int w, int h, int vx, int vy, uint8_t* out) {
    int px = std::min(std::max(2 * bx + vx, 0), 2 * (pw - w));
    int py = std::min(std::max(2 * by + vy, 0), 2 * (ph - h));
    int ix = px >> 1, iy = py >> 1, hx = px & 1, hy = py & 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* a = ref + (iy + y) * pw + ix + x;
            int A = a[0], B = hx ? a[1] : A, C = hy ? a[pw] : A, D = hx && hy ? a[pw + 1] : (hx ? B : C);
            int v;
            if (hx && hy) v = (A + B + C + D + 2) >> 2;
            else if (hx) v = (A + B + 1) >> 1;
            else if (hy) v = (A + C + 1) >> 1;
            else v = A;
            out[y * w + x] = uint8_t(v);
        }
}

// A 32 x 32 P picture of four forward-predicted macroblocks with the given vectors (in the
// stream's units), decoded against a patterned reference; every sample must equal the
// prediction from the clamped position. Vectors are doubled first in a full-pel picture.
void checkPredictions(bool mpeg2, int fCode, bool fullPel, const int (&vectors)[4][2]) {
    QKZ_Sequence seq;
    seq.horizontal_size = 32;
    seq.vertical_size = 32;
    seq.mpeg2 = mpeg2;
    seq.progressive_sequence = true;
    seq.chroma_format = 1;
    QKZ_Picture p;
    p.setSequence(&seq);
    ASSERT_EQ(p.codedHeight, 32);
    p.picture_coding_type = 2;
    p.mpeg2 = mpeg2;
    p.full_pel_forward_vector = fullPel;
    p.f_codes = uint16_t((fCode << 12) | (fCode << 8) | 0xFF);
    p.updateMotionRanges();
    p.codingFlags = uint16_t((3 << QKZ_Picture::kPictureStructureShift) | QKZ_Picture::kFramePredFrameDct |
                             QKZ_Picture::kProgressiveFrame);
    p.valid = true;
    const int rSize = fCode - 1, f = 1 << rSize;

    Bytes data(4096);
    QKZ_MemWtBS w(data.data(), uint32_t(data.size()));
    for (int row = 0; row < 2; ++row) {
        QKZ_Slice slice;
        slice.verticalPosition = uint32_t(row + 1);
        slice.quantiser_scale_code = 1;
        slice.writeHeader(w, 32);
        int pred[2] = {0, 0};
        for (int col = 0; col < 2; ++col) {
            writeMBAddrIncrement(w, 1);
            MBTypePHuffman::instance().encode(w, int32_t(kMBForward));
            for (int t = 0; t < 2; ++t) {
                int32_t code = 0, residual = 0;
                encodeMotionVectorComponent(vectors[row * 2 + col][t], f, rSize, pred[t], code, residual);
                ASSERT_GE(MCodeHuffman::instance().encode(w, code), 1);
                if (code != 0 && rSize > 0) w.putBits(rSize, uint32_t(residual));
                pred[t] = vectors[row * 2 + col][t];
            }
        }
    }
    w.putStartCode(0xB7);
    QKZ_MemRdBS bs(data.data(), w.bytesWritten());
    Records rec;
    ASSERT_EQ(p.readPictureData(bs), 0);
    EXPECT_EQ(rec.newWarnings(), 0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(p.getMacroblock(k)->vectors[0], vectors[k][0]) << k;
        EXPECT_EQ(p.getMacroblock(k)->vectors[1], vectors[k][1]) << k;
    }

    QKZ_YbrImage ref(32, 32, 32, 32, 1);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ref.yPlane[y * 32 + x] = uint8_t(x * 7 + y * 13);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            ref.cbPlane[y * 16 + x] = uint8_t(x * 5 + y * 3 + 40);
            ref.crPlane[y * 16 + x] = uint8_t(x * 11 + y * 17);
        }
    const QKZ_YbrImage* img = p.decodeP(&ref);
    ASSERT_NE(img, nullptr);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        int r = k / 2, c = k % 2;
        int vx = vectors[k][0] * (fullPel ? 2 : 1), vy = vectors[k][1] * (fullPel ? 2 : 1);
        uint8_t expect[256];
        expectedPrediction(ref.yPlane, 32, 32, 16 * c, 16 * r, 16, 16, vx, vy, expect);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(img->yPlane[(16 * r + y) * 32 + 16 * c + x], expect[y * 16 + x]);
        const uint8_t* planes[2] = {ref.cbPlane, ref.crPlane};
        const uint8_t* outs[2] = {img->cbPlane, img->crPlane};
        for (int i = 0; i < 2; ++i) {
            // 4:2:0 chroma vectors halve toward zero: (-3, 5) becomes (-1, 2).
            expectedPrediction(planes[i], 16, 16, 8 * c, 8 * r, 8, 8, vx / 2, vy / 2, expect);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) ASSERT_EQ(outs[i][(8 * r + y) * 16 + 8 * c + x], expect[y * 8 + x]);
        }
    }
}

TEST(DecodePicture, PredictionsFromBeyondTheEdgesStayInsideThePlanes) {
    // f_code 9 (f = 256): vectors far beyond every edge, half-sample flags mixed.
    const int far[4][2] = {{-1001, -999}, {1001, -1000}, {-1000, 1001}, {999, 1000}};
    checkPredictions(true, 9, false, far);
}

TEST(DecodePicture, SmallVectorsAndFullPelVectors) {
    const int small[4][2] = {{3, -2}, {-3, 5}, {0, 0}, {7, 7}};
    checkPredictions(true, 2, false, small);
    // MPEG-1 full-pel: a stored (3, -2) predicts from (6, -4) half samples.
    checkPredictions(false, 2, true, small);
}

}  // namespace
