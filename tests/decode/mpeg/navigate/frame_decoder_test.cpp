// The video frame decoder over elementary, program and transport streams: every frame by
// number, one after another and in a shuffled order, against ffmpeg's decoding of the same
// file; what each request decodes; the pool of pictures; the failures.
#include "decode/mpeg/navigate/frame_decoder_support.h"

#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace {

using namespace fd_test;

// ---- the pool ----

struct Item : QKZ_CacheItem {
    // Counts how often the pool resets this item, so the tests can tell a reset item from one that
    // was left alone.
    int recycled = 0;
    void recycle() override { ++recycled; }
};

// Each scope builds its own pool, since the checks depend on which items earlier takes used and in
// what order. The constructor takes the items per block and the number of blocks: (3, 1) starts
// with 3 items, and growth adds a further block of 3.
TEST(PictureCache, TakingReleasingAndGrowing) {
    {  // four pinned takes from 3 items in 1 block: a second block, the fourth item from it
        QKZ_Cache<Item> pool(3, 1);
        std::vector<Item*> taken;
        for (int i = 0; i < 4; ++i) {
            Item* it = pool.getFreeItem();
            ASSERT_NE(it, nullptr);
            // A use count above zero pins the item. Without the pins the fourth take would reuse
            // one of the first three instead of making the pool grow.
            it->useCount = 1;
            it->key = i;
            taken.push_back(it);
        }
        // Two blocks of 3 items give the 6 below. Growth comes in whole blocks, so one extra take
        // adds three items.
        EXPECT_EQ(pool.blockCount(), 2);
        EXPECT_EQ(pool.itemCount(), 6);
        // Pointers handed out before the growth must stay valid, because holders of pinned items
        // keep using them while the pool adds a block.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[size_t(i)], pool.item(0, i));  // addresses kept
        EXPECT_EQ(taken[3], pool.item(1, 0));
    }
    {  // free items come in list order, each moving to the back
        QKZ_Cache<Item> pool(3, 1);
        // The items taken here get neither key nor pin, so they stay free and the takes simply go
        // round: 0, 1, 2 and then 0 again.
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 0));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 1));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 2));
        EXPECT_EQ(pool.getFreeItem(), pool.item(0, 0));
        // The first and the fourth take returned this item, and each take resets it once before
        // handing it out, hence 2.
        EXPECT_EQ(pool.item(0, 0)->recycled, 2);
    }
    {  // a keyed unpinned item is reused only when no free item is left; a pinned one never
        QKZ_Cache<Item> pool(3, 1);
        // At the fourth take all three items carry a key and the second is pinned too. That leaves
        // a (key 7) and c (key 9) as candidates, and a was taken earlier, so a is the one given
        // up.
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
        // The old key is cleared before the item is handed out, so a search for 7 cannot find an
        // item that is about to hold something else.
        EXPECT_EQ(d->key, -1);
        // Giving up a keyed item is preferred to growing. The pool grows when the pins leave
        // nothing to reuse, as in the first scope.
        EXPECT_EQ(pool.blockCount(), 1);
    }
    {  // releasing a foreign item changes nothing; releasing an own one frees it
        QKZ_Cache<Item> pool(2, 1);
        // This item lies outside the pool's blocks. Key, pin count and reset counter are all
        // compared, so a release that resets first and looks for the owner afterwards would fail.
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
        // The released item sits at the back of the use order, so the other item of this pool is
        // handed out before it.
        EXPECT_EQ(pool.getUseOrder().back(), a);
    }
}

// ---- pixels against ffmpeg ----

class FrameDecoder : public nav_test::NavTest {};

struct PixelCase {
    const char* name;
    const char* pixfmt;
    bool byPts;    // program and transport streams: ffmpeg's frames matched by time stamp
    int mode = 1;  // navigator mode: 1 index, 0 automatic (no index file: hot), 2 hot
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name << " mode " << c.mode; }

// Our frame number of each ffmpeg frame: display order for elementary streams; in the
// containers by time stamp, counted in frame periods from the first I picture on both sides
// (ffmpeg leaves out the leading B pictures of an open first GOP), wrap-corrected.
std::vector<int> ourFrameNumbers(const Oracle& o, bool byPts, QKZ_VidBSDecoder& dec) {
    std::vector<int> out;
    int ourFirstI = -1;
    long long ffFirstI = kNoPts;
    if (byPts) {
        // Reads headers alone, and gives up after 64 frames. ourFirstI then stays -1 and every
        // frame comes out as unmatched.
        for (int n = 0; n < 64 && ourFirstI < 0; ++n) {
            const CachedPicture* p = dec.getPicture(n, true);
            if (p && p->picture_coding_type == 1) ourFirstI = n;
        }
        // types and pts are filled together from the same ffprobe lines, so index i means the same
        // frame in both.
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
        // Rounding to the nearest frame absorbs small deviations of the stamps from whole frame
        // periods. The result is discarded when either origin or the frame's own stamp is missing.
        out.push_back(pts == kNoPts || ourFirstI < 0 || ffFirstI == kNoPts ? -1 : int(std::lround(n)));
    }
    return out;
}

