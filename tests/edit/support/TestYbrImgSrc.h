// Test picture sources: frames of a raw planar file (as ffmpeg's rawvideo writes them), and
// frames made by a function (flat, noise). The pictures' rows are their coded width apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/image/YbrImage.h"
#include "edit/sources/YbrImgSrc.h"

namespace vantro::test {

class FnYbrImgSrc : public QKZ_YbrImgSrc {
public:
    // fill(frame, image) writes the visible area of the picture.
    using Fill = std::function<void(int, QKZ_YbrImage&)>;

    // paddedHeightTo: 16 or 32 (a source may pad to 32 lines).
    FnYbrImgSrc(int w, int h, int format, int frames, Fill fill, int paddedHeightTo = 16) : fill_(std::move(fill)) {
        numFrames = frames;
        width = w;
        height = h;
        paddedWidth = (w + 15) / 16 * 16;
        paddedHeight = (h + paddedHeightTo - 1) / paddedHeightTo * paddedHeightTo;
        chromaFormat = format;
        computeChromaSizes();
    }

    QKZ_YbrImage* getImage(int i) override {
        if (i < 0 || i >= numFrames) return nullptr;
        if (!currentPicture)
            currentPicture = std::make_unique<QKZ_YbrImage>(width, height, paddedWidth, paddedHeight, chromaFormat);
        if (currentPicture->allocFailed) return nullptr;
        ++reads;
        fill_(i, *currentPicture);
        return currentPicture.get();
    }

    int reads = 0;

private:
    Fill fill_;
};

// Visible chroma size of a frame.
inline int visibleChromaWidth(int w, int format) { return format == 3 ? w : (w + 1) / 2; }
inline int visibleChromaHeight(int h, int format) { return format == 1 ? (h + 1) / 2 : h; }
inline int64_t rawFrameBytes(int w, int h, int format) {
    return int64_t(w) * h + 2 * int64_t(visibleChromaWidth(w, format)) * visibleChromaHeight(h, format);
}

// Copies a raw planar frame into the visible area of an image.
inline void rawToImage(const uint8_t* frame, int w, int h, QKZ_YbrImage& img) {
    const int cw = visibleChromaWidth(w, img.chromaFormat), ch = visibleChromaHeight(h, img.chromaFormat);
    for (int y = 0; y < h; ++y) std::memcpy(img.yPlane + int64_t(y) * img.codedWidth, frame + int64_t(y) * w, size_t(w));
    const uint8_t* cb = frame + int64_t(w) * h;
    const uint8_t* cr = cb + int64_t(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        std::memcpy(img.cbPlane + int64_t(y) * img.chromaWidth(), cb + int64_t(y) * cw, size_t(cw));
        std::memcpy(img.crPlane + int64_t(y) * img.chromaWidth(), cr + int64_t(y) * cw, size_t(cw));
    }
}

// Frame f of a raw file read at its offset (frames beyond the file's end are missing).
inline QKZ_YbrImgSrcHndle rawSource(const std::string& path, int w, int h, int format, int frames,
                                    int paddedHeightTo = 16) {
    const int64_t bytes = rawFrameBytes(w, h, format);
    auto fill = [path, w, h, bytes, buffer = std::vector<uint8_t>(size_t(bytes))](int f, QKZ_YbrImage& img) mutable {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return;
        if (std::fseek(file, long(f * bytes), SEEK_SET) == 0 &&
            std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size())
            rawToImage(buffer.data(), w, h, img);
        std::fclose(file);
    };
    return QKZ_YbrImgSrcHndle(new FnYbrImgSrc(w, h, format, frames, fill, paddedHeightTo));
}

// Frames held in memory (a raw file read once).
inline QKZ_YbrImgSrcHndle memorySource(const std::vector<uint8_t>* raw, int w, int h, int format, int frames) {
    const int64_t bytes = rawFrameBytes(w, h, format);
    auto fill = [raw, w, h, bytes](int f, QKZ_YbrImage& img) { rawToImage(raw->data() + f * bytes, w, h, img); };
    return QKZ_YbrImgSrcHndle(new FnYbrImgSrc(w, h, format, frames, fill));
}

// Every sample of every plane set to value.
inline QKZ_YbrImgSrcHndle flatSource(int w, int h, int format, int frames, uint8_t value) {
    auto fill = [value](int, QKZ_YbrImage& img) {
        std::memset(img.yPlane, value, size_t(img.lumaBytes()));
        std::memset(img.cbPlane, value, size_t(img.chromaBytes()));
        std::memset(img.crPlane, value, size_t(img.chromaBytes()));
    };
    return QKZ_YbrImgSrcHndle(new FnYbrImgSrc(w, h, format, frames, fill));
}

}  // namespace vantro::test
