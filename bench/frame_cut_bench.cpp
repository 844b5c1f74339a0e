// Cost of frame-accurate cutting: a list of 20 cuts, each with IN and OUT inside GOPs, run
// frame-accurate and GOP-accurate through the editor's video half (one shared rate controller and
// VBV model), at both kernel levels. Cost per cut = (frame-accurate - GOP-accurate) / 20, the
// re-coding of the two cut GOPs of every cut. The peer is ffmpeg re-coding the same pictures
// (bench/frame_cut_speed.sh runs it in the same session and prints the comparison). The stream
// is bench_cut.mpg in VANTRO_FIXTURES (10 minutes, 720x576, 8 Mbit/s, GOPs of 15), which the
// script makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/pixel/CpuCaps.h"
#include "edit/support/VideoRun.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"

namespace {

std::string cutStream() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return std::string(dir ? dir : ".") + "/bench_cut.mpg";
}

// The cut points: IN 7 frames into a GOP, OUT 9 frames into a GOP 8 GOPs later, spread over the
// stream.
std::vector<std::pair<int, int>> cutList() {
    std::vector<std::pair<int, int>> cuts;
    for (int k = 0; k < 20; ++k) {
        const int in = 600 + k * 700 + 7;
        cuts.push_back({in, in + 8 * 15 + 2});
    }
    return cuts;
}

TimeCode code(int frame) {
    TimeCode tc;
    tc.fromFrames(frame, 25.0f, false);
    return tc;
}

bool runList(bool frameAccurate, int& frames, int& decodes) {
    std::vector<QKZ_VidSegSrcHndle> keep;
    std::vector<QKZ_VideoSegmentSrc*> sources;
    std::vector<QKZ_FrmAccVidSegSrc*> frameSources;
    for (const auto& [in, out] : cutList()) {
        if (frameAccurate) {
            auto h = createFrmAccVidSegSrc(cutStream(), code(in), code(out), 0);
            frameSources.push_back(h.get());
            sources.push_back(h.get());
            keep.push_back(h);
        } else {
            auto h = createGOPAccVidSegSrc(cutStream(), code(in), code(out), 0);
            sources.push_back(h.get());
            keep.push_back(h);
        }
    }
    const auto result = vantro::test::runVideoSources(sources);
    frames = 0;
    for (int n : result.unitsPerSource) frames += n;
    decodes = 0;
    for (QKZ_FrmAccVidSegSrc* s : frameSources) decodes += s->picturesDecoded();
    return result.ok;
}

void cutListBench(benchmark::State& state, bool frameAccurate, int level) {
    QKZ_IndexNavigator::setIndexFolder("NULL");
    QKZ_KernelLevelOverride pin(level < 0 ? qkzCpuCaps().kernelLevel : level);
    int frames = 0, decodes = 0;
    for (auto _ : state)
        if (!runList(frameAccurate, frames, decodes)) return state.SkipWithError("cut failed (no bench_cut.mpg?)");
    state.counters["frames"] = frames;
    state.counters["decodes"] = decodes;
    state.counters["s_per_cut"] = benchmark::Counter(20.0, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(cutListBench, gop_accurate_level0, false, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cutListBench, frame_accurate_level0, true, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cutListBench, gop_accurate_level2, false, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cutListBench, frame_accurate_level2, true, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
