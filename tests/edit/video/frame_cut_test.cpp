// The frame-accurate cut, judged by tools nobody here wrote: ffmpeg's strict decode and mpeg2dec
// must be silent, ffmpeg's decode of the output must show exactly the barcodes IN .. OUT - 1,
// and each frame is compared with ffmpeg's decode of the source frame it claims to be.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <cmath>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "../support/VbvWalk.h"
#include "support/FrameCutJudge.h"
#include "kernel/FrameRate.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::framecut;

// Display-order types of a fixture ("IBBP..."), from its facts file.
[[maybe_unused]] std::string displayTypes(const std::string& fixture) {
    std::string types;
    for (const std::string& line : readFixtureLines(fixture + ".types.txt"))
        if (!line.empty()) types += line[0];
    return types;
}

// GOP g's display frames [start, end) of a stream (display frames follow stream GOPs).
[[maybe_unused]] std::vector<int> gopStarts(const Bytes& es) {
    std::vector<int> starts;
    for (const Gop& g : gopsOf(es)) starts.push_back(g.firstFrame);
    return starts;
}

// ---------------------------------------------------------------------------- treatments

// The second GOP of cut_bar25.m2v (its first holds 10 pictures): stream order I B B P B B, display
// 2 0 1 5 3 4, frames 10-21. The first pictures the cut delivers, in stream order.
TEST(FrameCut, TreatmentTableOnAnOpenGop) {
    const std::string path = fixturePath("cut_bar25.m2v");
    struct Row {
        int in, out;
        std::string types;   // delivered coding types of the first GOP, in stream order
        std::vector<int> trs;  // their temporal references
    } rows[] = {
        {10, 40, "133233", {2, 0, 1, 5, 3, 4}},
        {11, 40, "13233", {1, 0, 4, 2, 3}},
        {14, 40, "132", {1, 0, 4}},
        {15, 40, "12", {0, 3}},
        // OUT at display 4: the P at display 5 is not delivered, B3 becomes a P from the I.
        {10, 14, "1332", {2, 0, 1, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.in) + "-" + std::to_string(row.out));
        TempDir dir("framecut");
        const CutResult r = cut(path, row.in, row.out);
        ASSERT_TRUE(r.ok) << r.errors;
        EXPECT_FALSE(r.failed) << r.errors;
        const auto gops = gopsOf(r.stream);
        ASSERT_FALSE(gops.empty());
        std::string types;
        std::vector<int> trs;
        for (size_t i = 0; i < row.types.size() && i < gops[0].pictures.size(); ++i) {
            const Bytes& p = gops[0].pictures[i];
            types += char('0' + typeOf(p));
            trs.push_back(trOf(p));
        }
        EXPECT_EQ(types, row.types);
        EXPECT_EQ(trs, row.trs);
        EXPECT_TRUE(gops[0].closed);
        EXPECT_FALSE(gops[0].broken);
        const std::string out = dir / "out.m2v";
        writeBytes(out, r.stream);
        int mpeg2dec = 0;
        EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
        EXPECT_EQ(mpeg2dec, 0);
        if (row.out == 14) {
            EXPECT_EQ(gops[0].pictures.size(), 4u);
        }
        // The B pictures that lost their earlier reference carry no forward vector: in ffmpeg's
        // grid their macroblocks are backward ('<'), intra or skipped (which repeats backward).
        const int backwardOnly = row.in == 10 ? 2 : row.in == 11 || row.in == 14 ? 1 : 0;
        if (backwardOnly > 0) {
            const auto grids = mbTypeGrids(out);
            ASSERT_GE(int(grids.size()), backwardOnly);
            for (int f = 0; f < backwardOnly; ++f) {
                int forward = 0, backward = 0, cells = 0;
                for (const auto& line : grids[size_t(f)])
                    for (const std::string& cell : line) {
                        ++cells;
                        forward += cell.find('>') != std::string::npos || cell.find('X') != std::string::npos;
                        backward += cell.find('<') != std::string::npos;
                    }
                EXPECT_EQ(cells, 45 * 36) << "output frame " << f;
                EXPECT_EQ(forward, 0) << "output frame " << f;
                EXPECT_GT(backward, 0) << "output frame " << f;
            }
        }
        const Raw raw = decodeRaw(out, 720, 576);
        ASSERT_EQ(raw.frames(), row.out - row.in);
        for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), row.in + i) << "output frame " << i;
    }
}


