// A file that grows or shrinks under a navigator: the next lookup indexes only what is new (an
// element the old end cut is read again whole), rewrites the index file, and gives the records
// of a navigator built on the whole file; a shorter file is indexed again from the start.
#include "decode/mpeg/navigate/navigator_support.h"

#include <array>
#include <fstream>

using namespace nav_test;

namespace {

class NavGrowth : public NavTest {};

struct Records {
    std::vector<std::array<int64_t, 3>> sequences, gops;
    bool operator==(const Records&) const = default;
};

Records records(const QKZ_IndexNavigator& nav) {
    Records r;
    for (int i = 0; i < nav.sequences().count(); ++i)
        r.sequences.push_back({nav.sequences().recordFirstFrame(i), nav.sequences().recordLastFrame(i),
                               nav.sequences().recordPosition(i)});
    for (int i = 0; i < nav.gops().count(); ++i)
        r.gops.push_back({nav.gops().recordFirstFrame(i), nav.gops().recordLastFrame(i), nav.gops().recordPosition(i)});
    return r;
}

void append(const std::string& path, const Bytes& data, size_t from) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(data.data() + from), std::streamsize(data.size() - from));
}

// The records a navigator that reads and writes no index file builds on the file as it is.
Records fresh(const std::string& path) {
    const std::string folder = QKZ_IndexNavigator::getIndexFolder();
    QKZ_IndexNavigator::setIndexFolder("NULL");
    Opened o = openNav(path, 1);
    QKZ_IndexNavigator::setIndexFolder(folder);
    EXPECT_TRUE(o.nav.isValid());
    return o.index() ? records(*o.index()) : Records();
}

[[maybe_unused]] void PrintTo(const Records& r, std::ostream* os) {
    *os << "seq:";
    for (auto& x : r.sequences) *os << " [" << x[0] << "-" << x[1] << " @" << x[2] << "]";
    *os << " gop:";
    for (auto& x : r.gops) *os << " [" << x[0] << "-" << x[1] << " @" << x[2] << "]";
}

int64_t storedSize(const std::string& idx) {
    const Bytes b = readFile(idx);
    int64_t v = 0;
    for (int i = 8; i < 16 && size_t(i) < b.size(); ++i) v = v << 8 | b[size_t(i)];
    return v;
}

}  // namespace

TEST_F(NavGrowth, AppendedDataIsIndexedFromWhereTheBuildStopped) {
    const Bytes whole = vantro::test::readFixture("vb_es.m2v");
    const std::vector<int64_t> gops = scanStartCodes(whole, 0xB8);
    const std::vector<int64_t> pictures = scanStartCodes(whole, 0x00);
    ASSERT_GE(gops.size(), 3u);
    const size_t atGOP = size_t(gops[gops.size() - 2] - 3);
    size_t inPicture = 0;
    for (int64_t p : pictures)
        if (p > gops.back() + 10 && inPicture == 0) inPicture = size_t(p + 2);
    struct Case {
        const char* what;
        size_t cut;
    } cases[] = {{"cut at a GOP start", atGOP}, {"cut inside a picture header", inPicture}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeSource("growing.m2v", Bytes(whole.begin(), whole.begin() + long(c.cut)));
        Pushed pushed;
        Opened o = openNav(path, 1);
        ASSERT_TRUE(o.nav.isValid());
        QKZ_IndexNavigator* nav = o.index();
        const Records before = records(*nav);
        EXPECT_EQ(before, fresh(path));
        // A second navigator that loaded the index of the short file.
        Opened loaded = openNav(path, 1);
        ASSERT_TRUE(loaded.nav.isValid());
        EXPECT_EQ(records(*loaded.index()), before);

        // Records handed out before the file grows stay where they are.
        const QKZ_GOP* firstGOP = nav->getGOPPtr(0);
        const QKZ_Sequence* firstSequence = nav->getSequence(0);
        const QKZ_GOP* lastLoaded = loaded.index()->getGOPPtr(loaded.index()->getLastFrame());
        ASSERT_NE(lastLoaded, nullptr);
        const int lastLoadedFirst = lastLoaded->number;

        append(path, whole, c.cut);
        const uint64_t r0 = QKZ_FileFiller::readCount();
        const int last = nav->getLastFrame();
        const uint64_t reads = QKZ_FileFiller::readCount() - r0;
        EXPECT_EQ(last, 99);
        // The 64 KiB windows that hold the new bytes (and the end met after them), nothing
        // before the cut's window.
        EXPECT_LE(reads, (whole.size() - c.cut) / 65536 + 3);
        EXPECT_EQ(storedSize(nav->getIndexPath()), int64_t(whole.size()));
        EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(path, indexDir));
        const Records all = fresh(path);
        EXPECT_EQ(records(*nav), all);
        EXPECT_EQ(loaded.index()->getLastFrame(), 99);
        EXPECT_EQ(records(*loaded.index()), all);
        EXPECT_EQ(nav->getGOPPtr(0), firstGOP);
        EXPECT_EQ(nav->getSequence(0), firstSequence);
        EXPECT_EQ(firstGOP->sequence, firstSequence);
        EXPECT_EQ(lastLoaded->number, lastLoadedFirst);  // still readable, if no longer updated
        EXPECT_EQ(loaded.index()->getGOPPtr(lastLoadedFirst)->number, lastLoadedFirst);
        for (int n = 0; n <= 99; ++n) ASSERT_EQ(nav->getPictureLocation(n), loaded.index()->getPictureLocation(n));

        // Shrunk back: built again from the start.
        ASSERT_EQ(::truncate(path.c_str(), off_t(c.cut)), 0);
        EXPECT_LT(nav->getLastFrame(), 99);
        EXPECT_EQ(records(*nav), before);
        EXPECT_EQ(storedSize(nav->getIndexPath()), int64_t(c.cut));
        EXPECT_TRUE(pushed.errors().empty());
    }
}

