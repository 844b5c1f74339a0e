// Whole pictures written again: re-quantised to a size, converted to another chroma format, and
// rewritten against other references, each judged by ffmpeg decoding the spliced stream.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/CpuCaps.h"
#include "rewrite_support.h"

using namespace vantro::test::rewrite;

namespace {

// Replaces the pictures of es whose coded index has a rewrite; the rest is copied.
Bytes splice(const Bytes& es, const std::vector<EsPicture>& layout, const std::map<int, Bytes>& pictures) {
    Bytes out;
    size_t copied = 0;
    for (const auto& [index, bytes] : pictures) {
        const EsPicture& where = layout[size_t(index)];
        out.insert(out.end(), es.begin() + long(copied), es.begin() + long(where.start));
        out.insert(out.end(), bytes.begin(), bytes.end());
        copied = where.end;
    }
    out.insert(out.end(), es.begin() + long(copied), es.end());
    return out;
}

// Every sequence header with its extensions replaced by header.
Bytes replaceSequenceHeaders(const Bytes& es, const Bytes& header) {
    Bytes out;
    bool skipping = false;
    size_t from = 0;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const int code = es[i + 3];
        if (code == 0xB3) {
            if (!skipping) out.insert(out.end(), es.begin() + long(from), es.begin() + long(i));
            out.insert(out.end(), header.begin(), header.end());
            skipping = true;
        } else if (skipping && code != 0xB5) {
            skipping = false;
            from = i;
        }
        i += 2;
    }
    if (!skipping) out.insert(out.end(), es.begin() + long(from), es.end());
    return out;
}

size_t frameBytes(const QKZ_Sequence& s, int format) {
    const size_t luma = size_t(s.horizontal_size) * s.vertical_size;
    return format == 1 ? luma * 3 / 2 : format == 2 ? luma * 2 : luma * 3;
}

class LargeTarget : public ::testing::TestWithParam<const char*> {};

