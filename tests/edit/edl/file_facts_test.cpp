// Source-file facts against ffprobe's view of the same streams, the factory's choice of kind
// and its error-stack hygiene, the player-time offset, and damaged input.
#include "edit/edl/FileInfo.h"

#include "decode/mpeg/audio/AudioParams.h"
#include "edit/edl/facts_support.h"
#include "kernel/TimeCode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace vantro::test;

namespace {

// Turns the reader's mode into a channel count to set against ffprobe's. Modes not listed count as
// two channels, so a new mono or multichannel mode needs a case here.
int channelsOfMode(int mode) {
    switch (mode) {
        case QKZ_MODE_SINGLE_CHANNEL:
        case QKZ_MODE_LSF_SINGLE_CHANNEL:
        case QKZ_MODE_AC3_C: return 1;
        case QKZ_MODE_AC3_L_C_R:
        case QKZ_MODE_AC3_L_R_S: return 3;
        case QKZ_MODE_AC3_L_C_R_S:
        case QKZ_MODE_AC3_L_R_SL_SR: return 4;
        case QKZ_MODE_AC3_L_C_R_SL_SR: return 5;
        default: return 2;
    }
}

int audioFormatOf(const std::string& codec) {
    if (codec == "mp1") return QKZ_AUDIO_LAYER_I;
    if (codec == "mp2") return QKZ_AUDIO_LAYER_II;
    if (codec == "mp3") return QKZ_AUDIO_LAYER_III;
    if (codec == "ac3") return QKZ_AUDIO_AC3;
    return -1;
}

// Expects the fraction form ffprobe uses for r_frame_rate, slash included: "30000/1001" gives
// 29.97003 and "25/1" gives 25.
double rateOf(const std::string& fraction) {
    const size_t slash = fraction.find('/');
    return std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
}

// The reference points into the caller's object, so the unique_ptr holding the facts must outlive
// it. Callers must pass MPEG facts, as the cast itself checks nothing.
const QKZ_MpegFileInfo& asMpeg(const QKZ_FileInfo& facts) {
    EXPECT_EQ(facts.getFileType(), QKZ_FileInfo::kTypeMpeg);
    return static_cast<const QKZ_MpegFileInfo&>(facts);
}

// Compares two sets of MPEG facts field by field. systemsFormat is left out on purpose: a clone
// does not carry it, and the clone test checks that separately.
void expectSameMpeg(const QKZ_MpegFileInfo& a, const QKZ_MpegFileInfo& b) {
    EXPECT_EQ(a.notOpen, b.notOpen);
    EXPECT_EQ(a.givenName, b.givenName);
    EXPECT_EQ(a.resolvedName, b.resolvedName);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.dropFrame, b.dropFrame);
    EXPECT_EQ(a.startFrame, b.startFrame);
    EXPECT_EQ(a.playerOffset, b.playerOffset);
    EXPECT_EQ(a.firstVideoPTS, b.firstVideoPTS);
    EXPECT_EQ(a.lastVideoPTS, b.lastVideoPTS);
    EXPECT_EQ(a.firstAudioPTS, b.firstAudioPTS);
    EXPECT_EQ(a.audioEnd, b.audioEnd);
    EXPECT_EQ(a.hasVideo, b.hasVideo);
    EXPECT_EQ(a.videoInfo.frameRate, b.videoInfo.frameRate);
    EXPECT_EQ(a.videoInfo.gop0TimeCode, b.videoInfo.gop0TimeCode);
    // Without video there is no picture format to compare; the flag itself was compared above, so
    // a difference there still shows.
    if (a.hasVideo) {
        EXPECT_TRUE(a.videoInfo.sameFormat(b.videoInfo));
    }
    EXPECT_EQ(a.hasAudio, b.hasAudio);
    EXPECT_EQ(a.audioParams, b.audioParams);
    EXPECT_EQ(a.hasKLV, b.hasKLV);
    EXPECT_EQ(a.isAC3, b.isAC3);
}

