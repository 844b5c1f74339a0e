// Re-coding a 10-minute 48 kHz stereo 256 kbit/s Layer II stream in the subband domain, frame
// after frame from memory into memory (read, re-allocate, quantize, write): to 128 kbit/s, and
// at its own rate with a gain of 0.5. The peers encode the same audio in the same run:
// twolame from WAV with its default psychoacoustic model, and ffmpeg from the stream
// (decode and encode, one thread). Targets: at least 3x twolame's speed and 1.5x ffmpeg's.
// The input and its WAV are made once in the fixture folder by ffmpeg from pink noise.
#include "decode/mpeg/audio/AudioLayer.h"
#include "kernel/ErrorStack.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using qkz_bench::fixtures;
using qkz_bench::sizeOf;

// Made by a command writing @T, renamed to path when it succeeds.
std::string made(const std::string& path, int64_t atLeast, std::string command) {
    if (sizeOf(path) >= atLeast) return path;
    const std::string tmp = path + ".tmp" + path.substr(path.rfind('.'));
    command.replace(command.find("@T"), 2, "'" + tmp + "'");
    if (std::system((command + " && mv -f '" + tmp + "' '" + path + "'").c_str()) != 0) return std::string();
    return path;
}

const std::string& input() {
    static const std::string path = made(fixtures() + "/noise600_256.mp2", 19000000,
                                         "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=d=600:c=pink:a=0.3 -ac 2 "
                                         "-c:a mp2 -b:a 256k -f mp2 @T");
    return path;
}

const std::string& inputWav() {
    static const std::string path = input().empty() ? std::string()
                                                    : made(fixtures() + "/noise600_256.wav", 110000000,
                                                           "ffmpeg -nostdin -v error -y -c:a mp2float -i '" + input() +
                                                               "' -c:a pcm_s16le -f wav @T");
    return path;
}

const std::vector<uint8_t>& inputBytes() {
    static const std::vector<uint8_t> bytes = qkz_bench::readAll<uint8_t>(input());
    return bytes;
}

// Re-codes every frame of the stream into out (large enough for the whole output); returns
// the bytes written. Nothing is allocated per frame.
size_t recode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, int rate, double gain) {
    QKZ_MpaFrame frame;
    std::unique_ptr<QKZ_AudioLayer> layer;
    size_t pos = 0, written = 0;
    while (pos + 4 <= in.size()) {
        QKZ_MemRdBS bs(in.data() + pos, uint32_t(in.size() - pos));
        if (frame.read(bs) < 0) break;
        const int length = frame.dataLength();
        if (length <= 0) break;
        if (!layer) layer = QKZ_AudioLayer::create(&frame);
        layer->readSideInfo(bs);
        layer->readMainData(bs);
        if (gain != 1.0) layer->scaleSamples(gain);
        frame.setBitRate(rate);
        const uint32_t size = uint32_t(frame.headerLength() + frame.newDataLength());
        if (written + size > out.size()) break;
        QKZ_MemWtBS w(out.data() + written, size);
        frame.write(w);
        layer->writeSideInfo(w, false);
        layer->writeMainData(w, false);
        w.alignByte();
        written += w.bytesWritten();
        pos += size_t(length);
    }
    return written;
}

void run(benchmark::State& state, int rate, double gain) {
    const std::vector<uint8_t>& in = inputBytes();
    if (in.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::vector<uint8_t> out(in.size() + 4096);
    size_t written = 0;
    for (auto _ : state) {
        written = recode(in, out, rate, gain);
        benchmark::DoNotOptimize(out.data());
    }
    qkzErrors().truncate(0);
    state.counters["out_bytes"] = double(written);
    state.counters["x_realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Recode_To128(benchmark::State& s) { run(s, 128000, 1.0); }
void BM_Recode_Gain05(benchmark::State& s) { run(s, 256000, 0.5); }

void peer(benchmark::State& state, const std::string& path, const std::string& command) {
    if (path.empty()) {
        state.SkipWithError("no input");
        return;
    }
    std::string cmd = command;
    cmd.replace(cmd.find("@F"), 2, "'" + path + "'");
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
    state.counters["x_realtime"] = benchmark::Counter(600.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Twolame_128(benchmark::State& s) { peer(s, inputWav(), "twolame --quiet -b 128 @F /dev/null"); }
void BM_Ffmpeg_mp2_128(benchmark::State& s) {
    peer(s, input(), "ffmpeg -nostdin -v error -threads 1 -i @F -c:a mp2 -b:a 128k -f null -");
}

}  // namespace

BENCHMARK(BM_Recode_To128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Recode_Gain05)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Twolame_128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffmpeg_mp2_128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
