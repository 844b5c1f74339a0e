// Audio segment sources: re-coded and faded frames, silence after the input and from a
// template, the records of failures and damaged input.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

// The record stacks outlive a single test or table row, so whatever an earlier run left would
// spoil the checks below that compare their sizes with 0 or read the newest record.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

// Gives one line per record of the thread's stack, with class and operation in brackets. Most
// checks only print it on failure, but the variable bit rate check searches it, so the message
// text has to stay in it.
std::string errorsText() {
    std::string text;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
        text += r.message + " [" + r.className + "/" + r.operation + "]\n";
    return text;
}

// Goes through a frame count, so the caller's rate decides what a frame is. The drop-frame flag of
// the given code is kept, as the same count would otherwise turn into a different time code.
TimeCode plusFrames(const TimeCode& t, int frames, float rate) {
    TimeCode out;
    out.fromFrames(t.toFrames(rate) + frames, rate, t.isDropFrame());
    return out;
}

// The upper four bits of the third header byte are the MPEG audio bit rate index. A unit too short
// to hold that byte gives -1, which matches no real index.
int bitRateIndex(const Unit& u) { return u.bytes.size() > 2 ? u.bytes[2] >> 4 : -1; }

std::string logText(QKZ_SegmentSrc& src) {
    std::ostringstream out;
    out << src.log;
    return out.str();
}

// Whole frames of an elementary stream, split by their headers.
std::vector<std::vector<uint8_t>> splitFrames(const std::vector<uint8_t>& data, bool ac3) {
    std::vector<std::vector<uint8_t>> frames;
    size_t p = 0;
    // Five bytes must remain because the AC-3 size code is the fifth byte of a frame. The MPEG
    // audio length is read from the second byte on, past the first sync byte.
    while (p + 5 <= data.size()) {
        const int length = ac3 ? QKZ_AC3RdBS::frameLengthFromCode(data[p + 4])
                               : QKZ_MpaRdBS::frameLengthFromHeader(&data[p + 1]);
        // Stops at the first header without a usable length, and at a frame cut off by the end of
        // the data. There is no search for the next sync, so only intact streams that start on a
        // frame are split completely. A length of 0 must stop here too, or the loop would not
        // advance.
        if (length <= 0 || p + size_t(length) > data.size()) break;
        frames.emplace_back(data.begin() + long(p), data.begin() + long(p + size_t(length)));
        p += size_t(length);
    }
    return frames;
}

// Leaves both the stream and its decoded samples in the directory under this name. A second call
// with the same name overwrites them, so streams to be compared are read into memory first.
std::vector<float> decodeUnits(const TempDir& dir, const std::string& name, const std::vector<Unit>& units) {
    writeUnits(dir / name, units);
    return decodeF32(dir / name);
}

}  // namespace