struct Stream {
    const char* file;
    int format;  // the container the recipe wrote, as the probe names it
};

// Every MPEG fixture. ffmpeg's VCD target writes an MPEG-1 system stream, not a sector file. A VOB is an MPEG-2 program stream to the probe: only a caller that says
// so reads one as a VOB.
const Stream kStreams[] = {
    {"sf_tc.mpg", 4},   {"sf_df.ts", 5},    {"sf_late.mpg", 3},    {"sf_early.mpg", 3}, {"sf_vonly.mpg", 3},
    {"sf_klv.ts", 0},   {"sf_vaklv.ts", 5}, {"ps2.mpg", 4},        {"ps1.mpg", 3},      {"vcd.mpg", 3},
    {"ts.ts", 5},       {"ts_2prog.ts", 5}, {"two.vob", 4},        {"ac3only.vob", 4},  {"ps_noaudio.mpg", 4},
    {"v_pal.m2v", 2},   {"a48.mp2", 1},     {"a48.ac3", 1},        {"a44.mp3", 1},
};

}  // namespace

// Each stream is opened through the factory and held against text files written by ffprobe, so the
// expected values come from a reader other than the one under test. What a stream lacks is tested
// too: its fields must be at their defaults.
TEST(FileFacts, AgreeWithFfprobeOnEveryStream) {
    for (const Stream& s : kStreams) {
        SCOPED_TRACE(s.file);
        const std::string path = fixturePath(s.file);
        const ProbeFacts probe = readProbeFacts(s.file);
        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(path);
        EXPECT_EQ(messages(records.take()), std::vector<std::string>{});
        // An ASSERT, because what follows casts the facts to the MPEG type and reads stream
        // details from them.
        ASSERT_FALSE(facts->notOpen);
        const QKZ_MpegFileInfo& f = asMpeg(*facts);
        EXPECT_EQ(f.count, 1);
        EXPECT_EQ(f.resolvedName, path);

        const auto* video = probe.first("video");
        const auto* audio = probe.first("audio");
        EXPECT_EQ(f.hasVideo, video != nullptr);
        EXPECT_EQ(f.hasAudio, audio != nullptr);
        EXPECT_EQ(f.hasKLV, probe.firstCodec("klv") != nullptr);
        EXPECT_EQ(f.systemsFormat, s.format);

        if (audio) {
            const std::string codec = audio->at("codec_name");
            EXPECT_EQ(f.audioParams.format, audioFormatOf(codec));
            EXPECT_EQ(f.isAC3, codec == "ac3");
            EXPECT_EQ(f.audioParams.bitRate, std::stoi(audio->at("bit_rate")));
            EXPECT_EQ(f.audioParams.samplingFreq, std::stoi(audio->at("sample_rate")));
            EXPECT_EQ(channelsOfMode(f.audioParams.mode), std::stoi(audio->at("channels")));
            const std::vector<int64_t> apts = readPacketPTS(std::string(s.file) + ".sf_apts.txt");
            ASSERT_FALSE(apts.empty());
            // The smallest stamp in the list, so the check does not depend on the order in which
            // ffprobe lists the packets.
            EXPECT_EQ(f.firstAudioPTS.ticks, *std::min_element(apts.begin(), apts.end()));
        } else {
            EXPECT_EQ(f.audioParams, QKZ_AudioParams());
            EXPECT_FALSE(f.isAC3);
        }

        if (video) {
            // The rate is stored as a float, which can't hold 30000/1001 exactly, hence a
            // tolerance.
            EXPECT_NEAR(f.videoInfo.frameRate, rateOf(video->at("r_frame_rate")), 1e-4);
            std::ifstream tcIn(fixturePath(std::string(s.file) + ".sf_tc.txt"));
            std::string tcText;
            std::getline(tcIn, tcText);
            const TimeCode tc(tcText);
            EXPECT_EQ(f.dropFrame, tc.isDropFrame());
            // The start is the first time code turned into a frame number at the stream's own
            // rate. At 25 frames/s 10:00:00:00 is 36000 s * 25 = 900000. The drop flag comes from
            // the same text, by way of its separator.
            EXPECT_EQ(f.startFrame, tc.toFrames(f.videoInfo.frameRate));
            EXPECT_TRUE(f.hasFirstTimeCode());
            const std::vector<int64_t> vpts = readPacketPTS(std::string(s.file) + ".sf_vpts.txt");
            if (s.format == 2) {
                // No time stamps in an elementary stream: 0 to n - 1 frame periods.
                const std::vector<std::string> frames = readFixtureLines("v_pal.frames.txt");
                ASSERT_EQ(frames.size(), 1u);
                EXPECT_EQ(f.firstVideoPTS.ticks, 0);
                // A frame at 25 frames/s lasts 90000 / 25 = 3600 ticks. The last of n frames
                // starts n - 1 periods in, so 50 frames would end on 49 * 3600 = 176400.
                EXPECT_EQ(f.lastVideoPTS.ticks, (std::stoll(frames[0]) - 1) * 3600);
            } else {
                ASSERT_FALSE(vpts.empty());
                // Packets come in decoding order, and reordered pictures can put a later stamp
                // first. The first and last shown times are therefore the minimum and maximum of
                // the list, not its ends.
                EXPECT_EQ(f.firstVideoPTS.ticks, *std::min_element(vpts.begin(), vpts.end()));
                EXPECT_EQ(f.lastVideoPTS.ticks, *std::max_element(vpts.begin(), vpts.end()));
            }
            // With video present its first stamp is the file's first, even where audio starts
            // earlier; audio stands in when there is no video, as the other branch checks.
            EXPECT_EQ(f.getFirstPTS(), f.firstVideoPTS);
        } else {
            // These are the values that mean "no video": drop frame set, start 0 and a rate of -1.
            // Code that reads the drop flag or the rate has to look at hasVideo first.
            EXPECT_TRUE(f.dropFrame);
            EXPECT_EQ(f.startFrame, 0);
            EXPECT_EQ(f.videoInfo.frameRate, -1.0f);
            EXPECT_FALSE(f.hasFirstTimeCode());
            EXPECT_EQ(f.getFirstPTS(), f.firstAudioPTS);
        }
    }
}

