// Slide-show transitions: the coded B pictures parsed back into their macroblock predictions,
// and streams holding them between two stills decoded by ffmpeg and mpeg2dec, every
// macroblock compared with the still it copies (or their average).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "edit/sources/SSVidTrans.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vantro::test::fixturePath;

// Size, scan type and version are the inputs that vary between tests. The scan type matters to the
// geometry, because it decides whether the height is rounded to 16 or to 32 lines.
QKZ_VidInfo infoOf(int width, int height, bool progressive, int version = 2) {
    QKZ_VidInfo info;
    info.version = version;
    info.width = width;
    info.height = height;
    info.aspectCode = 2;
    info.frameRate = 25.0f;
    info.bitRate = 8000000;
    info.progressive = progressive;
    info.chromaFormat = 1;
    return info;
}

// A negative result from getInfo is reported as a test failure, but the function still returns, so
// the caller goes on with whatever was filled in.
QKZ_VidInfo infoOfFile(const std::string& name) {
    QKZ_VidInfo info;
    QKZ_VidRdBS bs(fixturePath(name), -0xE0);
    EXPECT_GE(bs.getInfo(info, 0), 0) << name;
    return info;
}

// The prediction map of a written picture, parsed back: 1 F, 2 B, 3 X per macroblock, skipped
// ones taking the coded one before them; coded columns per row in `coded`.
struct Parsed {
    std::vector<int> map;
    std::vector<std::vector<int>> coded;
    // A flag of 0 or 1 despite its name: it tells whether there was a warning, not how many.
    int warnings = 0;
    // Stays false on each early return, so a picture that could not be read through never passes
    // as an empty map.
    bool ok = false;
};

// Reads one picture from its start code to its last macroblock. The coded size must be given in
// whole macroblocks, as the column count is taken as codedWidth / 16 and used to split the running
// index into rows.
Parsed parse(const Bytes& bytes, const QKZ_Sequence& sequence, int codedWidth, int codedHeight) {
    Parsed out;
    QKZ_ErrorMark errors;
    // Both marks are set before the first read, so that only records made by this parse are
    // counted.
    QKZ_ErrorMark warnings(qkzWarnings());
    QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
    if (bs.nextStartCode() != 0) return out;
    // The search has consumed the picture start code's value byte, which is 0. It is put back
    // because the picture's own read starts from it.
    bs.ungetByte(0);
    QKZ_Picture p;
    p.read(bs);
    // The sequence and the coded size must be in place before readPictureData, which needs them to
    // decode the macroblocks.
    p.setSequence(&sequence);
    p.codedWidth = codedWidth;
    p.codedHeight = codedHeight;
    if (p.readPictureData(bs) != 0) return out;
    out.warnings = warnings.failed() ? 1 : 0;
    warnings.discard();
    const int across = codedWidth / 16;
    out.coded.resize(size_t(codedHeight / 16));
    // Carries the last prediction forward to skipped macroblocks, which have none of their own.
    // Starting at 0 makes a skipped first macroblock visible, since 0 matches none of F, B and X.
    int before = 0;
    for (int i = 0; i < p.macroblockCount; ++i) {
        const QKZ_Macroblock* m = p.getMacroblock(i);
        int pred = before;
        if (!m->skipped) {
            pred = ((m->type & kMBForward) ? 1 : 0) | ((m->type & kMBBackward) ? 2 : 0);
            // With 45 columns, index 68 is row 1, column 23.
            out.coded[size_t(i / across)].push_back(i % across);
        }
        out.map.push_back(pred);
        before = pred;
    }
    out.ok = !errors.failed();
    errors.discard();
    return out;
}

// Writes the B picture of one step and returns just its bytes. Steps count from 1 while temporal
// references count from 0, so step 1 of a transition must report reference 0.
Bytes writeStep(QKZ_SSVidTransSrc& kind, int total, int step) {
    Bytes buffer(1 << 20);
    QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
    // Values that no picture can have, so the checks below fail if mix leaves either of them
    // unset.
    int tr = -9, type = -9;
    const int64_t n = kind.mix(w, total, step, tr, type);
    EXPECT_EQ(tr, step - 1);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(n, int64_t(w.bytesWritten()));
    // Cut to the written length, because callers parse the buffer to its end and also append it to
    // a stream.
    buffer.resize(w.bytesWritten());
    return buffer;
}

