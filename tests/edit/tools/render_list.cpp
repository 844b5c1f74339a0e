// render_list LIST OUT.y4m OUT.wav [--size WxH] [--clock audio|video] [--no-video|--no-audio]
//
// A test tool: renders a whole edit decision list through the whole-list picture and sound
// sources as a streaming converter would, pulling pictures and 0.1-second bites in time order.
// With the audio clock (the default) the sound skips the gaps between its frames' stamps and
// the pictures follow it: whenever the skipped time reaches a picture's duration, that many
// pictures are dropped and the time taken back. Writes the pictures as YUV4MPEG2 and the sound
// as a 16-bit stereo WAV file; prints the number of pictures dropped. Exits 0 only when nothing
// was left on the error stack.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "decode/mpeg/audio/PCMBite.h"
#include "edit/edl/EDL.h"
#include "edit/sources/EDLPCMBiteSrc.h"
#include "edit/sources/EDLYbrImgSrc.h"
#include "decode/image/YbrImage.h"
#include "edit/sources/UnaryPCMBiteSrc.h"
#include "kernel/ErrorStack.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: render_list LIST OUT.y4m OUT.wav [--size WxH] [--clock audio|video] [--no-video|--no-audio]\n");
    return 2;
}

// Writes the low 16 bits of v, low byte first, as WAV fields need whatever the byte order of the
// machine; higher bits are masked off.
void put16(std::ofstream& f, uint32_t v) {
    const char b[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
    f.write(b, 2);
}
// Low half first, so that the four bytes together are little-endian too: 0x00010002 goes out as 02
// 00 01 00.
void put32(std::ofstream& f, uint32_t v) {
    put16(f, v & 0xFFFF);
    put16(f, v >> 16);
}

// Writes the 44 bytes in front of the sound. samples counts per channel, and a sample of both
// channels takes 4 bytes. The sizes are never patched afterwards, so the caller must write exactly
// this many samples: 48000 of them announce 192000 bytes of data.
void writeWavHeader(std::ofstream& f, uint32_t rate, uint32_t samples) {
    const uint32_t data = samples * 4;
    f.write("RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 header bytes remain, plus the
    // data.
    put32(f, 36 + data);
    f.write("WAVEfmt ", 8);
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, rate);
    put32(f, rate * 4);
    put16(f, 4);
    put16(f, 16);
    f.write("data", 4);
    put32(f, data);
}

// The visible area of the picture, each plane through its own stride; black when null.
void writePicture(std::ofstream& f, const QKZ_YbrImage* p, int w, int h, int chroma) {
    // Odd sizes round up, so a 4:2:0 picture of 35x35 has chroma planes of 18x18. These sizes must
    // agree with the colour space named in the stream header, since a frame carries no size of its
    // own.
    const int cw = chroma == 3 ? w : (w + 1) / 2;
    const int ch = chroma == 1 ? (h + 1) / 2 : h;
    f.write("FRAME\n", 6);
    // One buffer serves all three planes, because cw is never larger than w.
    std::vector<char> row(size_t(std::max(w, 1)), 0);
    for (int y = 0; y < h; ++y) {
        if (p && p->yPlane && y < p->height && y < p->codedHeight) {
            const int n = std::min(w, p->codedWidth);
            std::memcpy(row.data(), p->yPlane + size_t(y) * p->codedWidth, size_t(n));
            // The row buffer still holds the previous row, so the part that the picture does not
            // cover must be cleared.
            if (n < w) std::memset(row.data() + n, 0, size_t(w - n));
        } else {
            std::memset(row.data(), 0, size_t(w));
        }
        f.write(row.data(), w);
    }
    for (int plane = 0; plane < 2; ++plane) {
        const uint8_t* src = p ? (plane == 0 ? p->cbPlane : p->crPlane) : nullptr;
        const int stride = p ? p->chromaWidth() : 0;
        const int rows = p ? p->chromaHeight() : 0;
        for (int y = 0; y < ch; ++y) {
            if (src && y < rows) {
                const int n = std::min(cw, stride);
                std::memcpy(row.data(), src + size_t(y) * stride, size_t(n));
                // 128 is the neutral chroma level; zero here would tint the uncovered area.
                if (n < cw) std::memset(row.data() + n, 128, size_t(cw - n));
            } else {
                std::memset(row.data(), 128, size_t(cw));
            }
            f.write(row.data(), cw);
        }
    }
}

}  // namespace

