// The navigator without index file: its frame-offset cache, its agreement with the index
// navigator on regular streams, the factory's automatic choice, and its refusal of streams its
// time stamps cannot number.
#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/navigator_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>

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
    // Picture lookups alone, in a scattered order, on a navigator of their own: GOPs are found
    // by probing packets and read only up to the picture. A GOP asked for afterwards still
    // comes whole.
    Opened fresh = openNav(path, 2);
    ASSERT_NE(hot(fresh), nullptr);
    QKZ_Navigator& fn = *fresh.nav.getNavigator();
    const int count = last + 1;
    int step = 7919 % count;
    while (step == 0 || std::gcd(step, count) != 1) step = (step + 1) % count;
    for (int i = 0, n = count / 3; i < std::min(count, 200); ++i, n = (n + step) % count) {
        ASSERT_EQ(fn.getPictureLocation(n), ix.getPictureLocation(n)) << n;
        if (i % 16 == 0) {
            const QKZ_GOP* want = ix.getGOPPtr(n);
            const QKZ_GOP* got = fn.getGOPPtr(n);
            ASSERT_NE(got, nullptr) << n;
            ASSERT_EQ(got->number, want->number) << n;
            ASSERT_EQ(got->subNumber, want->subNumber) << n;
        }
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
        if (k.before) {
            EXPECT_EQ(a.beforeFrame, k.beforeFrame);
        }
        EXPECT_EQ(a.afterFound, k.after);
        if (k.after) {
            EXPECT_EQ(a.afterFrame, k.afterFrame);
        }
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
                             "vcd.mpg", "dvd.vob", "hot_vbr.ts", "hot_gopfirst.ts"}) {
        SCOPED_TRACE(name);
        expectAgreement(copyFixture(name));
    }
}

