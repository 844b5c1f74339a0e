// Failure paths of the video bit stream, each with its exact record, and the rule that in a
// transport stream only the first picture after a PES start takes that PES's time stamps.
#include "vidrdbs_support.h"

#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PktRd.h"

using namespace vidrdbs_test;
using vantro::test::fixturePath;
using vantro::test::readFixture;

namespace {

// A fresh copy of a fixture after an edit.
template <class Edit>
std::string editedCopy(const char* name, const std::string& stem, Edit edit) {
    Bytes d = readFixture(name);
    edit(d);
    const std::string n(name);
    return writeScratch(stem, n.substr(n.find('.') + 1), d);
}

void put5(Bytes& out, int prefix, int64_t t) {
    out.push_back(uint8_t(prefix << 4 | ((t >> 30) & 7) << 1 | 1));
    out.push_back(uint8_t(t >> 22));
    out.push_back(uint8_t(((t >> 15) & 0x7F) << 1 | 1));
    out.push_back(uint8_t(t >> 7));
    out.push_back(uint8_t((t & 0x7F) << 1 | 1));
}

// A PES packet of stream 0xE0 with a PTS, and a DTS when dts >= 0 (length 0: unbounded).
Bytes pes(const Bytes& payload, int64_t pts, int64_t dts) {
    Bytes out = {0, 0, 1, 0xE0, 0, 0, 0x80, uint8_t(dts >= 0 ? 0xC0 : 0x80), uint8_t(dts >= 0 ? 10 : 5)};
    put5(out, dts >= 0 ? 3 : 2, pts);
    if (dts >= 0) put5(out, 1, dts);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The transport packets of one PES packet on a PID, the last one filled with adaptation-field
// stuffing.
void packetize(Bytes& ts, const Bytes& p, int pid, int& cc) {
    for (size_t at = 0; at < p.size();) {
        const size_t n = std::min<size_t>(184, p.size() - at);
        const bool stuff = n < 184;
        ts.push_back(0x47);
        ts.push_back(uint8_t((at == 0 ? 0x40 : 0) | (pid >> 8)));
        ts.push_back(uint8_t(pid));
        ts.push_back(uint8_t((stuff ? 0x30 : 0x10) | (cc++ & 15)));
        if (stuff) {
            const size_t af = 183 - n;
            ts.push_back(uint8_t(af));
            if (af > 0) {
                ts.push_back(0);
                ts.insert(ts.end(), af - 1, 0xFF);
            }
        }
        ts.insert(ts.end(), p.begin() + long(at), p.begin() + long(at + n));
        at += n;
    }
}

}  // namespace

TEST(VidRdBSErrors, RefusedStreams) {
    {
        Pushed pushed;
        QKZ_VidRdBS bs(fixturePath("vb_audio.mp2"), QKZ_STREAM_VIDEO);
        ASSERT_EQ(pushed.errors().size(), 1u);
        EXPECT_EQ(pushed.errors()[0].message, "Trying to read video from an audio-only stream.");
        EXPECT_EQ(pushed.errors()[0].className, "VidRdBS");
        EXPECT_EQ(pushed.errors()[0].operation, "commonInit");
        // A failed construction leaves an object that answers; time stamps need a known format.
        EXPECT_EQ(bs.getFirstPTS(0).ticks, 0);
        bool unknown = false;
        for (const QKZ_ErrorRecord& r : pushed.errors())
            if (r.message == "Unknown MPEG format.") unknown = r.className == "VidRDBS" && r.operation == "getFirstPTS";
        EXPECT_TRUE(unknown);
    }
    {
        Pushed pushed;
        QKZ_VidRdBS bs(fixturePath("vb_long.mpg"), 0xC0);
        ASSERT_EQ(pushed.errors().size(), 1u);  // no sequence scan followed
        EXPECT_EQ(pushed.errors()[0].message, "Cannot create an VidBS with stream id C0");
        EXPECT_EQ(pushed.errors()[0].detail, "");
        EXPECT_EQ(pushed.errors()[0].className, "");
        EXPECT_EQ(pushed.errors()[0].line, 0);
    }
}

TEST(VidRdBSErrors, BrokenStreams) {
    struct Case {
        const char* what;
        std::string path;
        const char* detail;
    };
    const Case cases[] = {
        {"no sequence header", editedCopy("vb_ps.mpg", "noseq", [](Bytes& d) { renameStartCodes(d, 0xB3, 0xB2); }),
         "Fail to locate a Sequence header."},
        {"no GOP header", editedCopy("vb_ps.mpg", "nogop", [](Bytes& d) { renameStartCodes(d, 0xB8, 0xB2); }),
         "Fail to locate a GOP header."},
        {"no picture header", editedCopy("vb_ps.mpg", "nopic", [](Bytes& d) { renameStartCodes(d, 0x00, 0xB2); }),
         "Fail to locate a Picture header."},
        {"first picture a P picture", editedCopy("vb_ps.mpg", "firstp",
                                                 [](Bytes& d) {
                                                     const size_t p = size_t(scanStartCodes(d, 0x00)[0]);
                                                     d[p + 2] = uint8_t((d[p + 2] & ~0x38) | (2 << 3));
                                                 }),
         "First picture after the GOP is not an I frame."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pushed pushed;
        QKZ_VidRdBS bs(c.path, QKZ_STREAM_VIDEO);
        EXPECT_EQ(bs.getFirstPTS(0).ticks, 0);
        EXPECT_TRUE(pushed.hasError("Broken MPEG.", c.detail));
        // Nothing was cached.
        EXPECT_FALSE(getMPEGPropertiesHndle(c.path).has("vidbs_first_pts"));
    }
}

TEST(VidRdBSErrors, NoPictureOutsideTheIPicturesPacketCarriesAPTS) {
    // Only the first video packet keeps its time stamps.
    const std::string path = editedCopy("vb_ps.mpg", "onlyfirst", [](Bytes& d) {
        const std::vector<int64_t> v = scanStartCodes(d, 0xE0);
        for (size_t i = 1; i < v.size(); ++i) d[size_t(v[i]) + 4] &= 0x3F;
    });
    Pushed pushed;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    EXPECT_EQ(bs.getFirstPTS(0).ticks, 0);
    EXPECT_TRUE(pushed.errors().empty());
    EXPECT_FALSE(getMPEGPropertiesHndle(path).has("vidbs_first_pts"));
}

TEST(VidRdBSErrors, BadGOPTimeCodeIsReportedAndReplaced) {
    const std::string path = editedCopy("vb_es.m2v", "badtc", [](Bytes& d) {
        const size_t g = size_t(scanStartCodes(d, 0xB8)[0]);
        d[g + 1] |= 0x7C;  // hours 31
    });
    Pushed pushed;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    QKZ_VidInfo info;
    EXPECT_EQ(bs.getInfo(info, 0), 0);
    EXPECT_TRUE(pushed.hasError("Bad GOP0 time code 31:00:00:00 in " + path));
    EXPECT_EQ(info.gop0TimeCode.getValue(), 4096u);
    EXPECT_EQ(getMPEGPropertiesHndle(path).getInt("vidparam_gop0_time_code"), 4096);
}

TEST(VidRdBSErrors, EndFactsThatCannotBeFound) {
    {
        // One picture: no duration, so no rate.
        const std::string path = writeScratch("onepic", "m2v", makeES({{{1, 0}}}));
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        EXPECT_EQ(bs.getMuxRate(), 0);
        EXPECT_TRUE(pushed.hasError("Cannot estimate file mux rate."));
        EXPECT_FALSE(getMPEGPropertiesHndle(path).has("vidbs_mux_rate"));
    }
    {
        // A GOP header at the very start with no picture after it.
        Bytes es = makeES({{}});
        const Bytes seq(es.begin(), es.begin() + scanStartCodes(es, 0xB8)[0] - 3);
        Bytes gopFirst(es.begin() + long(seq.size()), es.end());
        gopFirst.insert(gopFirst.end(), seq.begin(), seq.end());
        const std::string path = writeScratch("nopics", "m2v", gopFirst);
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
        props.setInt("mpeg_format", QKZ_SF_VIDEO_ES);
        props.setInt64("start_offset", 0);
        Pushed pushed;
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        bs.getEOFInfo(0);
        EXPECT_TRUE(pushed.hasError("No Pictures found"));
    }
}

TEST(VidRdBSErrors, TransportPicturesSharingAPESDoNotTakeItsTimeStamps) {
    // Decoding order I B B P B B with temporal references 2 0 1 5 3 4; the first B picture
    // shares the I picture's PES packet, so the transport stream carries the I picture's time
    // stamps over it. The first frame's time comes from the second B picture's own PES.
    const Bytes es = makeES({{{1, 2}, {3, 0}, {3, 1}, {2, 5}, {3, 3}, {3, 4}}}, 560);
    const std::vector<int64_t> p = scanStartCodes(es, 0x00);
    auto slice = [&](size_t from, size_t to) { return Bytes(es.begin() + long(from), es.begin() + long(to)); };
    const int64_t t0 = 900000;
    Bytes ts;
    int cc = 0;
    packetize(ts, pes(slice(0, size_t(p[2] - 3)), t0 + 7200, t0 - 3600), 0x100, cc);  // seq GOP I B0
    packetize(ts, pes(slice(size_t(p[2] - 3), size_t(p[3] - 3)), t0 + 3600, -1), 0x100, cc);         // B1
    packetize(ts, pes(slice(size_t(p[3] - 3), size_t(p[4] - 3)), t0 + 18000, t0), 0x100, cc);        // P5
    packetize(ts, pes(slice(size_t(p[4] - 3), size_t(p[5] - 3)), t0 + 10800, -1), 0x100, cc);        // B3
    packetize(ts, pes(slice(size_t(p[5] - 3), es.size()), t0 + 14400, -1), 0x100, cc);               // B4
    const std::string path = writeScratch("shared", "ts", ts);
    QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
    props.setInt("mpeg_format", QKZ_SF_TS188);
    props.setInt64("start_offset", 0);
    props.setInt("video_pid", 0x100);
    props.setInt("video_stream_id", 0xE0);
    Pushed pushed;
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    ASSERT_TRUE(pushed.errors().empty());
    ASSERT_TRUE(bs.isTransportStream());
    EXPECT_EQ(bs.countPictures(), 6);
    EXPECT_EQ(bs.getFirstPTS(0).ticks, t0);
    // DTS: B1 follows the I picture by two pictures in decoding order.
    EXPECT_EQ(bs.getFirstDTS(0).ticks, t0 + 3600 - 2 * 3600);
    EXPECT_EQ(bs.getLastPTS(0).ticks, t0 + 18000);
    EXPECT_TRUE(bs.isLastGopOkay());
    EXPECT_TRUE(pushed.errors().empty());
}
