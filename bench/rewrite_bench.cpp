// Rewriting speed, single thread, on the 20-second 720x576 8 Mbit/s stream (bench_sd.m2v,
// made once by ffmpeg beside the fixtures):
//   - parse plus re-quantisation of every picture to half its size, beside ffmpeg transcoding
//     the same stream to 4 Mbit/s (and the parse alone, so the writing's share shows);
//   - all B pictures of one 15-picture group rewritten against new references (decode, motion
//     search, residual, write), beside ffmpeg encoding the same 15 frames from raw video.
// Each runs with the SIMD kernels and with the portable ones; the ffmpeg commands are timed in
// the same run as whole commands.
#include "bench_support.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/pixel/CpuCaps.h"
#include "kernel/BitStream.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<uint8_t> readFile(const std::string& path) { return qkz_bench::readAll<uint8_t>(path); }

// Falls back to the current directory when the variable is not set.
std::string fixtures() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    return dir ? dir : ".";
}

// Returns the path of a cached input, running the command only when the file is absent or empty.
// The quoted output name is appended as the last argument, so the command must end where that name
// belongs. A non-empty file is reused whatever command made it, so after changing a command delete
// the old file. Returns an empty string if the command fails.
std::string make(const std::string& name, const std::string& command) {
    const std::string path = fixtures() + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    // Writing under a temporary name and renaming only on success keeps a half-written file from
    // being taken for a finished one on the next run.
    const std::string tmp = path + ".tmp";
    if (std::system((command + " '" + tmp + "' && mv '" + tmp + "' '" + path + "'").c_str()) != 0) return {};
    return path;
}

// The output format is given explicitly because the file is written under a name ending in .tmp,
// from which ffmpeg could not infer it. 20 seconds at 25 frames/s makes 500 pictures.
std::string benchStream() {
    return make("bench_sd.m2v",
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 -c:v mpeg2video -b:v 8M "
                "-maxrate 9M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme -top 1 -f mpeg2video");
}

// Walks the pictures in stream order; visit(picture, forward, backward) after decoding when
// decode is set.
template <typename Visit>
int walk(const std::vector<uint8_t>& es, bool decode, int limit, Visit visit) {
    QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
    QKZ_Sequence sequence;
    std::unique_ptr<QKZ_YbrImage> older, newer;
    int n = 0;
    QKZ_Picture p;
    for (;;) {
        const int code = bs.nextStartCode();
        if (code < 0 || n >= limit) break;
        if (code == 0xB3) {
            // The start code byte has already been consumed, so it is put back for the header's
            // own read.
            bs.ungetByte(code);
            sequence.read(bs);
            continue;
        }
        // Pictures ahead of the first valid sequence header are passed over, as are all other
        // start codes.
        if (code != 0 || !sequence.valid) continue;
        p.clear();
        bs.ungetByte(code);
        p.read(bs);
        p.setSequence(&sequence);
        if (p.readPictureData(bs) != 0) continue;
        const int type = p.picture_coding_type;
        // For pictures arriving as I0 P3 B1 B2, P3 sees I0 in newer; once P3 is decoded, I0 has
        // moved to older and P3 is newer, so B1 and B2 get I0 forward and P3 backward. Without
        // decode both slots stay empty and visit receives null references.
        const QKZ_YbrImage* fwd = type == 3 ? older.get() : newer.get();
        const QKZ_YbrImage* bwd = type == 3 ? newer.get() : nullptr;
        if (decode) {
            QKZ_YbrImage* img = type == 1 ? p.decodeI() : type == 2 ? p.decodeP(fwd) : p.decodeB(fwd, bwd);
            // A picture that fails to decode is neither visited nor counted towards limit, and
            // leaves the references as they were.
            if (!img) continue;
            if (type != 3) {
                // Moving hands over the image itself, so the fwd pointer taken above from newer
                // stays valid for visit.
                older = std::move(newer);
                newer = std::make_unique<QKZ_YbrImage>(*img, true);
            }
        }
        visit(p, fwd, bwd);
        ++n;
    }
    return n;
}

