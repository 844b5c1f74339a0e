// Video bit stream searches: picture counts against ffprobe, forward and backward locations
// against an independent byte scan, bounds, scanPictures and countFramesInRange.
#include "vidrdbs_support.h"

#include "decode/mpeg/systems/PktRd.h"
#include "decode/mpeg/systems/MPEGProperties.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <set>

using namespace vidrdbs_test;
using vantro::test::fixturePath;
using vantro::test::readFixture;

namespace {

struct Found {
    QKZ_Offset loc;
    int type;
};

// Every picture (or GOP, when gop is set) from the start, by forward searches.
std::vector<Found> forwardAll(QKZ_VidRdBS& bs, bool gop) {
    std::vector<Found> out;
    bs.rewind();
    for (;;) {
        int type = -1;
        QKZ_Offset loc = gop ? bs.findNextGOP(kQkzNoPosition, kQkzNoPosition)
                             : bs.findNextPicture(type, kQkzNoPosition, kQkzNoPosition);
        if (loc.isNull()) break;
        out.push_back({loc, type});
    }
    return out;
}

// The byte at a location, read back through seek2.
int byteAt(QKZ_VidRdBS& bs, const QKZ_Offset& loc) {
    if (bs.seek2(loc) != 0) return -1;
    return bs.getByte();
}

}  // namespace

TEST(VidRdBSSearch, CountPicturesEqualsFfprobeFrameCount) {
    for (const char* name : {"vb_es.m2v", "vb_ps.mpg", "vb_ps1.mpg", "vb_ts.ts", "vb_long.mpg", "ts_wrap.ts"}) {
        SCOPED_TRACE(name);
        Pushed pushed;
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        ASSERT_TRUE(pushed.errors().empty());
        EXPECT_EQ(bs.countPictures(), factNumber(std::string(name) + ".nb_frames.txt"));
    }
}

TEST(VidRdBSSearch, ForwardLocationsOfTheElementaryStreamEqualTheByteScan) {
    const Bytes data = readFixture("vb_es.m2v");
    QKZ_VidRdBS bs(fixturePath("vb_es.m2v"), QKZ_STREAM_VIDEO);
    for (int code : {0x00, 0xB8}) {
        std::vector<int64_t> got;
        for (const Found& f : forwardAll(bs, code == 0xB8)) got.push_back(f.loc.position());
        EXPECT_EQ(got, scanStartCodes(data, code)) << code;
    }
    // Picture types agree with the header bytes.
    for (const Found& f : forwardAll(bs, false)) {
        const size_t p = size_t(f.loc.position());
        EXPECT_EQ(f.type, (data[p + 2] >> 3) & 7);
    }
}

