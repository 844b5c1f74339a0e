// The ".wmv" task in process: whole lists of the marker streams into Windows Media files that
// ffprobe and ffmpeg judge (codecs, sizes, counts, tags, index, synchronisation, picture
// quality), and the task's messages on its failure paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/streaming/RecordingStreamEncoder.h"
#include "app/streaming/WMSdk.h"
#include "app/streaming/WindowsMediaTask.h"
#include "edit/edl/EDL.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

using namespace vantro::streaming_test;
namespace fs = std::filesystem;

namespace {

// The stacks outlive a single TaskRun, which therefore clears them when it begins and when it
// ends: go() takes an empty error stack as success, so a record left over would count against the
// next test.
void clearStacks() {
    qkzErrors().truncate(0);
    qkzWarnings().truncate(0);
}

std::vector<std::string> messages(QKZ_ErrorStack& stack) {
    std::vector<std::string> out;
    for (const auto& r : stack.threadStack()) out.push_back(r.message);
    return out;
}

std::string shippedFolder() {
    char exe[4096] = {0};
    // readlink adds no terminating zero, so its returned length builds the string; on failure, -1,
    // the path is left empty. Two cuts at the last slash then go from /b/tests/t to /b/tests to
    // /b, giving /b/app/prx.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path(exe, n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/app/prx";
}

// A home folder with the shipped profiles in its "prx" folder (none with bare).
std::string makeHome(const std::string& dir, bool bare = false) {
    // The prx folder is made even when bare, so bare means an empty folder, not a missing one.
    // Copying without an overwrite option throws if a file is already there, so dir should be
    // fresh.
    const std::string home = dir + "/home";
    fs::create_directories(home + "/prx");
    if (!bare)
        for (const auto& e : fs::directory_iterator(shippedFolder())) fs::copy(e.path(), home + "/prx/" + e.path().filename().string());
    return home;
}

struct Line {
    const char* fixture;
    const char* in;
    const char* out;
    const char* mode = "VA";
};

// Builds the list as text and loads it through the list's own reader, so its parsing is exercised
// too. A null tcc leaves the frame rate line out, as is done for the 30000/1001 stream.
bool loadList(QKZ_EDL& list, const std::vector<Line>& lines, const char* tcc = "25") {
    std::ostringstream text;
    text << "# TYPE=EDL\n# VERSION=3.0.0\n";
    if (tcc) text << "# TCC FRAME RATE = " << tcc << "\n";
    for (const Line& l : lines)
        text << vantro::test::fixturePath(l.fixture) << " " << l.mode << " C " << l.in << " " << l.out << "\n";
    std::istringstream in(text.str());
    return list.load(in);
}

// One conversion with its own scratch folder. dir comes first because home and the destination are
// paths inside it. settings points at log in the same object, so a TaskRun must stay where it was
// built.
struct TaskRun {
    vantro::test::TempDir dir{"wmv_task"};
    std::string home;
    QKZ_WmvTaskSettings settings;
    std::ostringstream log;
    TaskRun() {
        clearStacks();
        home = makeHome(dir.path());
        settings.destination = dir.path() + "/out.wmv";
        settings.log = &log;
    }
    ~TaskRun() {
        // The hooks are global and may hold a lambda that refers to a test's local variables, so
        // they go back to their defaults here; otherwise the next test would get this one's
        // encoder.
        qkz_wm::facadeHooks() = qkz_wm::FacadeHooks{};
        clearStacks();
    }
    // True only when no error was recorded; warnings do not count. A list that fails to load is
    // reported with ADD_FAILURE besides returning false, so a test that expects go() to fail
    // cannot pass merely because its list was wrong.
    bool go(const std::vector<Line>& lines, const char* tcc = "25") {
        QKZ_EDL list(false, false);
        if (!loadList(list, lines, tcc)) {
            ADD_FAILURE() << "list refused: " << messages(qkzErrors()).back();
            return false;
        }
        runWindowsMedia(list, home, settings);
        return qkzErrors().empty();
    }
    // Files left in the scratch folder other than the home folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "home") names.push_back(e.path().filename().string());
        return names;
    }
};

