// Systems-format probe and packet-reader factory: the format and start of every kind of
// source, the failures, and what the properties cache saves on a second open.
#include "decode/mpeg/systems/MPEGProperties.h"
#include "decode/mpeg/systems/PktRdFactory.h"
#include "decode/mpeg/systems/TSRd.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"
#include "support/MemoryFillers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vantro::test::fixturePath;
using vantro::test::readFixture;
using vantro::test::readFixtureLines;

// Returns the records by value, so a test can go on examining them after the stack is truncated.
std::vector<QKZ_ErrorRecord> errors() { return qkzErrors().threadStack(); }

// A copy of a fixture under a name no other test uses (the properties are kept per name).
std::string freshCopy(const std::string& fixture, const std::string& tag) {
    // An empty fixture name produces a file of zero bytes, which stands for the empty source in
    // the tests below.
    std::vector<uint8_t> data = fixture.empty() ? std::vector<uint8_t>() : vantro::test::readFile(fixturePath(fixture));
    std::string path = ::testing::TempDir() + "/probe_" + tag + "_" + std::to_string(::getpid()) + "_" +
                       (fixture.empty() ? std::string("empty") : fixture);
    // The temporary stream is destroyed at the end of the statement, so the data is flushed and
    // the file closed before the path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
}

// The error and warning stacks outlive a single test, and many checks here count records exactly.
// Clearing them on both sides keeps records from leaking in from earlier tests or out to later
// ones.
class SystemsProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    void TearDown() override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
};

TEST_F(SystemsProbeTest, FormatAndStartOfEveryKindOfSource) {
    struct Case {
        const char* file;
        int format;
        int64_t start;  // -1: checked otherwise
    };
    const Case cases[] = {
        {"v_pal.m2v", 2, 0},     {"a48.mp2", 1, 0},       {"a48.ac3", 1, 0},       {"a44.mp3", 1, 0},
        {"a44_tagged.mp3", 1, -1}, {"ps1.mpg", 3, -1},    {"vcd.mpg", 3, -1},      {"ps2.mpg", 4, -1},
        {"two.vob", 4, -1},      {"dvd.vob", 4, -1},      {"ts.ts", 5, 0},         {"ts204z.ts", 7, 0},
        {"ts204r.ts", 7, 0},     {"ts_junk.ts", 5, 100},  {"ts_prefix.ts", 5, 0},  {"vcd_track.bin", 6, -1},
        {"vcd_track.dat", 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QKZ_FileFiller filler(fixturePath(c.file), 65536);
        // No valid start is negative, so -7 makes the EXPECT_GE below fail if the probe leaves the
        // value unwritten.
        int64_t start = -7;
        EXPECT_EQ(QKZ_PktRdFactory::determineSystemsFormat(filler, start), c.format);
        // Recognising a source must leave no error record, even though the probe has to rule out
        // other formats.
        EXPECT_EQ(qkzErrors().size(), 0);
        if (c.start >= 0) {
            EXPECT_EQ(start, c.start);
        }
        EXPECT_GE(start, 0);
        if (c.format == 3 || c.format == 4) {
            // The first byte after the pack start code tells the two program stream versions
            // apart: the top bits are 01 for MPEG-2 and 0010 for MPEG-1. A recorded 68 (0x44)
            // therefore requires format 4, and 33 (0x21) requires format 3.
            int b = std::stoi(readFixtureLines(std::string(c.file) + ".pack_byte.txt").at(0));
            EXPECT_EQ(c.format == 4, (b & 0xC0) == 0x40);
            EXPECT_EQ(c.format == 3, (b & 0xF0) == 0x20);
        }
    }
    QKZ_FileFiller tagged(fixturePath("a44_tagged.mp3"), 65536);
    int64_t start = -1;
    ASSERT_EQ(QKZ_PktRdFactory::determineSystemsFormat(tagged, start), 1);
    // The start need not be the exact first frame. Anything after the beginning of the tag and no
    // later than that frame passes.
    EXPECT_LE(start, std::stoll(readFixtureLines("a44_tagged.first_frame.txt").at(0)));
    EXPECT_GT(start, 0) << "the tag is passed over";
}

// A recording cut at a byte: its packets begin at the first whole pack header, system header or
// packet, and one warning a file names the bytes passed over. ps1.mpg (MPEG-1) has a pack header
// at 0 and packets at 2048 and 4096 with no pack header before 65536; ps2.mpg (MPEG-2) a pack
// header every 2048 bytes, its system header at 14.
TEST_F(SystemsProbeTest, ProgramStreamsCutAtAByteStartAtTheirFirstWholeUnit) {
    // The expected start is the position of the next whole unit in the uncut file minus the cut.
    // For ps1.mpg cut at 3000, the packet at 4096 gives 4096 - 3000 = 1096; for ps2.mpg cut at 4,
    // the system header at 14 gives 10.
    struct Case {
        const char* file;
        size_t cut;     // bytes cut from the front
        int format;
        int64_t start;  // in the cut file
    } cases[] = {
        {"ps1.mpg", 0, 3, 0},   {"ps2.mpg", 0, 4, 0},
        // Inside the first pack header: the system header after it is whole.
        {"ps1.mpg", 5, 3, 7},   {"ps2.mpg", 4, 4, 10},
        // Amid a packet: the next packet (MPEG-1) or pack header (MPEG-2).
        {"ps1.mpg", 3000, 3, 1096}, {"ps2.mpg", 2100, 4, 1996},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " from " + std::to_string(c.cut));
        const std::vector<uint8_t> whole = vantro::test::readFile(fixturePath(c.file));
        const std::string path = ::testing::TempDir() + "/probe_cut_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(c.cut) + "_" + c.file;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data() + c.cut), std::streamsize(whole.size() - c.cut));
        // Cleared once per case and not between the two opens below, so that a warning repeated by
        // the second open would be counted.
        qkzWarnings().truncate(0);
        // The second pass uses a new filler on the same path and must return the same format and
        // start, although the warning is not given again.
        for (int open = 0; open < 2; ++open) {
            QKZ_FileFiller filler(path, 65536);
            int64_t start = -7;
            EXPECT_EQ(QKZ_PktRdFactory::determineSystemsFormat(filler, start), c.format);
            EXPECT_EQ(start, c.start);
        }
        EXPECT_EQ(qkzErrors().size(), 0);
        const std::vector<QKZ_ErrorRecord> w = qkzWarnings().threadStack();
        if (c.start == 0) {
            // An uncut file starts on a whole unit, so nothing is passed over and no warning is
            // due.
            EXPECT_TRUE(w.empty());
        } else {
            ASSERT_EQ(w.size(), 1u) << "once a file";
            EXPECT_EQ(w[0].message, "Broken MPEG.");
            EXPECT_EQ(w[0].detail, path + " begins part-way into a pack or packet: its first " +
                                       std::to_string(c.start) + " bytes are passed over, up to the first whole one @ " +
                                       std::to_string(c.start) + ".");
        }
        // The video reader opens on it.
        QKZ_PktRdBS bs(path, QKZ_STREAM_VIDEO);
        // The start found by the probe must also be good enough for the factory to locate a video
        // packet from there.
        EXPECT_NE(bs.getRd(), nullptr);
        EXPECT_EQ(qkzErrors().size(), 0);
        std::remove(path.c_str());
    }
}

