// Parsing speed alone, single thread: every picture of the 20-second 720x576 8 Mbit/s stream
// (bench_sd.m2v, made once by ffmpeg beside the fixtures) read into its macroblock records
// (modes, vectors, dequantised coefficients), nothing decoded or written.
#include "decode/mpeg/Picture.h"
#include "decode/mpeg/Sequence.h"
#include "kernel/BitStream.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Returns the whole stream in memory, or an empty vector when the encode command fails or the file
// cannot be opened, which the caller reports as an error.
std::vector<uint8_t> benchStream() {
    const char* dir = std::getenv("VANTRO_FIXTURES");
    const std::string path = std::string(dir ? dir : ".") + "/bench_sd.m2v";
    struct stat st;
    // A zero-length file counts as absent and is encoded again.
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        // The encode goes to a temporary name, and mv runs only if ffmpeg succeeded, so an
        // interrupted run leaves no partial file under the final name.
        const std::string tmp = path + ".tmp";
        const std::string cmd =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 -c:v mpeg2video -b:v 8M "
            "-maxrate 9M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme -top 1 -f mpeg2video '" +
            tmp + "' && mv '" + tmp + "' '" + path + "'";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_ParsePictures(benchmark::State& state) {
    const std::vector<uint8_t> es = benchStream();
    if (es.empty()) return state.SkipWithError("no stream");
    int64_t frames = 0;
    for (auto _ : state) {
        QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
        QKZ_Sequence sequence;
        QKZ_Picture p;
        for (;;) {
            const int code = bs.nextStartCode();
            if (code < 0) break;
            if (code == 0xB3) {
                // nextStartCode has consumed the code byte, so it is put back for the reader that
                // follows, here and for pictures.
                bs.ungetByte(code);
                sequence.read(bs);
                continue;
            }
            // Code 0 is a picture start. Other codes, and pictures ahead of the first valid
            // sequence header, are passed over.
            if (code != 0 || !sequence.valid) continue;
            p.clear();
            bs.ungetByte(code);
            p.read(bs);
            p.setSequence(&sequence);
            if (p.readPictureData(bs) == 0) ++frames;
            benchmark::DoNotOptimize(p.getMacroblock(0));
        }
    }
    // frames adds up over all iterations, and kIsRate divides it by the elapsed time.
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParsePictures)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