// ---------------------------------------------------------------------------- sweeps

struct Case {
    int in, out;
};

// Runs every case on one fixture and judges all outputs with one ffmpeg decode of their
// concatenation (each output is a whole elementary stream ending in a sequence end code).
void sweep(const std::string& fixture, const std::vector<Case>& cases) {
    const std::string path = fixturePath(fixture);
    const Bytes source = readFile(path);
    const std::vector<Gop> sgops = gopsOf(source);
    const std::string types = displayTypes(fixture);
    ASSERT_GE(sgops.size(), 6u);
    std::vector<int> starts;
    for (const Gop& g : sgops) starts.push_back(g.firstFrame);
    starts.push_back(int(types.size()));
    auto gopOf = [&](int frame) {
        return int(std::upper_bound(starts.begin(), starts.end(), frame) - starts.begin()) - 1;
    };
    // Display frames of a GOP shown before its I picture (its leading B pictures).
    auto leading = [&](int g, int frame) {
        for (int f = starts[size_t(g)]; f < frame; ++f)
            if (types[size_t(f)] == 'I') return false;
        return true;
    };

    TempDir dir("framesweep");
    Bytes all;
    struct Judged {
        Case c;
        std::vector<bool> recoded;  // per output frame
        std::vector<bool> exact;    // must equal the source decode
    };
    std::vector<Judged> judged;
    int totalFrames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fixture + " " + std::to_string(c.in) + "-" + std::to_string(c.out));
        const CutResult r = cut(path, c.in, c.out);
        ASSERT_TRUE(r.ok) << r.errors;
        ASSERT_FALSE(r.failed) << r.errors;
        const std::vector<Gop> ogops = gopsOf(r.stream);
        const int gIn = gopOf(c.in), gLast = gopOf(c.out - 1);
        ASSERT_EQ(int(ogops.size()), gLast - gIn + 1);
        const bool inCopied = c.in == starts[size_t(gIn)] && c.out >= starts[size_t(gIn) + 1] &&
                              (sgops[size_t(gIn)].closed || !leading(gIn, starts[size_t(gIn)] + 1));
        const bool outCopied = c.out == starts[size_t(gLast) + 1];
        Judged j{c, {}, {}};
        for (int k = 0; k <= gLast - gIn; ++k) {
            const Gop& o = ogops[size_t(k)];
            const Gop& s = sgops[size_t(gIn + k)];
            const bool copied = (k > 0 && k < gLast - gIn) || (k == 0 && inCopied) || (k > 0 && k == gLast - gIn && outCopied);
            if (k == 0 && !inCopied) {
                EXPECT_TRUE(o.closed) << "edited first GOP";
                EXPECT_FALSE(o.broken);
            } else if (k > 0 && !copied) {
                EXPECT_EQ(o.closed, s.closed) << "taken-back GOP keeps the source's flags";
                EXPECT_EQ(o.broken, s.broken);
            }
            if (copied) {
                ASSERT_EQ(o.pictures.size(), s.pictures.size()) << "copied GOP " << k;
                for (size_t p = 0; p < o.pictures.size(); ++p) {
                    EXPECT_EQ(typeOf(o.pictures[p]), typeOf(s.pictures[p]));
                    EXPECT_TRUE(o.pictures[p].size() == s.pictures[p].size() &&
                                std::equal(o.pictures[p].begin() + 8, o.pictures[p].end(), s.pictures[p].begin() + 8))
                        << "copied GOP " << k << " picture " << p;
                }
            }
            const int from = std::max(c.in, starts[size_t(gIn + k)]);
            const int to = std::min(c.out, starts[size_t(gIn + k) + 1]);
            for (int f = from; f < to; ++f) {
                j.recoded.push_back(!copied);
                const bool predictsFromRecoded = k == 1 && !inCopied && !s.closed && leading(gIn + k, f);
                j.exact.push_back(copied && !predictsFromRecoded);
            }
        }
        // Reference pictures go through the ring once; the frame decoder is asked for the rest.
        std::set<int> ring(r.ringFrames.begin(), r.ringFrames.end());
        EXPECT_EQ(ring.size(), r.ringFrames.size()) << "a reference decoded twice in the ring";
        for (int f : r.ringFrames) EXPECT_NE(types[size_t(f)], 'B') << "frame " << f;
        // At most twice the pictures of the two edited GOPs.
        EXPECT_LE(r.decoderDecodes, 2 * 24);
        // The frame decoder serves B pictures; reference pictures only as the two references of
        // a B picture turned into P whose references are not in the ring (one per edited GOP).
        int references = 0;
        for (int f : r.decoderRequests) references += types[size_t(f)] != 'B';
        EXPECT_LE(references, 4);
        // A B picture of an edited first GOP that goes on past it, shown after the GOP's I
        // picture, has both references in the ring: it is drawn from its own records.
        if (!inCopied && gLast > gIn) {
            for (int f : r.decoderRequests) {
                EXPECT_FALSE(types[size_t(f)] == 'B' && gopOf(f) == gIn && !leading(gIn, f))
                    << "frame " << f << " asked of the frame decoder";
            }
        }
        all.insert(all.end(), r.stream.begin(), r.stream.end());
        totalFrames += c.out - c.in;
        judged.push_back(std::move(j));
    }
    const std::string out = dir / "all.m2v";
    writeBytes(out, all);
    int mpeg2dec = 0;
    EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    EXPECT_EQ(mpeg2decFrames(out, dir.path()), totalFrames);
    const Raw got = decodeRaw(out, 352, 288);
    const Raw want = decodeRaw(path, 352, 288);
    ASSERT_EQ(got.frames(), totalFrames);
    int at = 0;
    for (const Judged& j : judged) {
        SCOPED_TRACE(fixture + " " + std::to_string(j.c.in) + "-" + std::to_string(j.c.out));
        double recodedSum = 0;
        int recoded = 0;
        for (int i = 0; i < j.c.out - j.c.in; ++i, ++at) {
            const int frame = j.c.in + i;
            ASSERT_EQ(barcodeOf(got, at), frame) << "output frame " << i;
            const double q = psnr(got, at, want, frame);
            EXPECT_GE(q, 30.0) << "frame " << frame;
            if (j.recoded[size_t(i)]) {
                recodedSum += q;
                ++recoded;
            }
            if (j.exact[size_t(i)]) {
                EXPECT_EQ(q, 99.0) << "copied frame " << frame;
            } else if (!j.recoded[size_t(i)]) {
                EXPECT_GE(q, 35.0) << "leading B of a copied GOP, frame " << frame;
            }
        }
        if (recoded > 0) {
            EXPECT_GE(recodedSum / recoded, 35.0);
        }
    }
}

