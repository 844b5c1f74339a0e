// The audio navigator against ffprobe's audio packet lists: elementary MPEG audio and AC-3,
// program and transport streams (one across the 33-bit wrap), streams whose MPEG audio bit
// rate changes, and streams whose time stamps are too few, too late or run backwards.

#include "decode/mpeg/navigate/navigator_support.h"

#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "support/PktExercise.h"
#include "kernel/CircBuf.h"
#include "kernel/StreamFiller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

using nav_test::NavTest;
using nav_test::Pushed;
using vantro::test::fixturePath;

// The navigator's own figures.
class Probe : public QKZ_AudNavigator {
public:
    using QKZ_AudNavigator::QKZ_AudNavigator;
    double rate() const { return bytesPerTick; }
    double ticksPerFrame() const { return frameTicks; }
    int64_t backSteps() const { return lastBackSteps; }
    int64_t size() const { return fileSize ? *fileSize : -1; }
    QKZ_TimeStamp last() const { return audioLastPTS; }
};

struct Packet {
    int64_t pts = -1;  // 90 kHz ticks, folded into 0 .. 2^33 - 1; -1 when ffprobe had none
    int64_t pos = -1;  // -1 when ffprobe had none
};

// ffprobe's "pts,size,pos" lines.
std::vector<Packet> packets(const std::string& facts) {
    std::vector<Packet> out;
    for (const std::string& line : vantro::test::readFixtureLines(facts)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 3) continue;
        Packet p;
        if (f[0] != "N/A") p.pts = ((std::stoll(f[0]) % kQkzTimeStampPeriod) + kQkzTimeStampPeriod) % kQkzTimeStampPeriod;
        if (f[2] != "N/A") p.pos = std::stoll(f[2]);
        out.push_back(p);
    }
    return out;
}

// Every frame the stream's forward search finds.
std::vector<int64_t> frameWalk(QKZ_AudRdBS& bs) {
    std::vector<int64_t> out;
    int64_t from = 0;
    for (;;) {
        const QKZ_Offset loc = bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) break;
        out.push_back(loc.position());
        from = loc.position() + 1;
    }
    bs.rewind();
    return out;
}

std::unique_ptr<QKZ_AudRdBS> openAudio(const std::string& path, int id) {
    return std::unique_ptr<QKZ_AudRdBS>(QKZ_AudRdBS::createAudRdBS(path, id));
}

int64_t pos(const QKZ_Offset& loc) { return loc.isNull() ? -1 : loc.position(); }

}  // namespace

TEST(AudNavigator, FrameBytes) {
    struct Case {
        int format, bitRate, freq, mode, bytes;
    } cases[] = {
        {QKZ_AUDIO_LAYER_II, 192000, 48000, 1, 576},
        {QKZ_AUDIO_LAYER_I, 448000, 32000, 1, 672},
        {QKZ_AUDIO_LAYER_II, 128000, 44100, 1, 417},
        {QKZ_AUDIO_LAYER_III, 128000, 44100, 1, 417},
        {QKZ_AUDIO_LAYER_III, 64000, 24000, 5, 192},  // half-rate: 576 samples
        {QKZ_AUDIO_LAYER_II, 192000, 0, 1, 0},
        {QKZ_AUDIO_LAYER_II, 192000, -1, 1, 0},
        {QKZ_AUDIO_AC3, 192000, 48000, 9, 0},
    };
    for (const Case& c : cases) {
        QKZ_AudioParams p;
        p.format = c.format;
        p.bitRate = c.bitRate;
        p.samplingFreq = c.freq;
        p.mode = c.mode;
        EXPECT_EQ(QKZ_AudNavigator::audioFrameBytes(p), c.bytes) << c.format << " " << c.bitRate << " " << c.freq;
    }
}

