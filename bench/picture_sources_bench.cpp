// Speed of the picture sources on one thread, next to their peers in the same run:
//   BM_PullFigures         every frame of a 20-second 720x576 marker program stream (argument 1:
//                          the interlaced variant) pulled
//                          through a unary source at the stream's own size, in order and in
//                          coding order (M = 3), beside the frame decoder's own
//                          getNextYbrImage(1) loop and ffmpeg -threads 1 decoding the same file
//                          to null (the source layer's cost is the first against the third);
//   BM_Scale352            one 720x576 4:2:0 picture in memory to 352x288, the three planes as
//                          the unary source converts them (argument: frame, fields apart, one
//                          field);
//   BM_Overlay200x100      a 200x100 overlay, transparency 0.5, key on, onto a 720x576 picture;
//   BM_Peer_FfmpegScale    ffmpeg scale=352:288:flags=bilinear per picture: (run - a -vf null
//                          run) / frames on 500 raw 720x576 frames;
//   BM_Peer_FfmpegOverlay  ffmpeg overlay of a 200x100 logo at 50% alpha, per picture likewise.
// The stream and the raw frames are made once into /dev/shm (page-cached). Per-picture costs are
// the counters "ms_per_picture" (wall clock) and "cpu_ms_per_picture" (CPU time, including the
// peer commands' own); the pull figures are frames per CPU second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <time.h>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/Plane.h"
#include "edit/edl/EDLEntry.h"
#include "edit/sources/Overlay.h"
#include "edit/sources/UnaryYbrImgSrc.h"

namespace {

constexpr int kRawFrames = 500;

bool run(const std::string& cmd) {
    if (std::system(cmd.c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

// The 20-second marker stream (the picture-source fixture's recipe, 20 s long), progressive or
// interlaced (field DCT and field prediction, top field first, as the fixture's interlaced variant).
std::string makeMarkerStream(bool interlaced) {
    const std::string p = interlaced ? "/dev/shm/vantro_picture_sources_bench_i.mpg"
                                     : "/dev/shm/vantro_picture_sources_bench.mpg";
    QKZ_IndexNavigator::setIndexFolder("NULL");
    run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i \"nullsrc=s=720x576:r=25,geq=lum='16+7*mod(N\\,32)':"
                    "cb='16+7*mod(floor(N/32)\\,32)':cr=") +
        (interlaced ? "192" : "64") +
        "\" -f lavfi -i "
        "\"aevalsrc=exprs=0.4*sin(2*PI*(300+25*mod(floor(t*25)\\,32))*t):s=48000:c=stereo\" -t 20 "
        "-c:v mpeg2video -b:v 8M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -sc_threshold 1000000000 " +
        (interlaced ? "-flags +ildct+ilme -top 1 " : "") + "-gop_timecode 10:00:00:00 -c:a mp2 -b:a 192k -f vob " + p);
    // One untimed pass, so that the first figure does not carry the process's first touches of
    // its heap.
    QKZ_UnaryYbrImgSrc warmUp(p);
    for (int i = 0; i < warmUp.getNumFrames(); ++i) benchmark::DoNotOptimize(warmUp.getImage(i));
    return p;
}

const std::string& markerStream(bool interlaced) {
    static const std::string progressive = makeMarkerStream(false);
    if (!interlaced) return progressive;
    static const std::string fields = makeMarkerStream(true);
    return fields;
}

const std::string& rawFrames() {
    static const std::string path = [] {
        const std::string p = "/dev/shm/vantro_picture_sources_bench.yuv";
        run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=720x576:r=25 -frames:v " + std::to_string(kRawFrames) +
            " -f rawvideo -pix_fmt yuv420p " + p);
        return p;
    }();
    return path;
}

// The logo of the overlay figures: white with a black right half (the keyed colour), 200x100.
const std::string& logoFile() {
    static const std::string path = [] {
        const std::string p = "/dev/shm/vantro_picture_sources_bench_logo.png";
        run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=white:s=200x100 -vf "
            "drawbox=x=100:y=0:w=100:h=100:color=black:t=fill -frames:v 1 " + p);
        return p;
    }();
    return path;
}

// Wall and CPU seconds; the CPU figure is this thread's plus that of finished child commands
// (all their threads), which the machine's other load disturbs far less than the wall clock.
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

Times timesOf(const std::string& cmd) {
    const Times t0 = Times::now();
    if (!run(cmd)) return {-1, -1};
    return Times::now() - t0;
}