// Rows that leave out the last value run in mode 1. A fixture may appear several times as long as
// its mode differs, because the test name is built from those two fields.
const PixelCase kPixelCases[] = {
    {"vb_es.m2v", "yuv420p", false},    {"vb_ps.mpg", "yuv420p", true},   {"vb_ts.ts", "yuv420p", true},
    {"dec_m1.m1v", "yuv420p", false},   {"dec_m2_422.m2v", "yuv422p", false},
    {"dec_prog.m2v", "yuv420p", false}, {"vb_open.mpg", "yuv420p", true}, {"ts_wrap.ts", "yuv420p", true},
    {"dec_m2.m2v", "yuv420p", false},
    // Program and transport streams again through navigators that read no index file.
    {"vb_ps.mpg", "yuv420p", true, 0},  {"vb_ts.ts", "yuv420p", true, 0},  {"vb_open.mpg", "yuv420p", true, 0},
    {"ts_wrap.ts", "yuv420p", true, 0}, {"vb_ps.mpg", "yuv420p", true, 2}, {"vb_ts.ts", "yuv420p", true, 2},
    {"vb_open.mpg", "yuv420p", true, 2}, {"ts_wrap.ts", "yuv420p", true, 2},
    // The first GOP comes before the first sequence header: its pictures are frames too.
    {"hot_gopfirst.ts", "yuv420p", true, 1}, {"hot_gopfirst.ts", "yuv420p", true, 2},
};

class FrameDecoderPixels : public nav_test::NavTest, public ::testing::WithParamInterface<PixelCase> {};