// Elementary streams: frame k plays at first PTS + k frames; a third of a frame later it is
// still frame k, two thirds later frame k + 1.
TEST(AudNavigator, ElementaryStreams) {
    for (const char* name : {"a48.mp2", "a44_128.mp2", "a24_64.mp2", "fl_l1_384.mp1", "a44.mp3", "a48.ac3",
                             "a44_192.ac3"}) {
        SCOPED_TRACE(name);
        const std::string path = fixturePath(name);
        std::unique_ptr<QKZ_AudRdBS> bs = openAudio(path, QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        const std::vector<Packet> facts = packets(std::string(name) + ".apackets.txt");
        ASSERT_GT(facts.size(), 10u);
        Pushed pushed;
        Probe nav(bs.get());
        ASSERT_TRUE(pushed.errors().empty()) << pushed.errors()[0].message;
        ASSERT_GT(nav.ticksPerFrame(), 0.0);
        const int64_t first = nav.getAudioFirstPTS().ticks;
        const double ft = nav.ticksPerFrame();
        const size_t n = facts.size();
        for (size_t k = 0; k < n; ++k) {
            const int64_t t = first + std::llround(double(k) * ft);
            ASSERT_EQ(pos(nav.getAudioLocation(t)), facts[k].pos) << "frame " << k;
            ASSERT_EQ(pos(nav.getAudioLocation(t + std::llround(ft / 3))), facts[k].pos) << "frame " << k;
            if (k + 1 < n) {
                ASSERT_EQ(pos(nav.getAudioLocation(t + std::llround(2 * ft / 3))), facts[k + 1].pos) << "frame " << k;
            }
        }
        EXPECT_EQ(pos(nav.getAudioLocation(first - 3000)), facts[0].pos);
        EXPECT_EQ(pos(nav.getAudioLocation(QKZ_TimeStamp(first - 1))), facts[0].pos);
        EXPECT_TRUE(nav.getAudioLocation(nav.last().ticks + 1).isNull());
        EXPECT_TRUE(pushed.errors().empty());
    }
}

// An elementary file of 1,440,000 bytes and 60 seconds: 30 s is byte 720,000.
TEST(AudNavigator, SixtySecondExample) {
    std::unique_ptr<QKZ_AudRdBS> bs = openAudio(fixturePath("a48_60.mp2"), 0xC0);
    ASSERT_TRUE(bs);
    Probe nav(bs.get());
    EXPECT_EQ(nav.size(), 1440000);
    EXPECT_EQ(nav.last().ticks - nav.getAudioFirstPTS().ticks, 5400000);
    EXPECT_EQ(pos(nav.getAudioLocation(nav.getAudioFirstPTS().ticks + 2700000)), 720000);
}

namespace {

struct SystemsCase {
    const char* name;
    int id;
    const char* facts;
};

// For every frame k of the stream's own forward walk: the lookup at its time (ffprobe's pts)
// is frame k and one tick later frame k + 1. Times after the last stamped packet answer null.
void checkSystems(const SystemsCase& c, size_t minChecked = 0) {
    SCOPED_TRACE(c.name);
    const std::string path = fixturePath(c.name);
    std::unique_ptr<QKZ_AudRdBS> bs = openAudio(path, c.id);
    ASSERT_TRUE(bs);
    const std::vector<int64_t> walk = frameWalk(*bs);
    const std::vector<Packet> facts = packets(c.facts);
    ASSERT_EQ(walk.size(), facts.size());
    Pushed pushed;
    Probe nav(bs.get());
    ASSERT_TRUE(pushed.errors().empty()) << pushed.errors()[0].message;
    const QKZ_TimeStamp last = nav.last();
    size_t checked = 0;
    for (size_t k = 0; k < walk.size(); ++k) {
        ASSERT_GE(facts[k].pts, 0) << "frame " << k;
        const QKZ_TimeStamp t(facts[k].pts);
        if (t > last) {
            EXPECT_TRUE(nav.getAudioLocation(t).isNull()) << "frame " << k;
            continue;
        }
        ++checked;
        ASSERT_EQ(pos(nav.getAudioLocation(t)), walk[k]) << "frame " << k;
        const QKZ_TimeStamp after(t.ticks + 1);
        if (after > last) continue;
        ASSERT_EQ(pos(nav.getAudioLocation(after)), walk[std::min(k + 1, walk.size() - 1)]) << "frame " << k;
    }
    EXPECT_GE(checked, minChecked ? minChecked : walk.size() * 9 / 10);
    EXPECT_EQ(pos(nav.getAudioLocation(nav.getAudioFirstPTS().ticks - 90000)), walk[0]);
    EXPECT_TRUE(pushed.errors().empty());
}

}  // namespace

TEST(AudNavigator, SystemsStreams) {
    const SystemsCase cases[] = {
        {"ps2.mpg", 0xC0, "ps2.mpg.apackets.txt"},
        {"ps1.mpg", 0xC0, "ps1.mpg.apackets.txt"},
        {"ts.ts", QKZ_STREAM_AUDIO, "ts.ts.apackets.txt"},
        {"two.vob", 0x81, "two.vob.apackets.txt"},
        {"ts_2prog.ts", QKZ_AC3RdBS::kFirstSubstream, "ts_2prog.ts.ac3packets.txt"},
        {"ts_wrap.ts", QKZ_STREAM_AUDIO, "ts_wrap.ts.apackets.txt"},
    };
    for (const SystemsCase& c : cases) checkSystems(c);
}

// The MPEG audio search follows bit-rate changes, and so does every lookup.
TEST(AudNavigator, SystemsStreamsWithRateChanges) {
    const SystemsCase cases[] = {
        {"ps_rates2.mpg", 0xC0, "ps_rates2.mpg.apackets.txt"},
        {"ts_rates2.ts", QKZ_STREAM_AUDIO, "ts_rates2.ts.apackets.txt"},
        {"ps_vbr.mpg", 0xC0, "ps_vbr.mpg.apackets.txt"},
    };
    for (const SystemsCase& c : cases) checkSystems(c);
}

// The stamps cross 2^33 inside the audio: the span is taken across the wrap.
TEST(AudNavigator, SpanAcrossTheWrap) {
    std::unique_ptr<QKZ_AudRdBS> bs = openAudio(fixturePath("ts_wrap.ts"), QKZ_STREAM_AUDIO);
    ASSERT_TRUE(bs);
    Probe nav(bs.get());
    EXPECT_GT(nav.getAudioFirstPTS().ticks, nav.last().ticks);
    EXPECT_GT(nav.rate(), 0.0);
}

// One stamped packet: a span of 0 and every estimate at byte 0.
TEST(AudNavigator, OneStampedPacket) {
    // Only the stamped frame lies at or before the last PTS; the later ones answer null.
    checkSystems({"ps_1pkt.mpg", 0xC0, "ps_1pkt.mpg.apackets.txt"}, 1);
    std::unique_ptr<QKZ_AudRdBS> bs = openAudio(fixturePath("ps_1pkt.mpg"), 0xC0);
    ASSERT_TRUE(bs);
    Probe nav(bs.get());
    EXPECT_EQ(nav.rate(), 0.0);
    EXPECT_EQ(nav.last().ticks, nav.getAudioFirstPTS().ticks);
}

// The last stamp 20 hours late: half a second of bytes is less than one byte, yet a lookup
// before the first stamp steps back by at least kMinBackStep and ends.
TEST(AudNavigator, LateLastStamp) {
    std::unique_ptr<QKZ_AudRdBS> bs = openAudio(fixturePath("ps_a1_late.mpg"), 0xC0);
    ASSERT_TRUE(bs);
    const std::vector<int64_t> walk = frameWalk(*bs);
    Pushed pushed;
    Probe nav(bs.get());
    EXPECT_TRUE(pushed.errors().empty());
    ASSERT_GT(nav.rate(), 0.0);
    ASSERT_LT(nav.rate() * 45000.0, 1.0);
    const int64_t first = nav.getAudioFirstPTS().ticks;
    EXPECT_EQ(pos(nav.getAudioLocation(first - 1)), walk[0]);
    EXPECT_GE(nav.backSteps(), 1);
    EXPECT_LE(nav.backSteps(), nav.size() / QKZ_AudNavigator::kMinBackStep + 1);
    // The frames up to the first of the patched packet keep their times.
    const std::vector<Packet> facts = packets("ps_a1.mpg.apackets.txt");
    ASSERT_EQ(walk.size(), facts.size());
    size_t lastStamped = 0;
    for (size_t k = 0; k < facts.size(); ++k)
        if (facts[k].pos >= 0) lastStamped = k;
    ASSERT_GT(lastStamped, 10u);
    for (size_t k = 0; k <= lastStamped; ++k) {
        ASSERT_EQ(pos(nav.getAudioLocation(facts[k].pts)), walk[k]) << "frame " << k;
        EXPECT_LE(nav.backSteps(), nav.size() / QKZ_AudNavigator::kMinBackStep + 1);
    }
}

// The last audio stamp lies before the first: the record, and the factory gives nothing.
TEST_F(NavTest, AudioStampsRunBackwards) {
    const std::string path = copyFixture("ps2_lastbefore.mpg");
    const std::string message = "Error in Audio Stream. Last PTS is less then first PTS value";
    {
        std::unique_ptr<QKZ_AudRdBS> bs = openAudio(path, 0xC0);
        ASSERT_TRUE(bs);
        Pushed pushed;
        QKZ_AudNavHndle h = QKZ_AudNavHndle::create(bs.get());
        EXPECT_FALSE(h.isValid());
        const auto errors = pushed.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, message);
        EXPECT_EQ(errors[0].className, "AudNavigator");
        EXPECT_EQ(errors[0].operation, "init");
    }
    {
        std::unique_ptr<QKZ_AudRdBS> audio = openAudio(path, 0xC0);
        QKZ_VidRdBS video(path, QKZ_STREAM_VIDEO);
        ASSERT_TRUE(audio);
        Pushed pushed;
        QKZ_NavigatorHndle h = QKZ_Navigator::getNavigatorHndle(&video, audio.get(), 1);
        EXPECT_FALSE(h.isValid());
        const auto errors = pushed.errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().message, message);
    }
}

