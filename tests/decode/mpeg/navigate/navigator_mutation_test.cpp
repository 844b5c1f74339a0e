// Seeded mutations of a real index file and of a real elementary stream through the factory and
// a walk over every frame: nothing may crash or hang, and every picture location a navigator
// gives lies on a picture start code. Each file gets a fixed number of seeded mutations, so the
// test does the same work on a loaded machine as on an idle one.
#include "decode/mpeg/navigate/navigator_support.h"

#include <random>

using namespace nav_test;

namespace {

class NavMutation : public NavTest {};

// Mutations a file: about three CPU-seconds each under the sanitizers.
constexpr int kIndexRuns = 200;
constexpr int kStreamRuns = 120;

void mutate(Bytes& d, std::mt19937& rng) {
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !d.empty(); ++e) {
        const size_t at = rng() % d.size();
        switch (rng() % 6) {
            case 0: d.resize(at); break;
            case 1: d.insert(d.begin() + long(at), uint8_t(rng())); break;
            case 2: d.erase(d.begin() + long(at)); break;
            default: d[at] = uint8_t(rng()); break;
        }
    }
}

// Every frame's lookups; the count of picture locations that do not lie on a picture start.
int walk(QKZ_Navigator& nav, const Bytes& mpeg) {
    int wrong = 0;
    const int last = std::min(nav.getLastFrame(), 5000);
    for (int n = -1; n <= last + 1; ++n) {
        const QKZ_Offset loc = nav.getPictureLocation(n);
        if (!loc.isNull()) {
            const int64_t p = loc.position();
            if (p < 3 || p >= int64_t(mpeg.size()) || mpeg[size_t(p)] != 0 || mpeg[size_t(p - 1)] != 1) ++wrong;
            nav.getFrameAtOffset(p + 5);
        }
        nav.getScannedGOP(n);
        nav.getSequence(n);
        nav.getGOPLocation(n);
    }
    nav.getDuration();
    nav.getGOPFrameAtOffset(int64_t(mpeg.size()) / 2);
    return wrong;
}

}  // namespace

TEST_F(NavMutation, MutatedIndexFiles) {
    const std::string path = copyFixture("vb_es.m2v");
    const Bytes mpeg = readFile(path);
    Opened first = openNav(path, 1);
    ASSERT_TRUE(first.nav.isValid());
    const std::string idx = first.index()->getIndexPath();
    const Bytes valid = readFile(idx);
    std::mt19937 rng(20261214);
    int runs = 0, wrong = 0, kept = 0;
    for (; runs < kIndexRuns; ++runs) {
        Bytes bad = valid;
        mutate(bad, rng);
        writeFile(idx, bad);
        const int depth = qkzErrors().size();
        Opened o = openNav(path, 0);
        ASSERT_TRUE(o.nav.isValid()) << runs;
        EXPECT_EQ(qkzErrors().size(), depth) << runs;
        if (o.index()->gops().count() == 9 && o.index()->getLastFrame() == 99) ++kept;
        wrong += walk(*o.nav.getNavigator(), mpeg);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(kept, runs / 2);
}

TEST_F(NavMutation, MutatedStreams) {
    const Bytes whole = vantro::test::readFixture("vb_es.m2v");
    // The first three GOPs keep each build short.
    const std::vector<int64_t> gops = scanStartCodes(whole, 0xB8);
    ASSERT_GE(gops.size(), 4u);
    const Bytes base(whole.begin(), whole.begin() + long(gops[3] - 3));
    std::mt19937 rng(1214);
    int runs = 0, wrong = 0, valid = 0;
    for (; runs < kStreamRuns; ++runs) {
        Bytes d = base;
        mutate(d, rng);
        const std::string path = writeSource("mutated.m2v", d);
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        Pushed pushed;
        QKZ_NavigatorHndle h = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
        if (!h.isValid()) continue;
        ++valid;
        wrong += walk(*h.getNavigator(), d);
        // A second navigator on the same file loads what the first wrote, or rebuilds it.
        QKZ_NavigatorHndle again = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
        ASSERT_TRUE(again.isValid());
        EXPECT_EQ(again->getLastFrame(), h->getLastFrame());
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(valid, runs / 2);
}
