// Whole streams from ffmpeg and mpeg2enc decoded in stream order and compared with ffmpeg's
// own decoding, on the SIMD and the portable kernels; and the video of every kind of container
// decoded straight from the container's own bit stream.
#include "decode/mpeg/video/DecodeDriver.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/pixel/CpuCaps.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vantro::test::appendVisible;
using vantro::test::EsDecoder;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> runCommand(const std::string& command) {
    std::vector<uint8_t> out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

struct Decoded {
    std::vector<uint8_t> bytes;  // display-order frames, visible area
    std::vector<int> types;      // coding type per frame
    int frameSize = 0;
    int width = 0, height = 0, chroma = 1;
};

Decoded decodeStream(QKZ_RdBS& bs) {
    Decoded d;
    EsDecoder dec;
    int before = qkzErrors().size();
    int warnings = qkzWarnings().size();
    dec.run(bs, [&](const QKZ_YbrImage& img, const QKZ_Picture& pic) {
        size_t start = d.bytes.size();
        appendVisible(img, d.bytes);
        d.frameSize = int(d.bytes.size() - start);
        d.types.push_back(pic.picture_coding_type);
        d.width = img.width;
        d.height = img.height;
        d.chroma = img.chromaFormat;
    });
    EXPECT_TRUE(qkzErrors().sizeAtMost(before)) << "errors while decoding";
    if (!qkzWarnings().sizeAtMost(warnings)) {
        std::string all;
        for (const QKZ_ErrorRecord& r : qkzWarnings().threadStack()) all += r.message + " " + r.detail + "\n";
        ADD_FAILURE() << "warnings while decoding:\n" << all;
    }
    qkzErrors().truncate(before);
    qkzWarnings().truncate(warnings);
    return d;
}

Decoded decodeStream(const std::vector<uint8_t>& es) {
    QKZ_MemRdBS bs(es.data(), uint32_t(es.size()));
    return decodeStream(bs);
}

double psnr(const uint8_t* a, const uint8_t* b, int n) {
    double se = 0;
    for (int i = 0; i < n; ++i) {
        int d = int(a[i]) - int(b[i]);
        se += d * d;
    }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / se);
}

struct Stream {
    const char* name;
    const char* pixfmt;
};

const Stream kStreams[] = {
    {"dec_m1.m1v", "yuv420p"},      {"dec_m1_matrix.m1v", "yuv420p"}, {"dec_m2.m2v", "yuv420p"},
    {"dec_m2_422.m2v", "yuv422p"},  {"dec_m2_dc10.m2v", "yuv420p"},   {"dec_pan.m2v", "yuv420p"},
    {"dec_prog.m2v", "yuv420p"},    {"dec_enc.m2v", "yuv420p"},       {"dec_dualprime.m2v", "yuv420p"},
};

// Worst PSNR of each plane over all frames; -1 when the frame counts differ.
struct Comparison {
    double worst[3] = {99, 99, 99};
    int frames = 0;
};

Comparison compare(const Decoded& d, const std::vector<uint8_t>& ref, bool checkIFrames) {
    Comparison c;
    const int w = d.width, h = d.height;
    const int cw = d.chroma == 3 ? w : (w + 1) / 2;
    const int ch = d.chroma == 1 ? (h + 1) / 2 : h;
    const int sizes[3] = {w * h, cw * ch, cw * ch};
    const size_t fs = size_t(sizes[0] + 2 * sizes[1]);
    c.frames = int(ref.size() / fs);
    EXPECT_EQ(ref.size(), d.bytes.size());
    for (size_t f = 0; f < d.types.size() && (f + 1) * fs <= ref.size(); ++f) {
        size_t off = f * fs;
        for (int p = 0; p < 3; ++p) {
            double v = psnr(d.bytes.data() + off, ref.data() + off, sizes[p]);
            if (v < c.worst[p]) c.worst[p] = v;
            EXPECT_GE(v, 45.0) << "frame " << f << " plane " << p;
            off += size_t(sizes[p]);
        }
        if (checkIFrames && d.types[f] == 1) {
            int maxDiff = 0;
            for (size_t i = f * fs; i < (f + 1) * fs; ++i) maxDiff = std::max(maxDiff, std::abs(int(d.bytes[i]) - int(ref[i])));
            EXPECT_LE(maxDiff, 2) << "I frame " << f;
        }
    }
    return c;
}

class DecodeCorpus : public ::testing::TestWithParam<Stream> {};

