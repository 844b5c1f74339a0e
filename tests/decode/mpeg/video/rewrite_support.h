// Test aids for picture rewriting: the layout of a video elementary stream (where each
// picture's slices lie), a walker that parses and decodes pictures in stream order, and the
// ffmpeg side of the judging (raw decodes, PSNR).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

namespace vantro::test::rewrite {

using Bytes = std::vector<uint8_t>;

// One picture of an elementary stream: where its header starts, where its first slice
// starts and where its picture data ends (the next start code that is not a slice).
struct EsPicture {
    size_t start = 0, slices = 0, end = 0;
};

inline std::vector<EsPicture> layoutOf(const Bytes& es) {
    std::vector<EsPicture> out;
    EsPicture* open = nullptr;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const int code = es[i + 3];
        const bool slice = code >= 1 && code <= 0xAF;
        if (open && !slice && open->slices) {
            open->end = i;
            open = nullptr;
        }
        if (code == 0) {
            out.push_back({i, 0, 0});
            open = &out.back();
        } else if (slice && open && !open->slices) {
            open->slices = i;
        }
        i += 3;
    }
    if (open) open->end = es.size();
    return out;
}

// Parses every picture in stream order, decodes it against the usual two references and
// calls visit(picture, coded index, forward image, backward image) with the picture decoded.
// The references are copies the walker keeps.
class Walker {
public:
    using Visit = std::function<void(QKZ_Picture&, int, const QKZ_YbrImage*, const QKZ_YbrImage*)>;

    int run(const Bytes& es, const Visit& visit, bool decode = true) {
        QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
        int index = 0;
        for (;;) {
            const int code = bs.nextStartCode();
            if (code < 0) break;
            if (code == 0xB3) {
                bs.ungetByte(code);
                sequence.read(bs);
                continue;
            }
            if (code == 0xB8) {
                gopBase = maxNumber + 1;
                continue;
            }
            if (code != 0x00 || !sequence.valid) continue;
            QKZ_Picture p;
            bs.ungetByte(code);
            p.read(bs);
            p.setSequence(&sequence);
            p.number = gopBase + p.temporal_reference;  // display number
            if (p.number > maxNumber) maxNumber = p.number;
            if (p.readPictureData(bs) != 0) continue;
            const int type = p.picture_coding_type;
            const QKZ_YbrImage* fwd = type == 3 ? older.get() : newer.get();
            const QKZ_YbrImage* bwd = type == 3 ? newer.get() : nullptr;
            if (decode) {
                QKZ_YbrImage* img = type == 1 ? p.decodeI() : type == 2 ? p.decodeP(fwd) : p.decodeB(fwd, bwd);
                if (!img) continue;
                if (type != 3) {
                    older = std::move(newer);
                    newer = std::make_unique<QKZ_YbrImage>(*img, true);
                }
            }
            visit(p, index, fwd, bwd);
            ++index;
        }
        return index;
    }

    QKZ_Sequence sequence;
    std::unique_ptr<QKZ_YbrImage> older, newer;
    int gopBase = 0, maxNumber = -1;
};

// A parsed picture of bytes (one picture: header and slices) decoded against the references.
struct Parsed {
    QKZ_Picture picture;
    QKZ_YbrImage* image = nullptr;
    Parsed(const Bytes& bytes, const QKZ_Sequence& sequence, const QKZ_YbrImage* forward = nullptr,
           const QKZ_YbrImage* backward = nullptr) {
        QKZ_MemRdBS bs(bytes.data(), uint32_t(bytes.size()));
        const int code = bs.nextStartCode();
        EXPECT_EQ(code, 0);
        bs.ungetByte(code);
        picture.read(bs);
        picture.setSequence(&sequence);
        EXPECT_EQ(picture.readPictureData(bs), 0);
        const int type = picture.picture_coding_type;
        image = type == 1 ? picture.decodeI() : type == 2 ? picture.decodeP(forward) : picture.decodeB(forward, backward);
    }
};

// The bytes of a sequence header as written from a sequence.
inline Bytes sequenceBytes(QKZ_Sequence& sequence) {
    Bytes buffer(4096);
    QKZ_MemWtBS bs(buffer.data(), uint32_t(buffer.size()));
    sequence.write(bs);
    bs.alignByte();
    return Bytes(buffer.begin(), buffer.begin() + long(bs.bytesWritten()));
}