// Program and transport streams grow by packets, and a cut falls anywhere in one.
TEST_F(NavGrowth, ContainersGrowToo) {
    for (const char* name : {"vb_ps.mpg", "vb_ts.ts", "vb_ps1.mpg"}) {
        SCOPED_TRACE(name);
        const Bytes whole = vantro::test::readFixture(name);
        const std::string ext = std::string(name).substr(std::string(name).rfind('.'));
        for (double share : {0.37, 0.81}) {
            SCOPED_TRACE(share);
            const size_t cut = size_t(double(whole.size()) * share) + 5;
            const std::string path = writeSource("growing" + ext, Bytes(whole.begin(), whole.begin() + long(cut)));
            Pushed pushed;
            Opened o = openNav(path, 1);
            ASSERT_TRUE(o.nav.isValid());
            Opened loaded = openNav(path, 1);
            ASSERT_TRUE(loaded.nav.isValid());
            EXPECT_EQ(records(*o.index()), fresh(path));
            append(path, whole, cut);
            o.index()->getLastFrame();
            loaded.index()->getLastFrame();
            const Records all = fresh(path);
            EXPECT_EQ(records(*o.index()), all);
            EXPECT_EQ(records(*loaded.index()), all);
            EXPECT_EQ(o.index()->getLastFrame() + 1, factNumber(std::string(name) + ".nb_frames.txt"));
            EXPECT_TRUE(pushed.errors().empty());
        }
    }
}

// Growth a few bytes at a time, the end cutting every kind of element on the way.
TEST_F(NavGrowth, GrowingInSmallSteps) {
    const Bytes whole = makeES({{{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4}}, {{1, 0}, {2, 3}, {3, 1}, {3, 2}}},
                               20);
    const std::string path = writeSource("steps.m1v", Bytes(whole.begin(), whole.begin() + 40));
    Opened o = openNav(path, 1);
    QKZ_IndexNavigator* nav = o.index();
    ASSERT_NE(nav, nullptr);  // the first sequence header and GOP are whole
    size_t size = 40;
    while (size < whole.size()) {
        // One navigator loads the index of the file as it is now, before it grows.
        Opened loaded = openNav(path, 1);
        ASSERT_TRUE(loaded.nav.isValid());
        const size_t next = std::min(whole.size(), size + 7);
        append(path, Bytes(whole.begin(), whole.begin() + long(next)), size);
        size = next;
        loaded.index()->getLastFrame();
        nav->getLastFrame();
        const Records now = fresh(path);
        ASSERT_EQ(records(*nav), now) << size;
        ASSERT_EQ(records(*loaded.index()), now) << size;
    }
    EXPECT_EQ(nav->getLastFrame(), 9);
}
