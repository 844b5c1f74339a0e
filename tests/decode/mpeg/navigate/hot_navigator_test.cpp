// The navigator without index file: its frame-offset cache, its agreement with the index
// navigator on regular streams, the factory's automatic choice, and its refusal of streams its
// time stamps cannot number.
#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/navigator_support.h"

#include <cstdio>

using namespace nav_test;

namespace {

class HotNav : public NavTest {};

QKZ_HotNavigator* hot(const Opened& o) { return dynamic_cast<QKZ_HotNavigator*>(o.nav.getNavigator()); }

// Every frame, GOP position and picture start of a file answered alike by both navigators.
void expectAgreement(const std::string& path) {
    Opened index = openNav(path, 1);
    ASSERT_NE(index.index(), nullptr);
    Pushed pushed;
    Opened h = openNav(path, 2);
    ASSERT_NE(hot(h), nullptr) << (pushed.errors().empty() ? "" : pushed.errors().back().message + " / " +
                                                                         pushed.errors().back().detail);
    QKZ_IndexNavigator& ix = *index.index();
    QKZ_Navigator& hn = *h.nav.getNavigator();
    const int last = ix.getLastFrame();
    ASSERT_GT(last, 0);
    EXPECT_EQ(hn.getLastFrame(), last);
    for (int n = 0; n <= last; ++n) {
        SCOPED_TRACE(n);
        const QKZ_GOP* want = ix.getGOPPtr(n);
        const QKZ_GOP* got = hn.getGOPPtr(n);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->number, want->number);
        ASSERT_EQ(got->subNumber, want->subNumber);
        ASSERT_EQ(got->offset, want->offset);
        const QKZ_Offset p = ix.getPictureLocation(n);
        ASSERT_EQ(hn.getPictureLocation(n), p);
    }
    // Backwards too, where every step goes the other way.
    for (int n = last; n >= 0; n -= 7) ASSERT_EQ(hn.getPictureLocation(n), ix.getPictureLocation(n)) << n;
    const QKZ_GOPRecord& gops = ix.gops();
    for (int i = 0; i < gops.count(); ++i) {
        const int64_t p = gops.recordPosition(i);
        ASSERT_EQ(hn.getGOPFrameAtOffset(p), ix.getGOPFrameAtOffset(p)) << p;
    }
    for (int n = 0; n <= last; ++n) {
        const int64_t p = ix.getPictureLocation(n).position();
        ASSERT_EQ(hn.getFrameAtOffset(p), ix.getFrameAtOffset(p)) << n;
    }
    EXPECT_TRUE(pushed.errors().empty());
}

}  // namespace

TEST(FrameOffsetCache, Buckets) {
    QKZ_FrameOffsetCache c;
    c.resize(1000, 16);
    EXPECT_EQ(c.getFramesPerBucket(), 62);
    EXPECT_EQ(c.bucketOf(995), 15);
    c.insert(0, 100);
    c.insert(995, 9000);
    c.insert(999, 9999);  // bucket 15 keeps its first sample
    c.insert(300, 3000);  // bucket 4
    EXPECT_EQ(c.bucket(15).frame, 995);
    EXPECT_EQ(c.bucket(15).position, 9000u);
    struct Case {
        int frame;
        bool before;
        int beforeFrame;
        bool after;
        int afterFrame;
    } cases[] = {
        {0, true, 0, true, 0},       {1, true, 0, true, 300},      {299, true, 0, true, 300},
        {300, true, 300, true, 300}, {500, true, 300, true, 995}, {996, true, 995, false, 0},
        {5000, true, 995, false, 0}, {-3, false, 0, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frame);
        const QKZ_FrameOffsetCache::Around a = c.lookup(k.frame);
        EXPECT_EQ(a.beforeFound, k.before);
        if (k.before) EXPECT_EQ(a.beforeFrame, k.beforeFrame);
        EXPECT_EQ(a.afterFound, k.after);
        if (k.after) EXPECT_EQ(a.afterFrame, k.afterFrame);
    }
    c.rebuild(2000);  // 125 frames a bucket: 995 moves to bucket 7
    EXPECT_EQ(c.getFramesPerBucket(), 125);
    EXPECT_EQ(c.bucket(7).frame, 995);
    EXPECT_EQ(c.bucket(2).frame, 300);
    EXPECT_EQ(c.bucket(0).frame, 0);
    EXPECT_EQ(c.lookup(1500).beforeFrame, 995);
    c.resize(5, 16);  // fewer frames than buckets: one frame a bucket
    EXPECT_EQ(c.getFramesPerBucket(), 1);
    EXPECT_EQ(c.bucketOf(40), 15);
}

TEST_F(HotNav, AgreesWithTheIndexNavigator) {
    for (const char* name : {"vb_ps.mpg", "vb_ps1.mpg", "vb_ts.ts", "vb_long.mpg", "vb_open.mpg", "ts_wrap.ts",
                             "vcd.mpg", "dvd.vob"}) {
        SCOPED_TRACE(name);
        expectAgreement(copyFixture(name));
    }
}

TEST_F(HotNav, FactoryChoice) {
    const std::string ps = copyFixture("vb_ps.mpg");
    {
        Opened o = openNav(ps, 0);
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_HOT);
        EXPECT_NE(hot(o), nullptr);
    }
    { Opened o = openNav(ps, 1); ASSERT_NE(o.index(), nullptr); }
    {
        Opened o = openNav(ps, 0);
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_INDEX);
        Opened m2 = openNav(ps, 2);
        EXPECT_EQ(m2.nav.getKind(), QKZ_NAV_HOT);
    }
    {
        std::FILE* f = std::fopen(ps.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("stale", f);
        std::fclose(f);
        Opened o = openNav(ps, 0);
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_HOT);
    }
    Pushed pushed;
    Opened es = openNav(copyFixture("vb_es.m2v"), 2);
    EXPECT_FALSE(es.nav.isValid());
    EXPECT_TRUE(pushed.hasError("Cannot use HotNav on non-systems streams."));
}
