// The rewriters: a picture coded intra, a B picture that keeps one reference, a picture
// predicted again from references it was not coded with, and a P picture turned into a B one.
// Each result is spliced into a small stream that ffmpeg decodes strictly.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Motion.h"
#include "decode/pixel/CpuCaps.h"
#include "rewrite_support.h"

using namespace vantro::test::rewrite;

namespace {

// Holds what one walk collects and what the tests need afterwards. byDisplay is keyed by display
// number but fills in coding order, so a callback can look up only frames coded no later than the
// current picture. For a B picture that includes the frame shown just before it, but not
// necessarily the one shown after it.
struct Frames {
    Walker walker;
    std::map<int, std::unique_ptr<QKZ_YbrImage>> byDisplay;  // decoded source frames
    Bytes es;
    std::vector<EsPicture> layout;
    Bytes head;  // the stream's bytes before its first picture (sequence header, GOP)
};

// Decodes a fixture, keeps every frame, and calls visit for each picture with the frames so far.
void walk(Frames& f, const char* name,
          const std::function<void(QKZ_Picture&, int, const QKZ_YbrImage*, const QKZ_YbrImage*)>& visit) {
    // layout and head are filled before the walker runs, because the callbacks index layout by
    // coded picture number while decoding is still going on. The fixture must hold at least one
    // picture, since layout[0] is read unconditionally.
    f.es = vantro::test::readFixture(name);
    f.layout = layoutOf(f.es);
    f.head.assign(f.es.begin(), f.es.begin() + long(f.layout[0].start));
    f.walker.run(f.es, [&](QKZ_Picture& p, int index, const QKZ_YbrImage* fwd, const QKZ_YbrImage* bwd) {
        // The frame is stored before visit is called, so the current picture is already in the map
        // when a callback searches it.
        f.byDisplay[p.number] = std::make_unique<QKZ_YbrImage>(*p.image, true);
        visit(p, index, fwd, bwd);
    });
}

// An image coded as an I picture with the header settings of model, and the decode of it.
Bytes intraOf(const QKZ_Picture& model, const QKZ_YbrImage& image, int temporalReference, int target) {
    QKZ_Picture ip(model, false);
    ip.picture_coding_type = 2;  // coded from the image, whatever the model was
    Out out;
    double state = 0, q = 0;
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. After a
    // failure the caller still receives whatever bytes were written.
    EXPECT_GT(ip.writeAsIPicture(out.bs, temporalReference, target, state, q, &image, -1, 2), 0);
    return out.take();
}

// Frames lie back to back in a, so frame n starts at n times the size of one visible frame. With
// 622,080 bytes per frame, frame 1 needs a buffer of at least 1,244,160 bytes. A shorter buffer
// gives 0, which fails the callers' thresholds instead of reading past the end.
double framePsnr(const Bytes& a, size_t frame, const QKZ_YbrImage& reference) {
    const Bytes v = visible(reference);
    if (a.size() < (frame + 1) * v.size()) return 0;
    return psnr(a.data() + frame * v.size(), v.data(), v.size());
}

TEST(RewriteNewRef, IntraFromADecodedP) {
    Frames f;
    bool done = false;
    walk(f, "rw_pan.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
        // walk visits every picture, so done limits the work to the first match. It is set before
        // any ASSERT, because a failed ASSERT leaves only the lambda and the walk goes on. The
        // check of done after the walk catches a fixture without a suitable picture.
        if (done || p.picture_coding_type != 2) return;
        done = true;
        const QKZ_YbrImage source(*p.image, true);
        const int size = int(f.layout[size_t(index)].end - f.layout[size_t(index)].start);
        // Two routes to the same result: 0 calls writeAsIPicture directly, 1 asks
        // writePictureWithNewRef for picture type 1 with no references. Type arguments here follow
        // picture_coding_type: 1 is I, 2 is P and 3 is B.
        for (int type : {0, 1}) {
            // Each round rewrites its own copy, so the second route does not start from a picture
            // the first has already rewritten. source is declared outside the loop and outlives
            // both copies.
            QKZ_Picture copy(p, true);
            copy.setYbrImage(const_cast<QKZ_YbrImage*>(&source));
            Out out;
            double state = 0, q = 0;
            const int n = type == 0 ? copy.writeAsIPicture(out.bs, 0, 3 * size, state, q, &source, -1, 2)
                                    : copy.writePictureWithNewRef(out.bs, 1, 0, 3 * size, state, q, nullptr, false,
                                                                  nullptr, false, -1, 2);
            ASSERT_GT(n, 0);
            const std::string path = tempFile("as_i.m2v", concat({f.head, out.take(), sequenceEnd()}));
            EXPECT_EQ(strictDecodeErrors(path), "");
            EXPECT_GE(framePsnr(decodeRaw(path), 0, source), 35.0) << type;
        }
    });
    EXPECT_TRUE(done);
}