// Mean luma of each picture (gray at the stream's size).
std::vector<double> meanLuma(const std::string& file, int w, int h) {
    const std::vector<uint8_t> gray = decodePictures(file, "gray");
    std::vector<double> out;
    const size_t frame = size_t(w) * size_t(h);
    for (size_t off = 0; off + frame <= gray.size(); off += frame) {
        double sum = 0.0;
        for (size_t i = 0; i < frame; ++i) sum += gray[off + i];
        out.push_back(sum / double(frame));
    }
    return out;
}

// The marker number (0 to 31) whose tone is strongest in n samples; -1 in near silence.
int markerTone(const int16_t* x, size_t n, double rate) {
    int best = 0;
    double bestPower = -1.0;
    // Tones run from 300 Hz for marker 0 to 1075 Hz for marker 31, 25 Hz apart. That is also the
    // resolution of a 40-ms window (1 / 0.04 s), so a shorter window would blur neighbouring
    // markers into each other.
    for (int k = 0; k < 32; ++k) {
        const double p = goertzel(x, n, 1, 300.0 + 25.0 * k, rate);
        if (p > bestPower) bestPower = p, best = k;
    }
    return bestPower > 1e5 ? best : -1;
}

bool hasSimpleIndexNearEnd(const std::string& file) {
    const std::vector<uint8_t> bytes = vantro::test::readFile(file);
    static const uint8_t guid[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                     0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
    const size_t from = bytes.size() > 4096 ? bytes.size() - 4096 : 0;
    for (size_t i = from; i + 16 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], guid, 16) == 0) return true;
    return false;
}

// Output picture i shows source frame i, or i + dropped from output frame gapAt on. Its marker
// tone, in the 40-ms window of sound that plays with it, must be that frame's within one frame.
// The sound's first decoded sample plays with the first picture: the wmav2 decoder drops the
// encoder's priming block, by which the muxer moved the pictures (ffmpeg's own conversion of
// these streams measures the same way). The pictures' order is checked by their luma rising
// through each cycle of 32 (the encoders' loss blurs the markers' colours).
void expectInSync(const std::string& file, int w, int h, int gapAt = 1 << 30, int dropped = 0) {
    const std::vector<double> luma = meanLuma(file, w, h);
    // Picture times are taken relative to the stream's start, so that sample 0 of the decoded
    // sound belongs to the first picture whatever start time the container gives.
    const double vStart = std::stod(probe(file, "v:0", "stream=start_time"));
    const int rate = 44100;
    const std::vector<int16_t> sound = decodeSound(file, 1, rate);
    const std::string times = probe(file, "v:0", "frame=pts_time");
    std::istringstream ts(times);
    std::vector<double> pts;
    for (std::string l; std::getline(ts, l);) pts.push_back(std::stod(l));
    ASSERT_EQ(pts.size(), luma.size());
    // With gapAt 75 and dropped 12, output picture 74 shows source frame 74 and picture 75 shows
    // frame 87. The default gapAt lies beyond any list used here, so then output and source
    // numbers agree.
    const auto source = [&](size_t i) { return int(i) + (int(i) >= gapAt ? dropped : 0); };
    // Offsets of tone against picture, in frames (-16 to 15).
    std::vector<int> offsets(luma.size(), 99);
    // 99 lies outside the range of offsets and marks a picture without a measurement: its window
    // ran past the end of the sound, or the sound there was too quiet.
    for (size_t i = 0; i < luma.size(); ++i) {
        const int64_t first = std::llround((pts[i] - vStart) * rate);
        const size_t n = size_t(rate / 25);
        if (first < 0 || size_t(first) + n > sound.size()) continue;
        const int tone = markerTone(sound.data() + first, n, rate);
        // Markers repeat every 32 frames, so the difference is wrapped to the nearer side. Tone 1
        // against frame 31 gives 1 - 31 + 48 = 18, then 18 % 32 - 16 = 2: the sound is two frames
        // ahead. Adding 48 keeps the remainder's operand positive, as the difference is at least
        // -31. A shift of 32 whole frames cannot be seen this way.
        if (tone >= 0) offsets[i] = ((tone - source(i) % 32) + 48) % 32 - 16;
    }
    // The measure's own offset (the two decoders' delays), taken before any gap: within one frame.
    std::vector<int> before;
    for (size_t i = 0; i < offsets.size() && int(i) < gapAt - 2; ++i)
        if (offsets[i] != 99) before.push_back(offsets[i]);
    ASSERT_FALSE(before.empty());
    // The median, so a few misheard tones do not move it. nth_element only puts the middle value
    // in its place and leaves the rest unsorted.
    std::nth_element(before.begin(), before.begin() + long(before.size() / 2), before.end());
    const int bias = before[before.size() / 2];
    // The usual offset is subtracted from each picture's below, which would hide a constant shift;
    // this line is what catches sound that is late or early throughout.
    EXPECT_LE(std::abs(bias), 1) << file;
    int checked = 0, bad = 0;
    for (size_t i = 0; i < luma.size(); ++i) {
        const int s = source(i);
        // Luma is compared only between neighbours of one cycle: not from marker 31 back to 0, and
        // not across the dropped frames. The 1.0 allows for coding loss. This comes before the
        // offset is looked at, so pictures without a measurable tone have their order checked too.
        if (i > 0 && s % 32 != 0 && source(i - 1) == s - 1) {
            EXPECT_GE(luma[i], luma[i - 1] - 1.0) << "frame " << i << " out of order";
        }
        if (offsets[i] == 99) continue;
        // The frame written just before the gap's pictures are dropped plays with sound from
        // after the gap.
        if (int(i) == gapAt - 1) continue;
        ++checked;
        // A difference of one frame from the usual offset passes. The count in bad limits the
        // report to five pictures, so one slip does not flood the output with hundreds of lines.
        if (std::abs(offsets[i] - bias) > 1 && ++bad <= 5)
            ADD_FAILURE() << file << " frame " << i << ": picture of frame " << s << ", tone offset " << offsets[i]
                          << ", usual " << bias;
    }
    // At most five pictures may go without a check: of 300, at least 295 must have been compared.
    // Without this, a file whose sound breaks off early could pass.
    EXPECT_GT(checked, int(luma.size()) - 6);
}

