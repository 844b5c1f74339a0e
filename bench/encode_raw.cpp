// Codes a raw 4:2:0 clip with the video encoder for the benchmark scripts, as the editor codes a
// span (MPEG-2, N = 12, M = 3, 25 Hz, the fast search unless told otherwise), from memory, and
// prints the coding time in seconds and the frames per second.
//   encode_raw RAW WIDTH HEIGHT FRAMES BITRATE OUT.m2v [full] [progressive]
// "full" selects the full search; "progressive" codes the clip as a progressive sequence.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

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
    const std::vector<uint8_t> raw = qkz_bench::readAll<uint8_t>(argv[1]);
    if (w < 16 || h < 16 || frames < 1 || raw.size() < size_t(w) * h * 3 / 2 * size_t(frames)) {
        std::cerr << "encode_raw: the clip is shorter than " << frames << " frames of " << w << "x" << h << "\n";
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    QKZ_VideoEncoder e(vantro::test::memorySource(&raw, w, h, 1, frames));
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
    std::vector<uint8_t> buffer(size_t(w) * h * 8 + (4 << 20));
    std::vector<uint8_t> out;
    for (;;) {
        QKZ_MemWtBS wr(buffer.data(), uint32_t(buffer.size()));
        const int n = e.encodePicture(wr);
        if (n < 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(argv[6], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    std::printf("%.4f %.2f\n", seconds, frames / seconds);
    return 0;
}