// ffmpeg's view of the rewritten picture (its mb_type grid) beside the records written.
struct GridCheck {
    // Number of cells compared. Tests match it against the macroblock count, since zero mismatches
    // would prove nothing if the grid were empty or partial.
    int cells = 0;
    int classMismatches = 0;  // 'S', 'i' or '>' where the record says otherwise
    int skipsWithMotion = 0;  // 'S' where the source macroblock inherited non-zero motion
    int intra = 0;            // 'i' cells
};

// A B picture predicted again, as P, from the frame `back` frames before it, against the
// decode of that frame coded intra; returns the PSNR of ffmpeg's decode against the source.
double bAsP(Frames& f, QKZ_Picture& p, int index, int back, bool changed, double targetFactor,
            int* skippedWithMotion = nullptr, int* wrongVectors = nullptr, int* bytes = nullptr,
            GridCheck* grid = nullptr) {
    // A number not in the map yields a null pointer, which is reported and ends the function with
    // 0 dB.
    const QKZ_YbrImage* reference = f.byDisplay[p.number - back].get();
    EXPECT_NE(reference, nullptr);
    if (!reference) return 0;
    const int size = int(f.layout[size_t(index)].end - f.layout[size_t(index)].start);
    const Bytes iBytes = intraOf(p, *reference, 0, 6 * size);
    Parsed ref(iBytes, f.walker.sequence);
    // Which macroblocks were skipped with inherited motion in the source.
    std::vector<int> inheritedMotion(size_t(p.pictureData.count));
    // This has to run before the rewrite, which replaces the macroblock records. In a B picture a
    // skipped macroblock repeats the prediction of the one before it, while in a P picture a skip
    // means a zero-vector copy. A skip that inherited vector (8, 0) or backward prediction
    // therefore cannot simply stay a skip.
    for (int i = 0; i < p.pictureData.count; ++i) {
        const QKZ_Macroblock& m = p.pictureData.macroblocks[i];
        inheritedMotion[size_t(i)] = m.skipped && ((m.type & kMBBackward) || m.vectors[0] || m.vectors[1] ||
                                                   m.motionType != kMotionFrame);
    }
    const QKZ_YbrImage source(*p.image, true);
    Out out;
    double state = 0, q = 0;
    const int n = p.writePictureWithNewRef(out.bs, 2, 1, int(targetFactor * size), state, q, ref.image, changed,
                                           nullptr, false, -1, 2);
    EXPECT_GT(n, 0);
    const Bytes pBytes = out.take();
    if (bytes) *bytes = int(pBytes.size());
    // A macroblock that kept inherited motion (the search may have moved it to the zero-vector
    // prediction, which a P skip states) must not come out skipped.
    for (int i = 0; i < p.pictureData.count; ++i) {
        // p now holds the records as rewritten. A flag survives only if the macroblock still has
        // motion: one that inherited (8, 0) and kept it stays flagged, one moved to (0, 0) with
        // frame motion is cleared and may be skipped.
        const QKZ_Macroblock& w = p.pictureData.macroblocks[i];
        const bool moving = (w.type & kMBForward) && (w.vectors[0] || w.vectors[1] || w.motionType != kMotionFrame);
        if (!moving) inheritedMotion[size_t(i)] = 0;
    }
    // Parsing the written bytes shows what the stream really says, independently of the records
    // left in p. The same reference image is supplied for the prediction.
    Parsed back_(pBytes, f.walker.sequence, ref.image);
    if (wrongVectors) {
        *wrongVectors = 0;
        for (int i = 0; i < p.pictureData.count; ++i) {
            const QKZ_Macroblock& w = p.pictureData.macroblocks[i];
            const QKZ_Macroblock& r = back_.picture.pictureData.macroblocks[i];
            // Skipped macroblocks and those without forward prediction carry no forward vectors in
            // the stream, so there is nothing to compare.
            if (w.skipped || !(w.type & kMBForward)) continue;
            if (std::memcmp(w.vectors, r.vectors, sizeof w.vectors) != 0) ++*wrongVectors;
        }
    }
    if (skippedWithMotion) {
        *skippedWithMotion = 0;
        for (int i = 0; i < p.pictureData.count; ++i)
            if (back_.picture.pictureData.macroblocks[i].skipped && inheritedMotion[size_t(i)]) ++*skippedWithMotion;
    }
    // A second I picture after the P makes ffmpeg show the P picture's debug grid (it shows
    // none for the last reference it flushes).
    const std::string path = tempFile("b_as_p.m2v", concat({f.head, iBytes, pBytes, f.head, iBytes, sequenceEnd()}));
    EXPECT_EQ(strictDecodeErrors(path), "");
    if (grid) {
        const auto types = ffmpegGrids(path, "mb_type");
        EXPECT_GE(types.size(), 2u);
        if (types.size() >= 2) {
            const int across = p.pictureData.across;
            for (size_t r = 0; r < types[1].size(); ++r)
                for (size_t c = 0; c < types[1][r].size() && int(c) < across; ++c) {
                    // The grid is turned into macroblock order row by row: with 45 macroblocks
                    // across, row 2 and column 3 give 2 * 45 + 3 = 93. Cells beyond the picture's
                    // width or count are ignored.
                    const int i = int(r) * across + int(c);
                    if (i >= p.pictureData.count) continue;
                    const QKZ_Macroblock& m = back_.picture.pictureData.macroblocks[i];
                    const char seen = types[1][r][c][0];
                    // Skipped is tested first, then intra; whatever remains in a P picture counts
                    // as forward predicted. Only the first character of a cell is compared, as it
                    // carries the macroblock class.
                    const char expected = m.skipped ? 'S' : (m.type & kMBIntra) ? 'i' : '>';
                    ++grid->cells;
                    grid->classMismatches += seen != expected;
                    grid->skipsWithMotion += seen == 'S' && inheritedMotion[size_t(i)];
                    grid->intra += seen == 'i';
                }
        }
    }
    return framePsnr(decodeRaw(path), 1, source);
}

