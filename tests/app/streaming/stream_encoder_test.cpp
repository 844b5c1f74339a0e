// The encoding layer alone: bottom-up pictures and a tone into ASF and RealMedia files, judged by
// ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/streaming/RecordingStreamEncoder.h"
#include "app/streaming/AvLibs.h"
#include "app/streaming/StreamEncoder.h"
#ifdef VANTRO_BIN
#include "app/support/CliHarness.h"
#endif
#include "StreamingTestUtil.h"
#include "support/TempDir.h"

using namespace qkz_stream;
using namespace vantro::streaming_test;

namespace {

// One row of the parameterised layer test. The container, codecs, rate, channels and bit rate go
// into the encoder's specs; videoName and audioName are the codec names as ffprobe prints them and
// are compared as whole strings. The name becomes the suffix of the gtest name and marks the row
// in failure messages.
struct LayerCase {
    const char* name;
    Container container;
    VideoCodec video;
    AudioCodec audio;
    const char* videoName;
    const char* audioName;
    int audioRate;
    int audioChannels;
    int audioBitRate;
};

// The test feeds 44,100 Hz stereo whatever the row says, so the first row keeps the input's sound
// shape while the others ask for a conversion: to 22,050 Hz mono, 48,000 Hz stereo and 8,000 Hz
// mono. A new row needs a distinct name of letters, digits and underscores, because gtest builds
// the test name from it.
const LayerCase kCases[] = {
    {"asf_wmv1", Container::kASF, VideoCodec::kWMV1, AudioCodec::kWMAV2, "wmv1", "wmav2", 44100, 2, 64000},
    {"asf_wmv2", Container::kASF, VideoCodec::kWMV2, AudioCodec::kWMAV2, "wmv2", "wmav2", 22050, 1, 24000},
    {"rm_rv20_ac3", Container::kRM, VideoCodec::kRV20, AudioCodec::kAC3, "rv20", "ac3", 48000, 2, 128000},
    {"rm_rv20_144", Container::kRM, VideoCodec::kRV20, AudioCodec::kReal144, "rv20", "ra_144", 8000, 1, 8000},
};

// The fixture holds no state. The plain TEST cases below use the same suite name without this
// class; that works because gtest registers the parameterised runs under the prefix Containers/,
// so the two kinds do not meet in one suite.
class StreamEncoderLayer : public ::testing::TestWithParam<LayerCase> {};

// Encodes two seconds of moving bars and a 440 Hz tone, closes the file, then checks it from
// outside: stream properties and tags through ffprobe, a strict decode, and finally the decoded
// picture and sound against what was fed in.
TEST_P(StreamEncoderLayer, WritesWhatFfmpegReadsBack) {
    const LayerCase& c = GetParam();
    vantro::test::TempDir dir("stream_layer");
    const std::string out = dir.path() + "/out." + (c.container == Container::kRM ? "rm" : "wmv");
    const int w = 320, h = 240, frames = 50, inRate = 44100;
    auto enc = createFFmpegStreamEncoder();
    ASSERT_EQ(enc->open(out, c.container), 0) << enc->lastError();
    VideoSpec vs;
    vs.codec = c.video;
    vs.width = w;
    vs.height = h;
    vs.inputWidth = w;
    vs.inputHeight = h;
    vs.rateNum = 25;
    vs.rateDen = 1;
    vs.bitRate = 2000000;
    vs.keyIntervalMs = 1000;
    const int vi = enc->addVideoStream(vs);
    ASSERT_GE(vi, 0) << enc->lastError();
    AudioSpec as;
    as.codec = c.audio;
    as.sampleRate = c.audioRate;
    as.channels = c.audioChannels;
    as.bitRate = c.audioBitRate;
    as.inputSampleRate = inRate;
    as.inputChannels = 2;
    const int ai = enc->addAudioStream(as);
    ASSERT_GE(ai, 0) << enc->lastError();
    ASSERT_EQ(enc->setTag("title", "T one"), 0);
    ASSERT_EQ(enc->setTag("author", "A two"), 0);
    ASSERT_EQ(enc->setTag("copyright", "C three"), 0);
    ASSERT_EQ(enc->begin(), 0) << enc->lastError();

    std::vector<uint8_t> first;
    // A bite is 100 ms of sound, 4,410 sample pairs at 44,100 Hz. Twenty of them last 2 s, the
    // same as 50 pictures at 25 per second, which the duration checks rely on.
    const int bite = inRate / 10;
    std::vector<int16_t> pcm(size_t(bite) * 2);
    int64_t sample = 0;
    // Sound and pictures go in by rising time, sound first on a tie: bite 0, pictures 0 to 2, then
    // bite 1, since 100 ms <= 3 * 40 ms. The last bite, at 1,900 ms, goes in before picture 48 at
    // 1,920 ms. No picture beyond 49 can slip in: at f = 50 the limit is 2,000 ms, so a bite still
    // waiting would pass the test.
    for (int f = 0, b = 0; f < frames || b < 20;) {
        if (b < 20 && b * 100 <= f * 40) {
            // The sample counter runs on across bites, so the sine has no phase jump where one
            // buffer ends and the next begins. Both channels get the same value, which lets a mono
            // mix keep the tone.
            for (int i = 0; i < bite; ++i, ++sample)
                pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] =
                    int16_t(8000.0 * std::sin(2.0 * M_PI * 440.0 * double(sample) / inRate));
            // Times are in units of 100 ns: 1,000,000 is one 100 ms bite, and 400,000 below is one
            // 40 ms picture. The count passed is per channel, half the number of values in pcm.
            ASSERT_EQ(enc->writeAudio(ai, pcm.data(), bite, int64_t(b) * 1000000), 0) << enc->lastError();
            ++b;
        } else {
            std::vector<uint8_t> td;
            // For picture 0 the helper also fills first with the same picture in top-down order,
            // the order in which ffmpeg delivers its decoded pictures, so the two can be compared
            // byte for byte later.
            const std::vector<uint8_t> bu = testBarsBottomUp(w, h, f, f == 0 ? &first : nullptr);
            ASSERT_EQ(enc->writeVideo(vi, bu.data(), int64_t(bu.size()), int64_t(f) * 400000), 0) << enc->lastError();
            ++f;
        }
    }
    ASSERT_EQ(enc->finish(), 0) << enc->lastError();
    // The encoder is destroyed before the file is probed, so the checks below see the file with no
    // writer left on it.
    enc.reset();

    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), std::string(c.videoName) + "\n320\n240");
    EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), std::to_string(frames));
    EXPECT_EQ(probe(out, "a:0", "stream=codec_name,sample_rate,channels"),
              std::string(c.audioName) + "\n" + std::to_string(c.audioRate) + "\n" + std::to_string(c.audioChannels));
    // The pictures span 2 s within one frame. The file may run longer by the sound encoder's
    // priming block (the muxer moves both streams by it, as ffmpeg's own command does) and by
    // the padding of its last block: at most 46 ms each for wmav2.
    const std::string times = probe(out, "v:0", "packet=pts_time");
    // The times come one per line. stod stops at the first line break, which gives the first
    // picture's time; the text after the last break gives the last one. With a single line rfind
    // returns npos, and npos + 1 wraps to 0, so both read the same value.
    const double firstPts = std::stod(times), lastPts = std::stod(times.substr(times.rfind('\n') + 1));
    // The difference cancels a shift common to the whole stream. Fifty pictures have 49 gaps, 1.96
    // s, and the added 0.04 s is the time the last picture is shown.
    EXPECT_NEAR(lastPts - firstPts + 0.04, 2.0, 0.04) << c.name;
    const double duration = std::stod(probe(out, "", "format=duration"));
    EXPECT_GE(duration, 2.0 - 0.04) << c.name;
    EXPECT_LE(duration, 2.0 + 0.04 + 2 * 0.047) << c.name;
    EXPECT_EQ(probe(out, "", "format_tags=title"), "T one");
    EXPECT_EQ(probe(out, "", "format_tags=copyright"), "C three");
    // The author tag may come back under either key, depending on the container. Joining the two
    // answers accepts one or the other, but fails if both are filled or neither is.
    const std::string author = probe(out, "", "format_tags=artist") + probe(out, "", "format_tags=author");
    EXPECT_EQ(author, "A two");
    EXPECT_EQ(strictDecode(out), "");

    // Frame 0 at 1:1 against what went in; a picture stored upside down falls far below.
    const std::vector<uint8_t> got = decodePictures(out, "bgr24", 1);
    // This has to stop the test on a mismatch, since psnr reads got.size() bytes from both
    // buffers.
    ASSERT_EQ(got.size(), first.size());
    EXPECT_GE(psnr(got.data(), first.data(), got.size()), 30.0) << c.name;
    std::vector<uint8_t> flipped(first.size());
    const size_t row = size_t(w) * 3;
    // Row 0 goes to row 239 and so on. Comparing with this mirrored copy shows that the bars
    // differ enough from top to bottom for the 30 dB check above to tell the right way up from the
    // wrong one.
    for (int y = 0; y < h; ++y) std::copy_n(&first[size_t(y) * row], row, &flipped[size_t(h - 1 - y) * row]);
    EXPECT_LT(psnr(got.data(), flipped.data(), got.size()), 20.0) << c.name;

    // The tone comes through.
    const std::vector<int16_t> sound = decodeSound(out, 1, 8000);
    // The tone is measured on samples 4,000 to 7,999, so this length check keeps the reads inside
    // the buffer.
    ASSERT_GT(sound.size(), 8000u);
    // Skipping the first half second leaves out the encoder's start. In 4,000 samples at 8,000 Hz,
    // 440 Hz makes 220 whole cycles and 1,000 Hz makes 500, so a pure tone at the first adds
    // practically nothing to the second.
    const double tone = goertzel(sound.data() + 4000, 4000, 1, 440.0, 8000.0);
    const double off = goertzel(sound.data() + 4000, 4000, 1, 1000.0, 8000.0);
    EXPECT_GT(tone, 100.0 * off) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Containers, StreamEncoderLayer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamEncoderLayer, ScalesToTheStreamSizeAndKeepsAnExactRate) {
    vantro::test::TempDir dir("stream_layer");
    const std::string out = dir.path() + "/ntsc.wmv";
    auto enc = createFFmpegStreamEncoder();
    ASSERT_EQ(enc->open(out, Container::kASF), 0);
    VideoSpec vs;
    vs.width = 160;
    vs.height = 120;
    vs.inputWidth = 352;
    vs.inputHeight = 240;
    vs.rateNum = 30000;
    vs.rateDen = 1001;
    vs.bitRate = 300000;
    const int vi = enc->addVideoStream(vs);
    ASSERT_EQ(vi, 0);
    ASSERT_EQ(enc->begin(), 0) << enc->lastError();
    // Multiplying before dividing keeps the rounding from adding up. In units of 100 ns, picture 1
    // is stamped 333,666, picture 2 667,333 and picture 3 exactly 1,001,000, so the gaps differ by
    // one unit and the stream must still report 30000/1001.
    for (int f = 0; f < 30; ++f) {
        const std::vector<uint8_t> bu = testBarsBottomUp(352, 240, f);
        // 333,666.67 ns per frame truncated, as a caller counting in 100 ns would stamp them.
        ASSERT_EQ(enc->writeVideo(vi, bu.data(), int64_t(bu.size()), int64_t(f) * 10010000 / 30), 0);
    }
    ASSERT_EQ(enc->finish(), 0) << enc->lastError();
    EXPECT_EQ(probe(out, "v:0", "stream=width,height,r_frame_rate"), "160\n120\n30000/1001");
    EXPECT_EQ(probe(out, "v:0", "stream=nb_read_frames", true), "30");
    EXPECT_EQ(strictDecode(out), "");
}

