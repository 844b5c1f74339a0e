// The copying video source and the GOP-accurate cut, judged by ffmpeg, ffprobe and mpeg2dec on
// ffmpeg-made streams read from an elementary stream, a program stream and a transport stream.
// Every source frame carries its number as a barcode, so a decoded output names its frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/Fixtures.h"
#include "../../support/TempDir.h"
#include "../support/VbvWalk.h"
#include "../support/VideoRun.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/FrameRate.h"

namespace {

using namespace vantro::test;

using Bytes = std::vector<uint8_t>;

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

void writeBytes(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The coded pictures of an elementary stream, each from its picture start code up to the next
// sequence, GOP, picture or sequence-end start code.
std::vector<Bytes> pictures(const Bytes& es) {
    std::vector<Bytes> out;
    size_t start = SIZE_MAX;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const uint8_t c = es[i + 3];
        if (c != 0x00 && c != 0xB3 && c != 0xB8 && c != 0xB7) continue;
        size_t end = i;
        if (start != SIZE_MAX) {
            out.emplace_back(es.begin() + long(start), es.begin() + long(end));
            start = SIZE_MAX;
        }
        if (c == 0x00) start = i;
    }
    if (start != SIZE_MAX) out.emplace_back(es.begin() + long(start), es.end());
    return out;
}

// Pictures per GOP of an elementary stream, in stream order.
std::vector<int> gopPictureCounts(const Bytes& es) {
    std::vector<int> counts;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        if (es[i + 3] == 0xB8) counts.push_back(0);
        if (es[i + 3] == 0x00 && !counts.empty()) ++counts.back();
        i += 3;
    }
    return counts;
}

// Frame numbers read back from the barcode of every decoded frame (row 8, cell centres).
std::vector<int> barcodes(const std::string& path, size_t width = 720, size_t height = 576) {
    const std::string raw = run("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt gray - 2>/dev/null");
    std::vector<int> out;
    const size_t frameSize = width * height;
    for (size_t f = 0; f + frameSize <= raw.size(); f += frameSize) {
        int n = 0;
        for (size_t k = 0; k < width / 32; ++k)
            if (uint8_t(raw[f + 8 * width + 32 * k + 16]) >= 128) n |= 1 << k;
        out.push_back(n);
    }
    return out;
}