TEST(RewriteNewRef, StaticBPictureAsPFromThePreviousFrame) {
    for (int level : {0, 2}) {
        // Declared at the top of the round so that the override is in place for the outer walk and
        // for both nested ones.
        QKZ_KernelLevelOverride pin(level);
        Frames f;
        bool done = false;
        walk(f, "rw_static.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            if (done || p.picture_coding_type != 3 || p.number < 13) return;
            done = true;
            GridCheck grid;
            // This call also leaves the rewritten records in p, which the intra count below relies
            // on.
            EXPECT_GE(bAsP(f, p, index, 1, true, 1.6, nullptr, nullptr, nullptr, &grid), 35.0) << "kernel level " << level;
            // Static macroblocks are zero-vector predictions, not intra; ffmpeg sees the classes
            // written.
            int intra = 0;
            for (int i = 0; i < p.pictureData.count; ++i) intra += (p.pictureData.macroblocks[i].type & kMBIntra) != 0;
            // Fewer than one macroblock in twenty may be intra: with 1,620 macroblocks the limit
            // is 81, so 80 pass.
            EXPECT_LT(intra, p.pictureData.count / 20);
            EXPECT_EQ(grid.cells, p.pictureData.count);
            EXPECT_EQ(grid.classMismatches, 0);
            EXPECT_EQ(grid.intra, intra);
            // Figures of the zero-vector rule against coding those macroblocks as zero-vector
            // predictions without motion compensation, at the same target.
            for (bool asIntra : {true, false}) {
                // The switch is a static member, so it affects every later rewrite in the process.
                // It is put back to false after the loop; otherwise the next kernel level and
                // later tests would run with the last value set.
                QKZ_Motion::zeroVectorCodedIntra = asIntra;
                Frames g;
                bool once = false;
                // The fixture is decoded again for each setting because the earlier call has
                // already rewritten p. The matching picture is found by its display number.
                walk(g, "rw_static.m2v", [&](QKZ_Picture& q, int qi, const QKZ_YbrImage*, const QKZ_YbrImage*) {
                    if (once || q.number != p.number) return;
                    once = true;
                    int bytes = 0;
                    const double db = bAsP(g, q, qi, 1, true, 1.6, nullptr, nullptr, &bytes);
                    const std::string key = std::string(asIntra ? "intra" : "zero_vector") + "_level" + std::to_string(level);
                    RecordProperty(key + "_bytes", bytes);
                    // The property is stored as an integer, so the value is scaled by 100 and cut:
                    // 37.256 dB is recorded as 3725. These figures are only reported, not compared
                    // with each other.
                    RecordProperty(key + "_psnr_x100", int(db * 100));
                    std::fprintf(stderr, "static B as P, kernel level %d, %s: %d bytes, %.2f dB\n", level,
                                 asIntra ? "zero-vector rule codes intra" : "zero-vector prediction", bytes, db);
                });
            }
            QKZ_Motion::zeroVectorCodedIntra = false;
        });
        EXPECT_TRUE(done);
    }
}