TEST(StreamEncoderLayer, RefusesCallsOutOfOrderAndBadSizes) {
    vantro::test::TempDir dir("stream_layer");
    auto enc = createFFmpegStreamEncoder();
    VideoSpec vs;
    vs.width = 320;
    vs.height = 240;
    vs.inputWidth = 320;
    vs.inputHeight = 240;
    vs.bitRate = 100000;
    EXPECT_LT(enc->addVideoStream(vs), 0);  // before open
    EXPECT_LT(enc->begin(), 0);
    ASSERT_EQ(enc->open(dir.path() + "/x.wmv", Container::kASF), 0);
    EXPECT_LT(enc->begin(), 0);  // no stream
    VideoSpec odd = vs;
    odd.width = 321;
    EXPECT_LT(enc->addVideoStream(odd), 0);
    const int vi = enc->addVideoStream(vs);
    // Index 0 shows that the refused odd-width stream took no place in the encoder.
    ASSERT_EQ(vi, 0);
    std::vector<uint8_t> small(100);
    EXPECT_LT(enc->writeVideo(vi, small.data(), 100, 0), 0);  // before begin
    ASSERT_EQ(enc->begin(), 0);
    EXPECT_LT(enc->writeVideo(vi, small.data(), 100, 0), 0);  // too small
    // The index is valid but belongs to the video stream, so the kind of stream has to be checked
    // as well as the range.
    EXPECT_LT(enc->writeAudio(vi, nullptr, 0, 0), 0);         // not an audio stream
    enc->abort();
    EXPECT_LT(enc->finish(), 0);
}

