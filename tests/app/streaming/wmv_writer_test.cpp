// The Windows Media writer and its conversion loop over the recording form of the encoding
// layer: the order and times of the samples, gap compensation, user stop, problem counting,
// and the writer's messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FakeSources.h"
#include "app/streaming/RecordingStreamEncoder.h"
#include "app/streaming/WMSdk.h"
#include "app/streaming/WmvWriter.h"
#include "kernel/ErrorStack.h"
#include "support/TempDir.h"

using namespace vantro::streaming_test;
using Rec = RecordingStreamEncoder;

namespace {

// The tests drive the writer from fake picture and sound sources into an encoder that records its
// calls instead of encoding. Recording installs a factory for that encoder, Rig writes a profile
// file and sets up a writer on it, and the test then calls configure() and convert() and compares
// the recorded calls and the messages. Recording has to come before the Rig: it empties the
// stacks, its hook has to be in place when the writer asks for an encoder, and being destroyed
// last it removes the hook after the writer is gone.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

std::vector<std::string> messages(QKZ_ErrorStack& stack) {
    std::vector<std::string> out;
    // The oldest message comes first, so a cause stands before the general message that follows
    // from it.
    for (const auto& r : stack.threadStack()) out.push_back(r.message);
    return out;
}

// A profile file: the text as UTF-16 little endian after its byte-order mark.
std::string writeProfile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f.put(char(0xFF));
    f.put(char(0xFE));
    // Each character becomes its own byte and a zero high byte, '<' giving 3C 00, so the text has
    // to be plain ASCII.
    for (char c : text) {
        f.put(c);
        f.put(0);
    }
    return path;
}

// Width and height 0 take the size of the input pictures, 64 by 48 by default. The 44100 Hz differ
// from the usual 48000 Hz input, so a mix-up of the two rates shows.
const char* kBoth =
    "<profile name=\"t\"><video codec=\"wmv1\" bitrate=\"100000\" width=\"0\" height=\"0\" keyint=\"1000\"/>"
    "<audio codec=\"wmav2\" bitrate=\"64000\" samplerate=\"44100\" channels=\"2\"/></profile>";
const char* kVideoOnly =
    "<profile name=\"v\"><video codec=\"wmv2\" bitrate=\"100000\" width=\"0\" height=\"0\" keyint=\"1000\"/></profile>";
const char* kAudioOnly =
    "<profile name=\"a\"><audio codec=\"wmav2\" bitrate=\"32000\" samplerate=\"22050\" channels=\"1\"/></profile>";

// The recording form as the encoder of the writers made while it lives.
struct Recording {
    // Null until the factory has run, and not owning: the encoder belongs to whoever called the
    // factory, so this may be read only while that owner lives. A second writer under the same
    // Recording would redirect it.
    Rec* rec = nullptr;
    // The factory reads both values when it makes the encoder, so a test sets them before that. A
    // count of 0 makes no call fail.
    Rec::Kind failKind = Rec::kOpen;
    int failCount = 0;
    Recording() {
        clearStacks();
        qkz_wm::facadeHooks().encoderFactory = [this] {
            auto r = std::make_unique<Rec>();
            r->failCall(failKind, failCount);
            rec = r.get();
            return std::unique_ptr<StreamEncoder>(std::move(r));
        };
    }
    ~Recording() {
        // The factory captures this object's address and must not outlive it.
        qkz_wm::facadeHooks() = qkz_wm::FacadeHooks{};
        clearStacks();
    }
    // Leaves out the opening, set-up and finishing calls but keeps the order of the samples.
    std::vector<std::pair<Rec::Kind, int64_t>> writes() const {
        std::vector<std::pair<Rec::Kind, int64_t>> out;
        for (const auto& c : rec->calls())
            if (c.kind == Rec::kVideo || c.kind == Rec::kAudio) out.emplace_back(c.kind, c.time);
        return out;
    }
};

struct Rig {
    // Declared first and so destroyed last, after the writer that has its output in this folder.
    vantro::test::TempDir dir{"wmv_writer"};
    // Both sources are handed to the writer in handles and are not deleted here. The bare pointers
    // stay so that a test can plan gaps or failures and read the counters afterwards.
    FakePictures* pictures = nullptr;
    FakeSound* sound = nullptr;
    std::unique_ptr<QKZ_WmvWriter> writer;

