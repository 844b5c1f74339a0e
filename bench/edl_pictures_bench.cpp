// The pictures of a whole list against ffmpeg's concat demuxer over the same ranges, timed in the
// same run on one thread: 24 cuts, 1 to 3 seconds long, of a 20-second 720x576 MPEG-2 program
// stream (GOP 12, two B pictures), every picture of the edit pulled through the whole-list
// picture source at the stream's own size, against `ffmpeg -threads 1 -f concat` with inpoint
// and outpoint for each cut, decoding to null. Both have to decode from the GOP before each cut;
// ffmpeg also passes on a few pictures around the cut points (1,305 for the edit's 1,291 here),
// which its figure does not count.
//
// The two runs take turns (the order swapping every iteration) so that the machine's other load
// falls on both alike. Counters: pictures per CPU second of each (the peer's CPU time is that of
// the finished child command, all its threads), the ratio, and the same ratio on the wall clock.
// The stream is made once into /dev/shm (page-cached).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <time.h>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "kernel/TimeCode.h"

namespace {

constexpr int kCuts = 24;

bool run(const std::string& cmd) {
    if (std::system(cmd.c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

const std::string& stream() {
    static const std::string path = [] {
        const std::string p = "/dev/shm/vantro_edl_pictures_bench.mpg";
        QKZ_IndexNavigator::setIndexFolder("NULL");
        run("ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=720x576:r=25,geq=lum='16+7*mod(N\\,32)':"
            "cb='16+7*mod(floor(N/32)\\,32)':cr=64\" -f lavfi -i "
            "\"aevalsrc=exprs=0.4*sin(2*PI*(300+25*mod(floor(t*25)\\,32))*t):s=48000:c=stereo\" -t 20 "
            "-c:v mpeg2video -b:v 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -sc_threshold 1000000000 "
            "-gop_timecode 10:00:00:00 -c:a mp2 -b:a 192k -f vob " + p);
        return p;
    }();
    return path;
}

// The cuts as a list (time codes from the stream's 10:00:00:00) and as a concat script
// (seconds from the stream's start); frames: the edit's picture count.
void makeCuts(std::string& list, std::string& script, int& frames) {
    std::mt19937 rng(24);
    std::ostringstream l, c;
    l << "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    frames = 0;
    for (int k = 0; k < kCuts; ++k) {
        const int len = 25 + int(rng() % 51);
        const int in = int(rng() % uint32_t(500 - len - 1));
        TimeCode a("10:00:00:00"), b("10:00:00:00");
        a.fromFrames(a.toFrames(25.0f) + in, 25.0f, false);
        b.fromFrames(b.toFrames(25.0f) + in + len, 25.0f, false);
        l << stream() << " V C " << a.toString() << " " << b.toString() << "\n";
        char times[64];
        std::snprintf(times, sizeof times, "inpoint %.2f\noutpoint %.2f\n", in / 25.0, (in + len) / 25.0);
        c << "file '" << stream() << "'\n" << times;
        frames += len;
    }
    list = l.str();
    script = c.str();
}

struct Times {
    double wall = 0, cpu = 0;
    static Times now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        rusage r{};
        getrusage(RUSAGE_CHILDREN, &r);
        const double children = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                                double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                double(t.tv_sec) + double(t.tv_nsec) * 1e-9 + children};
    }
    Times operator-(const Times& o) const { return {wall - o.wall, cpu - o.cpu}; }
    Times& operator+=(const Times& o) {
        wall += o.wall;
        cpu += o.cpu;
        return *this;
    }
};

// Every picture of the list through the whole-list source; false when one is missing.
bool pullList(const std::string& text, int frames, Times& spent) {
    const Times t0 = Times::now();
    QKZ_EDL list(false, false);
    std::istringstream in(text);
    if (!list.load(in)) return false;
    QKZ_EDLYbrImgSrcHndle h = createEDLYbrImgSrc();
    h.edlSrc()->addEntries(list);
    if (h.edlSrc()->getNumFrames() != frames) return false;
    for (int i = 0; i < frames; ++i)
        if (!h.edlSrc()->getImage(i)) return false;
    spent += Times::now() - t0;
    return true;
}

void BM_EDLPictures_24Cuts(benchmark::State& state) {
    std::string list, script;
    int frames = 0;
    makeCuts(list, script, frames);
    const std::string scriptPath = "/dev/shm/vantro_edl_pictures_bench.txt";
    std::ofstream(scriptPath) << script;
    const std::string peer =
        "ffmpeg -nostdin -v error -threads 1 -f concat -safe 0 -i " + scriptPath + " -map 0:v -f null -";
    Times ours, theirs;
    double n = 0;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            if ((turn + k) % 2 == 0) {
                if (!pullList(list, frames, ours)) return state.SkipWithError("a picture of the list is missing");
            } else {
                const Times t0 = Times::now();
                if (!run(peer)) return state.SkipWithError("ffmpeg failed");
                theirs += Times::now() - t0;
            }
        }
        n += frames;
        ++turn;
    }
    state.counters["pictures"] = frames;
    state.counters["list_fps"] = ours.cpu > 0 ? n / ours.cpu : 0;
    state.counters["ffmpeg_concat_fps"] = theirs.cpu > 0 ? n / theirs.cpu : 0;
    state.counters["list_vs_ffmpeg"] = ours.cpu > 0 ? theirs.cpu / ours.cpu : 0;
    state.counters["wall_list_vs_ffmpeg"] = ours.wall > 0 ? theirs.wall / ours.wall : 0;
}
BENCHMARK(BM_EDLPictures_24Cuts)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