TEST(WindowsMediaTask, DefaultProfileFromAWholeMarkerStream) {
    TaskRun r;
    r.settings.profileNumber = 11;
    r.settings.title = "T";
    r.settings.author = "A";
    r.settings.copyright = "C";
    ASSERT_TRUE(r.go({{"pic_mark25.mpg", "10:00:00:00", "10:00:12:00"}})) << messages(qkzErrors()).back();
    const std::string& out = r.settings.destination;
    EXPECT_EQ(r.leftovers(), std::vector<std::string>{"out.wmv"});
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), "wmv1\n320\n240");
    EXPECT_EQ(probe(out, "a:0", "stream=codec_name,sample_rate,channels"), "wmav2\n44100\n2");
    EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), "300");
    const double duration = std::stod(probe(out, "", "format=duration"));
    EXPECT_GE(duration, 12.0 - 0.04);
    EXPECT_LE(duration, 12.0 + 0.04 + 2 * 0.047);  // wmav2's priming and last-block padding
    EXPECT_EQ(probe(out, "", "format_tags=title"), "T");
    EXPECT_EQ(probe(out, "", "format_tags=artist"), "A");
    EXPECT_EQ(probe(out, "", "format_tags=copyright"), "C");
    EXPECT_EQ(strictDecode(out), "");
    EXPECT_TRUE(hasSimpleIndexNearEnd(out));
    expectInSync(out, 320, 240);
    EXPECT_TRUE(r.log.str().empty());  // nothing on the log stream without verbose
}

