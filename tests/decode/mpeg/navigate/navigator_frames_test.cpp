// Frame numbering of the index navigator against ffprobe and against our own scan of the
// files: every frame's picture, the picture types in display order, the frame count and the
// duration; frames and GOPs of byte positions; the sequence records.
#include "decode/mpeg/navigate/navigator_support.h"

#include <algorithm>
#include <set>

using namespace nav_test;

namespace {

const char* const kNumbered[] = {"vb_es.m2v",   "vb_ps.mpg",     "vb_ps1.mpg",    "vb_ts.ts", "vb_long.mpg",
                                 "ts_wrap.ts",  "nav_seq2.m2v",  "nav_size2.m2v", "vcd.mpg",  "dvd.vob"};

char typeLetter(int type) { return type == 1 ? 'I' : type == 2 ? 'P' : type == 3 ? 'B' : '?'; }

// ffprobe's frame count and picture types of a fixture. ffmpeg's decoder drops the picture
// pending where nav_size2's picture size changes, so that file takes the facts of its clips.
void ffprobeFacts(const std::string& name, int64_t& frames, std::string& types) {
    if (name == "nav_size2.m2v") {
        frames = factNumber("vb_es.m2v.nb_frames.txt") + factNumber("nav_qcif.m2v.nb_frames.txt");
        types = pictTypes("vb_es.m2v") + pictTypes("nav_qcif.m2v");
        return;
    }
    frames = factNumber(name + ".nb_frames.txt");
    types = pictTypes(name);
}

class NavFrames : public NavTest {};

}  // namespace

TEST_F(NavFrames, EveryFrameAgainstFfprobeAndAnIndependentScan) {
    for (const char* name : kNumbered) {
        SCOPED_TRACE(name);
        const std::string path = vantro::test::fixturePath(name);
        const Bytes data = readFile(path);
        Pushed pushed;
        Opened o = openNav(path, 1);
        ASSERT_TRUE(o.nav.isValid());
        EXPECT_EQ(o.nav.getKind(), QKZ_NAV_INDEX);
        EXPECT_TRUE(pushed.errors().empty());
        QKZ_IndexNavigator* nav = o.index();
        ASSERT_NE(nav, nullptr);

        int64_t frames = 0;
        std::string types;
        ffprobeFacts(name, frames, types);
        ASSERT_EQ(int64_t(types.size()), frames);
        EXPECT_EQ(nav->getLastFrame() + 1, frames);

        const std::vector<int64_t> scanned = videoStartCodes(data, videoBytePositions(data), 0x00);
        QKZ_VidRdBS reader(path, QKZ_STREAM_VIDEO);
        std::set<int64_t> located;
        int wrongType = 0;
        for (int n = 0; n <= nav->getLastFrame(); ++n) {
            const QKZ_Offset loc = nav->getPictureLocation(n);
            ASSERT_FALSE(loc.isNull()) << n;
            ASSERT_LT(loc.position(), int64_t(data.size()));
            EXPECT_EQ(data[size_t(loc.position())], 0x00) << n;
            located.insert(loc.position());
            const auto [tr, type] = pictureAt(reader, loc);
            const QKZ_GOP* gop = nav->getGOPPtr(n);
            ASSERT_NE(gop, nullptr);
            EXPECT_EQ(gop->number + tr, n);
            EXPECT_EQ(nav->getGOPLocation(n), gop->offset);
            if (n < int(types.size()) && typeLetter(type) != types[size_t(n)]) ++wrongType;
        }
        EXPECT_EQ(wrongType, 0);
        EXPECT_EQ(std::vector<int64_t>(located.begin(), located.end()), scanned);
        EXPECT_TRUE(nav->getPictureLocation(nav->getLastFrame() + 1).isNull());
        EXPECT_TRUE(nav->getPictureLocation(-1).isNull());
        EXPECT_EQ(nav->getGOPPtr(nav->getLastFrame() + 1), nullptr);

        const double rate = nav->getFrameRate();
        EXPECT_NEAR(nav->getDuration(), double(frames) / rate, 1.0 / rate);
    }
}

