// Speed of the video copy, page-cached, the sources and every output on the same tmpfs
// (/dev/shm/vantro_video_copy_bench), each benchmark timing ours and its peers in the same
// iteration, one after the other (so that the machine's load falls on both alike). Every figure
// comes as wall seconds (`*_s`) and CPU seconds (`*_cpu`: the process's own for ours, the
// children's for a command).
//
// Sources, 1 GiB each, made once with `ffmpeg -stream_loop N -c copy -f vob` (continuous time
// stamps: a byte-for-byte repetition would restart them at every copy, a jump the copy refuses
// inside a span):
//   - bar: cut_bar25.mpg (720x576, 6 Mbit/s CBR, MP2 audio);
//   - s08: vb_long.mpg, the video bit stream's 1 GiB program stream source.
//
// BM_WholeSpan/<source>: the GOP-accurate copy of the whole file into a video elementary stream
// (the pull-loop driver, elementary-stream packetizer) against
//   - `cp` of the source (target: ours at least 0.7 of cp's speed over the same file:
//     `vs_cp` = cp_s / ours_s);
//   - `ffmpeg -v error -ss 0 -to END -i src -map 0:v -c copy -f mpeg2video` over the same span
//     (target: at least 3 times as fast: `vs_ffmpeg` = ff_s / ours_s);
//   - the same units as an MPEG-2 program stream (PS packet writer and scheduler), reported
//     (`ps_s`).
// BM_CostPerCut: a 100-entry list of consecutive 2-GOP spans against one entry with the same
// pictures, the navigator's index loaded; (`list_s` - `one_s`) / 100 = `per_cut_s`, against a
// plain read of 8 MiB of the same file (`read8_s`; target per_cut_s <= read8_s).
// BM_HalfRate: cut_bar25.mpg's 300 pictures requantised from 6 to 3 Mbit/s, in frames/s,
// against `ffmpeg -threads 1 -i src -map 0:v -c:v mpeg2video -b:v 3M -f null -` (target:
// `vs_ffmpeg` = ours_fps / ff_fps >= 1.2).
#include "bench_support.h"
#include "../tests/edit/mux/program_mux_support.h"
#include "../tests/edit/support/VideoRun.h"
#include "edit/mux/PacketizerFactory.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;

using namespace vantro::test;
using namespace qkz_bench;

const std::string kDir = "/dev/shm/vantro_video_copy_bench";
constexpr int64_t kGiB = int64_t(1) << 30;

// The fixture looped to a little over 1 GiB, page-cached.
std::string looped(const std::string& fixture, const std::string& name) {
    std::filesystem::create_directories(kDir);
    const std::string big = kDir + "/" + name + ".mpg";
    if (!std::filesystem::exists(big)) {
        const int64_t one = fileSize(fixtures() + "/" + fixture);
        if (one <= 0) return "";
        const int64_t copies = (kGiB + one - 1) / one;
        sh("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(copies - 1) + " -i '" + fixtures() + "/" +
           fixture + "' -c copy -f vob '" + big + ".tmp' && mv '" + big + ".tmp' '" + big + "'");
    }
    sh("cat '" + big + "' > /dev/null");
    return big;
}