// Fixes a few results by hand, apart from the probe files: 10 hours at 25 frames/s are 900000
// frames, and an audio file keeps the no-video defaults of drop frame, start 0 and rate -1.
TEST(FileFacts, KnownStartFramesAndDropFlags) {
    struct Case {
        const char* file;
        bool drop;
        int start;
        float rate;
    } cases[] = {
        {"sf_tc.mpg", false, 900000, 25.0f},
        {"sf_df.ts", true, TimeCode("00:59:59;28").toFrames(29.97f), 29.97f},
        {"a48.mp2", true, 0, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath(c.file));
        const QKZ_MpegFileInfo& f = asMpeg(*facts);
        EXPECT_EQ(f.dropFrame, c.drop);
        EXPECT_EQ(f.startFrame, c.start);
        EXPECT_NEAR(f.videoInfo.frameRate, c.rate, 1e-3);
    }
}

// The end of the audio: for an elementary stream ffprobe's duration; in a systems stream one
// frame after ffprobe's last audio packet (its stream duration there is an estimate that
// misses the last frames).
TEST(FileFacts, AudioEndIsTheEndOfTheLastFrame) {
    for (const char* file : {"a48.mp2", "ps2.mpg", "ts.ts", "sf_tc.mpg", "vcd.mpg"}) {
        SCOPED_TRACE(file);
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath(file));
        const QKZ_MpegFileInfo& f = asMpeg(*facts);
        // 1152 samples is the frame length of MPEG-1 Layer II and III: at 48000 Hz that is 2160
        // ticks, at 44100 Hz about 2351.02. An AC-3 file has 1536 samples a frame and could not
        // join this list without a figure of its own.
        const double frame = 1152.0 * 90000.0 / f.audioParams.samplingFreq;
        if (std::string(file) == "a48.mp2") {
            const ProbeFacts probe = readProbeFacts(file);
            const auto* audio = probe.first("audio");
            ASSERT_NE(audio, nullptr);
            const double end = (std::stod(audio->at("start_time")) + std::stod(audio->at("duration"))) * 90000.0;
            // ffprobe gives start and duration in seconds; times 90000 they are ticks. The two
            // ends may differ by up to one audio frame.
            EXPECT_LE(std::fabs(double(f.audioEnd.ticks) - end), frame) << f.audioEnd.ticks << " vs " << end;
        } else {
            const std::vector<int64_t> apts = readPacketPTS(std::string(file) + ".sf_apts.txt");
            ASSERT_FALSE(apts.empty());
            const int64_t last = *std::max_element(apts.begin(), apts.end());
            // The last stamp marks where the final frame begins, so one frame length is added,
            // rounded to whole ticks: 2351.02 becomes 2351.
            EXPECT_EQ(f.audioEnd.ticks, last + std::llround(frame));
        }
    }
}

