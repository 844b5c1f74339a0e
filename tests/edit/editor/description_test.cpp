// The editor's description of what it wrote, compared with the output file itself: its size and
// time from stat, its pictures from ffprobe, and for transport streams the PAT's id, the PMT's
// streams in order and the packets of every PID, read from the packets by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "edit/editor/MpegDescription.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// What the test reads from a transport stream's packets.
struct Packets {
    std::map<int, int64_t> perPID;
    int transportStreamId = -1;
    int pmtPID = -1;
    int pcrPID = -1;
    std::vector<std::pair<int, int>> streams;  // {stream type, PID} in the PMT's order
};

// The payload of a packet (after its adaptation field), or empty.
std::vector<uint8_t> payloadOf(const uint8_t* p) {
    const int control = (p[3] >> 4) & 3;
    int at = 4;
    if (control == 2 || control == 0) return {};
    if (control == 3) at += 1 + p[4];
    if (at >= 188) return {};
    return std::vector<uint8_t>(p + at, p + 188);
}

Packets readPackets(const std::string& file, int packetSize) {
    Packets r;
    const std::vector<uint8_t> bytes = readFile(file);
    EXPECT_EQ(bytes.size() % size_t(packetSize), 0u);
    for (size_t at = 0; at + size_t(packetSize) <= bytes.size(); at += size_t(packetSize)) {
        const uint8_t* p = bytes.data() + at;
        EXPECT_EQ(p[0], 0x47) << "at " << at;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        ++r.perPID[pid];
        const bool start = (p[1] & 0x40) != 0;
        if (!start || (pid != 0 && pid != r.pmtPID) || (pid == 0 && r.transportStreamId >= 0) ||
            (pid == r.pmtPID && !r.streams.empty()))
            continue;
        std::vector<uint8_t> s = payloadOf(p);
        if (s.empty()) continue;
        s.erase(s.begin(), s.begin() + 1 + s[0]);  // pointer field
        if (s.size() < 12) continue;
        const int sectionLength = ((s[1] & 0x0F) << 8) | s[2];
        const size_t end = std::min(s.size(), size_t(3 + sectionLength - 4));
        if (pid == 0 && s[0] == 0x00) {
            r.transportStreamId = (s[3] << 8) | s[4];
            for (size_t i = 8; i + 4 <= end; i += 4)
                if (((s[i] << 8) | s[i + 1]) != 0) r.pmtPID = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
        } else if (s[0] == 0x02) {
            r.pcrPID = ((s[8] & 0x1F) << 8) | s[9];
            size_t i = 12 + size_t(((s[10] & 0x0F) << 8) | s[11]);
            while (i + 5 <= end) {
                r.streams.emplace_back(s[i], ((s[i + 1] & 0x1F) << 8) | s[i + 2]);
                i += 5 + size_t(((s[i + 3] & 0x0F) << 8) | s[i + 4]);
            }
        }
    }
    return r;
}

struct DescribedRun {
    Result result;
    MpegDescrImpl description;
};

// The edit of `cuts` into `output` with the record start given; the description as the editor
// left it after its run.
DescribedRun describedEdit(const TempDir& dir, const std::vector<Cut>& cuts, const std::string& output, int format,
                  const std::string& recordStart = "", int abortAfter = -1, const std::string& header = "") {
    DescribedRun run;
    {
        std::ofstream f(dir / "list.edl", std::ios::binary);
        f << listText(cuts, header);
    }
    drain(qkzErrors());
    QKZ_EDL edl(true, true);
    std::ifstream in(dir / "list.edl", std::ios::binary);
    EXPECT_TRUE(edl.load(in));
    if (!recordStart.empty()) edl.setRecordStart(TimeCode(recordStart));
    Settings s = settings(format, QKZ_EDL::kFrameAccurate);
    s.abortAfter = abortAfter;
    // generate ends with finish: what the description says now is final.
    s.inspect = [&](QKZ_Editor& editor) {
        const auto* d = dynamic_cast<const MpegDescrImpl*>(&editor.getMpegDescription());
        ASSERT_NE(d, nullptr);
        run.description = *d;
    };
    run.result = runEditList(edl, output, s);
    return run;
}

int64_t statSize(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

int probedFrames(const std::string& file) {
    return std::atoi(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of csv=p=0 " +
                         quote(file))
                         .c_str());
}

// A program stream: no program, no components; name, size, time, pictures, rate and time codes
// filled; 250 pictures from 01:00:00:00 end at 01:00:10:00.
TEST(EditorDescription, ProgramStream) {
    TempDir dir("descps");
    const std::string out = dir / "out.mpg";
    const DescribedRun r = describedEdit(dir, {{fixturePath("pic_mark25.mpg"), "0", "250"}}, out, 4, "01:00:00:00");
    ASSERT_TRUE(r.result.ok) << r.result.errorText();
    const MpegDescrImpl& d = r.description;
    EXPECT_EQ(d.getTransportStreamId(), -1);
    EXPECT_EQ(d.getPCRPID(), -1);
    EXPECT_EQ(d.getNumComponents(), 0);
    EXPECT_EQ(d.getFileName(), out);
    EXPECT_EQ(d.getFileSize(), statSize(out));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(*d.getFileTime(), int64_t(st.st_mtime));
    EXPECT_EQ(d.getNumPictures(), probedFrames(out));
    ASSERT_EQ(d.getNumPictures(), 250);
    EXPECT_TRUE(r.result.logHas("Output Mux Rate: " + std::to_string(d.getMuxRate()))) << r.result.logText();
    EXPECT_GT(d.getMuxRate(), 0);
    EXPECT_EQ(d.getStreamRate(), d.getMuxRate());
    EXPECT_EQ(d.getHorizontalSize(), r.result.outVidInfo.width);
    EXPECT_EQ(d.getVerticalSize(), r.result.outVidInfo.height);
    EXPECT_FLOAT_EQ(d.getFrameRate(), 25.0f);
    EXPECT_TRUE(d.isClosedGOP());
    EXPECT_FALSE(d.getRSFlag());
    EXPECT_EQ(std::string(d.getStartTimeCode().toString()), "01:00:00:00");
    EXPECT_EQ(std::string(d.getEndTimeCode().toString()), "01:00:10:00");
}

