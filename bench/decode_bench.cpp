// Decoding speed: every picture of a 20-second 720x576 4:2:0 8 Mbit/s interlaced elementary
// stream parsed and reconstructed on one thread, nothing written, with the SIMD kernels and
// with the portable ones. The stream is made once by ffmpeg beside the fixtures
// (bench_sd.m2v). bench/decode_speed.sh times the same work as whole commands beside ffmpeg
// and mpeg2dec; for that, `decode_bench --decode FILE [--portable]` decodes an elementary stream
// once and `decode_bench --decode-container FILE [--portable] [--checksum]` a program or
// transport stream's video, read through the container as the frame decoder reads it (with
// --checksum it prints the pictures' count and a checksum of their visible samples in display
// order, which a change to the decoder must leave as it was).
//
// The same stream in a transport stream (bench_sd.ts, ffmpeg's remux) decoded straight from
// the container's video bit stream, as the frame decoder reads it, beside ffmpeg
// (-threads 1) and mpeg2dec (-t PID) decoding the same file as whole commands in the same run.
#include "bench_support.h"
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/CpuCaps.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<uint8_t> readFile(const std::string& path) { return qkz_bench::readAll<uint8_t>(path); }

std::string benchStream() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    std::string path = std::string(dir ? dir : ".") + "/bench_sd.m2v";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        std::string tmp = path + ".tmp.m2v";
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 "
                          "-c:v mpeg2video -b:v 8M -maxrate 9M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme "
                          "-top 1 -f mpeg2video '" + tmp + "' && mv '" + tmp + "' '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return path;
}

std::string benchTsStream() {
    const std::string es = benchStream();
    if (es.empty()) return es;
    const std::string path = es.substr(0, es.size() - 4) + ".ts";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        std::string tmp = path + ".tmp.ts";
        std::string cmd = "ffmpeg -nostdin -v error -y -fflags +genpts -r 25 -i '" + es + "' -c copy -f mpegts '" + tmp +
                          "' && mv '" + tmp + "' '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return std::string();
    }
    return path;
}

// A 64-bit checksum of decoded pictures in display order: each picture's visible area as
// planar bytes (Y, Cb, Cr), eight bytes at a time (the tail byte by byte) in an FNV-1a walk.
// Two builds that decode the same pictures print the same value.
struct PictureChecksum {
    uint64_t value = 14695981039346656037ull;
    std::vector<uint8_t> visible;

    void add(const QKZ_YbrImage& image) {
        visible.clear();
        vantro::test::appendVisible(image, visible);
        const size_t words = visible.size() / 8;
        for (size_t i = 0; i < words; ++i) {
            uint64_t w;
            std::memcpy(&w, visible.data() + 8 * i, 8);
            value = (value ^ w) * 1099511628211ull;
        }
        for (size_t i = words * 8; i < visible.size(); ++i) value = (value ^ visible[i]) * 1099511628211ull;
    }
};

// The video of a program or transport stream decoded from the container; with a checksum, every
// picture goes into it.
int decodeContainer(const std::string& path, PictureChecksum* checksum = nullptr) {
    QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
    if (!bs.getRd()) return 0;
    bs.rewind();
    // Pictures drawn without keeping records, as the frame decoder draws them.
    vantro::test::EsDecoder dec;
    dec.drawOnly = true;
    if (!checksum) return dec.run(bs, [](const QKZ_YbrImage&, const QKZ_Picture&) {});
    return dec.run(bs, [checksum](const QKZ_YbrImage& image, const QKZ_Picture&) { checksum->add(image); });
}

int decodeAll(const std::vector<uint8_t>& es) {
    vantro::test::EsDecoder dec;
    dec.drawOnly = true;
    return dec.run(es.data(), es.size(), [](const QKZ_YbrImage&, const QKZ_Picture&) {});
}

void runDecode(benchmark::State& state, int kernelLevel) {
    std::string path = benchStream();
    std::vector<uint8_t> es = readFile(path);
    if (es.empty()) {
        state.SkipWithError("no benchmark stream (ffmpeg failed)");
        return;
    }
    QKZ_KernelLevelOverride level(kernelLevel < 0 ? qkzCpuCaps().kernelLevel : kernelLevel);
    int64_t frames = 0;
    for (auto _ : state) frames += decodeAll(es);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(es.size()) * state.iterations());
}

void BM_DecodeSimd(benchmark::State& state) { runDecode(state, -1); }
void BM_DecodePortable(benchmark::State& state) { runDecode(state, 0); }

BENCHMARK(BM_DecodeSimd)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodePortable)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The transport stream straight from the container, and the peers on the same file.
void BM_DecodeTsSimd(benchmark::State& state) {
    const std::string path = benchTsStream();
    if (path.empty()) {
        state.SkipWithError("no benchmark stream (ffmpeg failed)");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) frames += decodeContainer(path);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// command with the stream's path in place of FILE.
void runCommand(benchmark::State& state, std::string command) {
    const std::string path = benchTsStream();
    if (path.empty()) {
        state.SkipWithError("no benchmark stream (ffmpeg failed)");
        return;
    }
    const std::string full = command.replace(command.find("FILE"), 4, "'" + path + "'") + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(full.c_str()) != 0) {
            state.SkipWithError(("failed: " + full).c_str());
            return;
        }
    }
}

void BM_DecodeTsFfmpeg(benchmark::State& state) { runCommand(state, "ffmpeg -nostdin -v error -threads 1 -i FILE -f null -"); }
// ffmpeg's remux carries the video on PID 0x100.
void BM_DecodeTsMpeg2dec(benchmark::State& state) { runCommand(state, "mpeg2dec -o null -t 0x100 FILE"); }

BENCHMARK(BM_DecodeTsSimd)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeTsFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeTsMpeg2dec)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--decode") == 0) {
        std::vector<uint8_t> es = readFile(argv[2]);
        if (es.empty()) return 1;
        bool portable = argc >= 4 && std::strcmp(argv[3], "--portable") == 0;
        QKZ_KernelLevelOverride level(portable ? 0 : qkzCpuCaps().kernelLevel);
        int n = decodeAll(es);
        std::fprintf(stderr, "%d pictures\n", n);
        return n > 0 ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--decode-container") == 0) {
        bool portable = false, sum = false;
        for (int i = 3; i < argc; ++i) {
            portable = portable || std::strcmp(argv[i], "--portable") == 0;
            sum = sum || std::strcmp(argv[i], "--checksum") == 0;
        }
        QKZ_KernelLevelOverride level(portable ? 0 : qkzCpuCaps().kernelLevel);
        PictureChecksum checksum;
        int n = decodeContainer(argv[2], sum ? &checksum : nullptr);
        std::fprintf(stderr, "%d pictures\n", n);
        if (sum) std::printf("%d pictures checksum %016llx\n", n, static_cast<unsigned long long>(checksum.value));
        return n > 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--stream") == 0) {
        std::string path = benchStream();
        std::printf("%s\n", path.c_str());
        return path.empty() ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