// ---- geometry --------------------------------------------------------------------------------

TEST(SlideShow, EveryKindWritesItsGeometryAsParsableBPictures) {
    // Both scan types are run because they change how the picture is written. 576 is a multiple of
    // 16 and of 32, so the geometry is 45 by 36 either way.
    for (bool progressive : {true, false}) {
        QKZ_SSMultiVidTransSrc show(infoOf(720, 576, progressive));
        for (int code = 0; code <= 13; ++code) {
            QKZ_SSVidTransSrcHndle h = createSSVidTransSrc(code, show.getSequence(), show.getPicture());
            ASSERT_TRUE(h.isValid()) << code;
            EXPECT_EQ(h->getMbCols(), 45);
            EXPECT_EQ(h->getMbRows(), 36);
            // The first, middle and last step of ten cover the edges, where a region of the
            // picture may be empty or fill a whole row.
            for (int step : {1, 5, 10}) {
                SCOPED_TRACE("code " + std::to_string(code) + " step " + std::to_string(step));
                const Bytes b = writeStep(*h, 10, step);
                const Parsed p = parse(b, show.getSequence(), 720, 576);
                ASSERT_TRUE(p.ok);
                EXPECT_EQ(p.warnings, 0);
                ASSERT_EQ(p.map.size(), 45u * 36u);
                int mismatch = 0;
                for (int r = 0; r < 36; ++r) {
                    // Only the two ends of a row and the columns where the prediction changes need
                    // coding; the rest are skipped and repeat what is before them. Four allows for
                    // two changes between the ends.
                    EXPECT_LE(p.coded[size_t(r)].size(), 4u);
                    ASSERT_FALSE(p.coded[size_t(r)].empty());
                    EXPECT_EQ(p.coded[size_t(r)].front(), 0);
                    EXPECT_EQ(p.coded[size_t(r)].back(), 44);
                    if (code == 0) continue;  // the random kind's own geometry is its choice's
                    for (int c = 0; c < 45; ++c) mismatch += p.map[size_t(r * 45 + c)] != h->predictionAt(10, step, r, c);
                }
                EXPECT_EQ(mismatch, 0);
            }
        }
    }
}