TEST(WindowsMediaTask, AudioGapsDropFramesOnlyWithTheAudioClock) {
    for (const int clock : {1, 0}) {
        TaskRun r;
        r.settings.clockSource = clock;
        r.settings.verbose = true;
        ASSERT_TRUE(r.go({{"snd_gap.mpg", "10:00:00:00", "10:00:08:00"}})) << messages(qkzErrors()).back();
        const std::string& out = r.settings.destination;
        const auto warnings = messages(qkzWarnings());
        const std::string dropped = "Source had audio gaps; 12 video frames dropped to deliver continuous audio.";
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), dropped), clock == 1 ? 1 : 0);
        // With the audio clock 12 of the 200 pictures go. The gap lies at 3 s, so at 25 frames a
        // second the jump to later source frames begins with output picture 75, which is what
        // expectInSync is given.
        EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), clock == 1 ? "188" : "200");
        EXPECT_EQ(strictDecode(out), "");
        // The gap lies at 3 s of the source: the markers agree before and after it.
        if (clock == 1) expectInSync(out, 320, 240, 75, 12);
        // The verbose listing of the entries.
        EXPECT_NE(r.log.str().find("snd_gap.mpg [stream start, stream end]\n"), std::string::npos) << r.log.str();
    }
}

TEST(WindowsMediaTask, ProfileFilesAndNtscRate) {
    {
        TaskRun r;
        r.settings.profileNumber = 17;
        ASSERT_TRUE(r.go({{"pic_mark25.mpg", "10:00:00:00", "10:00:02:00"}}));
        EXPECT_EQ(probe(r.settings.destination, "v:0", "stream=codec_name,width,height"), "wmv2\n160\n120");
        EXPECT_EQ(probe(r.settings.destination, "a:0", "stream=codec_name,sample_rate,channels"), "wmav2\n22050\n1");
    }
    {
        TaskRun r;
        r.settings.profileNumber = 0;
        ASSERT_TRUE(r.go({{"pic_mark25.mpg", "10:00:00:00", "10:00:02:00"}}));
        EXPECT_EQ(probe(r.settings.destination, "v:0", "stream=codec_name,width,height"), "wmv1\n352\n288");
    }
    {
        TaskRun r;
        // Two seconds of drop-frame time code are 60 frames here, because numbers are skipped only
        // where a minute begins. The null keeps the frame rate line out of the list.
        ASSERT_TRUE(r.go({{"pic_mark30.mpg", "10:00:00;00", "10:00:02;00"}}, nullptr));
        EXPECT_EQ(probe(r.settings.destination, "v:0", "stream=r_frame_rate"), "30000/1001");
        EXPECT_EQ(probe(r.settings.destination, "v:0", "stream=nb_read_frames", true), "60");
        EXPECT_EQ(strictDecode(r.settings.destination), "");
    }
}

TEST(WindowsMediaTask, CustomProfileAtSourceSizeKeepsThePictures) {
    TaskRun r;
    r.settings.profileNumber = 0;
    r.settings.customProfilePath = vantro::test::fixturePath("st_hq.prx");
    ASSERT_TRUE(r.go({{"pic_tex.m2v", "00:00:00:00", "00:00:02:00", "V"}})) << messages(qkzErrors()).back();
    const std::string& out = r.settings.destination;
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), "wmv2\n720\n576");
    EXPECT_EQ(probe(out, "a", "stream=codec_name"), "");
    const std::vector<uint8_t> got = decodePictures(out, "yuv420p");
    const std::vector<uint8_t> want = vantro::test::readFixture("pic_tex.m2v.yuv");
    // A 4:2:0 picture: full-size luma and two quarter-size chroma planes, 622080 bytes.
    const size_t frame = 720 * 576 * 3 / 2;
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f * frame < got.size(); ++f)
        EXPECT_GE(psnr(&got[f * frame], &want[f * frame], frame), 30.0) << "frame " << f;
}