    Rig(const char* profileText, int frames, int soundRate, int bites, int mode = QKZ_MODE_STEREO, float rate = 25.0f,
          int width = 64) {
        const std::string prx = writeProfile(dir.path() + "/p.prx", profileText);
        // The constructor already loads the profile, so the file has to be written before this.
        writer = std::make_unique<QKZ_WmvWriter>(prx);
        pictures = new FakePictures(width, 48, frames);
        sound = new FakeSound(soundRate, bites);
        QKZ_VidInfo video;
        video.frameRate = rate;
        video.bitRate = 8000000;
        QKZ_AudioParams audio{QKZ_AUDIO_LAYER_II, 192000, soundRate, mode};
        writer->init(QKZ_YbrImgSrcHndle(pictures), video, QKZ_PCMBiteSrcHndle(sound), audio);
        // configure() is left to the tests, which can set an author, a title or a fault before it.
        writer->setOutputFile(dir.path() + "/out.wmv");
    }
};

// Milliseconds to units of 100 ns: 40 becomes 400000.
int64_t ms(int v) { return int64_t(v) * 10000; }

// Times are truncated from milliseconds held as doubles: within one 100-ns unit.
void expectWrites(const std::vector<std::pair<Rec::Kind, int64_t>>& got,
                  const std::vector<std::pair<Rec::Kind, int64_t>>& want) {
    // Only the opening writes are compared, so the total needs its own check in the test. A list
    // that is too short ends this helper before the indexing below, but not the test that called
    // it.
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "write " << i;
        EXPECT_NEAR(double(got[i].second), double(want[i].second), 1.0) << "write " << i;
    }
}

TEST(WmvWriterLoop, InterleavesBitesAndFramesInTimeOrder) {
    Recording r;
    Rig s(kBoth, 25, 48000, 10);
    ASSERT_TRUE(s.writer->configure());
    ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
    const auto A = Rec::kAudio, V = Rec::kVideo;
    // Bites come every 100 ms and frames every 40 ms. Where both fall on the same time, as at 0
    // and 200 ms, the bite goes first.
    expectWrites(r.writes(), {{A, ms(0)}, {V, ms(0)}, {V, ms(40)}, {V, ms(80)}, {A, ms(100)}, {V, ms(120)},
                              {V, ms(160)}, {A, ms(200)}, {V, ms(200)}, {V, ms(240)}, {V, ms(280)}, {A, ms(300)}});
    // One second of each: 25 frames and 10 bites.
    EXPECT_EQ(r.writes().size(), 35u);
    EXPECT_EQ(r.rec->calls().back().kind, Rec::kFinish);
    // The layer got the input's facts: 25 fps exactly, the input size, PCM at the record's rate.
    EXPECT_EQ(r.rec->videoSpec.rateNum, 25);
    EXPECT_EQ(r.rec->videoSpec.rateDen, 1);
    EXPECT_EQ(r.rec->videoSpec.width, 64);
    EXPECT_EQ(r.rec->audioSpec.inputSampleRate, 48000);
    // The output rate comes from the profile, while the input rate above comes from the source.
    EXPECT_EQ(r.rec->audioSpec.sampleRate, 44100);
    EXPECT_TRUE(qkzErrors().empty());
}

TEST(WmvWriterLoop, OneStreamProfilesWriteOnlyThatStream) {
    {
        Recording r;
        Rig s(kVideoOnly, 5, 48000, 10);
        ASSERT_TRUE(s.writer->configure());
        ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
        const auto V = Rec::kVideo;
        expectWrites(r.writes(), {{V, 0}, {V, 400000}, {V, 800000}, {V, 1200000}, {V, 1600000}});
        EXPECT_EQ(r.writes().size(), 5u);
    }
    {
        Recording r;
        Rig s(kAudioOnly, 5, 44100, 4);
        ASSERT_TRUE(s.writer->configure());
        ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
        const auto A = Rec::kAudio;
        expectWrites(r.writes(), {{A, 0}, {A, 1000000}, {A, 2000000}, {A, 3000000}});
        ASSERT_EQ(r.writes().size(), 4u);
        for (const auto& c : r.rec->calls())
            if (c.kind == Rec::kAudio) {
                EXPECT_EQ(c.size, 4410);
            }
    }
}