TEST(SlideShow, GeometryCases) {
    // The result goes out through a parameter because ASSERT_TRUE can be used only in a function
    // returning void. A failed assertion leaves just this lambda, and the test itself carries on.
    auto mapOf = [](int code, const QKZ_VidInfo& info, int total, int step, Parsed& p) {
        QKZ_SSMultiVidTransSrc show(info);
        QKZ_SSVidTransSrcHndle h = createSSVidTransSrc(code, show.getSequence(), show.getPicture());
        // The size is taken from the kind's macroblock counts, not from the info, since those
        // already include the rounding up.
        const int w = h->getMbCols() * 16, ht = h->getMbRows() * 16;
        p = parse(writeStep(*h, total, step), show.getSequence(), w, ht);
        ASSERT_TRUE(p.ok);
    };
    Parsed p;
    // R2L, step 5 of 10 on 45 columns: F in 0-22, B in 23-44, coded at 0, 23 and 44.
    mapOf(1, infoOf(720, 576, true), 10, 5, p);
    for (int c = 0; c < 45; ++c) EXPECT_EQ(p.map[size_t(c)], c < 23 ? 1 : 2) << c;
    EXPECT_EQ(p.coded[0], (std::vector<int>{0, 23, 44}));
    // T2B2 at f = 0.5 on 30 rows of 45: rows 1-13 B, 14-15 X, 16-30 F.
    mapOf(4, infoOf(720, 480, true), 10, 5, p);
    ASSERT_EQ(p.map.size(), 1350u);
    // Rows are counted from 1 here, hence r - 1 in the index. The effect runs down the picture, so
    // a single column, 7, stands for the whole row.
    for (int r = 1; r <= 30; ++r) EXPECT_EQ(p.map[size_t((r - 1) * 45 + 7)], r <= 13 ? 2 : r <= 15 ? 3 : 1) << r;
    // At step = total: R2L, T2B, B2T, SqrOut and Curtain all B; T2B2 keeps its last two rows X.
    for (int code : {1, 3, 7, 8, 10}) {
        mapOf(code, infoOf(720, 576, true), 10, 10, p);
        EXPECT_EQ(std::count(p.map.begin(), p.map.end(), 2), 45 * 36) << code;
    }
    mapOf(4, infoOf(720, 576, true), 10, 10, p);
    // Two rows of 45 macroblocks make the 90 averaged ones, and the 34 rows above them are all B.
    EXPECT_EQ(std::count(p.map.begin(), p.map.end(), 3), 90);
    EXPECT_EQ(std::count(p.map.begin(), p.map.begin() + 34 * 45, 2), 34 * 45);
    // Interlaced 720x480 rounds the height to 32: 480 stays 15 x 32; 720x500 becomes 512.
    QKZ_SSMultiVidTransSrc tall(infoOf(720, 500, false));
    EXPECT_EQ(createSSVidTransSrc(1, tall.getSequence(), tall.getPicture())->getMbRows(), 32);
    // Progressive height rounds to 16: 500 / 16 is 31.25, so 32 rows. This equals the interlaced
    // result, where 500 / 32 is 15.6 and becomes 16 pairs of rows.
    QKZ_SSMultiVidTransSrc flat(infoOf(720, 500, true));
    EXPECT_EQ(createSSVidTransSrc(1, flat.getSequence(), flat.getPicture())->getMbRows(), 32);
    QKZ_SSMultiVidTransSrc ntsc(infoOf(720, 480, true));
    EXPECT_EQ(createSSVidTransSrc(1, ntsc.getSequence(), ntsc.getPicture())->getMbRows(), 30);
    // One macroblock wide: one coded macroblock a row, whatever the kind.
    for (int code = 1; code <= 13; ++code) {
        for (int step : {1, 5, 10}) {
            // With a single column the first and last macroblock of a row are the same one, and it
            // must not be coded twice.
            mapOf(code, infoOf(16, 64, true), 10, step, p);
            for (const std::vector<int>& row : p.coded) EXPECT_EQ(row, std::vector<int>{0}) << code << " " << step;
        }
    }
}

TEST(SlideShow, SeededSizesAndStepsAlwaysParse) {
    // Narrow pictures, odd macroblock counts and every step of short and long transitions: each
    // row codes distinct increasing columns (a parse with no warning), first and last included.
    std::mt19937 rng(4114);
    // The generator has a fixed seed and each draw is a separate step in a fixed order, so the
    // same 150 cases come up on each run.
    for (int c = 0; c < 150; ++c) {
        // Widths run from 16 to 1920 and heights from 16 to 1088, most of them not multiples of
        // 16.
        const int w = 16 + int(rng() % 1905), h = 16 + int(rng() % 1073);
        const bool progressive = rng() % 2 == 0;
        const int total = 1 + int(rng() % 40);
        const int step = 1 + int(rng() % uint32_t(total));
        // Codes 1 to 13 only: the random kind, 0, is left out because its map is compared with
        // predictionAt below.
        const int code = 1 + int(rng() % 13);
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " code " + std::to_string(code) + " " +
                     std::to_string(step) + "/" + std::to_string(total));
        QKZ_SSMultiVidTransSrc show(infoOf(w, h, progressive));
        QKZ_SSVidTransSrcHndle k = createSSVidTransSrc(code, show.getSequence(), show.getPicture());
        const int cols = k->getMbCols(), rows = k->getMbRows();
        const Parsed p = parse(writeStep(*k, total, step), show.getSequence(), cols * 16, rows * 16);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.warnings, 0);
        int mismatch = 0;
        for (int r = 0; r < rows; ++r) {
            const std::vector<int>& coded = p.coded[size_t(r)];
            ASSERT_FALSE(coded.empty());
            EXPECT_EQ(coded.front(), 0);
            EXPECT_EQ(coded.back(), cols - 1);
            EXPECT_LE(coded.size(), 4u);
            for (size_t i = 1; i < coded.size(); ++i) EXPECT_LT(coded[i - 1], coded[i]);
            for (int col = 0; col < cols; ++col)
                mismatch += p.map[size_t(r * cols + col)] != k->predictionAt(total, step, r, col);
        }
        EXPECT_EQ(mismatch, 0);
    }
}