// Transport streams that lost packets (every 97th): a GOP header lost with its I picture is made
// again over what the loss left, and a header the loss pieced together reads as a forbidden
// coding type. Both navigators number every frame alike and answer alike for every
// frame, the empty places included (the next GOP, and no picture), in either order of lookups.
TEST_F(HotNav, AgreesWithTheIndexNavigatorAfterLostPackets) {
    for (const char* name : {"jn_ntsc_drop.ts", "jn_ntsc15_drop.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = copyFixture(name);
        Opened index = openNav(path, 1);
        ASSERT_NE(index.index(), nullptr);
        Opened h = openNav(path, 2);
        ASSERT_NE(hot(h), nullptr);
        QKZ_IndexNavigator& ix = *index.index();
        QKZ_Navigator& hn = *h.nav.getNavigator();
        const int last = ix.getLastFrame();
        ASSERT_GT(last, 0);
        EXPECT_LT(last, 450);  // 15 s at 29.97 frame/s
        int empty = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k <= last; ++k) {
                const int n = pass == 0 ? k : last - k;
                SCOPED_TRACE(n);
                const QKZ_GOP* want = ix.getGOPPtr(n);
                const QKZ_GOP* got = hn.getGOPPtr(n);
                ASSERT_EQ(got == nullptr, want == nullptr);
                if (want) {
                    ASSERT_EQ(got->number, want->number);
                    ASSERT_EQ(got->subNumber, want->subNumber);
                    ASSERT_EQ(got->offset, want->offset);
                    if (pass == 0 && want->number > n) ++empty;
                }
                ASSERT_EQ(hn.getPictureLocation(n), ix.getPictureLocation(n));
            }
        }
        // The GOP and I-picture headers jn_ntsc15_drop.ts lost at frame 45 are made again from
        // the slices that arrived, so neither stream leaves a place empty any more.
        EXPECT_EQ(empty, 0);
        // Loaded back from its file, which holds the records and nothing else, the index finds
        // the empty places again and answers as it did.
        const Bytes file = readFile(ix.getIndexPath());
        ASSERT_EQ(file.size(), 40u + 16u * size_t(ix.sequences().count() + ix.gops().count()));
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("QKZIDX3\0", 8));
        // (Read, never built again: a build renames a new file over it.)
        auto inode = [&] {
            struct stat st {};
            return ::stat(ix.getIndexPath().c_str(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const ino_t written = inode();
        Opened loaded = openNav(path, 1);
        ASSERT_NE(loaded.index(), nullptr);
        EXPECT_EQ(loaded.index()->getIndexPath(), ix.getIndexPath());
        for (int n = 0; n <= last; ++n) {
            const QKZ_GOP* want = ix.getGOPPtr(n);
            const QKZ_GOP* got = loaded.index()->getGOPPtr(n);
            ASSERT_EQ(got == nullptr, want == nullptr) << n;
            if (want) {
                ASSERT_EQ(got->subNumber, want->subNumber) << n;
            }
        }
        EXPECT_EQ(inode(), written);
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

// Streams whose time stamps do not count pictures: soft pulldown, a backward jump, a sequence
// header that changes, two pieces joined by cat whose stamps go on 0.4 s after the first ends
// (each piece's GOP time codes start again). Mode 0 falls back to the index navigator (which
// writes its file), mode 2 refuses with the check's detail.
TEST_F(HotNav, IrregularStreamsOpenIndexed) {
    const std::string pulldown = "Its pictures repeat fields (3:2 pulldown).";
    struct Case {
        const char* name;
        const char* detail;  // the start of mode 2's detail
        int pictures = 0;    // 0: the fixture's facts file, -1: not checked
    } cases[] = {
        {"hot_pd.mpg", "Its pictures repeat fields"},
        {"hot_pd.ts", "Its pictures repeat fields"},
        {"hot_rff0.mpg", "Its pictures repeat fields"},
        {"hot_jb.ts", "Its time stamps jump near byte ", -1},
        {"hot_seq2.mpg", "Its sequence header changes near byte "},
        {"aj_fwd.mpg", "Its time stamps jump against its GOP time codes between byte ", 100},
        {"aj_fwd.ts", "Its time stamps jump against its GOP time codes between byte ", 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = copyFixture(k.name);
        {
            Pushed pushed;
            Opened o = openNav(path, 2);
            EXPECT_FALSE(o.nav.isValid());
            ASSERT_EQ(pushed.errors().size(), 1u);
            const QKZ_ErrorRecord r = pushed.errors().back();
            EXPECT_EQ(r.message, path + " cannot be navigated by its time stamps.");
            EXPECT_EQ(r.detail.rfind(k.detail, 0), 0u) << r.detail;
            if (std::string(k.detail).find("repeat fields") != std::string::npos) {
                EXPECT_EQ(r.detail, pulldown);
            }
        }
        Pushed pushed;
        Opened o = openNav(path, 0);
        EXPECT_TRUE(pushed.errors().empty());
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_INDEX);
        ASSERT_NE(o.index(), nullptr);
        EXPECT_FALSE(o.index()->getIndexPath().empty());
        const std::string facts =
            std::string(k.name == std::string("hot_rff0.mpg") ? "vb_long.mpg" : k.name) + ".nb_frames.txt";
        if (k.pictures > 0) {
            EXPECT_EQ(o.nav->getLastFrame() + 1, k.pictures);
        } else if (k.pictures == 0) {
            const int pictures = static_cast<int>(factNumber(facts));
            // ffmpeg drops the picture pending where the size changes (see navigation.sh).
            EXPECT_EQ(o.nav->getLastFrame() + 1, pictures + (std::string(k.name) == "hot_seq2.mpg" ? 1 : 0));
        }
    }
}

// A GOP in the middle repeats fields: the probe passes, the lookup that reads it writes the
// index file and refuses from then on; the next automatic choice is the index navigator.
TEST_F(HotNav, CheckFailingAfterOpening) {
    const std::string path = copyFixture("hot_rffmid.mpg");
    const int64_t patched = std::stoll(vantro::test::readFixtureLines("hot_rffmid.mpg.gop.txt").at(0));
    Opened o = openNav(path, 0);
    ASSERT_EQ(o.nav.getKind(), QKZ_NAV_HOT);
    QKZ_Navigator& hn = *o.nav.getNavigator();
    int inside = -1;
    {
        // The index navigator of the original numbers the same pictures.
        Opened ix = openNav(copyFixture("vb_long.mpg"), 1);
        const int at = ix.index()->getGOPFrameAtOffset(patched);
        ASSERT_GT(at, 0);
        inside = at + 2;
        const int after = ix.index()->getLastFrame() - 20;
        for (int n : {0, 1, 13, at - 1, after, at - 30}) EXPECT_EQ(hn.getPictureLocation(n).position(), ix.index()->getPictureLocation(n).position()) << n;
    }
    const std::string message =
        path + " cannot be navigated by its time stamps; an index file was written, run the task again.";
    {
        Pushed pushed;
        EXPECT_EQ(hn.getGOPPtr(inside), nullptr);
        EXPECT_TRUE(pushed.hasError(message, "Its pictures repeat fields (3:2 pulldown)."));
    }
    {
        Pushed pushed;
        EXPECT_TRUE(hn.getPictureLocation(0).isNull());
        EXPECT_EQ(hn.getGOPFrameAtOffset(0), -1);
        EXPECT_TRUE(pushed.hasError(message));
    }
    Pushed pushed;
    Opened again = openNav(path, 0);
    EXPECT_EQ(again.nav.getKind(), QKZ_NAV_INDEX);
    EXPECT_TRUE(pushed.errors().empty());
    // A picture lookup that reads the patched GOP only up to its picture still sees the
    // repeated fields.
    const std::string other = copyFixture("hot_rffmid.mpg", "other.mpg");
    Opened o2 = openNav(other, 2);
    ASSERT_EQ(o2.nav.getKind(), QKZ_NAV_HOT);
    {
        Pushed pushed2;
        EXPECT_TRUE(o2.nav->getPictureLocation(inside).isNull());
        EXPECT_TRUE(pushed2.hasError(other + " cannot be navigated by its time stamps; an index file was written, "
                                             "run the task again.",
                                     "Its pictures repeat fields (3:2 pulldown)."));
    }
}

// Estimates forced off by a fifth either way still reach the index navigator's answers.
TEST_F(HotNav, ForcedEstimates) {
    double bytes = 0, frames = 0;
    {
        Opened o = openNav(copyFixture("vb_long.mpg"), 2);
        ASSERT_NE(hot(o), nullptr);
        bytes = hot(o)->getBytesPerFrame();
        frames = hot(o)->getEstimatedFrames();
        EXPECT_NEAR(frames, 500.0, 1.0);
    }
    for (double scale : {0.8, 1.25}) {
        SCOPED_TRACE(scale);
        const std::string path = copyFixture("vb_long.mpg");
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
        props.makeEntry("hotnav_bytes_per_videoframe", QKZ_Property::fromDouble(bytes * scale));
        props.makeEntry("hotnav_estimated_nframes", QKZ_Property::fromDouble(frames * scale));
        {
            Opened o = openNav(path, 2);
            ASSERT_NE(hot(o), nullptr);
            EXPECT_DOUBLE_EQ(hot(o)->getEstimatedFrames(), frames * scale);
        }
        expectAgreement(path);
    }
}

TEST_F(HotNav, Refusals) {
    {
        // The first GOP comes before the first sequence header: the search goes on to it.
        Pushed pushed;
        Opened o = openNav(copyFixture("hot_gopfirst.ts"), 2);
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_HOT);
        EXPECT_TRUE(pushed.errors().empty());
        EXPECT_FALSE(o.nav->getPictureLocation(50).isNull());
    }
    {
        const std::string path = copyFixture("hot_noseq.ts");
        Pushed pushed;
        Opened o = openNav(path, 0);
        EXPECT_FALSE(o.nav.isValid());
        EXPECT_TRUE(pushed.hasError(path + " does not contain proper MPEG video."));
    }
    {
        Pushed pushed;
        QKZ_HotNavigator n(nullptr, nullptr);
        EXPECT_TRUE(pushed.hasError("Video is null."));
    }
}

// A forward jump of the time stamps between two clips joined by cat (each clip's GOP time codes
// start again): the opening probe holds the time codes against the stamps and refuses, so the
// automatic choice numbers the pictures by count, also beyond the jump.
TEST_F(HotNav, ForwardJumpIsNumberedByCount) {
    const std::string path = copyFixture("hot_jf.ts");
    const std::vector<int64_t> pts = factNumbers("hot_jf.ts.frame_pts.txt");
    ASSERT_EQ(pts.size(), 100u);
    ASSERT_GT((pts[50] - pts[49]) / 3600, 150);
    {
        Pushed pushed;
        Opened o = openNav(path, 2);
        EXPECT_FALSE(o.nav.isValid());
        ASSERT_FALSE(pushed.errors().empty());
        EXPECT_EQ(pushed.errors().back().detail.rfind("Its time stamps jump against its GOP time codes", 0), 0u)
            << pushed.errors().back().detail;
    }
    Pushed pushed;
    Opened o = openNav(path, 0);
    EXPECT_TRUE(pushed.errors().empty());
    ASSERT_EQ(o.nav.getKind(), QKZ_NAV_INDEX);
    EXPECT_EQ(o.nav->getLastFrame(), 99);
    EXPECT_FALSE(o.nav->getPictureLocation(80).isNull());
}

// What lookups cost: a second lookup in the GOP just read reads nothing, a far target on a
// variable-rate stream is re-estimated instead of walked, random lookups read a few GOPs, and
// a second navigator of the file opens from the stored facts.
TEST_F(HotNav, Reads) {
    {
        const std::string path = copyFixture("vb_ps.mpg");
        Opened o = openNav(path, 2);
        ASSERT_NE(hot(o), nullptr);
        const QKZ_GOP* g = o.nav->getGOPPtr(40);
        ASSERT_NE(g, nullptr);
        const int first = g->number, last = g->subNumber;
        const uint64_t reads = QKZ_FileFiller::readCount();
        const int gops = hot(o)->getGOPReads();
        for (int n = first; n <= last; ++n) {
            EXPECT_EQ(o.nav->getGOPPtr(n), g);
            EXPECT_FALSE(o.nav->getPictureLocation(n).isNull());
        }
        EXPECT_EQ(QKZ_FileFiller::readCount(), reads);
        EXPECT_EQ(hot(o)->getGOPReads(), gops);
        // The next opening finds the headers and estimates stored.
        const uint64_t before = QKZ_FileFiller::readCount();
        Opened again = openNav(path, 2);
        ASSERT_NE(hot(again), nullptr);
        EXPECT_EQ(hot(again)->getEstimatedFrames(), hot(o)->getEstimatedFrames());
        EXPECT_LE(QKZ_FileFiller::readCount() - before, 40u);
    }
    {
        const std::string path = copyFixture("hot_vbr.ts");
        Opened ix = openNav(path, 1);
        Opened o = openNav(path, 2);
        ASSERT_NE(hot(o), nullptr);
        ASSERT_NE(o.nav->getGOPPtr(2), nullptr);
        // 33 GOPs of 12 frames: frame 390 lies 32 GOPs on.
        const int gops = hot(o)->getGOPReads();
        const QKZ_GOP* g = o.nav->getGOPPtr(390);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->offset, ix.index()->getGOPPtr(390)->offset);
        EXPECT_LE(hot(o)->getGOPReads() - gops, 5);
    }
    {
        // Picture lookups alone, frame after frame through a GOP: the first reads the GOP up to
        // its picture, the next one reads it whole, the rest read nothing.
        const std::string path = copyFixture("vb_long.mpg");
        Opened ix = openNav(path, 1);
        Opened o = openNav(path, 2);
        ASSERT_NE(hot(o), nullptr);
        const QKZ_GOP* want = ix.index()->getGOPPtr(200);
        ASSERT_NE(want, nullptr);
        const int gops = hot(o)->getGOPReads();
        for (int n = want->number; n <= want->subNumber; ++n)
            ASSERT_EQ(o.nav->getPictureLocation(n), ix.index()->getPictureLocation(n)) << n;
        EXPECT_LE(hot(o)->getGOPReads() - gops, 3);
    }
    // Random lookups: a few GOPs each on the mean.
    struct Case {
        const char* name;
        double gops;
    } cases[] = {{"vb_long.mpg", 3.0}, {"vb_ts.ts", 3.0}, {"hot_vbr.ts", 6.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = copyFixture(k.name);
        Opened o = openNav(path, 2);
        ASSERT_NE(hot(o), nullptr);
        const int last = o.nav->getLastFrame();
        const int gops = hot(o)->getGOPReads();
        uint32_t x = 12345;
        const int lookups = 60;
        for (int i = 0; i < lookups; ++i) {
            x = x * 1103515245u + 12345u;
            const int n = int((x >> 8) % uint32_t(last + 1));
            ASSERT_FALSE(o.nav->getPictureLocation(n).isNull()) << n;
        }
        EXPECT_LE(double(hot(o)->getGOPReads() - gops) / lookups, k.gops);
    }
}

// A list of cuts opens a navigator on the same file for every cut. The later ones take the
// GOPs the first one's opening probe read instead of reading them again, and answer alike; a
// file changed since (another modification time) is probed again, and so is another file.
TEST_F(HotNav, LaterOpeningsTakeTheProbe) {
    for (const char* name : {"vb_long.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = copyFixture(name);
        Opened ix = openNav(path, 1);
        ASSERT_NE(ix.index(), nullptr);
        Opened first = openNav(path, 2);
        ASSERT_NE(hot(first), nullptr);
        EXPECT_GE(hot(first)->getGOPReads(), 3);
        Opened second = openNav(path, 2);
        ASSERT_NE(hot(second), nullptr);
        ASSERT_NE(hot(second), hot(first));
        EXPECT_EQ(hot(second)->getGOPReads(), 0);
        const int last = ix.index()->getLastFrame();
        ASSERT_GT(last, 24);
        for (int n : {0, 1, last / 4, last / 2 + 3, 3 * last / 4, last - 1, last}) {
            SCOPED_TRACE(n);
            ASSERT_EQ(second.nav->getPictureLocation(n), ix.index()->getPictureLocation(n));
            const QKZ_GOP* got = second.nav->getGOPPtr(n);
            const QKZ_GOP* want = ix.index()->getGOPPtr(n);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->number, want->number);
            ASSERT_EQ(got->subNumber, want->subNumber);
            ASSERT_EQ(got->offset, want->offset);
        }
        // The same bytes with another modification time.
        {
            const int fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        }
        Opened changed = openNav(path, 2);
        ASSERT_NE(hot(changed), nullptr);
        EXPECT_GE(hot(changed)->getGOPReads(), 3);
        const std::string other = copyFixture(name, "other" + std::string(std::strrchr(name, '.')));
        Opened elsewhere = openNav(other, 2);
        ASSERT_NE(hot(elsewhere), nullptr);
        EXPECT_GE(hot(elsewhere)->getGOPReads(), 3);
    }
}

// What random lookups read from the file (the file filler's byte counter), on the mean of a
// fresh navigator's lookups: at most three GOPs and one 64,000-byte window on constant-rate
// material, at most six GOPs on a stream whose rate changes tenfold every four seconds. A GOP
// is the file's bytes over its GOP count (the index navigator's).
TEST_F(HotNav, BytesReadPerLookup) {
    struct Case {
        const char* name;
        double gops, windows;
    } cases[] = {{"vb_long.mpg", 3.0, 1.0}, {"vb_ts.ts", 3.0, 1.0}, {"hot_vbr.ts", 6.0, 0.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = copyFixture(k.name);
        Opened ix = openNav(path, 1);
        ASSERT_NE(ix.index(), nullptr);
        const int gopCount = ix.index()->gops().count();
        ASSERT_GT(gopCount, 5);
        const double gopBytes = double(std::filesystem::file_size(path)) / gopCount;
        Opened o = openNav(path, 2);
        ASSERT_NE(hot(o), nullptr);
        const int last = o.nav->getLastFrame();
        uint32_t x = 777;
        const int lookups = 100;
        const uint64_t before = QKZ_FileFiller::bytesRead();
        for (int i = 0; i < lookups; ++i) {
            x = x * 1103515245u + 12345u;
            const int n = int((x >> 8) % uint32_t(last + 1));
            ASSERT_EQ(o.nav->getPictureLocation(n), ix.index()->getPictureLocation(n)) << n;
        }
        const double mean = double(QKZ_FileFiller::bytesRead() - before) / lookups;
        EXPECT_LE(mean, k.gops * gopBytes + k.windows * 64000.0);
        std::printf("%s: %.0f bytes per lookup, %.0f bytes per GOP\n", k.name, mean, gopBytes);
    }
}

// A file that grows by more than a sixteenth raises the estimate in proportion, and frames of
// the new part agree with the index navigator of the whole file.
TEST_F(HotNav, Growth) {
    const Bytes whole = vantro::test::readFixture("vb_long.mpg");
    const size_t cut = whole.size() * 6 / 10 / 2048 * 2048;
    const std::string path = writeSource("grow.mpg", Bytes(whole.begin(), whole.begin() + long(cut)));
    Opened o = openNav(path, 2);
    ASSERT_NE(hot(o), nullptr);
    const double before = hot(o)->getEstimatedFrames();
    ASSERT_GT(before, 200.0);
    ASSERT_NE(o.nav->getGOPPtr(10), nullptr);
    {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(whole.data() + cut, 1, whole.size() - cut, f), whole.size() - cut);
        std::fclose(f);
    }
    Opened ix = openNav(copyFixture("vb_long.mpg"), 1);
    for (int n : {480, 350, 499, 20}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(o.nav->getPictureLocation(n), ix.index()->getPictureLocation(n));
    }
    EXPECT_NEAR(hot(o)->getEstimatedFrames(), before * double(whole.size()) / double(cut), 2.0);
}

// A recording that lost one transport packet holding the GOP header and the header of the I
// picture at frame 45 (its slices after them arrived): the reader makes those headers again, and
// both navigators find the GOP of frames 43-57 there, its I picture 45 right behind its header,
// and number the pictures around it alike.
TEST_F(HotNav, AgreeOnAGOPWhoseHeadersWereMadeAgain) {
    const std::string path = copyFixture("jn_ntsc15_drop.ts");
    Opened index = openNav(path, 1);
    ASSERT_NE(index.index(), nullptr);
    Opened h = openNav(path, 2);
    ASSERT_NE(hot(h), nullptr);
    QKZ_Navigator& hn = *h.nav.getNavigator();
    QKZ_IndexNavigator& ix = *index.index();
    for (int n = 28; n <= 72; ++n) {
        SCOPED_TRACE(n);
        const QKZ_GOP* want = ix.getGOPPtr(n);
        ASSERT_NE(want, nullptr);
        const int number = want->number, subNumber = want->subNumber;
        const QKZ_Offset offset = want->offset;
        const QKZ_GOP* got = hn.getGOPPtr(n);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->number, number);
        EXPECT_EQ(got->subNumber, subNumber);
        EXPECT_EQ(got->offset, offset);
        EXPECT_EQ(hn.getPictureLocation(n), ix.getPictureLocation(n));
    }
    const QKZ_GOP* made = ix.getGOPPtr(45);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->number, 43);
    EXPECT_EQ(made->subNumber, 57);
    EXPECT_EQ(ix.getPictureLocation(45).position(), made->offset.position() + 8);
}