TEST(RecordingStreamEncoder, LogsCallsAndFailsTheChosenOne) {
    RecordingStreamEncoder rec;
    // Picks the second video write to fail. The failure strikes once: the third video write
    // succeeds again.
    rec.failCall(RecordingStreamEncoder::kVideo, 2);
    EXPECT_EQ(rec.open("f", Container::kRM), 0);
    EXPECT_EQ(rec.addVideoStream(VideoSpec{}), 0);
    EXPECT_EQ(rec.addAudioStream(AudioSpec{}), 1);
    EXPECT_EQ(rec.begin(), 0);
    uint8_t px[3] = {0, 0, 0};
    int16_t pcm[2] = {0, 0};
    EXPECT_EQ(rec.writeVideo(0, px, 3, 0), 0);
    EXPECT_EQ(rec.writeAudio(1, pcm, 1, 5), 0);
    EXPECT_EQ(rec.writeVideo(0, px, 3, 400000), kInjected);
    EXPECT_EQ(rec.writeVideo(0, px, 3, 800000), 0);
    // The eight are open, two stream additions, begin, three video writes and one audio write. The
    // failed write is logged like the others, with its time, and setting up the failure is not
    // logged. Counting from 0, the audio write is entry 5 and the failed one entry 6.
    ASSERT_EQ(rec.calls().size(), 8u);
    EXPECT_EQ(rec.container, Container::kRM);
    EXPECT_EQ(rec.calls()[5].kind, RecordingStreamEncoder::kAudio);
    EXPECT_EQ(rec.calls()[5].time, 5);
    EXPECT_TRUE(rec.calls()[6].failed);
    EXPECT_EQ(rec.calls()[6].time, 400000);
}

}  // namespace

