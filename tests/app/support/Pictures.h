// Judging pictures and streams with tools we did not write: ffmpeg decodes a picture or a
// frame of a stream to RGB for a PSNR, ffprobe reports what a file holds.
#pragma once

#include "app/support/CliHarness.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vantro::test {

// Runs a tool (found on PATH through /usr/bin/env) and gives its result.
inline CliResult runTool(const std::vector<std::string>& args, const std::string& cwd = ".") {
    return runProgram("/usr/bin/env", args, cwd);
}

// The first picture of a file (an image, or frame `frame` of a stream) as packed RGB at
// width x height, decoded and scaled by ffmpeg; empty when ffmpeg fails.
inline std::string rgbOf(const std::string& path, int width, int height, int frame = -1) {
    std::string filter = "scale=" + std::to_string(width) + ":" + std::to_string(height);
    if (frame >= 0) filter = "select=eq(n\\," + std::to_string(frame) + ")," + filter;
    CliResult r = runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf", filter, "-frames:v", "1", "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (r.exitCode != 0 || r.out.size() != static_cast<size_t>(width) * height * 3) return std::string();
    return r.out;
}

// PSNR in dB of two equally sized RGB buffers (99 for identical ones, 0 for a size mismatch).
inline double psnr(const std::string& a, const std::string& b) {
    if (a.empty() || a.size() != b.size()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    if (sum == 0.0) return 99.0;
    double mse = sum / static_cast<double>(a.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// One ffprobe value, such as ("stream=width", "v:0") -> "768"; empty when absent.
inline std::string probe(const std::string& path, const std::string& entry, const std::string& select = "") {
    std::vector<std::string> args{"ffprobe", "-v", "error"};
    if (!select.empty()) {
        args.push_back("-select_streams");
        args.push_back(select);
    }
    args.insert(args.end(), {"-show_entries", entry, "-of", "default=nw=1:nk=1", path});
    CliResult r = runTool(args);
    std::string value = r.out;
    size_t end = value.find('\n');
    if (end != std::string::npos) value.erase(end);
    return value;
}

}  // namespace vantro::test