TEST(FileFacts, FactoryOrderAndRecords) {
    // An MPEG stream named like a still: the still attempt leaves nothing behind.
    {
        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath("sf_mpeg.jpg"));
        EXPECT_EQ(facts->getFileType(), QKZ_FileInfo::kTypeMpeg);
        EXPECT_FALSE(facts->notOpen);
        EXPECT_TRUE(records.take().empty());
    }
    // A text file named like an MPEG stream: the MPEG attempt's record, the video's (the audio
    // readers' would only name their class), through the factory as from the MPEG constructor
    // itself.
    {
        const std::string path = fixturePath("sf_text.mpg");
        // The MPEG constructor is run by itself first, and its record is kept as the yardstick for
        // what the factory should leave on the stack for the same file.
        Records direct;
        QKZ_MpegFileInfo mpeg(path);
        EXPECT_TRUE(mpeg.notOpen);
        const std::vector<QKZ_ErrorRecord> own = direct.take();
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].message, path + " does not look like an MPEG file.");

        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(path);
        // When no reader takes the file the factory still returns an object, of type kTypeNone
        // with notOpen set. Callers test that flag, not the pointer.
        EXPECT_EQ(facts->getFileType(), QKZ_FileInfo::kTypeNone);
        EXPECT_TRUE(facts->notOpen);
        EXPECT_EQ(messages(records.take()), messages(own));
    }
    // A still cut in half still decodes (the decoder fills the rest): still facts. One cut
    // inside its headers is taken by no still reader, which pushes nothing; the records of
    // the MPEG attempt that follows are removed, and the factory says why in its own words.
    {
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath("sf_bad.jpg"));
        EXPECT_EQ(facts->getFileType(), QKZ_FileInfo::kTypeImage);
        const std::string path = fixturePath("sf_badhead.jpg");
        // One Records serves both attempts: take() cuts the stack back to the same depth, so the
        // first call sees what the still reader pushed and the second what the MPEG reader pushed.
        Records direct;
        QKZ_ImageFileInfo image(path);
        EXPECT_TRUE(image.notOpen);
        EXPECT_TRUE(direct.take().empty());
        QKZ_MpegFileInfo mpeg(path);
        EXPECT_TRUE(mpeg.notOpen);
        EXPECT_EQ(direct.take().size(), 1u);  // the video's; the audio's would name a class

        Records records;
        facts = QKZ_FileInfo::create(path);
        EXPECT_EQ(facts->getFileType(), QKZ_FileInfo::kTypeNone);
        EXPECT_TRUE(facts->notOpen);
        // The file exists, so the name stands for one file even though no reader accepts it. A
        // name with nothing behind it gives count 0, as in the block below; this is how the two
        // failures differ.
        EXPECT_EQ(facts->count, 1);
        EXPECT_EQ(messages(records.take()), std::vector<std::string>{"Cannot open file " + path});
    }
    // A name that stands for no file: count 0 and one record of the factory's own.
    for (const std::string& name : std::vector<std::string>{fixtureDir() + "/no such file.mpg", fixtureDir() + "/missing.jpg",
                                   std::string("udp://239.1.1.1:1234")}) {
        SCOPED_TRACE(name);
        Records direct;
        QKZ_MpegFileInfo mpeg(name);
        QKZ_ImageFileInfo image(name);
        // Neither reader complains about a name that stands for no file, so the single record
        // expected further down must come from the factory. The resolved name then falls back to
        // the name as given.
        EXPECT_TRUE(direct.take().empty());
        EXPECT_EQ(mpeg.count, 0);
        EXPECT_EQ(mpeg.resolvedName, name);

        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(name);
        EXPECT_TRUE(facts->notOpen);
        EXPECT_EQ(facts->count, 0);
        EXPECT_EQ(messages(records.take()), std::vector<std::string>{"Cannot open file " + name});
    }
}

