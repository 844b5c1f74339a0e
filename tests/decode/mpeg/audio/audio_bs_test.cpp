// Audio bit streams over the fixtures: frame walks against ffprobe's packets, time stamps of
// first frames, parameters, time facts, the factory and its records.
#include "decode/mpeg/audio/AC3RdBS.h"
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using vantro::test::fixturePath;
using vantro::test::readFixture;
using vantro::test::readFixtureLines;

namespace {

constexpr int64_t kNG = QKZ_AudRdBS::kNotGiven;

std::unique_ptr<QKZ_AudRdBS> open(const std::string& name, int id) {
    const int depth = qkzErrors().size();
    std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(fixturePath(name), id));
    EXPECT_TRUE(bs) << name;
    EXPECT_TRUE(qkzErrors().sizeAtMost(depth)) << name;
    return bs;
}

// Two numbers of each line of a facts file ("a,b" or "a,b,").
std::vector<std::pair<int64_t, int64_t>> pairs(const std::string& name) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const std::string& line : readFixtureLines(name)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        out.emplace_back(std::atoll(line.c_str()), std::atoll(line.c_str() + comma + 1));
    }
    return out;
}

struct Frame {
    QKZ_Offset loc;
    int size;
    std::vector<uint8_t> bytes;
};

// Every frame, by findNextFrame from each frame's location + 1, with its bytes.
std::vector<Frame> walk(QKZ_AudRdBS& bs, bool withBytes = false) {
    std::vector<Frame> frames;
    int64_t from = 0;
    for (;;) {
        const QKZ_Offset loc = bs.findNextFrame(from, kNG);
        if (loc.isNull()) break;
        EXPECT_EQ(bs.getOffset(), loc);
        QKZ_MpaFrame m;
        QKZ_AC3Frame a;
        QKZ_AudioFrame& f = bs.isAC3() ? static_cast<QKZ_AudioFrame&>(a) : m;
        Frame fr{loc, 0, {}};
        if (withBytes) {
            QKZ_Offset back = bs.getOffset();
            EXPECT_GT(f.read(bs), 0);
            fr.size = f.dataLength();
            bs.seek2(back);
            fr.bytes.resize(size_t(std::max(fr.size, 0)));
            EXPECT_EQ(bs.getBytes(fr.bytes.data(), fr.size), fr.size);
        } else {
            EXPECT_GT(f.read(bs), 0);
            fr.size = f.dataLength();
        }
        frames.push_back(std::move(fr));
        from = loc.position() + 1;
    }
    return frames;
}

int formatOf(const std::string& codec) {
    if (codec == "mp1") return 3;
    if (codec == "mp2") return 2;
    if (codec == "mp3") return 1;
    if (codec == "ac3") return 4;
    return -1;
}

std::string field(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 1;
    return line.substr(start, line.find(',', start) - start);
}

const char* kMpaFiles[] = {"a48.mp2",     "a44_128.mp2", "a24_64.mp2", "a22_64.mp2", "a16_32.mp2", "tl_crc.mp2",
                           "tl_dual.mp2", "tl_mono.mp2", "tl_pad.mp2", "a44.mp3",    "a70.mp3"};
const char* kAc3Files[] = {"a48.ac3", "a44_192.ac3", "a32_96.ac3", "a51.ac3"};

}  // namespace

TEST(AudRdBS, ElementaryFrameWalkMatchesFfprobe) {
    auto check = [](const std::string& name, int id) {
        SCOPED_TRACE(name);
        auto bs = open(name, id);
        ASSERT_TRUE(bs);
        const auto packets = pairs(name + ".packets.txt");  // size, pos
        const auto frames = walk(*bs);
        ASSERT_EQ(frames.size(), packets.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(frames[k].loc.position(), packets[k].second) << k;
            ASSERT_EQ(frames[k].size, packets[k].first) << k;
        }
    };
    for (const char* name : kMpaFiles) check(name, QKZ_STREAM_AUDIO);
    for (const char* name : kAc3Files) check(name, QKZ_STREAM_AUDIO);
    // Layer I at 384 kbit/s, 44.1 kHz: 416 and 420 bytes as the slot count gives them.
    check("fl_l1_384.mp1", 0xC0);
}

