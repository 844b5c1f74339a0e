// What the video copy asks of its file filler: a short span (a cut of a long list) reads through
// the filler's small window, with no large buffers and no thread reading ahead made for it; a
// copy that moves on through the file reads in the long blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "../mux/program_mux_support.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/Filler.h"

namespace {

using namespace vantro::test;

struct ReadCase {
    int in, out;     // frames at 25 frames a second; out beyond the end copies to the end
    bool longReads;  // the fills read in blocks larger than the small window
};

TEST(VideoCopyReads, ShortSpansReadThroughTheSmallWindowLongCopiesInLongBlocks) {
    // cut_bar25.mpg: 300 pictures at 6 Mbit/s, about 9 MB.
    const ReadCase cases[] = {{12, 36, false}, {240, 264, false}, {0, 100000, true}};
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "-" + std::to_string(c.out));
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(fixturePath("cut_bar25.mpg"), frameCode(c.in, 25.0f),
                                         frameCode(c.out, 25.0f), 0);
        ASSERT_TRUE(src->warmUp());
        const uint64_t reads = QKZ_FileFiller::readCount(), bytes = QKZ_FileFiller::bytesRead();
        int units = 0;
        do {
            ++units;
            src->requestUnit();
        } while (src->fill());
        EXPECT_FALSE(mark.failed());
        src->release();
        const uint64_t n = QKZ_FileFiller::readCount() - reads, got = QKZ_FileFiller::bytesRead() - bytes;
        ASSERT_GT(n, 0u);
        const uint64_t perRead = got / n;
        std::printf("%d units: %llu reads, %llu bytes a read\n", units, (unsigned long long)n,
                    (unsigned long long)perRead);
        if (c.longReads) {
            EXPECT_GT(units, 250);
            EXPECT_GT(perRead, uint64_t(2 * QKZ_FileFiller::kMinWindowSize));
        } else {
            EXPECT_LT(units, 60);
            EXPECT_LE(perRead, uint64_t(QKZ_FileFiller::kMinWindowSize));
        }
    }
}

}  // namespace
