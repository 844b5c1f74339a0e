// The video frame decoder over elementary, program and transport streams: every frame by
// number, one after another and in a shuffled order, against ffmpeg's decoding of the same
// file; what each request decodes; the pool of pictures; the failures.
#include "decode/mpeg/navigate/frame_decoder_support.h"

#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

using namespace fd_test;

// ---- the pool ----

struct Item : QKZ_CacheItem {
    int recycled = 0;
    void recycle() override { ++recycled; }
};

TEST(PictureCache, TakingReleasingAndGrowing) {
    {  // four pinned takes from 3 items in 1 block: a second block, the fourth item from it
        QKZ_Cache<Item> pool(3, 1);
        std::vector<Item*> taken;
        for (int i = 0; i < 4; ++i) {
            Item* it = pool.getFreeItem();
            ASSERT_NE(it, nullptr);
            it->useCount = 1;
            it->key = i;
            taken.push_back(it);
        }
        EXPECT_EQ(pool.blockCount(), 2);
        EXPECT_EQ(pool.itemCount(), 6);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[size_t(i)], pool.item(0, i));  // addresses kept
        EXPECT_EQ(taken[3], pool.item(1, 0));
    }
    {  // free items come in list order, each moving to the back
        QKZ_Cache<Item> pool(3, 1);
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 0));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 1));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 2));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 0));
        EXPECT_EQ(pool.item(0, 0)->recycled, 2);
    }
    {  // a keyed unpinned item is reused only when no free item is left; a pinned one never
        QKZ_Cache<Item> pool(3, 1);
        Item* a = pool.getFreeItem();
        a->key = 7;
        Item* b = pool.getFreeItem();
        b->key = 8;
        b->useCount = 1;
        Item* c = pool.getFreeItem();
        EXPECT_EQ(c, pool.item(0, 2));
        c->key = 9;
        Item* d = pool.getFreeItem();  // a (keyed, unpinned, taken longest ago) is evicted
        EXPECT_EQ(d, a);
        EXPECT_EQ(d->key, -1);
        EXPECT_EQ(pool.blockCount(), 1);
    }
    {  // releasing a foreign item changes nothing; releasing an own one frees it
        QKZ_Cache<Item> pool(2, 1);
        Item foreign;
        foreign.key = 5;
        foreign.useCount = 2;
        pool.releaseItem(&foreign);
        EXPECT_EQ(foreign.key, 5);
        EXPECT_EQ(foreign.useCount, 2);
        EXPECT_EQ(foreign.recycled, 0);
        Item* a = pool.getFreeItem();
        a->key = 3;
        a->useCount = 1;
        pool.releaseItem(a);
        EXPECT_EQ(a->key, -1);
        EXPECT_EQ(a->useCount, 0);
        EXPECT_EQ(pool.getUseOrder().back(), a);
    }
}

// ---- pixels against ffmpeg ----

class FrameDecoder : public nav_test::NavTest {};

struct PixelCase {
    const char* name;
    const char* pixfmt;
    bool byPts;  // program and transport streams: ffmpeg's frames matched by time stamp
};

// Our frame number of each ffmpeg frame: display order for elementary streams; in the
// containers by time stamp, counted in frame periods from the first I picture on both sides
// (ffmpeg leaves out the leading B pictures of an open first GOP), wrap-corrected.
std::vector<int> ourFrameNumbers(const Oracle& o, bool byPts, QKZ_VidBSDecoder& dec) {
    std::vector<int> out;
    int ourFirstI = -1;
    long long ffFirstI = kNoPts;
    if (byPts) {
        for (int n = 0; n < 64 && ourFirstI < 0; ++n) {
            const CachedPicture* p = dec.getPicture(n, true);
            if (p && p->picture_coding_type == 1) ourFirstI = n;
        }
        for (size_t i = 0; i < o.types.size() && ffFirstI == kNoPts; ++i)
            if (o.types[i] == 'I') ffFirstI = o.pts[i];
    }
    for (size_t i = 0; i < o.frames.size(); ++i) {
        if (!byPts) {
            out.push_back(int(i));
            continue;
        }
        const long long pts = i < o.pts.size() ? o.pts[i] : kNoPts;
        long long diff = (pts - ffFirstI) & ((1LL << 33) - 1);
        if (diff >= (1LL << 32)) diff -= 1LL << 33;
        const double n = ourFirstI + double(diff) / double(dec.framePeriod);
        out.push_back(pts == kNoPts || ourFirstI < 0 || ffFirstI == kNoPts ? -1 : int(std::lround(n)));
    }
    return out;
}