// Runs the same two seconds as a plain copy and at a new rate. The copy is the yardstick for the
// frame count, the stamps and the loudness, since re-coded bytes cannot be compared directly.
TEST(AudioSegmentRecode, NewBitRateFramesDecodeLikeTheSource) {
    clearStacks();
    TempDir dir("audio_recode");
    const std::string path = fixturePath("a48.mp2");
    const TimeCode out = tc(0, 0, 2, 0);
    QKZ_AudSegSrcHndle copy = createAudioSegSrc(path, 0, TimeCode(), out, nullptr, 0);
    const std::vector<Unit> source = runSource(*copy);
    ASSERT_GT(source.size(), 40u);

    QKZ_AudSegSrcHndle h = createAudioSegSrc(path, 0, TimeCode(), out, nullptr, 128000);
    const std::vector<Unit> units = runSource(*h);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    ASSERT_EQ(units.size(), source.size());
    for (size_t k = 0; k < units.size(); ++k) {
        // A Layer II frame has 144 * bit rate / sample rate bytes: 144 * 128000 / 48000 = 384. The
        // division is exact at 48 kHz, so no frame carries a padding byte.
        EXPECT_EQ(units[k].bytes.size(), 384u) << k;
        EXPECT_EQ(bitRateIndex(units[k]), 8) << k;  // 128 kbit/s
        EXPECT_EQ(units[k].pts, source[k].pts) << k;
    }
    EXPECT_NE(logText(*h).find(path + ": changing audio bitrate from 192000 to 128000"), std::string::npos)
        << logText(*h);
    EXPECT_EQ(h->audioParams.bitRate, 128000);
    writeUnits(dir / "r128.mp2", units);
    EXPECT_EQ(complaints(dir / "r128.mp2", true), "");
    const std::vector<float> a = decodeUnits(dir, "src.mp2", source);
    const std::vector<float> b = decodeF32(dir / "r128.mp2");
    ASSERT_EQ(a.size(), b.size());
    // Compares the level of the whole run, not single samples, because coarser quantizing changes
    // each sample. The equal sample counts checked above make the two figures cover the same
    // stretch of sound.
    const double db = 20 * std::log10(rms(b.data(), b.size()) / rms(a.data(), a.size()));
    EXPECT_LT(std::fabs(db), 1.0);

    // Between two table rates the next higher one; the stream's own rate copies.
    QKZ_AudSegSrcHndle between = createAudioSegSrc(path, 0, TimeCode(), out, nullptr, 100000);
    const std::vector<Unit> u112 = runSource(*between);
    ASSERT_FALSE(u112.empty());
    EXPECT_EQ(bitRateIndex(u112.front()), 7);  // 112 kbit/s
    // 144 * 112000 / 48000 = 336 bytes.
    EXPECT_EQ(u112.front().bytes.size(), 336u);
    // The source replaces the requested 100000 with the rate it really writes, so a caller reading
    // the field after the run sees 112000.
    EXPECT_EQ(between->targetBitRate, 112000);
    QKZ_AudSegSrcHndle same = createAudioSegSrc(path, 0, TimeCode(), out, nullptr, 192000);
    const std::vector<Unit> u192 = runSource(*same);
    ASSERT_EQ(u192.size(), source.size());
    // Asking for the rate the stream already has must not decode and encode again: the bytes match
    // the copy, and the log has no line about a change.
    for (size_t k = 0; k < u192.size(); ++k) EXPECT_EQ(u192[k].bytes, source[k].bytes) << k;
    EXPECT_EQ(logText(*same).find("changing audio bitrate"), std::string::npos);
}