// Pictures of even sides go to the layer as the decoder's planes (I420); an odd side takes the
// bottom-up BGR form.
TEST(WmvWriterLoop, PictureFormatFollowsTheSidesEvenness) {
    for (const int width : {64, 63}) {
        SCOPED_TRACE(width);
        Recording r;
        Rig s(kVideoOnly, 3, 48000, 1, QKZ_MODE_STEREO, 25.0f, width);
        ASSERT_TRUE(s.writer->configure());
        ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
        // I420 halves both sides for its colour planes, which an odd side does not allow. At 64 by
        // 48 it takes 64 * 48 * 3 / 2 = 4608 bytes.
        const auto format = width % 2 ? qkz_stream::PictureFormat::kBGR24 : qkz_stream::PictureFormat::kI420;
        EXPECT_EQ(r.rec->videoSpec.input, format);
        EXPECT_EQ(r.rec->videoSpec.inputWidth, width);
        int pictures = 0;
        for (const auto& c : r.rec->calls())
            if (c.kind == Rec::kVideo) {
                ++pictures;
                EXPECT_EQ(c.size, qkz_stream::pictureBytes(format, width, 48));
            }
        // Without this count, the size check in the loop would also pass if no picture had been
        // written.
        EXPECT_EQ(pictures, 3);
    }
}

TEST(WmvWriterLoop, NtscRateIsExactAndFramesKeepTheirCount) {
    Recording r;
    Rig s(kVideoOnly, 30, 48000, 10, QKZ_MODE_STEREO, 29.97f);
    ASSERT_TRUE(s.writer->configure());
    ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
    // The rate arrives as the float 29.97, and the layer has to get the exact fraction 30000/1001
    // instead of a rounded decimal.
    EXPECT_EQ(r.rec->videoSpec.rateNum, 30000);
    EXPECT_EQ(r.rec->videoSpec.rateDen, 1001);
    EXPECT_EQ(r.writes().size(), 30u);
}

int32_t stopAtTen(void* argument, int32_t count) {
    static_cast<std::vector<int>*>(argument)->push_back(count);
    // A non-zero answer asks the conversion to stop.
    return count == 10 ? 1 : 0;
}

TEST(WmvWriterLoop, UserStopFinishesAShorterFile) {
    Recording r;
    Rig s(kBoth, 50, 48000, 20);
    ASSERT_TRUE(s.writer->configure());
    std::vector<int> counts;
    ASSERT_TRUE(s.writer->convert(stopAtTen, &counts));
    // The callback is asked at frame 0 and again at frame 10, not at each frame.
    EXPECT_EQ(counts, (std::vector<int>{0, 10}));
    int frames = 0;
    for (const auto& w : r.writes()) frames += w.first == Rec::kVideo;
    // The stop at 10 comes before that frame is written, so frames 0 to 9 are in the file. A stop
    // counts as success, and the file is still finished.
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(r.rec->calls().back().kind, Rec::kFinish);
}

TEST(WmvWriterLoop, AudioGapDropsWholeFramesAndKeepsTheRest) {
    for (const bool continuous : {true, false}) {
        Recording r;
        Rig s(kBoth, 50, 48000, 20);
        s.sound->gapAtBite = 5;
        // The gap is 500 ms in ticks of 90 kHz. A frame lasts 3600 ticks, so 12 whole frames cover
        // 43200 of them and 1800 remain.
        s.sound->gapTicks = 45000;
        s.sound->continuousAudio = continuous;
        ASSERT_TRUE(s.writer->configure());
        ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
        int frames = 0;
        // Below any real time, since the first frame is written at 0.
        int64_t lastVideo = -1;
        for (const auto& w : r.writes())
            if (w.first == Rec::kVideo) {
                ++frames;
                EXPECT_GT(w.second, lastVideo);  // no hole and no repeat in the time line
                if (lastVideo >= 0) {
                    EXPECT_NEAR(double(w.second - lastVideo), 400000.0, 1.0);
                }
                lastVideo = w.second;
            }
        if (continuous) {
            EXPECT_EQ(frames, 50 - 12);
            // The 1800 ticks that make no whole frame, 20 ms, are passed on to the sound source to
            // skip.
            EXPECT_EQ(s.sound->skippedTicks, 1800);
            // The bite at 500 ms brings the gap; the frame at 520 ms is written, the next 12 never fetched.
            for (int i = 14; i <= 25; ++i) EXPECT_EQ(s.pictures->fetched.count(i), 0u) << i;
            // Frame 13 is the one at 520 ms, already due when the gap shows; fetching resumes at
            // 26, after the 12 dropped frames.
            EXPECT_EQ(s.pictures->fetched.count(13), 1u);
            EXPECT_EQ(s.pictures->fetched.count(26), 1u);
            EXPECT_EQ(messages(qkzWarnings()).back(),
                      "Source had audio gaps; 12 video frames dropped to deliver continuous audio.");
        } else {
            // Without continuous audio the gap drops no picture and gives no warning.
            EXPECT_EQ(frames, 50);
            EXPECT_TRUE(qkzWarnings().empty());
        }
    }
}