TEST(RewriteNewRef, PanBPictureAsPFiveFramesLater) {
    Frames f;
    bool done = false;
    walk(f, "rw_pan.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
        // Starting at number 14 ensures that the frame five places earlier exists. All frames
        // shown before a B picture have been decoded by the time it is visited.
        if (done || p.picture_coding_type != 3 || p.number < 14) return;
        done = true;
        // Starts at -1 so that a return before the counting fails the comparison with 0.
        int wrong = -1;
        EXPECT_GE(bAsP(f, p, index, 5, true, 1.6, nullptr, &wrong), 28.0);
        EXPECT_EQ(wrong, 0) << "vectors parsed back differ from those stored";
        // Every stored vector lies within the f_code's range.
        const QKZ_PictureCoding& c = p.pictureData.coding;
        for (int i = 0; i < p.pictureData.count; ++i) {
            const QKZ_Macroblock& m = p.pictureData.macroblocks[i];
            if (!(m.type & kMBForward)) continue;
            for (int t = 0; t < 2; ++t) {
                // The range is half open and in half samples. With rSize 2, fv is 16 << 2 = 64, so
                // -64 is allowed and 64 is not. A vector outside it could not be coded with this
                // f_code. Index t is 0 for the horizontal and 1 for the vertical part.
                const int fv = 16 << c.rSize[0][t];
                EXPECT_GE(m.vectors[t], -fv);
                EXPECT_LT(m.vectors[t], fv);
            }
        }
    });
    EXPECT_TRUE(done);
}

TEST(RewriteNewRef, BPictureAsPWithItsForwardReferenceKept) {
    Frames f;
    bool done = false;
    walk(f, "rw_pan.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage* fwd, const QKZ_YbrImage*) {
        if (done || p.picture_coding_type != 3 || p.number < 14 || !fwd) return;
        // A picture without skipped macroblocks could not show the fault this test looks for, so
        // the search continues and done stays false.
        int skipped = 0;
        for (int i = 0; i < p.pictureData.count; ++i) skipped += p.pictureData.macroblocks[i].skipped;
        if (skipped == 0) return;
        done = true;
        // The forward reference of the source B picture is the older reference frame.
        int back = 0;
        // The walker gives the reference as an image without its number, so the number is found by
        // comparing luma planes. The map runs in ascending order, so the latest match wins: for
        // picture 14 with a match at 12, back becomes 2. Frames shown after p are excluded, which
        // leaves out the backward reference.
        for (const auto& [number, img] : f.byDisplay)
            if (number < p.number && std::memcmp(img->yPlane, fwd->yPlane, size_t(img->lumaBytes())) == 0)
                back = p.number - number;
        ASSERT_GT(back, 0);
        int skippedWithMotion = -1;
        GridCheck grid;
        // Here changed is false, so the picture is rewritten as one that keeps its forward
        // reference. The image passed is still the intra-coded decode of that frame, hence a
        // threshold instead of an exact match.
        EXPECT_GE(bAsP(f, p, index, back, false, 1.6, &skippedWithMotion, nullptr, nullptr, &grid), 30.0);
        EXPECT_EQ(skippedWithMotion, 0);
        // ffmpeg's grid: 'S' only where the inherited forward motion is the zero vector.
        EXPECT_EQ(grid.cells, p.pictureData.count);
        EXPECT_EQ(grid.classMismatches, 0);
        EXPECT_EQ(grid.skipsWithMotion, 0);
    });
    EXPECT_TRUE(done);
}

