// First and last time stamps, time codes, the mux rate and the warnings about the last GOP,
// against ffprobe's packet time stamps and format bit rate.
#include "vidrdbs_support.h"

#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PktRd.h"
#include "kernel/Filler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

using namespace vidrdbs_test;
using vantro::test::fixturePath;
using vantro::test::readFixture;

namespace {

int64_t fold(int64_t t) { return ((t % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod; }

// Smallest and largest video packet pts by ffprobe (which unwraps them), folded to 33 bits.
std::pair<int64_t, int64_t> ffprobePTSRange(const std::string& name) {
    std::vector<int64_t> pts = factNumbers(name + ".pts.txt");
    EXPECT_FALSE(pts.empty());
    if (pts.empty()) return {0, 0};
    return {fold(*std::min_element(pts.begin(), pts.end())), fold(*std::max_element(pts.begin(), pts.end()))};
}

// The positions of the MPEG-2 PES headers of video packets (00 00 01 E0) at or after from.
std::vector<size_t> videoPESAfter(const Bytes& d, int64_t from) {
    std::vector<size_t> out;
    for (int64_t p : scanStartCodes(d, 0xE0))
        if (p >= from) out.push_back(size_t(p - 3));
    return out;
}

}  // namespace

TEST(VidRdBSTimes, FirstAndLastPTSEqualFfprobesSmallestAndLargest) {
    // Closed first GOPs in both program-stream forms and a transport stream, an open first GOP
    // (its leading B pictures count), and a transport stream whose time stamps wrap.
    for (const char* name : {"vb_ps.mpg", "vb_ps1.mpg", "vb_ts.ts", "vb_long.mpg", "vb_open.mpg", "ts_wrap.ts"}) {
        SCOPED_TRACE(name);
        Pushed pushed;
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        const auto [first, last] = ffprobePTSRange(name);
        EXPECT_EQ(bs.getFirstPTS(0).ticks, first);
        EXPECT_EQ(bs.getLastPTS(0).ticks, last);
        EXPECT_TRUE(bs.isLastGopOkay());
        EXPECT_TRUE(bs.isTcPtsConsistent());
        EXPECT_GT(bs.getMuxRate(), 0);
        EXPECT_TRUE(pushed.errors().empty());
        EXPECT_TRUE(pushed.warnings().empty());
    }
}

TEST(VidRdBSTimes, WrappedTransportStreamHasAPositiveDuration) {
    QKZ_VidRdBS bs(fixturePath("ts_wrap.ts"), QKZ_STREAM_VIDEO);
    const QKZ_TimeStamp first = bs.getFirstPTS(0);
    const QKZ_TimeStamp last = bs.getLastPTS(0);
    EXPECT_GT(first.ticks, last.ticks);  // the counter wrapped in between
    const int64_t frames = factNumber("ts_wrap.ts.nb_frames.txt");
    EXPECT_EQ(timeStampDiff(last, first), (frames - 1) * 3600);
    EXPECT_GT(bs.getMuxRate(), 100000);
}

TEST(VidRdBSTimes, MuxRateIsWithinTwoPercentOfFfprobesBitRate) {
    QKZ_VidRdBS bs(fixturePath("vb_long.mpg"), QKZ_STREAM_VIDEO);
    const double expected = double(factNumber("vb_long.mpg.bit_rate.txt"));
    EXPECT_NEAR(bs.getMuxRate(), expected, expected * 0.02);
}

TEST(VidRdBSTimes, ElementaryStreamTakesItsEndFromTimeCodes) {
    Pushed pushed;
    QKZ_VidRdBS bs(fixturePath("vb_es.m2v"), QKZ_STREAM_VIDEO);
    const int64_t n = factNumber("vb_es.m2v.nb_frames.txt");
    EXPECT_EQ(bs.getFirstPTS(0).ticks, 0);
    EXPECT_EQ(bs.getLastPTS(0).ticks, (n - 1) * 3600);
    EXPECT_EQ(bs.getLastTimeCode().toFrames(25.0f), n - 1);
    EXPECT_EQ(std::string(bs.getGOP0TimeCode().toString()), "00:00:00:00");
    EXPECT_GT(bs.getMuxRate(), 0);
    EXPECT_TRUE(pushed.errors().empty());
    EXPECT_TRUE(pushed.warnings().empty());  // no word about missing PTS values
}

TEST(VidRdBSTimes, FirstDTSAndGOP0Facts) {
    QKZ_VidRdBS bs(fixturePath("vb_ps.mpg"), QKZ_STREAM_VIDEO);
    const QKZ_TimeStamp first = bs.getFirstPTS(0);
    // I B B P ... with two B pictures: the I picture decodes one frame before it is shown.
    EXPECT_EQ(bs.getFirstDTS(0).ticks, first.ticks - 3600);
    const Bytes d = readFixture("vb_ps.mpg");
    EXPECT_EQ(bs.getGOP0Offset(), scanStartCodes(d, 0xB8)[0] + 1);
    EXPECT_EQ(bs.getFirstSequenceOffset() <= scanStartCodes(d, 0xB3)[0], true);
}

TEST(VidRdBSTimes, LastGOPWarnings) {
    const Bytes ps = readFixture("vb_ps.mpg");
    const std::vector<int64_t> gops = scanStartCodes(ps, 0xB8);
    const std::vector<int64_t> pics = scanStartCodes(ps, 0x00);
    ASSERT_GT(gops.size(), 3u);

    {
        // Cut after the fourth picture of the last GOP (I B B P, references 2 0 1 5).
        const auto it = std::upper_bound(pics.begin(), pics.end(), gops.back());
        ASSERT_LT(it + 4, pics.end());
        const std::string path = writeScratch("trunc", "mpg", Bytes(ps.begin(), ps.begin() + *(it + 4) - 3));
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        bs.getLastPTS(0);
        EXPECT_TRUE(pushed.hasWarning("Last GOP of " + path + " is missing the following frames: 3 4 "));
        EXPECT_FALSE(bs.isLastGopOkay());
    }
    {
        // An elementary stream whose last picture appears twice.
        Bytes es = readFixture("vb_es.m2v");
        const std::vector<int64_t> p = scanStartCodes(es, 0x00);
        const size_t a = size_t(p[p.size() - 2] - 3);
        const size_t b = size_t(p.back() - 3);
        const Bytes copy(es.begin() + a, es.begin() + b);
        es.insert(es.begin() + b, copy.begin(), copy.end());
        const std::string path = writeScratch("dup", "m2v", es);
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        bs.getLastPTS(0);
        EXPECT_TRUE(pushed.hasWarning("Last GOP of " + path + " contained 1 duplicates"));
        EXPECT_FALSE(bs.isLastGopOkay());
    }
    {
        // No PTS in the last GOP: the PTS_DTS_flags of its PES headers are cleared, the header
        // lengths stay. The last PTS then comes from the time codes.
        Bytes cleared = ps;
        for (size_t h : videoPESAfter(cleared, gops.back() - 2048)) cleared[h + 7] &= 0x3F;
        const std::string path = writeScratch("nopts", "mpg", cleared);
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        const QKZ_TimeStamp first = bs.getFirstPTS(0);
        const int64_t n = factNumber("vb_ps.mpg.nb_frames.txt");
        EXPECT_EQ(bs.getLastPTS(0).ticks, first.ticks + (n - 1) * 3600);
        EXPECT_TRUE(pushed.hasWarning("Last GOP of " + path + " did not contain any PTS values."));
        EXPECT_TRUE(bs.isLastGopOkay());
    }
}

TEST(VidRdBSTimes, SecondBitStreamAnswersFromTheProperties) {
    for (const char* name : {"vb_ps.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = writeScratch("cache", std::string(name).substr(std::string(name).find('.') + 1), readFixture(name));
        QKZ_VidRdBS one(path, QKZ_STREAM_VIDEO);
        QKZ_VidInfo info;
        EXPECT_EQ(one.getInfo(info, 0), 0);
        const QKZ_TimeStamp first = one.getFirstPTS(0);
        const QKZ_TimeStamp last = one.getLastPTS(0);
        const int rate = one.getMuxRate();
        ASSERT_GT(rate, 0);

        QKZ_VidRdBS two(path, QKZ_STREAM_VIDEO);
        const uint64_t reads = QKZ_FileFiller::readCount();
        QKZ_VidInfo again;
        EXPECT_EQ(two.getInfo(again, 0), 0);
        EXPECT_TRUE(again.sameFormat(info));
        EXPECT_EQ(again.gop0TimeCode, info.gop0TimeCode);
        EXPECT_EQ(two.getFirstPTS(0), first);
        EXPECT_EQ(two.getLastPTS(0), last);
        EXPECT_EQ(two.getMuxRate(), rate);
        EXPECT_EQ(two.getGOP0TimeCode(), one.getGOP0TimeCode());
        EXPECT_EQ(QKZ_FileFiller::readCount(), reads);
    }
}

TEST(VidRdBSTimes, LastPicturedGOPIsKeptForTheEndSearched) {
    // The end search of the duration leaves the last GOP it found for the navigator's probe:
    // the header the backward search from the end finds, for that end only, and nothing when
    // the facts came from the properties.
    for (const char* name : {"vb_ps.mpg", "vb_ts.ts", "vcd.mpg", "dvd.vob"}) {
        SCOPED_TRACE(name);
        const std::string ext = std::string(name).substr(std::string(name).find('.') + 1);
        const std::string path = writeScratch("lastgop", ext, readFixture(name));
        QKZ_VidRdBS one(path, QKZ_STREAM_VIDEO);
        ASSERT_NE(one.getFiller(), nullptr);
        const int64_t end = one.getFiller()->fileSize(true);
        EXPECT_TRUE(one.getLastPicturedGOP(end).isNull());  // not searched yet
        one.getLastPTS(0);
        const QKZ_Offset kept = one.getLastPicturedGOP(end);
        ASSERT_FALSE(kept.isNull());
        QKZ_VidRdBS other(path, QKZ_STREAM_VIDEO);
        EXPECT_EQ(kept.position(), other.findPrevGOP(end - 4, 64000, 0).position());
        EXPECT_TRUE(one.getLastPicturedGOP(end - 1).isNull());

        QKZ_VidRdBS two(path, QKZ_STREAM_VIDEO);
        two.getLastPTS(0);
        EXPECT_TRUE(two.getLastPicturedGOP(end).isNull());
    }
}

TEST(VidRdBSTimes, LastGOPOfOwnElementaryStreams) {
    const std::vector<Pic> full = {{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4}};
    struct Case {
        const char* what;
        std::vector<std::vector<Pic>> gops;
        int64_t lastFrame;     // display index of the last frame
        const char* warning;   // text after "Last GOP of <name>", or null
    } cases[] = {
        {"complete", {full, full}, 11, nullptr},
        {"empty last GOP: measured from the one before", {full, {}}, 5, nullptr},
        {"references 1 2 3", {full, {{1, 1}, {2, 2}, {2, 3}}}, 9, " is missing the following frames: 0 "},
        {"a reference twice", {full, {{1, 0}, {2, 1}, {2, 1}}}, 7, " contained 1 duplicates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeScratch("own", "m2v", makeES(c.gops));
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        EXPECT_EQ(bs.getLastPTS(0).ticks, c.lastFrame * 3600);
        EXPECT_EQ(bs.getLastTimeCode().toFrames(25.0f), c.lastFrame);
        EXPECT_EQ(bs.isLastGopOkay(), c.warning == nullptr);
        if (c.warning) {
            EXPECT_TRUE(pushed.hasWarning("Last GOP of " + path + c.warning));
        } else {
            EXPECT_TRUE(pushed.warnings().empty());
        }
        EXPECT_TRUE(pushed.errors().empty());
    }
}

namespace {

// ffprobe's video packet time stamps in decoding order, one per picture: the PTS of the PES
// packet in which the picture's start code begins, when that picture is the first to begin
// there; -1 where it has none.
std::vector<int64_t> ffprobePacketPTS(const std::string& path) {
    std::vector<int64_t> out;
    FILE* p = popen(("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'").c_str(),
                    "r");
    if (!p) return out;
    char line[128];
    while (fgets(line, sizeof line, p)) {
        if (isdigit(static_cast<unsigned char>(line[0])))
            out.push_back(fold(std::stoll(line)));
        else if (line[0] == 'N')
            out.push_back(-1);
    }
    pclose(p);
    return out;
}

// Our own walk: for each picture start code in decoding order, the stamp the packet layer ties
// to it, or -1.
std::vector<int64_t> ownPicturePTS(QKZ_VidRdBS& bs) {
    std::vector<int64_t> out;
    bs.rewind();
    QKZ_Offset usedPES(0, -1);
    int code;
    while ((code = bs.nextStartCode()) >= 0) {
        if (code != 0x00) continue;
        const QKZ_Offset loc = bs.getOffset();
        out.push_back(bs.picturePacketHasPTS(loc, usedPES) ? bs.PTS().ticks : -1);
    }
    return out;
}

}  // namespace

TEST(VidRdBSTimes, EachPictureGetsTheStampOfThePacketItBeginsIn) {
    // A long constant-rate program stream at 30000/1001, a transport stream and an MPEG-1
    // program stream: every picture of each carries exactly the stamp ffprobe gives its packet.
    for (const char* name : {"cut_long_ntsc.mpg", "vb_ts.ts", "vb_ps1.mpg", "cut_bar25.mpg", "cut_bar25.ts"}) {
        SCOPED_TRACE(name);
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        const std::vector<int64_t> expected = ffprobePacketPTS(fixturePath(name));
        const std::vector<int64_t> own = ownPicturePTS(bs);
        ASSERT_EQ(own.size(), expected.size());
        // The same ties when each GOP is reached by a search and a seek, as the navigators and
        // the segment sources reach it, rather than by reading on from the start.
        std::vector<int64_t> sought;
        int64_t from = 0;
        for (;;) {
            const QKZ_Offset gop = bs.findNextGOP(from, kQkzNoPosition);
            if (gop.isNull()) break;
            from = gop.position() + 1;
            const QKZ_Offset next = bs.findNextGOP(from, kQkzNoPosition);
            ASSERT_EQ(bs.seek2(gop), 0);
            QKZ_Offset usedPES(0, -1);
            int code;
            while ((code = bs.nextStartCode()) >= 0) {
                QKZ_Offset loc = bs.getOffset();
                if (!next.isNull() && loc.position() - 1 >= next.position()) break;
                if (code == 0x00) sought.push_back(bs.picturePacketHasPTS(loc, usedPES) ? bs.PTS().ticks : -1);
            }
            if (next.isNull()) break;
        }
        ASSERT_EQ(sought.size(), own.size());
        int differ = 0;
        for (size_t i = 0; i < own.size() && differ < 5; ++i)
            if (sought[i] != own[i]) {
                ++differ;
                ADD_FAILURE() << "picture " << i << " after a seek: " << sought[i] << " where reading on gives " << own[i];
            }
        int wrong = 0;
        for (size_t i = 0; i < own.size() && wrong < 5; ++i)
            if (own[i] >= 0 && own[i] != expected[i]) {
                ++wrong;
                ADD_FAILURE() << "picture " << i << ": " << own[i] << " where ffprobe has " << expected[i];
            }
    }
}

TEST(VidRdBSTimes, APictureMetAfterASeekAnywhereTakesTheStampReadingOnGivesIt) {
    // Program streams, where a pack's payload may hold the end of one picture and the start of
    // the next, or several small pictures: seeks land before, inside and just after the start
    // codes of pictures, and at random places. The first picture met after each is tied to its
    // packet's stamp exactly when reading on from the start ties it.
    for (const char* name : {"vb_ps1.mpg", "cut_long_ntsc.mpg", "dvd.vob", "vcd.mpg"}) {
        SCOPED_TRACE(name);
        QKZ_VidRdBS bs(fixturePath(name), QKZ_STREAM_VIDEO);
        std::map<int64_t, int64_t> onward;  // start code's first byte -> stamp or -1
        bs.rewind();
        QKZ_Offset usedPES(-1, -1);
        for (int code; (code = bs.nextStartCode()) >= 0;)
            if (code == 0x00) {
                const QKZ_Offset loc = bs.getOffset();
                onward[loc.position() - 4] = bs.picturePacketHasPTS(loc, usedPES) ? bs.PTS().ticks : -1;
            }
        ASSERT_GT(onward.size(), 20u);
        std::vector<int64_t> seeks;
        for (const auto& [at, stamp] : onward) {
            if (seeks.size() > 12000) break;
            for (int64_t d = -5; d <= 1; ++d) seeks.push_back(at + d);
        }
        std::mt19937 rng(3);
        const int64_t last = std::prev(onward.end())->first;
        for (int i = 0; i < 400; ++i) seeks.push_back(int64_t(rng() % uint64_t(last)));
        int differ = 0, stamped = 0;
        for (int64_t at : seeks) {
            if (at < 0 || bs.seek(at) != 0) continue;
            QKZ_Offset used(-1, -1);
            int code;
            while ((code = bs.nextStartCode()) > 0) {
            }
            if (code < 0) continue;
            const QKZ_Offset loc = bs.getOffset();
            const int64_t got = bs.picturePacketHasPTS(loc, used) ? bs.PTS().ticks : -1;
            const auto it = onward.find(loc.position() - 4);
            ASSERT_NE(it, onward.end()) << "seek to " << at;
            stamped += got >= 0;
            if (got != it->second && ++differ <= 5)
                ADD_FAILURE() << "seek to " << at << ": picture at " << it->first << " gives " << got
                              << " where reading on gives " << it->second;
        }
        EXPECT_GT(stamped, 0);
    }
}
