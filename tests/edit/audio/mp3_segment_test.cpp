// The MP3 segment source: cut and pasted Layer III ranges with the bit reservoir rebuilt,
// judged by ffmpeg (CRC checks, explode) and mpg123, and by the decode: every rebuilt frame
// whose main data came through, after a frame that did too, decodes to exactly the samples of
// its source frame.
#include "edit/audio/audio_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/Filler.h"
#include "kernel/FrameRate.h"

using namespace vantro::test;
using namespace vantro::test::audio;

namespace {

std::string errorsText() {
    std::string text;
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack())
        text += r.message + " [" + r.className + "/" + r.operation + "]\n";
    return text;
}

void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

// What a Layer III frame's header and side information say.
struct L3 {
    bool ok = false;
    int id = 1, length = 0, header = 4, side = 32, channels = 2;
    int mainDataBegin = 0, mainDataLength = 0;  // bytes
    int space() const { return length - header - side; }
    int samples() const { return id == 1 ? 1152 : 576; }
};

L3 parseL3(const uint8_t* p, size_t n) {
    L3 f;
    if (n < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return f;
    static const int kRates[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
    static const int kFreq[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    f.id = (p[1] >> 3) & 1;
    const int rate = p[2] >> 4, fs = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
    if (rate == 0 || rate == 15 || fs == 3) return f;
    f.length = (f.id ? 144000 : 72000) * kRates[f.id][rate] / kFreq[f.id][fs] + pad;
    f.header = (p[1] & 1) ? 4 : 6;
    f.channels = (p[3] >> 6) == 3 ? 1 : 2;
    f.side = f.id ? (f.channels == 2 ? 32 : 17) : (f.channels == 2 ? 17 : 9);
    if (n < size_t(f.header + f.side)) return f;
    const uint8_t* s = p + f.header;
    size_t bit = 0;
    auto get = [&](int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++bit) v = v << 1 | ((s[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    };
    f.mainDataBegin = int(get(f.id ? 9 : 8));
    get(f.id ? (f.channels == 2 ? 3 : 5) : (f.channels == 2 ? 2 : 1));
    if (f.id) get(4 * f.channels);
    int64_t bits = 0;
    for (int gr = 0; gr < (f.id ? 2 : 1); ++gr)
        for (int ch = 0; ch < f.channels; ++ch) {
            bits += get(12);
            get(f.id ? 47 : 51);
        }
    f.mainDataLength = int((bits + 7) / 8);
    f.ok = true;
    return f;
}

// The frames of an elementary Layer III stream, walked by their headers.
std::vector<std::vector<uint8_t>> walkFrames(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    while (pos + 4 <= data.size()) {
        const L3 f = parseL3(data.data() + pos, data.size() - pos);
        if (f.length <= 0) break;
        const size_t end = std::min(data.size(), pos + size_t(f.length));
        frames.emplace_back(data.begin() + long(pos), data.begin() + long(end));
        pos += size_t(f.length);
    }
    return frames;
}

struct Range {
    int inFrame = 0, outFrame = 0;  // time codes as frame numbers at the rate
};

// One output frame: which range and which source frame it comes from.
struct Origin {
    int range = 0;
    int64_t source = 0;
    bool firstOfRange = false;
};

struct ElementaryFile {
    std::string name;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<float> pcm;  // ffmpeg's decode of the source
    int samples = 1152, frequency = 44100, channels = 2;

    explicit ElementaryFile(const std::string& n) : name(n) {
        frames = walkFrames(readFile(fixturePath(n)));
        pcm = decodeF32(fixturePath(n));
        const L3 f = parseL3(frames.at(0).data(), frames[0].size());
        samples = f.samples();
        channels = f.channels;
        static const int kFreq[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
        frequency = kFreq[f.id][(frames[0][2] >> 2) & 3];
    }
    int64_t stamp(int64_t k) const { return k * samples * 90000 / frequency; }
    int ticksInt() const { return int(double(samples) * 90000.0 / frequency + 0.01); }
    // The frames a range takes: first at or after IN - 50, last ending at or before OUT - 50.
    std::pair<int64_t, int64_t> span(int64_t in, int64_t out) const {
        int64_t first = 0;
        while (first < int64_t(frames.size()) && stamp(first) < in - 50) ++first;
        int64_t last = first;
        while (last < int64_t(frames.size()) && stamp(last) + ticksInt() <= out - 50) ++last;
        return {first, last};  // [first, last)
    }
};

// Checks the rebuilt frames of one source against their origins; returns the silent count.
// `pcmOut` is the decode of the units written as one stream.
int checkFrames(const ElementaryFile& src, const std::vector<Unit>& units, const std::vector<Origin>& origins,
                const std::vector<float>& pcmOut, size_t unitBase, bool firstOfSource) {
    int silent = 0;
    // The frames before a frame whose decode must already match: one granule of IMDCT overlap
    // and the synthesis filter's history reach one frame back at two granules a frame, two at
    // one (LSF).
    const int history = src.samples == 1152 ? 1 : 2;
    int clean = 0;  // frames in a row, ending with the previous one, carried through
    const size_t per = size_t(src.samples * src.channels);
    for (size_t j = 0; j < units.size() && j < origins.size(); ++j) {
        SCOPED_TRACE("output frame " + std::to_string(j) + " from source frame " + std::to_string(origins[j].source));
        const std::vector<uint8_t>& out = units[j].bytes;
        const std::vector<uint8_t>& in = src.frames.at(size_t(origins[j].source));
        const L3 o = parseL3(out.data(), out.size());
        const L3 s = parseL3(in.data(), in.size());
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(int(out.size()), o.length);
        EXPECT_EQ(out[1], in[1]);
        // The source frame's rate, or a higher one only where its main data would not have fit
        // the output's reservoir and its own space.
        if ((out[2] >> 4) == (in[2] >> 4)) {
            EXPECT_EQ(out.size(), in.size());
        } else {
            EXPECT_GT(out[2] >> 4, in[2] >> 4);
            EXPECT_GT(s.mainDataLength, o.mainDataBegin + s.space());
        }
        EXPECT_EQ(out[2] & 0x0F, in[2] & 0x0F);
        EXPECT_EQ(out[3], in[3] & ~0x0C);
        EXPECT_LE(o.mainDataBegin, o.id ? 511 : 255);
        if (j == 0 && firstOfSource) {
            EXPECT_EQ(o.mainDataBegin, 0);
        }
        const bool isSilent = o.mainDataLength == 0 && s.mainDataLength > 0;
        // Silent exactly when the source's main data exceeds the rebuilt reservoir and space.
        EXPECT_EQ(isSilent, s.mainDataLength > o.mainDataBegin + o.space());
        if (isSilent) {
            ++silent;
        } else {
            EXPECT_EQ(o.mainDataLength, s.mainDataLength);
        }
        const size_t at = (unitBase + j) * per;
        const size_t from = size_t(origins[j].source) * per;
        if (origins[j].firstOfRange) clean = 0;
        if (clean >= history && !isSilent && at + per <= pcmOut.size() &&
            from + per <= src.pcm.size()) {
            size_t differ = 0;
            for (size_t i = 0; i < per; ++i)
                if (std::fabs(pcmOut[at + i] - src.pcm[from + i]) > 1e-6f) ++differ;
            EXPECT_EQ(differ, 0u);
        }
        clean = isSilent ? 0 : clean + 1;
    }
    return silent;
}

TimeCode frameTC(int frame, float rate) {
    TimeCode t;
    t.fromFrames(frame, rate, false);
    return t;
}

struct SpanRun {
    std::vector<Unit> units;
    std::vector<Origin> origins;
};

// One source over the given ranges of an elementary file (at 29.97, the rate without pictures
// or a record), its units checked for stamps and the span rule; origins for the frame checks.
SpanRun runRanges(const ElementaryFile& src, const std::vector<Range>& ranges) {
    const float rate = 29.97f;
    QKZ_MP3SegmentSrc source;
    for (const Range& r : ranges) EXPECT_TRUE(source.pasteCut(fixturePath(src.name), frameTC(r.inFrame, rate),
                                                              frameTC(r.outFrame, rate)))
        << errorsText();
    SpanRun run;
    run.units = runSource(source);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    std::vector<int64_t> expected;
    int64_t offset = qkz_time::framesToTicks(ranges.at(0).inFrame, rate);
    for (size_t r = 0; r < ranges.size(); ++r) {
        const int64_t in = qkz_time::framesToTicks(ranges[r].inFrame, rate);
        const int64_t out = qkz_time::framesToTicks(ranges[r].outFrame, rate);
        const auto [first, last] = src.span(in, out);
        for (int64_t k = first; k < last; ++k) {
            run.origins.push_back({int(r), k, k == first});
            expected.push_back(offset + src.stamp(k) - in);
        }
        offset += out - in;
    }
    EXPECT_EQ(run.units.size(), expected.size());
    for (size_t j = 0; j < std::min(run.units.size(), expected.size()); ++j)
        if (run.units[j].pts != expected[j]) {
            ADD_FAILURE() << "unit " << j << " stamped " << run.units[j].pts << ", expected " << expected[j];
            break;
        }
    EXPECT_EQ(source.getStartPTS(), qkz_time::framesToTicks(ranges[0].inFrame, rate));
    return run;
}

// Concatenated runs (each starts with main_data_begin 0) make one stream to judge and decode.
void judge(const ElementaryFile& src, const std::vector<SpanRun>& runs, const std::string& tag, bool firstOnly) {
    TempDir dir;
    const std::string path = dir.path() + "/" + tag + ".mp3";
    std::vector<Unit> all;
    for (const SpanRun& r : runs) all.insert(all.end(), r.units.begin(), r.units.end());
    writeUnits(path, all);
    EXPECT_EQ(complaints(path, true), "");
    const std::vector<float> pcm = decodeF32(path);
    size_t base = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(tag + " run " + std::to_string(i));
        std::vector<Origin> origins = runs[i].origins;
        const int silent = checkFrames(src, runs[i].units, origins, pcm, base, firstOnly || true);
        // The rebuilt reservoir holds what the source's held: no frame of a whole file's range
        // is left silent for want of room.
        EXPECT_EQ(silent, 0);
        std::printf("%s run %zu: %zu frames, %d silent\n", tag.c_str(), i, runs[i].units.size(), silent);
        base += runs[i].units.size();
    }
}

}  // namespace

class MP3SingleRanges : public ::testing::TestWithParam<const char*> {};

// 20 seeded spans of one file, each its own source: stamps k x T, the span rule, the rebuilt
// frames. Variable rate (no navigator), CRC words, 8 kbit/s LSF (a 3-byte main-data space, a
// reservoir 85 frames long) and 32 kbit/s at 48 kHz (9 frames) among them.
TEST_P(MP3SingleRanges, RebuildTheReservoir) {
    const std::string name = GetParam();
    clearStacks();
    const ElementaryFile src(name);
    ASSERT_GT(src.frames.size(), 50u);
    const int64_t duration = src.stamp(int64_t(src.frames.size()));
    const int lastFrame = int(qkz_time::ticksToFrames(duration, 29.97f));
    std::mt19937 rng(36);
    std::vector<SpanRun> runs;
    for (int i = 0; i < 20; ++i) {
        const int in = std::uniform_int_distribution<int>(0, lastFrame - 10)(rng);
        const int out = std::min(lastFrame + 5, in + std::uniform_int_distribution<int>(3, 150)(rng));
        SCOPED_TRACE("span " + std::to_string(in) + " to " + std::to_string(out));
        runs.push_back(runRanges(src, {{in, out}}));
    }
    judge(src, runs, name.substr(0, name.find('.')), true);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    EXPECT_EQ(qkzWarnings().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, MP3SingleRanges,
                         ::testing::Values("m3_c128.mp3", "m3_v2.mp3", "m3_crc.mp3", "m3_lo8.mp3", "l3_48lo.mp3",
                                           "l3_22.mp3", "l3_clicks.mp3", "l3_crc22.mp3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// Three ranges in one source, in seeded order: each range's frames continue the output line
// where the one before ended; a range's first frame may take the free space the range before
// left (main_data_begin above 0); every frame after a range's first decodes as its source frame.
TEST(MP3Paste, ThreeRangesContinueTheLineAndTheReservoir) {
    for (const char* name : {"m3_c128.mp3", "m3_v2.mp3"}) {
        SCOPED_TRACE(name);
        clearStacks();
        const ElementaryFile src(name);
        const int lastFrame = int(qkz_time::ticksToFrames(src.stamp(int64_t(src.frames.size())), 29.97f));
        std::vector<SpanRun> runs;
        int intoFreeSpace = 0;
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::mt19937 rng(seed);
            std::vector<Range> ranges;
            for (int r = 0; r < 3; ++r) {
                const int in = std::uniform_int_distribution<int>(0, lastFrame - 60)(rng);
                ranges.push_back({in, in + std::uniform_int_distribution<int>(5, 50)(rng)});
            }
            SCOPED_TRACE("seed " + std::to_string(seed));
            runs.push_back(runRanges(src, ranges));
            const SpanRun& run = runs.back();
            for (size_t j = 1; j < run.units.size() && j < run.origins.size(); ++j)
                if (run.origins[j].firstOfRange && parseL3(run.units[j].bytes.data(), run.units[j].bytes.size()).mainDataBegin > 0)
                    ++intoFreeSpace;
        }
        judge(src, runs, std::string("paste_") + name, true);
        EXPECT_GT(intoFreeSpace, 0);
        EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    }
}

// Ranges that cannot join the first: other audio parameters, or no MPEG audio at all. The
// range is not added; the source goes on with the ranges it has.
TEST(MP3Paste, RefusesRangesThatCannotJoin) {
    struct Case {
        const char* file;
        std::string message;
    };
    const std::string first = "LAYER_III, 128000 bps, 44100 Hz, ";
    std::string c128;
    QKZ_AudioParams p;
    const std::vector<Case> cases = {
        {"m3_b192.mp3", "Can't paste together MP3 with different audio characteristics:\nFirst: "},
        {"m3_22.mp3", "Can't paste together MP3 with different audio characteristics:\nFirst: "},
        {"noise.bin", "Can't perform cut on file " + fixturePath("noise.bin") + ", it does not contain valid audio data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        clearStacks();
        QKZ_MP3SegmentSrc source;
        ASSERT_TRUE(source.pasteCut(fixturePath("m3_c128.mp3"), tc(0, 0, 1, 0), tc(0, 0, 2, 0)));
        EXPECT_FALSE(source.pasteCut(fixturePath(c.file), tc(0, 0, 1, 0), tc(0, 0, 2, 0)));
        ASSERT_EQ(qkzErrors().size(), 1);
        const QKZ_ErrorRecord r = qkzErrors().threadStack().back();
        EXPECT_EQ(r.className, "MP3SegmentSrc");
        EXPECT_EQ(r.operation, "pasteCut");
        if (std::string(c.file) == "noise.bin") {
            EXPECT_EQ(r.message, c.message);
        } else {
            QKZ_AudioParams mine, theirs;
            {
                QKZ_MpaRdBS a(fixturePath("m3_c128.mp3"), -0xC0), b(fixturePath(c.file), -0xC0);
                a.getAudioParams(mine, 0);
                b.getAudioParams(theirs, 0);
            }
            std::string text = c.message;
            mine.describe(text);
            text += "\nThis: ";
            theirs.describe(text);
            EXPECT_EQ(r.message, text);
            EXPECT_EQ(r.message.rfind("Can't paste together MP3 with different audio characteristics:\nFirst: " + first, 0), 0u)
                << r.message;
        }
        EXPECT_EQ(source.entries.size(), 1u);
        clearStacks();
        EXPECT_EQ(runSource(source).size(), 37u);  // frames 39 to 75 of 1 s at 44.1 kHz
        EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    }
}

// A file cut inside its last frame's main data: that frame comes out silent at its full
// length, the stream stays clean, and the frames before it decode as their sources.
TEST(MP3Damage, FrameCutShortComesOutSilent) {
    clearStacks();
    const ElementaryFile src("m3_trunc.mp3");
    QKZ_MP3SegmentSrc source;
    ASSERT_TRUE(source.pasteCut(fixturePath("m3_trunc.mp3"), tc(0, 0, 15, 0), tc(0, 0, 30, 0)));
    std::vector<Unit> units = runSource(source);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    ASSERT_GT(units.size(), 100u);
    const L3 last = parseL3(units.back().bytes.data(), units.back().bytes.size());
    EXPECT_EQ(last.mainDataLength, 0);
    EXPECT_EQ(int(units.back().bytes.size()), last.length);
    const int64_t k0 = src.span(qkz_time::framesToTicks(15 * 30, 29.97f), 0).first;
    EXPECT_EQ(int64_t(units.size()), int64_t(src.frames.size()) - k0);
    TempDir dir;
    const std::string path = dir / "trunc.mp3";
    writeUnits(path, units);
    EXPECT_EQ(complaints(path, true), "");
    // The last frame's samples: the tail of the frame before dying away, never noise.
    const std::vector<float> pcm = decodeF32(path);
    const size_t per = 1152 * 2;
    ASSERT_EQ(pcm.size(), units.size() * per);
    EXPECT_LT(rms(pcm.data() + pcm.size() - per, per), rms(pcm.data() + pcm.size() - 2 * per, per));
    EXPECT_LT(rms(pcm.data() + pcm.size() - 64, 64), 1e-4);
    std::vector<Origin> origins;
    for (size_t j = 0; j + 1 < units.size(); ++j) origins.push_back({0, k0 + int64_t(j), j == 0});
    units.pop_back();
    checkFrames(src, units, origins, pcm, 0, true);
}

// release after 50 fills, then fill: the same units again from the first range.
TEST(MP3Restart, ReleaseThenFillStartsAgain) {
    clearStacks();
    auto make = [] {
        auto s = std::make_unique<QKZ_MP3SegmentSrc>();
        EXPECT_TRUE(s->pasteCut(fixturePath("m3_c128.mp3"), tc(0, 0, 3, 0), tc(0, 0, 5, 0)));
        EXPECT_TRUE(s->pasteCut(fixturePath("m3_c128.mp3"), tc(0, 0, 1, 0), tc(0, 0, 2, 0)));
        EXPECT_TRUE(s->pasteCut(fixturePath("m3_c128.mp3"), tc(0, 0, 10, 0), tc(0, 0, 11, 0)));
        return s;
    };
    auto fresh = make();
    const std::vector<Unit> whole = runSource(*fresh);
    auto again = make();
    const std::vector<Unit> part = runSource(*again, 50);
    ASSERT_EQ(part.size(), 50u);
    again->release();
    const std::vector<Unit> second = runSource(*again);
    ASSERT_EQ(second.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(second[i].bytes, whole[i].bytes) << i;
        EXPECT_EQ(second[i].pts, whole[i].pts) << i;
    }
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

// Silent frames shaped after Layer III templates: the template's lengths, main_data_begin 0,
// clean, decoding to zeros.
TEST(MP3Silence, LayerIIITemplatesGiveSilentFrames) {
    for (const char* name : {"m3_c128.mp3", "m3_crc.mp3", "l3_22.mp3"}) {
        SCOPED_TRACE(name);
        clearStacks();
        const std::vector<std::vector<uint8_t>> frames = walkFrames(readFile(fixturePath(name)));
        QKZ_BlankMpaSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(fixturePath(name), TimeCode(), tc(0, 0, 2, 0), nullptr, 0);
        ASSERT_TRUE(h.isValid()) << errorsText();
        const std::vector<Unit> units = runSource(*h);
        ASSERT_GT(units.size(), 30u) << errorsText();
        for (const Unit& u : units) {
            const L3 f = parseL3(u.bytes.data(), u.bytes.size());
            EXPECT_TRUE(f.ok);
            EXPECT_EQ(int(u.bytes.size()), f.length);
            EXPECT_EQ(f.mainDataBegin, 0);
            EXPECT_EQ(f.mainDataLength, 0);
            EXPECT_EQ(u.bytes[1], frames[0][1]);
            EXPECT_EQ(u.bytes[2] & 0xFC, frames[0][2] & 0xFC);
        }
        TempDir dir;
        const std::string path = dir / "silent.mp3";
        writeUnits(path, units);
        EXPECT_EQ(complaints(path, true), "");
        const std::vector<float> pcm = decodeF32(path);
        EXPECT_FALSE(pcm.empty());
        EXPECT_EQ(rms(pcm.data(), pcm.size()), 0.0);
        EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
    }
}

// A list's rate converts the time codes of an MP3-only list: 00:00:01:20 at 25 fps is 1.8 s,
// not the 1.667 s of 29.97.
TEST(MP3Rate, TheListsRateConvertsTheTimeCodes) {
    clearStacks();
    QKZ_MP3SegmentSrc s;
    s.frameRateSpec = QKZ_TCFrameRate(25.0f, false);
    ASSERT_TRUE(s.pasteCut(fixturePath("a44.mp3"), tc(0, 0, 1, 20), tc(0, 0, 3, 0))) << errorsText();
    ASSERT_TRUE(s.pasteCut(fixturePath("a44.mp3"), tc(0, 0, 0, 5), tc(0, 0, 0, 15))) << errorsText();
    ASSERT_TRUE(s.warmUp()) << errorsText();
    EXPECT_EQ(s.getStartPTS(), 162000);
    EXPECT_EQ(s.getEndPTS(), 162000 + 108000 + 36000);
    const std::vector<Unit> units = runSource(s);
    ASSERT_FALSE(units.empty());
    // 44.1 kHz frames: the first at or after 1.8 s - 50 ticks is frame 69.
    EXPECT_EQ(units.front().pts, int64_t(69) * 1152 * 90000 / 44100);
    EXPECT_EQ(qkzErrors().size(), 0) << errorsText();
}

namespace {

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// A copy of m3_v2.mp3 with seeded damage: bytes overwritten in frames and headers, a stretch
// cut out and a false frame start with garbage put in.
std::vector<uint8_t> damagedVbr() {
    std::vector<uint8_t> d = readFile(fixturePath("m3_v2.mp3"));
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        const size_t at = rng() % d.size();
        for (size_t j = 0, n = 1 + rng() % 4; j < n && at + j < d.size(); ++j) d[at + j] = uint8_t(rng());
    }
    d.erase(d.begin() + long(d.size() / 3), d.begin() + long(d.size() / 3 + 777));
    const std::vector<uint8_t> junk = {0xFF, 0xFB, 0x90, 0x64, 0x12, 0xFF, 0xFB, 0x50, 0x00, 0x33};
    d.insert(d.begin() + long(d.size() * 2 / 3), junk.begin(), junk.end());
    return d;
}

}  // namespace

// Many ranges of one file in one source (one probe, one open stream, the frame walk carried on
// by the frames read) give exactly the units that the same ranges give when each range names a
// copy of its own, read from scratch; and the file is opened no more often than for one range.
// In order, overlapping, backwards, and over a damaged file.
TEST(MP3SameFile, RangesOfOneFileGiveWhatCopiesOfItGive) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {{"m3_v2.mp3", readFile(fixturePath("m3_v2.mp3"))},
                                     {"m3_c128.mp3", readFile(fixturePath("m3_c128.mp3"))},
                                     {"damaged.mp3", damagedVbr()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearStacks();
        const std::string one = dir / c.name;
        writeBytes(one, c.bytes);
        std::mt19937 rng(3);
        std::vector<Range> ranges;
        for (int frame = 10; frame < 560;) {
            const int length = std::uniform_int_distribution<int>(2, 40)(rng);
            ranges.push_back({frame, frame + length});
            // Now and then the next range starts before this one ends, or well before it.
            frame += length - (rng() % 5 == 0 ? int(rng() % 60) : 0);
        }
        ranges.push_back({300, 320});
        ranges.push_back({20, 40});
        auto run = [&](bool copies, uint64_t& opens) {
            QKZ_MP3SegmentSrc source;
            const uint64_t before = QKZ_FileFiller::openCount();
            for (size_t r = 0; r < ranges.size(); ++r) {
                std::string path = one;
                if (copies) {
                    path = dir / (std::to_string(r) + "_" + c.name);
                    writeBytes(path, c.bytes);
                }
                EXPECT_TRUE(source.pasteCut(path, frameTC(ranges[r].inFrame, 29.97f), frameTC(ranges[r].outFrame, 29.97f)))
                    << errorsText();
            }
            const std::vector<Unit> units = runSource(source);
            opens = QKZ_FileFiller::openCount() - before;
            return units;
        };
        uint64_t opensOne = 0, opensCopies = 0, opensSingle = 0;
        const std::vector<Unit> mine = run(false, opensOne);
        const std::vector<Unit> theirs = run(true, opensCopies);
        ASSERT_GT(mine.size(), 300u);
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(mine[i].bytes, theirs[i].bytes) << "unit " << i;
            ASSERT_EQ(mine[i].pts, theirs[i].pts) << "unit " << i;
        }
        {
            QKZ_MP3SegmentSrc single;
            const uint64_t before = QKZ_FileFiller::openCount();
            ASSERT_TRUE(single.pasteCut(one, frameTC(10, 29.97f), frameTC(20, 29.97f)));
            runSource(single);
            opensSingle = QKZ_FileFiller::openCount() - before;
        }
        EXPECT_EQ(opensOne, opensSingle);
        EXPECT_GT(opensCopies, opensOne);
        clearStacks();
    }
}

// A file rewritten between two ranges is looked at again: the third range meets the new
// content's refusal, not what the first two found.
TEST(MP3SameFile, AFileChangedBetweenRangesIsProbedAgain) {
    clearStacks();
    TempDir dir;
    const std::string path = dir / "changing.mp3";
    writeBytes(path, readFile(fixturePath("m3_c128.mp3")));
    QKZ_MP3SegmentSrc source;
    ASSERT_TRUE(source.pasteCut(path, tc(0, 0, 1, 0), tc(0, 0, 2, 0))) << errorsText();
    ASSERT_TRUE(source.pasteCut(path, tc(0, 0, 3, 0), tc(0, 0, 4, 0))) << errorsText();
    writeBytes(path, readFile(fixturePath("noise.bin")));
    EXPECT_FALSE(source.pasteCut(path, tc(0, 0, 5, 0), tc(0, 0, 6, 0)));
    ASSERT_EQ(qkzErrors().size(), 1);
    EXPECT_EQ(qkzErrors().threadStack().back().message,
              "Can't perform cut on file " + path + ", it does not contain valid audio data");
    EXPECT_EQ(source.entries.size(), 2u);
    clearStacks();
}