TEST_F(SystemsProbeTest, SourcesThatAreNotMpeg) {
    // When probeRecord is false, the number of probe records is left open. Those that do appear
    // still have to carry the common class, operation and file names.
    struct Case {
        const char* file;
        const char* probeDetail;  // null: the probe's own record is "does not look like"
        bool probeRecord;
    };
    const Case cases[] = {
        {"", nullptr, true},
        {"notmpeg_zeros.bin", nullptr, true},
        {"notmpeg_random.bin", nullptr, false},
        {"notmpeg_nopack.bin", "Cannot locate pack header.", true},
        {"notmpeg_badpack.bin", "Bad pack header.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new name for each case matters because a result remembered under the fixture's own
        // path could stand in for a real probe.
        std::string path = freshCopy(c.file, "notmpeg");
        qkzErrors().truncate(0);
        {
            QKZ_FileFiller filler(path, 65536);
            int64_t start = -7;
            EXPECT_EQ(QKZ_PktRdFactory::determineSystemsFormat(filler, start), 0);
            // On failure the start is reset to 0 and does not keep the caller's -7.
            EXPECT_EQ(start, 0);
            std::vector<QKZ_ErrorRecord> e = errors();
            if (c.probeDetail) {
                ASSERT_EQ(e.size(), 1u);
                EXPECT_EQ(e[0].message, path + " is not a valid MPEG file.");
                EXPECT_EQ(e[0].detail, c.probeDetail);
            } else if (c.probeRecord) {
                ASSERT_EQ(e.size(), 1u);
                EXPECT_EQ(e[0].message, path + " does not look like an MPEG file.");
            }
            for (const QKZ_ErrorRecord& r : e) {
                EXPECT_EQ(r.className, "PktRdBS");
                EXPECT_EQ(r.operation, "determineSystemsFormat");
                EXPECT_EQ(r.file, "PktBS");
            }
        }
        // Drops the probe's records so that the ones examined next come from opening the reader.
        qkzErrors().truncate(0);
        QKZ_PktRdBS bs(path, QKZ_STREAM_VIDEO);
        EXPECT_EQ(bs.getRd(), nullptr);
        std::vector<QKZ_ErrorRecord> e = errors();
        ASSERT_FALSE(e.empty());
        // Only the last record is compared, since others may come before it; the factory's own
        // verdict has to be on top.
        EXPECT_EQ(e.back().message, path + " does not look like an MPEG file.");
        EXPECT_EQ(e.back().operation, "createPktRd");
        // The failure is remembered too: the properties for this path hold format 0 and start 0.
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
        EXPECT_EQ(props.getInt("mpeg_format"), 0);
        EXPECT_EQ(props.getInt64("start_offset"), 0);
        std::remove(path.c_str());
    }
}

TEST_F(SystemsProbeTest, FactoryFailures) {
    struct Case {
        const char* file;
        int request;
        const char* message;
    };
    // One request names a single stream ID and the other a whole class of streams. Each has its
    // own message, and a bit stream without a reader is the result in both cases.
    const Case cases[] = {
        {"ps2.mpg", 0xC5, "Cannot locate packet with stream ID = 0xC5"},
        {"ps_noaudio.mpg", QKZ_STREAM_AUDIO, "Cannot locate any audio packet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        qkzErrors().truncate(0);
        QKZ_PktRdBS bs(fixturePath(c.file), c.request);
        EXPECT_EQ(bs.getRd(), nullptr);
        std::vector<QKZ_ErrorRecord> e = errors();
        // Exactly one record is expected: the sources are valid, so the probe must add none of its
        // own to the factory's.
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].message, c.message);
        EXPECT_EQ(e[0].className, "PktRdBS");
        EXPECT_EQ(e[0].operation, "createPktRd");
    }
    qkzErrors().truncate(0);
    // A source that cannot be opened leaves neither a reader nor a filler, unlike the cases above,
    // where the file exists.
    QKZ_PktRdBS missing(::testing::TempDir() + "/no_such_source.mpg", QKZ_STREAM_VIDEO);
    EXPECT_EQ(missing.getRd(), nullptr);
    EXPECT_EQ(missing.getFiller(), nullptr);
    std::vector<QKZ_ErrorRecord> e = errors();
    ASSERT_EQ(e.size(), 1u);
    // Matches only the fixed part of the message, so the rest of its wording is left free.
    EXPECT_NE(e[0].message.find("Cannot open file"), std::string::npos) << e[0].message;
}