namespace {

// An audio stream that is neither MPEG audio nor AC-3.
class OtherAudio : public QKZ_AudRdBS {
public:
    QKZ_Offset findNextFrame(int64_t, int64_t) override { return qkzNullOffset; }
    int getAudioParams(QKZ_AudioParams&, int64_t) override { return -1; }
};

}  // namespace

TEST_F(NavTest, InitRecords) {
    const std::string vbr = " has MPEG audio at a variable bit rate, which is not supported.";
    struct Case {
        std::string fixture;
        std::string suffix;  // the record is the file name + suffix; empty: no record
    } cases[] = {
        {"noise.bin", " does not contain proper MPEG audio."},
        // Layers I and II are navigated frame by frame whatever their rates; layer III keeps
        // its refusal (the reservoir).
        {"vbr.mp3", vbr},
        {"vbr2.mp2", ""},
        {"rates2.mp2", ""},
        {"a48.mp2", ""},
        {"a44_128.mp2", ""},
        {"a24_64.mp2", ""},
        {"fl_l1_384.mp1", ""},
        {"a44.mp3", ""},
        {"a48.ac3", ""},
        {"a44_192.ac3", ""},
        {"a48_br.mp2", ""},
        {"ps_rates2.mpg", ""},
        {"ts_rates2.ts", ""},
        {"ps_vbr.mpg", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A copy, so that no verdict cached by another test answers.
        const std::string path = copyFixture(c.fixture);
        Pushed pushed;
        QKZ_AudNavHndle h;
        {
            const bool ac3 = c.fixture.find(".ac3") != std::string::npos;
            std::unique_ptr<QKZ_AudRdBS> bs;
            if (ac3)
                bs = std::make_unique<QKZ_AC3RdBS>(path, QKZ_AC3RdBS::kFirstSubstream);
            else
                bs = std::make_unique<QKZ_MpaRdBS>(path, 0xC0);
            qkzErrors().truncate(pushed.depth);  // the stream's own records
            h = QKZ_AudNavHndle::create(bs.get());
        }
        const auto errors = pushed.errors();
        if (c.suffix.empty()) {
            EXPECT_TRUE(errors.empty()) << errors[0].message;
            EXPECT_TRUE(h.isValid());
            continue;
        }
        EXPECT_FALSE(h.isValid());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, path + c.suffix);
        EXPECT_EQ(errors[0].className, "AudNavigator");
        EXPECT_EQ(errors[0].operation, "init");
    }
}