TEST(RewriteNewRef, BPictureWithBothReferencesChanged) {
    Frames f;
    bool done = false;
    walk(f, "rw_pan.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
        if (done || p.picture_coding_type != 3 || p.number < 14) return;
        done = true;
        const QKZ_YbrImage* before = f.byDisplay[p.number - 1].get();
        const int size = int(f.layout[size_t(index)].end - f.layout[size_t(index)].start);
        // The frame after is not decoded yet in display order; the one before it twice removed
        // serves as the second reference.
        const QKZ_YbrImage* other = f.byDisplay[p.number - 2].get();
        ASSERT_TRUE(before && other);
        // The references get temporal references 0 and 2 and the B picture gets 1. They are coded
        // first, second, B but shown first, B, second, so the result is read as frame 1.
        const Bytes first = intraOf(p, *before, 0, 6 * size), second = intraOf(p, *other, 2, 6 * size);
        Parsed a(first, f.walker.sequence), b(second, f.walker.sequence);
        const QKZ_YbrImage source(*p.image, true);
        Out out;
        double state = 0, q = 0;
        ASSERT_GT(p.writePictureWithNewRef(out.bs, 3, 1, 2 * size, state, q, a.image, true, b.image, true, -1, 2), 0);
        const std::string path = tempFile("b_new.m2v", concat({f.head, first, second, out.take(), sequenceEnd()}));
        EXPECT_EQ(strictDecodeErrors(path), "");
        EXPECT_GE(framePsnr(decodeRaw(path), 1, source), 30.0);
    });
    EXPECT_TRUE(done);
}

TEST(RewriteNewRef, LeadingBPicturesOfAnOpenGopKeepTheirBackwardReference) {
    Frames f;
    int iIndex = -1, iNumber = -1;
    std::vector<std::pair<int, Bytes>> leading;  // coded index, rewritten bytes
    walk(f, "rw_pan.m2v", [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage* bwd) {
        if (p.picture_coding_type == 1 && index > 0 && iIndex < 0) {
            iIndex = index;
            iNumber = p.number;
            return;
        }
        if (iIndex < 0 || p.picture_coding_type != 3 || p.number > iNumber || index != iIndex + int(leading.size()) + 1)
            return;
        const int size = int(f.layout[size_t(index)].end - f.layout[size_t(index)].start);
        Out out;
        double state = 0, q = 0;
        // No forward image is passed, only the backward one. The pictures must not depend on the
        // previous GOP, because the spliced stream leaves it out.
        EXPECT_GT(p.writeAsBPicture(out.bs, p.temporal_reference, 2 * size, state, q, nullptr, bwd, -1, 2), 0);
        // Backward prediction only.
        for (int i = 0; i < p.pictureData.count; ++i)
            EXPECT_FALSE((p.pictureData.macroblocks[i].type & kMBForward) && !p.pictureData.macroblocks[i].skipped);
        leading.emplace_back(index, out.take());
    });
    ASSERT_GT(iIndex, 0);
    ASSERT_EQ(leading.size(), 2u);
    // The GOP header in front of the second I picture, made closed.
    size_t gop = f.layout[size_t(iIndex)].start;
    while (gop > 0 && !(f.es[gop] == 0 && f.es[gop + 1] == 0 && f.es[gop + 2] == 1 && f.es[gop + 3] == 0xB8)) --gop;
    ASSERT_GT(gop, 0u);
    // A GOP header is the four-byte start code plus four bytes of fields.
    Bytes gopHeader(f.es.begin() + long(gop), f.es.begin() + long(gop) + 8);
    // The time code takes 25 bits, which fill bytes 4 to 6 and the top bit of byte 7. The next
    // bit, 0x40, is closed_gop. Setting it declares that the leading B pictures need nothing from
    // before this GOP.
    gopHeader[7] |= 0x40;
    size_t seqEnd = 0;
    while (!(f.es[seqEnd] == 0 && f.es[seqEnd + 1] == 0 && f.es[seqEnd + 2] == 1 && f.es[seqEnd + 3] == 0xB8)) ++seqEnd;
    Bytes es(f.es.begin(), f.es.begin() + long(seqEnd));
    es.insert(es.end(), gopHeader.begin(), gopHeader.end());
    es.insert(es.end(), f.es.begin() + long(gop) + 8, f.es.begin() + long(f.layout[size_t(iIndex)].end));
    for (const auto& [index, bytes] : leading) es.insert(es.end(), bytes.begin(), bytes.end());
    es.insert(es.end(), f.es.begin() + long(f.layout[size_t(leading.back().first)].end), f.es.end());
    const std::string path = tempFile("open_gop.m2v", es);
    EXPECT_EQ(strictDecodeErrors(path), "");
    const Bytes a = decodeRaw(vantro::test::fixturePath("rw_pan.m2v")), b = decodeRaw(path);
    const size_t frame = size_t(f.walker.sequence.horizontal_size) * f.walker.sequence.vertical_size * 3 / 2;
    const size_t first = size_t(iNumber - 2);  // display number of the first leading B
    // Equal counts show that the decoder dropped no leading picture; a lost frame would also shift
    // every comparison below.
    ASSERT_EQ(b.size() / frame + first, a.size() / frame);
    for (size_t k = 0; k < b.size() / frame; ++k) {
        const uint8_t* x = a.data() + (first + k) * frame;
        const uint8_t* y = b.data() + k * frame;
        // Only the two rewritten B pictures may differ from the source decode. Nothing is
        // predicted from a B picture, so their loss cannot spread and all later frames must match
        // byte for byte.
        if (k < 2) {
            EXPECT_GE(psnr(x, y, frame), 30.0) << k;
        } else {
            EXPECT_EQ(std::memcmp(x, y, frame), 0) << k;
        }
    }
}