// Judges an output: strict ffmpeg decode silent, mpeg2dec decodes it; returns the frame count.
int judge(const std::string& path) {
    int status = 0;
    const std::string errors =
        run("ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(errors, "") << path;
    EXPECT_EQ(status, 0);
    run("mpeg2dec -o null '" + path + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "mpeg2dec on " << path;
    const std::string count = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(count.c_str());
}

std::vector<char> displayTypes(const std::string& fixture) {
    std::vector<char> types;
    for (const std::string& line : readFixtureLines(fixture + ".types.txt"))
        if (!line.empty()) types.push_back(line[0]);
    return types;
}

// The range a GOP-accurate cut of [in, out) gives, from the display-order picture types alone.
std::pair<int, int> expectedRange(const std::vector<char>& types, int in, int out) {
    const int n = int(types.size());
    auto groupStart = [&](int i) {  // first frame of the GOP whose I is frame i
        int j = i - 1;
        while (j >= 0 && types[size_t(j)] == 'B') --j;
        return j + 1;
    };
    int start = in;
    while (start < n && types[size_t(start)] != 'I') ++start;
    // Leading B pictures that follow a picture before IN cannot be shown: only the first GOP's
    // (no earlier picture) would stay, and the I picture starts the cut otherwise.
    int end = n;
    for (int i = 0; i < n; ++i) {
        if (types[size_t(i)] != 'I') continue;
        const int g = groupStart(i);
        if (g >= out && g > start) { end = g; break; }
    }
    return {start, end};
}

TimeCode frameCode(int frame) {
    TimeCode tc;
    tc.fromFrames(frame, 25.0f, false);
    return tc;
}

struct CutCase {
    int in;
    int out;
};

class GopCut : public ::testing::TestWithParam<std::string> {};

// A whole-file copy gives every source picture, byte for byte apart from its vbv_delay.
TEST_P(GopCut, WholeCopyKeepsEveryPicture) {
    const std::string name = GetParam();
    TempDir dir("gopcut");
    const std::string sourceES = dir / "source.m2v";
    run("ffmpeg -nostdin -v error -y -i '" + fixturePath(name) + "' -map 0:v -c copy -f mpeg2video '" +
            sourceES + "'");
    const Bytes source = readFile(sourceES);
    ASSERT_FALSE(source.empty());

    QKZ_ErrorMark mark;
    auto src = createGOPAccVidSegSrc(fixturePath(name), frameCode(0), frameCode(100000), 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    ASSERT_TRUE(result.ok) << qkzErrors().size();
    EXPECT_FALSE(mark.failed());
    const std::string out = dir / "out.m2v";
    writeBytes(out, result.stream);
    EXPECT_EQ(judge(out), 300);

    EXPECT_EQ(src->outSequence.vbv_buffer_size, 112);
    EXPECT_EQ(src->outSequence.bit_rate, 15000);
    const auto want = pictures(source);
    const auto got = pictures(result.stream);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << "picture " << i;
        // Bytes 4..7: temporal reference, coding type and vbv_delay; the type must stay.
        EXPECT_EQ((got[i][5] >> 3) & 7, (want[i][5] >> 3) & 7) << "picture " << i;
        EXPECT_TRUE(std::equal(got[i].begin() + 8, got[i].end(), want[i].begin() + 8)) << "picture " << i;
        EXPECT_EQ(got[i][4], want[i][4]) << "temporal reference of picture " << i;
        // At the source's own rate the buffer model gives ffmpeg's vbv_delay within a few ticks.
        auto delay = [](const Bytes& p) { return ((p[5] & 7) << 13) | (p[6] << 5) | (p[7] >> 3); };
        EXPECT_NEAR(delay(got[i]), delay(want[i]), 8) << "vbv_delay of picture " << i;
    }
    const auto codes = barcodes(out);
    ASSERT_EQ(codes.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(codes[size_t(i)], i);
    // OUT past the end: OUT becomes one period after the last frame shown.
    EXPECT_EQ(src->getEndPTS(), src->firstPTS + qkz_time::framesToTicks(300, 25.0));
}

// Cuts widen to whole GOPs: the first I at or after IN, up to the first GOP at or after OUT.
TEST_P(GopCut, CutsAtGOPBoundaries) {
    const std::string name = GetParam();
    const auto types = displayTypes(name);
    ASSERT_EQ(types.size(), 300u);
    const CutCase cases[] = {
        {10, 34},   // IN on a GOP's first frame (its leading B), OUT on one
        {12, 36},   // IN and OUT on I pictures
        {21, 47},   // IN and OUT on a GOP's last frame
        {13, 50},   // IN on a leading B after the I
        {34, 38},   // both in one GOP, IN before its I
        {200, 400}, // OUT past the end
        {0, 12},    // the first GOP, closed
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "-" + std::to_string(c.out));
        const auto [start, end] = expectedRange(types, c.in, c.out);
        TempDir dir("gopcut");
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(fixturePath(name), frameCode(c.in), frameCode(c.out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        ASSERT_TRUE(result.ok);
        EXPECT_FALSE(mark.failed());
        const std::string out = dir / "out.m2v";
        writeBytes(out, result.stream);
        EXPECT_EQ(judge(out), end - start);
        const auto codes = barcodes(out);
        ASSERT_EQ(int(codes.size()), end - start);
        for (int i = 0; i < end - start; ++i) ASSERT_EQ(codes[size_t(i)], start + i) << "output frame " << i;
        EXPECT_EQ(src->getStartPTS(), src->firstPTS + qkz_time::framesToTicks(start, 25.0));
        EXPECT_EQ(src->getEndPTS(), src->firstPTS + qkz_time::framesToTicks(end, 25.0));
        EXPECT_EQ(std::string(src->getSrcIn().toString()), std::string(frameCode(start).toString()));
    }
}

// Two cuts joined through one shared rate controller and VBV model: the output holds both
// ranges in order and decodes cleanly.
TEST_P(GopCut, JoinsTwoCuts) {
    const std::string name = GetParam();
    const auto types = displayTypes(name);
    const auto first = expectedRange(types, 13, 40);
    const auto second = expectedRange(types, 70, 100);
    TempDir dir("gopcut");
    QKZ_ErrorMark mark;
    auto a = createGOPAccVidSegSrc(fixturePath(name), frameCode(13), frameCode(40), 0);
    auto b = createGOPAccVidSegSrc(fixturePath(name), frameCode(70), frameCode(100), 0);
    const auto result = runVideoSources(
        {static_cast<QKZ_VideoSegmentSrc*>(a.get()), static_cast<QKZ_VideoSegmentSrc*>(b.get())});
    ASSERT_TRUE(result.ok);
    EXPECT_FALSE(mark.failed());
    const std::string out = dir / "out.m2v";
    writeBytes(out, result.stream);
    const int frames = (first.second - first.first) + (second.second - second.first);
    EXPECT_EQ(judge(out), frames);
    const auto codes = barcodes(out);
    ASSERT_EQ(int(codes.size()), frames);
    std::vector<int> want;
    for (int f = first.first; f < first.second; ++f) want.push_back(f);
    for (int f = second.first; f < second.second; ++f) want.push_back(f);
    EXPECT_EQ(codes, want);
    // Each vbv_delay follows a walk of the buffer across the join; the margins are logged (whole
    // GOPs are copied, so they cannot be steered and no bound is set).
    const VbvWalk walk = walkVbv(result.stream);
    EXPECT_TRUE(walk.passes()) << walk.firstProblem;
    std::vector<int> starts;
    int at = 0;
    for (const auto& g : gopPictureCounts(result.stream)) {
        starts.push_back(at);
        at += g;
    }
    const std::string margins = vbvMarginLines(walk, starts, {});
    std::printf("GOPs of the join:\n%s", margins.c_str());
    RecordProperty("gop_margins", margins);
}

// Spans that cannot be cut fail the warm-up or the fill with a record naming why.
TEST_P(GopCut, RefusesWithExactRecords) {
    const std::string name = GetParam();
    const std::string path = fixturePath(name);
    TempDir dir("gopcut");
    // An elementary stream cut inside its last picture.
    const std::string truncated = dir / "truncated.m2v";
    {
        Bytes es = readFixture("cut_bar25.m2v");
        const auto all = pictures(es);
        es.resize(es.size() - all.back().size() / 2);
        writeBytes(truncated, es);
    }
    struct Row {
        std::string file;
        int in, out;
        std::string message;
    } rows[] = {
        {path, 40, 44, "OUT frame 43 is before the first I frame after the IN frame 48."},
        {path, 400, 500, "Failed to find the GOP for the Src IN frame (400). File " + path + " may be corrupted"},
    };
    for (const Row& row : rows) {
        if (row.file == truncated && name != "cut_bar25.m2v") continue;
        SCOPED_TRACE(row.message);
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(row.file, frameCode(row.in), frameCode(row.out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        EXPECT_FALSE(result.ok);
        ASSERT_TRUE(mark.failed());
        bool seen = false;
        std::string all;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) {
            seen = seen || r.message == row.message;
            all += r.message + "\n";
        }
        EXPECT_TRUE(seen) << all;
        mark.discard();
    }
}

// An elementary stream cut off inside its last picture: the span keeps every whole picture,
// leaves the cut one out with a warning naming its byte and time code, and decodes strictly.
TEST(GopCutTruncated, KeepsTheWholePicturesWithAWarning) {
    TempDir dir("gopcut");
    const std::string truncated = dir / "truncated.m2v";
    Bytes es = readFixture("cut_bar25.m2v");
    const auto all = pictures(es);
    es.resize(es.size() - all.back().size() / 2);
    writeBytes(truncated, es);
    QKZ_ErrorMark mark;
    QKZ_ErrorMark warned(qkzWarnings());
    auto src = createGOPAccVidSegSrc(truncated, frameCode(280), frameCode(1000), 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    std::string records;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + "\n";
    EXPECT_TRUE(result.ok) << records;
    EXPECT_FALSE(mark.failed()) << records;
    bool seen = false;
    for (const QKZ_ErrorRecord& r : qkzWarnings().threadStack())
        seen = seen || (r.message.rfind(truncated + " is damaged near byte ", 0) == 0 &&
                        r.message.find("the file ends inside the picture there; the picture is left out.") !=
                            std::string::npos);
    EXPECT_TRUE(seen);
    warned.discard();
    const std::string out = dir / "out.m2v";
    writeBytes(out, result.stream);
    const int shown = judge(out);
    EXPECT_EQ(shown, int(pictures(result.stream).size()));
    EXPECT_GT(shown, 0);
    mark.discard();
}

// A picture larger than any unit buffer fails with its position instead of being cut short.
TEST(GopCutOversized, PictureTooBigFailsWithItsPosition) {
    TempDir dir("gopcut");
    const std::string path = dir / "huge.m2v";
    Bytes es = readFixture("cut_bar25.m2v");
    const auto all = pictures(es);
    ASSERT_GE(all.size(), 2u);
    // Headers and the first picture whole, then the second picture's header and the start of
    // its first slice, and 40 MiB without a start code.
    size_t second = 0;
    for (size_t i = 4, n = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0 && ++n == 2) { second = i; break; }
    ASSERT_GT(second, 0u);
    size_t slice = second + 4;
    while (slice + 3 < es.size() && !(es[slice] == 0 && es[slice + 1] == 0 && es[slice + 2] == 1 && es[slice + 3] == 1))
        ++slice;
    Bytes file(es.begin(), es.begin() + long(slice) + 5);
    file.resize(file.size() + (40u << 20), 0xFF);
    writeBytes(path, file);
    QKZ_ErrorMark mark;
    auto src = createGOPAccVidSegSrc(path, frameCode(0), frameCode(1000), 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    EXPECT_FALSE(result.ok);
    bool seen = false;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
        seen = seen || r.message == "Picture data too big for copy buffer near " + std::to_string(second + 3);
    std::string records;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + "\n";
    EXPECT_TRUE(seen) << records;
    EXPECT_LE(src->unitCapacity, QKZ_VideoSegmentSrc::kMaxUnitCapacity);
    mark.discard();
}

// Two clips of different picture sizes joined: a cut on either side of the change is copied
// with the sequence in force there, a cut across it is refused.
TEST(GopCutFormatChange, CutsOnEitherSideOnly) {
    const std::string path = fixturePath("nav_size2.m2v");
    struct Row {
        int in, out;
        bool works;
        int width;
    } rows[] = {{12, 60, true, 352}, {112, 140, true, 176}, {0, 150, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.in) + "-" + std::to_string(row.out));
        TempDir dir("gopcut");
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(row.in), frameCode(row.out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        EXPECT_EQ(result.ok, row.works);
        if (row.works) {
            EXPECT_FALSE(mark.failed());
            EXPECT_EQ(src->outSequence.horizontal_size, row.width);
            const std::string out = dir / "out.m2v";
            writeBytes(out, result.stream);
            EXPECT_GT(judge(out), 0);
            continue;
        }
        bool seen = false;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
            seen = seen || (r.message.rfind(path + " changes its picture format near byte ", 0) == 0 &&
                            r.message.find("; a span across the change cannot be copied.") != std::string::npos);
        EXPECT_TRUE(seen);
        mark.discard();
    }
}

// Soft-telecined film: pictures that repeat a field are refused, from a systems stream as from
// an elementary stream.
TEST(GopCutPulldown, RefusesRepeatedFields) {
    for (const std::string name : {"hot_pd.m2v", "hot_pd.mpg"}) {
        SCOPED_TRACE(name);
        const std::string path = fixturePath(name);
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(0), frameCode(50), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        EXPECT_FALSE(result.ok);
        ASSERT_TRUE(mark.failed());
        bool seen = false;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
            seen = seen || (r.message == path + " repeats fields (3:2 pulldown); its pictures do not last one frame "
                                                "period each, so neither a frame number nor a time names the picture shown there: it cannot be cut." &&
                            r.detail.rfind("repeat_first_field is set on frame ", 0) == 0);
        EXPECT_TRUE(seen);
        mark.discard();
    }
}

// Two recordings joined by cat: the second's time stamps start again. A span on either side of
// the joint is cut (after it, placed on the second piece's own stamps); a span across it is cut
// through the joint, its pictures numbered by their count, with the joint noted where it lies.
TEST(GopCutTimeStamps, CutsThroughAJoint) {
    const std::string path = fixturePath("cut_splice.mpg");
    struct Case {
        int in, out;
        bool across;
    };
    for (const Case c : {Case{12, 40, false}, Case{60, 90, false}, Case{0, 100, true}, Case{40, 70, true}}) {
        SCOPED_TRACE(std::to_string(c.in) + ".." + std::to_string(c.out));
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(c.in), frameCode(c.out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        std::string records;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + " / " + r.detail + "\n";
        EXPECT_TRUE(result.ok) << records;
        EXPECT_FALSE(mark.failed()) << records;
        TempDir dir("gopsplice");
        const std::string out = dir / "out.m2v";
        writeBytes(out, result.stream);
        const std::vector<int> codes = barcodes(out, 352, 288);
        ASSERT_FALSE(codes.empty());
        EXPECT_GE(codes.front(), c.in);
        EXPECT_LT(codes.front(), c.in + 12);
        for (size_t i = 1; i < codes.size(); ++i) ASSERT_EQ(codes[i], codes[i - 1] + 1) << "output frame " << i;
        const auto* video = static_cast<QKZ_VideoSegmentSrc*>(src.get());
        if (c.across) {
            EXPECT_GE(codes.back(), c.out - 1);
            EXPECT_FALSE(src->placedOnOwnStamps());
            ASSERT_EQ(video->stampJoints.size(), 1u);
            EXPECT_EQ(video->stampJoints[0].frame, 50);
            EXPECT_GT(video->stampJoints[0].position, 0);
            EXPECT_LT(video->stampJoints[0].position,
                      int64_t(std::filesystem::file_size(fixturePath("cut_splice_a.mpg"))) + 4096);
        } else if (c.in < 50) {
            EXPECT_LT(codes.back(), 50);
            EXPECT_FALSE(src->placedOnOwnStamps());
            EXPECT_TRUE(video->stampJoints.empty());
        } else {
            EXPECT_GE(codes.back(), c.out - 1);
            EXPECT_TRUE(src->placedOnOwnStamps());
            EXPECT_TRUE(video->stampJoints.empty());
            // The sound is searched from the second piece on, or, when IN lies within a
            // second after the splice, from before it with both clocks to tell the pieces
            // apart: the second's at its first picture, the first's at the search byte.
            const QKZ_SplicePlacement p = src->placement();
            EXPECT_EQ(p.start, src->sourceStartPTS());
            if (p.searchFrom < int64_t(std::filesystem::file_size(fixturePath("cut_splice_a.mpg")))) {
                ASSERT_TRUE(p.crossesSplice());
                EXPECT_EQ(p.clockAfter, p.start - int64_t(codes.front() - 50) * 3600);
                EXPECT_GT(p.clockBefore, p.clockAfter) << "the first piece's clock runs ahead";
            }
        }
        mark.discard();
    }
}

// A source whose header states no rate keeps it: the pictures are copied as they stand, each
// with vbv_delay 0xFFFF, and the output header keeps the source's rate field.
TEST(GopCutUnstatedRate, KeepsTheSourcePictures) {
    TempDir dir("gopcut");
    const std::string sourceES = dir / "source.m1v";
    run("ffmpeg -nostdin -v error -y -i '" + fixturePath("ee_vbr.mpg") + "' -map 0:v -c copy -f mpeg1video '" +
        sourceES + "'");
    const Bytes source = readFile(sourceES);
    ASSERT_FALSE(source.empty());
    QKZ_ErrorMark mark;
    auto src = createGOPAccVidSegSrc(fixturePath("ee_vbr.mpg"), frameCode(0), frameCode(100000), 0);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    std::string records;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + " / " + r.detail + "\n";
    ASSERT_TRUE(result.ok) << records;
    EXPECT_FALSE(mark.failed());
    EXPECT_TRUE(src->vbrSource);
    EXPECT_FALSE(src->requantise);
    EXPECT_GT(src->sourceBitRate, 0);
    EXPECT_EQ(src->outSequence.bit_rate, src->srcSequence.bit_rate);
    const auto want = pictures(source);
    const auto got = pictures(result.stream);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size()) << "picture " << i;
        const int delay = ((got[i][5] & 7) << 13) | (got[i][6] << 5) | (got[i][7] >> 3);
        EXPECT_EQ(delay, 0xFFFF) << "picture " << i;
        EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), want[i].begin())) << "picture " << i;
    }
    const std::string out = dir / "out.m1v";
    writeBytes(out, result.stream);
    EXPECT_EQ(judge(out), int(want.size()));
}

INSTANTIATE_TEST_SUITE_P(Containers, GopCut,
                         ::testing::Values("cut_bar25.m2v", "cut_bar25.mpg", "cut_bar25.ts"),
                         [](const auto& info) {
                             std::string s = info.param;
                             for (char& ch : s) if (ch == '.') ch = '_';
                             return s;
                         });

}  // namespace

namespace {

// The md5 of every decoded frame (ffmpeg's framemd5), in output order.
std::vector<std::string> frameMd5s(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = run("ffmpeg -nostdin -v error -i '" + path + "' -f framemd5 - 2>/dev/null");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// A stream of field pictures: a field pair is one frame and one unit. GOP-accurate cuts give
// the frames of the source, framemd5-identical, each pair with one temporal reference; a
// lower rate, which would re-code the pictures, is refused with the writer's record.
TEST(GopCutFieldPairs, CopiesPairsAsFrames) {
    const std::string path = fixturePath("cut_field_pairs.m2v");
    const std::vector<std::string> source = frameMd5s(path);
    ASSERT_EQ(source.size(), 50u);
    TempDir dir("gopfields");
    struct Row {
        int in, out;     // asked
        int from, to;    // the closed GOPs of six that cover them
    } rows[] = {{0, 50, 0, 50}, {12, 30, 12, 30}, {14, 27, 14, 30}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.in) + "-" + std::to_string(row.out));
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(row.in), frameCode(row.out), 0);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        std::string records;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) records += r.message + " / " + r.detail + "\n";
        ASSERT_TRUE(result.ok) << records;
        EXPECT_FALSE(mark.failed());
        const int frames = row.to - row.from;
        ASSERT_EQ(result.unitsPerSource.size(), 1u);
        EXPECT_EQ(result.unitsPerSource[0], frames);
        const auto pics = pictures(result.stream);
        ASSERT_EQ(int(pics.size()), 2 * frames);
        const int firstTr = row.from % 6;
        for (size_t i = 0; i + 1 < pics.size(); i += 2) {
            const int tr0 = (pics[i][4] << 2) | (pics[i][5] >> 6), tr1 = (pics[i + 1][4] << 2) | (pics[i + 1][5] >> 6);
            EXPECT_EQ(tr0, tr1) << "pair " << i / 2;
            const int frame = row.from + int(i / 2);
            EXPECT_EQ(tr0, frame / 6 == row.from / 6 ? frame % 6 - firstTr : frame % 6) << "pair " << i / 2;
        }
        const std::string out = dir / ("out" + std::to_string(row.in) + ".m2v");
        writeBytes(out, result.stream);
        // ffmpeg's strict mode reports every frame of field pairs, the source's as well; the
        // plain decode and mpeg2dec must be silent, and the frames equal the source's.
        int status = 0;
        EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1", &status), "");
        EXPECT_EQ(status, 0);
        run("mpeg2dec -o null '" + out + "' >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        const std::vector<std::string> got = frameMd5s(out);
        ASSERT_EQ(int(got.size()), frames);
        for (int i = 0; i < frames; ++i) EXPECT_EQ(got[size_t(i)], source[size_t(row.from + i)]) << "frame " << i;
        EXPECT_EQ(src->getEndPTS() - src->getStartPTS(), qkz_time::framesToTicks(frames, 25.0));
        mark.discard();
    }
    {
        QKZ_ErrorMark mark;
        auto src = createGOPAccVidSegSrc(path, frameCode(12), frameCode(30), 1000000);
        const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
        EXPECT_FALSE(result.ok);
        bool seen = false;
        std::string all;
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) {
            seen = seen || r.message == "Cannot decode or rewrite a field picture.";
            all += r.message + "\n";
        }
        EXPECT_TRUE(seen) << all;
        mark.discard();
    }
}

}  // namespace