TEST(AudRdBS, FindPrevFrame) {
    for (const char* name : {"a44_128.mp2", "a48.ac3", "ps2.mpg", "two.vob"}) {
        SCOPED_TRACE(name);
        auto bs = open(name, std::string(name) == "two.vob" ? 258 : QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        const auto frames = walk(*bs);
        ASSERT_GT(frames.size(), 10u);
        // MPEG audio: the last frame whose header ends before pos. AC-3: the last frame that
        // ends, with the sync word after it, before pos. In a container a header or sync word
        // split by a packet header ends further on; such frames are left out.
        auto contiguous = [&](const QKZ_Offset& at, int n) {
            bs->seek2(at);
            bs->skipBytes(n);
            return bs->tell() == at.position() + n;
        };
        for (size_t k = 0; k < frames.size(); ++k) {
            const int64_t p = frames[k].loc.position();
            int64_t pos = p + 5;
            if (bs->isAC3()) {
                if (k + 1 < frames.size()) {
                    if (!contiguous(frames[k + 1].loc, 2)) continue;
                    pos = frames[k + 1].loc.position() + 3;
                } else {
                    if (bs->format() != QKZ_SF_AUDIO_ES) continue;
                    pos = p + frames[k].size + 3;
                }
            } else if (!contiguous(frames[k].loc, 4)) {
                continue;
            }
            const QKZ_Offset back = bs->findPrevFrame(pos, 2324, 0);
            ASSERT_EQ(back.position(), p) << k;
            EXPECT_EQ(bs->getOffset().position(), p);
            // A small step still finds it: windows end at pos, so no frame is lost.
            ASSERT_EQ(bs->findPrevFrame(pos, 50, p > 2000 ? p - 2000 : 0).position(), p) << k;
            // One byte less gives the frame before.
            const QKZ_Offset before = bs->findPrevFrame(pos - 1, 2324, 0);
            if (k == 0)
                EXPECT_TRUE(before.isNull());
            else
                EXPECT_EQ(before.position(), frames[k - 1].loc.position()) << k;
        }
        EXPECT_TRUE(bs->findPrevFrame(1000, 2324, 1000).isNull());
        EXPECT_TRUE(bs->findPrevFrame(999, 2324, 1000).isNull());
        EXPECT_TRUE(bs->findPrevFrame(frames[3].loc.position(), 0, 0).isNull());
        // Nothing before the first frame.
        EXPECT_TRUE(bs->findPrevFrame(frames[0].loc.position() + 4, 100, 0).isNull());
    }
}

TEST(AudRdBS, ContainerWalksRebuildTheSource) {
    struct Case {
        const char* name;
        int id;
        const char* audio;
        const char* source;
    } cases[] = {
        {"ps2.mpg", 0xC0, "ps2.mpg.audio.txt", "a48.mp2"},
        {"two.vob", 0x81, "two.vob.audio.txt", "b48.ac3"},
        {"ts.ts", QKZ_STREAM_AUDIO, "ts.ts.audio.txt", "a48.mp2"},
        {"ts_2prog.ts", 258, "ts_2prog.ts.audio.txt", "a48.ac3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bs = open(c.name, c.id);
        ASSERT_TRUE(bs);
        const auto frames = walk(*bs, true);
        EXPECT_EQ(frames.size(), pairs(c.audio).size());
        std::vector<uint8_t> joined;
        for (const Frame& f : frames) joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
        EXPECT_TRUE(joined == readFixture(c.source));
    }
}

// A time-stamped search from anywhere returns a frame that carries its packet's time stamp:
// the first frame that starts in that packet, with the pts ffprobe gives that frame.
TEST(AudRdBS, FirstFrameTimeStamps) {
    struct Case {
        const char* name;
        int id;
        const char* audio;
    } cases[] = {
        {"ps2.mpg", 0xC0, "ps2.mpg.audio.txt"},
        {"two.vob", 0x81, "two.vob.audio.txt"},
        {"ts.ts", QKZ_STREAM_AUDIO, "ts.ts.audio.txt"},
        {"ts_2prog.ts", 258, "ts_2prog.ts.audio.txt"},
    };
    const int depth = qkzErrors().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bs = open(c.name, c.id);
        ASSERT_TRUE(bs);
        const auto frames = walk(*bs);
        const auto pts = pairs(c.audio);
        ASSERT_EQ(frames.size(), pts.size());
        const int64_t size = int64_t(readFixture(c.name).size());
        std::mt19937_64 rng(20261214);
        int found = 0;
        for (int i = 0; i < 500; ++i) {
            const int64_t from = int64_t(rng() % uint64_t(size));
            const QKZ_Offset loc = bs->findNextFrameWithPTS(from, kNG);
            if (loc.isNull()) continue;
            ++found;
            ASSERT_TRUE(bs->hasPTS());
            auto it = std::find_if(frames.begin(), frames.end(),
                                   [&](const Frame& f) { return f.loc.position() == loc.position(); });
            ASSERT_NE(it, frames.end()) << from;
            ASSERT_GE(loc.position(), from);
            EXPECT_EQ(bs->PTS().ticks, pts[size_t(it - frames.begin())].first) << from;
        }
        EXPECT_GT(found, 250);
        // Backward: the same rule.
        for (int i = 0; i < 100; ++i) {
            const int64_t pos = int64_t(rng() % uint64_t(size));
            const QKZ_Offset loc = bs->findPrevFrameWithPTS(pos, 2324, 0);
            if (loc.isNull()) continue;
            auto it = std::find_if(frames.begin(), frames.end(),
                                   [&](const Frame& f) { return f.loc.position() == loc.position(); });
            ASSERT_NE(it, frames.end()) << pos;
            ASSERT_LT(loc.position(), pos);
            EXPECT_EQ(bs->PTS().ticks, pts[size_t(it - frames.begin())].first) << pos;
        }
        for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) ADD_FAILURE() << r.message << " " << r.detail;
        qkzErrors().truncate(depth);
    }
}

