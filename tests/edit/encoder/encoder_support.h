// Test aids for the video encoder: a configuration, a whole run over a source with the
// reconstructions kept in display order, and the outside judges (ffmpeg, ffprobe, mpeg2dec).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "edit/encoder/VideoEncoder.h"
#include "edit/support/TestYbrImgSrc.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace vantro::test::enc {

using Bytes = std::vector<uint8_t>;

struct Config {
    double bitRate = 4000000;
    int format = 2;        // 1 MPEG-1, 2 MPEG-2
    int chroma = 1;        // 1, 2, 3; 2 is forwarded as the segment source does
    int N = 12, M = 3;
    double frameRate = 25;
    int vbvBytes = 0;      // 0: the encoder's own size
    bool repeatSequenceHeader = true;
    bool fastSearch = true;
    int searchP = 0, searchB = -1;  // 0: the encoder's own ranges
};

inline void configure(QKZ_VideoEncoder& e, const Config& c) {
    e.setBitRate(c.bitRate);
    e.setVideoFormat(c.format);
    e.setFrameRate(c.frameRate);
    e.setAspectRatio(c.format == 1 ? 1 : 2);
    e.setFastMotionSearch(c.fastSearch);
    if (c.searchP > 0) e.setSearchRanges(c.searchP, c.searchB);
    if (c.vbvBytes > 0) e.setVBVBufferSize(c.vbvBytes);
    e.setIPDistance(c.M);
    e.setGOPSize(c.N);
    e.setRepeatSequenceHeader(c.repeatSequenceHeader);
    if (c.chroma != 1) e.setChromaFormat(c.chroma);
}

// A whole run: the stream, its pictures' sizes, and the reconstruction of every display frame
// (visible area, planar, as ffmpeg's rawvideo).
struct EncodedRun {
    Bytes stream;
    std::vector<int> pictureBytes;
    std::vector<Bytes> recon;  // by display number
    int initResult = 0;
    int width = 0, height = 0, chroma = 1;
    QKZ_EncoderState state;  // copied at the end (pointers not to be used)
};

inline Bytes visibleOf(const QKZ_EncoderState& s, const QKZ_EncFrame& f) {
    Bytes out;
    const int w = s.horizontalSize, h = s.verticalSize;
    const int cw = visibleChromaWidth(w, s.chromaFormat), ch = visibleChromaHeight(h, s.chromaFormat);
    for (int y = 0; y < h; ++y) out.insert(out.end(), f.plane[0] + int64_t(y) * s.width, f.plane[0] + int64_t(y) * s.width + w);
    for (int c = 1; c < 3; ++c)
        for (int y = 0; y < ch; ++y)
            out.insert(out.end(), f.plane[c] + int64_t(y) * s.chromaWidth, f.plane[c] + int64_t(y) * s.chromaWidth + cw);
    return out;
}

inline EncodedRun encodeAll(QKZ_YbrImgSrcHndle source, const Config& c, bool keepRecon = true) {
    EncodedRun run;
    QKZ_VideoEncoder e(source);
    configure(e, c);
    run.initResult = e.init();
    if (run.initResult != 0) return run;
    const int frames = source->getNumFrames();
    std::vector<uint8_t> buffer(size_t(std::max<int64_t>(int64_t(4) << 20, int64_t(e.state().width) * e.state().height * 8)));
    QKZ_MemWtBS w(buffer.data(), uint32_t(buffer.size()));
    run.recon.resize(size_t(frames));
    for (;;) {
        w.rewind();
        const int n = e.encodePicture(w);
        if (n < 0) break;
        run.pictureBytes.push_back(n);
        run.stream.insert(run.stream.end(), buffer.begin(), buffer.begin() + n);
        if (keepRecon) run.recon[size_t(e.state().frameNumber)] = visibleOf(e.state(), e.lastReconstruction());
    }
    run.state = e.state();
    run.width = e.state().horizontalSize;
    run.height = e.state().verticalSize;
    run.chroma = e.state().chromaFormat;
    return run;
}

// --- Outside tools -------------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vantro-enc-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "/tmp";
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline void writeBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Runs a shell command; its standard output and exit status.
inline std::string capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The stream with the sequence end code, which shows the last reference picture.
inline Bytes withEndCode(const Bytes& es) {
    Bytes out = es;
    out.insert(out.end(), {0x00, 0x00, 0x01, 0xB7});
    return out;
}

inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Lowest PSNR over every frame and plane between two runs of planar frames.
inline double lowestPsnr(const std::vector<Bytes>& a, const Bytes& b, int w, int h, int chroma) {
    const size_t luma = size_t(w) * h;
    const size_t cplane = size_t(visibleChromaWidth(w, chroma)) * visibleChromaHeight(h, chroma);
    const size_t frame = luma + 2 * cplane;
    double lowest = 99.0;
    for (size_t f = 0; f < a.size(); ++f) {
        if ((f + 1) * frame > b.size() || a[f].size() != frame) return -1;
        const uint8_t* x = a[f].data();
        const uint8_t* y = b.data() + f * frame;
        lowest = std::fmin(lowest, psnr(x, y, luma));
        lowest = std::fmin(lowest, psnr(x + luma, y + luma, cplane));
        lowest = std::fmin(lowest, psnr(x + luma + cplane, y + luma + cplane, cplane));
    }
    return lowest;
}

inline const char* pixFmt(int chroma) { return chroma == 3 ? "yuv444p" : chroma == 2 ? "yuv422p" : "yuv420p"; }

}  // namespace vantro::test::enc
