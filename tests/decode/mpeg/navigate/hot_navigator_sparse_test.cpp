// Program streams of 1 and 4.5 GiB without index, mostly a hole (the unwritten part of a
// preallocated recording reads as zeros): opening reads what does not grow with the file, and
// frames beyond 4 GiB are answered with 64-bit positions.
#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/navigator_support.h"

#include <fcntl.h>
#include <unistd.h>

using namespace nav_test;

namespace {

class HotNavSparse : public NavTest {};

QKZ_HotNavigator* hotOf(const Opened& o) { return dynamic_cast<QKZ_HotNavigator*>(o.nav.getNavigator()); }

// vb_ps.mpg at byte 0, hot_tail_tc.mpg (the same GOPs 19,860 s later, their time codes moved on
// with them) ending the file, a hole between. Returns the tail's first byte.
int64_t writeSparse(const std::string& path, int64_t size) {
    const Bytes head = vantro::test::readFixture("vb_ps.mpg");
    const Bytes tail = vantro::test::readFixture("hot_tail_tc.mpg");
    const int64_t tailAt = (size - int64_t(tail.size())) / 2048 * 2048;
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), tailAt), ssize_t(tail.size()));
    ::close(fd);
    return tailAt;
}

TEST_F(HotNavSparse, OpeningReadsWhatDoesNotGrowWithTheFile) {
    const std::string small = copyFixture("vb_ps.mpg");
    Opened ix = openNav(small, 1);
    ASSERT_NE(ix.index(), nullptr);
    const int framesPerPart = ix.nav->getLastFrame() + 1;
    Opened tailIx = openNav(copyFixture("hot_tail_tc.mpg"), 1);
    ASSERT_NE(tailIx.index(), nullptr);
    const int tailFirst = int(timeStampDiff(tailIx.nav->getFirstPTS(), ix.nav->getFirstPTS()) / 3600);

    uint64_t read[2][2] = {};
    const int64_t sizes[2] = {1ll << 30, 4608ll << 20};
    for (int k = 0; k < 2; ++k) {
        const std::string big = newFolder("sparse") + "/big.mpg";
        const int64_t tailAt = writeSparse(big, sizes[k]);
        for (int m = 0; m < 2; ++m) {
            const int mode = m == 0 ? 2 : 0;
            SCOPED_TRACE(testing::Message() << sizes[k] << " bytes, mode " << mode);
            Pushed pushed;
            const uint64_t before = QKZ_FileFiller::bytesRead();
            Opened o = openNav(big, mode);
            read[k][m] = QKZ_FileFiller::bytesRead() - before;
            ASSERT_NE(hotOf(o), nullptr) << (pushed.errors().empty() ? "" : pushed.errors().back().detail);
            EXPECT_LE(read[k][m], 16u << 20) << "bytes read to open";
            EXPECT_EQ(o.nav->getLastFrame(), tailFirst + framesPerPart - 1);
            EXPECT_EQ(o.nav->getPictureLocation(0), ix.index()->getPictureLocation(0));
            if (k == 0) continue;
            // Where time follows the bytes, the last frame is found in the tail, past 4 GiB.
            const uint64_t lookups = QKZ_FileFiller::bytesRead();
            const QKZ_Offset end = o.nav->getPictureLocation(tailFirst + framesPerPart - 1);
            EXPECT_LE(QKZ_FileFiller::bytesRead() - lookups, 16u << 20) << "bytes read for the last frame";
            EXPECT_EQ(end.position() - tailAt, ix.index()->getPictureLocation(framesPerPart - 1).position());
        }
    }
    for (int m = 0; m < 2; ++m)
        EXPECT_NEAR(double(read[1][m]), double(read[0][m]), 1 << 20) << "4.5 GiB against 1 GiB, mode " << m;
}

}  // namespace
