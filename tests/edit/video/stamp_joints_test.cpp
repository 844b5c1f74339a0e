// Recordings joined by cat, as recorders and users make them: each piece's stamps start again
// at its joint (and one piece whose start codes are split between packets, one whose stamps run
// through the 33-bit wrap). Remuxes of every picture and cuts across each joint go through the
// editor into the other container; the output decodes strictly, holds
// exactly the pictures asked for, in order (the barcode of frame n of the file is that of the
// n-th picture), and its stamps run on one period a picture through every joint; each piece's
// sound starts within half an audio frame of its first picture, plus 3 ms for an onset found in
// 1 ms steps (the pieces each hold 2.016 s of sound for 2 s of pictures: the overlap is not
// carried on from joint to joint, and it is the piece before the joint that loses its last frame).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

constexpr int kPieceFrames = 50;  // splice.sh's pieces: 2 s at 25 frame/s
constexpr double kHalfAudioFrame = 0.012;  // their MP2 at 48 kHz: 24 ms frames
constexpr double kOnsetSlack = 0.003;

// The barcodes of every decoded frame (352x288, row 8, cell centres).
std::vector<int> barcodes(const std::string& path) {
    const std::string raw = run("ffmpeg -nostdin -v error -i " + quote(path) + " -map 0:v:0 -f rawvideo -pix_fmt gray - 2>/dev/null");
    constexpr size_t kWidth = 352, kFrame = 352 * 288;
    std::vector<int> out;
    for (size_t f = 0; f + kFrame <= raw.size(); f += kFrame) {
        int n = 0;
        for (size_t k = 0; k < kWidth / 32; ++k)
            if (uint8_t(raw[f + 8 * kWidth + 32 * k + 16]) >= 128) n |= 1 << k;
        out.push_back(n);
    }
    return out;
}

// The barcode the n-th picture of a file of pieces a, b, a, b, ... carries (a: 0-49, b: 50-99).
int pieceBarcode(int n) { return (n / kPieceFrames) % 2 * kPieceFrames + n % kPieceFrames; }