TEST(AudioSegmentRecode, ProtectedFramesWrittenAgainCarryTheirCRC) {
    clearStacks();
    TempDir dir("audio_crc");
    // Type 3 is given no new rate while the other types get 128000, so the checksum is checked
    // both for frames rewritten at their own rate and for frames brought to another one.
    for (int type : {0, 3, 5, 6}) {
        SCOPED_TRACE(type);
        QKZ_MpaSegmentSrc src(fixturePath("tl_crc.mp2"), type, TimeCode(), tc(0, 0, 1, 15), nullptr,
                              type == 3 ? 0 : 128000);
        const std::vector<Unit> units = runSource(src);
        ASSERT_GT(units.size(), 20u);
        EXPECT_EQ(units.front().bytes[1] & 1, 0);  // protection_bit 0: a CRC follows
        writeUnits(dir / "crc.mp2", units);
        // The decoder run has its CRC check switched on, so a checksum left over from the old
        // frame contents would show up here as a complaint.
        EXPECT_EQ(complaints(dir / "crc.mp2", true), "");
    }
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

// Type 3 with no neighbour to mix with is compared with the type 0 copy of the same span, from 2
// to 6 seconds after the first GOP.
TEST(AudioSegmentRecode, TransitionRewriteWithoutGainIsLossless) {
    clearStacks();
    TempDir dir("audio_lossless");
    const std::string path = fixturePath("as_ps.mpg");
    const TimeCode start = firstGOPTimeCode(path);
    const TimeCode in = plusFrames(start, 50, 25.0f), out = plusFrames(start, 150, 25.0f);
    QKZ_MpaSegmentSrc copy(path, 0, in, out, nullptr, 0);
    QKZ_MpaSegmentSrc rewritten(path, 3, in, out, nullptr, 0);
    // IN and OUT were built by adding frames to the first GOP's time code, so both sources need
    // that code as their start before the first fill.
    copy.startTimeCode = rewritten.startTimeCode = start;
    const std::vector<Unit> a = runSource(copy);
    const std::vector<Unit> b = runSource(rewritten);
    ASSERT_EQ(a.size(), b.size());
    const std::vector<float> fa = decodeUnits(dir, "a.mp2", a);
    const std::vector<float> fb = decodeUnits(dir, "b.mp2", b);
    ASSERT_EQ(fa.size(), fb.size());
    ASSERT_FALSE(fa.empty());
    // Samples are compared instead of bytes, so the rewritten frames may be packed differently as
    // long as they decode to the same sound. The largest single difference counts, so one bad
    // frame cannot hide in an average.
    double worst = 0;
    for (size_t i = 0; i < fa.size(); ++i) worst = std::max(worst, double(std::fabs(fa[i] - fb[i])));
    EXPECT_LT(worst, 1e-6);
    EXPECT_EQ(complaints(dir / "b.mp2", true), "");
}

// Measures each frame's loudness against the unfaded copy of the same span and compares the ratio
// with a straight line in time: 0 to 1 for a fade in, 1 to 0 for a fade out.
TEST(AudioSegmentRecode, FadesFollowTheirGain) {
    clearStacks();
    TempDir dir("audio_fade");
    const std::string path = fixturePath("as_ps.mpg");
    const TimeCode start = firstGOPTimeCode(path);
    const TimeCode in = plusFrames(start, 100, 25.0f), out = plusFrames(start, 150, 25.0f);
    QKZ_MpaSegmentSrc copy(path, 0, in, out, nullptr, 0);
    copy.startTimeCode = start;
    const std::vector<Unit> a = runSource(copy);
    const std::vector<float> fa = decodeUnits(dir, "a.mp2", a);
    for (int type : {QKZ_AudioSegmentSrc::kFadeIn, QKZ_AudioSegmentSrc::kFadeOut}) {
        SCOPED_TRACE(type);
        QKZ_MpaSegmentSrc fade(path, type, in, out, nullptr, 0);
        fade.startTimeCode = start;
        const std::vector<Unit> b = runSource(fade);
        ASSERT_EQ(a.size(), b.size());
        const std::vector<float> fb = decodeUnits(dir, "b.mp2", b);
        ASSERT_EQ(fa.size(), fb.size());
        EXPECT_EQ(complaints(dir / "b.mp2", true), "");
        // The top two bits of the fourth header byte are the channel mode, and 3 means mono. The
        // decoded samples are interleaved, so a stereo frame takes 2 * 1152 = 2304 floats.
        const size_t channels = (b.front().bytes[3] >> 6) == 3 ? 1 : 2;
        const size_t perFrame = 1152 * channels;
        // Starts at the far end of the scale so that the first frame passes the comparison with
        // its predecessor in either direction.
        double previous = type == QKZ_AudioSegmentSrc::kFadeIn ? -1e9 : 1e9;
        const double span = double(fade.getEndPTS() - fade.getStartPTS());
        for (size_t k = 0; k < b.size() && (k + 1) * perFrame <= fb.size(); ++k) {
            // The expected gain is taken at the frame's own start stamp. A quarter of the way into
            // a fade out it is 0.75, or about -2.5 dB. The clamp covers a frame whose stamp lies
            // just outside the span.
            const double at = double(b[k].pts - fade.getStartPTS()) / span;
            const double gain = std::clamp(type == QKZ_AudioSegmentSrc::kFadeOut ? 1.0 - at : at, 0.0, 1.0);
            const double ra = rms(&fa[k * perFrame], perFrame);
            const double rb = rms(&fb[k * perFrame], perFrame);
            // In a nearly silent frame the ratio would measure rounding noise. The frame is
            // skipped and the previous level stays for the next comparison.
            if (ra < 1e-4) continue;
            const double db = 20 * std::log10(std::max(rb, 1e-12) / ra);
            // From half gain up (-6 dB) the level must match the line within 0.5 dB. Below that,
            // quantizing weighs more against the quiet signal, so only the direction of the fade
            // is checked, with 0.5 dB of slack.
            if (gain >= 0.5) {
                EXPECT_NEAR(db, 20 * std::log10(gain), 0.5) << "frame " << k;
            } else if (type == QKZ_AudioSegmentSrc::kFadeIn) {
                EXPECT_GE(db, previous - 0.5) << "frame " << k;
            } else {
                EXPECT_LE(db, previous + 0.5) << "frame " << k;
            }
            if (k == 0 && type == QKZ_AudioSegmentSrc::kFadeIn) {
                EXPECT_LE(db, -30.0);
            }
            previous = db;
        }
    }
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

// Runs a file shorter than its ten second span twice, first plain and then padded. The plain run
// shows where the real sound ends, so every later unit of the padded run must be silence.
TEST(AudioSegmentSilence, PaddingContinuesTheGridWithSilentFrames) {
    clearStacks();
    TempDir dir("audio_pad");
    const std::string path = fixturePath("as_short.mpg");
    const TimeCode start = firstGOPTimeCode(path);
    const TimeCode out = plusFrames(start, 250, 25.0f);
    QKZ_MpaSegmentSrc plain(path, 0, start, out, nullptr, 0);
    plain.startTimeCode = start;
    const std::vector<Unit> real = runSource(plain);
    ASSERT_GT(real.size(), 300u);
    QKZ_MpaSegmentSrc padded(path, 0, start, out, nullptr, 0);
    padded.startTimeCode = start;
    padded.setPadWithSilence(true);
    const std::vector<Unit> units = runSource(padded);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    ASSERT_GT(units.size(), real.size() + 70);
    // The last unit ends by OUT.
    EXPECT_LE(units.back().pts + padded.unitTicks, double(padded.getEndLimit()) + 1);
    // Together with the check above, this pins the last unit from both sides: it fits before OUT,
    // and one more frame would not.
    EXPECT_GT(units.back().pts + 2 * padded.unitTicks, double(padded.getEndLimit()));
    for (size_t k = 0; k < real.size(); ++k) ASSERT_EQ(units[k].bytes, real[k].bytes);
    // Stamps are whole ticks, but a frame at 44.1 kHz lasts 1152 * 90000 / 44100 = 2351.02 ticks,
    // so neighbouring stamps may differ from that by a fraction. The step from the last real frame
    // to the first silent one is checked as well.
    for (size_t k = 1; k < units.size(); ++k) EXPECT_NEAR(double(units[k].pts - units[k - 1].pts), padded.unitTicks, 1.0) << k;
    std::vector<Unit> silent(units.begin() + long(real.size()), units.end());
    size_t total = 0;
    for (const Unit& u : silent) {
        EXPECT_TRUE(u.bytes.size() == 417 || u.bytes.size() == 418) << u.bytes.size();
        total += u.bytes.size();
    }
    // The exact frame size is 144 * 128000 / 44100 = 417.96 bytes, so frames have 417 bytes or,
    // with a padding byte, 418. The silent run begins with the short size.
    EXPECT_EQ(silent.front().bytes.size(), 417u);
    // The padding bytes must keep the total within one byte of the exact rate over the whole run,
    // which a fixed frame size would miss by nearly a byte per frame.
    EXPECT_NEAR(double(total), double(silent.size()) * 144 * 128000 / 44100.0, 1.0);
    // Only the silent frames are decoded here. Put behind the real ones, the decoder's filter
    // would carry the end of the sound into them and the samples would not be exactly zero.
    const std::vector<float> pcm = decodeUnits(dir, "silent.mp2", silent);
    ASSERT_FALSE(pcm.empty());
    for (float s : pcm) ASSERT_EQ(s, 0.0f);
    writeUnits(dir / "all.mp2", units);
    EXPECT_EQ(complaints(dir / "all.mp2", true), "");
}

TEST(AudioSegmentSilence, SilentSourceTable) {
    struct Case {
        std::string file;
        int target;
        size_t minSize, maxSize;  // frame bytes
        double meanBytes;         // 0: not checked
        int rateIndex;            // -1: not checked
        int frames;               // units to take
    };
    // Sizes follow from 144 * bit rate / sample rate, such as 144 * 192000 / 48000 = 576. Rows
    // with a mean of 0 and the wide range from 1 to 2000 check only stamps, decoding and silence.
    const std::vector<Case> cases = {
        {"as_t256.mp2", 0, 768, 768, 768, 12, 200},
        {"as_t256.mp2", 192000, 576, 576, 576, 10, 200},
        {"a44_128.mp2", 0, 417, 418, 144.0 * 128000 / 44100, 8, 400},
        {"a22_64.mp2", 0, 417, 418, 144.0 * 64000 / 22050, -1, 1100},
        {"tl_crc.mp2", 0, 1, 2000, 0, -1, 200},
        {"fl_l1_384.mp1", 0, 1, 2000, 0, -1, 200},
    };
    TempDir dir("audio_blank");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.target));
        clearStacks();
        const QKZ_TCFrameRate rate(25.0f, false);
        QKZ_BlankMpaSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(fixturePath(c.file), TimeCode(), tc(1, 0, 0, 0), &rate, c.target);
        ASSERT_TRUE(h.isValid()) << errorsText();
        // The span is an hour long, so the unit limit ends the run, not OUT.
        const std::vector<Unit> units = runSource(*h, size_t(c.frames));
        ASSERT_EQ(units.size(), size_t(c.frames)) << errorsText();
        size_t total = 0;
        for (size_t k = 0; k < units.size(); ++k) {
            EXPECT_GE(units[k].bytes.size(), c.minSize);
            EXPECT_LE(units[k].bytes.size(), c.maxSize);
            total += units[k].bytes.size();
            // Each stamp comes from the frame index, not from adding up rounded steps, so no drift
            // builds up. At 44.1 kHz frame 49 falls on 115200 exactly, and the small addend keeps
            // a product just below a whole number from being rounded down a tick.
            EXPECT_EQ(units[k].pts, int64_t(std::floor(double(k) * h->unitTicks + 1e-6))) << k;
            if (c.rateIndex >= 0) {
                EXPECT_EQ(bitRateIndex(units[k]), c.rateIndex);
            }
        }
        if (c.meanBytes > 0) {
            EXPECT_NEAR(double(total), c.meanBytes * double(units.size()), 1.0);
            // The running byte count starts without a padding byte, so a mean of 417.96 gives 417
            // for the first frame.
            EXPECT_EQ(units.front().bytes.size(), size_t(std::floor(c.meanBytes)));
        }
        if (c.target > 0) {
            EXPECT_EQ(h->audioParams.bitRate, c.target);
        }
        writeUnits(dir / "blank.mp2", units);
        EXPECT_EQ(complaints(dir / "blank.mp2", true), "");
        for (float s : decodeF32(dir / "blank.mp2")) ASSERT_EQ(s, 0.0f);
    }
    clearStacks();
    // Blank spans at the list's rate: the grid slot in which IN falls, the last frame ending
    // by OUT - 50 ticks; after release the same frames.
    struct Span {
        TimeCode in, out;
        const QKZ_TCFrameRate* rate;
        size_t frames;
        int64_t first;
    };
    const QKZ_TCFrameRate ntsc(29.97f, false), pal(25.0f, false);
    // A frame lasts 2160 ticks at 48 kHz. At 29.97, IN is tick 90090, which lies in slot 41, so
    // the first stamp is 41 * 2160 = 88560. OUT is 270270, less 50 is 270220, and slot 124 is the
    // last to end before it: 84 frames. The row with a null rate expects the same 84. With exactly
    // 30 frames a second OUT would be 270000 and only 83 would fit.
    for (const Span& s : {Span{tc(0, 0, 1, 0), tc(0, 0, 3, 0), &ntsc, 84, 88560},
                          Span{tc(0, 0, 1, 10), tc(0, 0, 3, 20), &pal, 100, 125280},
                          Span{tc(0, 0, 1, 0), tc(0, 0, 3, 0), nullptr, 84, 88560}}) {
        QKZ_BlankMpaSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(fixturePath("a48.mp2"), s.in, s.out, s.rate, 0);
        ASSERT_TRUE(h.isValid());
        const std::vector<Unit> units = runSource(*h);
        ASSERT_EQ(units.size(), s.frames);
        EXPECT_EQ(units.front().pts, s.first);
        EXPECT_LE(units.back().pts + 2160, h->getEndLimit());
        // Release must also reset the position and the padding count, or the second run would not
        // give the same bytes and stamps from the first frame on.
        h->release();
        const std::vector<Unit> again = runSource(*h);
        ASSERT_EQ(again.size(), units.size());
        for (size_t k = 0; k < units.size(); ++k) {
            EXPECT_EQ(again[k].bytes, units[k].bytes);
            EXPECT_EQ(again[k].pts, units[k].pts);
        }
    }
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