TEST(AudRdBS, ParametersMatchFfprobe) {
    auto check = [](const std::string& name) {
        SCOPED_TRACE(name);
        auto bs = open(name, QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        QKZ_AudioParams p;
        ASSERT_EQ(bs->getAudioParams(p, 0), 0);
        const std::string line = readFixtureLines(name + ".stream.txt").at(0);
        EXPECT_EQ(p.format, formatOf(field(line, "codec_name")));
        EXPECT_EQ(p.bitRate, std::atoi(field(line, "bit_rate").c_str()));
        EXPECT_EQ(p.samplingFreq, std::atoi(field(line, "sample_rate").c_str()));
        const std::vector<uint8_t> data = readFixture(name);
        const auto first = pairs(name + ".packets.txt").at(0);
        const uint8_t* h = data.data() + first.second;
        int channels;
        if (p.format == 4) {
            const int acmod = h[6] >> 5;
            EXPECT_EQ(p.mode, acmod + 9);
            const int table[8] = {2, 1, 2, 3, 3, 4, 4, 5};
            channels = table[acmod];
            const bool lfe = std::atoi(field(line, "channels").c_str()) == channels + 1;
            EXPECT_TRUE(lfe || std::atoi(field(line, "channels").c_str()) == channels);
        } else {
            const int modeBits = h[3] >> 6;
            EXPECT_EQ(p.mode, modeBits + ((h[1] & 0x08) ? 1 : 5));
            channels = modeBits == 3 ? 1 : 2;
            EXPECT_EQ(std::atoi(field(line, "channels").c_str()), channels);
        }
    };
    for (const char* name : kMpaFiles) check(name);
    for (const char* name : kAc3Files) check(name);
    check("vbr.mp3");

    auto describe = [](const std::string& name, int id) {
        auto bs = open(name, id);
        QKZ_AudioParams p;
        std::string text;
        if (bs && bs->getAudioParams(p, 0) == 0) p.describe(text);
        return text;
    };
    EXPECT_EQ(describe("ps2.mpg", QKZ_STREAM_AUDIO), "LAYER_II, 192000 bps, 48000 Hz, STEREO");
    EXPECT_EQ(describe("tl_dual.mp2", 0xC0), "LAYER_II, 192000 bps, 48000 Hz, DUAL_CHANNEL");
    EXPECT_EQ(describe("tl_mono.mp2", 0xC0), "LAYER_II, 96000 bps, 48000 Hz, SINGLE_CHANNEL");
    EXPECT_EQ(describe("a24_64.mp2", 0xC0), "LAYER_II, 64000 bps, 24000 Hz, STEREO (MPEG2 LSF)");
    EXPECT_EQ(describe("a51.ac3", 258), "AC-3, 384000 bps, 48000 Hz, AC-3 L,C,R,SL,SR");
}

TEST(AudRdBS, ParametersComeFromTheCacheTheSecondTime) {
    auto first = open("a32_96.ac3", 258);
    ASSERT_TRUE(first);
    QKZ_AudioParams p;
    ASSERT_EQ(first->getAudioParams(p, 0), 0);
    auto second = open("a32_96.ac3", 258);
    ASSERT_TRUE(second);
    const QKZ_Offset before = second->getOffset();
    QKZ_AudioParams q;
    ASSERT_EQ(second->getAudioParams(q, 0), 0);
    EXPECT_EQ(q, p);
    EXPECT_EQ(second->getOffset(), before);  // no frame read
    EXPECT_EQ(q.format, 4);
    EXPECT_EQ(q.samplingFreq, 32000);
}

TEST(AudRdBS, HeaderMaskPinsModeAndFollowsBitRate) {
    // Joint stereo every other frame: all found, as the mask ignores the low mode bit.
    auto js = open("a48_js.mp2", 0xC0);
    ASSERT_TRUE(js);
    const size_t n = readFixture("a48.mp2").size() / 576;
    EXPECT_EQ(walk(*js).size(), n);
    // One frame at another bit rate is not found.
    auto br = open("a48_br.mp2", 0xC0);
    ASSERT_TRUE(br);
    const auto frames = walk(*br);
    EXPECT_EQ(frames.size(), n - 1);
    const int64_t odd = std::atoll(readFixtureLines("a48_br.frame.txt").at(0).c_str());
    for (const Frame& f : frames) EXPECT_NE(f.loc.position(), odd);
    // Variable bit rate: every frame is found, whatever its rate (ffprobe's packets).
    auto vbr = open("vbr.mp3", 0xC0);
    ASSERT_TRUE(vbr);
    const auto packets = pairs("vbr.mp3.packets.txt");
    std::vector<int64_t> expected;
    for (const auto& p : packets) expected.push_back(p.second);
    std::vector<int64_t> got;
    for (const Frame& f : walk(*vbr)) got.push_back(f.loc.position());
    EXPECT_EQ(got, expected);
}

TEST(AudRdBS, LastTimeStamp) {
    auto cut = open("a70_cut.mp3", QKZ_STREAM_AUDIO);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->getLastPTS(0).ticks, 5625000);
    EXPECT_EQ(cut->getLastPTS(0).ticks, 5625000);  // from the cache
    // In a systems stream: the time of the last stamped audio packet, which is ffprobe's
    // pts of the first frame that starts in it.
    for (const char* name : {"ps2.mpg", "ts.ts"}) {
        SCOPED_TRACE(name);
        auto bs = open(name, QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        const auto frames = walk(*bs);
        const auto pts = pairs(std::string(name) + ".audio.txt");
        const QKZ_Offset last = bs->findPrevFrameWithPTS(int64_t(readFixture(name).size()), 2324, 0);
        ASSERT_FALSE(last.isNull());
        auto it = std::find_if(frames.begin(), frames.end(),
                               [&](const Frame& f) { return f.loc.position() == last.position(); });
        ASSERT_NE(it, frames.end());
        EXPECT_EQ(bs->getLastPTS(0).ticks, pts[size_t(it - frames.begin())].first);
    }
}

TEST(AudRdBS, MuxRate) {
    for (const char* name : {"ps2.mpg", "ts.ts"}) {
        SCOPED_TRACE(name);
        auto bs = open(name, QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        const double expected = std::atof(readFixtureLines(std::string(name) + ".bit_rate.txt").at(0).c_str());
        const int rate = bs->estimateMuxRate();
        EXPECT_NEAR(rate, expected, expected * 0.05);
        EXPECT_EQ(bs->estimateMuxRate(), rate);
    }
    auto es = open("a44_128.mp2", QKZ_STREAM_AUDIO);
    ASSERT_TRUE(es);
    EXPECT_EQ(es->estimateMuxRate(), 128000);
    // A capture across the 33-bit wrap keeps its rate.
    auto wrap = open("ts_wrap.ts", QKZ_STREAM_AUDIO);
    auto plain = open("ts_nowrap.ts", QKZ_STREAM_AUDIO);
    ASSERT_TRUE(wrap && plain);
    const int depth = qkzErrors().size();
    const int r = plain->estimateMuxRate();
    EXPECT_GT(r, 0);
    EXPECT_EQ(wrap->estimateMuxRate(), r);
    EXPECT_EQ(qkzErrors().size(), depth);
}

TEST(AudRdBS, FactoryAndRecords) {
    const int depth = qkzErrors().size();
    auto lastMessage = [] { return qkzErrors().threadStack().back().message; };

    const std::string ps2 = fixturePath("ps2.mpg");
    EXPECT_EQ(QKZ_AudRdBS::createAudRdBS(ps2, 0xBD), nullptr);
    ASSERT_EQ(qkzErrors().size(), depth + 1);
    EXPECT_EQ(lastMessage(), "Cannot create an AudRdBS from `" + ps2 + "'.");
    qkzErrors().truncate(depth);

    {
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(fixturePath("ac3only.vob"), QKZ_STREAM_AUDIO));
        ASSERT_TRUE(bs);
        EXPECT_TRUE(bs->isAC3());
        EXPECT_FALSE(bs->isMpa());
        EXPECT_FALSE(bs->isOther());
        EXPECT_EQ(qkzErrors().size(), depth);
        EXPECT_EQ(walk(*bs).size(), readFixture("a48.ac3").size() / 768);
    }
    {
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(fixturePath("two.vob"), 258));
        ASSERT_TRUE(bs);
        EXPECT_EQ(static_cast<QKZ_AC3RdBS*>(bs.get())->substreamId, 0x81);
        std::unique_ptr<QKZ_AudRdBS> other(QKZ_AudRdBS::createAudRdBS(fixturePath("two.vob"), 0x80));
        ASSERT_TRUE(other);
        EXPECT_EQ(static_cast<QKZ_AC3RdBS*>(other.get())->substreamId, 0x80);
        QKZ_AudioParams p;
        ASSERT_EQ(other->getAudioParams(p, 0), 0);
        EXPECT_EQ(qkzErrors().size(), depth);
    }
    const std::string vob = fixturePath("two.vob");
    EXPECT_EQ(QKZ_AudRdBS::createAudRdBS(vob, 0x85), nullptr);
    ASSERT_EQ(qkzErrors().size(), depth + 1);
    EXPECT_EQ(lastMessage(), "Cannot create an AudRdBS from `" + vob + "'.");
    qkzErrors().truncate(depth);

    {
        QKZ_AC3RdBS bs(fixturePath("a48.ac3"), 0x88);
        EXPECT_EQ(lastMessage(), "Cannot create an AC3RdBS with substream id 88");
        qkzErrors().truncate(depth);
        QKZ_MpaRdBS mpa(fixturePath("a48.mp2"), 0xBD);
        EXPECT_EQ(lastMessage(), "Cannot create an MpaBS with stream id BD");
        qkzErrors().truncate(depth);
    }
    {
        QKZ_MpaRdBS bs(fixturePath("v_pal.m2v"), QKZ_SF_VIDEO_ES, QKZ_STREAM_AUDIO);
        ASSERT_GT(qkzErrors().size(), depth);
        EXPECT_EQ(lastMessage(), "Trying to read audio from a video-only stream.");
        qkzErrors().truncate(depth);
    }
    {
        const std::string noise = fixturePath("noise.bin");
        QKZ_MpaRdBS bs(noise, QKZ_SF_AUDIO_ES, QKZ_STREAM_AUDIO);
        ASSERT_GT(qkzErrors().size(), depth);
        EXPECT_EQ(lastMessage(), noise + " does not contain proper MPEG audio data.");
        EXPECT_TRUE(bs.findNextFrame(0, kNG).isNull());
        qkzErrors().truncate(depth);
        QKZ_AC3RdBS ac3(noise, QKZ_SF_AUDIO_ES, 258);
        ASSERT_GT(qkzErrors().size(), depth);
        EXPECT_EQ(lastMessage(), noise + " does not contain proper AC3 data.");
        qkzErrors().truncate(depth);
    }
    {
        // 32 kbit/s layer I frames (32 bytes) stay below the 48-byte lock-on minimum.
        const std::string l1 = fixturePath("fl_l1_32.mp1");
        QKZ_MpaRdBS bs(l1, QKZ_SF_AUDIO_ES, 0xC0);
        ASSERT_EQ(qkzErrors().size(), depth + 1);
        EXPECT_EQ(lastMessage(), l1 + " does not contain proper MPEG audio data.");
        qkzErrors().truncate(depth);
    }
    // A single frame is a stream. (The systems probe wants a chain of frames, so the format
    // is given.)
    for (const char* name : {"one.mp2", "one.ac3"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<QKZ_AudRdBS> bs;
        if (std::string(name) == "one.mp2")
            bs.reset(new QKZ_MpaRdBS(fixturePath(name), QKZ_SF_AUDIO_ES, QKZ_STREAM_AUDIO));
        else
            bs.reset(new QKZ_AC3RdBS(fixturePath(name), QKZ_SF_AUDIO_ES, 258));
        ASSERT_EQ(qkzErrors().size(), depth);
        ASSERT_NE(bs->getRd(), nullptr);
        QKZ_AudioParams p;
        EXPECT_EQ(bs->getAudioParams(p, 0), 0);
        EXPECT_EQ(p.bitRate, 192000);
        EXPECT_EQ(walk(*bs).size(), 1u);
    }
    EXPECT_EQ(qkzErrors().size(), depth);
}

// Frame data that holds patterns of frame headers (at the stream's own bit rate and at
// others; for AC-3 sync words) inside the frames. A walk by findNextFrame(location + 1), a
// search from every frame's start and from a seeded sample of places inside frames find
// exactly ffprobe's frames; the frames' bytes joined are the elementary stream the container
// carries. The transport stream's MP2 crosses the 33-bit time-stamp wrap.
TEST(AudRdBS, SyncWordsInsideFramesAreNotFrames) {
    for (const char* name : {"sw_mp2.ts", "sw_mp2.mpg", "sw_mp3.mpg", "sw_mp3.ts", "sw_ac3.ts", "sw_ac3.vob"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        auto bs = open(n, n.find("ac3") != std::string::npos && n.find(".vob") != std::string::npos ? 0x80
                          : QKZ_STREAM_AUDIO);
        ASSERT_TRUE(bs);
        const auto frames = walk(*bs, true);
        const auto facts = pairs(n + ".audio.txt");
        ASSERT_EQ(frames.size(), facts.size());
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(frames[k].size, facts[k].second) << k;
            joined.insert(joined.end(), frames[k].bytes.begin(), frames[k].bytes.end());
        }
        EXPECT_TRUE(joined == readFixture(n + ".es"));
        for (size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(bs->findNextFrame(frames[k].loc.position(), kNG), frames[k].loc) << k;
        }
        std::mt19937_64 rng(0x5EED);
        for (int i = 0; i < 300; ++i) {
            const size_t k = size_t(rng() % frames.size());
            const int64_t inside = frames[k].loc.position() + 1 + int64_t(rng() % uint64_t(frames[k].size - 1));
            const QKZ_Offset loc = bs->findNextFrame(inside, kNG);
            if (k + 1 < frames.size()) {
                ASSERT_EQ(loc, frames[k + 1].loc) << k << " " << inside;
            } else {
                ASSERT_TRUE(loc.isNull()) << inside;
            }
        }
    }
}

// A search that starts at a packet's first byte starts at its payload. In this program stream a
// frame's first byte ends one packet and the next packet's header ends with a stuffing byte 0xFF,
// which with the three header bytes opening the payload reads as that frame one byte late.
// Every stamped packet (ffprobe: the stamp, and the packet's position on the frame that carries
// it): the frame search from the packet finds a real frame, the stamped search the frame
// ffprobe stamps, with its stamp.
TEST(AudRdBS, SearchFromAPacketStartsAtItsPayload) {
    const int depth = qkzErrors().size();
    auto bs = open("m3s1_ps.mpg", 0xC0);
    ASSERT_TRUE(bs);
    const auto frames = walk(*bs);
    struct Stamped {
        size_t frame;
        int64_t pts, pos;
    };
    std::vector<Stamped> stamped;
    size_t k = 0;
    for (const std::string& line : readFixtureLines("m3s1_ps.mpg.packets.txt")) {
        const size_t last = line.rfind(',');
        if (last != std::string::npos && line.compare(last + 1, 3, "N/A") != 0)
            stamped.push_back({k, std::atoll(line.c_str()), std::atoll(line.c_str() + last + 1)});
        ++k;
    }
    ASSERT_EQ(frames.size(), k);
    ASSERT_GT(stamped.size(), 100u);
    const auto isFrame = [&](const QKZ_Offset& loc) {
        return std::any_of(frames.begin(), frames.end(),
                           [&](const Frame& f) { return f.loc.position() == loc.position(); });
    };
    for (const Stamped& s : stamped) {
        SCOPED_TRACE(s.pos);
        const QKZ_Offset any = bs->findNextFrame(s.pos, kNG);
        ASSERT_FALSE(any.isNull());
        EXPECT_TRUE(isFrame(any)) << any.position();
        const QKZ_Offset own = bs->findNextFrameWithPTS(s.pos, kNG);
        ASSERT_FALSE(own.isNull());
        EXPECT_EQ(own.position(), frames[s.frame].loc.position());
        EXPECT_EQ(bs->PTS().ticks, s.pts);
    }
    for (const QKZ_ErrorRecord& r : qkzErrors().threadStack()) ADD_FAILURE() << r.message << " " << r.detail;
    qkzErrors().truncate(depth);
}