TEST_F(SystemsProbeTest, SecondOpensComeFromTheProperties) {
    for (const char* fixture : {"ps2.mpg", "ts.ts"}) {
        SCOPED_TRACE(fixture);
        // The copy has no remembered properties, so the first open has to do the full work that
        // the later ones are measured against.
        std::string path = freshCopy(fixture, "cache");
        vantro::tstest::TSCountingFiller filler(path);
        int64_t first, again, audio;
        {
            QKZ_PktRdBS bs(&filler, QKZ_STREAM_VIDEO);
            ASSERT_NE(bs.getRd(), nullptr);
            first = filler.operations;
        }
        // Starts the count afresh; otherwise the second open would be charged with the work of the
        // first.
        filler.reset();
        {
            QKZ_PktRdBS bs(&filler, QKZ_STREAM_VIDEO);
            ASSERT_NE(bs.getRd(), nullptr);
            again = filler.operations;
        }
        filler.reset();
        {
            // The format is known by now but the audio stream has not been looked up, so this open
            // may still search. That is why it is only required to cost less than the first, not
            // to stay within two operations.
            QKZ_PktRdBS bs(&filler, QKZ_STREAM_AUDIO);
            ASSERT_NE(bs.getRd(), nullptr);
            EXPECT_EQ(bs.streamId(), 0xC0);
            audio = filler.operations;
        }
        EXPECT_LE(again, 2) << "no probe and no search";
        EXPECT_LT(audio, first) << "no probe";
        QKZ_MPEGPropertiesHndle props = getMPEGPropertiesHndle(path);
        // The two stream IDs are kept under separate keys, so opening the audio does not replace
        // the video entry.
        EXPECT_EQ(props.getInt("video_stream_id"), 0xE0);
        EXPECT_EQ(props.getInt("audio_stream_id"), 0xC0);
        std::remove(path.c_str());
    }
}