std::vector<Case> sweepCases(const std::string& fixture) {
    const Bytes source = readFile(fixturePath(fixture));
    std::vector<int> s;
    for (const Gop& g : gopsOf(source)) s.push_back(g.firstFrame);
    std::vector<Case> cases;
    for (int in = s[2]; in < s[3]; ++in) cases.push_back({in, s[4] + 5});
    for (int out = s[4]; out <= s[5]; ++out) cases.push_back({s[2] + 3, out});
    for (int in = s[3]; in < s[4]; ++in)
        for (int out = in + 1; out <= s[4]; ++out) cases.push_back({in, out});
    return cases;
}

class FrameCutSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(FrameCutSweep, EveryInAndOutAroundTheGops) { sweep(GetParam(), sweepCases(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Fixtures, FrameCutSweep,
                         ::testing::Values("cut_sif.m2v", "cut_sif_enc.m2v", "cut_sif_closed.m2v", "cut_sif_bf3.m2v"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------- joins

struct Entry {
    std::string fixture;
    int in, out;
};

struct JoinResult {
    bool ok = false;
    Bytes stream;
    std::string errors, warnings;
    std::string kinds;  // per output picture: 'c' copied, 'e' of an edited GOP
};

// Cuts of a program stream, an elementary stream and a transport stream joined through the
// shared models.
JoinResult join(const std::vector<Entry>& entries, const std::function<void(QKZ_VBVCalculator&)>& setUp = {}) {
    JoinResult j;
    std::vector<QKZ_FrmAccVidSegSrcHndle> handles;
    std::vector<QKZ_VideoSegmentSrc*> sources;
    for (const Entry& e : entries) {
        handles.push_back(createFrmAccVidSegSrc(fixturePath(e.fixture), frameCode(e.in), frameCode(e.out), 0));
        sources.push_back(handles.back().get());
    }
    QKZ_ErrorMark mark;
    const auto run = runVideoSources(sources, 0, 0.0f, setUp);
    j.ok = run.ok && !mark.failed();
    j.stream = run.stream;
    for (const auto& h : handles) j.kinds += h->deliveredKinds;
    j.errors = stackText(qkzErrors());
    j.warnings = stackText(qkzWarnings());
    mark.discard();
    while (!qkzWarnings().empty()) {
        QKZ_ErrorRecord dropped;
        qkzWarnings().pop(dropped);
    }
    return j;
}

const std::vector<Entry> kJoin = {{"cut_bar25.mpg", 15, 40}, {"cut_bar25.m2v", 51, 77}, {"cut_bar25.ts", 100, 128}};

std::vector<int> joinedFrames(const std::vector<Entry>& entries) {
    std::vector<int> want;
    for (const Entry& e : entries)
        for (int f = e.in; f < e.out; ++f) want.push_back(f);
    return want;
}

// Three cuts inside GOPs, each of another container: the barcodes run through the three ranges,
// the decode is silent and every vbv_delay matches a walk of the buffer, across both joins and
// every take-back, with no picture late.
TEST(FrameCut, JoinsProgramElementaryAndTransportStreams) {
    TempDir dir("framejoin");
    const JoinResult j = join(kJoin);
    ASSERT_TRUE(j.ok) << j.errors;
    EXPECT_EQ(j.warnings, "");
    const std::string out = dir / "out.m2v";
    writeBytes(out, j.stream);
    int mpeg2dec = 0;
    EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    const std::vector<int> want = joinedFrames(kJoin);
    EXPECT_EQ(mpeg2decFrames(out, dir.path()), int(want.size()));
    const Raw raw = decodeRaw(out, 720, 576);
    ASSERT_EQ(raw.frames(), int(want.size()));
    for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), want[size_t(i)]) << "output frame " << i;
    const VbvWalk walk = walkVbv(j.stream);
    EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    EXPECT_EQ(walk.underflows, 0);
    // The copied GOPs' margins, for the log: copies cannot steer the buffer, so no bound.
    ASSERT_EQ(j.kinds.size(), want.size());
    std::vector<int> starts;
    std::vector<bool> copied;
    for (const Gop& g : gopsOf(j.stream)) {
        starts.push_back(g.firstFrame);
        copied.push_back(j.kinds.find('e', size_t(g.firstFrame)) >= g.firstFrame + g.pictures.size());
    }
    EXPECT_NE(std::count(copied.begin(), copied.end(), true), 0);
    const std::string margins = vbvMarginLines(walk, starts, copied);
    std::printf("Copied GOPs of the join:\n%s", margins.c_str());
    RecordProperty("copied_gop_margins", margins);
}

// A buffer of 64 KiB cannot hold the pictures at their sizes: the re-coded ones are cut to what
// the buffer delivers in time, the ones that still do not fit are reported, and the stream
// stays decodable.
TEST(FrameCut, SmallBufferReportsUnderflowsAndStaysDecodable) {
    TempDir dir("framejoin");
    const JoinResult j = join(kJoin, [](QKZ_VBVCalculator& model) { model.setBufferSizeCode(4); });
    ASSERT_TRUE(j.ok) << j.errors;
    EXPECT_NE(j.warnings.find("VBV buffer underflow in picture "), std::string::npos) << j.warnings;
    EXPECT_NE(j.warnings.find("[FrmAccVidSegSrc/encodeEditGopfill]"), std::string::npos) << j.warnings;
    const std::string out = dir / "out.m2v";
    writeBytes(out, j.stream);
    int mpeg2dec = 0;
    EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    const Raw raw = decodeRaw(out, 720, 576);
    const std::vector<int> want = joinedFrames(kJoin);
    ASSERT_EQ(raw.frames(), int(want.size()));
    for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), want[size_t(i)]) << "output frame " << i;
}