TEST(RewriteNewRef, PToBGivesThePPixels) {
    Frames f;
    bool done = false;
    walk(f, "dec_m2.m2v", [&](QKZ_Picture& p, int, const QKZ_YbrImage* fwd, const QKZ_YbrImage*) {
        if (done || p.picture_coding_type != 2 || !fwd) return;
        done = true;
        const QKZ_YbrImage expected(*p.image, true);
        Out out;
        double state = -1e12, q = 0;
        // The pixels are compared exactly below, so the rewrite may not lose any precision. Skips
        // need care as well: in a P picture a skip means the zero vector, in a B picture it
        // repeats the previous macroblock's prediction.
        ASSERT_GT(p.writeAsBPicture(out.bs, p.temporal_reference, 1 << 22, state, q, nullptr, nullptr, -1, 2), 0);
        // A B picture is decoded with two references. The same image serves as both, since the P
        // picture had only the forward one.
        Parsed back(out.take(), f.walker.sequence, fwd, fwd);
        ASSERT_EQ(back.picture.picture_coding_type, 3);
        ASSERT_NE(back.image, nullptr);
        EXPECT_EQ(std::memcmp(back.image->yPlane, expected.yPlane, size_t(expected.lumaBytes())), 0);
        EXPECT_EQ(std::memcmp(back.image->cbPlane, expected.cbPlane, size_t(expected.chromaBytes())), 0);
        EXPECT_EQ(std::memcmp(back.image->crPlane, expected.crPlane, size_t(expected.chromaBytes())), 0);
    });
    EXPECT_TRUE(done);
}

TEST(RewriteNewRef, EncodeIImageInEveryChromaFormat) {
    Frames f;
    bool done = false;
    walk(f, "dec_m2_422.m2v", [&](QKZ_Picture& p, int, const QKZ_YbrImage*, const QKZ_YbrImage*) {
        if (done || p.picture_coding_type != 1) return;
        done = true;
        const QKZ_YbrImage source(*p.image, true);
        // The values are MPEG-2 chroma formats: 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4. The 4:2:2
        // source is thus coded with less, equal and more chroma.
        for (int format : {1, 2, 3}) {
            QKZ_Sequence seq(f.walker.sequence);
            seq.setChromaFormat(format);
            QKZ_Picture ip(p, false);
            // encodeIImage reports success as 0, while the write functions used here return a
            // positive value.
            ASSERT_EQ(ip.encodeIImage(0, &source, format, &seq), 0);
            EXPECT_EQ(ip.chromaFormatOfBlocks(), format);
            Out out;
            double state = 0, q = 0;
            ASSERT_GT(ip.write(out.bs, 0, 400000, state, q, nullptr, -1, 2), 0);
            // The sequence header is built from seq, not taken from f.head, because the fixture's
            // own header declares 4:2:2 and would not fit the other formats.
            const std::string path = tempFile("enc_i.m2v", concat({sequenceBytes(seq), gopBytes(), out.take(), sequenceEnd()}));
            EXPECT_EQ(strictDecodeErrors(path), "");
            const char* pix = format == 1 ? "yuv420p" : format == 2 ? "yuv422p" : "yuv444p";
            const Bytes decoded = decodeRaw(path, pix);
            const Bytes v = visible(source);
            const size_t luma = size_t(source.width) * source.height;
            ASSERT_GE(decoded.size(), luma);
            EXPECT_GE(psnr(decoded.data(), v.data(), luma), 35.0) << format;
            // Only in the source's own format do the decoded chroma planes have the same size as
            // the source's, so only then can the whole frame be compared. The other formats are
            // judged on luma, which comes first in both buffers.
            if (format == 2) {
                EXPECT_GE(psnr(decoded.data(), v.data(), v.size()), 35.0);
            }
        }
    });
    EXPECT_TRUE(done);
}

