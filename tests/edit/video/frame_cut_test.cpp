// The frame-accurate cut, judged by tools nobody here wrote: ffmpeg's strict decode and mpeg2dec
// must be silent, ffmpeg's decode of the output must show exactly the barcodes IN .. OUT - 1,
// and each frame is compared with ffmpeg's decode of the source frame it claims to be.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "../../support/TempDir.h"
#include "../support/VbvWalk.h"
#include "support/FrameCutJudge.h"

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
        const Raw raw = decodeRaw(out, 720, 576);
        ASSERT_EQ(raw.frames(), row.out - row.in);
        for (int i = 0; i < raw.frames(); ++i) EXPECT_EQ(barcodeOf(raw, i), row.in + i) << "output frame " << i;
    }
}

}  // namespace
