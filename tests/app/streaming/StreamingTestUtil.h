// Helpers of the streaming tests: running ffprobe and ffmpeg on an output, pictures and tones to
// feed the encoders, and the measures that judge what comes back.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantro::streaming_test {

// Standard output of a shell command; exit status in status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// ffprobe -show_entries ENTRIES of stream SELECT ("v:0", "a:0") or of the format ("").
inline std::string probe(const std::string& file, const std::string& select, const std::string& entries,
                         bool countFrames = false) {
    std::string cmd = "ffprobe -v error ";
    if (countFrames) cmd += "-count_frames ";
    if (!select.empty()) cmd += "-select_streams " + select + " ";
    cmd += "-show_entries " + entries + " -of default=nw=1:nk=1 '" + file + "' 2>&1";
    return trim(run(cmd));
}

// What a strict decode of the whole file prints (nothing when it is clean).
inline std::string strictDecode(const std::string& file) {
    return trim(run("ffmpeg -nostdin -v error -err_detect explode -i '" + file + "' -f null - 2>&1"));
}

// Every picture of the file as top-down B,G,R (or gray) rows at the stream's own size.
inline std::vector<uint8_t> decodePictures(const std::string& file, const char* pixFmt = "bgr24",
                                           int frames = -1) {
    std::string cmd = "ffmpeg -nostdin -v error -i '" + file + "' ";
    if (frames > 0) cmd += "-frames:v " + std::to_string(frames) + " ";
    cmd += "-fps_mode passthrough -f rawvideo -pix_fmt " + std::string(pixFmt) + " - 2>/dev/null";
    const std::string out = run(cmd);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The file's sound as s16 at its own rate and channels.
inline std::vector<int16_t> decodeSound(const std::string& file, int channels, int rate) {
    const std::string out = run("ffmpeg -nostdin -v error -i '" + file + "' -vn -f s16le -ac " + std::to_string(channels) +
                                " -ar " + std::to_string(rate) + " - 2>/dev/null");
    std::vector<int16_t> s(out.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(uint16_t(uint8_t(out[2 * i])) | uint16_t(uint8_t(out[2 * i + 1])) << 8);
    return s;
}

inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Power of frequency f in samples x[0 .. n) of one channel (stride apart) at rate.
inline double goertzel(const int16_t* x, size_t n, size_t stride, double f, double rate) {
    const double w = 2.0 * M_PI * f / rate, c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = double(x[i * stride]) + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(n * n);
}

// A test picture (colour bars over a gradient, with a moving square) as bottom-up B,G,R.
inline std::vector<uint8_t> testBarsBottomUp(int w, int h, int frame, std::vector<uint8_t>* topDown = nullptr) {
    static const uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                       {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
    std::vector<uint8_t> td(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &td[(size_t(y) * w + x) * 3];
            if (y < h / 2) {
                const int bar = x * 8 / w;
                p[0] = bars[bar][0];
                p[1] = bars[bar][1];
                p[2] = bars[bar][2];
            } else {
                const uint8_t g = uint8_t(16 + (x * 219) / w);
                p[0] = g;
                p[1] = uint8_t(16 + ((y - h / 2) * 219) / (h - h / 2));
                p[2] = uint8_t(235 - g + 16);
            }
            const int sx = (frame * 4) % (w - 32);
            if (x >= sx && x < sx + 32 && y >= h / 2 + 8 && y < h / 2 + 40) p[0] = p[1] = p[2] = 200;
        }
    std::vector<uint8_t> bu(td.size());
    const size_t row = size_t(w) * 3;
    for (int y = 0; y < h; ++y) std::copy_n(&td[size_t(y) * row], row, &bu[size_t(h - 1 - y) * row]);
    if (topDown) *topDown = td;
    return bu;
}

}  // namespace vantro::streaming_test
