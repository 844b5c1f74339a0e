// Coded segments against their peers, one thread each, in the same run:
//   - still segments (black and a still image), 20 s at 720x576, 6 Mbit/s, N = 12, against the
//     ffmpeg command that codes the same span of black or of a looped still picture;
//   - an encoded segment against the bare encoder on the same frames (the segment's own cost:
//     the header scan, the move of the picture and the restamp).
// Items are frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "edit/encoder/VideoEncoder.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/support/TestYbrImgSrc.h"
#include "edit/video/EncodedSegSrc.h"
#include "edit/video/StillVidSegSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace {

constexpr int kStillFrames = 500;  // 20 s at 25 frames per second

// BM_Encoded_Peer_BareEncoder sets the same bit rate, frame rate and aspect code by hand, and
// kPeerOptions repeats the bit rate, so a change here must be made there too or the comparisons
// stop being like for like.
QKZ_VidInfo sdInfo() {
    QKZ_VidInfo info;
    info.version = 2;
    info.width = 720;
    info.height = 576;
    info.frameRate = 25.0f;
    info.aspectCode = 2;
    info.bitRate = 6000000;
    info.applyToSequence();
    return info;
}

// Plays a segment to its end as the editor would, headers included; the bytes handed out.
int64_t drain(QKZ_VideoSegmentSrc& s) {
    int64_t bytes = 0;
    if (!s.warmUp()) return -1;
    // The size is added before the first fill() because warmUp() already leaves a unit ready; a
    // plain while (s.fill()) would miss that one. The loop ends when fill() returns false.
    do {
        bytes += s.unitSize;
        s.seqHeaderPending = s.gopHeaderPending = false;
        s.requestUnit();
    } while (s.fill());
    return bytes;
}

// Uses the 25 frames per second of sdInfo(), so framesCode(500) stands for 20 s.
TimeCode framesCode(int n) {
    TimeCode tc;
    tc.fromFrames(n, 25.0f, false);
    return tc;
}

