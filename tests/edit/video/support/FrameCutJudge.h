// Helpers of the frame-accurate cut tests: run a cut through the editor's video half, judge
// outputs with ffmpeg and mpeg2dec, read barcodes and PSNR against ffmpeg's decode of the source.
// Every source frame carries its number as a barcode in the top 16 rows (bit k in the k-th
// 32-pixel cell), so a decoded output names its frames.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../support/Fixtures.h"
#include "../../support/VideoRun.h"
#include "edit/video/FrmAccVidSegSrc.h"
#include "kernel/ErrorStack.h"

namespace vantro::test::framecut {

using Bytes = std::vector<uint8_t>;

inline std::string run(const std::string& command, int* status = nullptr) {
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

inline void writeBytes(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline TimeCode frameCode(int frame, float rate = 25.0f, bool drop = false) {
    TimeCode tc;
    tc.fromFrames(frame, rate, drop);
    return tc;
}

// Raw planar frames of a decode (yuv420p unless asked).
struct Raw {
    int width = 0, height = 0;
    size_t frameSize = 0;
    std::string bytes;
    int frames() const { return frameSize ? int(bytes.size() / frameSize) : 0; }
    const uint8_t* frame(int i) const { return reinterpret_cast<const uint8_t*>(bytes.data()) + size_t(i) * frameSize; }
};

inline Raw decodeRaw(const std::string& path, int width, int height, const std::string& pixFmt = "yuv420p") {
    Raw r;
    r.width = width;
    r.height = height;
    const size_t luma = size_t(width) * size_t(height);
    r.frameSize = pixFmt == "yuv422p" ? luma * 2 : luma * 3 / 2;
    r.bytes = run("ffmpeg -nostdin -v error -i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt " + pixFmt + " - 2>/dev/null");
    return r;
}

inline int barcodeOf(const Raw& r, int i) {
    const uint8_t* f = r.frame(i);
    int n = 0;
    for (int k = 0; 32 * k + 16 < r.width && k < 22; ++k)
        if (f[8 * r.width + 32 * k + 16] >= 128) n |= 1 << k;
    return n;
}

// PSNR of frame a of x against frame b of y over every plane (99 for identical frames).
inline double psnr(const Raw& x, int a, const Raw& y, int b) {
    const uint8_t* p = x.frame(a);
    const uint8_t* q = y.frame(b);
    double se = 0;
    for (size_t i = 0; i < x.frameSize; ++i) {
        const double d = double(p[i]) - double(q[i]);
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(x.frameSize) / se);
}

// The strict decode prints nothing and mpeg2dec decodes the stream; returns ffmpeg's messages.
inline std::string silentDecode(const std::string& path, int* mpeg2decStatus = nullptr) {
    int status = 0;
    std::string errors = run("ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1", &status);
    if (status != 0 && errors.empty()) errors = "ffmpeg status " + std::to_string(status);
    int st = 0;
    run("mpeg2dec -o null '" + path + "' >/dev/null 2>&1", &st);
    if (mpeg2decStatus) *mpeg2decStatus = st;
    return errors;
}

// Frames mpeg2dec decodes (its -v summary is not stable; pgm output counted instead).
inline int mpeg2decFrames(const std::string& path, const std::string& dir) {
    run("cd '" + dir + "' && rm -f mpd*.pgm; mpeg2dec -o pgm '" + path + "' >/dev/null 2>&1");
    const std::string n = run("ls '" + dir + "' | grep -c '\\.pgm$'");
    run("cd '" + dir + "' && rm -f *.pgm");
    return std::atoi(n.c_str());
}

// ffmpeg's "-debug mb_type" grids, one per frame shown, each its rows of three-character cells
// ('I'/'i' intra, 'S' skipped, '>' '<' 'X' predicted).
using Grid = std::vector<std::vector<std::string>>;
inline std::vector<Grid> mbTypeGrids(const std::string& path) {
    const std::string text =
        run("ffmpeg -nostdin -nostats -hide_banner -threads 1 -debug mb_type -i '" + path + "' -f null - 2>&1");
    std::vector<Grid> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tag = line.find("] ");
        if (line.rfind("[mpeg", 0) != 0 || tag == std::string::npos) continue;
        const std::string body = line.substr(tag + 2);
        if (body.rfind("New frame", 0) == 0) {
            frames.emplace_back();
            continue;
        }
        if (frames.empty()) continue;
        std::vector<std::string> row;
        for (size_t i = 0; i + 3 <= body.size(); i += 3) row.push_back(body.substr(i, 3));
        if (!row.empty()) frames.back().push_back(row);
    }
    return frames;
}

// A stream's GOPs in stream order: first frame (pictures before it), closed_gop, broken_link,
// and each picture's bytes (start code to the next unit start).
struct Gop {
    int firstFrame = 0;
    bool closed = false, broken = false;
    std::vector<Bytes> pictures;
};

inline std::vector<Gop> gopsOf(const Bytes& es) {
    std::vector<Gop> out;
    int pictures = 0;
    size_t start = SIZE_MAX;
    auto close = [&](size_t end) {
        if (start != SIZE_MAX && !out.empty())
            out.back().pictures.emplace_back(es.begin() + long(start), es.begin() + long(end));
        start = SIZE_MAX;
    };
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const uint8_t c = es[i + 3];
        if (c != 0x00 && c != 0xB3 && c != 0xB8 && c != 0xB7) continue;
        close(i);
        if (c == 0xB8 && i + 7 < es.size()) {
            Gop g;
            g.firstFrame = pictures;
            g.closed = (es[i + 7] & 0x40) != 0;
            g.broken = (es[i + 7] & 0x20) != 0;
            out.push_back(g);
        }
        if (c == 0x00) {
            start = i;
            ++pictures;
        }
        i += 3;
    }
    close(es.size());
    return out;
}

// Temporal reference and coding type of a picture's bytes.
inline int trOf(const Bytes& p) { return (p[4] << 2) | (p[5] >> 6); }
inline int typeOf(const Bytes& p) { return (p[5] >> 3) & 7; }
inline int vbvDelayOf(const Bytes& p) { return ((p[5] & 7) << 13) | (p[6] << 5) | (p[7] >> 3); }

struct CutResult {
    bool ok = false;
    bool failed = false;  // records were pushed
    std::string errors;    // the records' messages, one a line
    std::string warnings;
    Bytes stream;
    std::string types;  // delivered coding types, '1' I, '2' P, '3' B
    std::string kinds;  // beside them: 'c' copied, 'e' of an edited GOP
    std::vector<int> ringFrames;
    std::vector<int> decoderRequests;
    int decoderDecodes = 0;
    int cutState = -1;
};

// Messages of the calling thread's records on a stack, oldest first, one a line.
inline std::string stackText(QKZ_ErrorStack& stack) {
    std::string text;
    for (const QKZ_ErrorRecord& r : stack.threadStack()) text += r.message + " [" + r.className + "/" + r.operation + "]\n";
    return text;
}

// One cut [in, out) of a file through the editor's video half.
inline CutResult cut(const std::string& path, int in, int out, float rate = 25.0f, bool drop = false,
                     const std::function<void(QKZ_FrmAccVidSegSrc&)>& setUp = {}) {
    CutResult r;
    QKZ_ErrorMark mark;
    auto src = createFrmAccVidSegSrc(path, frameCode(in, rate, drop), frameCode(out, rate, drop), 0);
    if (setUp) setUp(*src);
    const auto result = runVideoSources({static_cast<QKZ_VideoSegmentSrc*>(src.get())});
    r.ok = result.ok;
    r.failed = mark.failed();
    r.errors = stackText(qkzErrors());
    r.warnings = stackText(qkzWarnings());
    mark.discard();
    while (!qkzWarnings().empty()) {
        QKZ_ErrorRecord dropped;
        qkzWarnings().pop(dropped);
    }
    r.stream = result.stream;
    r.types = src->deliveredTypes;
    r.kinds = src->deliveredKinds;
    r.ringFrames = src->ringDecodedFrames;
    r.decoderRequests = src->decoderRequests;
    r.decoderDecodes = src->decoderDecodes();
    r.cutState = src->cutState;
    return r;
}

}  // namespace vantro::test::framecut
