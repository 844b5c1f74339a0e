// Audio segment sources: the factory, copied spans against ffmpeg's extractions and stamps,
// re-warming, and the records of failed warm-ups.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <map>

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

// Moves a time code by counting in frames and keeps its drop-frame flag. At 25 frames a second, 80
// frames from zero is 3 seconds and 5 frames.
TimeCode plusFrames(const TimeCode& t, int frames, float rate) {
    TimeCode out;
    out.fromFrames(t.toFrames(rate) + frames, rate, t.isDropFrame());
    return out;
}

// Puts a 33-bit stamp on the same side of the wrap as near by taking the shorter way round. A
// stamp of 10 near 2^33 - 20 gives d = 30 - 2^33, which becomes 30, so the result is 2^33 + 10.
// Right only while the true distance is under half the range, 2^32 ticks.
int64_t unfoldNear(int64_t stamp, int64_t near) {
    constexpr int64_t wrap = int64_t(1) << 33;
    int64_t d = (fold33(stamp) - fold33(near)) % wrap;
    if (d >= wrap / 2) d -= wrap;
    if (d < -wrap / 2) d += wrap;
    return near + d;
}

// One line per record, used both as the text of a failed check and for searching a message; the
// detail is left out.
std::string errorsText() {
    std::string text;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
        text += r.message + " [" + r.className + "/" + r.operation + "]\n";
    return text;
}

std::string warningsText() {
    std::string text;
    for (const QKZ_ErrorRecord& r : qkzWarnings().threadStack()) text += r.message + " " + r.detail + "\n";
    return text;
}

// Called at the start of each case, since the counts checked there must not include records of the
// case before.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

}  // namespace