// The segment is built inside the timed loop, so its set-up counts, just as the ffmpeg peer pays
// for starting a process on each pass.
void BM_Still_Black_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto seg = makeStillVidSegSrc(sdInfo(), framesCode(0), framesCode(kStillFrames));
        benchmark::DoNotOptimize(drain(*seg));
    }
    state.SetItemsProcessed(state.iterations() * kStillFrames);
}
BENCHMARK(BM_Still_Black_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Still_Image_Ours(benchmark::State& state) {
    const QKZ_TCFrameRate rate(25.0f, false);
    for (auto _ : state) {
        QKZ_UnaryYbrImgSrcHndle still = createUnaryYbrImgSrc((vantro::test::fixtureDir() + "/pic_still.jpg"), framesCode(0),
                                                              framesCode(kStillFrames), &rate);
        // Must match the 720x576 of sdInfo(), and is set before the segment takes the source.
        still.unarySrc()->setOutputSize(720, 576);
        auto seg = makeStillVidSegSrc(sdInfo(), still, framesCode(0), framesCode(kStillFrames));
        benchmark::DoNotOptimize(drain(*seg));
    }
    state.SetItemsProcessed(state.iterations() * kStillFrames);
}
BENCHMARK(BM_Still_Image_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Appended to a command, hence the leading space. 20 s at 25 frames per second is the 500 frames
// of kStillFrames; the buffer of 1835008 bits equals the bare encoder's 112 * 2048 bytes. The null
// output discards the result, so no file writing is timed.
const char* kPeerOptions =
    " -t 20 -threads 1 -c:v mpeg2video -b:v 6M -minrate 6M -maxrate 6M -bufsize 1835008 -g 12 -bf 2 -f null -";

void BM_Still_Black_Peer_Ffmpeg(benchmark::State& state) {
    const std::string command =
        std::string("ffmpeg -nostdin -v error -f lavfi -i color=c=black:s=720x576:r=25") + kPeerOptions;
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetItemsProcessed(state.iterations() * kStillFrames);
}
BENCHMARK(BM_Still_Black_Peer_Ffmpeg)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Still_Image_Peer_Ffmpeg(benchmark::State& state) {
    const std::string png = "/dev/shm/vantro_coded_still.png";
    // Scaling is done once, before timing starts, so the peer's passes read a picture already at
    // the coded size; /dev/shm keeps it in memory.
    if (std::system(("ffmpeg -nostdin -v error -y -i '" + (vantro::test::fixtureDir() + "/pic_still.jpg") +
                     "' -vf scale=720:576 '" + png + "'")
                        .c_str()) != 0) {
        state.SkipWithError("cannot make the still picture");
        return;
    }
    // -loop 1 repeats the picture without end; the -t 20 in kPeerOptions is what stops the
    // command.
    const std::string command = "ffmpeg -nostdin -v error -loop 1 -r 25 -i '" + png + "'" + kPeerOptions;
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetItemsProcessed(state.iterations() * kStillFrames);
    std::remove(png.c_str());
}
BENCHMARK(BM_Still_Image_Peer_Ffmpeg)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Moving frames held in memory, for the encoder and the segment alike.
constexpr int kEncFrames = 24;
// Built on the first call and kept for the life of the program, so the pointer handed to
// memorySource stays valid and both benchmarks code identical frames.
const std::vector<uint8_t>& movingFrames() {
    static const std::vector<uint8_t> raw = [] {
        const int64_t bytes = vantro::test::rawFrameBytes(720, 576, 1);
        std::vector<uint8_t> r(size_t(bytes * kEncFrames));
        for (int f = 0; f < kEncFrames; ++f)
            for (int64_t i = 0; i < bytes; ++i) {
                const int64_t y = i / 720, x = i % 720;
                // The first 720 * 576 bytes of a frame are brightness, the rest a constant 128,
                // which means no colour. At x = 100, y = 50, f = 1 the value is 404 ^ 39 = 435,
                // cut to 179. The f * 4 term changes the picture from frame to frame, so the
                // encoder has motion to search for.
                r[size_t(f * bytes + i)] = i < 720 * 576 ? uint8_t((x * 3 + y * 2 + f * 4) ^ ((x * y) >> 7)) : 128;
            }
        return r;
    }();
    return raw;
}

void BM_Encoded_Segment_Ours(benchmark::State& state) {
    for (auto _ : state) {
        QKZ_EncodedSegSrcHndle seg =
            makeEncodedSegSrc(vantro::test::memorySource(&movingFrames(), 720, 576, 1, kEncFrames), sdInfo());
        benchmark::DoNotOptimize(drain(*seg));
    }
    state.SetItemsProcessed(state.iterations() * kEncFrames);
}
BENCHMARK(BM_Encoded_Segment_Ours)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_Encoded_Peer_BareEncoder(benchmark::State& state) {
    std::vector<uint8_t> buffer(4 << 20);
    for (auto _ : state) {
        // A fresh encoder for each pass, since the last one has used up its source; all settings
        // are made before init().
        QKZ_VideoEncoder enc(vantro::test::memorySource(&movingFrames(), 720, 576, 1, kEncFrames));
        enc.setBitRate(6000000);
        enc.setVideoFormat(2);
        enc.setFrameRate(25.0);
        enc.setAspectRatio(2);
        enc.setFastMotionSearch(true);
        enc.setVBVBufferSize(112 * 2048);
        enc.setRepeatSequenceHeader(false);
        if (enc.init() != 0) {
            state.SkipWithError("init failed");
            return;
        }
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        for (;;) {
            // Each picture overwrites the one before, so the 4 MiB buffer has to hold only one
            // coded picture, not the whole stream.
            w.rewind();
            // A negative result is the only way out of this loop; it is how the end of the 24
            // frames shows.
            if (enc.encodePicture(w) < 0) break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kEncFrames);
}
BENCHMARK(BM_Encoded_Peer_BareEncoder)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
