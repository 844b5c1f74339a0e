// Decoding a 10-minute 48 kHz stereo 256 kbit/s Layer II stream to 16-bit PCM frame after
// frame (header, side information, main data, synthesis), straight through the layer coders and
// through the audio frame decoder, with ffmpeg's float decoder and
// mpg123 timed on the same file in the same run; and the synthesis filter alone on as many
// rows. Targets: at least 0.8x ffmpeg's speed and 0.45x mpg123's.
// The input is made once in the fixture folder by ffmpeg from pink noise.
#include "decode/mpeg/audio/AudioLayer.h"
#include "decode/mpeg/audio/MpaRdBS.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;

const std::string& input() {
    static const std::string path = [] {
        std::string out = fixtures() + "/noise600_256.mp2";
        if (sizeOf(out) < 19000000) {
            const std::string tmp = out + ".tmp.mp2";
            const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=600:c=pink:a=0.3 -ac 2 -c:a mp2 "
                                    "-b:a 256k -f mp2 '" + tmp + "' && mv -f '" + tmp + "' '" + out + "'";
            if (std::system(cmd.c_str()) != 0) return std::string();
        }
        return out;
    }();
    return path;
}

// Decodes every frame; returns the frame count, and a sum of the samples so that nothing is
// optimised away.
int64_t decode(const std::string& path, int64_t& sum) {
    QKZ_MpaRdBS bs(path, QKZ_SF_AUDIO_ES, 0xC0);
    QKZ_MpaFrame frame;
    std::unique_ptr<QKZ_AudioLayer> layer;
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    int64_t frames = 0;
    int64_t from = 0;
    for (;;) {
        if (bs.findNextFrame(from, QKZ_AudRdBS::kNotGiven).isNull()) break;
        from = QKZ_AudRdBS::kNotGiven;
        if (frame.read(bs) < 0) break;
        if (!layer || layer->format() != frame.layer) layer = QKZ_AudioLayer::create(&frame);
        if (!layer) continue;
        layer->readSideInfo(bs);
        layer->readMainData(bs);
        QKZ_PCMBite* bite = layer->reconPCMBite(*filter, nullptr);
        if (!bite) break;
        sum += bite->channelSamples[0][frames % 1152];
        ++frames;
    }
    return frames;
}

void BM_Decode_LayerII(benchmark::State& state) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0, sum = 0;
    for (auto _ : state) {
        frames = decode(path, sum);
        benchmark::DoNotOptimize(sum);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    qkzErrors().truncate(0);
    state.counters["frames"] = double(frames);
    state.counters["x_realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same stream through the audio frame decoder, getNextPCMBite(1) to the end (the
// navigator is built outside the timing).
void BM_AudBSDecoder_Sequential(benchmark::State& state) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0, sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QKZ_MpaRdBS bs(path, QKZ_SF_AUDIO_ES, 0xC0);
        QKZ_NavigatorHndle handle;
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(&bs);
        QKZ_AudBSDecoder decoder(&bs, handle);
        state.ResumeTiming();
        frames = 0;
        while (QKZ_PCMBite* bite = decoder.getNextPCMBite(1)) {
            sum += bite->channelSamples[0][frames % 1152];
            ++frames;
        }
        benchmark::DoNotOptimize(sum);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    qkzErrors().truncate(0);
    state.counters["frames"] = double(frames);
    state.counters["x_realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The synthesis of as many rows as the stream has (600 s x 48000 / 32 per channel), a
// frame's 36 rows of a channel at a time as the coders feed them.
void BM_Synthesis_Only(benchmark::State& state) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> value(-0.05, 0.05);
    std::vector<double> rows(36 * 32);
    for (double& v : rows) v = value(rng);
    auto filter = std::make_unique<QKZ_SynthesisFilter>();
    int16_t out[36 * 32];
    const int64_t frames = 600LL * 48000 / 1152;
    for (auto _ : state) {
        int64_t clipped = 0;
        for (int64_t f = 0; f < frames; ++f)
            for (int ch = 0; ch < 2; ++ch) clipped += filter->synthesizeRows(rows.data(), 36, ch, out);
        benchmark::DoNotOptimize(clipped);
        benchmark::DoNotOptimize(out);
    }
}

void peer(benchmark::State& state, const std::string& command) {
    const std::string& path = input();
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::string cmd = command;
    cmd.replace(cmd.find("@F"), 2, "'" + path + "'");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
    state.counters["x_realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ffmpeg_mp2float(benchmark::State& s) { peer(s, "ffmpeg -nostdin -v error -threads 1 -c:a mp2float -i @F -f null -"); }
void BM_Mpg123(benchmark::State& s) { peer(s, "mpg123 -q -s @F > /dev/null"); }

}  // namespace

BENCHMARK(BM_Decode_LayerII)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AudBSDecoder_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_mp2float)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Mpg123)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Synthesis_Only)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