// Where the sound of the piece that starts at `joint` (seconds on the output's stamps) begins:
// the start of the first 5 ms window from 0.1 s before it in which the piece's tone (a: 440 Hz,
// b: 880 Hz) carries ten times the other's power and more than a thousandth of a full-scale
// sine's (silence and the other piece's tone do not). -1 when none does within 0.1 s after.
double toneStart(const std::vector<int16_t>& pcm, double joint, bool toB) {
    constexpr int kRate = 48000, kWindow = 240;
    auto power = [&](size_t first, double hz) {
        const double c = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
        double s1 = 0, s2 = 0;
        for (size_t i = first; i < first + kWindow; ++i) {
            const double s0 = pcm[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    const double floor = 1e-3 * (32767.0 * kWindow / 2) * (32767.0 * kWindow / 2);
    for (double t = joint - 0.1; t < joint + 0.1; t += 0.001) {
        if (t < 0) continue;
        const size_t first = size_t(t * kRate);
        if (first + kWindow > pcm.size()) break;
        const double mine = power(first, toB ? 880.0 : 440.0), other = power(first, toB ? 440.0 : 880.0);
        if (mine > 10.0 * other && mine > floor) return t;
    }
    return -1.0;
}

struct JointCase {
    const char* note;
    const char* file;
    int in, out;  // frames
    int format;   // 4 program stream, 5 transport stream
    int mode;
    bool whole = false;  // the list names no IN and no OUT: the whole file, every piece
    bool sound = true;  // the first picture's and each later piece's tone start within half a frame of it
    bool firstSound = true;  // the first picture's too
};

class StampJoints : public ::testing::TestWithParam<JointCase> {};

TEST_P(StampJoints, CutsThroughTheJoints) {
    const JointCase& c = GetParam();
    TempDir dir("joints");
    const std::string output = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    Cut cut{fixturePath(c.file), c.whole ? "" : std::to_string(c.in), c.whole ? "" : std::to_string(c.out)};
    const Result r = runEdit(dir, listText({cut}), output, settings(c.format, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_EQ(strictDecode(output), "");
    const std::vector<int> codes = barcodes(output);
    const int first = c.in;
    const int count = c.out - c.in;
    ASSERT_EQ(int(codes.size()), count);
    for (int i = 0; i < count; ++i) ASSERT_EQ(codes[size_t(i)], pieceBarcode(first + i)) << "output frame " << i;
    const std::vector<double> times = videoTimes(output);
    ASSERT_EQ(int(times.size()), count);
    for (size_t i = 1; i < times.size(); ++i) ASSERT_NEAR(times[i] - times[i - 1], 0.04, 0.001) << "frame " << i;
    // Demultiplexed, the sound lasts as long as the pictures (24 ms frames).
    const int soundFrames = frameCounts(output)["audio"];
    EXPECT_NEAR(soundFrames * 2 * kHalfAudioFrame, count * 0.04, kHalfAudioFrame + 1e-6) << soundFrames << " audio frames";
    if (!c.sound) return;
    const std::vector<int16_t> pcm = soundOnStamps(output);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && (first + i) % kPieceFrames != 0) continue;
        if (i == 0 && !c.firstSound) continue;
        const bool toB = (first + i) / kPieceFrames % 2 == 1;
        const double start = toneStart(pcm, times[size_t(i)], toB);
        EXPECT_NEAR(start, times[size_t(i)], kHalfAudioFrame + kOnsetSlack) << "the piece starting at output frame " << i;
    }
}

std::vector<JointCase> jointCases() {
    std::vector<JointCase> cases = {
        {"PS, five joints, every picture into TS", "jn_ps5.mpg", 0, 300, 5, QKZ_EDL::kGOPAccurate},
        {"TS, five joints, every picture into PS", "jn_ts5.ts", 0, 300, 4, QKZ_EDL::kGOPAccurate},
        {"PS, from the first piece to the last", "jn_ps5.mpg", 13, 287, 4, QKZ_EDL::kFrameAccurate},
        {"PS, five joints, whole file without OUT", "jn_ps5.mpg", 0, 300, 5, QKZ_EDL::kGOPAccurate, true},
        {"TS, five joints, whole file without OUT", "jn_ts5.ts", 0, 300, 4, QKZ_EDL::kFrameAccurate, true},
        {"PS, five pieces of equal length, whole file without OUT", "jn_ps5e.mpg", 0, 250, 5, QKZ_EDL::kGOPAccurate,
         true},
        // One piece whose P and B start codes are split between packets: IN after a GOP's I
        // picture re-codes the rest of that GOP, reading on past such a start code and back.
        {"split start codes, IN after the I", "jn_straddle.mpg", 15, 40, 5, QKZ_EDL::kFrameAccurate},
        {"split start codes, IN after the I", "jn_straddle.mpg", 16, 45, 4, QKZ_EDL::kFrameAccurate},
        {"split start codes, first GOP", "jn_straddle.mpg", 4, 20, 4, QKZ_EDL::kFrameAccurate},
        {"split start codes, OUT in the last GOP", "jn_straddle.mpg", 3, 30, 5, QKZ_EDL::kFrameAccurate},
    };
    // The middle piece's stamps run through 2^33 ticks after its 25th picture (frame 75).
    const std::vector<JointCase> wrap = {
        {"stamp wrap, whole file into TS", "jn_wrap.mpg", 0, 150, 5, QKZ_EDL::kGOPAccurate, true},
        {"stamp wrap, whole file into PS", "jn_wrap.ts", 0, 150, 4, QKZ_EDL::kFrameAccurate, true},
        {"stamp wrap, across the wrap", "jn_wrap.mpg", 69, 83, 5, QKZ_EDL::kFrameAccurate},
        {"stamp wrap, across the wrap", "jn_wrap.ts", 73, 79, 4, QKZ_EDL::kFrameAccurate, false, true},
        {"stamp wrap, joint into the wrapping piece", "jn_wrap.mpg", 43, 59, 4, QKZ_EDL::kFrameAccurate},
        {"stamp wrap, joint after the wrap", "jn_wrap.ts", 93, 109, 5, QKZ_EDL::kFrameAccurate, false, true},
        {"stamp wrap, first piece to the last", "jn_wrap.mpg", 13, 137, 4, QKZ_EDL::kFrameAccurate},
    };
    cases.insert(cases.end(), wrap.begin(), wrap.end());
    // A recorder that paused: the second piece's stamps go on 0.4 s after the first's pictures
    // end, which its sound must not take for sound lost with damage. And the stamp wrap on a
    // joint: the first piece ends half a picture before 2^33 ticks, the second starts again from
    // the usual start, the third is the first again (on through the wrap, then back through it).
    const std::vector<JointCase> aside = {
        {"pause at the joint, whole file into TS", "aj_fwd.mpg", 0, 100, 5, QKZ_EDL::kGOPAccurate, true},
        {"pause at the joint, whole file into PS", "aj_fwd.ts", 0, 100, 4, QKZ_EDL::kGOPAccurate, true},
        // The pause numbered by picture count, not by time: a whole file frame-accurately asks
        // its 100 pictures, a range across the pause the pictures its numbers name.
        {"pause at the joint, whole file frame-accurately", "aj_fwd.mpg", 0, 100, 5, QKZ_EDL::kFrameAccurate, true},
        {"pause at the joint, across it", "aj_fwd.mpg", 45, 55, 4, QKZ_EDL::kFrameAccurate},
        {"pause at the joint, across it", "aj_fwd.ts", 40, 70, 5, QKZ_EDL::kFrameAccurate},
        {"stamp wrap at the joints, whole file into TS", "aj_wrap.mpg", 0, 150, 5, QKZ_EDL::kGOPAccurate, true},
        {"stamp wrap at the joints, whole file into PS", "aj_wrap.mpg", 0, 150, 4, QKZ_EDL::kFrameAccurate, true},
        {"stamp wrap at the joints, on through the wrap", "aj_wrap.mpg", 43, 59, 5, QKZ_EDL::kFrameAccurate},
        {"stamp wrap at the joints, back through the wrap", "aj_wrap.mpg", 93, 109, 4, QKZ_EDL::kFrameAccurate},
    };
    cases.insert(cases.end(), aside.begin(), aside.end());
    // MP3 sound (a b a): frames take main data from the frames before them, and each piece's
    // sound starts a frame and a half before its pictures (the coder's delay). The range's
    // first frame has its main data: the sound is searched from the GOP a second before IN
    // that the pictures' index gives. In aj_mp3_borrow the b piece's sound was cut out of a
    // longer recording, so its first frames take their main data from before its joint, where the a
    // piece's frames lie: they come out silent (its onset is late by them) and the output still
    // decodes strictly and lasts as long as its pictures.
    const std::vector<JointCase> mp3 = {
        {"MP3 sound, whole file into TS", "aj_mp3.mpg", 0, 150, 5, QKZ_EDL::kGOPAccurate, true},
        {"MP3 sound borrowing at the joints, whole file into PS", "aj_mp3_borrow.mpg", 0, 150, 4,
         QKZ_EDL::kFrameAccurate, true, false},
        // Cuts across a joint: the sound is searched from the GOP the pictures give (where a
        // search by time lands in another piece with the same stamps) and read through it.
        {"MP3 sound, across the first joint", "aj_mp3.mpg", 43, 59, 5, QKZ_EDL::kFrameAccurate},
        {"MP3 sound borrowing at the joints, across the second joint", "aj_mp3_borrow.mpg", 93, 109, 4,
         QKZ_EDL::kFrameAccurate},
    };
    cases.insert(cases.end(), mp3.begin(), mp3.end());
    static const char* const kNotes[] = {"joint 1", "joint 2", "joint 3", "joint 4", "joint 5"};
    for (int j = 1; j <= 5; ++j) {
        const int at = j * kPieceFrames;
        cases.push_back({kNotes[j - 1], "jn_ps5.mpg", at - 7, at + 9, 5, QKZ_EDL::kFrameAccurate});
        cases.push_back({kNotes[j - 1], "jn_ts5.ts", at - 3 - j, at + 2 + j, 4, QKZ_EDL::kFrameAccurate});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, StampJoints, ::testing::ValuesIn(jointCases()),
                         [](const ::testing::TestParamInfo<JointCase>& info) {
                             return std::string(info.param.file).substr(0, std::string(info.param.file).find('.')) +
                                    "_" + std::to_string(info.param.in) + "_" +
                                    std::to_string(info.param.out) + "_" +
                                    (info.param.format == 5 ? "ts" : "ps") + (info.param.whole ? "_whole" : "") +
                                    (info.param.whole && info.param.mode == QKZ_EDL::kFrameAccurate ? "_fa" : "");
                         });

// Damaged recordings edited whole: damage costs pictures, never the edit. Each run succeeds
// with a warning that names the byte and time code where the damage lies, and keeps the
// pictures that arrived (a recording that lost packets keeps them as they arrived).
struct DamageCase {
    const char* file;
    int format;
    int mode;
    int minFrames;  // of the source's pictures: 31 whole ones (the cut-off piece), 90 (the NTSC stream)
    bool clean;     // the output decodes strictly
};

class DamagedSources : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedSources, EditWholeWithWarnings) {
    const DamageCase& c = GetParam();
    TempDir dir("damaged");
    const std::string output = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    const Result r = runEdit(dir, listText({Cut{fixturePath(c.file), "", ""}}), output, settings(c.format, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_TRUE(r.warningsHave(" is damaged near byte ")) << r.logText();
    for (const auto& w : r.warnings) {
        if (w.message.find(" is damaged near byte ") == std::string::npos) continue;
        EXPECT_NE(w.message.find("(time code 00:00:0"), std::string::npos) << w.message;
    }
    if (c.clean) {
        EXPECT_EQ(strictDecode(output), "");
    }
    EXPECT_GE(frameCounts(output)["video"], c.minFrames);
    // Sound lost whole with the packets is filled with silence: the sound ends with the last
    // picture, within half a frame (MP2 24 ms, AC-3 32 ms).
    const std::vector<double> times = videoTimes(output);
    const std::vector<double> sound = audioPacketTimes(output);
    ASSERT_GE(times.size(), 2u);
    ASSERT_FALSE(sound.empty());
    const double period = times[1] - times[0];
    const double frame = std::string(c.file).find(".ts") != std::string::npos ? 0.032 : 0.024;
    EXPECT_NEAR(sound.back() + frame, times.back() + period, frame / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedSources,
                         ::testing::Values(
                             // Cut off at 3/5: the picture the end cuts is left out.
                             DamageCase{"jn_trunc.mpg", 4, QKZ_EDL::kGOPAccurate, 31, true},
                             DamageCase{"jn_trunc.mpg", 5, QKZ_EDL::kFrameAccurate, 31, true},
                             // Every 97th transport packet lost: about one a picture.
                             DamageCase{"jn_ntsc_drop.ts", 5, QKZ_EDL::kGOPAccurate, 81, true},
                             DamageCase{"jn_ntsc_drop.ts", 4, QKZ_EDL::kFrameAccurate, 81, true}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             const std::string f = info.param.file;
                             return f.substr(0, f.find('.')) + "_" + std::to_string(info.param.format) + "_" +
                                    std::to_string(info.param.mode);
                         });


// A recording that lost packets (every 97th transport packet: about one a picture, and now and
// then a picture's start) cut frame-accurately: each range keeps nearly all its pictures, in
// their own times (a picture lost whole leaves its period empty, never a stamp used twice),
// decodes strictly, and its sound starts with its pictures.
struct LostPacketCut {
    int in, out;  // frames
    int format;   // 4 program stream, 5 transport stream
    const char* file = "jn_ntsc_drop.ts";
    // Pictures the output keeps at least; -1: nine tenths of those asked.
    int minPictures = -1;
    // The range takes in an I picture whose GOP and picture headers went with a lost packet: its
    // headers are made again and the pictures that predict from it are kept, with a warning
    // (asked where the warnings before it leave the stack room).
    bool madeHeaders = false;
    // An index file of the source lies beside it (an earlier run wrote it): the cut goes through
    // the index navigator, which must number and answer as the one that reads the stamps.
    bool indexed = false;
};

class LostPacketCuts : public ::testing::TestWithParam<LostPacketCut> {};

TEST_P(LostPacketCuts, KeepThePicturesInTheirTimes) {
    const LostPacketCut& c = GetParam();
    TempDir dir("lost");
    const std::string output = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    std::string source = fixturePath(c.file);
    // Index files beside their sources, whatever folder an earlier test in this program set.
    struct IndexFolder {
        const std::string kept = QKZ_IndexNavigator::getIndexFolder();
        ~IndexFolder() { QKZ_IndexNavigator::setIndexFolder(kept); }
    } folder;
    if (c.indexed) {
        QKZ_IndexNavigator::setIndexFolder("");
        // A private copy: the index file is written beside it.
        const std::string copy = dir / "indexed.ts";
        {
            std::ifstream from(source, std::ios::binary);
            std::ofstream to(copy, std::ios::binary);
            to << from.rdbuf();
        }
        source = copy;
        QKZ_VidRdBS video(source, QKZ_STREAM_VIDEO);
        QKZ_IndexNavigator index(&video, nullptr);
        ASSERT_EQ(index.getIndexPath(), dir / "indexed.idx");
    }
    Cut cut{source, std::to_string(c.in), std::to_string(c.out)};
    const Result r = runEdit(dir, listText({cut}), output, settings(c.format, QKZ_EDL::kFrameAccurate));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_TRUE(r.warningsHave(" is damaged near byte ")) << r.logText();
    if (c.madeHeaders) {
        EXPECT_TRUE(r.warningsHave(" is damaged near byte 994781 (time code 00:00:01:15): transport packets of the "
                                   "video are missing there with the GOP and picture headers of an I picture"))
            << r.logText();
    }
    EXPECT_EQ(strictDecode(output), "");
    std::vector<double> times = videoTimes(output);
    const int asked = c.out - c.in;
    if (c.minPictures < 0) EXPECT_GE(10 * int(times.size()), 9 * asked);
    else EXPECT_GE(int(times.size()), c.minPictures);
    EXPECT_LE(int(times.size()), asked);
    ASSERT_FALSE(times.empty());
    constexpr double kPeriod = 1001.0 / 30000.0;
    for (size_t i = 1; i < times.size(); ++i) {
        const double periods = (times[i] - times[i - 1]) / kPeriod;
        ASSERT_GE(periods, 0.5) << "frame " << i;
        ASSERT_NEAR(periods, std::round(periods), 0.05) << "frame " << i;
    }
    EXPECT_LE((times.back() - times.front()) / kPeriod, asked - 0.5);
    const std::vector<double> sound = audioPacketTimes(output);
    ASSERT_FALSE(sound.empty());
    EXPECT_NEAR(sound.front(), times.front(), kPeriod / 2);
    // The sound ends with the last picture: an empty place in the pictures does not move it on.
    constexpr double kAc3Frame = 1536.0 / 48000.0;
    EXPECT_NEAR(sound.back() + kAc3Frame, times.back() + kPeriod, kPeriod / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostPacketCuts,
                         ::testing::Values(
                             // From the first GOP; ranges over the picture lost whole at frame
                             // 46 and after it (numbered again by its stamps); IN and OUT inside
                             // GOPs whose every picture lost a packet.
                             LostPacketCut{0, 30, 5}, LostPacketCut{10, 50, 4}, LostPacketCut{29, 44, 5},
                             LostPacketCut{50, 89, 4}, LostPacketCut{70, 90, 5},
                             // Over the GOP that lost picture 46 whole, and on through copied
                             // GOPs: the pictures after it keep their places.
                             LostPacketCut{17, 61, 4}, LostPacketCut{33, 88, 5},
                             // IN just before the picture lost whole, in the GOP re-coded from IN:
                             // its empty place lies after IN and moves the copied GOP after it.
                             LostPacketCut{44, 60, 5},
                             // Over a picture header the loss pieced together, which held no
                             // picture: the copy's count goes back to the stamps, and OUT's GOP
                             // is the navigator's (no copied GOP edited a second time).
                             LostPacketCut{330, 418, 5, "jn_ntsc15_drop.ts"},
                             // OUT's GOP, re-coded to OUT, lost picture 118 whole: its place is
                             // empty and counted, though no copied picture follows to show it.
                             LostPacketCut{100, 120, 5, "jn_ntsc15_drop.ts"},
                             // The I picture at 45 lost its GOP and picture headers with one
                             // packet; its slices after them arrived. Its headers are made
                             // again, and every picture of the range is kept: OUT in its GOP;
                             // IN in it; IN before it and OUT in the next GOP or after it.
                             LostPacketCut{10, 50, 5, "jn_ntsc15_drop.ts", 40},
                             LostPacketCut{50, 89, 4, "jn_ntsc15_drop.ts", 39, true},
                             LostPacketCut{30, 65, 5, "jn_ntsc15_drop.ts", 35, true},
                             LostPacketCut{30, 60, 4, "jn_ntsc15_drop.ts", 30, true},
                             // The same through an index file: the index navigator must find the
                             // GOP whose headers were made again and number as the one that reads
                             // the stamps; and over the header the loss pieced together (a
                             // forbidden coding type, no number of its own).
                             LostPacketCut{10, 50, 5, "jn_ntsc15_drop.ts", 40, false, true},
                             LostPacketCut{50, 89, 4, "jn_ntsc15_drop.ts", 39, false, true},
                             LostPacketCut{330, 418, 5, "jn_ntsc15_drop.ts", -1, false, true}),
                         [](const ::testing::TestParamInfo<LostPacketCut>& info) {
                             const std::string f = info.param.file;
                             return (f == "jn_ntsc_drop.ts" ? "" : f.substr(0, f.find('.')) + "_") +
                                    std::to_string(info.param.in) + "_" + std::to_string(info.param.out) +
                                    (info.param.format == 5 ? "_ts" : "_ps") + (info.param.indexed ? "_indexed" : "");
                         });

// A program stream in which the header of one P picture reads as a forbidden coding type, as a
// flipped bit leaves it (no counter shows damage in a program stream): the edit goes on, that
// picture goes with a warning, and so do the pictures that predict from it up to the next I
// picture, which would otherwise be shown out of order; the output decodes strictly.
//
// Rows with `inSlices` damage the slice data of the second I picture instead (four bytes
// zeroed in its slice of row 10, as a run of flipped bits leaves it): a frame-accurate cut whose IN
// lies in that GOP decodes and re-codes the picture, and the rows that do not read are filled
// (grey in an I picture) instead of failing the edit.
//
// Rows with `lostStart` turn the picture start code of the second I picture's second leading B
// picture (frame 11) into a slice start code, as one flipped bit does: that picture's data reads
// as the picture before it, its GOP lacks a temporal reference, and the next GOP's stamp lies a
// period past the count. A cut from IN after it through a copied GOP counts that picture as lost
// (no continuity counter shows it), with a warning, instead of refusing the stamps.
//
// Rows with `flippedStamp` flip one bit of the time stamp of the third I picture (frame 24: 4096
// ticks, 46 ms): a stamp that does not fit the pictures around it is passed over with a
// warning, whether IN lies before its GOP or in it, and the pictures keep their places.
struct HeaderDamageCase {
    const char* in;
    const char* out;
    int format;
    int mode;
    int minFrames;  // of the 50 pictures (whole), the 40 asked (5 to 45) or all asked (inSlices, lostStart)
    bool inSlices = false;
    bool lostStart = false;
    bool flippedStamp = false;
};

class DamagedPictureHeader : public ::testing::TestWithParam<HeaderDamageCase> {};

TEST_P(DamagedPictureHeader, LeavesThePictureAndItsDependantsOut) {
    const HeaderDamageCase& c = GetParam();
    TempDir dir("header");
    std::ifstream in(fixturePath("cut_splice_a.mpg"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    // The fourth P picture (its coding type, the 3 bits after the 10-bit temporal reference,
    // set to 0), or the second I picture (inSlices), or the B picture after it with temporal
    // reference 1 (lostStart).
    const int wanted = c.inSlices ? 1 : 2;
    int pictures = 0, intra = 0;
    size_t at = std::string::npos;
    for (size_t i = bytes.find(std::string("\0\0\1\0", 4)); i != std::string::npos && i + 6 < bytes.size();
         i = bytes.find(std::string("\0\0\1\0", 4), i + 4)) {
        const int type = (uint8_t(bytes[i + 5]) >> 3) & 7;
        const int tr = uint8_t(bytes[i + 4]) << 2 | uint8_t(bytes[i + 5]) >> 6;
        if (c.lostStart) {
            if (type == 1) ++intra;
            if (intra == 2 && type == 3 && tr == 1) {
                at = i;
                break;
            }
            continue;
        }
        if (type == wanted && ++pictures == (c.inSlices ? 2 : 4)) {
            at = i;
            break;
        }
    }
    ASSERT_NE(at, std::string::npos);
    if (c.flippedStamp) {
        // The video packet in which the third GOP header starts; its PTS's fourth byte.
        size_t gopAt = 0;
        for (int k = 0; k < 3; ++k) gopAt = bytes.find(std::string("\0\0\1\xb8", 4), gopAt + 1);
        ASSERT_NE(gopAt, std::string::npos);
        const size_t packet = bytes.rfind(std::string("\0\0\1\xe0", 4), gopAt);
        ASSERT_NE(packet, std::string::npos);
        ASSERT_EQ(uint8_t(bytes[packet + 7]) & 0x80, 0x80);  // it carries a PTS
        bytes[packet + 12] = char(uint8_t(bytes[packet + 12]) ^ 0x20);
    } else if (c.lostStart) {
        bytes[at + 3] = 0x40;
    } else if (c.inSlices) {
        const size_t slice = bytes.find(std::string("\0\0\1\x0a", 4), at);
        ASSERT_NE(slice, std::string::npos);
        // 40 bytes into the slice of row 10 (its start code's value): 0x0a.
        for (int k = 0; k < 4; ++k) bytes[slice + 40 + size_t(k)] = 0;
    } else {
        bytes[at + 5] = char(uint8_t(bytes[at + 5]) & ~0x38);
    }
    const std::string source = dir / "damaged.mpg";
    std::ofstream(source, std::ios::binary) << bytes;

    const std::string output = dir / (c.format == 5 ? "out.ts" : "out.mpg");
    const Result r = runEdit(dir, listText({Cut{source, c.in, c.out}}), output, settings(c.format, c.mode));
    ASSERT_TRUE(r.ok) << r.errorText();
    EXPECT_TRUE(r.warningsHave(c.flippedStamp ? "its time stamp does not fit the pictures around it"
                               : c.lostStart  ? "lacks 1 picture whose header the damage took"
                               : c.inSlices ? "picture data there does not read"
                                            : "reads as no picture (a forbidden coding type)"))
        << r.logText();
    EXPECT_EQ(strictDecode(output), "");
    const int frames = frameCounts(output)["video"];
    EXPECT_GE(frames, c.minFrames);
    if (c.lostStart || c.flippedStamp) {
        // Each picture in its own place: whole periods apart, the range's first and last places
        // held.
        const std::vector<double> times = videoTimes(output);
        ASSERT_FALSE(times.empty());
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], 0.039) << i;
            EXPECT_NEAR(std::fmod(times[i] - times[i - 1] + 0.02, 0.04), 0.02, 0.001) << i;
        }
        EXPECT_NEAR(times.back() - times.front(), 0.04 * (std::stoi(c.out) - std::stoi(c.in) - 1), 0.001);
    } else if (!c.inSlices) {
        EXPECT_LT(frames, std::string(c.in).empty() ? 50 : 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPictureHeader,
                         ::testing::Values(HeaderDamageCase{"", "", 4, QKZ_EDL::kGOPAccurate, 40},
                                           HeaderDamageCase{"", "", 5, QKZ_EDL::kFrameAccurate, 40},
                                           HeaderDamageCase{"5", "45", 4, QKZ_EDL::kFrameAccurate, 30},
                                           // IN after the damaged I picture (frame 12), which the
                                           // cut decodes, and on it (re-coded).
                                           HeaderDamageCase{"14", "30", 4, QKZ_EDL::kFrameAccurate, 16, true},
                                           HeaderDamageCase{"12", "40", 5, QKZ_EDL::kFrameAccurate, 28, true},
                                           // IN after the lost picture (frame 11), OUT after the
                                           // copied GOP at 22; and the lost picture inside the
                                           // GOP re-coded up to OUT (its place stays empty).
                                           HeaderDamageCase{"15", "40", 4, QKZ_EDL::kFrameAccurate, 25, false, true},
                                           HeaderDamageCase{"5", "15", 4, QKZ_EDL::kFrameAccurate, 9, false, true},
                                           HeaderDamageCase{"13", "38", 5, QKZ_EDL::kFrameAccurate, 25, false, true},
                                           // IN before the GOP whose stamp is damaged, and in it.
                                           HeaderDamageCase{"15", "40", 4, QKZ_EDL::kFrameAccurate, 25, false, false, true},
                                           HeaderDamageCase{"25", "45", 5, QKZ_EDL::kFrameAccurate, 20, false, false, true}),
                         [](const ::testing::TestParamInfo<HeaderDamageCase>& info) {
                             return std::string(info.param.in).empty()
                                        ? std::string("whole_") + (info.param.format == 5 ? "ts" : "ps")
                                        : std::string(info.param.flippedStamp ? "flipped_stamp_"
                                                      : info.param.lostStart  ? "lost_start_"
                                                      : info.param.inSlices ? "slices_"
                                                                            : "range_") +
                                              info.param.in +
                                              "_" + info.param.out;
                         });

}  // namespace