TEST(VidRdBSSearch, LocationsInContainersPointAtTheirStartCodes) {
    for (const char* name : {"vb_ps.mpg", "vb_ps1.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        const std::vector<Found> gops = forwardAll(bs, true);
        const std::vector<Found> pics = forwardAll(bs, false);
        EXPECT_GT(gops.size(), 5u);
        for (const Found& f : gops) EXPECT_EQ(byteAt(bs, f.loc), 0xB8);
        for (const Found& f : pics) EXPECT_EQ(byteAt(bs, f.loc), 0x00);
        // Backward searches land on the same headers.
        for (size_t i = 1; i < gops.size(); ++i) {
            const int64_t v = gops[i].loc.position();
            EXPECT_EQ(bs.findPrevGOP(v + 40, 32768, 0), gops[i].loc);
            EXPECT_EQ(bs.findPrevGOP(v - 3, 32768, 0), gops[i].loc);  // a value byte up to pos + 3
            EXPECT_EQ(bs.findPrevGOP(v - 4, 32768, 0), gops[i - 1].loc);
            EXPECT_EQ(byteAt(bs, gops[i].loc), 0xB8);
        }
        for (size_t i = 0; i + 1 < pics.size(); i += 7) {
            // Near the end of a picture's data: that picture, with its own type.
            int type = -1;
            const int64_t pos = pics[i + 1].loc.position() - 4;
            EXPECT_EQ(bs.findPrevPicture(type, pos, 32768, 0), pics[i].loc);
            EXPECT_EQ(type, pics[i].type);
        }
    }
}

TEST(VidRdBSSearch, ForwardBoundsAndBackwardLimits) {
    const Bytes data = readFixture("vb_es.m2v");
    const std::vector<int64_t> gops = scanStartCodes(data, 0xB8);
    ASSERT_GT(gops.size(), 2u);
    QKZ_VidRdBS bs(fixturePath("vb_es.m2v"), QKZ_STREAM_VIDEO);
    const int64_t v = gops[1];
    struct Case {
        int64_t to;
        bool found;
    } cases[] = {{v - 2, false}, {v - 1, false}, {v, true}, {v + 100, true}, {kQkzNoPosition, true}};
    for (const Case& c : cases) {
        const QKZ_Offset loc = bs.findNextGOP(gops[0] + 1, c.to);
        EXPECT_EQ(!loc.isNull(), c.found) << c.to - v;
        if (c.found) {
            EXPECT_EQ(loc.position(), v);
        }
    }
    // A from that lies beyond to finds nothing; so does a search past the last header.
    EXPECT_TRUE(bs.findNextGOP(v + 10, v).isNull());
    EXPECT_TRUE(bs.findNextGOP(gops.back() + 1, kQkzNoPosition).isNull());

    // pos below limit + 3: nothing, and nothing read.
    const uint64_t reads = QKZ_FileFiller::readCount();
    EXPECT_TRUE(bs.findPrevGOP(1000, 32768, 998).isNull());
    EXPECT_TRUE(bs.findPrevGOP(2, 32768, 0).isNull());
    EXPECT_EQ(QKZ_FileFiller::readCount(), reads);
    // A limit above every header, and a limit just at one.
    EXPECT_TRUE(bs.findPrevGOP(gops[1] - 10, 32768, gops[0] + 1).isNull());
    EXPECT_EQ(bs.findPrevGOP(gops[1] + 5, 100, gops[1] - 3).position(), gops[1]);
    // Small steps walk back window by window to the header.
    EXPECT_EQ(bs.findPrevGOP(gops[2] - 10, 1000, 0).position(), gops[1]);
    // A step of 0 tries the one window at pos only.
    EXPECT_EQ(bs.findPrevGOP(gops[1] - 3, 0, 0).position(), gops[1]);
    EXPECT_TRUE(bs.findPrevGOP(gops[1] + 100, 0, 0).isNull());
}

TEST(VidRdBSSearch, ScanPicturesCountsBytesUpToThePictures) {
    const Bytes data = readFixture("vb_es.m2v");
    const std::vector<int64_t> pics = scanStartCodes(data, 0x00);
    QKZ_VidRdBS bs(fixturePath("vb_es.m2v"), QKZ_STREAM_VIDEO);
    int n = 0;
    EXPECT_EQ(bs.scanPictures(n), pics[0] + 1 + 5);
    EXPECT_EQ(n, 0);
    n = -3;
    EXPECT_EQ(bs.scanPictures(n), -5);
    EXPECT_EQ(n, -1);
    // n = 2 stops at the third picture: bytes to its start code, less the two bytes skipped
    // after each of the two before it, plus the correction.
    n = 2;
    EXPECT_EQ(bs.scanPictures(n), pics[2] + 1 - 2 * 2 + 10 * 3 - 5);
    EXPECT_EQ(n, 2);
}

TEST(VidRdBSSearch, CountFramesInRangeOfAnOwnStream) {
    // Decoding order I B B P B B, temporal references 2 0 1 5 3 4: 1 + 2 + 1 + 2 frames.
    const Bytes es = makeES({{{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4}}});
    const std::string path = writeScratch("ibbpbb", "m2v", es);
    Pushed pushed;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    ASSERT_TRUE(pushed.errors().empty());
    EXPECT_EQ(bs.format(), QKZ_SF_VIDEO_ES);
    int pictures = 0;
    EXPECT_EQ(bs.countFramesInRange(0, 0, pictures, true), 6);
    EXPECT_EQ(pictures, 6);
    // Without the leading B pictures of the first GOP the two before the I picture drop out.
    EXPECT_EQ(bs.countFramesInRange(0, 0, pictures, false), 4);
    // A bounded range stops at the first picture at or beyond to.
    const std::vector<int64_t> pics = scanStartCodes(es, 0x00);
    EXPECT_EQ(bs.countFramesInRange(0, pics[3], pictures, true), 3);
    EXPECT_EQ(bs.countPictures(), 6);
    EXPECT_TRUE(pushed.errors().empty());
}

TEST(VidRdBSSearch, ReadAtReadsTheElementAtALocation) {
    QKZ_VidRdBS bs(fixturePath("vb_ps.mpg"), QKZ_STREAM_VIDEO);
    QKZ_GOP gop;
    EXPECT_EQ(readAt(gop, bs, qkzNullOffset), 0);
    EXPECT_FALSE(gop.valid);
    const QKZ_Offset loc = bs.findNextGOP(0, kQkzNoPosition);
    ASSERT_FALSE(loc.isNull());
    EXPECT_GT(readAt(gop, bs, loc), 0);
    EXPECT_TRUE(gop.valid);
    EXPECT_EQ(std::string(gop.timeCode.toString()), "00:00:00:00");
    // Far beyond the end of the file: nothing to read.
    Pushed pushed;
    QKZ_Picture pic;
    EXPECT_EQ(readAt(pic, bs, QKZ_Offset(int64_t(1) << 40, 0)), 0);
}

TEST(VidRdBSSearch, GetInfoTakesTheFirstGOPAfterASequenceHeader) {
    // A GOP header (time code 00:00:01:00) in front of the first sequence header is passed over.
    const Bytes es = makeES({{{1, 0}, {2, 1}}, {{1, 0}, {2, 1}}});
    const std::vector<int64_t> gops = scanStartCodes(es, 0xB8);
    Bytes early;
    QKZ_GOP g;
    g.timeCode.fromFrames(25, 25.0f, false);
    g.valid = true;
    std::vector<uint8_t> block(64);
    QKZ_MemWtBS w(block.data(), uint32_t(block.size()));
    g.write(w);
    early.assign(block.begin(), block.begin() + w.bytesWritten());
    early.insert(early.end(), es.begin(), es.end());
    const std::string path = writeScratch("gopfirst", "m2v", early);
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
    props.setInt("mpeg_format", QKZ_SF_VIDEO_ES);
    props.setInt64("start_offset", 0);
    Pushed pushed;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    QKZ_VidInfo info;
    EXPECT_EQ(bs.getInfo(info, 0), 0);
    EXPECT_EQ(std::string(info.gop0TimeCode.toString()), "00:00:00:00");
    EXPECT_EQ(info.width, 352);
    EXPECT_EQ(info.frameRate, 25.0f);
    EXPECT_TRUE(pushed.errors().empty());
}

TEST(VidRdBSSearch, GetInfoFromALaterPositionScansAndLeavesTheCacheAlone) {
    const Bytes data = readFixture("vb_es.m2v");
    const std::vector<int64_t> gops = scanStartCodes(data, 0xB8);
    const std::vector<int64_t> seqs = scanStartCodes(data, 0xB3);
    ASSERT_GT(seqs.size(), 2u);
    QKZ_VidRdBS bs(writeScratch("later", "m2v", data), QKZ_STREAM_VIDEO);
    QKZ_VidInfo first;
    ASSERT_EQ(bs.getInfo(first, 0), 0);
    // From just past the first GOP: the next sequence header and the GOP after it.
    QKZ_VidInfo later;
    EXPECT_EQ(bs.getInfo(later, gops[0] + 1), 0);
    const int64_t seq = *std::upper_bound(seqs.begin(), seqs.end(), gops[0]);
    const size_t g = size_t(*std::upper_bound(gops.begin(), gops.end(), seq)) + 1;
    const uint32_t tc = (uint32_t(data[g]) << 24 | uint32_t(data[g + 1]) << 16 | uint32_t(data[g + 2]) << 8 |
                         data[g + 3]) >> 7;
    const int frames = ((int((tc >> 19) & 31) * 60 + int((tc >> 13) & 63)) * 60 + int((tc >> 6) & 63)) * 25 +
                       int(tc & 63);
    EXPECT_GT(frames, 0);
    EXPECT_EQ(later.gop0TimeCode.toFrames(25.0f), frames);
    // The cached answer for position 0 is still the first GOP's.
    QKZ_VidInfo cached;
    EXPECT_EQ(bs.getInfo(cached, 0), 0);
    EXPECT_EQ(cached.gop0TimeCode.toFrames(25.0f), 0);
    EXPECT_TRUE(cached.sameFormat(first));
}