// ---------------------------------------------------------------------------- refusals and faults

// Field pictures cannot be re-coded: a cut that would re-code a GOP of them is refused with a
// record saying where to cut instead, and whole closed GOPs of them are still copied.
TEST(FrameCut, FieldPicturesAreRefusedWhereTheyWouldBeRecoded) {
    const std::string path = fixturePath("cut_sif_fields.m2v");
    const std::vector<Gop> sgops = gopsOf(readFile(path));
    ASSERT_GE(sgops.size(), 4u);
    const int s1 = sgops[1].firstFrame, s2 = sgops[2].firstFrame, s3 = sgops[3].firstFrame;
    {
        const CutResult r = cut(path, s2 + 4, s3 + 2);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errors, path + " has field pictures in the group of pictures at frame " + std::to_string(s2) +
                                "; they cannot be re-coded, so a cut there must fall on the first frame of a closed "
                                "group of pictures or be made GOP-accurate. [FrmAccVidSegSrc/planGOP]\n");
    }
    {
        // OUT inside a later GOP of field pictures: refused at the take-back.
        const CutResult r = cut(path, s1, s3 + 2);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.errors.find("has field pictures in the group of pictures at frame " + std::to_string(s3)),
                  std::string::npos)
            << r.errors;
    }
    {
        // IN on the first frame of a closed GOP and OUT on a GOP boundary: copied as it stands.
        const CutResult r = cut(path, s1, s3);
        ASSERT_TRUE(r.ok) << r.errors;
        const std::vector<Gop> ogops = gopsOf(r.stream);
        ASSERT_EQ(ogops.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(ogops[k].pictures.size(), sgops[k + 1].pictures.size());
            for (size_t p = 0; p < ogops[k].pictures.size(); ++p)
                EXPECT_TRUE(std::equal(ogops[k].pictures[p].begin() + 8, ogops[k].pictures[p].end(),
                                       sgops[k + 1].pictures[p].begin() + 8))
                    << "GOP " << k << " picture " << p;
        }
    }
}

