// Speed of the GOP-accurate copy of a whole span into a video elementary stream, on 1 GiB of
// cut_bar25.mpg repeated with `ffmpeg -stream_loop N -c copy -f vob`, page-cached, the source
// and every output on the same tmpfs (/dev/shm). Ours: the pull-loop driver over the
// GOP-accurate video source and the elementary-stream packetizer (format 2). Peers timed as
// whole commands in the same run:
//   - `cp` of the source (target: ours at least 70 % of its bytes per second);
//   - `ffmpeg -v error -ss A -to B -i src -map 0:v -c copy -f mpeg2video` over the same span
//     (target: ours at least 3 times its throughput).
// The same units into an MPEG-2 program stream (format 4, video only) are reported beside them.
// Throughputs count the bytes each command wrote. The source is made once and kept in
// /dev/shm/vantro_video_copy_bench; the outputs are removed after each run.
#include "../tests/edit/mux/program_mux_support.h"
#include "edit/mux/PacketizerFactory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace vantro::test;

const std::string kDir = "/dev/shm/vantro_video_copy_bench";

std::string fixtures() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : "build/fixtures";
}

const std::string& bigSource() {
    static const std::string path = [] {
        std::filesystem::create_directories(kDir);
        const std::string big = kDir + "/big.mpg";
        if (!std::filesystem::exists(big)) {
            // 9.3 MB a copy: 116 copies make a little over 1 GiB.
            sh("ffmpeg -nostdin -v error -y -stream_loop 115 -i '" + fixtures() + "/cut_bar25.mpg' -c copy -f vob '" +
               big + ".tmp' && mv '" + big + ".tmp' '" + big + "'");
        }
        sh("cat '" + big + "' > /dev/null");  // page-cached
        return big;
    }();
    return path;
}

int64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : int64_t(n);
}

void ours(benchmark::State& state, int32_t format, const char* name) {
    const std::string out = kDir + "/" + name;
    const std::string& source = bigSource();
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto video = createGOPAccVidSegSrc(source, frameCode(0, 25.0f), frameCode(100000000, 25.0f), 0);
        QKZ_VidSegSrcHndle handle = video;
        MuxSettings s;
        const MuxRunResult r = muxToFile(out, format, handle, QKZ_AudSegSrcHndle(), s,
                                         [](int32_t f, QKZ_RawWtBS* o) { return createPacketizer(f, o); });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r.ok) state.SkipWithError("the copy failed");
        bytes += fileSize(out);
        std::remove(out.c_str());
    }
    state.SetBytesProcessed(bytes);
}

void peer(benchmark::State& state, const std::string& command, const std::string& out) {
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sh(command + " 2>&1");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        bytes += fileSize(out);
        std::remove(out.c_str());
    }
    state.SetBytesProcessed(bytes);
}

void BM_OursElementary(benchmark::State& state) { ours(state, 2, "ours.m2v"); }
void BM_OursProgramStreamVideoOnly(benchmark::State& state) { ours(state, 4, "ours.mpg"); }
void BM_CpSource(benchmark::State& state) {
    peer(state, "cp '" + bigSource() + "' '" + kDir + "/cp.mpg'", kDir + "/cp.mpg");
}
void BM_FfmpegElementary(benchmark::State& state) {
    // The whole span: from the start to beyond the end.
    peer(state,
         "ffmpeg -nostdin -v error -y -ss 0 -to 100000 -i '" + bigSource() +
             "' -map 0:v -c copy -f mpeg2video '" + kDir + "/ff.m2v'",
         kDir + "/ff.m2v");
}

BENCHMARK(BM_OursElementary)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSource)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegElementary)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursProgramStreamVideoOnly)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