// Returns 2 for a bad command line and 1 when loading, checking, opening or rendering fails.
int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string listName = argv[1], y4mName = argv[2], wavName = argv[3];
    int reqW = -1, reqH = -1;
    bool audioClock = true, video = true, audio = true;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &reqW, &reqH) != 2 || reqW < 1 || reqH < 1 || reqW > 8192 || reqH > 8192)
                return usage();
        } else if (a == "--clock" && i + 1 < argc) {
            const std::string c = argv[++i];
            if (c != "audio" && c != "video") return usage();
            audioClock = c == "audio";
        } else if (a == "--no-video") {
            video = false;
        } else if (a == "--no-audio") {
            audio = false;
        } else {
            return usage();
        }
    }

    QKZ_EDL list(false, false);
    {
        std::ifstream in(listName, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "render_list: cannot open %s\n", listName.c_str());
            return 1;
        }
        if (!list.load(in)) {
            qkzErrors().popAndPrint(std::cerr);
            return 1;
        }
    }
    std::string message;
    if (!list.isConsistent(message)) {
        std::fprintf(stderr, "render_list: %s\n", message.c_str());
        qkzErrors().popAndPrint(std::cerr);
        return 1;
    }
    // These steps work on the list itself and must come before addEntries, so that both sources
    // are built from the same finished list.
    list.adjustRecordTimes();
    list.insertBlankEntries();
    list.mergeContiguousCuts();

    QKZ_EDLYbrImgSrcHndle pictures = createEDLYbrImgSrc();
    QKZ_EDLPCMBiteSrcHndle sound = createEDLPCMBiteSrc(0.1);
    if (!pictures.isValid() || !sound.isValid()) return 1;
    pictures.edlSrc()->addEntries(list);
    // Without --size reqW is still -1, and the size is left to the picture source.
    if (reqW > 0) pictures.edlSrc()->setOutputSize(reqW, reqH);
    sound.edlSrc()->continuousAudio = audioClock;
    sound.edlSrc()->addEntries(list);

    const qkz_snd::ExactRate rate = qkz_snd::exactRate(list.getFrameRate());
    const int64_t frames = video ? pictures.edlSrc()->getNumFrames() : 0;
    const int w = pictures.edlSrc()->getWidth(), h = pictures.edlSrc()->getHeight();
    const int chroma = pictures.edlSrc()->getChromaFormat();
    const int64_t bites = audio ? sound.edlSrc()->getNumBites() : 0;
    const int spb = sound.edlSrc()->getSamplesPerBite();
    const int sampleRate = static_cast<int>(sound.edlSrc()->getSampleRate());
    // The exact, possibly fractional, number of bites gives the sound's true length: 12.5 bites of
    // 4800 samples make 60000 samples, so the thirteenth bite is written only by half.
    const int64_t totalSamples = audio ? std::llround(sound.edlSrc()->getNumBitesExact() * spb) : 0;

    std::ofstream y4m(y4mName, std::ios::binary);
    std::ofstream wav(wavName, std::ios::binary);
    if (!y4m || !wav) {
        std::fprintf(stderr, "render_list: cannot write the outputs\n");
        return 1;
    }
    if (video && w > 0 && h > 0) {
        // A rate without an exact fraction is written in thousandths: 12.5 becomes 12500:1000.
        const int64_t num = rate.num > 0 ? rate.num : std::llround(rate.rate * 1000.0);
        const int64_t den = rate.num > 0 ? rate.den : 1000;
        const char* cs = chroma == 3 ? "C444" : chroma == 2 ? "C422" : "C420mpeg2";
        y4m << "YUV4MPEG2 W" << w << " H" << h << " F" << num << ":" << den << " Ip A1:1 " << cs << "\n";
    }
    writeWavHeader(wav, uint32_t(std::max(sampleRate, 1)), uint32_t(totalSamples));

    // In time order: the next bite goes first when it starts no later than the next picture.
    const double frameTicks = qkz_snd::framesToTicks(1000000, rate) / 1000000.0;
    // frameTicks keeps its fraction so that picture times do not drift over a long list; at
    // 24000/1001 pictures per second it is 3753.75, and this rounded value, 3754, serves only as
    // the threshold for dropping.
    const int64_t frameTicksWhole = std::llround(frameTicks);
    int64_t v = 0, b = 0, written = 0, dropped = 0;
    std::vector<char> pcm;
    const bool pictureOut = video && w > 0 && h > 0;
    while ((pictureOut && v < frames) || b < bites) {
        // 1e300 marks a stream that has ended, so the other one is always chosen until it ends
        // too.
        const double vt = pictureOut && v < frames ? double(v) * frameTicks : 1e300;
        // Bite times are in 90 kHz ticks like the picture times. At 48 kHz and 4800 samples per
        // bite, bite 3 starts at 27000, so at 25 pictures per second it falls between picture 7
        // (25200) and picture 8 (28800).
        const double bt = b < bites ? double(b) * spb * 90000.0 / std::max(sampleRate, 1) : 1e300;
        if (bt <= vt) {
            QKZ_PCMBite* bite = sound.edlSrc()->getPCMBite(int(b));
            // Cuts the last bite to what the header announced.
            const int64_t n = std::min<int64_t>(spb, totalSamples - written);
            // Starts as silence, so a null bite still takes up its full time and the length stays
            // as announced.
            pcm.assign(size_t(std::max<int64_t>(n, 0)) * 4, 0);
            for (int64_t k = 0; bite && k < n; ++k) {
                const int16_t l = bite->channelSamples[0][k], r = bite->channelSamples[1][k];
                pcm[size_t(k) * 4 + 0] = char(l & 0xFF);
                pcm[size_t(k) * 4 + 1] = char((l >> 8) & 0xFF);
                pcm[size_t(k) * 4 + 2] = char(r & 0xFF);
                pcm[size_t(k) * 4 + 3] = char((r >> 8) & 0xFF);
            }
            wav.write(pcm.data(), std::streamsize(pcm.size()));
            written += std::max<int64_t>(n, 0);
            ++b;
            // The sound skipped time: drop pictures worth it and take it back.
            if (audioClock && pictureOut && frameTicksWhole > 0 && sound.edlSrc()->skippedTicks >= frameTicksWhole) {
                // Only whole pictures are taken back and the remainder waits for later gaps: at
                // 3600 ticks per picture, 10000 skipped ticks drop 2 pictures and leave 2800.
                const int64_t n2 = std::llround(std::floor(double(sound.edlSrc()->skippedTicks) / frameTicks));
                // Near the end fewer pictures may be left than the skipped time is worth; v must
                // not pass frames.
                const int64_t drop = std::min(n2, frames - v);
                v += drop;
                dropped += drop;
                sound.edlSrc()->skippedTicks -= std::llround(double(n2) * frameTicks);
            }
        } else {
            // A null image is written as a black picture, so the frame still takes its place in
            // the output.
            writePicture(y4m, pictures.edlSrc()->getImage(int(v)), w, h, chroma);
            ++v;
        }
    }
    std::printf("frames dropped: %" PRId64 "\n", dropped);
    // A record left by either source fails the run even though both files were written to the end.
    if (!qkzErrors().empty()) {
        qkzErrors().popAndPrint(std::cerr);
        return 1;
    }
    return 0;
}