namespace {

// A scaled picture against ffmpeg's own scaling of the same input (bicubic, to YUV 4:2:0 and
// back): sides that 4:2:0 halves take the colour step at the input's size and then the planes'
// scaling, odd sides one combined pass; both stay close to the reference and the right way up.
TEST(StreamEncoderLayer, ScaledPicturesMatchFfmpegsOwnScaling) {
    struct Size {
        int inW, inH, w, h;
    };
    // The first size has even sides. The second, 353x241, is odd in both directions, which is
    // accepted here for the input because the stream's own sides, 176x120, are even.
    for (const Size s : {Size{352, 288, 320, 240}, Size{353, 241, 176, 120}}) {
        SCOPED_TRACE(std::to_string(s.inW) + "x" + std::to_string(s.inH));
        vantro::test::TempDir dir("stream_scale");
        const std::string out = dir.path() + "/scaled.wmv", raw = dir.path() + "/in.bgr";
        auto enc = createFFmpegStreamEncoder();
        ASSERT_EQ(enc->open(out, Container::kASF), 0);
        VideoSpec vs;
        vs.width = s.w;
        vs.height = s.h;
        vs.inputWidth = s.inW;
        vs.inputHeight = s.inH;
        vs.bitRate = 4000000;
        vs.keyIntervalMs = 1000;
        ASSERT_EQ(enc->addVideoStream(vs), 0) << enc->lastError();
        ASSERT_EQ(enc->begin(), 0) << enc->lastError();
        std::vector<uint8_t> topDown;
        // One picture in both row orders: the bottom-up copy goes to the encoder, the top-down
        // copy to ffmpeg as raw input.
        const std::vector<uint8_t> bu = testBarsBottomUp(s.inW, s.inH, 3, &topDown);
        ASSERT_EQ(enc->writeVideo(0, bu.data(), int64_t(bu.size()), 0), 0) << enc->lastError();
        ASSERT_EQ(enc->finish(), 0) << enc->lastError();
        {
            FILE* f = std::fopen(raw.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(topDown.data(), 1, topDown.size(), f);
            // Closing flushes the picture to disk; ffmpeg reads the file by name just below and
            // would otherwise find it short.
            std::fclose(f);
        }
        const std::string size = std::to_string(s.inW) + "x" + std::to_string(s.inH);
        // The string carries raw picture bytes, not text. The detour through yuv420p gives the
        // reference the same loss of colour detail as the encoded picture. Should ffmpeg fail, its
        // message is discarded and the size check below catches the missing bytes.
        const std::string ref = run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt bgr24 -s " + size + " -i '" + raw +
                                    "' -vf scale=" + std::to_string(s.w) + ":" + std::to_string(s.h) +
                                    ",format=yuv420p -f rawvideo -pix_fmt bgr24 - 2>/dev/null");
        const std::vector<uint8_t> got = decodePictures(out, "bgr24", 1);
        ASSERT_EQ(got.size(), size_t(s.w) * size_t(s.h) * 3);
        ASSERT_EQ(ref.size(), got.size());
        EXPECT_GE(psnr(got.data(), reinterpret_cast<const uint8_t*>(ref.data()), got.size()), 30.0);
    }
}

}  // namespace

