// Speed and quality of the video encoder next to ffmpeg's MPEG-2 encoder, in the same run.
//
// Speed: the 50 interlaced 720x576 frames of enc_sd_i.yuv from memory, one thread, intra only
// (N = 1), MPEG-2 at 15 Mbit/s; items per second are frames. Ours at both kernel levels (2 SIMD,
// 0 portable). The peer is libavcodec's mpeg2video (thread_count 1, gop_size 1, no B pictures,
// the same rate and VBV size with rc_min_rate = rc_max_rate) when the bench was built with it,
// otherwise the whole ffmpeg command on a copy of the raw file in /dev/shm.
//
// Quality: enc_sd.yuv at 8, 15 and 25 Mbit/s, N = 1, both encoders; every stream decoded by our
// decoder, mean Y PSNR against the source; ffmpeg's (log bits, PSNR) points interpolated
// linearly at our bits, our mean difference printed as "delta PSNR".
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/pixel/CpuCaps.h"
#include "edit/encoder/VideoEncoder.h"
#include "edit/support/TestYbrImgSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kW = 720, kH = 576, kFrames = 50;

// False, with the run marked skipped, when the clip is shorter than its frames (the fixture
// folder unset or the clip missing): the memory source would read past its end.
bool haveFrames(benchmark::State& state, const Bytes& raw, int w, int h, int frames) {
    if (raw.size() >= size_t(w) * h * 3 / 2 * frames) return true;
    state.SkipWithError("clip missing or short: set VANTRO_FIXTURES to the fixture folder");
    return false;
}

const Bytes& rawFrames(const char* name) {
    static std::vector<std::pair<std::string, Bytes>> cache;
    for (auto& c : cache)
        if (c.first == name) return c.second;
    std::string dir = vantro::test::fixtureDir();
    cache.emplace_back(name, vantro::test::readFile(dir + "/" + name));
    return cache.back().second;
}

Bytes encodeOurs(const Bytes& raw, double rate) {
    QKZ_YbrImgSrcHndle source = vantro::test::memorySource(&raw, kW, kH, 1, kFrames);
    QKZ_VideoEncoder e(source);
    e.setBitRate(rate);
    e.setVideoFormat(2);
    e.setFrameRate(25);
    e.setAspectRatio(2);
    e.setFastMotionSearch(true);
    e.setIPDistance(1);
    e.setGOPSize(1);
    const int warnings = qkzWarnings().size();
    if (e.init() != 0) return {};
    qkzWarnings().truncate(warnings);
    static std::vector<uint8_t> buffer(16 << 20);
    Bytes out;
    out.reserve(size_t(rate / 8 * kFrames / 25) + (1 << 20));
    for (;;) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        const int n = e.encodePicture(w);
        if (n < 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
// Constant rate when the encoder manages it; where it cannot stuff enough ("stuffing too large",
// an easy clip at a high rate) the same rate as a ceiling only. constantRate tells which.
Bytes encodePeerOnce(const Bytes& raw, double rate, bool minRate, bool& failed) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kW;
    c->height = kH;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->bit_rate = int64_t(rate);
    c->rc_max_rate = int64_t(rate);
    c->rc_min_rate = minRate ? int64_t(rate) : 0;
    c->rc_buffer_size = rate > 8000000 ? int(int64_t(rate) / 65536 * 16384) : 112 * 16384;
    c->gop_size = 1;
    c->max_b_frames = 0;
    c->thread_count = 1;
    Bytes out;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    const size_t frameBytes = size_t(kW) * kH * 3 / 2;
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            out.insert(out.end(), p->data, p->data + p->size);
            av_packet_unref(p);
        }
    };
    for (int i = 0; i < kFrames; ++i) {
        av_frame_make_writable(f);
        const uint8_t* src = raw.data() + i * frameBytes;
        for (int y = 0; y < kH; ++y) std::memcpy(f->data[0] + y * f->linesize[0], src + y * kW, kW);
        for (int y = 0; y < kH / 2; ++y) {
            std::memcpy(f->data[1] + y * f->linesize[1], src + kW * kH + y * kW / 2, kW / 2);
            std::memcpy(f->data[2] + y * f->linesize[2], src + kW * kH * 5 / 4 + y * kW / 2, kW / 2);
        }
        f->pts = i;
        if (avcodec_send_frame(c, f) < 0) failed = true;
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

Bytes encodePeer(const Bytes& raw, double rate, bool* constantRate = nullptr) {
    bool failed = false;
    Bytes out = encodePeerOnce(raw, rate, true, failed);
    if (constantRate) *constantRate = !failed;
    if (!failed) return out;
    failed = false;
    return encodePeerOnce(raw, rate, false, failed);
}
#else
// Without libavcodec the peer is the ffmpeg command over a copy of the raw file in /dev/shm.
Bytes encodePeer(const Bytes&, double, bool* = nullptr) { return {}; }
bool copyToShm() {
    static const bool copied =
        std::system(("cp '" + vantro::test::fixtureDir() + "/enc_sd_i.yuv' /dev/shm/vantro_enc_sd_i.yuv").c_str()) == 0;
    return copied;
}
#endif

// Mean Y PSNR of a stream decoded by our decoder against the raw frames.
double meanLumaPsnr(const Bytes& es, const Bytes& raw) {
    Bytes ended = es;
    ended.insert(ended.end(), {0, 0, 1, 0xB7});
    vantro::test::EsDecoder decoder;
    double sum = 0;
    int n = 0;
    decoder.run(ended.data(), ended.size(), [&](const QKZ_YbrImage& img, const QKZ_Picture&) {
        const uint8_t* src = raw.data() + size_t(n) * kW * kH * 3 / 2;
        double err = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double d = double(img.yPlane[y * img.codedWidth + x]) - src[y * kW + x];
                err += d * d;
            }
        sum += err == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * kW * kH / err);
        ++n;
    });
    return n ? sum / n : 0;
}