TEST(FileFacts, NumberedStillsAndClones) {
    // The text after the pattern gives the first and last number. The sequence counts as 25 files
    // under one set of facts, and the resolved name is that of its first image, whose size is
    // used.
    const std::string pattern = fixtureDir() + "/sf_img%03d.jpg,1,25";
    Records records;
    std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(pattern);
    EXPECT_TRUE(records.take().empty());
    ASSERT_EQ(facts->getFileType(), QKZ_FileInfo::kTypeImage);
    const auto& image = static_cast<const QKZ_ImageFileInfo&>(*facts);
    EXPECT_FALSE(image.notOpen);
    EXPECT_EQ(image.count, 25);
    EXPECT_EQ(image.givenName, pattern);
    EXPECT_EQ(image.resolvedName, fixtureDir() + "/sf_img001.jpg");
    EXPECT_EQ(image.width, 176);
    EXPECT_EQ(image.height, 144);
    EXPECT_EQ(image.chromaFormat, 1);

    std::unique_ptr<QKZ_FileInfo> copy = QKZ_FileInfo::clone(*facts);
    // The clone comes back as a base pointer, so its kind is asserted before the cast below; a
    // copy cut down to the base class would be caught here.
    ASSERT_EQ(copy->getFileType(), QKZ_FileInfo::kTypeImage);
    const auto& imageCopy = static_cast<const QKZ_ImageFileInfo&>(*copy);
    EXPECT_EQ(imageCopy.count, 25);
    EXPECT_EQ(imageCopy.width, 176);

    for (const char* file : {"sf_tc.mpg", "sf_vaklv.ts", "a48.ac3"}) {
        SCOPED_TRACE(file);
        std::unique_ptr<QKZ_FileInfo> mpeg = QKZ_FileInfo::create(fixturePath(file));
        std::unique_ptr<QKZ_FileInfo> mpegCopy = QKZ_FileInfo::clone(*mpeg);
        expectSameMpeg(asMpeg(*mpeg), asMpeg(*mpegCopy));
        EXPECT_NE(asMpeg(*mpeg).systemsFormat, 0);
        // A clone reports container format 0 whatever its source says. Code that needs the
        // container must ask the facts that read the file.
        EXPECT_EQ(asMpeg(*mpegCopy).systemsFormat, 0);
    }
    std::unique_ptr<QKZ_FileInfo> none = QKZ_FileInfo::create(fixturePath("sf_text.mpg"));
    // Making facts from the text file pushed a record. This empties the thread's whole stack,
    // unlike take(), which goes back to a mark.
    qkzErrors().truncate(0);
    EXPECT_EQ(QKZ_FileInfo::clone(*none)->getFileType(), QKZ_FileInfo::kTypeNone);

    // The variant from other facts collects the same facts for the same names.
    std::unique_ptr<QKZ_FileInfo> tc = QKZ_FileInfo::create(fixturePath("sf_tc.mpg"));
    // Built from other facts, the MPEG facts must end up equal to the source in each compared
    // field, the player offset included.
    QKZ_MpegFileInfo again(*tc);
    expectSameMpeg(asMpeg(*tc), again);
}