TEST(RewriteErrors, TextsOfTheRefusals) {
    Frames f;
    bool done = false;
    walk(f, "dec_m2.m2v", [&](QKZ_Picture& p, int, const QKZ_YbrImage*, const QKZ_YbrImage*) {
        if (done || p.picture_coding_type != 3) return;
        done = true;
        double state = 0, q = 0;
        // The depth of the error list before any refusal. expectError cuts the list back to it
        // after each check, so errors from one call do not pile up under the next.
        const int depth = qkzErrors().size();
        auto expectError = [&](int result, const char* message, const char* detail = nullptr) {
            EXPECT_EQ(result, -1) << message;
            EXPECT_EQ(lastError().message, message);
            if (detail) {
                EXPECT_EQ(lastError().detail, detail);
            }
            qkzErrors().truncate(depth);
        };
        {
            QKZ_Picture copy(p, true);  // not decoded
            Out out;
            expectError(copy.writeAsBPicture(out.bs, 0, 10000, state, q, nullptr, nullptr, -1, 2),
                        "Can't turn a B picture into a B picture minus plus any  references unless unless it is decoded");
            expectError(copy.writePictureWithNewRef(out.bs, 2, 0, 10000, state, q, nullptr, true, nullptr, true, -1, 2),
                        "Can't write picture with new references unless it is decoded");
            expectError(copy.writeAsIPicture(out.bs, 0, 10000, state, q, nullptr, -1, 2),
                        "Can't write a B or P picture as an I picture without a YbrImage source and a Sequence");
            // The size differs from the picture's 720x576, which is what the refusal reports in
            // its detail text.
            QKZ_YbrImage small(352, 288, 352, 288, 1);
            expectError(copy.encodeIImage(0, &small, -1, nullptr),
                        "Internal error: Can't encode YbrImage of different dimensions to the current Picture.",
                        "Picture's dimensions are: 720x576 while YbrImage's dimensions are: 352x288");
        }
        {
            QKZ_Picture copy(p, true);
            // 64 bytes are far too few for a picture of this size, so the write must report the
            // full buffer instead of succeeding.
            uint8_t tiny[64];
            QKZ_MemWtBS bs(tiny, sizeof tiny);
            expectError(copy.write(bs, 0, 10000, state, q, nullptr, -1, 2),
                        "Internal error: picture does not fit in the output buffer.");
        }
        {
            QKZ_Picture copy(p, true);
            // Clears the two structure bits and sets them to 1, a top field; a frame picture has
            // 3. The other coding flags stay as they were.
            copy.codingFlags = uint16_t((copy.codingFlags & ~(3u << QKZ_Picture::kPictureStructureShift)) |
                                        (1u << QKZ_Picture::kPictureStructureShift));
            Out out;
            expectError(copy.write(out.bs, 0, 10000, state, q, nullptr, -1, 2), "Cannot decode or rewrite a field picture.",
                        "picture_structure=1");
            // Like the first copy, this one is not decoded, yet the field picture message is
            // expected. The structure must therefore be checked before the decoded state.
            expectError(copy.writePictureWithNewRef(out.bs, 2, 0, 10000, state, q, nullptr, true, nullptr, true, -1, 2),
                        "Cannot decode or rewrite a field picture.", "picture_structure=1");
        }
    });
    EXPECT_TRUE(done);
}

}  // namespace