TEST(WindowsMediaTask, OneChannelSourcesKeepTheirTone) {
    {
        TaskRun r;  // MPEG-2 low sampling rate, single channel
        ASSERT_TRUE(r.go({{"st_lsf.mpg", "00:00:00:00", "00:00:04:00"}})) << messages(qkzErrors()).back();
        const std::vector<int16_t> s = decodeSound(r.settings.destination, 1, 44100);
        ASSERT_GT(s.size(), 44100u * 3);
        // Starts one second in and takes 0.1 s. Both 440 and 1000 Hz complete whole cycles in it,
        // 44 and 100, so a pure 440 Hz tone leaks next to nothing into the other measure.
        const double tone = goertzel(s.data() + 44100, 4410, 1, 440.0, 44100.0);
        EXPECT_GT(tone, 100.0 * goertzel(s.data() + 44100, 4410, 1, 1000.0, 44100.0));
        EXPECT_GT(tone, 1e5);
        EXPECT_EQ(probe(r.settings.destination, "a:0", "stream=sample_rate,channels"), "44100\n2");
    }
    {
        TaskRun r;
        ASSERT_TRUE(r.go({{"snd_mono.mpg", "10:00:00:00", "10:00:04:00"}})) << messages(qkzErrors()).back();
        expectInSync(r.settings.destination, 320, 240);
    }
}

TEST(WindowsMediaTask, FortyFourKilohertzSoundTakesBitesOf4410) {
    // Keeps what the recording form saw after the writer is gone.
    struct Keeping : RecordingStreamEncoder {
        std::vector<Call>* out = nullptr;
        int* inputRate = nullptr;
        // The conversion owns the writer and destroys it before the test can look at it, so the
        // calls are copied out at the last moment. Both pointers must be set by then, to variables
        // that outlive the run.
        ~Keeping() override { *out = calls(); }
        int addAudioStream(const qkz_stream::AudioSpec& spec) override {
            *inputRate = spec.inputSampleRate;
            return RecordingStreamEncoder::addAudioStream(spec);
        }
    };
    TaskRun r;
    std::vector<RecordingStreamEncoder::Call> calls;
    int inputRate = 0;
    qkz_wm::facadeHooks().encoderFactory = [&] {
        auto e = std::make_unique<Keeping>();
        e->out = &calls;
        e->inputRate = &inputRate;
        return std::unique_ptr<StreamEncoder>(std::move(e));
    };
    QKZ_EDL list(false, false);
    ASSERT_TRUE(loadList(list, {{"snd_44.mpg", "10:00:00:00", "10:00:01:00"}}));
    runWindowsMedia(list, r.home, r.settings);  // the recording form writes no file: indexing fails
    EXPECT_EQ(inputRate, 44100);
    int bites = 0;
    for (const auto& c : calls)
        if (c.kind == RecordingStreamEncoder::kAudio) {
            ++bites;
            // A tenth of a second at 44100 samples a second; the one-second range therefore makes
            // ten.
            EXPECT_EQ(c.size, 4410);
        }
    EXPECT_EQ(bites, 10);
    EXPECT_EQ(messages(qkzErrors()).back(), "Problem indexing Window Media formatted video.");
    EXPECT_TRUE(r.leftovers().empty());
}