TEST(AudNavigator, NotAFileAndNotAudio) {
    {
        const std::vector<uint8_t> data = vantro::test::readFixture("a48.mp2");
        QKZ_CircBuf ring(uint32_t(data.size() + 1024));
        ASSERT_EQ(ring.write(data.data(), int(data.size())), int(data.size()));
        QKZ_StreamFiller filler(&ring);
        QKZ_MpaRdBS bs(&filler, 0xC0);
        Pushed pushed;
        QKZ_AudNavHndle h = QKZ_AudNavHndle::create(&bs);
        EXPECT_FALSE(h.isValid());
        const auto errors = pushed.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Cannot navigate STREAM based input yet.");
        EXPECT_EQ(errors[0].className, "AudNavigator");
        EXPECT_EQ(errors[0].operation, "init");
    }
    {
        OtherAudio other;
        Pushed pushed;
        QKZ_AudNavigator nav(&other);
        EXPECT_TRUE(nav.getAudioLocation(QKZ_TimeStamp(0)).isNull());
        const auto errors = pushed.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Unsupported audio format.");
        EXPECT_EQ(errors[0].className, "AudNavigator");
        EXPECT_EQ(errors[0].operation, "init");
    }
    {
        // Without audio: the null offset, no record.
        Pushed pushed;
        QKZ_AudNavigator nav(nullptr);
        EXPECT_TRUE(nav.getAudioLocation(QKZ_TimeStamp(0)).isNull());
        EXPECT_TRUE(pushed.errors().empty());
    }
}