// Transport streams of 188 and 204 bytes with KLV: the PAT's id, the map's entry first, then the
// PMT's streams in order with their roles, and each rate from the packets the file holds on it.
TEST(EditorDescription, TransportStreamsAgreeWithTheirPackets) {
    for (const int format : {5, 7}) {
        SCOPED_TRACE(format);
        TempDir dir("descts");
        const std::string out = dir / "out.ts";
        const DescribedRun r = describedEdit(dir, {{fixturePath("mx_klv.ts"), "50", "150"}}, out, format);
        ASSERT_TRUE(r.result.ok) << r.result.errorText();
        const MpegDescrImpl& d = r.description;
        const int packetSize = format == 7 ? 204 : 188;
        const Packets p = readPackets(out, packetSize);
        ASSERT_EQ(p.streams.size(), 3u) << "video, audio and KLV";
        EXPECT_EQ(d.getTransportStreamId(), p.transportStreamId);
        EXPECT_EQ(d.getPCRPID(), p.pcrPID);
        EXPECT_EQ(d.getFileSize(), statSize(out));
        EXPECT_EQ(d.getNumPictures(), probedFrames(out));
        ASSERT_GT(d.getNumPictures(), 0);
        EXPECT_EQ(d.getProgramNumber(), 0);

        auto rate = [&](int64_t packets) {
            return double(packets) * packetSize * 8.0 * double(d.getFrameRate()) / double(d.getNumPictures());
        };
        auto count = [&](int pid) {
            auto it = p.perPID.find(pid);
            return it == p.perPID.end() ? int64_t(0) : it->second;
        };
        ASSERT_EQ(d.getNumComponents(), 4);
        const Component* map = d.getComponent(0);
        EXPECT_EQ(map->getStreamType(), 2);
        EXPECT_EQ(map->getRole(), Component::kRolePMT);
        EXPECT_EQ(map->getPID(), p.pmtPID);
        EXPECT_NEAR(map->getBitRate(), rate(count(0) + count(p.pmtPID)), 1.0);
        for (size_t i = 0; i < p.streams.size(); ++i) {
            const Component* c = d.getComponent(int32_t(i + 1));
            SCOPED_TRACE(i);
            EXPECT_EQ(c->getStreamType(), p.streams[i].first);
            EXPECT_EQ(c->getPID(), p.streams[i].second);
            EXPECT_EQ(c->getRole(), c->getPID() == p.pcrPID ? Component::kRolePCR : Component::kRoleOther);
            // Every packet of the PID, the PCR-only ones included.
            EXPECT_NEAR(c->getBitRate(), rate(count(c->getPID())), 1.0);
        }
        EXPECT_EQ(d.getComponent(3)->getStreamType(), 6);
    }
}

// An audio-only transport stream has no pictures to spread its packets over: every rate is 0.
TEST(EditorDescription, AudioOnlyRatesAreZero) {
    TempDir dir("descao");
    const std::string out = dir / "out.ts";
    const DescribedRun r = describedEdit(dir, {{fixturePath("mx_klv.ts"), "50", "150", "A"}}, out, 5, "", -1,
                                        "# TCC FRAME RATE = 25\n");
    ASSERT_TRUE(r.result.ok) << r.result.errorText();
    const MpegDescrImpl& d = r.description;
    EXPECT_EQ(d.getNumPictures(), 0);
    ASSERT_GE(d.getNumComponents(), 2);
    for (int i = 0; i < d.getNumComponents(); ++i) EXPECT_EQ(d.getComponent(i)->getBitRate(), 0) << i;
    EXPECT_EQ(d.getFileSize(), statSize(out));
    EXPECT_GT(d.getFileSize(), 0);
}

// A run that fails leaves the destination as it was: the description names it with size 0,
// however large the older file of that name is.
TEST(EditorDescription, FailedRunHasSizeZero) {
    TempDir dir("descfail");
    const std::string out = dir / "out.ts";
    { std::ofstream(out, std::ios::binary) << std::string(5000, 'x'); }
    const DescribedRun r = describedEdit(dir, {{fixturePath("mx_klv.ts"), "0", "200"}}, out, 5, "", 20);
    ASSERT_FALSE(r.result.ok);
    EXPECT_EQ(r.description.getFileSize(), 0);
    EXPECT_EQ(r.description.getFileName(), out);
    EXPECT_EQ(statSize(out), 5000);
}

}  // namespace