// Every GOP record, and the sequence record of every frame, sits on its header's start code.
TEST_F(NavFrames, RecordsSitOnTheirHeaders) {
    for (const char* name : {"vb_es.m2v", "vb_ps.mpg", "vb_ts.ts", "dvd.vob"}) {
        SCOPED_TRACE(name);
        const std::string path = vantro::test::fixturePath(name);
        const Bytes data = readFile(path);
        Opened o = openNav(path, 1);
        QKZ_IndexNavigator* nav = o.index();
        ASSERT_NE(nav, nullptr);
        const std::vector<int64_t> bytes = videoBytePositions(data);
        const std::vector<int64_t> gops = videoStartCodes(data, bytes, 0xB8);
        std::vector<int64_t> recorded;
        for (int i = 0; i < nav->gops().count(); ++i) recorded.push_back(nav->gops().recordPosition(i));
        EXPECT_EQ(recorded, gops);
        for (int n = 0; n <= nav->getLastFrame(); n += 7) {
            const QKZ_Offset s = nav->getSequenceLocation(n);
            ASSERT_FALSE(s.isNull());
            EXPECT_EQ(data[size_t(s.position())], 0xB3);
            const QKZ_Sequence* seq = nav->getSequence(n);
            ASSERT_NE(seq, nullptr);
            EXPECT_TRUE(seq->valid);
            EXPECT_EQ(seq->horizontal_size, nav->getVidInfo().width);
            const QKZ_GOP* g = nav->getScannedGOP(n);
            ASSERT_NE(g, nullptr);
            EXPECT_TRUE(g->valid);
            EXPECT_EQ(g->sequence, seq);
        }
        EXPECT_EQ(nav->getScannedGOP(0)->timeCode, nav->getGOP0TimeCode());
    }
}

