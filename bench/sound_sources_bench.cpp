// The MPEG sound source and the whole-list sound source against their peers, timed in the same
// run over 10 minutes of 48 kHz stereo Layer II at 192 kbit/s, as an elementary stream and in a
// program stream, pulled in 0.1-second bites:
// - the file-range source (target: at least ffmpeg's decode to s16le with one thread; mpg123 -s
//   reported beside it; at least 0.9x our own decoder's getNextPCMBite(1) loop);
// - the whole-list source over 40 cuts of the elementary stream against one range of the same
//   length (0.9x); the same cuts of the program stream beside it. Counter decoded_per_needed:
//   audio frames decoded per frame of sound delivered (seeks settle three frames early).
// Counters: samples per second and the multiple of real time. The inputs are made on the first
// run; the first pass of each benchmark brings them into the page cache.
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "decode/mpeg/navigate/AudBSDecoder.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/systems/PktRd.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/UnaryPCMBiteSrc.h"

namespace {

using qkz_bench::fixtures;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

const std::string& tenMinutesES() {
    static const std::string p = [] {
        const std::string out = fixtures() + "/ss_bench_10min.mp2";
        if (!exists(out))
            (void)std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                               "\"aevalsrc=exprs=0.4*sin(2*PI*(300+25*mod(floor(t*25)\\,32))*t):s=48000:c=stereo\" "
                               "-t 600 -c:a mp2 -b:a 192k -f mp2 '" + out + "'")
                                  .c_str());
        return out;
    }();
    return p;
}

const std::string& tenMinutesPS() {
    static const std::string p = [] {
        const std::string out = fixtures() + "/ss_bench_10min.mpg";
        if (!exists(out))
            (void)std::system(("ffmpeg -nostdin -v error -y -i '" + tenMinutesES() + "' -c copy -f mpeg '" + out + "'").c_str());
        return out;
    }();
    return p;
}

constexpr double kSeconds = 600.0;