TEST_F(FrameDecoder, EveryFrameInEveryOrderMatchesFfmpeg) {
    const PixelCase cases[] = {
        {"vb_es.m2v", "yuv420p", false},     {"vb_ps.mpg", "yuv420p", true},  {"vb_ts.ts", "yuv420p", true},
        {"dec_m1.m1v", "yuv420p", false},    {"dec_m2_422.m2v", "yuv422p", false},
        {"dec_prog.m2v", "yuv420p", false},  {"vb_open.mpg", "yuv420p", true}, {"ts_wrap.ts", "yuv420p", true},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int errors = qkzErrors().size();
        const std::string path = copyFixture(c.name);
        Opened o = openDecoder(path);
        ASSERT_TRUE(o.dec->isValid());
        const int last = o.lastFrame();
        ASSERT_GT(last, 0);

        // one after another from frame 0
        std::vector<Bytes> seq;
        CachedYbrImage y = o.dec->getYbrImage(0);
        int w = 0, h = 0, chroma = 1;
        for (int n = 0; n <= last; ++n) {
            if (n > 0) y = o.dec->getNextYbrImage(1);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_EQ(o.dec->getCurrent(), n);
            seq.push_back(visible(*y.image));
            w = y.image->width, h = y.image->height, chroma = y.image->chromaFormat;
        }
        EXPECT_EQ(o.dec->picturesParsed(), o.dec->picturesDecoded());
        EXPECT_EQ(o.dec->picturesDecoded(), last + 1) << "every picture decoded once";
        EXPECT_EQ(o.dec->gopWalks(), 1);
        EXPECT_EQ(o.dec->getPictureCache().itemCount(), 10);

        // ffmpeg
        const Oracle ff = ffmpegFrames(path, c.pixfmt, visibleSize(w, h, chroma));
        ASSERT_FALSE(ff.frames.empty());
        Opened probe = openDecoder(path);
        const std::vector<int> ours = ourFrameNumbers(ff, c.byPts, *probe.dec);
        int compared = 0, unmatched = 0;
        for (size_t i = 0; i < ff.frames.size(); ++i) {
            const int n = ours[i];
            if (n < 0 || n > last) {
                EXPECT_TRUE(c.byPts && ff.pts[i] == kNoPts) << "ffmpeg frame " << i << " matches frame " << n;
                ++unmatched;
                continue;
            }
            ++compared;
            EXPECT_GE(worstPsnr(seq[size_t(n)], ff.frames[i], w, h, chroma), 45.0) << "frame " << n;
        }
        // ffmpeg leaves out the leading B pictures of an open first GOP
        EXPECT_GE(compared + unmatched + 2, last + 1);

        // a shuffled order on a new decoder, then a seeded mix of both
        Opened r = openDecoder(path);
        std::vector<int> order(size_t(last) + 1);
        for (int n = 0; n <= last; ++n) order[size_t(n)] = n;
        std::mt19937 rng(20);
        std::shuffle(order.begin(), order.end(), rng);
        for (int n : order) {
            const CachedYbrImage ri = r.dec->getYbrImage(n);
            ASSERT_NE(ri.image, nullptr) << "frame " << n;
            EXPECT_EQ(r.dec->getCurrent(), n);
            EXPECT_TRUE(visible(*ri.image) == seq[size_t(n)]) << "random frame " << n;
        }
        EXPECT_EQ(r.dec->picturesParsed(), r.dec->picturesDecoded());
        EXPECT_EQ(r.dec->getPictureCache().itemCount(), 10);
        for (int i = 0; i < 60; ++i) {
            CachedYbrImage mi;
            int want;
            if (rng() % 3 == 0 || r.dec->getCurrent() >= last) {
                want = int(rng() % uint32_t(last + 1));
                mi = r.dec->getYbrImage(want);
            } else {
                want = r.dec->getCurrent() + 1;
                mi = r.dec->getNextYbrImage(1);
            }
            ASSERT_NE(mi.image, nullptr) << "mixed frame " << want;
            EXPECT_TRUE(visible(*mi.image) == seq[size_t(want)]) << "mixed frame " << want;
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}

}  // namespace
