// Walking every audio frame (findNextFrame from each frame's location + 1) of a 1 GB program
// stream and of a 200 MB MPEG audio elementary stream, with ffmpeg's stream copy of the same
// audio timed in the same run. Target: the walk at least 1.5x as fast as ffmpeg.
// The big inputs are made once in the fixture folder (ffmpeg -stream_loop over ps2.mpg, and
// a48.mp2 repeated); the first pass of each benchmark brings them into the page cache.
#include "decode/mpeg/audio/AudRdBS.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string fixtures() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : "build/fixtures";
}

int64_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// big.mpg: ps2.mpg looped by ffmpeg to about 1 GB (the packet-reader benchmark makes the same).
const std::string& bigProgramStream() {
    static const std::string path = [] {
        constexpr int64_t target = int64_t(1) << 30;
        std::string out = fixtures() + "/big.mpg";
        if (sizeOf(out) < target / 2) {
            int64_t one = sizeOf(fixtures() + "/ps2.mpg");
            if (one <= 0) return std::string();
            std::string cmd = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(target / one) + " -i '" +
                              fixtures() + "/ps2.mpg' -c copy -f vob '" + out + "'";
            if (std::system(cmd.c_str()) != 0) return std::string();
        }
        return out;
    }();
    return path;
}

// big.mp2: a48.mp2 repeated to about 200 MB.
const std::string& bigAudioStream() {
    static const std::string path = [] {
        constexpr int64_t target = int64_t(200) << 20;
        std::string out = fixtures() + "/big.mp2";
        if (sizeOf(out) < target / 2) {
            std::ifstream in(fixtures() + "/a48.mp2", std::ios::binary);
            std::vector<char> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (one.empty()) return std::string();
            std::ofstream o(out, std::ios::binary);
            for (int64_t n = 0; n < target; n += int64_t(one.size())) o.write(one.data(), std::streamsize(one.size()));
        }
        return out;
    }();
    return path;
}

int64_t walk(const std::string& path) {
    std::unique_ptr<QKZ_AudRdBS> bs(QKZ_AudRdBS::createAudRdBS(path, -0xC0));
    if (!bs) return -1;
    int64_t frames = 0;
    int64_t from = 0;
    for (;;) {
        const QKZ_Offset loc = bs->findNextFrame(from, QKZ_AudRdBS::kNotGiven);
        if (loc.isNull()) break;
        ++frames;
        from = loc.position() + 1;
    }
    return frames;
}

void runWalk(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        frames = walk(path);
        if (frames <= 0) state.SkipWithError("no frames");
    }
    state.counters["frames"] = double(frames);
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void ffmpegCopy(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -c copy -f null -";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(path));
}

void BM_AudioWalk_ProgramStream(benchmark::State& s) { runWalk(s, bigProgramStream()); }
void BM_Ffmpeg_ProgramStreamAudio(benchmark::State& s) { ffmpegCopy(s, bigProgramStream()); }
void BM_AudioWalk_Mp2(benchmark::State& s) { runWalk(s, bigAudioStream()); }
void BM_Ffmpeg_Mp2(benchmark::State& s) { ffmpegCopy(s, bigAudioStream()); }

}  // namespace

BENCHMARK(BM_AudioWalk_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_ProgramStreamAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_AudioWalk_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