TEST(WindowsMediaTask, MessagesOfTheFailurePaths) {
    const std::vector<Line> shortList = {{"pic_mark25.mpg", "10:00:00:00", "10:00:01:00"}};
    struct Case {
        const char* what;
        int number;
        const char* path;
        bool bareHome;
        std::vector<std::string> tail;  // the last records, oldest first
    };
    const std::vector<Case> cases = {
        {"W0, no custom.prx", 0, "", true,
         {"MPEG->WMF:  Couldn't find default custom profile [custom.prx] in Vantro's PRX folder."}},
        {"W0,abc.prx", 0, "abc.prx", false, {"MPEG->WMF:  Couldn't find custom profile [abc.prx] in Vantro's PRX folder."}},
        {"W0,/abs/abc.prx", 0, "/nonexistent/abc.prx", false,
         {"MPEG->WMF:  Couldn't find custom profile [/nonexistent/abc.prx], please check pathname."}},
        {"W17 missing", 17, "", true,
         {"MPEG->WMF:  check custom profile (init)", "MPEG->WMF:  check initialisation",
          "Problem initialising Windows Media Format writer object for streaming output."}},
    };
    for (const Case& c : cases) {
        TaskRun r;
        if (c.bareHome) fs::remove_all(r.home + "/prx");
        r.settings.profileNumber = c.number;
        r.settings.customProfilePath = c.path;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.go(shortList)) << c.what;
        testing::internal::GetCapturedStderr();
        const auto got = messages(qkzErrors());
        // Guards the subtraction below, which would go before the beginning of a shorter list.
        // Earlier records are allowed; only the newest ones are compared.
        ASSERT_GE(got.size(), c.tail.size()) << c.what;
        EXPECT_EQ(std::vector<std::string>(got.end() - long(c.tail.size()), got.end()), c.tail) << c.what;
        EXPECT_TRUE(r.leftovers().empty()) << c.what;
    }
    {  // a name in the prx folder is found there
        TaskRun r;
        // The copy holds a wmv2 profile while custom.prx is wmv1, so the codec shows that the
        // named file was read and not the default.
        fs::copy(r.home + "/prx/w17.prx", r.home + "/prx/abc.prx");
        r.settings.profileNumber = 0;
        r.settings.customProfilePath = "abc.prx";
        ASSERT_TRUE(r.go(shortList));
        EXPECT_EQ(probe(r.settings.destination, "v:0", "stream=codec_name"), "wmv2");
    }
    {  // an empty list: nothing at all
        TaskRun r;
        QKZ_EDL list(false, false);
        runWindowsMedia(list, r.home, r.settings);
        EXPECT_TRUE(qkzErrors().empty());
        EXPECT_TRUE(r.leftovers().empty());
    }
}

TEST(WindowsMediaTask, AFailedConversionLeavesTheDestinationAsItWas) {
    TaskRun r;
    {
        std::ofstream old(r.settings.destination, std::ios::binary);
        old << "an older file";
    }
    qkz_wm::facadeHooks().encoderFactory = [] {
        auto e = std::make_unique<RecordingStreamEncoder>();
        e->failCall(RecordingStreamEncoder::kFinish, 1);
        return std::unique_ptr<StreamEncoder>(std::move(e));
    };
    EXPECT_FALSE(r.go({{"pic_mark25.mpg", "10:00:00:00", "10:00:01:00"}}));
    const auto got = messages(qkzErrors());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "MPEG->WMF:  check conversion; WMFSDK status 0x80004005");
    EXPECT_EQ(got.back(), "Problem converting MPEG to Windows Media Format.");
    EXPECT_EQ(r.leftovers(), std::vector<std::string>{"out.wmv"});
    std::ifstream in(r.settings.destination, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "an older file");
}

}  // namespace

namespace {

// The progress callback is a plain function and cannot capture, so the counts go to a variable at
// file level; each round has to clear it first.
std::vector<int> gFrameCounts;
int32_t countFrames(void*, int32_t count) {
    gFrameCounts.push_back(count);
    return 0;
}

TEST(WindowsMediaTask, VerboseWindowAndProgress) {
    for (const bool windowFails : {false, true}) {
        TaskRun r;
        gFrameCounts.clear();
        int opened = 0, closed = 0, total = 0;
        std::string caption;
        r.settings.verbose = true;
        r.settings.frameProgress = countFrames;
        r.settings.openProgressWindow = [&](const std::string& c, int frames) {
            ++opened;
            caption = c;
            total = frames;
            // The window step leaves an error on the stack yet reports true. go() counts any
            // record as failure, so the assertion below passes only if the task takes the record
            // off again and carries on without the window.
            if (windowFails) qkzErrors().push("no window here");
            return true;
        };
        r.settings.closeProgressWindow = [&] { ++closed; };
        ASSERT_TRUE(r.go({{"pic_mark25.mpg", "10:00:00:00", "10:00:01:00"}})) << windowFails;
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(closed, 1);  // at the end, or at once when making it pushed records
        EXPECT_EQ(caption, "Vantro: ... MPEG -> Windows Media Format");
        EXPECT_EQ(total, 25);
        // Every tenth picture is reported, counting from 0; 25 is not a multiple of ten, so the
        // end of the run brings no further call.
        EXPECT_EQ(gFrameCounts, (std::vector<int>{0, 10, 20}));
    }
}

}  // namespace