// A closed GOP header at time 0.
inline Bytes gopBytes() { return Bytes{0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40}; }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes sequenceEnd() { return Bytes{0, 0, 1, 0xB7}; }

// The most recent error record of this thread.
inline QKZ_ErrorRecord lastError() {
    std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
    return all.empty() ? QKZ_ErrorRecord("", "", "", "", 0, "") : all.back();
}

inline std::string tempFile(const std::string& name, const Bytes& bytes) {
    // Tests run as parallel processes: the process id keeps their files apart.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// ffmpeg's decode of a stream as raw planar frames of the given pixel format.
inline Bytes decodeRaw(const std::string& path, const std::string& pixelFormat = "yuv420p") {
    const std::string s =
        run("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt " + pixelFormat + " - 2>/dev/null");
    return Bytes(s.begin(), s.end());
}

// What ffmpeg reports on a strict decode (empty when clean).
inline std::string strictDecodeErrors(const std::string& path) {
    return run("ffmpeg -nostdin -v error -err_detect explode -i '" + path + "' -f null - 2>&1");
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

// Lowest PSNR over frames of frameBytes (each compared whole), or over the first luma bytes
// of each frame when lumaBytes is given.
inline double worstFramePsnr(const Bytes& a, const Bytes& b, size_t frameBytes, size_t from = 0, size_t length = 0) {
    if (length == 0) length = frameBytes - from;
    double worst = 99.0;
    const size_t frames = std::min(a.size(), b.size()) / frameBytes;
    for (size_t f = 0; f < frames; ++f)
        worst = std::min(worst, psnr(a.data() + f * frameBytes + from, b.data() + f * frameBytes + from, length));
    return frames ? worst : 0.0;
}

// The picture's visible planes as ffmpeg's rawvideo writes them.
inline Bytes visible(const QKZ_YbrImage& img) {
    Bytes out;
    const int w = img.width, h = img.height;
    const int cw = img.chromaFormat == 3 ? w : (w + 1) / 2;
    const int ch = img.chromaFormat == 1 ? (h + 1) / 2 : h;
    const int cs = img.chromaWidth();
    for (int y = 0; y < h; ++y) out.insert(out.end(), img.yPlane + y * img.codedWidth, img.yPlane + y * img.codedWidth + w);
    for (const uint8_t* plane : {img.cbPlane, img.crPlane})
        for (int y = 0; y < ch; ++y) out.insert(out.end(), plane + y * cs, plane + y * cs + cw);
    return out;
}

// ffmpeg's per-macroblock debug grids ("-debug qp" or "-debug mb_type"), one per frame it shows
// (in output order; the last reference it flushes is not shown): each frame is its rows of cells, a cell being a quantiser ("qp") or the
// three-character type ("mb_type": 'S' skipped, 'I'/'i' intra, '>' '<' 'X' predicted).
using Grid = std::vector<std::vector<std::string>>;
inline std::vector<Grid> ffmpegGrids(const std::string& path, const std::string& what) {
    const std::string text =
        run("ffmpeg -nostdin -nostats -hide_banner -threads 1 -debug " + what + " -i '" + path + "' -f null - 2>&1");
    std::vector<Grid> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tag = line.find("] ");
        if (line.rfind("[mpeg", 0) != 0 || tag == std::string::npos) continue;
        std::string body = line.substr(tag + 2);
        if (body.rfind("New frame", 0) == 0) {
            frames.emplace_back();
            continue;
        }
        if (frames.empty()) continue;
        std::vector<std::string> row;
        // Fixed-width cells: two characters per quantiser ("%2d", so neighbours can touch),
        // three per type.
        const size_t width = what == "qp" ? 2 : 3;
        for (size_t i = 0; i < body.size(); i += width) {
            std::string cell = body.substr(i, width);
            if (what == "qp") {
                cell.erase(0, cell.find_first_not_of(' '));
                if (cell.empty() || cell.find_first_not_of("0123456789") != std::string::npos) {
                    row.clear();
                    break;
                }
            }
            row.push_back(cell);
        }
        if (!row.empty()) frames.back().push_back(row);
    }
    return frames;
}

// A memory writer big enough for any picture of the fixtures.
struct Out {
    Bytes buffer = Bytes(8 << 20);
    QKZ_MemWtBS bs{buffer.data(), uint32_t(buffer.size())};
    Bytes take() {
        bs.alignByte();
        return Bytes(buffer.begin(), buffer.begin() + long(bs.bytesWritten()));
    }
};

}  // namespace vantro::test::rewrite