INSTANTIATE_TEST_SUITE_P(Streams, FrameDecoderPixels, ::testing::ValuesIn(kPixelCases),
                         [](const ::testing::TestParamInfo<PixelCase>& info) {
                             std::string n = info.param.name;
                             // GoogleTest demands unique names within a suite, so repeated
                             // fixtures need the mode in theirs: vb_ps.mpg gives vb_ps_mpg in mode
                             // 1 and vb_ps_mpg_mode2 in mode 2.
                             if (info.param.mode != 1) n += "_mode" + std::to_string(info.param.mode);
                             // Test names may hold letters, digits and underscores, so the dot of
                             // the file name has to be replaced.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The pass from frame 0 onwards is kept in seq and judged against ffmpeg with some tolerance. The
// shuffled and mixed passes are then compared with seq byte for byte, so an order-dependent
// difference shows up even when it is too small for the ffmpeg comparison.
TEST_P(FrameDecoderPixels, EveryFrameInEveryOrderMatchesFfmpeg) {
    {
        const PixelCase& c = GetParam();
        const int errors = qkzErrors().size();
        const std::string path = copyFixture(c.name);
        Opened o = openDecoder(path, c.mode);
        ASSERT_TRUE(o.dec->isValid());
        // Guards the case table: if automatic mode chose another kind of navigator here, these
        // rows would no longer test the one they are meant for.
        if (c.mode != 1) {
            ASSERT_EQ(o.nav.nav.getKind(), QKZ_NAV_HOT);
        }
        const int last = o.lastFrame();
        ASSERT_GT(last, 0);

        // one after another from frame 0
        std::vector<Bytes> seq;
        // Asking for frame 0 by number sets the current position, from which getNextYbrImage(1)
        // steps on in the loop.
        CachedYbrImage y = o.dec->getYbrImage(0);
        // These end up with the values of the last image and later tell ffmpegFrames where to
        // split the raw output, so the streams of this suite must keep one size throughout. For
        // 352x288 in 4:2:0 a frame takes 101376 + 2 * 25344 = 152064 bytes.
        int w = 0, h = 0, chroma = 1;
        for (int n = 0; n <= last; ++n) {
            if (n > 0) y = o.dec->getNextYbrImage(1);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_EQ(o.dec->getCurrent(), n);
            // The pixels are copied at once because the image belongs to a pool of 10 pictures and
            // is overwritten as decoding goes on.
            seq.push_back(visible(*y.image));
            w = y.image->width, h = y.image->height, chroma = y.image->chromaFormat;
        }
        // Equal counts mean that no picture had its slice data parsed without also being decoded.
        EXPECT_EQ(o.dec->picturesParsed(), o.dec->picturesDecoded());
        EXPECT_EQ(o.dec->picturesDecoded(), last + 1) << "every picture decoded once";
        // One walk serves the whole pass: stepping forward carries on from the current place
        // instead of searching a GOP again.
        EXPECT_EQ(o.dec->gopWalks(), 1);
        // The pool still has the 10 items it was opened with. A pin left behind by a request would
        // sooner or later force it to grow.
        EXPECT_EQ(o.dec->getPictureCache().itemCount(), 10);

        // ffmpeg
        const Oracle ff = ffmpegFrames(path, c.pixfmt, visibleSize(w, h, chroma));
        ASSERT_FALSE(ff.frames.empty());
        Opened probe = openDecoder(path, c.mode);
        const std::vector<int> ours = ourFrameNumbers(ff, c.byPts, *probe.dec);
        int compared = 0, unmatched = 0;
        for (size_t i = 0; i < ff.frames.size(); ++i) {
            const int n = ours[i];
            // An ffmpeg frame without a partner is accepted in a container when it has no time
            // stamp. In an elementary stream, or with a stamp that leads outside our range, it
            // counts as a failure.
            if (n < 0 || n > last) {
                EXPECT_TRUE(c.byPts && ff.pts[i] == kNoPts) << "ffmpeg frame " << i << " matches frame " << n;
                ++unmatched;
                continue;
            }
            ++compared;
            // Decoders may round the inverse transform differently, so equality is not asked for.
            // 45 dB corresponds to a mean squared error of about 2 in the worst plane. Buffers of
            // different size give -1 and fail here too.
            EXPECT_GE(worstPsnr(seq[size_t(n)], ff.frames[i], w, h, chroma), 45.0) << "frame " << n;
        }
        // ffmpeg leaves out the leading B pictures of an open first GOP
        EXPECT_GE(compared + unmatched + 2, last + 1);

        // a shuffled order on a new decoder, then a seeded mix of both
        Opened r = openDecoder(path, c.mode);
        std::vector<int> order(size_t(last) + 1);
        for (int n = 0; n <= last; ++n) order[size_t(n)] = n;
        std::mt19937 rng(20);
        std::shuffle(order.begin(), order.end(), rng);
        for (int n : order) {
            const CachedYbrImage ri = r.dec->getYbrImage(n);
            ASSERT_NE(ri.image, nullptr) << "frame " << n;
            EXPECT_EQ(r.dec->getCurrent(), n);
            // The same decoder code must give identical bytes by whatever path a frame is reached,
            // so there is no tolerance here.
            EXPECT_TRUE(visible(*ri.image) == seq[size_t(n)]) << "random frame " << n;
        }
        EXPECT_EQ(r.dec->picturesParsed(), r.dec->picturesDecoded());
        EXPECT_EQ(r.dec->getPictureCache().itemCount(), 10);
        // The mix carries on with the decoder of the shuffled pass, so its pool starts out holding
        // pictures from scattered places.
        for (int i = 0; i < 60; ++i) {
            CachedYbrImage mi;
            int want;
            // At the last frame there is nothing to step to, so the request has to go by number.
            // Otherwise about one request in three is a jump.
            if (rng() % 3 == 0 || r.dec->getCurrent() >= last) {
                want = int(rng() % uint32_t(last + 1));
                mi = r.dec->getYbrImage(want);
            } else {
                // The expected number is worked out before the call, because the step itself moves
                // the current frame.
                want = r.dec->getCurrent() + 1;
                mi = r.dec->getNextYbrImage(1);
            }
            ASSERT_NE(mi.image, nullptr) << "mixed frame " << want;
            EXPECT_TRUE(visible(*mi.image) == seq[size_t(want)]) << "mixed frame " << want;
        }
        // No request may have pushed a record, even though all of them gave an image. Truncating
        // afterwards keeps the records of a failed case out of the next one.
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}


// Display-order picture types of a fixture from its ffprobe facts.
// (ffprobe's csv lines: "I," or "pts,I," with N/A for a missing time stamp.)
std::string typesOf(const std::string& factsFile) {
    // Builds one letter per frame, so the index into the result is the display number. The first
    // field that is exactly I, P or B counts, which skips stamps and N/A: "3600,P," adds P. A line
    // without such a field adds nothing and would shift the frames after it.
    std::string out;
    for (const std::string& line : vantro::test::readFixtureLines(factsFile)) {
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');)
            if (f == "I" || f == "P" || f == "B") {
                out += f;
                break;
            }
    }
    return out;
}

// What a fresh decoder must decode for display frame n: the I and P pictures from the nearest
// I picture at or before n up to n (a B picture: up to the next reference), plus n when it is a
// B picture.
int expectedDecodes(const std::string& types, int n) {
    // Take the types IBBPBBP. Frame 4 is a B picture: i goes back to 0, end moves on to the P at
    // 6, and the references 0, 3 and 6 plus the picture itself make 4. Frame 3 needs 0 and 3,
    // which makes 2.
    int i = n;
    while (i > 0 && types[size_t(i)] != 'I') --i;
    int end = n;
    if (types[size_t(n)] == 'B')
        while (end + 1 < int(types.size()) && types[size_t(end)] == 'B') ++end;
    // The loop below counts references and skips B pictures, so the requested B picture is added
    // here. The other B pictures on the way are not needed, as nothing predicts from them.
    int count = types[size_t(n)] == 'B' ? 1 : 0;
    for (int k = i; k <= end; ++k)
        if (types[size_t(k)] != 'B') ++count;
    return count;
}

TEST_F(FrameDecoder, LongGopsStayInThePoolAndDecodeWhatEachFrameNeeds) {
    for (const char* name : {"fd_long.m2v", "fd_ipp.m2v"}) {
        SCOPED_TRACE(name);
        const int errors = qkzErrors().size();
        const std::string path = copyFixture(name);
        const std::string types = typesOf(std::string(name) + ".frames.txt");
        Opened o = openDecoder(path);
        const int last = o.lastFrame();
        ASSERT_EQ(last + 1, int(types.size()));
        // the picture types, references of a reference frame and counts of fresh requests
        std::mt19937 rng(14);
        std::vector<int> sample;
        for (int k = 0; k < 12; ++k) sample.push_back(int(rng() % uint32_t(last + 1)));
        // The last frame is added by hand, since the random draw may miss it and it has no
        // following picture to stop at.
        sample.push_back(last);
        for (int n : sample) {
            // A new decoder for each sample starts with an empty pool and counters at zero;
            // otherwise references left from earlier samples would lower the count.
            Opened f = openDecoder(path);
            // This reads the header alone. The count checked after the image request shows that a
            // header request is not counted as a decode.
            const CachedPicture* h = f.dec->getPicture(n, true);
            ASSERT_NE(h, nullptr);
            // The coding type indexes the string: 1 is I, 2 is P and 3 is B. A type of 0 gives
            // '?', which the facts cannot contain, so it fails.
            EXPECT_EQ("?IPB"[h->picture_coding_type], types[size_t(n)]) << "frame " << n;
            const CachedYbrImage y = f.dec->getYbrImage(n);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_EQ(f.dec->picturesDecoded(), expectedDecodes(types, n)) << "frame " << n;
            EXPECT_EQ(f.dec->picturesParsed(), f.dec->picturesDecoded()) << "frame " << n;
            // The second request must be answered from the pool, so the counter has to stand
            // still.
            const int before = f.dec->picturesDecoded();
            f.dec->getYbrImage(n);
            EXPECT_EQ(f.dec->picturesDecoded(), before) << "asked again: frame " << n;
            EXPECT_EQ(f.dec->getPictureCache().itemCount(), 10);
        }
        // one decoder, a shuffled sample against ffmpeg
        const CachedYbrImage first = o.dec->getYbrImage(0);
        ASSERT_NE(first.image, nullptr);
        const int w = first.image->width, h = first.image->height;
        const Oracle ff = ffmpegFrames(path, "yuv420p", visibleSize(w, h, 1));
        ASSERT_EQ(int(ff.frames.size()), last + 1);
        std::vector<int> order(size_t(last) + 1);
        for (int n = 0; n <= last; ++n) order[size_t(n)] = n;
        std::shuffle(order.begin(), order.end(), rng);
        // At most 40 frames are decoded, taken from the front of the shuffled order, so they still
        // jump both ways across the stream.
        order.resize(std::min<size_t>(order.size(), 40));
        for (int n : order) {
            const CachedYbrImage y = o.dec->getYbrImage(n);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_GE(worstPsnr(visible(*y.image), ff.frames[size_t(n)], w, h, 1), 45.0) << "frame " << n;
            EXPECT_EQ(o.dec->getPictureCache().itemCount(), 10) << "frame " << n;
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}

// The last record pushed since `from`, or an empty one.
QKZ_ErrorRecord lastRecord(int from) {
    // `from` is the size of the error stack taken before the call under test. If nothing was
    // pushed since, an empty record is returned, so the caller's message check fails instead of
    // matching an older record.
    const std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
    if (int(all.size()) <= from) return QKZ_ErrorRecord();
    return all.back();
}

TEST_F(FrameDecoder, Failures) {
    const std::string path = copyFixture("vb_es.m2v");
    Opened o = openDecoder(path);
    const int last = o.lastFrame();
    struct Case {
        const char* what;
        // Pictures and images are both returned as plain pointers so that one table can hold all
        // the calls. The loop looks just at whether they are null.
        std::function<const void*(QKZ_VidBSDecoder&)> call;
        bool null;
        const char* message;  // null: no record
        const char* operation;
    };
    // The operation tells where a bad number is caught: -1 is turned down by getPicture itself,
    // while a number past the end is found in updateGOP, for pictures and images alike.
    const Case cases[] = {
        {"frame -1", [](QKZ_VidBSDecoder& d) { return (const void*)d.getPicture(-1, false); }, true,
         "Frame out of range.", "getPicture"},
        {"past the end", [last](QKZ_VidBSDecoder& d) { return (const void*)d.getPicture(last + 1, false); }, true,
         "Frame out of range.", "updateGOP"},
        {"image past the end", [last](QKZ_VidBSDecoder& d) { return (const void*)d.getYbrImage(last + 5).image; },
         true, "Frame out of range.", "updateGOP"},
        {"step 0, not cached", [](QKZ_VidBSDecoder& d) { return (const void*)d.getNextPicture(0, false); }, true,
         nullptr, nullptr},
        {"step 61", [](QKZ_VidBSDecoder& d) { d.getPicture(3, false); return (const void*)d.getNextPicture(61, false); },
         false, nullptr, nullptr},
        {"step -3", [](QKZ_VidBSDecoder& d) { d.getPicture(30, false); return (const void*)d.getNextPicture(-3, false); },
         false, nullptr, nullptr},
        {"previous I", [](QKZ_VidBSDecoder& d) { return (const void*)d.getPrevIPicture(29, true); }, false, nullptr,
         nullptr},
        {"next I", [](QKZ_VidBSDecoder& d) { return (const void*)d.getNextIPicture(13, false); }, false, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int errors = qkzErrors().size();
        // Each case gets its own decoder. "step 0, not cached" depends on this, as a picture left
        // by an earlier case could answer it.
        Opened f = openDecoder(path);
        const void* r = c.call(*f.dec);
        EXPECT_EQ(r == nullptr, c.null);
        if (c.message) {
            const QKZ_ErrorRecord rec = lastRecord(errors);
            EXPECT_EQ(rec.message, c.message);
            EXPECT_EQ(rec.className, "VidBSDecoder");
            EXPECT_EQ(rec.operation, c.operation);
        } else {
            EXPECT_TRUE(qkzErrors().sizeAtMost(errors)) << lastRecord(errors).message;
        }
        qkzErrors().truncate(errors);
    }
    // steps land on the frames getPicture gives
    {
        Opened f = openDecoder(path);
        f.dec->getPicture(3, false);
        // From frame 3 a step of 61 leads to 64, and from there a step of -3 leads to 61. Steps
        // count from the current frame, which each successful call moves.
        const CachedPicture* p = f.dec->getNextPicture(61, true);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->number, 64);
        p = f.dec->getNextPicture(-3, true);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->number, 61);
        EXPECT_EQ(f.dec->getCurrent(), 61);
        const std::string types = typesOf("vb_es.m2v.pict_types.txt");
        const CachedPicture* i = f.dec->getPrevIPicture(29, true);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->picture_coding_type, 1);
        EXPECT_LE(i->number, 29);
        for (int k = i->number + 1; k <= 29; ++k) EXPECT_NE(types.empty() ? 'x' : types[size_t(k)], 'I');
        i = f.dec->getNextIPicture(13, true);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->picture_coding_type, 1);
        EXPECT_GE(i->number, 13);
    }
    // a cached B picture whose backward reference cannot be had: null, the nested record stays
    {
        Opened f = openDecoder(path);
        const std::string types = typesOf("vb_es.m2v.pict_types.txt");
        // If there is no B picture from frame 10 on, find gives npos, which becomes -1 in the cast
        // and stops at the assertion below.
        const int b = int(types.find('B', 10));
        ASSERT_GT(b, 0);
        CachedPicture* p = f.dec->getPicture(b, true);
        ASSERT_NE(p, nullptr);
        // The change is made in the pool's own picture, so the next request for b finds it there
        // and tries to fetch a frame past the end.
        p->backwardRefNumber = last + 50;  // as if its reference had been cut from the stream
        const int errors = qkzErrors().size();
        EXPECT_EQ(f.dec->getPicture(b, false), nullptr);
        EXPECT_EQ(lastRecord(errors).message, "Frame out of range.");
        EXPECT_EQ(f.dec->getYbrImage(b).image, nullptr);
        qkzErrors().truncate(errors);
        // The failed request must not leave the pool or the stream position in a state that spoils
        // the next frame.
        EXPECT_NE(f.dec->getYbrImage(b + 1).image, nullptr);  // later requests still work
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
    }
    // an empty navigator handle
    {
        const int errors = qkzErrors().size();
        // The bit stream is borrowed from o, which is declared outside this scope and so outlives
        // d.
        QKZ_VidBSDecoder d(o.nav.bs.get(), QKZ_NavigatorHndle(), 10);
        EXPECT_EQ(lastRecord(errors).message, "Internal error: video decoder needs a navigator and a video bit stream.");
        EXPECT_EQ(lastRecord(errors).operation, "VidBSDecoder");
        // The constructor has reported the problem once. Later calls must return null quietly, so
        // the stack is compared with its size from this point.
        const int after = qkzErrors().size();
        EXPECT_EQ(d.getPicture(0, false), nullptr);
        EXPECT_EQ(d.getYbrImage(0).image, nullptr);
        EXPECT_EQ(d.getNextYbrImage(1).image, nullptr);
        EXPECT_EQ(d.getRGBImage(0, 1.0f), nullptr);
        EXPECT_TRUE(qkzErrors().sizeAtMost(after));
        qkzErrors().truncate(errors);
    }
}

TEST_F(FrameDecoder, APictureCutFromItsGop) {
    const std::string path = copyFixture("fd_cut.m2v");
    const std::vector<std::string> facts = vantro::test::readFixtureLines("fd_cut.m2v.cut_frame.txt");
    ASSERT_FALSE(facts.empty());
    // The first line of the facts holds the display number of the picture that was removed.
    const int cut = std::atoi(facts[0].c_str());
    const std::string detail = "Can't locate frame " + std::to_string(cut) + " in the GOP that should contain it.";
    const int errors = qkzErrors().size();
    Opened o = openDecoder(path);
    // Opening the cut stream may itself push records. They are dropped so that the checks below
    // see what the requests report.
    qkzErrors().truncate(errors);
    EXPECT_EQ(o.dec->getPicture(cut, false), nullptr);
    QKZ_ErrorRecord rec = lastRecord(errors);
    EXPECT_EQ(rec.message, "Broken MPEG.");
    EXPECT_EQ(rec.detail, detail);
    EXPECT_EQ(rec.operation, "getPicture");
    qkzErrors().truncate(errors);
    // Makes the frame before the gap current, so the step below lands exactly on the missing one.
    // The record must then name getNextPicture instead of getPicture.
    ASSERT_NE(o.dec->getYbrImage(cut - 1).image, nullptr);
    EXPECT_EQ(o.dec->getNextPicture(1, false), nullptr);
    rec = lastRecord(errors);
    EXPECT_EQ(rec.message, "Broken MPEG.");
    EXPECT_EQ(rec.detail, detail);
    EXPECT_EQ(rec.operation, "getNextPicture");
    qkzErrors().truncate(errors);
    // later requests still work, and equal a clean decoder's frames before the cut
    Opened clean = openDecoder(copyFixture("vb_es.m2v"));
    // The order goes past the gap, back to the start and then up to just before the gap, so the
    // decoder has to find its place again in both directions.
    for (int n : {cut + 3, 0, cut - 1, cut - 2}) {
        const CachedYbrImage y = o.dec->getYbrImage(n);
        ASSERT_NE(y.image, nullptr) << "frame " << n;
        // After the gap it is enough that an image comes back. Just the frames before it are
        // compared with the uncut stream.
        if (n < cut) {
            const CachedYbrImage c = clean.dec->getYbrImage(n);
            ASSERT_NE(c.image, nullptr);
            EXPECT_TRUE(visible(*y.image) == visible(*c.image)) << "frame " << n;
        }
    }
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(0);
}

TEST_F(FrameDecoder, PictureTypesAndReferencesOfEveryFrame) {
    struct Case {
        const char* name;
        const char* types;
    };
    for (const Case& c : {Case{"vb_es.m2v", "vb_es.m2v.pict_types.txt"}, Case{"fd_long.m2v", "fd_long.m2v.frames.txt"},
                          Case{"fd_hd.m2v", "fd_hd.m2v.frames.txt"}}) {
        SCOPED_TRACE(c.name);
        const std::string types = typesOf(c.types);
        const int errors = qkzErrors().size();
        Opened o = openDecoder(copyFixture(c.name));
        // One type per frame is required, since types is indexed by display number below.
        ASSERT_EQ(o.lastFrame() + 1, int(types.size()));
        const int count = int(types.size());
        for (int n = 0; n < count; ++n) {
            const CachedPicture* p = o.dec->getPicture(n, true);
            ASSERT_NE(p, nullptr) << "frame " << n;
            EXPECT_EQ("?IPB"[p->picture_coding_type], types[size_t(n)]) << "frame " << n;
            // Finds the nearest pictures on either side that are not B. In IBBPBBP, frame 4 gets 3
            // and 6, which are the references it must report.
            int before = n - 1, after = n + 1;
            while (before >= 0 && types[size_t(before)] == 'B') --before;
            while (after < count && types[size_t(after)] == 'B') ++after;
            if (types[size_t(n)] == 'B') {
                EXPECT_EQ(p->forwardRefNumber, before) << "frame " << n;
                EXPECT_EQ(p->backwardRefNumber, after) << "frame " << n;
            } else {
                EXPECT_EQ(p->forwardRefNumber, before < 0 ? n : before) << "frame " << n;
                EXPECT_EQ(p->backwardRefNumber, n) << "frame " << n;
            }
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}

TEST_F(FrameDecoder, SizeChangeAndSoftPulldownDecodeEveryPicture) {
    for (const char* name : {"nav_size2.m2v", "hot_pd.mpg"}) {
        SCOPED_TRACE(name);
        const int errors = qkzErrors().size();
        const std::string path = copyFixture(name);
        Opened o = openDecoder(path);
        const int last = o.lastFrame();
        ASSERT_GT(last, 0);
        std::vector<Bytes> seq;
        // Kept per frame because the size may change within the stream, so the size of one image
        // does not hold for all.
        std::vector<int> widths;
        for (int n = 0; n <= last; ++n) {
            const CachedYbrImage y = n == 0 ? o.dec->getYbrImage(0) : o.dec->getNextYbrImage(1);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            seq.push_back(visible(*y.image));
            widths.push_back(y.image->width);
        }
        // Frame numbers and coded pictures match one to one, so the pass decodes exactly as many
        // pictures as there are frames.
        EXPECT_EQ(o.dec->picturesDecoded(), last + 1);
        if (std::string(name) == "nav_size2.m2v") {
            // Shows that the fixture really switches size, and that images follow the sequence in
            // force at their frame instead of keeping the first size.
            EXPECT_EQ(widths.front(), 352);
            EXPECT_EQ(widths.back(), 176);
        }
        // In the stream that changes size, random jumps make pool entries go back and forth
        // between the two sizes, and each must still give the pixels of the pass in order.
        Opened r = openDecoder(path);
        std::mt19937 rng(7);
        for (int i = 0; i < 40; ++i) {
            const int n = int(rng() % uint32_t(last + 1));
            const CachedYbrImage y = r.dec->getYbrImage(n);
            ASSERT_NE(y.image, nullptr) << "frame " << n;
            EXPECT_TRUE(visible(*y.image) == seq[size_t(n)]) << "frame " << n;
        }
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}

// ---- RGB images ----

TEST_F(FrameDecoder, RgbImageSizes) {
    Opened o = openDecoder(copyFixture("dec_m2.m2v"));
    struct Case {
        float zoom;
        const char* message;
    };
    // NaN and infinity are the odd ones: both are reported as too small, while a large finite zoom
    // such as 100 is reported as too large.
    for (const Case& c : {Case{0.0f, "Image size is too small."}, Case{std::nanf(""), "Image size is too small."},
                          Case{-1.0f, "Image size is too small."}, Case{100.0f, "Image size is too large."},
                          Case{INFINITY, "Image size is too small."}}) {
        SCOPED_TRACE(c.zoom);
        const int errors = qkzErrors().size();
        EXPECT_EQ(o.dec->getRGBImage(3, c.zoom), nullptr);
        EXPECT_EQ(lastRecord(errors).message, c.message);
        qkzErrors().truncate(errors);
    }
    const QKZ_RGBImage* a = o.dec->getRGBImage(3, 0.5f);
    ASSERT_NE(a, nullptr);
    // Half of the stream's 720x576.
    EXPECT_EQ(a->width, 360);
    EXPECT_EQ(a->height, 288);
    // The image belongs to the decoder, so it now holds frame 7 and the pixels of frame 3 are
    // gone. A caller that needs both has to copy the first.
    EXPECT_EQ(o.dec->getRGBImage(7, 0.5f), a);  // the same size keeps the same image

    // the display size of a 16:9 stream
    Opened v = openDecoder(copyFixture("vs_pal_il.m2v"));
    v.dec->useDisplaySize = true;
    const QKZ_RGBImage* d = v.dec->getRGBImage(0, 1.0f);
    ASSERT_NE(d, nullptr);
    const QKZ_Sequence* seq = v.nav.nav.getVidNavigator()->getSequence(0);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(d->width, computeDisplayWidth(seq->horizontal_size, seq->vertical_size, seq->aspect_ratio_information,
                                            seq->mpeg2, 1.0f));
    EXPECT_EQ(d->height, computeDisplayHeight(seq->horizontal_size, seq->vertical_size,
                                              seq->aspect_ratio_information, seq->mpeg2, 1.0f));
    // Without this check the test would also pass for a stream whose display width equals its
    // coded width, where the flag changes nothing.
    EXPECT_NE(d->width, seq->horizontal_size);
}

TEST_F(FrameDecoder, RgbImageAtItsOwnSizeIsTheStraightConversion) {
    Opened o = openDecoder(copyFixture("fd_hd.m2v"));
    for (int n : {0, 4, 7}) {
        const QKZ_RGBImage* rgb = o.dec->getRGBImage(n, 1.0f);
        ASSERT_NE(rgb, nullptr);
        ASSERT_EQ(rgb->width, 1920);
        ASSERT_EQ(rgb->height, 1080);
        const CachedYbrImage y = o.dec->getYbrImage(n);
        ASSERT_NE(y.image, nullptr);
        // 1080 is not a multiple of 16, so the stream codes 68 rows of macroblocks, 1088 lines.
        // The extra 8 lines must not reach the RGB image.
        EXPECT_EQ(y.image->codedHeight, 1088);
        QKZ_RGBImage direct(1920, 1080);
        direct.fromYbr(*y.image, 0.5f, 0.5f);
        // Compares the pixel buffers in one go, three bytes per pixel with no padding between
        // rows. At zoom 1 no scaling step may change a single byte.
        EXPECT_EQ(0, std::memcmp(direct.pixels, rgb->pixels, size_t(1920) * 1080 * 3)) << "frame " << n;
    }
}

// ffmpeg's top field scaled to 360x288, one RGB frame after another.
TEST_F(FrameDecoder, FieldModeScalesFromOneField) {
    const std::string path = copyFixture("fd_il.m2v");
    const Bytes ff = runCommand("ffmpeg -v error -nostdin -i '" + path +
                                "' -fps_mode passthrough -vf field=top,scale=360:288 -pix_fmt rgb24 -f rawvideo -");
    // One RGB frame is 360 * 288 * 3 = 311040 bytes, so frame n of ffmpeg's output starts at n *
    // fs.
    const size_t fs = size_t(360) * 288 * 3;
    ASSERT_GE(ff.size(), fs * 10);
    // Two decoders run side by side because fieldMode is a setting of the decoder, and because two
    // images of the same size from one decoder would share a buffer.
    Opened frame = openDecoder(path);
    Opened field = openDecoder(path);
    field.dec->fieldMode = 1;
    auto psnr = [&](const QKZ_RGBImage* img, const uint8_t* ref) {
        double se = 0;
        for (size_t i = 0; i < fs; ++i) {
            const int d = int(img->pixels[i]) - int(ref[i]);
            se += d * d;
        }
        // Identical images would divide by zero, so they are given 99.
        return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(fs) / se);
    };
    for (int n = 0; n < 10; ++n) {
        const QKZ_RGBImage* a = frame.dec->getRGBImage(n, 0.5f);
        ASSERT_NE(a, nullptr);
        const double pa = psnr(a, ff.data() + size_t(n) * fs);
        const QKZ_RGBImage* b = field.dec->getRGBImage(n, 0.5f);
        ASSERT_NE(b, nullptr);
        const double pb = psnr(b, ff.data() + size_t(n) * fs);
        // The comparison is relative, since the two scalers differ and no fixed quality could be
        // expected. Scaling from one field must come closer to ffmpeg's top field than scaling
        // from the whole frame does.
        EXPECT_GT(pb, pa) << "frame " << n;
    }
}
}  // namespace

// B pictures dropped at the end of GOPs (scd_holes10: display frames 181-194 lose theirs): a
// missing frame is reported as such, never answered with a picture of the next GOP, and every
// picture left decodes as the whole stream's does.
TEST_F(FrameDecoder, PicturesMissingAtAGopsEndAreNotBorrowedFromTheNext) {
    std::vector<int> bad;
    // The line of interest starts with "bad " and lists the missing display numbers separated by
    // blanks. substr(4) skips the word so that the rest can be read as integers.
    for (const std::string& line : vantro::test::readFixtureLines("scd_holes10.m2v.facts"))
        if (line.rfind("bad ", 0) == 0) {
            std::istringstream words(line.substr(4));
            for (int v; words >> v;) bad.push_back(v);
        }
    ASSERT_EQ(bad.size(), 10u);
    const int errors = qkzErrors().size();
    Opened holes = openDecoder(copyFixture("scd_holes10.m2v"));
    Opened whole = openDecoder(copyFixture("scd_cuts_b2.m2v"));
    // Opening the stream with the gaps may leave records. They are dropped so that
    // lastRecord(errors) finds the one pushed by the request.
    qkzErrors().truncate(errors);
    // The range begins before the first missing frame and ends after the last, so it also covers
    // the intact pictures around them and those of the following GOP.
    for (int n = 176; n <= 200; ++n) {
        SCOPED_TRACE(n);
        const bool missing = std::find(bad.begin(), bad.end(), n) != bad.end();
        const CachedYbrImage y = holes.dec->getYbrImage(n);
        if (missing) {
            EXPECT_EQ(y.image, nullptr);
            EXPECT_EQ(lastRecord(errors).detail,
                      "Can't locate frame " + std::to_string(n) + " in the GOP that should contain it.");
            qkzErrors().truncate(errors);
            continue;
        }
        ASSERT_NE(y.image, nullptr);
        const CachedYbrImage c = whole.dec->getYbrImage(n);
        ASSERT_NE(c.image, nullptr);
        // B pictures are not used as references, so losing some of them must leave the pixels of
        // the others unchanged.
        EXPECT_TRUE(visible(*y.image) == visible(*c.image));
    }
    qkzErrors().truncate(errors);
    qkzWarnings().truncate(0);
}

// The scene detection's walk, its file read at random: each frame in display order stepped to
// with its header, then asked for with its slice data, a B picture's backward reference with
// its data too, and the picture again. A picture whose data were read leaves the stream where
// they end, so the walk reads each byte about once, plus what the packet readers look back at
// (1.4 times the SD program stream, whose pictures are larger than the windows kept; 2.5 times
// when each B picture sent the stream back to its reference), and the pictures keep the
// references a header walk gives them.
TEST_F(FrameDecoder, SteppingThroughParsedPicturesReadsEachByteOnce) {
    struct Refs {
        int type, forward, backward;
    };
    for (const char* name : {"vb_es.m2v", "scd_cuts_b2.mpg", "cut_sif.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = copyFixture(name);
        const int errors = qkzErrors().size();
        std::vector<Refs> expected;
        {
            // The expected references come from a separate decoder that reads headers alone. It is
            // closed at the end of this scope, before the counting of bytes begins.
            Opened headers = openDecoder(path);
            for (int n = 0; n <= headers.lastFrame(); ++n) {
                const CachedPicture* h = headers.dec->getPicture(n, true);
                ASSERT_NE(h, nullptr) << "frame " << n;
                expected.push_back({h->picture_coding_type, h->forwardRefNumber, h->backwardRefNumber});
            }
        }
        Opened o = openDecoder(path);
        const int count = o.lastFrame() + 1;
        ASSERT_EQ(count, int(expected.size()));
        // The access mode is set on the file reader itself, so the test needs the stream's source
        // to be a file and stops if it is not.
        auto* file = dynamic_cast<QKZ_FileFiller*>(o.nav.bs->getFiller());
        ASSERT_NE(file, nullptr);
        file->setRandomAccess();
        // The counter is static and covers all file readers of the process, so the walk is
        // measured as a difference.
        const uint64_t before = QKZ_FileFiller::bytesRead();
        int bFrames = 0;
        for (int n = 0; n < count; ++n) {
            // Steps when the previous frame is still current and asks by number otherwise, as at
            // frame 0, so the walk goes on even if a request for a reference moved the position.
            const CachedPicture* h = n > 0 && o.dec->getCurrent() == n - 1 ? o.dec->getNextPicture(1, true)
                                                                           : o.dec->getPicture(n, true);
            ASSERT_NE(h, nullptr) << "frame " << n;
            const CachedPicture* p = o.dec->getPicture(n, false);
            ASSERT_NE(p, nullptr) << "frame " << n;
            const Refs& e = expected[size_t(n)];
            if (e.type == QKZ_PICTURE_B) {
                // Fetching a later picture moves the stream ahead. The next request for n must
                // then come from the pool, without going back to read n again.
                ASSERT_NE(o.dec->getPicture(e.backward, false), nullptr) << "frame " << n;
            }
            // The pointer is taken anew, since the request for the reference may have changed what
            // the pool holds.
            p = o.dec->getPicture(n, false);
            ASSERT_NE(p, nullptr) << "frame " << n;
            EXPECT_EQ(p->picture_coding_type, e.type) << "frame " << n;
            EXPECT_EQ(p->forwardRefNumber, e.forward) << "frame " << n;
            EXPECT_EQ(p->backwardRefNumber, e.backward) << "frame " << n;
            EXPECT_TRUE(p->macroblocksRead) << "frame " << n;
            if (p->picture_coding_type == QKZ_PICTURE_B) ++bFrames;
        }
        // Bytes read divided by the file size: 1.0 would mean that the walk read the file exactly
        // once.
        const double passes = double(QKZ_FileFiller::bytesRead() - before) / double(vantro::test::readFile(path).size());
        // Makes sure that the stream has enough B pictures to exercise the jumps to backward
        // references; without them a low byte count would prove nothing.
        EXPECT_GT(bFrames, count / 3);
        EXPECT_LT(passes, 1.8);
        // Each picture's data are parsed once, although the walk asks for the data of the same
        // picture two or more times.
        EXPECT_EQ(o.dec->picturesParsed(), count);
        EXPECT_TRUE(qkzErrors().sizeAtMost(errors));
        qkzErrors().truncate(errors);
    }
}