// ---- pulling frames ----------------------------------------------------------------------------

// Every frame through a unary source at the stream's own size, in order or in coding order with
// M = 3 (0, 3, 1, 2, 6, 4, 5 ...).
Times unaryPass(const std::string& file, bool codingOrder, double& frames, bool& passedThrough) {
    QKZ_UnaryYbrImgSrc src(file);
    src.setFieldMode(0);  // interlaced pictures pass through as well
    const int n = src.getNumFrames();
    const Times t0 = Times::now();
    int pulled = 0;
    if (!codingOrder) {
        for (; pulled < n; ++pulled) benchmark::DoNotOptimize(src.getImage(pulled));
    } else if (n > 0) {
        benchmark::DoNotOptimize(src.getImage(0));
        pulled = 1;
        for (int anchor = 3; anchor - 2 < n; anchor += 3) {
            for (int i : {anchor, anchor - 2, anchor - 1}) {
                if (i >= n) continue;
                benchmark::DoNotOptimize(src.getImage(i));
                ++pulled;
            }
        }
    }
    const Times t = Times::now() - t0;
    frames += pulled;
    passedThrough = passedThrough && src.getOutputPicture() == nullptr;
    return t;
}

// The frame decoder alone, opened as the MPEG source opens it, in a getNextYbrImage(1) loop.
Times decoderPass(const std::string& file, double& frames) {
    QKZ_VidRdBS bs(file, -0xE0);
    QKZ_NavigatorHndle nav = QKZ_Navigator::getVidNavigatorHndle(&bs, 0);
    QKZ_VidBSDecoder dec(&bs, nav, 10);
    const int last = nav.isValid() ? nav.getVidNavigator()->getLastFrame() : -1;
    const Times t0 = Times::now();
    for (int f = 0; f <= last; ++f)
        benchmark::DoNotOptimize((f == 0 ? dec.getYbrImage(0) : dec.getNextYbrImage(1)).image);
    const Times t = Times::now() - t0;
    frames += last + 1;
    return t;
}

// The four ways of pulling the stream's frames, taken in turn (their order rotating from one
// iteration to the next) so that the machine's other load falls on all of them alike. Counters:
// frames per CPU second of each, and the ratios the source layer is held to (pass-through
// against ffmpeg >= 1.0 and against the decoder loop >= 0.95, coding order against in order
// >= 0.9).
void BM_PullFigures(benchmark::State& state) {
    const std::string& file = markerStream(state.range(0) != 0);
    Times spent[4];
    double frames[4] = {0, 0, 0, 0};
    bool passedThrough = true;
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            switch ((turn + k) % 4) {
                case 0:
                    spent[0] += unaryPass(file, false, frames[0], passedThrough);
                    break;
                case 1:
                    spent[1] += unaryPass(file, true, frames[1], passedThrough);
                    break;
                case 2:
                    spent[2] += decoderPass(file, frames[2]);
                    break;
                default:
                    spent[3] += timesOf("ffmpeg -nostdin -v error -threads 1 -i " + file + " -map 0:v -f null -");
                    frames[3] += 500;  // 20 s at 25 frames/s
                    break;
            }
        }
        ++turn;
    }
    if (!passedThrough) state.SkipWithError("pictures did not pass through");
    double fps[4], wallFps[4];
    for (int k = 0; k < 4; ++k) {
        fps[k] = spent[k].cpu > 0 ? frames[k] / spent[k].cpu : 0;
        wallFps[k] = spent[k].wall > 0 ? frames[k] / spent[k].wall : 0;
    }
    state.counters["unary_fps"] = fps[0];
    state.counters["coding_order_fps"] = fps[1];
    state.counters["decoder_fps"] = fps[2];
    state.counters["ffmpeg_fps"] = fps[3];
    state.counters["unary_vs_ffmpeg"] = fps[3] > 0 ? fps[0] / fps[3] : 0;
    state.counters["unary_vs_decoder"] = fps[2] > 0 ? fps[0] / fps[2] : 0;
    state.counters["coding_vs_in_order"] = fps[0] > 0 ? fps[1] / fps[0] : 0;
    state.counters["wall_unary_vs_ffmpeg"] = wallFps[3] > 0 ? wallFps[0] / wallFps[3] : 0;
}
BENCHMARK(BM_PullFigures)->ArgName("interlaced")->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

// ---- converting and drawing in memory ----------------------------------------------------------