// Pictures that repeat a field cannot be cut by time code.
TEST(FrameCut, PulldownIsRefused) {
    const std::string path = fixturePath("hot_pd.mpg");
    const CutResult r = cut(path, 7, 40);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.errors.find(path + " repeats fields (3:2 pulldown); its pictures do not last one frame period each, "
                                   "so neither a frame number nor a time names the picture shown there: it cannot be cut."),
              std::string::npos)
        << r.errors;
}

// GOPs of I pictures alone: the pictures before IN are skipped, never copied, and OUT in the same
// GOP does not deliver that GOP twice.
TEST(FrameCut, AllIntraGopsGiveExactlyTheSpan) {
    const std::string path = fixturePath("cut_ionly.m2v");
    for (const Case c : {Case{8, 20}, Case{8, 10}, Case{6, 12}, Case{13, 14}}) {
        SCOPED_TRACE(std::to_string(c.in) + "-" + std::to_string(c.out));
        TempDir dir("frameionly");
        const CutResult r = cut(path, c.in, c.out);
        ASSERT_TRUE(r.ok) << r.errors;
        EXPECT_FALSE(r.failed) << r.errors;
        const std::string out = dir / "out.m2v";
        writeBytes(out, r.stream);
        EXPECT_EQ(silentDecode(out), "");
        const Raw raw = decodeRaw(out, 352, 288);
        ASSERT_EQ(raw.frames(), c.out - c.in);
        for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), c.in + i);
    }
}

