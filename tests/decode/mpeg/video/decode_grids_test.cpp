// Parsing judged by ffmpeg: the class and the quantiser scale of every macroblock of every
// picture equal the grids that `ffmpeg -debug mb_type+qp` prints, and no picture of the
// corpus has a failed slice or a warning.
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/VideoHuffman.h"
#include "decode/mpeg/video/Macroblock.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Grid {
    std::string classes;  // one character per macroblock: i S > < X
    std::vector<int> qp;
};

// Reads ffmpeg's grids, one per frame in display order.
std::vector<Grid> ffmpegGrids(const std::string& path, int mbWidth, int mbHeight) {
    std::vector<Grid> grids;
    FILE* p = popen(("ffmpeg -nostdin -threads 1 -debug mb_type+qp -i '" + path + "' -f null - 2>&1").c_str(), "r");
    if (!p) return grids;
    char line[8192];
    int rowsLeft = 0;
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find("New frame, type:") != std::string::npos) {
            grids.emplace_back();
            rowsLeft = mbHeight;
            continue;
        }
        if (rowsLeft == 0) continue;
        size_t b = s.find("] ");
        if (b == std::string::npos) continue;
        std::string cells = s.substr(b + 2);
        for (int c = 0; c < mbWidth && size_t(c * 5 + 5) <= cells.size(); ++c) {
            grids.back().qp.push_back(std::stoi(cells.substr(size_t(c) * 5, 2)));
            grids.back().classes.push_back(cells[size_t(c) * 5 + 2]);
        }
        --rowsLeft;
    }
    pclose(p);
    return grids;
}

char classOf(const QKZ_Macroblock& m) {
    if (m.skipped) return 'S';
    if (m.type & kMBIntra) return 'i';
    bool f = (m.type & kMBForward) != 0, b = (m.type & kMBBackward) != 0;
    if (f && b) return 'X';
    if (b) return '<';
    return '>';  // forward, or a P macroblock without motion
}

TEST(DecodeGrids, MacroblockClassesAndQuantisersEqualFfmpeg) {
    for (const char* name : {"dec_m1.m1v", "dec_m1_matrix.m1v", "dec_m2.m2v", "dec_m2_422.m2v", "dec_pan.m2v",
                             "dec_enc.m2v", "dec_dualprime.m2v"}) {
        SCOPED_TRACE(name);
        const std::string path = vantro::test::fixturePath(name);
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(es.empty());
        std::vector<Grid> ours;
        int mbWidth = 0, mbHeight = 0, dualPrime = 0;
        int errors = qkzErrors().size(), warnings = qkzWarnings().size();
        vantro::test::EsDecoder dec;
        dec.run(es.data(), es.size(), [&](const QKZ_YbrImage&, const QKZ_Picture& pic) {
            Grid g;
            mbWidth = pic.macroblocksAcross;
            mbHeight = pic.macroblocksDown;
            for (int i = 0; i < pic.macroblockCount; ++i) {
                const QKZ_Macroblock* m = const_cast<QKZ_Picture&>(pic).getMacroblock(i);
                g.classes.push_back(classOf(*m));
                g.qp.push_back(m->quantiserScale);
                dualPrime += !m->skipped && !(m->type & kMBIntra) && m->motionType == kMotionDualPrime;
                EXPECT_TRUE(m->parsed || m->skipped) << "macroblock " << i << " not read";
            }
            ours.push_back(g);
        });
        if (std::string(name) == "dec_dualprime.m2v") {
            EXPECT_GT(dualPrime, 100) << "the stream should use dual prime";
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        EXPECT_TRUE(qkzWarnings().sizeAtMost(warnings));
        qkzErrors().truncate(errors);
        qkzWarnings().truncate(warnings);

        std::vector<Grid> theirs = ffmpegGrids(path, mbWidth, mbHeight);
        // ffmpeg prints a picture's grids when it outputs the picture, so the stream's last
        // reference picture has none.
        ASSERT_EQ(theirs.size() + 1, ours.size());
        for (size_t f = 0; f < theirs.size(); ++f) {
            ASSERT_EQ(ours[f].classes, theirs[f].classes) << "frame " << f;
            ASSERT_EQ(ours[f].qp, theirs[f].qp) << "frame " << f;
        }
    }
}

}  // namespace
