// Damaged streams through the MPEG and file-range sources: no crash or hang, the picture count
// does not move, every index answers a picture or null with records, and every substituted
// picture leaves a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using vantro::test::readFixture;

int warningCount() { return int(qkzWarnings().threadStack().size()); }

// Cuts the fixture to its first prefix bytes, then for each mutation damages a fresh copy, writes
// it to its own file and pulls pictures from it through both sources. Damage does not add up from
// one mutation to the next.
void damageAndPull(const char* name, size_t prefix, int mutations) {
    std::vector<uint8_t> original = readFixture(name);
    ASSERT_GT(original.size(), prefix);
    original.resize(prefix);
    vantro::test::TempDir dir("picsrc");
    std::mt19937 rng(2024);
    for (int m = 0; m < mutations; ++m) {
        std::vector<uint8_t> data = original;
        const int flips = 1 + int(rng() % 40);
        for (int k = 0; k < flips; ++k) {
            // The first 64 bytes stay whole, so the start of the stream can still be recognised.
            // The modulo needs data longer than that.
            const size_t at = 64 + rng() % (data.size() - 64);
            // At least a third of the writes are zero, the value that MPEG start codes begin with.
            data[at] = uint8_t(rng() % 3 == 0 ? 0 : rng());
        }
        // Keeps the fixture's extension, so the damaged copy has the same kind of name as the
        // original.
        const std::string path = dir / (std::string("m") + std::to_string(m) + std::string(name).substr(std::string(name).rfind('.')));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a source opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));

        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        QKZ_MPEGYbrImgSrcHndle h = createMPEGYbrImgSrc(path, 0, -1);
        ASSERT_TRUE(h.isValid());
        QKZ_MPEGYbrImgSrc& s = *h.mpegSrc();
        // Taken before any picture is decoded and compared again after all the pulls.
        const int count = s.getNumFrames();
        auto pull = [&](int i) {
            const int errorsBefore = int(qkzErrors().threadStack().size());
            qkzWarnings().truncate(0);  // the stack stops growing at its limit
            const int warningsBefore = warningCount();
            // A rise in this count while a picture still comes back marks a substitute, and that
            // must come with a new warning.
            const int failuresBefore = s.getFailures();
            QKZ_YbrImage* p = s.getImage(i);
            if (!p) {
                EXPECT_GT(int(qkzErrors().threadStack().size()), errorsBefore) << name << " mutation " << m << " index " << i;
            } else {
                EXPECT_EQ(p->width, s.getWidth());
                if (s.getFailures() > failuresBefore) {
                    EXPECT_GT(warningCount(), warningsBefore);
                }
            }
            qkzErrors().truncate(0);
        };
        for (int i = 0; i < count; ++i) pull(i);
        // Random indexes after the ordered pass force jumps back and ahead. The test on count also
        // keeps the modulo away from zero.
        for (int k = 0; k < 10 && count > 0; ++k) pull(int(rng() % count));
        EXPECT_EQ(s.getNumFrames(), count);

        // The same file through a file-range source at another size.
        QKZ_UnaryYbrImgSrcHndle u =
            createUnaryYbrImgSrc(path, TimeCode("10:00:00:00"), TimeCode("10:00:00:10"), nullptr);
        u.unarySrc()->setOutputSize(352, 288);
        for (int i = 0; i < u.unarySrc()->getNumFrames(); ++i) {
            QKZ_YbrImage* p = u.unarySrc()->getImage(i);
            // A null is accepted here. Whatever does come back must have the requested width,
            // substitutes included.
            if (p) {
                EXPECT_EQ(p->width, 352);
            }
        }
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
}

TEST(PictureSourcesMutation, ProgramStream) { damageAndPull("pic_mark25.mpg", 128 * 1024, 25); }
TEST(PictureSourcesMutation, ElementaryStream) { damageAndPull("pic_mark25.m2v", 128 * 1024, 25); }

}  // namespace