namespace {

// A memory filler whose clones share one count of the bytes they read.
class CountingFiller : public vantro::test::MemFiller {
public:
    CountingFiller(std::vector<uint8_t> bytes, std::string name, std::shared_ptr<int64_t> count)
        : MemFiller(bytes, name), bytes_(std::move(bytes)), name_(std::move(name)), count_(std::move(count)) {}
    std::unique_ptr<QKZ_BufferFiller> clone() override { return std::make_unique<CountingFiller>(bytes_, name_, count_); }
    int read(void* dst, int n) override {
        const int r = MemFiller::read(dst, n);
        if (r > 0) *count_ += r;
        return r;
    }

private:
    std::vector<uint8_t> bytes_;
    std::string name_;
    std::shared_ptr<int64_t> count_;
};

}  // namespace

// The rate verdict is kept per file: a second navigator reads no further than the parameters.
TEST(AudNavigator, RateVerdictIsCached) {
    static int serial = 0;
    for (const char* name : {"vbr.mp3", "a48.mp2"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = vantro::test::readFixture(name);
        const std::string memName = "mem:" + std::to_string(::getpid()) + ":" + std::to_string(++serial) + ":" + name;
        auto count = std::make_shared<int64_t>(0);
        int64_t reads[2];
        bool valid[2];
        for (int i = 0; i < 2; ++i) {
            CountingFiller filler(data, memName, count);
            QKZ_MpaRdBS bs(&filler, 0xC0);
            Pushed pushed;
            *count = 0;
            valid[i] = QKZ_AudNavHndle::create(&bs).isValid();
            reads[i] = *count;
        }
        EXPECT_EQ(valid[0], valid[1]);
        EXPECT_GE(reads[0], int64_t(data.size()) - 4096);
        EXPECT_LE(reads[1], int64_t(QKZ_PktRdBS::kBufferSize));
    }
}

// What a lookup reads from the file (the file filler's byte counter), on the mean of seeded
// lookups over the whole span of a fresh navigator: at most 256 KiB in a program stream
// whose stamped audio packets lie up to 90 KB apart, at most 64 KiB in an elementary stream.
// Every answer still starts a frame.
// Bytes a lookup reads (the file fillers' count, not a time): the navigator's own, and with the
// caller's read of the header at the answer through its own stream in random-access mode.
TEST(AudNavigator, BytesReadPerLookup) {
    struct Case {
        const char* name;
        int id;
        double navBytes;    // the navigator's part
        double withHeader;  // with the caller's header read
    } cases[] = {{"vb_long.mpg", 0xC0, 256 * 1024.0, 256 * 1024.0 + 16384},
                 {"ps2.mpg", 0xC0, 256 * 1024.0, 256 * 1024.0 + 16384},
                 {"a48_60.mp2", 0xC0, 24 * 1024.0, 48 * 1024.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QKZ_AudRdBS> bs = openAudio(fixturePath(c.name), c.id);
        ASSERT_TRUE(bs);
        const std::vector<int64_t> walk = frameWalk(*bs);
        ASSERT_GT(walk.size(), 50u);
        Probe nav(bs.get());
        const int64_t first = nav.getAudioFirstPTS().ticks;
        const int64_t span = nav.last().ticks - first;
        ASSERT_GT(span, 0);
        std::unique_ptr<QKZ_AudRdBS> caller = openAudio(fixturePath(c.name), c.id);
        ASSERT_TRUE(caller);
        auto* file = dynamic_cast<QKZ_FileFiller*>(caller->getFiller());
        ASSERT_NE(file, nullptr);
        file->setRandomAccess();
        uint32_t x = 2024;
        const int lookups = 200;
        uint64_t navBytes = 0, all = 0;
        for (int i = 0; i < lookups; ++i) {
            x = x * 1103515245u + 12345u;
            const int64_t t = first + int64_t((x >> 8) % uint32_t(span));
            const uint64_t before = QKZ_FileFiller::bytesRead();
            const QKZ_Offset loc = nav.getAudioLocation(QKZ_TimeStamp(t));
            navBytes += QKZ_FileFiller::bytesRead() - before;
            const int64_t at = pos(loc);
            ASSERT_TRUE(std::binary_search(walk.begin(), walk.end(), at)) << t << " " << at;
            ASSERT_EQ(caller->seek2(loc), 0);
            uint8_t header[4];
            ASSERT_EQ(caller->getBytes(header, 4), 4);
            EXPECT_EQ(header[0], 0xFF);
            all += QKZ_FileFiller::bytesRead() - before;
        }
        EXPECT_LE(double(navBytes) / lookups, c.navBytes);
        EXPECT_LE(double(all) / lookups, c.withHeader);
        std::printf("%s: %.0f bytes per lookup, %.0f with the header read\n", c.name, double(navBytes) / lookups,
                    double(all) / lookups);
    }
}