void BM_Encoder_Ours(benchmark::State& state) {
#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
    av_log_set_level(AV_LOG_FATAL);
#endif
    const Bytes& raw = rawFrames("enc_sd_i.yuv");
    if (!haveFrames(state, raw, kW, kH, kFrames)) return;
    QKZ_KernelLevelOverride level(int(state.range(0)));
    Bytes out;
    for (auto _ : state) out = encodeOurs(raw, 15000000);
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes"] = double(out.size());
    // A 32-bit FNV-1a of the stream (exact in a double; read it from --benchmark_format=json): a
    // speed change must leave it as it was.
    uint32_t hash = 2166136261u;
    for (uint8_t b : out) hash = (hash ^ b) * 16777619u;
    state.counters["fnv32"] = double(hash);
}
BENCHMARK(BM_Encoder_Ours)->Arg(2)->Arg(0)->ArgName("kernelLevel")->Unit(benchmark::kMillisecond)->MinTime(2);

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
void BM_Encoder_Peer_Libavcodec(benchmark::State& state) {
    const Bytes& raw = rawFrames("enc_sd_i.yuv");
    if (!haveFrames(state, raw, kW, kH, kFrames)) return;
    size_t bytes = 0;
    for (auto _ : state) bytes = encodePeer(raw, 15000000).size();
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Encoder_Peer_Libavcodec)->Unit(benchmark::kMillisecond)->MinTime(2);
#else
void BM_Encoder_Peer_FfmpegCommand(benchmark::State& state) {
    if (!copyToShm()) {
        state.SkipWithError("cannot copy enc_sd_i.yuv to /dev/shm");
        return;
    }
    for (auto _ : state) {
        const int rc = std::system(
            "ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i "
            "/dev/shm/vantro_enc_sd_i.yuv -threads 1 -c:v mpeg2video -g 1 -bf 0 -b:v 15M -minrate 15M -maxrate 15M "
            "-bufsize 3735552 -f mpeg2video -y /dev/null");
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Encoder_Peer_FfmpegCommand)->Unit(benchmark::kMillisecond)->MinTime(2);
#endif

// One pass: bits and PSNR of both encoders at the three rates, and our difference at equal bits.
void BM_Encoder_Quality(benchmark::State& state) {
    const Bytes& raw = rawFrames("enc_sd.yuv");
    if (!haveFrames(state, raw, kW, kH, kFrames)) return;
    const double rates[3] = {8e6, 15e6, 25e6};
    double ourBits[3], ourPsnr[3], peerBits[3], peerPsnr[3];
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const Bytes ours = encodeOurs(raw, rates[i]);
            ourBits[i] = double(ours.size()) * 8;
            ourPsnr[i] = meanLumaPsnr(ours, raw);
#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
            bool constantRate = true;
            const Bytes peer = encodePeer(raw, rates[i], &constantRate);
            state.counters["peer_" + std::to_string(int(rates[i] / 1e6)) + "M_cbr"] = constantRate ? 1 : 0;
            peerBits[i] = double(peer.size()) * 8;
            peerPsnr[i] = meanLumaPsnr(peer, raw);
#else
            peerBits[i] = peerPsnr[i] = 0;
#endif
        }
    }
    double delta = 0;
    for (int i = 0; i < 3; ++i) {
        const double x = std::log(ourBits[i]);
        int k = 0;
        while (k < 1 && x > std::log(peerBits[k + 1])) ++k;
        const double x0 = std::log(peerBits[k]), x1 = std::log(peerBits[k + 1]);
        const double at = peerPsnr[k] + (peerPsnr[k + 1] - peerPsnr[k]) * (x - x0) / (x1 - x0);
        delta += ourPsnr[i] - at;
        state.counters["ours_" + std::to_string(int(rates[i] / 1e6)) + "M_dB"] = ourPsnr[i];
        state.counters["peer_" + std::to_string(int(rates[i] / 1e6)) + "M_dB"] = peerPsnr[i];
        state.counters["ours_" + std::to_string(int(rates[i] / 1e6)) + "M_Mbit"] = ourBits[i] * 25 / kFrames / 1e6;
        state.counters["peer_" + std::to_string(int(rates[i] / 1e6)) + "M_Mbit"] = peerBits[i] * 25 / kFrames / 1e6;
    }
    state.counters["delta_PSNR_dB"] = delta / 3;
}
BENCHMARK(BM_Encoder_Quality)->Iterations(1)->Unit(benchmark::kSecond);