namespace {

// Planar pictures reach the encoder without a colour step: at the stream's size they come back
// as they went in, scaled they match ffmpeg's own scaling of the same planes; odd sides are
// refused when the stream is added.
TEST(StreamEncoderLayer, PlanarPicturesGoStraightToTheEncoder) {
    const int inW = 352, inH = 288;
    // I420 keeps three planes in a row: 101,376 bytes of Y, then U and V at half width and half
    // height, 25,344 bytes each, 152,064 in total.
    std::vector<uint8_t> i420(size_t(inW) * inH * 3 / 2);
    for (int r = 0; r < inH; ++r)
        for (int c = 0; c < inW; ++c) i420[size_t(r) * inW + c] = uint8_t(16 + (c * 219) / inW);
    for (int r = 0; r < inH / 2; ++r)
        for (int c = 0; c < inW / 2; ++c) {
            // U rises down the rows from 64 to 191, while V, which starts at 5/4 of the Y size,
            // falls along the columns from 192 to 65. With different directions, swapped planes or
            // a picture turned over would show in the comparison.
            i420[size_t(inW) * inH + size_t(r) * (inW / 2) + c] = uint8_t(64 + (r * 128) / (inH / 2));
            i420[size_t(inW) * inH * 5 / 4 + size_t(r) * (inW / 2) + c] = uint8_t(192 - (c * 128) / (inW / 2));
        }
    struct Size {
        int w, h;
    };
    for (const Size s : {Size{inW, inH}, Size{320, 240}}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        vantro::test::TempDir dir("stream_planar");
        const std::string out = dir.path() + "/planar.rm", raw = dir.path() + "/in.yuv";
        auto enc = createFFmpegStreamEncoder();
        ASSERT_EQ(enc->open(out, Container::kRM), 0);
        VideoSpec vs;
        vs.codec = VideoCodec::kRV20;
        vs.input = PictureFormat::kI420;
        vs.width = s.w;
        vs.height = s.h;
        vs.inputWidth = inW;
        vs.inputHeight = inH;
        vs.bitRate = 4000000;
        ASSERT_EQ(enc->addVideoStream(vs), 0) << enc->lastError();
        ASSERT_EQ(enc->begin(), 0) << enc->lastError();
        // One byte short is refused, and the full picture is then accepted at the same time stamp,
        // so a refused write must leave the stream usable.
        EXPECT_EQ(enc->writeVideo(0, i420.data(), int64_t(i420.size()) - 1, 0), kBadArgument);
        ASSERT_EQ(enc->writeVideo(0, i420.data(), int64_t(i420.size()), 0), 0) << enc->lastError();
        ASSERT_EQ(enc->finish(), 0) << enc->lastError();
        EXPECT_EQ(strictDecode(out), "");
        // At the stream's own size the input itself is the expected result, rows in the same
        // order, since planar pictures are not bottom-up. The scaled case replaces it with
        // ffmpeg's output.
        std::string want(i420.begin(), i420.end());
        if (s.w != inW) {
            FILE* f = std::fopen(raw.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(i420.data(), 1, i420.size(), f);
            std::fclose(f);
            // The 352x288 here is written out and has to follow inW and inH if they change.
            want = run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 352x288 -i '" + raw + "' -vf scale=" +
                       std::to_string(s.w) + ":" + std::to_string(s.h) + " -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
        }
        const std::vector<uint8_t> got = decodePictures(out, "yuv420p", 1);
        ASSERT_EQ(got.size(), size_t(s.w) * size_t(s.h) * 3 / 2);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_GE(psnr(got.data(), reinterpret_cast<const uint8_t*>(want.data()), got.size()), 35.0);
    }
    auto enc = createFFmpegStreamEncoder();
    ASSERT_EQ(enc->open("unused.rm", Container::kRM), 0);
    VideoSpec odd;
    odd.codec = VideoCodec::kRV20;
    odd.input = PictureFormat::kI420;
    odd.width = 320;
    odd.height = 240;
    // The stream's size is even, so it is the input width that gets refused. Compare the odd
    // 353x241 input accepted above for packed pictures: planar input already has its colour at
    // half size.
    odd.inputWidth = 351;
    odd.inputHeight = 288;
    odd.bitRate = 1000000;
    EXPECT_EQ(enc->addVideoStream(odd), kBadArgument);
}

}  // namespace

// The FFmpeg libraries come in when a stream is first encoded, not when the program starts; a
// library that cannot be loaded fails the loading with its name, and no entry point is left
// half set.
TEST(StreamEncoderLayer, LoadsTheEncodingLibrariesWhenFirstAsked) {
    qkz_av::Calls table;
    std::string why;
    // The names carry the major versions of the headers this test was built with. The missing
    // library stands fourth, so loading fails with others named before and after it.
    const char* const missing[5] = {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                    "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
                                    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                                    "libavcodec-not-there.so.1",
                                    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
    EXPECT_FALSE(qkz_av::loadFrom(missing, table, why));
    EXPECT_NE(why.find("libavcodec-not-there.so.1"), std::string::npos) << why;
    // av_packet_alloc belongs to libavcodec, the library that fails, and avformat_open_input to
    // libavformat, listed after it.
    EXPECT_EQ(table.av_packet_alloc, nullptr);
    EXPECT_EQ(table.avformat_open_input, nullptr);

    std::string reason;
    const qkz_av::Calls* loaded = qkz_av::load(&reason);
    ASSERT_NE(loaded, nullptr) << reason;
    EXPECT_NE(loaded->avcodec_open2, nullptr);
    EXPECT_NE(loaded->sws_scale, nullptr);
    // A second call returns the same table, so callers share one set of entry points.
    EXPECT_EQ(qkz_av::load(), loaded);

#ifdef VANTRO_BIN
    // The program itself needs none of them to start.
    std::string needed;
    const std::string readelf = std::string("readelf -d '") + vantro::test::programUnderTest() + "'";
    if (FILE* p = popen(readelf.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            if (std::strstr(line, "(NEEDED)")) needed += line;
        }
        pclose(p);
    }
    // Guards the loop below against an empty answer: if readelf could not be run, needed would
    // hold nothing and each search for an FFmpeg library would pass without having looked.
    ASSERT_NE(needed.find("libc.so"), std::string::npos) << needed;
    for (const char* library : {"libavcodec", "libavformat", "libavutil", "libswscale", "libswresample"})
        EXPECT_EQ(needed.find(library), std::string::npos) << needed;
#endif
}
