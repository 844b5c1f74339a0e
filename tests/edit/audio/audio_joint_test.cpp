// Audio segment sources over a recording joined by cat after a short copy of its own start, cut
// off inside its first sound: the first piece's sound runs on past its pictures, so the joint's
// stamps put the second piece's first frames before the units already delivered.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

using namespace vantro::test;
using namespace vantro::test::audio;

TEST(AudioSegmentJoint, UnitsNeverGoBackPastAJointThatOverlapsThem) {
    struct Case {
        const char* file;
        bool ac3;
        int target;  // bit/s; 0 keeps the stream's (frames copied)
    };
    const Case cases[] = {
        {"as_ps.mpg", false, 0},
        {"as_ps.mpg", false, 100000},  // frames written again
        {"as_vob.vob", false, 0},
        {"as_vob.vob", true, 0},
    };
    TempDir dir("audio_joint");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.ac3 ? " AC-3" : " MPEG audio") + " at " + std::to_string(c.target));
        const std::vector<uint8_t> whole = readFixture(c.file);
        ASSERT_GT(whole.size(), 600000u);
        // 10,000 bytes hold the first piece's first sound packet and a few pictures; the second
        // piece, more than the span's second.
        std::vector<uint8_t> joined(whole.begin(), whole.begin() + 10000);
        joined.insert(joined.end(), whole.begin(), whole.begin() + 600000);
        const std::string path = dir / (std::string("joined_") + c.file);
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(joined.data()), std::streamsize(joined.size()));
        }
        const int errors = qkzErrors().size();
        const int warnings = qkzWarnings().size();
        QKZ_AudSegSrcHndle h = c.ac3 ? createAC3SegSrc(path, TimeCode(), tc(0, 0, 1, 0))
                                     : QKZ_AudSegSrcHndle(QKZ_MpaSegSrcHndle(
                                           new QKZ_MpaSegmentSrc(path, 0, TimeCode(), tc(0, 0, 1, 0), nullptr, c.target)));
        ASSERT_TRUE(h.isValid());
        ASSERT_TRUE(h->warmUp());
        const std::vector<Unit> units = runSource(*h);
        ASSERT_FALSE(units.empty());
        for (size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].pts, units[i - 1].pts) << "unit " << i;
        // The sound goes on through the joint to the span's end (a second, less a frame or two).
        EXPECT_GE(units.back().pts - units.front().pts, int64_t(90000 - 3 * h->unitTicks));
        EXPECT_EQ(qkzErrors().size(), errors);
        qkzErrors().truncate(errors);
        qkzWarnings().truncate(warnings);
    }
}