const std::string& source(int which) {
    static const std::string bar = looped("cut_bar25.mpg", "bar");
    static const std::string s08 = looped("vb_long.mpg", "s08");
    return which == 0 ? bar : s08;
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double processCPU() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double childrenCPU() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Timing {
    double wall = 0, cpu = 0;
    Timing& operator+=(const Timing& o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

template <typename F>
Timing timeOurs(F&& f) {
    const double c0 = processCPU();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return {seconds(t0), processCPU() - c0};
}

Timing timeCommand(const std::string& command) {
    const double c0 = childrenCPU();
    const auto t0 = std::chrono::steady_clock::now();
    sh(command + " 2>&1");
    return {seconds(t0), childrenCPU() - c0};
}

// The last frame of a span that reaches past every file here.
constexpr int kPastTheEnd = 100000000;

bool copyWhole(const std::string& src, int32_t format, const std::string& out) {
    auto video = createGOPAccVidSegSrc(src, frameCode(0, 25.0f), frameCode(kPastTheEnd, 25.0f), 0);
    QKZ_VidSegSrcHndle handle = video;
    MuxSettings s;
    QKZ_ErrorMark mark;
    const MuxRunResult r = muxToFile(out, format, handle, QKZ_AudSegSrcHndle(), s,
                                     [](int32_t f, QKZ_RawWtBS* o) { return createPacketizer(f, o); });
    const bool ok = r.ok && !mark.failed();
    mark.discard();
    return ok;
}

void setCounters(benchmark::State& state, const std::vector<std::pair<std::string, double>>& values) {
    for (const auto& [name, v] : values) state.counters[name] = v;
}

void BM_WholeSpan(benchmark::State& state) {
    const std::string& src = source(int(state.range(0)));
    if (src.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    const std::string es = kDir + "/ours.m2v", ps = kDir + "/ours_ps.mpg", cp = kDir + "/cp.mpg",
                      ff = kDir + "/ff.m2v";
    Timing ours, psT, cpT, ffT;
    int64_t esBytes = 0, ffBytes = 0;
    int n = 0;
    bool ok = true;
    for (auto _ : state) {
        ours += timeOurs([&] { ok = copyWhole(src, 2, es) && ok; });
        esBytes = fileSize(es);
        std::remove(es.c_str());
        cpT += timeCommand("cp '" + src + "' '" + cp + "'");
        std::remove(cp.c_str());
        ffT += timeCommand("ffmpeg -nostdin -v error -y -ss 0 -to 100000 -i '" + src +
                           "' -map 0:v -c copy -f mpeg2video '" + ff + "'");
        ffBytes = fileSize(ff);
        std::remove(ff.c_str());
        psT += timeOurs([&] { ok = copyWhole(src, 4, ps) && ok; });
        std::remove(ps.c_str());
        ++n;
        state.SetIterationTime(ours.wall / n);
    }
    if (!ok) state.SkipWithError("the copy failed");
    const double mib = double(fileSize(src)) / double(1 << 20);
    setCounters(state, {{"src_MiB", mib},
                        {"es_MiB", double(esBytes) / double(1 << 20)},
                        {"ff_MiB", double(ffBytes) / double(1 << 20)},
                        {"ours_s", ours.wall / n},
                        {"ours_cpu", ours.cpu / n},
                        {"cp_s", cpT.wall / n},
                        {"cp_cpu", cpT.cpu / n},
                        {"ff_s", ffT.wall / n},
                        {"ff_cpu", ffT.cpu / n},
                        {"ps_s", psT.wall / n},
                        {"ps_cpu", psT.cpu / n},
                        {"vs_cp", cpT.wall / ours.wall},
                        {"vs_ffmpeg", ffT.wall / ours.wall},
                        {"vs_ffmpeg_cpu", ffT.cpu / ours.cpu}});
}

// Entries of `frames` pictures each from `first` on, copied into one elementary stream.
bool copyList(const std::string& src, int first, int entries, int frames) {
    std::vector<QKZ_GOPAccVidSegSrcHndle> handles;
    std::vector<QKZ_VideoSegmentSrc*> list;
    for (int i = 0; i < entries; ++i) {
        handles.push_back(createGOPAccVidSegSrc(src, frameCode(first + i * frames, 25.0f),
                                                frameCode(first + (i + 1) * frames, 25.0f), 0));
        list.push_back(handles.back().get());
    }
    QKZ_ErrorMark mark;
    const VideoRunResult r = runVideoSources(list);
    const bool ok = r.ok && !mark.failed() && !r.stream.empty();
    mark.discard();
    return ok;
}

void BM_CostPerCut(benchmark::State& state) {
    const std::string& src = source(0);
    if (src.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    constexpr int kFirst = 12000, kEntries = 100, kFrames = 24;
    bool ok = copyList(src, kFirst, 1, kFrames);  // loads the index once before the timing
    std::vector<char> buffer(size_t(8) << 20);
    Timing list, one, read8;
    int n = 0;
    for (auto _ : state) {
        list += timeOurs([&] { ok = copyList(src, kFirst, kEntries, kFrames) && ok; });
        one += timeOurs([&] { ok = copyList(src, kFirst, 1, kEntries * kFrames) && ok; });
        read8 += timeOurs([&] {
            const int fd = ::open(src.c_str(), O_RDONLY);
            if (fd < 0) return;
            // From the middle of the file, where the entries lie.
            const off_t at = off_t(fileSize(src) / 2);
            size_t got = 0;
            while (got < buffer.size()) {
                const ssize_t r = ::pread(fd, buffer.data() + got, buffer.size() - got, at + off_t(got));
                if (r <= 0) break;
                got += size_t(r);
            }
            ::close(fd);
            benchmark::DoNotOptimize(buffer.data());
        });
        ++n;
        state.SetIterationTime((list.wall - one.wall) / kEntries / n);
    }
    if (!ok) state.SkipWithError("a copy failed");
    setCounters(state, {{"list_s", list.wall / n},
                        {"list_cpu", list.cpu / n},
                        {"one_s", one.wall / n},
                        {"one_cpu", one.cpu / n},
                        {"per_cut_s", (list.wall - one.wall) / kEntries / n},
                        {"per_cut_cpu", (list.cpu - one.cpu) / kEntries / n},
                        {"read8_s", read8.wall / n},
                        {"read8_cpu", read8.cpu / n}});
}

void BM_HalfRate(benchmark::State& state) {
    const std::string src = fixtures() + "/cut_bar25.mpg";
    if (fileSize(src) <= 0) {
        state.SkipWithError("fixture missing");
        return;
    }
    sh("cat '" + src + "' > /dev/null");
    constexpr int kPictures = 300;
    constexpr int32_t kRate = 3000000;
    Timing ours, ff;
    int n = 0;
    bool ok = true;
    for (auto _ : state) {
        ours += timeOurs([&] {
            auto seg = createGOPAccVidSegSrc(src, frameCode(0, 25.0f), frameCode(kPastTheEnd, 25.0f), kRate);
            QKZ_ErrorMark mark;
            const VideoRunResult r = runVideoSources({seg.get()}, kRate);
            ok = ok && r.ok && !mark.failed() && seg->requantise;
            mark.discard();
        });
        ff += timeCommand("ffmpeg -nostdin -v error -threads 1 -i '" + src +
                          "' -map 0:v -c:v mpeg2video -b:v 3M -f null -");
        ++n;
        state.SetIterationTime(ours.wall / n);
    }
    if (!ok) state.SkipWithError("the requantising copy failed");
    setCounters(state, {{"ours_fps", kPictures * n / ours.wall},
                        {"ours_cpu_fps", kPictures * n / ours.cpu},
                        {"ff_fps", kPictures * n / ff.wall},
                        {"ff_cpu_fps", kPictures * n / ff.cpu},
                        {"vs_ffmpeg", ff.wall / ours.wall},
                        {"vs_ffmpeg_cpu", ff.cpu / ours.cpu}});
}

BENCHMARK(BM_WholeSpan)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CostPerCut)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalfRate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