// IN and OUT inside one run of B pictures of a static picture: the first B becomes an I, the
// second a P searched against it in full, and the search predicts every macroblock (zero-vector
// predictions, not intra).
TEST(FrameCut, BRunOfAStaticPictureBecomesIAndPredictedP) {
    const std::string path = fixturePath("rw_static.m2v");
    TempDir dir("framestatic");
    const CutResult r = cut(path, 13, 15);
    ASSERT_TRUE(r.ok) << r.errors;
    EXPECT_EQ(r.types, "12");
    const std::vector<Gop> ogops = gopsOf(r.stream);
    ASSERT_EQ(ogops.size(), 1u);
    ASSERT_EQ(ogops[0].pictures.size(), 2u);
    // A second I picture after the P makes ffmpeg show the P picture's grid.
    Bytes es(r.stream.begin(), r.stream.end() - 4);
    const Bytes& i0 = ogops[0].pictures[0];
    const uint8_t gopHeader[] = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
    es.insert(es.end(), gopHeader, gopHeader + 8);
    es.insert(es.end(), i0.begin(), i0.end());
    es.insert(es.end(), {0, 0, 1, 0xB7});
    const std::string out = dir / "out.m2v";
    writeBytes(out, es);
    EXPECT_EQ(silentDecode(out), "");
    const Raw got = decodeRaw(out, 720, 576);
    const Raw want = decodeRaw(path, 720, 576);
    ASSERT_GE(got.frames(), 2);
    // The source states no rate, so the I picture is coded to the rate its pictures show (about
    // 1 Mbit/s) and is some 42 dB from the source. The P picture predicts the unchanged picture
    // from it: it reproduces its reference and is as good as the I picture.
    EXPECT_GE(psnr(got, 0, want, 13), 35.0);
    EXPECT_GE(psnr(got, 1, got, 0), 50.0);
    EXPECT_GE(psnr(got, 1, want, 14), psnr(got, 0, want, 13) - 0.5);
    const auto grids = mbTypeGrids(out);
    ASSERT_GE(grids.size(), 2u);
    int cells = 0, intra = 0;
    for (const auto& row : grids[1])
        for (const std::string& cell : row) {
            ++cells;
            intra += cell[0] == 'I' || cell[0] == 'i';
        }
    EXPECT_EQ(cells, 45 * 36);
    EXPECT_EQ(intra, 0);
}

// ---------------------------------------------------------------------------- formats