// Valid steps are 1 to total, with total at least 1. Anything else must return -1 before a single
// byte is written, so the caller's stream stays intact.
TEST(SlideShow, MixRefusesStepsOutsideTheTransition) {
    QKZ_SSMultiVidTransSrc show(infoOf(720, 576, true));
    QKZ_SSVidTransSrcHndle h = createSSVidTransSrc(3, show.getSequence(), show.getPicture());
    Bytes buffer(1 << 16);
    for (auto [total, step] : {std::pair{0, 0}, {0, 1}, {-3, 1}, {10, 0}, {10, 11}, {10, -1}}) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        int tr = 0, type = 0;
        EXPECT_EQ(h->mix(w, total, step, tr, type), -1) << total << " " << step;
        EXPECT_EQ(w.bytesWritten(), 0u);
    }
}

// Two lists are kept: the kinds, each created once, and the codes, one entry per selection.
// getTransition takes the position in the second, so positions 0 and 1 give the same object here.
TEST(SlideShow, SelectTransitionCachesKindsAndFallsBackToRandom) {
    QKZ_SSMultiVidTransSrc show(infoOf(720, 576, true));
    show.selectTransition(11);
    ASSERT_EQ(show.getTransitions().size(), 1u);
    EXPECT_NE(dynamic_cast<QKZ_Curtain2SSTrans*>(show.getTransition(0).get()), nullptr);
    const QKZ_SSVidTransSrc* first = show.getTransition(0).get();
    show.selectTransition(11);
    EXPECT_EQ(show.getTransitions().size(), 1u);
    EXPECT_EQ(show.getTransition(1).get(), first);
    testing::internal::CaptureStdout();
    // 14 is one past the last code. The request prints a message and is stored as code 0, so the
    // selection still has a usable kind and the positions of later ones do not shift.
    show.selectTransition(14);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "returning NULL SSTransHndle\n");
    EXPECT_EQ(show.getCodes(), (std::deque<int>{11, 11, 0}));
    EXPECT_NE(dynamic_cast<QKZ_RandomSSTrans*>(show.getTransition(2).get()), nullptr);
    EXPECT_EQ(getSSVidTransFactoryCount(), 14);
    QKZ_SSMultiVidTransSrc empty(infoOf(720, 576, true));
    // With nothing selected there is no position 0, and an invalid handle comes back.
    EXPECT_FALSE(empty.getTransition(0).isValid());
}

TEST(SlideShow, RandomKindDrawsWithTheCLibraryGeneratorAtTheLastStep) {
    std::srand(7);
    // The expected draw is taken first, and the generator is then seeded again with the same value
    // so the kind's own first draw repeats it.
    const int expected = std::rand() % 13;
    QKZ_SSMultiVidTransSrc show(infoOf(720, 576, true));
    QKZ_SSVidTransSrcHndle h = createSSVidTransSrc(0, show.getSequence(), show.getPicture());
    auto* random = dynamic_cast<QKZ_RandomSSTrans*>(h.get());
    ASSERT_NE(random, nullptr);
    EXPECT_EQ(random->getKindCount(), 13);
    std::srand(7);
    // Steps 1 to 9 must leave the choice at its initial 0. Only the step equal to total draws, so
    // the kind cannot change in the middle of a transition.
    for (int step = 1; step < 10; ++step) writeStep(*h, 10, step);
    EXPECT_EQ(random->getChosen(), 0);
    writeStep(*h, 10, 10);
    EXPECT_EQ(random->getChosen(), expected);
}

// ---- decoding --------------------------------------------------------------------------------