TEST_F(SystemsProbeTest, OpeningATransportStreamReadsABoundedAmount) {
    // Probe, directory, stream choice and the first and last time stamps of the video take
    // the same bytes from a stream and from the same stream three times as long.
    const std::vector<uint8_t> one = readFixture("ts.ts");
    std::vector<uint8_t> three;
    // Joining three copies lengthens the stream without changing its beginning or its kind of
    // content, so the amount read can be compared directly.
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    std::string path = ::testing::TempDir() + "/probe_long_" + std::to_string(::getpid()) + ".ts";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(three.data()), std::streamsize(three.size()));
    int64_t counts[2];
    int i = 0;
    for (const std::string& name : {fixturePath("ts.ts"), path}) {
        vantro::tstest::TSCountingFiller filler(name);
        QKZ_PktRdBS bs(&filler, QKZ_STREAM_VIDEO);
        ASSERT_NE(bs.getRd(), nullptr);
        // Asking for both stamps makes the reader look at both ends of the stream, where an
        // unbounded scan would show up in the byte count.
        EXPECT_GT(bs.getFirstPTS(0).ticks, 0);
        EXPECT_GT(bs.getLastPTS(0).ticks, 0);
        counts[i++] = filler.bytes;
    }
    // The limit is one and a half times the short stream's count: if that took 1000 bytes, the
    // long one must stay below 1500, while reading in proportion to length would take about 3000.
    EXPECT_LT(counts[1], counts[0] * 3 / 2);
    std::remove(path.c_str());
}

TEST_F(SystemsProbeTest, SeededMutationsOfTransportStreams) {
    // Random damage to the streams, read through the probe, the directory and the reader:
    // no crash, no hang, whatever records.
    uint32_t seed = 12345;
    // A linear congruential generator that wraps at 32 bits. The low eight bits are dropped
    // because they repeat with short periods, and the choices below use small remainders. The
    // state runs on through all rounds, so adding or removing one call changes all the damage
    // after it.
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const char* fixture : {"ts.ts", "ts204r.ts"}) {
        const std::vector<uint8_t> clean = readFixture(fixture);
        for (int round = 0; round < 40; ++round) {
            // Each round starts from the clean stream, so damage does not build up and a round's
            // name identifies its input within the run.
            std::vector<uint8_t> data = clean;
            int edits = 1 + int(next() % 400);
            for (int k = 0; k < edits; ++k) {
                size_t at = next() % data.size();
                // The edits are a random byte, a false transport sync byte (0x47), a single
                // flipped bit and a byte of all ones. Planted sync bytes test how packet alignment
                // is found, which purely random values would seldom reach.
                switch (next() % 4) {
                    case 0: data[at] = uint8_t(next()); break;
                    case 1: data[at] = 0x47; break;
                    case 2: data[at] ^= 0x40; break;
                    default: data[at] = 0xFF; break;
                }
            }
            // Rounds 2, 5, 8 and so on are also cut short. The new length runs from 0 to one less
            // than the full size, so an empty input is possible.
            if (round % 3 == 2) data.resize(next() % data.size());
            // The name differs for each round because properties are remembered by name, and those
            // of one damaged stream must not be applied to another. The three requests of a round
            // share it, so the later ones may use what the first found.
            std::string name = std::string("mem:") + fixture + "#" + std::to_string(round);
            for (int request : {QKZ_STREAM_VIDEO, QKZ_STREAM_AUDIO, QKZ_STREAM_ANY}) {
                vantro::tstest::TSMemFiller filler(data, name);
                QKZ_PktRdBS bs(&filler, request);
                // Failing to open is an acceptable outcome for damaged input, so a null reader is
                // not reported as an error.
                if (bs.getRd()) {
                    uint8_t chunk[4096];
                    int64_t total = 0;
                    for (int n; (n = bs.getBytes(chunk, int(sizeof chunk))) > 0;) total += n;
                    // Payload is a subset of the input, so a larger total would mean that some
                    // bytes were delivered twice.
                    EXPECT_LE(total, int64_t(data.size()));
                    bs.getFirstPTS(0);
                    bs.getLastPTS(0);
                    // The + 1 allows a seek to the very end and also keeps the remainder defined
                    // when the cut left no data at all.
                    bs.seek(int64_t(next() % (data.size() + 1)));
                    bs.getBytes(chunk, 100);
                    QKZ_TimeStamp pts;
                    bs.findPacketBackward(int64_t(next() % (data.size() + 1)), pts);
                }
                // Damaged input may leave records on either stack; clearing them after each
                // request keeps them from piling up over the 240 opens (2 streams, 40 rounds, 3
                // requests).
                qkzErrors().truncate(0);
                qkzWarnings().truncate(0);
            }
        }
    }
}

}  // namespace