void report(benchmark::State& state, double samples) {
    state.counters["samples_per_s"] = benchmark::Counter(samples * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(samples / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

int64_t drain(QKZ_PCMBiteSrc& s) {
    int64_t sum = 0;
    const int64_t n = s.getNumBites();
    for (int64_t i = 0; i < n; ++i)
        if (QKZ_PCMBite* b = s.getPCMBite(int(i))) sum += b->channelSamples[0][0];
    return sum;
}

void unary(benchmark::State& state, const std::string& file) {
    double samples = 0;
    for (auto _ : state) {
        QKZ_UnaryPCMBiteSrcHndle h =
            createUnaryPCMBiteSrc(file, TimeCode("00:00:00:00"), TimeCode("00:09:59:00"), 25.0f, 4800);
        if (!h.isValid() || h.mpegSrc()->getNumBites() == 0) return state.SkipWithError("no source");
        benchmark::DoNotOptimize(drain(*h.mpegSrc()));
        samples = double(h.mpegSrc()->getNumBites()) * 4800.0;
    }
    report(state, samples);
}

void decoderLoop(benchmark::State& state, const std::string& file) {
    double samples = 0;
    for (auto _ : state) {
        std::unique_ptr<QKZ_AudRdBS> nav(QKZ_AudRdBS::createAudRdBS(file, QKZ_STREAM_AUDIO));
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(file, QKZ_STREAM_AUDIO));
        QKZ_NavigatorHndle handle;
        static_cast<QKZ_AudNavHndle&>(handle) = QKZ_AudNavHndle::create(nav.get());
        QKZ_AudBSDecoder d(bs.get(), handle);
        int64_t n = 0;
        while (QKZ_PCMBite* b = d.getNextPCMBite(1)) {
            n += b->samplesPerChannel;
            benchmark::DoNotOptimize(b->channelSamples[0][0]);
        }
        samples = double(n);
    }
    report(state, samples);
}

void command(benchmark::State& state, const std::string& cmd) {
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("command failed");
    report(state, kSeconds * 48000.0);
}

// 40 cuts of the elementary stream, 2 to 28 seconds apart, 5 to 25 seconds long.
struct Cut {
    int in = 0, len = 0;  // frames at 25 frames/s
};

std::string fortyCuts(int64_t& frames, const std::string& file, std::vector<Cut>* cuts = nullptr) {
    std::mt19937 rng(40);
    std::ostringstream text;
    text << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    frames = 0;
    for (int k = 0; k < 40; ++k) {
        const int len = 125 + int(rng() % 500);
        const int in = int(rng() % uint32_t(14000 - len));
        TimeCode a, b;
        a.fromFrames(in, 25.0f, false);
        b.fromFrames(in + len, 25.0f, false);
        text << file << " A C " << a.toString() << " ";
        text << b.toString() << "\n";
        frames += len;
        if (cuts) cuts->push_back({in, len});
    }
    return text.str();
}

void BM_UnarySource_ES(benchmark::State& s) { unary(s, tenMinutesES()); }
void BM_UnarySource_PS(benchmark::State& s) { unary(s, tenMinutesPS()); }
void BM_DecoderLoop_ES(benchmark::State& s) { decoderLoop(s, tenMinutesES()); }
void BM_DecoderLoop_PS(benchmark::State& s) { decoderLoop(s, tenMinutesPS()); }
void BM_Ffmpeg_ES(benchmark::State& s) {
    command(s, "ffmpeg -nostdin -v error -threads 1 -i '" + tenMinutesES() + "' -map 0:a -f s16le -y /dev/null");
}
void BM_Ffmpeg_PS(benchmark::State& s) {
    command(s, "ffmpeg -nostdin -v error -threads 1 -i '" + tenMinutesPS() + "' -map 0:a -f s16le -y /dev/null");
}
void BM_Mpg123_ES(benchmark::State& s) { command(s, "mpg123 -q -s '" + tenMinutesES() + "' > /dev/null"); }

void edlSound(benchmark::State& state, const std::string& file) {
    int64_t frames = 0;
    const std::string text = fortyCuts(frames, file);
    int64_t decoded = 0;
    for (auto _ : state) {
        QKZ_EDL list(false, false);
        std::istringstream in(text);
        if (!list.load(in)) return state.SkipWithError("list");
        QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
        h.edlSrc()->addEntries(list);
        benchmark::DoNotOptimize(drain(*h.edlSrc()));
        decoded = h.edlSrc()->getFramesDecoded();
    }
    report(state, double(frames) * 1920.0);
    // Audio frames decoded per audio frame delivered (1152 samples a frame).
    state.counters["decoded_per_needed"] = double(decoded) / (double(frames) * 1920.0 / 1152.0);
}

void BM_EDLSound_40Cuts(benchmark::State& s) { edlSound(s, tenMinutesES()); }
void BM_EDLSound_40Cuts_PS(benchmark::State& s) { edlSound(s, tenMinutesPS()); }

void BM_OneRangeOfTheSameLength(benchmark::State& state) {
    int64_t frames = 0;
    (void)fortyCuts(frames, tenMinutesES());
    TimeCode out;
    out.fromFrames(int(frames), 25.0f, false);
    for (auto _ : state) {
        QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(tenMinutesES(), TimeCode("00:00:00:00"), out, 25.0f, 4800);
        benchmark::DoNotOptimize(drain(*h.mpegSrc()));
    }
    report(state, double(frames) * 1920.0);
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The 40 cuts as the whole-list source, as one file-range source per cut, each opening the file
// afresh (what every part cost before the list kept its files open), and one range of the same
// length, taken in turns (the order rotating every iteration) and timed in thread CPU seconds,
// which the machine's other load disturbs far less than the wall clock. Counters: the list and
// the fresh parts against the one range (target for the list: 0.9), and the list against the
// fresh parts.
void BM_EDLSound_InTurns(benchmark::State& state) {
    std::vector<Cut> cuts;
    int64_t frames = 0;
    const std::string text = fortyCuts(frames, tenMinutesES(), &cuts);
    TimeCode end;
    end.fromFrames(int(frames), 25.0f, false);
    double spent[3] = {0, 0, 0};
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const double t0 = threadSeconds();
            switch ((turn + k) % 3) {
                case 0: {
                    QKZ_EDL list(false, false);
                    std::istringstream in(text);
                    if (!list.load(in)) return state.SkipWithError("list");
                    QKZ_EDLPCMBiteSrcHndle h = createEDLPCMBiteSrc(0.1);
                    h.edlSrc()->addEntries(list);
                    benchmark::DoNotOptimize(drain(*h.edlSrc()));
                    spent[0] += threadSeconds() - t0;
                    break;
                }
                case 1:
                    for (const Cut& c : cuts) {
                        TimeCode a, b;
                        a.fromFrames(c.in, 25.0f, false);
                        b.fromFrames(c.in + c.len + 1, 25.0f, false);
                        QKZ_UnaryPCMBiteSrcHndle h = createUnaryPCMBiteSrc(tenMinutesES(), a, b, 25.0f, 4800);
                        const int bites = (c.len * 1920 + 4799) / 4800;
                        for (int i = 0; i < bites; ++i)
                            if (QKZ_PCMBite* x = h.mpegSrc()->getPCMBite(i)) benchmark::DoNotOptimize(x->channelSamples[0][0]);
                    }
                    spent[1] += threadSeconds() - t0;
                    break;
                default: {
                    QKZ_UnaryPCMBiteSrcHndle h =
                        createUnaryPCMBiteSrc(tenMinutesES(), TimeCode("00:00:00:00"), end, 25.0f, 4800);
                    benchmark::DoNotOptimize(drain(*h.mpegSrc()));
                    spent[2] += threadSeconds() - t0;
                    break;
                }
            }
        }
        ++turn;
    }
    const double seconds = double(frames) / 25.0 * double(state.iterations());
    state.counters["list_x_realtime"] = spent[0] > 0 ? seconds / spent[0] : 0;
    state.counters["fresh_parts_x_realtime"] = spent[1] > 0 ? seconds / spent[1] : 0;
    state.counters["one_range_x_realtime"] = spent[2] > 0 ? seconds / spent[2] : 0;
    state.counters["list_vs_one_range"] = spent[0] > 0 ? spent[2] / spent[0] : 0;
    state.counters["fresh_parts_vs_one_range"] = spent[1] > 0 ? spent[2] / spent[1] : 0;
    state.counters["list_vs_fresh_parts"] = spent[0] > 0 ? spent[1] / spent[0] : 0;
}

BENCHMARK(BM_UnarySource_ES)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecoderLoop_ES)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ffmpeg_ES)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Mpg123_ES)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnarySource_PS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DecoderLoop_PS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ffmpeg_PS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EDLSound_40Cuts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EDLSound_40Cuts_PS)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneRangeOfTheSameLength)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EDLSound_InTurns)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