// A negative level picks the kernel level detected for this CPU; 0 forces the portable kernels.
// The override object must outlive the timing loop.
void requantise(benchmark::State& state, int level) {
    const std::vector<uint8_t> es = readFile(benchStream());
    if (es.empty()) return state.SkipWithError("no stream");
    QKZ_KernelLevelOverride pin(level < 0 ? qkzCpuCaps().kernelLevel : level);
    std::vector<uint8_t> out(4 << 20);
    int64_t frames = 0;
    for (auto _ : state) {
        // Reset for each pass, but shared by all the pictures within it.
        double rate = 0, q = 0;
        frames += walk(es, false, 1 << 30, [&](QKZ_Picture& p, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            // Each picture is written from the start of the same buffer, overwriting the last one,
            // so no allocation for output is timed.
            QKZ_MemWtBS bs(out.data(), uint32_t(out.size()));
            // At 8 Mbit/s and 25 frames/s a picture averages 40000 bytes, hence 20000 for half.
            benchmark::DoNotOptimize(p.write(bs, p.temporal_reference, 20000, rate, q, nullptr, -1, 2));
        });
    }
    // frames already sums all passes, so the rate needs no multiplying by the iteration count.
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The parsing share of requantise: the same walk without the writing.
void parseOnly(benchmark::State& state) {
    const std::vector<uint8_t> es = readFile(benchStream());
    if (es.empty()) return state.SkipWithError("no stream");
    int64_t frames = 0;
    for (auto _ : state)
        frames += walk(es, false, 1 << 30, [&](QKZ_Picture& p, const QKZ_YbrImage*, const QKZ_YbrImage*) {
            benchmark::DoNotOptimize(p.pictureData.count);
        });
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void rewriteGop(benchmark::State& state, int level) {
    const std::vector<uint8_t> es = readFile(benchStream());
    if (es.empty()) return state.SkipWithError("no stream");
    QKZ_KernelLevelOverride pin(level < 0 ? qkzCpuCaps().kernelLevel : level);
    std::vector<uint8_t> out(4 << 20);
    for (auto _ : state) {
        double rate = 0, q = 0;
        walk(es, true, 15, [&](QKZ_Picture& p, const QKZ_YbrImage* fwd, const QKZ_YbrImage* bwd) {
            // The null checks cover B pictures met before two reference pictures have been
            // decoded.
            if (p.picture_coding_type != 3 || !fwd || !bwd) return;
            QKZ_MemWtBS bs(out.data(), uint32_t(out.size()));
            benchmark::DoNotOptimize(
                p.writePictureWithNewRef(bs, 3, p.temporal_reference, 40000, rate, q, fwd, true, bwd, true, -1, 2));
        });
    }
}

void command(benchmark::State& state, const std::string& line) {
    for (auto _ : state)
        if (std::system(line.c_str()) != 0) return state.SkipWithError("command failed");
}

void BM_RequantiseHalfSimd(benchmark::State& s) { requantise(s, -1); }
void BM_RequantiseHalfPortable(benchmark::State& s) { requantise(s, 0); }
void BM_RequantiseParseOnly(benchmark::State& s) { parseOnly(s); }
void BM_FfmpegTranscode4M(benchmark::State& s) {
    // The stream is made, if need be, while this string is built, before the timing loop starts.
    command(s, "ffmpeg -nostdin -v error -threads 1 -i '" + benchStream() + "' -c:v mpeg2video -b:v 4M -f null -");
}
void BM_RewriteGopBSimd(benchmark::State& s) { rewriteGop(s, -1); }
void BM_RewriteGopBPortable(benchmark::State& s) { rewriteGop(s, 0); }
void BM_FfmpegEncode15(benchmark::State& s) {
    const std::string raw = make("bench_sd_15.yuv", "ffmpeg -nostdin -v error -y -i '" + benchStream() +
                                                         "' -frames:v 15 -f rawvideo -pix_fmt yuv420p");
    // Raw video carries no header, so pixel format, size and rate are repeated here and must match
    // the file made above.
    command(s, "ffmpeg -nostdin -v error -threads 1 -f rawvideo -pix_fmt yuv420p -s 720x576 -r 25 -i '" + raw +
                   "' -c:v mpeg2video -g 15 -bf 2 -f null -");
}

BENCHMARK(BM_RequantiseHalfSimd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RequantiseHalfPortable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RequantiseParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegTranscode4M)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RewriteGopBSimd)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RewriteGopBPortable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FfmpegEncode15)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