TEST(AudioSegmentFactory, PicksTheKindFromTheStream) {
    struct Case {
        std::string file;
        bool viaAC3Maker;
        const char* kind;  // "mpa", "mp3", "ac3", "" (empty handle)
        int records;       // records left on the error stack
    };
    // as_vob.vob is listed twice because it carries both kinds of sound: the general maker picks
    // its MPEG audio, the AC-3 maker its AC-3. For a48.ac3 the general maker itself ends up with
    // an AC-3 source.
    const std::vector<Case> cases = {
        {"as_ps.mpg", false, "mpa", 0},   {"as_ts.ts", false, "mpa", 0},       {"as_vob.vob", false, "mpa", 0},
        {"a48.mp2", false, "mpa", 0},     {"tl_crc.mp2", false, "mpa", 0},     {"fl_l1_384.mp1", false, "mpa", 0},
        {"a48.ac3", false, "ac3", 0},     {"two.vob", true, "ac3", 0},         {"as_vob.vob", true, "ac3", 0},
        {"m3_ps.mpg", false, "mp3", 0},   {"m3_ts.ts", false, "mp3", 0},
        {"ps_noaudio.mpg", false, "", 1}, {"noise.bin", false, "", 1},         {"a44.mp3", false, "mp3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        clearStacks();
        const std::string path = fixturePath(c.file);
        const TimeCode start = firstGOPTimeCode(path);
        TimeCode out;
        out.fromFrames(start.toFrames(25.0f) + 30, 25.0f, false);
        QKZ_AudSegSrcHndle h = c.viaAC3Maker ? createAC3SegSrc(path, start, out)
                                             : createAudioSegSrc(path, 0, start, out, nullptr, 0);
        // Counted before the warm-up, so these are the records of making the source alone. A
        // failed making leaves exactly one, together with an empty handle.
        EXPECT_EQ(qkzErrors().size(), c.records) << errorsText();
        if (c.records == 1) {
            EXPECT_NE(errorsText().find("Cannot create an AudRdBS"), std::string::npos) << errorsText();
        }
        if (std::string(c.kind).empty()) {
            EXPECT_FALSE(h.isValid());
            continue;
        }
        ASSERT_TRUE(h.isValid());
        // IN and OUT were built on the file's first time code, so the source must know that code
        // before it warms up.
        h->startTimeCode = start;
        if (std::string(c.kind) == "mpa") {
            EXPECT_NE(dynamic_cast<QKZ_MpaSegmentSrc*>(h.get()), nullptr);
        } else if (std::string(c.kind) == "mp3") {
            EXPECT_NE(dynamic_cast<QKZ_MP3SegmentSrc*>(h.get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<QKZ_AC3SegmentSrc*>(h.get()), nullptr);
        }
        EXPECT_TRUE(h->warmUp()) << errorsText();
    }
    clearStacks();
    // A file-name range opens its first file.
    QKZ_AudSegSrcHndle range =
        createAudioSegSrc(fixtureDir() + "/as_r%02d.mp2,1,2", 0, TimeCode(), tc(0, 0, 1, 0), nullptr, 0);
    ASSERT_TRUE(range.isValid());
    ASSERT_TRUE(range->warmUp()) << errorsText();
    // The first number after the name fills the %02d, so 1 gives as_r01.mp2.
    EXPECT_EQ(range->openName, fixtureDir() + "/as_r01.mp2");
    EXPECT_EQ(range->audioParams.samplingFreq, 48000);
    // The editor's maker keeps only the fades.
    QKZ_AudSegSrcHndle faded = makeAudioSegSrc(fixturePath("a48.mp2"), 6, TimeCode(), tc(0, 0, 1, 0), nullptr);
    QKZ_AudSegSrcHndle plain = makeAudioSegSrc(fixturePath("a48.mp2"), 3, TimeCode(), tc(0, 0, 1, 0), nullptr);
    ASSERT_TRUE(faded.isValid() && plain.isValid());
    EXPECT_EQ(faded->transitionType, 6);
    EXPECT_EQ(plain->transitionType, 0);
}

namespace {

// An empty stamps name marks an elementary stream. timeBase is read only for those, so the
// container cases leave it 0.
struct CopyCase {
    std::string file;
    bool ac3;
    std::string extraction;  // the track as an elementary stream
    std::string stamps;      // the track's packets in the container; empty for an elementary stream
    int64_t timeBase;        // ticks per second of an elementary stream's ffprobe pts
    int inFrames, outFrames; // IN and OUT from the first time code, in frames
};

// The ac3 flag chooses the track as well as the maker, since as_vob.vob and as_ts.ts hold both
// kinds.
QKZ_AudSegSrcHndle makeCopySource(const CopyCase& c, const TimeCode& in, const TimeCode& out) {
    const std::string path = fixturePath(c.file);
    if (c.ac3) return createAC3SegSrc(path, in, out);
    return createAudioSegSrc(path, 0, in, out, nullptr, 0);
}

}  // namespace

// Works out from the reference stamps which frames belong between IN and OUT, then requires the
// source to deliver exactly those frames, byte for byte. The span's limits come from the source
// itself; the frames and a container's stamps come from fixtures.
TEST(AudioSegmentCopy, UnitsAreTheExtractedFramesAtTheirStamps) {
    const std::vector<CopyCase> cases = {
        {"as_ps.mpg", false, "as_ps.mpg.a0.mp2", "as_ps.mpg.a0.packets.txt", 0, 80, 242},
        {"as_ts.ts", false, "as_ts.ts.a1.mp2", "as_ts.ts.a1.packets.txt", 0, 80, 242},
        {"as_vob.vob", false, "as_vob.vob.a1.mp2", "as_vob.vob.a1.packets.txt", 0, 33, 400},
        {"as_vob.vob", true, "as_vob.vob.a0.ac3", "as_vob.vob.a0.packets.txt", 0, 80, 242},
        {"as_ts.ts", true, "as_ts.ts.a0.ac3", "as_ts.ts.a0.packets.txt", 0, 7, 301},
        {"ts_wrap.ts", false, "ts_wrap.ts.a0.mp2", "ts_wrap.ts.a0.packets.txt", 0, 3, 100000},
        {"a48.mp2", false, "a48.mp2", "", 14112000, 10, 50},
        {"a44_128.mp2", false, "a44_128.mp2", "", 14112000, 7, 55},
        {"tl_crc.mp2", false, "tl_crc.mp2", "", 14112000, 0, 40},
        {"a48.ac3", true, "a48.ac3", "", 90000, 10, 50},
        {"a44_192.ac3", true, "a44_192.ac3", "", 90000, 3, 49},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.file + (c.ac3 ? " AC-3" : " MPEG audio"));
        clearStacks();
        const std::string path = fixturePath(c.file);
        const TimeCode start = firstGOPTimeCode(path);
        const bool video = !c.stamps.empty();
        const float rate = video ? (c.file == "ts_wrap.ts" ? 25.0f : 25.0f) : 29.97f;
        QKZ_AudSegSrcHndle h = makeCopySource(c, plusFrames(start, c.inFrames, rate), plusFrames(start, c.outFrames, rate));
        ASSERT_TRUE(h.isValid());
        h->startTimeCode = start;
        ASSERT_TRUE(h->warmUp()) << errorsText();
        const int64_t startPTS = h->getStartPTS();
        const int64_t endPTS = h->getEndPTS();
        std::vector<Unit> units = runSource(*h);
        EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
        EXPECT_EQ(qkzWarnings().size(), 0) << warningsText();

        // The reference: the extraction's frames with the container's (or the stream's) stamps.
        const std::string framePackets = c.extraction + (video ? ".packets.txt" : ".a0.packets.txt");
        const std::vector<std::vector<uint8_t>> frames = framesOf(c.extraction, framePackets);
        std::vector<int64_t> stamps;
        if (video) {
            // Unfolded around the span's start, so that stamps on both sides of a 33-bit wrap stay
            // in rising order for the comparisons below.
            for (const Packet& p : readPackets(c.stamps))
                if (p.hasPts) stamps.push_back(unfoldNear(p.pts, startPTS));
        } else {
            // Frame k at floor(k x samples x 90000 / frequency); ffprobe's stamps agree where its
            // time base is exact (an AC-3 stream's 90 kHz base drifts by a tick a frame).
            for (const Packet& p : readPackets(framePackets)) {
                const int64_t k = int64_t(stamps.size());
                // The small addend keeps a product that falls a hair under a whole number from
                // losing a tick. At 44.1 kHz a frame of 1152 samples lasts 2351.02 ticks, so frame
                // 3 stands at 7053.
                stamps.push_back(int64_t(std::floor(double(k) * h->unitTicks + 1e-6)));
                if (c.timeBase == 14112000) {
                    EXPECT_NEAR(double(stamps.back()), double(p.pts) * 90000.0 / double(c.timeBase), 1.0);
                }
            }
        }
        // From here on one index serves both lists, so they must pair up one to one.
        ASSERT_EQ(stamps.size(), frames.size());
        const double T = h->unitTicks;
        std::vector<size_t> expected;
        for (size_t i = 0; i < frames.size(); ++i) {
            // A frame may begin up to 50 ticks before IN and still belong to the span.
            if (stamps[i] < startPTS - 50) continue;
            // The end has the same 50 ticks taken off. With T = 2160 and endPTS = 100000, a frame
            // at 97800 ends at 99960, past 99950, so MPEG audio stops before it. AC-3 takes the
            // frame that crosses the limit and then stops.
            if (stamps[i] + T > endPTS - 50) {
                if (c.ac3) expected.push_back(i);
                break;
            }
            expected.push_back(i);
        }
        ASSERT_EQ(units.size(), expected.size()) << "start " << startPTS << " end " << endPTS;
        for (size_t k = 0; k < units.size(); ++k) {
            const size_t i = expected[k];
            ASSERT_EQ(units[k].bytes, frames[i]) << "unit " << k;
            EXPECT_NEAR(double(units[k].pts), double(stamps[i]), 1.0) << "unit " << k;
        }
        TempDir dir("audio_copy");
        writeUnits(dir / ("out." + std::string(c.ac3 ? "ac3" : "mp2")), units);
        // Frames that are right one by one must also make a stream without complaints when written
        // end to end.
        EXPECT_EQ(complaints(dir / ("out." + std::string(c.ac3 ? "ac3" : "mp2")), !c.ac3), "");

        // release, then fill: the same units; a GOP earlier IN: a wider span.
        h->release();
        // The test calls no warmUp after the release, so the run has to get the source going again
        // by itself.
        std::vector<Unit> again = runSource(*h);
        ASSERT_EQ(again.size(), units.size());
        for (size_t k = 0; k < units.size(); ++k) {
            EXPECT_EQ(again[k].bytes, units[k].bytes);
            EXPECT_EQ(again[k].pts, units[k].pts);
        }
        // Needs 12 frames to go back by, so that the new IN does not fall before the file's first
        // time code.
        if (video && c.inFrames >= 12) {
            h->release();
            h->setSrcIn(plusFrames(start, c.inFrames - 12, rate));
            std::vector<Unit> wider = runSource(*h);
            ASSERT_FALSE(wider.empty());
            // 12 frames at 25 a second are 43200 ticks. Asking for 20000 leaves room for where the
            // audio frames happen to fall.
            EXPECT_LT(wider.front().pts, units.front().pts - 20000);
            // Only IN was moved, so the span must still end on the same frame.
            EXPECT_EQ(wider.back().pts, units.back().pts);
        }
    }
}