TEST(WmvWriterLoop, MissingBitesWarnFiveTimesThenOnceAndCount) {
    Recording r;
    Rig s(kBoth, 25, 48000, 10);
    s.sound->failFrom = 3;  // seven bites missing
    ASSERT_TRUE(s.writer->configure());
    ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
    const auto w = messages(qkzWarnings());
    // Five separate warnings, one notice that no more follow and the total make seven messages.
    // That this equals the number of missing bites, 3 to 9, is chance.
    ASSERT_EQ(w.size(), 7u);
    // Bite 3 is due at 300 ms, when the frames from 0 to 280 ms, eight of them, have been written;
    // the next is number 8.
    EXPECT_EQ(w[0], "Problem encountered for audio near video frame 8");
    EXPECT_EQ(w[5], "Further problem with audio; no more separate warnings.  ");
    EXPECT_EQ(w[6], "Total number of audio problems = 7");
    EXPECT_EQ(s.writer->getAudioProblems(), 7u);
}

TEST(WmvWriterLoop, RefusedAllocationFailsTheConversion) {
    Recording r;
    // Configuration still succeeds with this set, so the refused allocation falls in the
    // conversion. The status expected below is the platform's out-of-memory code.
    qkz_wm::facadeHooks().failAllocationAt = 3;
    Rig s(kBoth, 25, 48000, 10);
    ASSERT_TRUE(s.writer->configure());
    EXPECT_FALSE(s.writer->convert(nullptr, nullptr));
    EXPECT_EQ(messages(qkzErrors()), (std::vector<std::string>{"MPEG->WMF:  check memory allocation",
                                                                "MPEG->WMF:  check conversion; WMFSDK status 0x8007000e"}));
    // A failed conversion must not finish the file, unlike a user stop.
    for (const auto& c : r.rec->calls()) EXPECT_NE(c.kind, Rec::kFinish);
}

TEST(WmvWriterLoop, FailedEndWritingFailsTheConversion) {
    Recording r;
    // Set before the Rig, because the factory copies it into the encoder. All samples can be
    // written and the conversion still has to report failure.
    r.failKind = Rec::kFinish;
    r.failCount = 1;
    Rig s(kBoth, 5, 48000, 2);
    ASSERT_TRUE(s.writer->configure());
    EXPECT_FALSE(s.writer->convert(nullptr, nullptr));
    EXPECT_EQ(messages(qkzErrors()),
              (std::vector<std::string>{"MPEG->WMF:  check conversion; WMFSDK status 0x80004005"}));
}

TEST(WmvWriterSetUp, ChannelsFollowTheAudioMode) {
    struct Case {
        int mode;
        int channels;  // 0: refused
    } cases[] = {{QKZ_MODE_STEREO, 2}, {QKZ_MODE_JOINT_STEREO, 2}, {QKZ_MODE_SINGLE_CHANNEL, 1},
                 {QKZ_MODE_LSF_STEREO, 2}, {QKZ_MODE_LSF_SINGLE_CHANNEL, 1}, {QKZ_MODE_AC3_C, 1},
                 {QKZ_MODE_AC3_L_C_R_SL_SR, 2}, {0, 0}, {17, 0}};
    // Modes with more than two channels go to the layer as stereo, as the five-channel AC-3 case
    // shows. The values 0 and 17 match no mode and fail the configuration.
    for (const Case& c : cases) {
        Recording r;
        Rig s(kBoth, 2, 48000, 1, c.mode);
        const bool ok = s.writer->configure();
        EXPECT_EQ(ok, c.channels > 0) << c.mode;
        if (ok) {
            ASSERT_TRUE(s.writer->convert(nullptr, nullptr));
            EXPECT_EQ(r.rec->audioSpec.inputChannels, c.channels) << c.mode;
        } else {
            EXPECT_EQ(messages(qkzErrors()), (std::vector<std::string>{"MPEG->WMF:  check configuration"})) << c.mode;
        }
    }
}

