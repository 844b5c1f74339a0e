// Field pictures at a constant rate: a field pair is one unit, and each field's vbv_delay must
// still name the time its own start code waits in the buffer. The first field is decoded at the
// frame's time, the second half a period later, its start code arriving after the first
// field's bytes. Judged by a walk of the output's bytes at the rate its header states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/EditHarness.h"
#include "../support/VideoRun.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"

namespace {

using namespace vantro::test;
using vantro::test::edit::quote;
using vantro::test::edit::run;

struct Field {
    size_t start;   // picture start code
    int delay;      // vbv_delay
    int structure;  // picture_structure (3 a frame picture)
};

TEST(FieldPairsVbv, SecondFieldWaitsFromItsOwnStartCode) {
    const std::string path = fixturePath("cut_field_pairs_cbr.m2v");
    TimeCode in, out;
    in.fromFrames(6, 25.0f, false);
    out.fromFrames(40, 25.0f, false);
    QKZ_ErrorMark mark;
    auto src = createGOPAccVidSegSrc(path, in, out, 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    std::string records;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + " / " + r.detail + "\n";
    ASSERT_TRUE(result.ok) << records;
    EXPECT_FALSE(mark.failed()) << records;
    EXPECT_FALSE(src->vbrSource);
    const std::vector<uint8_t>& es = result.stream;

    // The rate the header states, and every picture with its structure.
    double rate = 0;
    std::vector<Field> fields;
    for (size_t i = 0; i + 9 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const uint8_t* p = &es[i + 4];
        if (es[i + 3] == 0xB3 && rate == 0)
            rate = double((int64_t(p[4]) << 10) | (int64_t(p[5]) << 2) | (p[6] >> 6)) * 400.0;
        if (es[i + 3] == 0x00) fields.push_back({i, ((p[1] & 7) << 13) | (p[2] << 5) | (p[3] >> 3), 3});
        if (es[i + 3] == 0xB5 && (p[0] >> 4) == 8 && !fields.empty()) fields.back().structure = p[2] & 3;
        i += 3;
    }
    ASSERT_EQ(rate, 3000000.0);
    ASSERT_EQ(fields.size() % 2, 0u);
    ASSERT_GE(fields.size(), 2u * 30);

    // Decoding times from the first field's delay: frame k at k periods, its second field half
    // a period later.
    const double t0 = double(fields[0].start + 4) * 8.0 / rate + fields[0].delay / 90000.0;
    int seconds = 0, clamped = 0;
    for (size_t n = 0; n < fields.size(); ++n) {
        SCOPED_TRACE("field " + std::to_string(n));
        EXPECT_EQ(fields[n].structure, n % 2 == 0 ? 1 : 2);
        ASSERT_NE(fields[n].delay, 0xFFFF);
        const double t = t0 + double(n / 2) / 25.0 + (n % 2 ? 1.0 / 50.0 : 0.0);
        const double expected = (t - double(fields[n].start + 4) * 8.0 / rate) * 90000.0;
        if (expected < 0 || expected > 65534) {
            ++clamped;
            EXPECT_EQ(fields[n].delay, expected < 0 ? 0 : 65534);
            continue;
        }
        EXPECT_NEAR(fields[n].delay, expected, 2.0);
        if (n % 2) ++seconds;
    }
    EXPECT_GT(seconds, 25) << clamped << " clamped";

    // The pairs decode as the source's frames.
    TempDir dir("fieldvbv");
    const std::string output = dir / "out.m2v";
    {
        FILE* f = std::fopen(output.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(es.data(), 1, es.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + quote(output) + " -f null - 2>&1"), "");
    EXPECT_EQ(vantro::test::edit::mpeg2decFrames(output, 0), int(fields.size() / 2));
}

}  // namespace