TEST(FileFacts, PlayerTimeOffset) {
    // (smallest video PTS - first audio PTS) / 90000 by ffprobe's packet lists, when positive.
    auto lead = [](const std::string& file) {
        const std::vector<int64_t> vpts = readPacketPTS(file + ".sf_vpts.txt");
        const std::vector<int64_t> apts = readPacketPTS(file + ".sf_apts.txt");
        EXPECT_FALSE(vpts.empty());
        EXPECT_FALSE(apts.empty());
        // An ASSERT can't be used in a lambda that returns a value, so the lists are checked with
        // EXPECT and this line returns before an empty one is read.
        if (vpts.empty() || apts.empty()) return 0.0f;
        const int64_t d = *std::min_element(vpts.begin(), vpts.end()) - apts.front();
        // The division is done in double and then narrowed, so the result can be compared exactly
        // with the float under test. A lead of 18000 ticks gives 0.2 s; audio that starts after
        // the video gives 0.
        return d > 0 ? float(double(d) / 90000.0) : 0.0f;
    };
    // Makes sure that this fixture really has a lead. With a lead of 0 its row below would pass
    // even if no offset were ever worked out.
    EXPECT_GT(lead("sf_late.mpg"), 0.19f);
    struct Case {
        const char* file;
        float offset;
    } cases[] = {
        {"sf_late.mpg", lead("sf_late.mpg")},
        {"ps1.mpg", lead("ps1.mpg")},
        {"sf_early.mpg", 0.0f},
        {"sf_vonly.mpg", 0.0f},
        {"ps2.mpg", 0.0f},  // an MPEG-2 program stream, whatever its stamps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(fixturePath(c.file));
        EXPECT_EQ(asMpeg(*facts).playerOffset, c.offset);
        // QKZ_Mps reads the file by itself and must reach the same offset as the facts. The frame
        // period checked holds for each row because these fixtures all run at 25 frames/s.
        QKZ_Mps mps;
        mps.init(fixturePath(c.file));
        EXPECT_EQ(mps.offset, c.offset);
        EXPECT_FLOAT_EQ(mps.framePeriod, 1.0f / 25.0f);
        EXPECT_TRUE(records.take().empty());
    }

    // Without its system header an MPEG-1 system stream gives the record and offset 0. The
    // header's start code becomes a padding packet's, which keeps the packet layer intact.
    ScratchDir dir("facts");
    const std::string copy = dir.file("ps1_noheader.mpg");
    std::vector<uint8_t> bytes = readFixture("ps1.mpg");
    int replaced = 0;
    // The bound is written i + 3 < size, since size() - 3 would wrap round to a huge number for
    // fewer than three bytes. Each start code found is replaced, not just the first, so no later
    // copy of the header can be picked up.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xBB) {
            bytes[i + 3] = 0xBE;
            ++replaced;
        }
    }
    // Without a replacement the copy would equal the fixture and the checks below would be about
    // an intact file.
    ASSERT_GT(replaced, 0);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the facts read it.
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string missing = "Cannot locate System Header.\nThe MPEG file may be corrupted.";
    {
        Records records;
        std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(copy);
        // The lost header costs the offset but not the file: the facts are open and the record is
        // a warning beside them.
        EXPECT_FALSE(facts->notOpen);
        EXPECT_EQ(asMpeg(*facts).playerOffset, 0.0f);
        EXPECT_EQ(messages(records.take()), std::vector<std::string>{missing});
    }
    {
        Records records;
        // The braces matter: with parentheses round copy this would declare a function instead of
        // an object. This way of building the facts gives offset 0 like the factory, but pushes no
        // record.
        QKZ_MpegFileInfo variant(QKZ_FileInfo{copy});
        EXPECT_EQ(variant.playerOffset, 0.0f);
        EXPECT_TRUE(records.take().empty());
    }
    {
        Records records;
        QKZ_Mps mps;
        mps.init(copy);
        EXPECT_EQ(mps.offset, 0.0f);
        const std::vector<QKZ_ErrorRecord> r = records.take();
        // An ASSERT, since the next lines read the first record.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].message, missing);
        EXPECT_EQ(r[0].className, "Mps");
    }
}

