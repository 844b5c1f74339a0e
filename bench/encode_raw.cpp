// Codes a raw 4:2:0 clip with the video encoder for the benchmark scripts, as the editor codes a
// span (MPEG-2, N = 12, M = 3, 25 Hz, the fast search unless told otherwise), and prints the
// coding time in seconds and the frames per second. Each frame is read from the file when the
// encoder asks for it and each picture written when coded, as a command-line encoder does: the
// program's CPU time is then the coding's, not that of holding the clip in memory.
//   encode_raw RAW WIDTH HEIGHT FRAMES BITRATE OUT.m2v [full] [progressive]
// "full" selects the full search; "progressive" codes the clip as a progressive sequence.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench_support.h"
#include "edit/encoder/VideoEncoder.h"
#include "edit/support/TestYbrImgSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "usage: encode_raw RAW WIDTH HEIGHT FRAMES BITRATE OUT.m2v [full] [progressive]\n";
        return 2;
    }
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), frames = std::atoi(argv[4]);
    const double rate = std::atof(argv[5]);
    bool full = false, progressive = false;
    for (int a = 7; a < argc; ++a) {
        if (std::strcmp(argv[a], "full") == 0) full = true;
        if (std::strcmp(argv[a], "progressive") == 0) progressive = true;
    }
    struct stat st {};
    if (w < 16 || h < 16 || frames < 1 || ::stat(argv[1], &st) != 0 ||
        uint64_t(st.st_size) < uint64_t(vantro::test::rawFrameBytes(w, h, 1)) * uint64_t(frames)) {
        std::cerr << "encode_raw: the clip is shorter than " << frames << " frames of " << w << "x" << h << "\n";
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    QKZ_VideoEncoder e(vantro::test::rawSource(argv[1], w, h, 1, frames));
    e.setBitRate(rate);
    e.setVideoFormat(2);
    e.setFrameRate(25);
    e.setAspectRatio(2);
    e.setFastMotionSearch(!full);
    e.setIPDistance(3);
    e.setGOPSize(12);
    e.setProgressiveSource(progressive, progressive);
    if (e.init() != 0) {
        printErrors(std::cerr);
        return 1;
    }
    FILE* out = std::fopen(argv[6], "wb");
    if (!out) {
        std::cerr << "encode_raw: cannot write " << argv[6] << "\n";
        return 1;
    }
    // One picture's room, its pages touched once by the first pictures and reused after.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(w) * h * 8 + (4 << 20)]);
    const uint32_t room = uint32_t(size_t(w) * h * 8 + (4 << 20));
    bool written = true;
    for (;;) {
        QKZ_MemWtBS wr(buffer.get(), room);
        const int n = e.encodePicture(wr);
        if (n < 0) break;
        written = written && std::fwrite(buffer.get(), 1, size_t(n), out) == size_t(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::fclose(out) != 0 || !written) {
        std::cerr << "encode_raw: cannot write " << argv[6] << "\n";
        return 1;
    }
    std::printf("%.4f %.2f\n", seconds, frames / seconds);
    return 0;
}