// With a target above the source size every macroblock is held at its source quantiser, so no
// level changes: ffmpeg decodes the same frames. Vectors are encoded again from the records
// (field, dual-prime and frame vectors alike).
TEST_P(LargeTarget, KeepsEveryLevel) {
    const char* name = GetParam();
    const Bytes es = vantro::test::readFixture(name);
    const auto layout = layoutOf(es);
    std::map<int, Bytes> rewritten;
    double state = 0, meanQ = 0;
    Walker walker;
    walker.run(
        es,
        [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            Out out;
            const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
            const int n = p.write(out.bs, p.temporal_reference, 2 * size, state, meanQ, nullptr, -1, 2);
            EXPECT_GT(n, 0);
            rewritten[index] = out.take();
        },
        false);
    const std::string src = vantro::test::fixturePath(name);
    const std::string out = tempFile(std::string("requant_large_") + name, splice(es, layout, rewritten));
    EXPECT_EQ(strictDecodeErrors(out), "");
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + out + "' -f framemd5 - | grep -v '^#'"),
              run("ffmpeg -nostdin -v error -i '" + src + "' -f framemd5 - | grep -v '^#'"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LargeTarget,
                         ::testing::Values("dec_m2.m2v", "dec_m2_422.m2v", "dec_enc.m2v", "dec_dualprime.m2v"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

TEST(RequantisePicture, HalfSizeStaysCleanNearItsTarget) {
    const Bytes es = vantro::test::readFixture("dec_m2.m2v");
    const auto layout = layoutOf(es);
    std::map<int, Bytes> rewritten;
    double state = 0, meanQ = 0, target = 0, produced = 0;
    int lowered = 0, wrongQuantiser = 0;
    // By display number: the macroblocks that carry levels in the source and in the output.
    std::map<int, std::vector<bool>> levelsInBoth;
    Walker walker;
    walker.run(
        es,
        [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            // Source quantisers of coded macroblocks, to check none is written finer.
            std::vector<int> sourceQ(size_t(p.pictureData.count));
            std::vector<bool>& both = levelsInBoth[p.number];
            both.assign(size_t(p.pictureData.count), false);
            for (int i = 0; i < p.pictureData.count; ++i) {
                const QKZ_Macroblock& m = p.pictureData.macroblocks[i];
                sourceQ[size_t(i)] = m.quantiser_scale_code;
                both[size_t(i)] = !m.skipped && (m.type & (kMBIntra | kMBPattern)) != 0;
            }
            Out out;
            const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
            const int n = p.write(out.bs, p.temporal_reference, size / 2, state, meanQ, nullptr, -1, 2);
            EXPECT_GT(n, 0);
            target += size / 2;
            produced += n;
            for (int i = 0; i < p.pictureData.count; ++i) {
                const QKZ_Macroblock& m = p.pictureData.macroblocks[i];
                const bool carriesLevels = (m.type & (kMBIntra | kMBPattern)) != 0;
                if (!m.skipped && carriesLevels && m.quantiser_scale_code < sourceQ[size_t(i)]) ++lowered;
            }
            rewritten[index] = out.take();
            // Parsed back, every macroblock that carries levels has the quantiser they were
            // made with (a change at a macroblock that lost its levels is never left pending).
            Parsed back(rewritten[index], walker.sequence);
            for (int i = 0; i < p.pictureData.count; ++i) {
                const QKZ_Macroblock& w = p.pictureData.macroblocks[i];
                const QKZ_Macroblock& r = back.picture.pictureData.macroblocks[i];
                if (r.skipped || !(r.type & (kMBIntra | kMBPattern))) both[size_t(i)] = false;
                if (w.skipped || !(w.type & (kMBIntra | kMBPattern))) continue;
                if (r.quantiser_scale_code != w.quantiser_scale_code) ++wrongQuantiser;
            }
        },
        false);
    EXPECT_EQ(wrongQuantiser, 0);
    EXPECT_EQ(lowered, 0);
    EXPECT_NEAR(produced / target, 1.0, 0.10);
    const std::string src = vantro::test::fixturePath("dec_m2.m2v");
    const std::string out = tempFile("requant_half.m2v", splice(es, layout, rewritten));
    EXPECT_EQ(strictDecodeErrors(out), "");
    // ffmpeg's view: at macroblocks that carry levels in both streams, its quantiser grid of
    // the output is nowhere below the source's. (A macroblock without levels shows the
    // quantiser it inherits, which says nothing.)
    const auto qpSrc = ffmpegGrids(src, "qp"), qpOut = ffmpegGrids(out, "qp");
    ASSERT_GE(qpSrc.size() + 1, layout.size());  // ffmpeg leaves out the last reference it flushes
    ASSERT_EQ(qpOut.size(), qpSrc.size());
    int compared = 0, finer = 0;
    auto shown = levelsInBoth.begin();
    for (size_t f = 0; f < qpSrc.size(); ++f, ++shown) {
        ASSERT_EQ(qpOut[f].size(), qpSrc[f].size());
        size_t i = 0;
        for (size_t r = 0; r < qpSrc[f].size(); ++r) {
            ASSERT_EQ(qpOut[f][r].size(), qpSrc[f][r].size());
            for (size_t c = 0; c < qpSrc[f][r].size(); ++c, ++i) {
                ASSERT_LT(i, shown->second.size());
                if (!shown->second[i]) continue;
                ++compared;
                if (std::stoi(qpOut[f][r][c]) < std::stoi(qpSrc[f][r][c])) ++finer;
            }
        }
    }
    EXPECT_GT(compared, 1000);
    EXPECT_EQ(finer, 0);
    const Bytes a = decodeRaw(src), b = decodeRaw(out);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_GE(worstFramePsnr(a, b, frameBytes(walker.sequence, 1)), 30.0);
}

TEST(RequantisePicture, VariableRateWritesQuantiserOne) {
    // A variable-rate sequence has no budget: the rate control asks for quantiser 1 everywhere.
    // Converting the chroma format, every macroblock is written at 1; otherwise no macroblock
    // is written finer than its source, so each that carries levels keeps its own.
    for (const bool convert : {false, true}) {
        const Bytes es = vantro::test::readFixture(convert ? "dec_m2_422.m2v" : "dec_m2.m2v");
        Walker walker;
        int pictures = 0, checked = 0;
        walker.run(
            es,
            [&](QKZ_Picture& p, int, const QKZ_YbrImage*, const QKZ_YbrImage*) {
                if (pictures++ > 2) return;
                QKZ_Sequence vbr(*p.sequence);
                vbr.bit_rate = vbr.mpeg2 ? 0x3FFFFFFF : 0x3FFFF;  // the variable-rate marker
                ASSERT_EQ(vbr.getBitRate(), 0);
                p.sequence = &vbr;
                std::vector<int> sourceQ;
                for (int i = 0; i < p.pictureData.count; ++i)
                    sourceQ.push_back(p.pictureData.macroblocks[i].quantiser_scale_code);
                Out out;
                double state = 0, meanQ = 0;
                ASSERT_GT(p.write(out.bs, p.temporal_reference, 1000, state, meanQ, nullptr, convert ? 1 : -1, 2), 0);
                const QKZ_PictureData& pd = p.pictureData;
                for (int i = 0; i < pd.count; ++i) {
                    const QKZ_Macroblock& m = pd.macroblocks[i];
                    if (m.skipped) continue;
                    if (convert) {
                        EXPECT_EQ(m.quantiser_scale_code, 1) << i;
                    } else if (m.type & (kMBIntra | kMBPattern)) {
                        EXPECT_EQ(m.quantiser_scale_code, sourceQ[size_t(i)]) << i;
                    } else {
                        continue;
                    }
                    ++checked;
                }
                p.sequence = &walker.sequence;
            },
            false);
        EXPECT_GT(checked, 1000) << convert;
    }
}

TEST(RequantisePicture, StuffingFollowsTheShortfall) {
    const Bytes es = vantro::test::readFixture("dec_m2.m2v");
    Walker walker;
    bool done = false;
    walker.run(
        es,
        [&](QKZ_Picture& p, int, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            if (done || p.picture_coding_type != 1) return;
            done = true;
            // A full virtual buffer holds every macroblock at quantiser 31, so the size does not
            // depend on the target and no macroblock is held at its source quantiser.
            QKZ_Picture copy(p, true);
            double state = 1e12, meanQ = 0;
            Out probe;
            const int natural = copy.write(probe.bs, p.temporal_reference, 1 << 22, state, meanQ, nullptr, -1, 2);
            ASSERT_GT(natural, 0);
            for (const double reach : {0.6, 0.8}) {
                QKZ_Picture again(p, true);
                Out out;
                const int target = int(natural / reach);
                double s = 1e12, q = 0;
                const int n = again.write(out.bs, p.temporal_reference, target, s, q, nullptr, -1, 1);
                const int expected = reach < 0.75 ? natural + int(0.8 * (target - natural)) : natural;
                EXPECT_NEAR(n, expected, 1) << reach;
                EXPECT_EQ(out.take().size(), size_t(n));
            }
        },
        false);
    EXPECT_TRUE(done);
}

TEST(ChromaConversion, FourTwoTwoWrittenAsFourTwoZero) {
    const Bytes es = vantro::test::readFixture("dec_m2_422.m2v");
    const auto layout = layoutOf(es);
    std::map<int, Bytes> rewritten;
    double state = 0, meanQ = 0;
    Walker walker;
    Bytes header;
    std::vector<int> intraFrames;  // display numbers
    walker.run(
        es,
        [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            if (p.picture_coding_type == 1) intraFrames.push_back(p.number);
            Out out;
            const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
            EXPECT_GT(p.write(out.bs, p.temporal_reference, 2 * size, state, meanQ, nullptr, 1, 2), 0);
            rewritten[index] = out.take();
        },
        false);
    // The sequence header (and its extensions) of the output says 4:2:0.
    QKZ_Sequence seq(walker.sequence);
    seq.setChromaFormat(1);
    Out h;
    seq.write(h.bs);
    header = h.take();
    const Bytes outEs = replaceSequenceHeaders(splice(es, layout, rewritten), header);
    const std::string out = tempFile("chroma_420.m2v", outEs);
    EXPECT_EQ(strictDecodeErrors(out), "");
    const std::string src = vantro::test::fixturePath("dec_m2_422.m2v");
    const Bytes a = decodeRaw(src, "yuv420p"), b = decodeRaw(out, "yuv420p");
    ASSERT_EQ(a.size(), b.size());
    const size_t luma = size_t(walker.sequence.horizontal_size) * walker.sequence.vertical_size;
    EXPECT_GE(worstFramePsnr(a, b, luma * 3 / 2, 0, luma), 45.0);
    // Intra pictures show the block transforms alone (field-DCT chroma keeps one field).
    ASSERT_FALSE(intraFrames.empty());
    for (int f : intraFrames)
        EXPECT_GE(psnr(a.data() + size_t(f) * luma * 3 / 2 + luma, b.data() + size_t(f) * luma * 3 / 2 + luma, luma / 2),
                  45.0)
            << f;
    // Predicted pictures drift: their chroma is predicted at half the vertical resolution with
    // vectors halved (and truncated), which the converted residuals cannot make up for, so the
    // error grows along each chain of P pictures (by about 4 dB per P picture on this moving
    // source, progressive or interlaced alike) until the next I picture. The mean is held to
    // 35 dB, every frame to 30 dB.
    EXPECT_GE(worstFramePsnr(a, b, luma * 3 / 2, luma, luma / 2), 30.0);
    double sum = 0;
    const size_t frames = a.size() / (luma * 3 / 2);
    for (size_t f = 0; f < frames; ++f)
        sum += psnr(a.data() + f * luma * 3 / 2 + luma, b.data() + f * luma * 3 / 2 + luma, luma / 2);
    EXPECT_GE(sum / double(frames), 35.0);
}

}  // namespace

// MPEG-1 video from containers (VCD, whose slices each cover two rows, and an MPEG-1 system
// stream) rewritten at full and half size: every row of every picture starts a slice, so
// that slice-threaded decoders take the pictures, and ffmpeg's strict decode with its default
// threads reports nothing.
TEST(RewritePicture, MpegOneRowsEachStartASlice) {
    for (const char* name : {"vcd.mpg", "vb_ps1.mpg"}) {
        SCOPED_TRACE(name);
        Bytes all;
        {
            QKZ_VidRdBS bs(vantro::test::fixturePath(name), QKZ_STREAM_VIDEO);
            ASSERT_TRUE(bs.getRd() != nullptr);
            bs.rewind();
            uint8_t chunk[4096];
            for (int n; (n = bs.getBytes(chunk, sizeof chunk)) > 0;) all.insert(all.end(), chunk, chunk + n);
        }
        auto layoutAll = layoutOf(all);
        ASSERT_GT(layoutAll.size(), 30u);
        const Bytes es(all.begin(), all.begin() + long(layoutAll[30].start));
        const auto layout = layoutOf(es);
        for (int divisor : {1, 2}) {
            SCOPED_TRACE(divisor);
            std::map<int, Bytes> rewritten;
            double state = 0, meanQ = 0;
            int rowsWithoutSlice = 0;
            Walker walker;
            walker.run(
                es,
                [&](QKZ_Picture& p, int index, const QKZ_YbrImage*, const QKZ_YbrImage*) {
                    EXPECT_FALSE(p.sequence->mpeg2);
                    Out out;
                    const int size = int(layout[size_t(index)].end - layout[size_t(index)].start);
                    EXPECT_GT(p.write(out.bs, p.temporal_reference, size / divisor, state, meanQ, nullptr, -1, 2), 0);
                    rewritten[index] = out.take();
                    Parsed back(rewritten[index], walker.sequence);
                    const QKZ_PictureData& pd = back.picture.pictureData;
                    for (int row = 0; row < pd.down; ++row) {
                        const QKZ_Macroblock& m = pd.macroblocks[row * pd.across];
                        if (m.predecessor != &m) ++rowsWithoutSlice;
                    }
                },
                false);
            EXPECT_EQ(rowsWithoutSlice, 0);
            const std::string out = tempFile(std::string("m1_rows_") + std::to_string(divisor) + "_" + name + ".m1v",
                                             splice(es, layout, rewritten));
            EXPECT_EQ(strictDecodeErrors(out), "");
        }
    }
}