void pattern(QKZ_YbrImage& img) {
    uint32_t x = 7;
    for (uint8_t* plane : {img.yPlane, img.cbPlane, img.crPlane}) {
        const int64_t n = plane == img.yPlane ? img.lumaBytes() : img.chromaBytes();
        for (int64_t k = 0; k < n; ++k) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            plane[k] = uint8_t(16 + (x >> 24) % 220);
        }
    }
}

// Argument 0: the frame as a whole; 1: an interlaced picture's fields apart (each field to the
// output's field of the same parity); 2: the top field alone, the other field's rows rebuilt.
void BM_Scale352(benchmark::State& state) {
    QKZ_YbrImage in(720, 576, 720, 576, 1), out(352, 288, 352, 288, 1);
    pattern(in);
    const int mode = static_cast<int>(state.range(0));
    auto plane = [mode](const uint8_t* from, int sw, int sh, uint8_t* to, int dw, int dh) {
        if (mode == 1)
            copyImagePlaneInterlaced(from, sw, sh, 0, sw, to, dw, dh, 0, dw, 1, 1);
        else
            copyImagePlanes(from, sw, sh, 0, sw, to, dw, dh, 0, dw, 1, 1, mode == 2 ? kQkzTopField : kQkzFrame);
    };
    const Times t0 = Times::now();
    for (auto _ : state) {
        plane(in.yPlane, 720, 576, out.yPlane, 352, 288);
        plane(in.cbPlane, 360, 288, out.cbPlane, 176, 144);
        plane(in.crPlane, 360, 288, out.crPlane, 176, 144);
        benchmark::DoNotOptimize(out.yPlane[1000]);
    }
    const Times spent = Times::now() - t0;
    state.counters["ms_per_picture"] = spent.wall * 1e3 / double(state.iterations());
    state.counters["cpu_ms_per_picture"] = spent.cpu * 1e3 / double(state.iterations());
}
BENCHMARK(BM_Scale352)->ArgName("fields")->Arg(0)->Arg(1)->Arg(2);

void BM_Overlay200x100(benchmark::State& state) {
    QKZ_YbrImage base(720, 576, 720, 576, 1), logo(200, 100, 200, 100, 3);
    pattern(base);
    // White on the left, black (the key) on the right, as the ffmpeg peer's logo.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            logo.yPlane[y * 200 + x] = x < 100 ? 235 : 16;
            logo.cbPlane[y * 200 + x] = 128;
            logo.crPlane[y * 200 + x] = 128;
        }
    const QKZ_OverlayInfo info(QKZ_OVERLAY_S, 0.5f, 16, 128, 128);
    const Times t0 = Times::now();
    for (auto _ : state) {
        compositeOverlay(&base, &logo, &info);
        benchmark::DoNotOptimize(base.yPlane[500 * 720 + 360]);
    }
    const Times spent = Times::now() - t0;
    state.counters["ms_per_picture"] = spent.wall * 1e3 / double(state.iterations());
    state.counters["cpu_ms_per_picture"] = spent.cpu * 1e3 / double(state.iterations());
}
BENCHMARK(BM_Overlay200x100);

Times ffmpegFilterTimes(const std::string& inputs, const std::string& filter) {
    return timesOf("ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -f rawvideo -pix_fmt yuv420p -s 720x576 "
                     "-r 25 -i " + rawFrames() + inputs + " " + filter + " -f null -");
}

void peer(benchmark::State& state, const std::string& inputs, const std::string& filter) {
    Times total;
    for (auto _ : state) {
        const Times a = ffmpegFilterTimes(inputs, filter), b = ffmpegFilterTimes("", "-vf null");
        total += a - b;
    }
    const double pictures = double(kRawFrames) * double(state.iterations());
    state.counters["ms_per_picture"] = total.wall / pictures * 1e3;
    state.counters["cpu_ms_per_picture"] = total.cpu / pictures * 1e3;
}

void BM_Peer_FfmpegScale(benchmark::State& state) { peer(state, "", "-vf scale=352:288:flags=bilinear"); }
BENCHMARK(BM_Peer_FfmpegScale)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Peer_FfmpegOverlay(benchmark::State& state) {
    peer(state, " -loop 1 -i " + logoFile(),
         "-filter_complex \"[1:v]format=yuva420p,colorchannelmixer=aa=0.5[l];[0:v][l]overlay=260:476:shortest=1\"");
}
BENCHMARK(BM_Peer_FfmpegOverlay)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