// getFrameAtOffset at every picture start code and inside the picture's data; getGOPFrameAtOffset
// at every GOP position and one byte either side, against a walk of the records from the last.
TEST_F(NavFrames, FramesOfBytePositions) {
    for (const char* name : {"vb_es.m2v", "vb_ps.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = vantro::test::fixturePath(name);
        Opened o = openNav(path, 1);
        QKZ_IndexNavigator* nav = o.index();
        ASSERT_NE(nav, nullptr);
        std::map<int64_t, int> frameAt;
        for (int n = 0; n <= nav->getLastFrame(); ++n) frameAt[nav->getPictureLocation(n).position()] = n;
        int bad = 0;
        for (auto it = frameAt.begin(); it != frameAt.end(); ++it) {
            const auto next = std::next(it);
            const int64_t end = next == frameAt.end() ? it->first + 2000 : next->first - 4;
            for (int64_t p : {it->first - 3, it->first, it->first + 1, (it->first + end) / 2, end})
                if (nav->getFrameAtOffset(p) != it->second) ++bad;
        }
        EXPECT_EQ(bad, 0);
        const int64_t firstGOP = nav->gops().recordPosition(0);
        EXPECT_EQ(nav->getFrameAtOffset(0), -1);
        EXPECT_EQ(nav->getFrameAtOffset(firstGOP), -1);

        const QKZ_GOPRecord& gops = nav->gops();
        auto walk = [&](int64_t p) {
            for (int i = gops.count() - 1; i >= 0; --i)
                if (gops.locationAt(i).offset.position() <= p) return gops.recordFirstFrame(i);
            return -1;
        };
        int differ = 0;
        for (int i = 0; i < gops.count(); ++i)
            for (int d = -1; d <= 1; ++d) {
                const int64_t p = gops.recordPosition(i) + d;
                if (nav->getGOPFrameAtOffset(p) != walk(p)) ++differ;
            }
        EXPECT_EQ(differ, 0);
        EXPECT_EQ(nav->getGOPFrameAtOffset(-1), -1);
        EXPECT_EQ(nav->getGOPFrameAtOffset(INT64_MAX), gops.recordFirstFrame(gops.count() - 1));
    }
}

// The pictures' own time stamps find their frames across the 2^33 wrap.
TEST_F(NavFrames, PictureByTimeStampAcrossTheWrap) {
    const std::string path = vantro::test::fixturePath("ts_wrap.ts");
    Opened o = openNav(path, 1);
    QKZ_IndexNavigator* nav = o.index();
    ASSERT_NE(nav, nullptr);
    std::vector<int64_t> pts;
    for (const std::string& line : vantro::test::readFixtureLines("ts_wrap.ts.frame_pts.txt"))
        if (!line.empty() && (isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
            pts.push_back(std::stoll(line));
    ASSERT_EQ(int(pts.size()), nav->getLastFrame() + 1);
    const int64_t wrap = int64_t(1) << 33;
    EXPECT_LT(pts.front(), 0);  // ffprobe unwraps: the stream starts before 2^33 and crosses it
    int differ = 0;
    for (size_t n = 0; n < pts.size(); ++n) {
        const QKZ_TimeStamp t(((pts[n] % wrap) + wrap) % wrap);
        if (nav->getPictureLocationByPTS(t) != nav->getPictureLocation(int(n))) ++differ;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(nav->getDuration(), 0.0);
}

TEST_F(NavFrames, SequenceRecords) {
    struct Case {
        const char* name;
        int records;
    } cases[] = {{"vb_es.m2v", 1}, {"nav_seq2.m2v", 2}, {"nav_size2.m2v", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = openNav(vantro::test::fixturePath(c.name), 1);
        QKZ_IndexNavigator* nav = o.index();
        ASSERT_NE(nav, nullptr);
        const QKZ_SequenceRecord& s = nav->sequences();
        ASSERT_EQ(s.count(), c.records);
        EXPECT_EQ(s.recordFirstFrame(0), 0);
        EXPECT_EQ(s.getLastFrame(), nav->getLastFrame());
        if (c.records == 2) {
            EXPECT_EQ(s.recordFirstFrame(1), 100);  // the first clip has 100 pictures
            EXPECT_EQ(s.recordLastFrame(0), 99);
            EXPECT_NE(*nav->getSequence(99), *nav->getSequence(100));
            EXPECT_EQ(nav->getGOPPtr(100)->sequence, nav->getSequence(100));
            EXPECT_EQ(nav->getGOPPtr(99)->sequence, nav->getSequence(0));
        }
    }
}

// A GOP in display order: temporal references 2 0 1 5 3 4 after 24 frames.
TEST_F(NavFrames, GOPInDisplayOrderAfterTwentyFourFrames) {
    std::vector<Pic> twelve;
    twelve.push_back({1, 2});
    twelve.push_back({3, 0});
    twelve.push_back({3, 1});
    for (int tr = 5; tr < 12; tr += 3) {
        twelve.push_back({2, tr});
        twelve.push_back({3, tr - 2});
        twelve.push_back({3, tr - 1});
    }
    const std::vector<Pic> last = {{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4}};
    const Bytes es = makeES({twelve, twelve, last});
    const std::string path = writeSource("part3205.m1v", es);
    Pushed pushed;
    Opened o = openNav(path, 0);
    ASSERT_TRUE(o.nav.isValid());
    QKZ_IndexNavigator* nav = o.index();
    const QKZ_GOPRecord& g = nav->gops();
    ASSERT_EQ(g.count(), 3);
    EXPECT_EQ(g.recordFirstFrame(2), 24);
    EXPECT_EQ(g.recordLastFrame(2), 29);
    const std::vector<int64_t> pictures = scanStartCodes(es, 0x00);
    ASSERT_EQ(pictures.size(), 30u);
    EXPECT_EQ(nav->getPictureLocation(24).position(), pictures[25]);
    EXPECT_EQ(nav->getPictureLocation(29).position(), pictures[27]);
    EXPECT_TRUE(nav->getPictureLocation(30).isNull());
    // A B picture's bytes belong to its own frame, lower than the I picture's before it.
    EXPECT_EQ(nav->getFrameAtOffset(pictures[25] + 10), 24);
    EXPECT_EQ(nav->getFrameAtOffset(pictures[24] + 10), 26);
    EXPECT_TRUE(pushed.errors().empty());
}

// vb_ts.ts with its first sequence header zeroed: the first GOP comes before any sequence header.
// Its pictures are frames all the same (ffprobe counts them), so every frame lies where it lies
// in vb_ts.ts, and the first GOP takes the sequence header that follows it.
TEST_F(NavFrames, GOPBeforeTheFirstSequenceHeader) {
    Opened whole = openNav(copyFixture("vb_ts.ts"), 1);
    Opened cut = openNav(copyFixture("hot_gopfirst.ts"), 1);
    QKZ_IndexNavigator* a = whole.index();
    QKZ_IndexNavigator* b = cut.index();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->getLastFrame(), a->getLastFrame());
    ASSERT_EQ(b->gops().count(), a->gops().count());
    for (int n = 0; n <= a->getLastFrame(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(b->getPictureLocation(n).position(), a->getPictureLocation(n).position());
        const QKZ_GOP* ga = a->getGOPPtr(n);
        const QKZ_GOP* gb = b->getGOPPtr(n);
        ASSERT_NE(gb, nullptr);
        EXPECT_EQ(gb->number, ga->number);
        EXPECT_EQ(gb->subNumber, ga->subNumber);
    }
    const QKZ_GOP* first = b->getScannedGOP(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->sequence, nullptr);
    EXPECT_TRUE(first->sequence->valid);
    EXPECT_EQ(first->sequence, b->getSequence(0));
    EXPECT_GT(b->getSequenceLocation(0).position(), first->offset.position());
}
