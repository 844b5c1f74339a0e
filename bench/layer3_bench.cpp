// Layer III over a 60-minute 128 kbit/s joint-stereo stream (a 10-minute lame encode of pink
// noise, six times over, made once in the fixture folder): the side information read and
// written again for every frame along the frame walk, against ffmpeg's stream copy; and every
// frame through the audio frame decoder with its main data read (reservoir, scale factors,
// Huffman values), against ffmpeg's full float decode and mpg123's, all timed in the same run.
// Targets: 3x the copy, 1.5x ffmpeg's decode and 1.2x mpg123's.
#include "decode/mpeg/audio/AudioLayerIII.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;

// Playing time of the input in seconds: 600 s of noise joined six times. The x_realtime counters
// divide it, times the iterations, by the elapsed time, so three passes in 6 s give 3600 * 3 / 6 =
// 1800.
constexpr double kSeconds = 3600.0;

const std::string& input() {
    // The first benchmark to ask makes the file, before its timed loop starts; later calls get the
    // same path, or the same empty string after a failure, which callers turn into a skip.
    static const std::string path = [] {
        const std::string out = fixtures() + "/noise3600_128.mp3";
        // 600 s at 128 kbit/s is 9.6 MB and six copies are 57.6 MB, so anything shorter than
        // 57,000,000 bytes is made again.
        if (sizeOf(out) < 57000000) {
            const std::string wav = out + ".tmp.wav", part = out + ".tmp.part.mp3", tmp = out + ".tmp.mp3";
            // The final name appears only through mv, after each earlier step has succeeded, so an
            // interrupted encode leaves no partial file under it. The rm follows a semicolon and
            // so also runs after a failure.
            const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=600:c=pink:a=0.3:r=44100 -ac 2 '" +
                                    wav + "' && lame --quiet -t -m j -b 128 '" + wav + "' '" + part + "' && cat '" + part +
                                    "' '" + part + "' '" + part + "' '" + part + "' '" + part + "' '" + part + "' > '" + tmp +
                                    "' && mv -f '" + tmp + "' '" + out + "'; rm -f '" + wav + "' '" + part + "'";
            if (std::system(cmd.c_str()) != 0 || sizeOf(out) <= 0) return std::string();
        }
        return out;
    }();
    return path;
}

void BM_SideInfo_ReadWrite(benchmark::State& state) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0, sum = 0;
    for (auto _ : state) {
        QKZ_MpaRdBS bs(path, QKZ_SF_AUDIO_ES, 0xC0);
        QKZ_MpaFrame frame;
        AudioLayerIII layer(&frame);
        // Side information of a two-channel MPEG-1 Layer III frame takes 32 bytes, which fills
        // this buffer exactly.
        uint8_t out[32];
        frames = 0;
        int64_t from = 0;
        for (;;) {
            // Only the first search names a position; later ones go on from where skipBytes left
            // the stream.
            if (bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven).isNull()) break;
            from = QKZ_AudRdBS::kNotGiven;
            if (frame.read(bs) < 0) break;
            const int side = layer.readSideInfo(bs);
            QKZ_MemWtBS wt(out, sizeof out);
            layer.writeSideInfo(wt, false);
            // Using one written byte per frame keeps the writing from being optimised away; the
            // mask wraps the index, so frame 33 reads out[1].
            sum += out[frames & 31];
            const int rest = frame.payloadLength() - side;
            if (rest > 0) bs.skipBytes(rest);
            ++frames;
        }
        benchmark::DoNotOptimize(sum);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    qkzErrors().truncate(0);
    state.counters["frames"] = double(frames);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AudBSDecoder_MainData(benchmark::State& state) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0, sum = 0;
    for (auto _ : state) {
        // Opening the stream and building the decoder stay outside the clock, unlike in the side
        // information case.
        state.PauseTiming();
        QKZ_MpaRdBS bs(path, QKZ_SF_AUDIO_ES, 0xC0);
        QKZ_NavigatorHndle handle;
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(&bs);
        QKZ_AudBSDecoder decoder(&bs, handle);
        state.ResumeTiming();
        frames = 0;
        while (CachedAudioFrame* f = decoder.getNextAudioFrame(1)) {
            // The cast is unchecked and relies on the input being Layer III throughout.
            auto* l = static_cast<AudioLayerIII*>(f->audioLayer.get());
            if (l) sum += l->spectralValues[frames % 576] + (l->mainDataRead ? 0 : 1000000);
            ++frames;
        }
        benchmark::DoNotOptimize(sum);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    qkzErrors().truncate(0);
    state.counters["frames"] = double(frames);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void peer(benchmark::State& state, const std::string& command) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::string cmd = command;
    // Each command must contain @F: without it find returns npos and replace throws.
    cmd.replace(cmd.find("@F"), 2, "'" + path + "'");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
    state.counters["x_realtime"] = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ffmpeg_Copy(benchmark::State& s) { peer(s, "ffmpeg -nostdin -v error -i @F -c copy -f null -"); }
// One thread, to compare with a decoder driven from a single loop; the null output discards the
// samples.
void BM_Ffmpeg_mp3float(benchmark::State& s) { peer(s, "ffmpeg -nostdin -v error -threads 1 -i @F -f null -"); }
void BM_Mpg123(benchmark::State& s) { peer(s, "mpg123 -q -s @F > /dev/null"); }

}  // namespace

// Peers work in child processes, which this process's CPU clock does not count, so wall time is
// used for both sides.
BENCHMARK(BM_SideInfo_ReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AudBSDecoder_MainData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_mp3float)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Mpg123)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
