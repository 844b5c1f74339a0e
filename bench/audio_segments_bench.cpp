// The audio segment sources against their peers, timed in the same run, outputs beside the
// peers' in the fixture folder:
// - copy of a 200 MB MP2 (48 kHz, 256k) and AC-3 (448k) elementary stream, units written
//   through QKZ_RawWtBS, against cp of the same file (target: at least 0.7x cp);
// - copy of the audio of the 1 GB program stream against cp of the program stream (1.0x);
// - re-code 256k -> 128k and FADE_OUT at 256k of a 10-minute stream against ffmpeg's mp2
//   encoder with one thread (1.5x);
// - 10 minutes of silence at 48 kHz 256k against cp of a file of that size (0.7x) and against
//   ffmpeg's anullsrc encode (10x).
// - warm-up: 1,000 seeded spans of the 1 GB program stream read at most 1 MiB each on average
//   (the process's read count, /proc/self/io rchar).
// The inputs are made on the first run (ffmpeg encodes repeated by concatenation); the first
// pass of each benchmark brings them into the page cache.
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "edit/audio/AC3SegmentSrc.h"
#include "edit/audio/BlankMpaSegSrc.h"
#include "edit/audio/MpaSegmentSrc.h"
#include "kernel/RawBS.h"

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;
using qkz_bench::bigProgramStream;

// A 2-minute encode repeated to about 200 MB.
std::string repeated(const std::string& name, const std::string& codecArgs, const std::string& format) {
    const std::string out = fixtures() + "/" + name;
    if (sizeOf(out) >= (int64_t(100) << 20)) return out;
    const std::string one = out + ".one";
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:beep_factor=4 "
                            "-t 120 -ac 2 " + codecArgs + " -f " + format + " '" + one + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    const std::vector<char> data = qkz_bench::readAll(one);
    std::ofstream o(out, std::ios::binary);
    for (int64_t n = 0; n < (int64_t(200) << 20); n += int64_t(data.size())) o.write(data.data(), std::streamsize(data.size()));
    return out;
}

const std::string& bigMp2() {
    static const std::string p = repeated("as_big256.mp2", "-c:a mp2 -b:a 256k", "mp2");
    return p;
}
const std::string& bigAC3() {
    static const std::string p = repeated("as_big448.ac3", "-c:a ac3 -b:a 448k", "ac3");
    return p;
}
const std::string& tenMinutes() {
    static const std::string p = [] {
        const std::string out = fixtures() + "/as_10min256.mp2";
        if (sizeOf(out) <= 0)
            std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:beep_factor=4 -t 600 "
                         "-ac 2 -c:a mp2 -b:a 256k -f mp2 '" + out + "'").c_str());
        return out;
    }();
    return p;
}
int64_t drain(QKZ_SegmentSrc& src, const std::string& out) {
    QKZ_RawWtBS w(out);
    int64_t bytes = 0;
    while (src.fill()) {
        w.putBytes(src.unitBuffer.get(), src.unitSize);
        bytes += src.unitSize;
        src.requestUnit();
    }
    return bytes;
}

