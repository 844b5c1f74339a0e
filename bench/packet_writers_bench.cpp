// Speed of the packet writers: 1 GiB of transport stream (QKZ_TSPacket) and of 2048-byte
// program stream (QKZ_PSPacket) written from units already in memory into a QKZ_RawWtBS on
// /dev/null: 20,000-byte pictures and 576-byte audio frames in the synthetic streams' ratio
// (25 pictures and 41.67 frames a second, so 3 pictures to 5 frames), a PCR with every
// picture (every 40 ms).
// Peers in the same run:
//   - the bound: the same byte count through QKZ_RawWtBS::putBytes in 64 KiB pieces
//     (targets: TS at least 60 % of it, PS at least 75 %);
//   - `ffmpeg -v error -fflags +genpts -r 25 -i big.m2v -c copy -f mpegts -y /dev/null`, timed as
//     a whole command (without the time stamps it generates, ffmpeg's muxer refuses the stream),
//     where big.m2v is pw_v2.m2v repeated to 1 GiB (target: both writers at least 3 times its
//     throughput; its bytes are the video it reads).
#include "edit/mux/PSPacket.h"
#include "edit/mux/PackClock.h"
#include "edit/mux/TSPacket.h"
#include "kernel/RawBS.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;

constexpr int64_t kTotal = int64_t(1) << 30;
constexpr int kPicture = 20000;
constexpr int kFrame = 576;

struct Units {
    std::vector<uint8_t> picture, frame;
    Units() : picture(kPicture), frame(kFrame) {
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 31 + 7);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 17 + 3);
    }
};

const Units& units() {
    static Units u;
    return u;
}

// The writers of one stream and their time stamps; returns the bytes written.
template <class Writer>
int64_t writeStream(QKZ_BSBufferWriter& out, Writer& video, Writer& audio, QKZ_TSPacket* pcrCarrier) {
    const Units& u = units();
    int64_t written = 0, pictures = 0, frames = 0;
    while (written < kTotal) {
        for (int i = 0; i < 3; ++i, ++pictures) {
            int64_t dts = 45000 + pictures * 3600;
            if (pcrCarrier) pcrCarrier->setPCR(dts * 300 - 27000000 / 10);
            written += video.writePTSDTS(out, u.picture.data(), kPicture, dts + 3600, dts);
        }
        for (int i = 0; i < 5; ++i, ++frames) {
            written += audio.writePTS(out, u.frame.data(), kFrame, 48600 + frames * 2160);
        }
    }
    written += video.flush(out) + audio.flush(out);
    return written;
}

void BM_TransportStream(benchmark::State& state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        QKZ_RawWtBS out("/dev/null");
        QKZ_TSPacket video(0x11, 0xE0, 5, kPicture), audio(0x12, 0xC0, 5, kFrame);
        bytes += writeStream(out, video, audio, &video);
    }
    state.SetBytesProcessed(bytes);
}

void BM_ProgramStream(benchmark::State& state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        QKZ_RawWtBS out("/dev/null");
        QKZ_PackClock clock(2, 10080000);
        QKZ_PSPacket video(0xE0, &clock, 2, 1, 2048, 0), audio(0xC0, &clock, 2, 1, 2048, 0);
        bytes += writeStream(out, video, audio, nullptr);
    }
    state.SetBytesProcessed(bytes);
}

void BM_PutBytesBound(benchmark::State& state) {
    std::vector<uint8_t> piece(65536, 0x47);
    int64_t bytes = 0;
    for (auto _ : state) {
        QKZ_RawWtBS out("/dev/null");
        for (int64_t n = 0; n < kTotal; n += int64_t(piece.size())) out.putBytes(piece.data(), int(piece.size()));
        bytes += kTotal;
    }
    state.SetBytesProcessed(bytes);
}

// pw_v2.m2v repeated to 1 GiB, made once beside the fixtures and read into the page cache.
const std::string& bigVideo() {
    static std::string path = [] {
        std::string src = fixtures() + "/pw_v2.m2v", dst = fixtures() + "/pw_big.m2v";
        std::ifstream in(src, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "missing %s (run scripts/bench.sh)\n", src.c_str());
            std::exit(1);
        }
        if (!std::ifstream(dst).good()) {
            const std::vector<char> es = qkz_bench::readAll(src);
            std::ofstream out(dst + ".tmp", std::ios::binary);
            for (int64_t n = 0; n < kTotal; n += int64_t(es.size())) out.write(es.data(), std::streamsize(es.size()));
            out.close();
            std::rename((dst + ".tmp").c_str(), dst.c_str());
        }
        if (std::system(("cat '" + dst + "' > /dev/null").c_str()) != 0) std::exit(1);
        return dst;
    }();
    return path;
}

void BM_FfmpegCopyToTS(benchmark::State& state) {
    const std::string& big = bigVideo();
    std::ifstream in(big, std::ios::binary | std::ios::ate);
    const int64_t size = int64_t(in.tellg());
    // A raw video elementary stream has no time stamps: ffmpeg's muxer needs them generated.
    const std::string cmd = "ffmpeg -nostdin -v error -fflags +genpts -r 25 -i '" + big + "' -c copy -f mpegts -y /dev/null";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

BENCHMARK(BM_TransportStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProgramStream)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PutBytesBound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegCopyToTS)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