// --- Groups of pictures -----------------------------------------------------------------------
//
// N = 12, M = 3, one thread: enc_sd_i (interlaced) and enc_pan (progressive content) as MPEG-2 at
// 6 Mbit/s, enc_sif as MPEG-1 at 1,150,000 bit/s. Ours with the fast (0) or full (1) search at
// kernel level 2 or 0; the peer is libavcodec's mpeg2video / mpeg1video with gop_size 12, two B
// frames, scene detection off, the same constant rate and VBV size, and interlaced DCT and
// motion for the interlaced clip.

struct GopClip {
    const char* file;
    int w, h, frames, format;
    double rate;
    bool interlaced;
};
const GopClip kGopClips[] = {
    {"enc_sd_i.yuv", 720, 576, 50, 2, 6000000, true},
    {"enc_pan.yuv", 720, 576, 30, 2, 6000000, false},
    {"enc_sif.yuv", 352, 288, 250, 1, 1150000, false},
};

Bytes encodeOursGop(const Bytes& raw, const GopClip& g, bool fast, int* vbvBits = nullptr) {
    QKZ_YbrImgSrcHndle source = vantro::test::memorySource(&raw, g.w, g.h, 1, g.frames);
    QKZ_VideoEncoder e(source);
    e.setBitRate(g.rate);
    e.setVideoFormat(g.format);
    e.setFrameRate(25);
    e.setAspectRatio(g.format == 1 ? 1 : 2);
    e.setFastMotionSearch(fast);
    e.setIPDistance(3);
    e.setGOPSize(12);
    const int warnings = qkzWarnings().size();
    if (e.init() != 0) return {};
    qkzWarnings().truncate(warnings);
    if (vbvBits) *vbvBits = e.state().vbvBufferSize * 16384;
    static std::vector<uint8_t> buffer(16 << 20);
    Bytes out;
    out.reserve(size_t(g.rate / 8 * g.frames / 25) + (1 << 20));
    for (;;) {
        QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
        const int n = e.encodePicture(w);
        if (n < 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

void BM_EncoderGop_Ours(benchmark::State& state) {
    const GopClip& g = kGopClips[state.range(0)];
    const Bytes& raw = rawFrames(g.file);
    if (!haveFrames(state, raw, g.w, g.h, g.frames)) return;
    QKZ_KernelLevelOverride level(int(state.range(2)));
    size_t bytes = 0;
    for (auto _ : state) bytes = encodeOursGop(raw, g, state.range(1) == 0).size();
    state.SetItemsProcessed(state.iterations() * g.frames);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncoderGop_Ours)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {2, 0}})
    ->ArgNames({"clip", "fullSearch", "kernelLevel"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

#if defined(VANTRO_BENCH_HAVE_LIBAVCODEC)
Bytes encodePeerGop(const Bytes& raw, const GopClip& g, int vbvBits) {
    const AVCodec* codec = avcodec_find_encoder(g.format == 1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = g.w;
    c->height = g.h;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->bit_rate = int64_t(g.rate);
    c->rc_max_rate = int64_t(g.rate);
    c->rc_min_rate = int64_t(g.rate);
    c->rc_buffer_size = vbvBits;
    c->gop_size = 12;
    c->max_b_frames = 2;
    c->thread_count = 1;
    if (g.interlaced) c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    av_opt_set_int(c, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
    Bytes out;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = g.w;
    f->height = g.h;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    const size_t frameBytes = size_t(g.w) * g.h * 3 / 2;
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            out.insert(out.end(), p->data, p->data + p->size);
            av_packet_unref(p);
        }
    };
    for (int i = 0; i < g.frames; ++i) {
        av_frame_make_writable(f);
        const uint8_t* src = raw.data() + i * frameBytes;
        for (int y = 0; y < g.h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], src + y * g.w, size_t(g.w));
        for (int y = 0; y < g.h / 2; ++y) {
            std::memcpy(f->data[1] + y * f->linesize[1], src + g.w * g.h + y * g.w / 2, size_t(g.w / 2));
            std::memcpy(f->data[2] + y * f->linesize[2], src + g.w * g.h * 5 / 4 + y * g.w / 2, size_t(g.w / 2));
        }
        if (g.interlaced) {
            f->interlaced_frame = 1;
            f->top_field_first = 1;
        }
        f->pts = i;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

void BM_EncoderGop_Peer_Libavcodec(benchmark::State& state) {
    av_log_set_level(AV_LOG_FATAL);
    const GopClip& g = kGopClips[state.range(0)];
    const Bytes& raw = rawFrames(g.file);
    if (!haveFrames(state, raw, g.w, g.h, g.frames)) return;
    int vbvBits = 0;
    encodeOursGop(raw, g, true, &vbvBits);  // the same buffer size as ours
    size_t bytes = 0;
    for (auto _ : state) bytes = encodePeerGop(raw, g, vbvBits).size();
    state.SetItemsProcessed(state.iterations() * g.frames);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncoderGop_Peer_Libavcodec)->DenseRange(0, 2)->ArgName("clip")->Unit(benchmark::kMillisecond)->MinTime(1);
#else
void BM_EncoderGop_Peer_FfmpegCommand(benchmark::State& state) {
    const GopClip& g = kGopClips[state.range(0)];
    const std::string shm = std::string("/dev/shm/vantro_") + g.file;
    if (std::system(("cp '" + vantro::test::fixtureDir() + "/" + g.file + "' " + shm).c_str()) != 0) {
        state.SkipWithError("cannot copy the clip to /dev/shm");
        return;
    }
    const int vbvBits = g.rate > 1500000 ? 112 * 16384 : 20 * 16384;
    const std::string rate = std::to_string(int(g.rate));
    const std::string command = "ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s " +
                                std::to_string(g.w) + "x" + std::to_string(g.h) + " -r 25 -i " + shm +
                                " -threads 1 -c:v " + (g.format == 1 ? "mpeg1video" : "mpeg2video") +
                                " -g 12 -bf 2 -sc_threshold 1000000000" +
                                (g.interlaced ? " -flags +ildct+ilme -top 1" : "") + " -b:v " + rate + " -minrate " +
                                rate + " -maxrate " + rate + " -bufsize " + std::to_string(vbvBits) +
                                " -f null /dev/null";
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations() * g.frames);
}
BENCHMARK(BM_EncoderGop_Peer_FfmpegCommand)->DenseRange(0, 2)->ArgName("clip")->Unit(benchmark::kMillisecond)->MinTime(1);
#endif

// --- The block searches alone ---------------------------------------------------------------
//
// Every macroblock of enc_pan's frame 3 searched in frame 0 (the P-picture step of M = 3: the
// true vector is 12, 6 samples), range 31, raster order: the logarithmic search (0), the seeded
// search with the left and top neighbours' vectors as seeds (1), the full search (2). Items are
// macroblocks; "found" is the share that ends on the true vector.

void BM_BlockSearch(benchmark::State& state) {
    const Bytes& raw = rawFrames("enc_pan.yuv");
    const int w = 720, h = 576;
    if (!haveFrames(state, raw, w, h, 4)) return;
    const uint8_t* ref = raw.data();
    const uint8_t* cur = raw.data() + size_t(3) * w * h * 3 / 2;
    const int mbw = w / 16, mbh = h / 16;
    std::vector<int> vx(size_t(mbw) * mbh), vy(size_t(mbw) * mbh);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (int j = 0, k = 0; j < mbh; ++j) {
            for (int i = 0; i < mbw; ++i, ++k) {
                const uint8_t* block = cur + size_t(16 * j) * w + 16 * i;
                int x2 = 0, y2 = 0;
                if (state.range(0) == 0) {
                    qkz_enc::logarithmicSearch(ref, ref, block, w, 16 * i, 16 * j, 31, 31, 16, w, h, x2, y2);
                } else if (state.range(0) == 1) {
                    int seeds[4], n = 0;
                    if (i > 0) seeds[2 * n] = vx[size_t(k - 1)], seeds[2 * n + 1] = vy[size_t(k - 1)], ++n;
                    if (j > 0) seeds[2 * n] = vx[size_t(k - mbw)], seeds[2 * n + 1] = vy[size_t(k - mbw)], ++n;
                    qkz_enc::seededSearch(ref, ref, block, w, 16 * i, 16 * j, 31, 31, 16, w, h, seeds, n, x2, y2);
                } else {
                    qkz_enc::fullSearch(ref, ref, block, w, 16 * i, 16 * j, 31, 31, 16, w, h, x2, y2);
                }
                vx[size_t(k)] = (x2 >> 1) - 16 * i;
                vy[size_t(k)] = (y2 >> 1) - 16 * j;
                if (x2 - 32 * i == 24 && y2 - 32 * j == 12) ++found;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * mbw * mbh);
    state.counters["found"] = double(found) / (mbw * mbh);
}
BENCHMARK(BM_BlockSearch)->DenseRange(0, 2)->ArgName("search")->Unit(benchmark::kMillisecond)->MinTime(1);

// --- The editor's coded segments -----------------------------------------------------------------
//
// For bench/editor_bench.sh: the pictures an edit codes, read from a raw 4:2:0 file named by
// VANTRO_BENCH_SEGMENTS (720x576 unless VANTRO_BENCH_SEGMENT_SIZE says WxH), coded from memory
// in segments of VANTRO_BENCH_SEGMENT_FRAMES pictures (25 unless set), each by an encoder of its
// own set up as the editor sets up a coded segment of an 8 Mbit/s 25 Hz MPEG-2 source with a
// 229,376-byte buffer: the fast search and the encoder's own N and M. Registered only when the
// file is named.

void BM_EncoderSegments_Ours(benchmark::State& state, std::string path, int w, int h, int perSegment) {
    const Bytes raw = vantro::test::readFile(path);
    const int64_t frameBytes = int64_t(w) * h * 3 / 2;
    const int frames = int(int64_t(raw.size()) / frameBytes);
    if (frames <= 0 || perSegment <= 0) {
        state.SkipWithError("no pictures in the segments' file");
        return;
    }
    static std::vector<uint8_t> buffer(16 << 20);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (int first = 0; first < frames; first += perSegment) {
            const int n = std::min(perSegment, frames - first);
            const uint8_t* from = raw.data() + first * frameBytes;
            auto fill = [from, frameBytes, w, h](int f, QKZ_YbrImage& img) {
                vantro::test::rawToImage(from + f * frameBytes, w, h, img);
            };
            QKZ_VideoEncoder e(QKZ_YbrImgSrcHndle(new vantro::test::FnYbrImgSrc(w, h, 1, n, fill)));
            e.setBitRate(8000000);
            e.setVideoFormat(2);
            e.setFrameRate(25);
            e.setAspectRatio(2);
            e.setFastMotionSearch(true);
            e.setVBVBufferSize(229376);
            const int warnings = qkzWarnings().size();
            if (e.init() != 0) {
                state.SkipWithError("the encoder refused its settings");
                return;
            }
            qkzWarnings().truncate(warnings);
            for (;;) {
                QKZ_MemWtBS wbs(buffer.data(), uint32_t(buffer.size()));
                const int got = e.encodePicture(wbs);
                if (got < 0) break;
                bytes += size_t(got);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["bytes"] = double(bytes);
}
const bool kSegmentsRegistered = [] {
    const char* path = std::getenv("VANTRO_BENCH_SEGMENTS");
    if (!path || !*path) return false;
    int w = 720, h = 576;
    if (const char* size = std::getenv("VANTRO_BENCH_SEGMENT_SIZE")) std::sscanf(size, "%dx%d", &w, &h);
    const char* per = std::getenv("VANTRO_BENCH_SEGMENT_FRAMES");
    benchmark::RegisterBenchmark("BM_EncoderSegments_Ours", BM_EncoderSegments_Ours, std::string(path), w, h,
                                 per ? std::atoi(per) : 25)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return true;
}();

}  // namespace