TEST(WmvWriterSetUp, MessagesOfTheSetUpSteps) {
    {  // a picture source of width 0: no message of the writer's own
        Recording r;
        Rig s(kBoth, 2, 48000, 1, QKZ_MODE_STEREO, 25.0f, 0);
        EXPECT_FALSE(s.writer->configure());
        EXPECT_TRUE(qkzErrors().empty());
    }
    {  // a third input of another type
        Recording r;
        qkz_wm::facadeHooks().extraInput = true;
        Rig s(kBoth, 2, 48000, 1);
        EXPECT_FALSE(s.writer->configure());
        // The particular message comes first, then the general one from configure().
        EXPECT_EQ(messages(qkzErrors()), (std::vector<std::string>{
                                             "MPEG->WMF:  unexpected input type, only expecting audio and video",
                                             "MPEG->WMF:  check configuration"}));
    }
    {  // an author of 512 characters does not fit 512 UTF-16 units with its terminator
        Recording r;
        Rig s(kBoth, 2, 48000, 1);
        const std::string author(512, 'a');
        s.writer->setAuthor(author.c_str());
        EXPECT_FALSE(s.writer->configure());
        EXPECT_EQ(messages(qkzErrors()),
                  (std::vector<std::string>{"MPEG->WMF:  check clip metadata", "MPEG->WMF:  check configuration"}));
    }
    {  // 511 characters fit; invalid UTF-8 does not
        Recording r;
        Rig s(kBoth, 2, 48000, 1);
        const std::string author(511, 'a');
        s.writer->setAuthor(author.c_str());
        EXPECT_TRUE(s.writer->configure());
        Rig t(kBoth, 2, 48000, 1);
        // The byte C3 needs a continuation byte after it, and the bracket is not one.
        t.writer->setTitle("\xC3(");
        EXPECT_FALSE(t.writer->configure());
    }
    {  // a profile with an unknown attribute, then a title to the failed writer
        Recording r;
        Rig s("<profile name=\"x\" colour=\"red\"><video codec=\"wmv1\" bitrate=\"100000\" width=\"0\" height=\"0\" "
                "keyint=\"0\"/></profile>",
                2, 48000, 1);
        // The writer is already unusable, so this call adds its own message. The four expected
        // below follow the calls: loading the profile, init(), setOutputFile() in the Rig, and
        // this one.
        s.writer->setTitle("T");
        EXPECT_EQ(messages(qkzErrors()),
                  (std::vector<std::string>{"WmvProfile::WmvProfile() - WMFSDK status 0x80515001",
                                            "MPEG->WMF:  check initialisation", "MPEG->WMF:  check output filename",
                                            "MPEG->WMF:  check title"}));
    }
    {  // an output name of 1024 characters
        Recording r;
        Rig s(kBoth, 2, 48000, 1);
        // Drops whatever the Rig's set-up left, so that the comparison sees only the second
        // setOutputFile().
        clearStacks();
        s.writer->setOutputFile(std::string(1024, 'n'));
        EXPECT_EQ(messages(qkzErrors()), (std::vector<std::string>{"MPEG->WMF:  check output filename"}));
    }
}

TEST(WmvWriterSetUp, CopyFrameBottomUpTurnsTheRows) {
    const uint8_t src[2 * 3 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    uint8_t dst[18];
    // The filler does not occur in the expected bytes, so a byte that was never written shows as a
    // difference.
    std::memset(dst, 0xAA, sizeof dst);
    QKZ_WmvWriter::copyFrameBottomUp(dst, src, 2, 3, 3);
    // Rows are 6 bytes, two pixels of three. The last source row, 13 to 18, comes first, and the
    // bytes within a row keep their order.
    const uint8_t want[18] = {13, 14, 15, 16, 17, 18, 7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(dst, want, 18), 0);
}

}  // namespace
