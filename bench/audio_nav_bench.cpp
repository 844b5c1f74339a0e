// The audio navigator on a 1 GB program stream (big.mpg) and a 200 MB MPEG audio elementary
// stream (big.mp2), the peers timed in the same run:
// - 1,000 seeded random lookups, each followed by reading the frame header at the answer,
//   against ffprobe's own 1,000 seeks to the same times (-read_intervals "t%+#1,...").
//   Target: at most half ffprobe's time. The counter bytes_per_lookup is the mean of the
//   bytes this process read per lookup (/proc/self/io rchar); targets 256 KiB on the program
//   stream, 64 KiB on the elementary stream. nav_bytes_per_lookup is the navigator's own part
//   (the file filler's byte count), without the header read at the answer. The caller's
//   stream reads in random-access mode, as a caller that only looks at the answer's header
//   would.
// - The first navigator on big.mp2, whose bit-rate walk reads the whole file, against
//   ffmpeg's stream copy of it (target: at most half), and a second navigator on the same
//   file (bytes counter; target at most 1 MiB).
// The inputs are the audio benchmark's (made once in the fixture folder, see audio_bench.cpp).
#include "decode/mpeg/audio/AudRdBS.h"
#include "decode/mpeg/audio/AudioFrame.h"
#include "decode/mpeg/navigate/AudNavigator.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;
using qkz_bench::bigProgramStream;
using qkz_bench::bigAudioStream;

// Bytes this process has read through read-like calls so far.
int64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// 1,000 seeded times between the stream's first and last time stamps.
std::vector<int64_t> lookupTimes(int64_t first, int64_t last) {
    std::mt19937_64 rng(20261214);
    std::uniform_int_distribution<int64_t> d(0, std::max<int64_t>(1, timeStampDiff(last, first)));
    std::vector<int64_t> out(1000);
    for (int64_t& t : out) t = first + d(rng);
    return out;
}

struct Opened {
    std::unique_ptr<QKZ_AudRdBS> bs;
    std::unique_ptr<QKZ_AudNavigator> nav;
    std::vector<int64_t> times;
};

Opened open(const std::string& path) {
    Opened o;
    o.bs.reset(QKZ_AudRdBS::createAudRdBS(path, -0xC0));
    if (!o.bs) return o;
    // The caller reads a header at each answer, nothing more: its stream reads the small block
    // around a jump, not a whole window.
    if (auto* file = dynamic_cast<QKZ_FileFiller*>(o.bs->getFiller())) file->setRandomAccess();
    o.nav = std::make_unique<QKZ_AudNavigator>(o.bs.get());
    const int64_t first = o.nav->getAudioFirstPTS().ticks;
    o.times = lookupTimes(first, o.bs->getLastPTS(0).ticks);
    return o;
}

void lookups(benchmark::State& state, const std::string& path) {
    if (path.empty()) return state.SkipWithError("no input");
    Opened o = open(path);
    if (!o.nav) return state.SkipWithError("no navigator");
    int64_t bytes = 0, n = 0, missed = 0;
    uint64_t navBytes = 0;
    for (auto _ : state) {
        const int64_t before = bytesRead();
        for (int64_t t : o.times) {
            const uint64_t navBefore = QKZ_FileFiller::bytesRead();
            const QKZ_Offset loc = o.nav->getAudioLocation(QKZ_TimeStamp(t));
            navBytes += QKZ_FileFiller::bytesRead() - navBefore;
            if (loc.isNull() || o.bs->seek2(loc) != 0) {
                ++missed;
                continue;
            }
            QKZ_MpaFrame frame;
            if (frame.read(*o.bs) < 0) ++missed;
            benchmark::DoNotOptimize(frame.bitRate());
        }
        bytes += bytesRead() - before;
        n += int64_t(o.times.size());
    }
    state.counters["bytes_per_lookup"] = n ? double(bytes) / double(n) : 0.0;
    // The navigator's own part (the file filler's count): the rest is the header read at the
    // answer, through the caller's stream.
    state.counters["nav_bytes_per_lookup"] = n ? double(navBytes) / double(n) : 0.0;
    state.counters["missed"] = double(missed);
    qkzErrors().truncate(0);
}

void ffprobeSeeks(benchmark::State& state, const std::string& path) {
    if (path.empty()) return state.SkipWithError("no input");
    Opened o = open(path);
    if (!o.nav) return state.SkipWithError("no navigator");
    std::string intervals;
    for (int64_t t : o.times) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%.6f%%+#1", intervals.empty() ? "" : ",", double(t) / 90000.0);
        intervals += text;
    }
    const std::string cmd = "ffprobe -v error -select_streams a:0 -read_intervals '" + intervals +
                            "' -show_entries packet=pts -of csv=p=0 '" + path + "' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffprobe failed");
}

// A navigator on big.mp2 under a name no earlier navigator used, so that its rate walk runs.
void firstNavigator(benchmark::State& state) {
    const std::string& path = bigAudioStream();
    if (path.empty()) return state.SkipWithError("no input");
    static int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string link = fixtures() + "/.audio_nav_bench." + std::to_string(getpid()) + "." +
                                 std::to_string(++serial) + ".mp2";
        ::unlink(link.c_str());
        if (::symlink(path.c_str(), link.c_str()) != 0) return state.SkipWithError("no link");
        std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(link, -0xC0));
        state.ResumeTiming();
        QKZ_AudNavigator nav(bs.get());
        benchmark::DoNotOptimize(nav.getAudioParams().bitRate);
        state.PauseTiming();
        // The second navigator on the same name answers the rate question from the cache.
        const int64_t before = bytesRead();
        {
            QKZ_AudNavigator again(bs.get());
            benchmark::DoNotOptimize(again.getAudioParams().bitRate);
        }
        state.counters["second_bytes"] = double(bytesRead() - before);
        ::unlink(link.c_str());
        state.ResumeTiming();
    }
}

void ffmpegCopy(benchmark::State& state) {
    const std::string& path = bigAudioStream();
    if (path.empty()) return state.SkipWithError("no input");
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -c copy -f null -";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
}

void BM_AudNav_Lookups_ProgramStream(benchmark::State& s) { lookups(s, bigProgramStream()); }
void BM_Ffprobe_Seeks_ProgramStream(benchmark::State& s) { ffprobeSeeks(s, bigProgramStream()); }
void BM_AudNav_Lookups_Mp2(benchmark::State& s) { lookups(s, bigAudioStream()); }
void BM_Ffprobe_Seeks_Mp2(benchmark::State& s) { ffprobeSeeks(s, bigAudioStream()); }
void BM_AudNav_FirstNavigator_Mp2(benchmark::State& s) { firstNavigator(s); }
void BM_Ffmpeg_Copy_Mp2(benchmark::State& s) { ffmpegCopy(s); }

}  // namespace

BENCHMARK(BM_AudNav_Lookups_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffprobe_Seeks_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AudNav_Lookups_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffprobe_Seeks_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AudNav_FirstNavigator_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Copy_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
