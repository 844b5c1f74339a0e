// Small picture and sound sources for the writer's tests: flat pictures whose luma carries the
// frame number, and a tone; either can skip time or fail at a chosen place.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/audio/PCMBite.h"
#include "edit/sources/PCMBiteSrc.h"
#include "edit/sources/YbrImgSrc.h"

namespace vantro::streaming_test {

// One picture buffer serves every call: getImage repaints it and returns the same pointer, so a
// caller that needs an earlier frame must copy it before fetching the next.
class FakePictures : public QKZ_YbrImgSrc {
public:
    FakePictures(int w, int h, int frames) {
        width = w;
        height = h;
        numFrames = frames;
        // Rounds up to a multiple of 16: 720 stays 720, 34 becomes 48.
        paddedWidth = (w + 15) & ~15;
        paddedHeight = (h + 15) & ~15;
        computeChromaSizes();
    }
    QKZ_YbrImage* getImage(int i) override {
        if (i < 0 || i >= numFrames || width < 1 || height < 1) return nullptr;
        if (!image) image = std::make_unique<QKZ_YbrImage>(width, height, width, height, 1);
        // Luma runs from 16 to 233 in steps of 7 and repeats every 32 frames, so frame 33 looks
        // like frame 1 (23).
        std::memset(image->yPlane, 16 + 7 * (i % 32), size_t(image->lumaBytes()));
        std::memset(image->cbPlane, 128, size_t(image->chromaBytes()));
        std::memset(image->crPlane, 128, size_t(image->chromaBytes()));
        // Refused indices return earlier and are not recorded; repeated fetches leave a single
        // entry.
        fetched.insert(i);
        return image.get();
    }
    std::set<int> fetched;

private:
    std::unique_ptr<QKZ_YbrImage> image;
};

class FakeSound : public QKZ_PCMBiteSrc {
public:
    FakeSound(int rate, int bites) : rate(rate), bites(bites) {}
    int64_t getNumBites() override { return bites; }
    double getNumBitesExact() override { return bites; }
    int getSamplesPerBite() override { return rate / 10; }
    float getSampleRate() override { return float(rate); }
    QKZ_PCMBite* getPCMBite(int i) override {
        if (i < 0 || i >= bites || i >= failFrom) return nullptr;
        // Added on each fetch of that bite, so fetching it twice counts the gap twice. A refused
        // bite adds nothing.
        if (i == gapAtBite) skippedTicks += gapTicks;
        const int n = rate / 10;
        if (!bite) bite = std::make_unique<QKZ_PCMBite>(2, n, float(rate));
        for (int k = 0; k < n; ++k) {
            // Time comes from the sample's place in the whole sound, which keeps the tones' phase
            // unbroken across bites. The product is widened before it can overflow int.
            const double t = double(int64_t(i) * n + k) / rate;
            bite->channelSamples[0][k] = int16_t(8000.0 * std::sin(2.0 * M_PI * 440.0 * t));
            bite->channelSamples[1][k] = int16_t(8000.0 * std::sin(2.0 * M_PI * 660.0 * t));
        }
        return bite.get();
    }
    int rate;
    int bites;
    int failFrom = 1 << 30;  // bites from here on are missing
    int gapAtBite = -1;      // fetching this bite skips gapTicks
    int64_t gapTicks = 0;

private:
    std::unique_ptr<QKZ_PCMBite> bite;
};

}  // namespace vantro::streaming_test
