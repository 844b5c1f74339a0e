// Helpers of the frame decoder tests: a decoder over a file with an index navigator, ffmpeg's
// own decoding of the same file (visible planes in display order, with time stamps and picture
// types from ffprobe), and plane comparisons.
#pragma once

#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/navigate/navigator_support.h"
#include "decode/mpeg/video/DecodeDriver.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fd_test {

using Bytes = std::vector<uint8_t>;

inline Bytes runCommand(const std::string& command) {
    Bytes out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

inline constexpr long long kNoPts = -(1LL << 62);

// ffmpeg's frames of a file in display order, as its decoder gives them.
struct Oracle {
    std::vector<Bytes> frames;      // visible planes
    std::vector<long long> pts;     // kNoPts when absent
    std::string types;              // I, P, B per frame
};

inline Oracle ffmpegFrames(const std::string& path, const char* pixfmt = "yuv420p", int frameSize = 0) {
    Oracle o;
    const Bytes raw = runCommand("ffmpeg -v error -nostdin -i '" + path +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt " + pixfmt + " -");
    const Bytes probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,pts -of csv=p=0 '" +
                                   path + "'");
    std::istringstream in(std::string(probe.begin(), probe.end()));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // "pts,type" or "type" alone when the frame has no time stamp
        const size_t comma = line.find(',');
        long long pts = kNoPts;
        char type = line[0];
        if (comma != std::string::npos && comma > 0) {
            const std::string field = line.substr(0, comma);
            if (field[0] == '-' || (field[0] >= '0' && field[0] <= '9')) pts = std::atoll(field.c_str());
            if (comma + 1 < line.size()) type = line[comma + 1];
        } else if (comma == 0 && line.size() > 1) {
            type = line[1];
        }
        o.pts.push_back(pts);
        o.types += type;
    }
    if (frameSize > 0)
        for (size_t off = 0; off + size_t(frameSize) <= raw.size(); off += size_t(frameSize))
            o.frames.emplace_back(raw.begin() + long(off), raw.begin() + long(off + frameSize));
    return o;
}

inline Bytes visible(const QKZ_YbrImage& img) {
    Bytes out;
    vantro::test::appendVisible(img, out);
    return out;
}

inline int visibleSize(int w, int h, int chroma) {
    const int cw = chroma == 3 ? w : (w + 1) / 2;
    const int ch = chroma == 1 ? (h + 1) / 2 : h;
    return w * h + 2 * cw * ch;
}

// Worst PSNR over the three planes.
inline double worstPsnr(const Bytes& a, const Bytes& b, int w, int h, int chroma) {
    if (a.size() != b.size()) return -1;
    const int cw = chroma == 3 ? w : (w + 1) / 2;
    const int ch = chroma == 1 ? (h + 1) / 2 : h;
    const size_t sizes[3] = {size_t(w) * h, size_t(cw) * ch, size_t(cw) * ch};
    double worst = 99;
    size_t off = 0;
    for (size_t s : sizes) {
        double se = 0;
        for (size_t i = 0; i < s; ++i) {
            const int d = int(a[off + i]) - int(b[off + i]);
            se += d * d;
        }
        off += s;
        const double v = se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(s) / se);
        worst = std::min(worst, v);
    }
    return worst;
}

// A video bit stream, its index navigator and a decoder with the usual pool of 10.
struct Opened {
    nav_test::Opened nav;
    std::unique_ptr<QKZ_VidBSDecoder> dec;
    int lastFrame() const { return nav.nav.getVidNavigator()->getLastFrame(); }
};

inline Opened openDecoder(const std::string& path, int mode = 1, int cacheSize = 10) {
    Opened o;
    o.nav = nav_test::openNav(path, mode);
    o.dec = std::make_unique<QKZ_VidBSDecoder>(o.nav.bs.get(), o.nav.nav, cacheSize);
    return o;
}

}  // namespace fd_test