// Each row runs something that must fail, then compares the newest record whole: message, class
// and operation. Changing the wording of a message in a source therefore means changing it here.
TEST(AudioSegmentRecords, FailuresLeaveTheirRecord) {
    struct Case {
        std::string name;
        std::function<bool()> run;
        std::string message, cls, operation;
    };
    const std::string noAudio = fixturePath("ps_noaudio.mpg");
    const std::string ps = fixturePath("as_ps.mpg");
    const std::string a48 = fixturePath("a48.mp2");
    const std::string noise = fixturePath("noise.bin");
    // The lambdas hold the paths above by reference, so those strings must live as long as this
    // table.
    const std::vector<Case> cases = {
        {"no MPEG audio", [&] { return QKZ_MpaSegmentSrc(noAudio, 0, TimeCode(), tc(0, 0, 1, 0), nullptr, 0).warmUp(); },
         "Cannot open file " + noAudio + " as an MPEG audio bitstream.", "MpaSegmentSrc", "warmUp"},
        {"no AC-3", [&] { return QKZ_AC3SegmentSrc(ps, TimeCode(), tc(0, 0, 1, 0), -1.0f).warmUp(); },
         "Cannot open file " + ps + " as an AC-3 bitstream.", "AC3SegmentSrc", "warmUp"},
        {"MPEG audio IN after the end",
         [&] { return QKZ_MpaSegmentSrc(a48, 0, tc(0, 0, 30, 0), tc(0, 0, 40, 0), nullptr, 0).warmUp(); },
         "Failed to find audio Src IN position in file " + a48 + " while searching for audio.", "MpaSegmentSrc", "warmUp"},
        {"AC-3 IN after the end",
         [&] {
             QKZ_AC3SegmentSrc s(fixturePath("a48.ac3"), tc(0, 0, 30, 0), tc(0, 0, 40, 0), -1.0f);
             return s.warmUp();
         },
         "Failed to find audio Src IN position in file " + fixturePath("a48.ac3") + " while searching for audio.",
         "AC3SegmentSrc", "warmUp"},
        {"IN = OUT", [&] { return QKZ_MpaSegmentSrc(a48, 0, tc(0, 0, 1, 0), tc(0, 0, 1, 0), nullptr, 0).warmUp(); },
         "Failed to find audio Src IN position in file " + a48 + " while search for audio.", "MpaSegmentSrc", "warmUp"},
        {"bad template",
         [&] { return QKZ_BlankMpaSegSrc::getHndle(noise, TimeCode(), tc(0, 0, 1, 0), nullptr, 0).isValid(); },
         "Bad audio template file " + noise + " supplied to BlankMpaSegSrc", "BlankMpaSegSrc", "getHndle"},
        {"blank IN = OUT",
         [&] {
             // A missing handle would make this row return false too. The expected operation,
             // warmUp, tells the two apart: the handle has to be made and only the first fill may
             // fail.
             QKZ_BlankMpaSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(a48, tc(0, 0, 1, 0), tc(0, 0, 1, 0), nullptr, 0);
             return h.isValid() && h->warmUp();
         },
         "Failed to perform first fill for blankaudiosrc", "BlankMpaSegSrc", "warmUp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearStacks();
        EXPECT_FALSE(c.run());
        // Records of lower layers may lie beneath the newest one, so only the last entry is
        // compared. The check for an empty stack has to come before it is read.
        const std::vector<QKZ_ErrorRecord> stack = qkzErrors().threadStack();
        ASSERT_FALSE(stack.empty());
        EXPECT_EQ(stack.back().message, c.message) << errorsText();
        EXPECT_EQ(stack.back().className, c.cls);
        EXPECT_EQ(stack.back().operation, c.operation);
    }
    clearStacks();
    // An elementary stream whose rate changes is navigated frame by frame; layer III at a
    // variable rate is refused with the navigator's own text.
    QKZ_MpaSegmentSrc esRates(fixturePath("rates2.mp2"), 0, TimeCode(), tc(0, 0, 1, 0), nullptr, 0);
    EXPECT_TRUE(esRates.warmUp()) << errorsText();
    clearStacks();
    QKZ_MpaSegmentSrc vbr(fixturePath("vbr.mp3"), 0, TimeCode(), tc(0, 0, 1, 0), nullptr, 0);
    EXPECT_FALSE(vbr.warmUp());
    EXPECT_NE(errorsText().find("variable bit rate"), std::string::npos) << errorsText();
    clearStacks();
    const std::string psRates = fixturePath("ps_rates2.mpg");
    const TimeCode rs = firstGOPTimeCode(psRates);
    // OUT lies 100000 frames, over an hour, after the start, so the run goes on to the end of the
    // input and passes the change of rate.
    QKZ_MpaSegmentSrc rates(psRates, 0, rs, plusFrames(rs, 100000, 25.0f), nullptr, 0);
    rates.startTimeCode = rs;
    const std::vector<Unit> units = runSource(rates);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    ASSERT_FALSE(units.empty());
    std::set<size_t> sizes;
    for (const Unit& u : units) {
        sizes.insert(u.bytes.size());
        // Each unit's size must equal the length given by its own header. A length kept from
        // before the change of rate would cut or merge frames here.
        ASSERT_EQ(int(u.bytes.size()), QKZ_MpaRdBS::frameLengthFromHeader(&u.bytes[1]));
    }
    EXPECT_GE(sizes.size(), 2u);
    TempDir dir("audio_rates");
    writeUnits(dir / "rates.mp2", units);
    EXPECT_EQ(complaints(dir / "rates.mp2", true), "");
}

// Compares each unit with the frames of the intact streams, so both the bytes that survive and the
// place of each frame in time are known exactly.
TEST(AudioSegmentDamage, OneWarningPerPlaceAndIntactFramesKept) {
    struct Case {
        std::string file;
        bool ac3;
        std::vector<std::string> originals;  // the intact streams, concatenated
        int hole;                           // index of the destroyed frame; -1 none
    };
    const std::vector<Case> cases = {
        {"a48_hole.mp2", false, {"a48.mp2"}, 40},
        {"as_hole.ac3", true, {"a48.ac3"}, 20},
        {"as_rates.ac3", true, {"a48.ac3", "b48.ac3"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        clearStacks();
        // The expected frames of all originals in order. For the joined AC-3 file the second
        // stream's frames simply follow the first's, and the stamps run on without a break.
        std::vector<std::vector<uint8_t>> frames;
        for (const std::string& o : c.originals)
            for (auto& f : splitFrames(readFixture(o), c.ac3)) frames.push_back(std::move(f));
        const std::string path = fixturePath(c.file);
        QKZ_AudSegSrcHndle h = c.ac3 ? createAC3SegSrc(path, TimeCode(), tc(1, 0, 0, 0))
                                     : createAudioSegSrc(path, 0, TimeCode(), tc(1, 0, 0, 0), nullptr, 0);
        ASSERT_TRUE(h.isValid());
        const std::vector<Unit> units = runSource(*h);
        EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
        EXPECT_EQ(qkzWarnings().size(), c.hole >= 0 ? 1 : 0);
        if (c.hole >= 0 && qkzWarnings().size() == 1) {
            const QKZ_ErrorRecord r = qkzWarnings().threadStack().back();
            // Frames within a damaged file have one size, so the hole starts at hole * size and
            // the next good frame at (hole + 1) * size. For the MPEG audio file that is 576 bytes
            // skipped before byte 576 * 41 = 23616.
            const size_t frameBytes = frames.front().size();
            EXPECT_EQ(r.message, "Broken MPEG.");
            EXPECT_EQ(r.detail, std::to_string(frameBytes) + " bytes skipped before the audio frame at byte " +
                                    std::to_string(frameBytes * size_t(c.hole + 1)));
            EXPECT_EQ(r.className, c.ac3 ? "AC3SegmentSrc" : "MpaSegmentSrc");
            EXPECT_EQ(r.operation, "fill");
        }
        // The destroyed frame is left out, not replaced by a silent one, so there is one unit less
        // than there are original frames.
        ASSERT_EQ(units.size() + (c.hole >= 0 ? 1 : 0), frames.size());
        for (size_t k = 0; k < units.size(); ++k) {
            // Units after the hole are one behind the originals: with hole 40, unit 39 is frame 39
            // but unit 40 is frame 41.
            const size_t i = c.hole >= 0 && k >= size_t(c.hole) ? k + 1 : k;
            ASSERT_EQ(units[k].bytes, frames[i]) << k;
            // Uses the original index, not the unit's, so the gap stays in the stamps. Unit 40 is
            // stamped 41 * 2160 = 88560, and the sound after the hole keeps its place against the
            // pictures.
            EXPECT_EQ(units[k].pts, int64_t(std::floor(double(i) * h->unitTicks + 1e-6))) << k;
        }
    }
    // The damaged rows leave warnings behind, which must not reach a later test.
    clearStacks();
}
