// Streaming output speed, whole conversions in one run: the ".wmv" task with the W11 profile
// against ffmpeg's own command producing the same streams, and the conversion loop with the
// recording encoder (no encoding) against the decode of the same pictures through the whole-
// list picture source. The source is bench_sd.m2v wrapped as a program stream with 48 kHz
// MP2 sound (made once next to the fixtures). Release tree only.
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/streaming/RecordingStreamEncoder.h"
#include "app/streaming/WMSdk.h"
#include "app/streaming/WindowsMediaTask.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/ErrorStack.h"

namespace {

using qkz_bench::fixtures;

// The source: 20 s of SD MPEG-2 with a tone, as a program stream; "" when it cannot be made.
const std::string& source() {
    static const std::string path = [] {
        const std::string out = fixtures() + "/bench_sd_a48.mpg";
        if (!std::filesystem::exists(out)) {
            const std::string cmd = "ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -i '" + fixtures() +
                                    "/bench_sd.m2v' -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -map 0:v "
                                    "-map 1:a -c:v copy -c:a mp2 -b:a 192k -f vob '" + out + "'";
            if (std::system(cmd.c_str()) != 0) return std::string();
        }
        return out;
    }();
    return path;
}

// A list of the whole source (its GOP time codes start at 00:00:00:00).
bool loadList(QKZ_EDL& list) {
    std::istringstream in("# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n" + source() +
                          " VA C 00:00:00:00 00:00:20:00\n");
    return list.load(in);
}

std::string home() {
    static const std::string folder = [] {
        const std::string h = std::filesystem::temp_directory_path().string() + "/vantro_bench_home";
        std::filesystem::create_directories(h + "/prx");
        return h;
    }();
    return folder;
}

void convert(benchmark::State& state, bool record) {
    if (source().empty()) {
        state.SkipWithError("cannot make the source");
        return;
    }
    if (record)
        qkz_wm::facadeHooks().encoderFactory = [] { return std::unique_ptr<StreamEncoder>(new RecordingStreamEncoder); };
    QKZ_WmvTaskSettings settings;
    settings.destination = home() + "/out.wmv";
    int frames = 0;
    for (auto _ : state) {
        QKZ_EDL list(false, false);
        if (!loadList(list)) {
            state.SkipWithError("list refused");
            break;
        }
        frames = list.getNumFrames();
        runWindowsMedia(list, home(), settings);
        // The recording form writes no file, so its indexing fails: expected here.
        if (!record && !qkzErrors().empty()) state.SkipWithError("conversion failed");
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    qkz_wm::facadeHooks() = qkz_wm::FacadeHooks{};
    state.counters["fps"] = benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WmvTaskW11(benchmark::State& state) { convert(state, false); }
void BM_WmvLoopRecording(benchmark::State& state) { convert(state, true); }

void BM_FfmpegW11Peer(benchmark::State& state) {
    if (source().empty()) {
        state.SkipWithError("cannot make the source");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -y -threads 1 -i '" + source() +
                            "' -vf scale=320:240 -c:v wmv1 -b:v 320k -c:a wmav2 -b:a 64k -ar 44100 -ac 2 -f asf '" +
                            home() + "/peer.wmv'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    state.counters["fps"] = benchmark::Counter(500.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The decode alone: every picture of the list through the whole-list picture source.
void BM_PictureSourceDecode(benchmark::State& state) {
    int frames = 0;
    for (auto _ : state) {
        QKZ_EDL list(false, false);
        if (!loadList(list)) {
            state.SkipWithError("list refused");
            break;
        }
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
        QKZ_EDLYbrImgSrcHndle pictures = createEDLYbrImgSrc();
        pictures.edlSrc()->addEntries(list);
        frames = pictures.edlSrc()->getNumFrames();
        for (int i = 0; i < frames; ++i) benchmark::DoNotOptimize(pictures.edlSrc()->getImage(i));
        qkzErrors().truncate(0);
    }
    state.counters["fps"] = benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_WmvTaskW11)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FfmpegW11Peer)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WmvLoopRecording)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PictureSourceDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