struct Unit {
    // Offset of the first zero byte of the 00 00 01 prefix, so the code byte is at + 3 and the
    // payload starts at at + 4.
    size_t at;
    int code;
};
std::vector<Unit> startCodes(const Bytes& b) {
    std::vector<Unit> u;
    // Written as i + 3 < size because size - 3 would wrap around for input shorter than three
    // bytes.
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) u.push_back({i, b[i + 3]});
    return u;
}

// Gives back the command's output and ignores its exit status. Callers add 2>&1 and compare with
// an empty string, so error messages, and also the text returned when popen fails, make the test
// fail.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// The maps parsed from the written pictures serve as the expected result for the decoded frames.
// This also covers the random kind, whose map is taken from what it wrote.
TEST(SlideShow, EveryKindDecodesInFfmpegAndMpeg2decToItsMacroblockMap) {
    // One stream per pair: A's sequence and I picture, then for each kind an open GOP with the
    // other still's I picture (temporal reference total) followed by the kind's B pictures of
    // steps 1 .. total, so the stills alternate as forward and backward references.
    const struct {
        const char *a, *c;
        int w, h;
    } pairs[] = {{"tr_ss_a.m2v", "tr_ss_c.m2v", 720, 576},
                 {"tr_ss_ai.m2v", "tr_ss_ci.m2v", 720, 576},
                 {"tr_ss_a.m1v", "tr_ss_c.m1v", 352, 288}};
    vantro::test::TempDir dir("slideshow");
    constexpr int total = 10, kinds = 14;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.a);
        const Bytes a = vantro::test::readFixture(pair.a), c = vantro::test::readFixture(pair.c);
        // Start of the GOP and end (sequence end code) of each still.
        auto gopOf = [](const Bytes& still, size_t& gop, size_t& end) {
            // 0 means that no GOP was found; a real one cannot start there because the sequence
            // header comes first. Without a sequence end code the still runs to the end of its
            // data.
            gop = 0;
            end = still.size();
            for (const Unit& u : startCodes(still)) {
                if (u.code == 0xB8 && gop == 0) gop = u.at;
                if (u.code == 0xB7) end = u.at;
            }
        };
        size_t aGop, aEnd, cGop, cEnd;
        gopOf(a, aGop, aEnd);
        gopOf(c, cGop, cEnd);
        ASSERT_GT(aGop, 0u);
        ASSERT_GT(cGop, 0u);
        auto openGop = [](const Bytes& still, size_t from, size_t to) {
            Bytes gop(still.begin() + long(from), still.begin() + long(to));
            gop[7] &= uint8_t(~0x60);  // closed_gop and broken_link cleared
            for (const Unit& u : startCodes(gop))
                if (u.code == 0) {
                    // The temporal reference has 10 bits, the upper 8 in this byte and the lower 2
                    // at the top of the next. For a total of 10 that is 2 here and 0x80 there,
                    // with the other six bits of that byte kept. The B pictures use 0 to 9, so the
                    // still is shown after them.
                    gop[u.at + 4] = uint8_t(total >> 2);
                    gop[u.at + 5] = uint8_t((gop[u.at + 5] & 0x3F) | ((total & 3) << 6));
                    break;
                }
            return gop;
        };
        const QKZ_VidInfo info = infoOfFile(pair.a);
        // The first still goes in without its sequence end code, so the GOPs added below continue
        // the same sequence.
        Bytes es(a.begin(), a.begin() + long(aEnd));
        std::vector<std::vector<int>> maps;
        int across = 0;
        for (int code = 0; code < kinds; ++code) {
            QKZ_SSMultiVidTransSrc show(info);
            show.selectTransition(code);
            QKZ_SSVidTransSrcHndle h = show.getTransition(0);
            ASSERT_TRUE(h.isValid());
            across = h->getMbCols();
            // The stream opens with A, so even codes bring in C and odd ones A. Each transition
            // then runs between two different stills.
            const Bytes gop = code % 2 == 0 ? openGop(c, cGop, cEnd) : openGop(a, aGop, aEnd);
            es.insert(es.end(), gop.begin(), gop.end());
            for (int step = 1; step <= total; ++step) {
                const Bytes b = writeStep(*h, total, step);
                const Parsed p = parse(b, show.getSequence(), h->getMbCols() * 16, h->getMbRows() * 16);
                ASSERT_TRUE(p.ok);
                maps.push_back(p.map);
                es.insert(es.end(), b.begin(), b.end());
            }
        }
        // The stills' own end codes were cut off, so the stream gets a single one here.
        for (uint8_t v : {0x00, 0x00, 0x01, 0xB7}) es.push_back(v);
        const std::string file = dir / "ss.m2v";
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(es.data(), 1, es.size(), f);
        std::fclose(f);
        // One opening still, then for each of the 14 kinds a still and 10 B pictures: 1 + 14 * 11
        // = 155.
        const int pictures = 1 + kinds * (total + 1);
        EXPECT_EQ(run("ffmpeg -nostdin -v error -err_detect explode -i " + file + " -f null - 2>&1"), "");
        EXPECT_NE(run("mpeg2dec -o null " + file + " 2>&1").find(std::to_string(pictures) + " frames decoded"),
                  std::string::npos);
        const std::string raw = dir / "ss.yuv";
        // Passthrough keeps ffmpeg from repeating or dropping frames to fit a rate, so frame
        // numbers in the raw file match display order.
        EXPECT_EQ(run("ffmpeg -nostdin -v error -y -i " + file + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                      raw + " 2>&1"),
                  "");
        Bytes frames;
        if (FILE* in = std::fopen(raw.c_str(), "rb")) {
            std::fseek(in, 0, SEEK_END);
            frames.resize(size_t(std::ftell(in)));
            std::fseek(in, 0, SEEK_SET);
            // A short read empties the buffer, and the size check below then fails instead of
            // partly filled frames being compared.
            if (std::fread(frames.data(), 1, frames.size(), in) != frames.size()) frames.clear();
            std::fclose(in);
        }
        const int w = pair.w, ht = pair.h, cw = w / 2;
        // One luma plane and two chroma planes of a quarter its size each; 720x576 gives 414720 *
        // 3 / 2 = 622080 bytes.
        const size_t frameSize = size_t(w) * ht * 3 / 2;
        ASSERT_EQ(frames.size(), frameSize * size_t(pictures));
        // F macroblocks equal the still before the transition, B ones the still after it, X
        // ones their rounded average.
        for (int code = 0; code < kinds; ++code) {
            SCOPED_TRACE(code);
            // In display order the stills are total + 1 = 11 frames apart. For code 1 the forward
            // still is frame 11, the backward one is frame 22, and steps 1 to 10 are frames 12 to
            // 21.
            const uint8_t* forward = frames.data() + frameSize * size_t(code * (total + 1));
            const uint8_t* backward = forward + frameSize * (total + 1);
            int bad = 0;
            for (int step = 1; step <= total; ++step) {
                const uint8_t* got = forward + frameSize * size_t(step);
                // One map was stored per step, kind after kind, so code 2, step 3 is at 2 * 10 + 2
                // = 22.
                const std::vector<int>& map = maps[size_t(code * total + step - 1)];
                auto check = [&](size_t offset, int stride, int x, int y, int pred) {
                    const size_t k = offset + size_t(y) * stride + x;
                    // The average rounds halves up, as MPEG prediction does: 100 and 101 give 101.
                    // The match has to be exact, as these macroblocks are plain copies with
                    // nothing added.
                    const int want = pred == 1 ? forward[k] : pred == 2 ? backward[k] : (forward[k] + backward[k] + 1) >> 1;
                    bad += got[k] != want;
                };
                for (int y = 0; y < ht; ++y)
                    for (int x = 0; x < w; ++x) check(0, w, x, y, map[size_t((y / 16) * across + x / 16)]);
                // The chroma planes follow the luma at w * h and w * h * 5 / 4. They have half the
                // size each way, so a macroblock covers 8x8 samples there.
                for (size_t plane : {size_t(w) * ht, size_t(w) * ht * 5 / 4})
                    for (int y = 0; y < ht / 2; ++y)
                        for (int x = 0; x < cw; ++x) check(plane, cw, x, y, map[size_t((y / 8) * across + x / 8)]);
            }
            EXPECT_EQ(bad, 0);
        }
    }
}

}  // namespace