TEST_P(DecodeCorpus, EveryFrameMatchesFfmpegAndBothKernelPathsAgree) {
    {
        const Stream& s = GetParam();
        const std::string path = vantro::test::fixturePath(s.name);
        std::vector<uint8_t> es = readFile(path);
        ASSERT_FALSE(es.empty());
        Decoded simd = decodeStream(es);
        const std::string stem = std::string(s.name).substr(0, std::string(s.name).rfind('.'));
        const std::vector<std::string> frames = vantro::test::readFixtureLines(stem + ".frames.txt");
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(std::to_string(simd.types.size()), frames[0].substr(0, frames[0].find(',')));

        std::vector<uint8_t> ref = runCommand("ffmpeg -v error -threads 1 -i '" + path +
                                              "' -fps_mode passthrough -f rawvideo -pix_fmt " + s.pixfmt + " -");
        Comparison ours = compare(simd, ref, true);
        std::printf("%-20s frames %3zu  worst PSNR Y %.2f Cb %.2f Cr %.2f dB\n", s.name, simd.types.size(), ours.worst[0],
                    ours.worst[1], ours.worst[2]);

        Decoded portable;
        {
            QKZ_KernelLevelOverride noSimd(0);
            portable = decodeStream(es);
        }
        EXPECT_TRUE(portable.bytes == simd.bytes) << "portable kernels give other pixels";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeCorpus, ::testing::ValuesIn(kStreams), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (c == '.') c = '_';
    return n;
});

// Containers: the pictures parsed and decoded straight from the container's video bit stream,
// as the frame decoder and the segment sources read them, and from the same bytes read out
// into memory first. Packet boundaries fall inside start codes, slice headers and coefficient
// runs (every 184 bytes or fewer in a transport stream).
const char* const kContainers[] = {
    "ps2.mpg",    // program stream
    "ps1.mpg",    // MPEG-1 system stream
    "vcd.mpg",    // VCD (MPEG-1 video)
    "dvd.vob",    // VOB with a navigation stream
    "two.vob",    // VOB
    "ts.ts",      // transport stream, 188-byte packets
    "ts204r.ts",  // 204-byte packets
    "ts_wrap.ts", // time stamps crossing the wrap
};

class DecodeContainer : public ::testing::TestWithParam<const char*> {};

TEST_P(DecodeContainer, StraightFromTheContainerMatchesFfmpegAndTheElementaryPath) {
    const std::string path = vantro::test::fixturePath(GetParam());
    Decoded direct;
    std::vector<uint8_t> es;
    {
        QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
        ASSERT_TRUE(bs.getRd() != nullptr);
        bs.rewind();
        direct = decodeStream(bs);
        bs.rewind();
        uint8_t chunk[4096];
        for (int n; (n = bs.getBytes(chunk, sizeof chunk)) > 0;) es.insert(es.end(), chunk, chunk + n);
    }
    ASSERT_FALSE(es.empty());
    const Decoded viaMemory = decodeStream(es);
    const std::vector<uint8_t> ref = runCommand("ffmpeg -v error -threads 1 -i '" + path +
                                                "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    ASSERT_FALSE(ref.empty());
    ASSERT_GT(direct.frameSize, 0);
    EXPECT_EQ(direct.bytes.size() / size_t(direct.frameSize), ref.size() / size_t(direct.frameSize));
    Comparison c = compare(direct, ref, false);
    std::printf("%-12s frames %3zu  worst PSNR Y %.2f Cb %.2f Cr %.2f dB\n", GetParam(), direct.types.size(), c.worst[0],
                c.worst[1], c.worst[2]);
    EXPECT_TRUE(direct.bytes == viaMemory.bytes) << "the container path gives other pixels than the same bytes in memory";
}

INSTANTIATE_TEST_SUITE_P(Containers, DecodeContainer, ::testing::ValuesIn(kContainers), [](const auto& info) {
    std::string n = info.param;
    for (char& c : n)
        if (c == '.') c = '_';
    return n;
});

TEST(DecodeBaseline, Mpeg2decAgainstFfmpeg) {
    // For the log only: how far the other open decoder lies from ffmpeg on the same streams.
    for (const char* name : {"dec_m2.m2v", "dec_dualprime.m2v"}) {
        const std::string path = vantro::test::fixturePath(name);
        std::vector<uint8_t> ref = runCommand("ffmpeg -v error -threads 1 -i '" + path +
                                              "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
        // mpeg2dec's pgmpipe output: per frame a P5 header and the planes as one grey image
        // (Y on top, Cb and Cr side by side below).
        std::vector<uint8_t> pgm = runCommand("mpeg2dec -o pgmpipe '" + path + "' 2>/dev/null");
        ASSERT_FALSE(ref.empty());
        const int w = 720, h = 576, fs = w * h * 3 / 2;
        size_t pos = 0;
        double worst = 99;
        int frames = 0;
        while (pos < pgm.size() && size_t(frames + 1) * fs <= ref.size()) {
            int newlines = 0;
            while (pos < pgm.size() && newlines < 3) newlines += pgm[pos++] == '\n';
            if (pos + size_t(w) * (h + h / 2) > pgm.size()) break;
            double v = psnr(pgm.data() + pos, ref.data() + size_t(frames) * fs, w * h);
            worst = std::min(worst, v);
            pos += size_t(w) * (h + h / 2);
            ++frames;
        }
        std::printf("mpeg2dec vs ffmpeg %-18s frames %d worst Y PSNR %.2f dB\n", name, frames, worst);
        EXPECT_GT(frames, 0);
    }
}

}  // namespace