void runSource(benchmark::State& state, const std::string& in, int type, int target, bool ac3) {
    if (sizeOf(in) <= 0) return state.SkipWithError("no input");
    int64_t bytes = 0;
    for (auto _ : state) {
        const TimeCode none;
        const TimeCode end(false, 20, 0, 0, 0);
        QKZ_AudSegSrcHndle h = ac3 ? createAC3SegSrc(in, none, end) : createAudioSegSrc(in, type, none, end, nullptr, target);
        if (!h.isValid()) return state.SkipWithError("no source");
        bytes = drain(*h, fixtures() + "/as_bench_out.bin");
    }
    state.counters["out_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * sizeOf(in));
}

void runCommand(benchmark::State& state, const std::string& cmd, int64_t bytes) {
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("command failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void cp(benchmark::State& state, const std::string& in) {
    runCommand(state, "cp '" + in + "' '" + fixtures() + "/as_bench_cp.bin'", sizeOf(in));
}

void BM_Copy_Mp2(benchmark::State& s) { runSource(s, bigMp2(), 0, 0, false); }
void BM_Cp_Mp2(benchmark::State& s) { cp(s, bigMp2()); }
void BM_Copy_AC3(benchmark::State& s) { runSource(s, bigAC3(), 0, 0, true); }
void BM_Cp_AC3(benchmark::State& s) { cp(s, bigAC3()); }
void BM_Copy_ProgramStreamAudio(benchmark::State& s) { runSource(s, bigProgramStream(), 0, 0, false); }
void BM_Cp_ProgramStream(benchmark::State& s) { cp(s, bigProgramStream()); }
void BM_Recode_256to128(benchmark::State& s) { runSource(s, tenMinutes(), 0, 128000, false); }
void BM_Ffmpeg_256to128(benchmark::State& s) {
    runCommand(s, "ffmpeg -nostdin -v error -threads 1 -i '" + tenMinutes() + "' -c:a mp2 -b:a 128k -y '" + fixtures() +
                      "/as_bench_ff.mp2'", sizeOf(tenMinutes()));
}
void BM_FadeOut_256(benchmark::State& s) { runSource(s, tenMinutes(), QKZ_AudioSegmentSrc::kFadeOut, 0, false); }
void BM_Ffmpeg_FadeOut_256(benchmark::State& s) {
    runCommand(s, "ffmpeg -nostdin -v error -threads 1 -i '" + tenMinutes() + "' -af afade=t=out:d=600 -c:a mp2 -b:a 256k -y '" +
                      fixtures() + "/as_bench_ff.mp2'", sizeOf(tenMinutes()));
}
void BM_Silence_10min(benchmark::State& state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        QKZ_BlankMpaSegSrcHndle h = QKZ_BlankMpaSegSrc::getHndle(fixtures() + "/as_t256.mp2", TimeCode(),
                                                                 TimeCode(false, 0, 10, 0, 0), nullptr, 0);
        if (!h.isValid()) return state.SkipWithError("no template");
        bytes = drain(*h, fixtures() + "/as_bench_out.bin");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
void BM_Cp_Silence_Size(benchmark::State& s) { cp(s, tenMinutes()); }
void BM_Ffmpeg_Anullsrc(benchmark::State& s) {
    runCommand(s, "ffmpeg -nostdin -v error -f lavfi -i anullsrc=r=48000:cl=stereo -t 600 -c:a mp2 -b:a 256k -y '" +
                      fixtures() + "/as_bench_ff.mp2'", sizeOf(tenMinutes()));
}

int64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

void BM_WarmUp_1000Spans(benchmark::State& state) {
    const std::string in = bigProgramStream();
    if (sizeOf(in) <= 0) return state.SkipWithError("no input");
    double perSpan = 0;
    for (auto _ : state) {
        // The first warm-up reads the facts the later ones find cached.
        {
            QKZ_AudSegSrcHndle h = createAudioSegSrc(in, 0, TimeCode(), TimeCode(false, 0, 0, 1, 0), nullptr, 0);
            if (h.isValid()) h->warmUp();
        }
        std::mt19937 rng(5);
        const int64_t before = bytesReadSoFar();
        int spans = 0;
        for (int i = 0; i < 1000; ++i) {
            const int start = int(rng() % 3000);
            const TimeCode tin(false, 0, start / 60, start % 60, 0);
            const TimeCode tout(false, 0, (start + 2) / 60, (start + 2) % 60, 0);
            QKZ_AudSegSrcHndle h = createAudioSegSrc(in, 0, tin, tout, nullptr, 0);
            if (!h.isValid()) continue;
            h->relativeTimeCodes = true;
            if (h->warmUp()) ++spans;
        }
        perSpan = spans ? double(bytesReadSoFar() - before) / spans : 0;
        state.counters["warmed"] = spans;
    }
    state.counters["bytes_per_warmup"] = perSpan;
}

}  // namespace

BENCHMARK(BM_WarmUp_1000Spans)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Copy_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp_Mp2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Copy_AC3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp_AC3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Copy_ProgramStreamAudio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Cp_ProgramStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Recode_256to128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Ffmpeg_256to128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FadeOut_256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Ffmpeg_FadeOut_256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Silence_10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp_Silence_Size)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_Anullsrc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