TEST(FileFacts, HoldNoOpenFile) {
    // Counts the entries in /proc/self/fd, so it needs Linux. The descriptor that the listing
    // itself opens is in both counts and cancels out.
    const int before = openFileCount();
    std::vector<std::string> names;
    for (const Stream& s : kStreams) names.push_back(fixturePath(s.file));
    for (const char* extra : {"sf_mpeg.jpg", "sf_text.mpg", "sf_bad.jpg", "sf_img001.jpg", "sf_klv_late.mpg"})
        names.push_back(fixturePath(extra));
    names.push_back(fixtureDir() + "/sf_img%03d.jpg,1,25");
    names.push_back(fixtureDir() + "/nothing here.mpg");
    // The facts are kept alive until after the second count. That shows that living facts hold no
    // descriptor, which would stay hidden if each were destroyed at once.
    std::vector<std::unique_ptr<QKZ_FileInfo>> all;
    Records records;
    for (const std::string& name : names) all.push_back(QKZ_FileInfo::create(name));
    records.take();
    EXPECT_EQ(openFileCount(), before);
}

// Damaged input: each MPEG fixture cut short. Facts either open, with streams the prefix can
// hold, or stay not open with at least one record saying why; none takes long.
TEST(FileFacts, CutStreams) {
    ScratchDir dir("cuts");
    int n = 0;
    for (const Stream& s : kStreams) {
        const std::vector<uint8_t> bytes = readFixture(s.file);
        for (size_t cut : {size_t(188), size_t(2048), size_t(65536), bytes.size() / 2}) {
            // A cut at or past the end would copy the whole stream, which is not damaged input.
            if (cut >= bytes.size()) continue;
            SCOPED_TRACE(std::string(s.file) + " cut at " + std::to_string(cut));
            // The extension is kept because names play a part in how the factory goes about a
            // file. The running number gives each cut a file of its own, also where two fixtures
            // share an extension.
            const std::string ext = std::filesystem::path(s.file).extension().string();
            const std::string path = dir.file("cut" + std::to_string(n++) + ext);
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(cut));
            Records records;
            const auto start = std::chrono::steady_clock::now();
            std::unique_ptr<QKZ_FileInfo> facts = QKZ_FileInfo::create(path);
            // Just the factory call is timed, on a clock that can't jump; writing the cut file is
            // done before it starts.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::vector<QKZ_ErrorRecord> r = records.take();
            EXPECT_LT(seconds, 1.0);
            if (facts->notOpen) {
                EXPECT_FALSE(r.empty());
            } else {
                // Must stop here if it fails, as the lines below read the facts as MPEG facts.
                ASSERT_TRUE(facts->isMpeg());
                const QKZ_MpegFileInfo& f = asMpeg(*facts);
                EXPECT_TRUE(f.hasVideo || f.hasAudio || f.hasKLV);
                if (f.hasVideo) {
                    // A missing video stream is marked by a rate of -1, so a positive rate shows
                    // that hasVideo was set from a header really read and not beside default
                    // values. The sampling rate below does the same for audio.
                    EXPECT_GT(f.videoInfo.frameRate, 0.0f);
                }
                if (f.hasAudio) {
                    EXPECT_GT(f.audioParams.samplingFreq, 0);
                }
            }
        }
    }
}