// 4:2:2 kept, 4:2:2 converted to 4:2:0, MPEG-1 from a VCD program stream, and a variable-rate
// stream at its kept rate.
TEST(FrameCut, FormatsCutExactly) {
    struct Row {
        std::string fixture;
        std::string pixFmt;
        bool to420;
    } rows[] = {
        {"cut_sif_422.m2v", "yuv422p", false},
        {"cut_sif_422.m2v", "yuv420p", true},
        {"cut_sif_m1.mpg", "yuv420p", false},
        {"cut_sif_vbr.m2v", "yuv420p", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture + (row.to420 ? " to 4:2:0" : ""));
        const std::string path = fixturePath(row.fixture);
        TempDir dir("frameformat");
        const int in = 27, out = 52;
        const CutResult r = cut(path, in, out, 25.0f, false, [&](QKZ_FrmAccVidSegSrc& s) {
            if (row.to420) s.setChromaFormat(QKZ_CHROMA_420);
        });
        ASSERT_TRUE(r.ok) << r.errors;
        EXPECT_FALSE(r.failed) << r.errors;
        const std::string file = dir / "out.m2v";
        writeBytes(file, r.stream);
        int mpeg2dec = 0;
        EXPECT_EQ(silentDecode(file, &mpeg2dec), "");
        EXPECT_EQ(mpeg2dec, 0);
        EXPECT_EQ(mpeg2decFrames(file, dir.path()), out - in);
        const std::string probed = run("ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 '" + file + "'");
        EXPECT_EQ(probed.substr(0, row.pixFmt.size()), row.pixFmt);
        const Raw got = decodeRaw(file, 352, 288, row.pixFmt);
        const Raw want = decodeRaw(path, 352, 288, row.pixFmt);
        ASSERT_EQ(got.frames(), out - in);
        const size_t luma = 352 * 288;
        double chromaSum = 0;
        for (int i = 0; i < got.frames(); ++i) {
            EXPECT_EQ(barcodeOf(got, i), in + i);
            EXPECT_GE(psnr(got, i, want, in + i), 30.0) << "frame " << in + i;
            if (row.to420) {
                // Luma and chroma apart.
                double se = 0, ce = 0;
                const uint8_t* a = got.frame(i);
                const uint8_t* b = want.frame(in + i);
                for (size_t k = 0; k < got.frameSize; ++k) {
                    const double d = double(a[k]) - double(b[k]);
                    (k < luma ? se : ce) += d * d;
                }
                const double yPsnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(luma) / se);
                const double cPsnr = ce == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(got.frameSize - luma) / ce);
                EXPECT_GE(yPsnr, 40.0) << "frame " << in + i;
                chromaSum += cPsnr;
            }
        }
        if (row.to420) {
            EXPECT_GE(chromaSum / got.frames(), 35.0);
        }
        if (row.fixture == "cut_sif_vbr.m2v") {
            // The kept variable rate: every vbv_delay 0xFFFF, and no picture is padded with
            // zero bytes (a slice may end in one zero byte of its own).
            for (const Gop& g : gopsOf(r.stream))
                for (const Bytes& p : g.pictures) {
                    EXPECT_EQ(vbvDelayOf(p), 0xFFFF);
                    size_t zeros = 0;
                    while (zeros < p.size() && p[p.size() - 1 - zeros] == 0) ++zeros;
                    EXPECT_LE(zeros, 2u) << "picture of temporal reference " << trOf(p);
                }
            // Re-coded pictures keep to the rate the source's pictures show: the span's bytes
            // are at most those of the source pictures shown in it, + 5 %.
            size_t sourceBytes = 0, outBytes = 0;
            for (const Gop& g : gopsOf(readFile(path)))
                for (const Bytes& p : g.pictures) {
                    const int frame = g.firstFrame + trOf(p);
                    if (frame >= in && frame < out) sourceBytes += p.size();
                }
            for (const Gop& g : gopsOf(r.stream))
                for (const Bytes& p : g.pictures) outBytes += p.size();
            EXPECT_LE(double(outBytes), 1.05 * double(sourceBytes)) << "source span " << sourceBytes;
        }
    }
}

// ---------------------------------------------------------------------------- frame rates

// At 30000/1001 frames/s with drop-frame time codes, IN and OUT far into the stream still name
// the frames they count to (a float frame period would give 20,001-20,010).
TEST(FrameCut, DropFrameTimeCodesFarIntoTheStream) {
    const std::string path = fixturePath("cut_long_ntsc.mpg");
    TempDir dir("framentsc");
    const CutResult r = cut(path, 20000, 20010, 29.97f, true);
    ASSERT_TRUE(r.ok) << r.errors;
    EXPECT_FALSE(r.failed) << r.errors;
    const std::string out = dir / "out.m2v";
    writeBytes(out, r.stream);
    int mpeg2dec = 0;
    EXPECT_EQ(silentDecode(out, &mpeg2dec), "");
    EXPECT_EQ(mpeg2dec, 0);
    const Raw raw = decodeRaw(out, 512, 32);
    ASSERT_EQ(raw.frames(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(barcodeOf(raw, i), 20000 + i);
}

// OUT past the end of the stream: the cut runs to the last frame and OUT moves to follow it.
TEST(FrameCut, OutPastTheEndStopsAtTheLastFrame) {
    const std::string path = fixturePath("cut_sif.m2v");
    TempDir dir("frameend");
    QKZ_ErrorMark mark;
    auto src = createFrmAccVidSegSrc(path, frameCode(87), frameCode(400), 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    ASSERT_TRUE(result.ok);
    EXPECT_FALSE(mark.failed());
    const std::string out = dir / "out.m2v";
    writeBytes(out, result.stream);
    EXPECT_EQ(silentDecode(out), "");
    const Raw raw = decodeRaw(out, 352, 288);
    ASSERT_EQ(raw.frames(), 100 - 87);
    for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), 87 + i);
    EXPECT_EQ(src->getEndPTS(), src->firstPTS + qkz_time::framesToTicks(100, 25.0));
}

}  // namespace
