// Picture fades: file-range sources whose pictures fade from black (fade in) or to black (fade
// out) over the range. Picture i of n is scaled and converted as usual, then multiplied by
// f = i / (n - 1) (fade in) or 1 - i / (n - 1) (fade out): luma towards 0, chroma towards 128.
// An overlay set on the source is drawn on the faded picture, unfaded.
#pragma once

#include <string>

#include "edit/sources/UnaryYbrImgSrc.h"
#include "kernel/TimeCode.h"

class QKZ_FadeImgSrc : public QKZ_UnaryYbrImgSrc {
public:
    // The file's pictures in [in, out) at the rate given (as createUnaryYbrImgSrc).
    QKZ_FadeImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate,
                   bool fadeIn);

    // The faded picture i (this source's own picture, overwritten by the next call), or null
    // when the range has no picture i. A fade of one picture shows black (fade in) or the
    // picture unchanged (fade out).
    QKZ_YbrImage* getImage(int i) override;

    // Always true: each picture has its own gain, even over a held still.
    bool isNewImage() override { return true; }

    // The gain g of picture i of n (32-bit float), before the kernel's clamps.
    static float gain(int i, int n, bool fadeIn);

private:
    bool fadeIn;
};

class QKZ_FadeInImgSrc : public QKZ_FadeImgSrc {
public:
    QKZ_FadeInImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate)
        : QKZ_FadeImgSrc(fileName, in, out, rate, true) {}
};

class QKZ_FadeOutImgSrc : public QKZ_FadeImgSrc {
public:
    QKZ_FadeOutImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out, const QKZ_TCFrameRate* rate)
        : QKZ_FadeImgSrc(fileName, in, out, rate, false) {}
};

QKZ_FadeInImgSrcHndle createFadeInImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                         const QKZ_TCFrameRate* rate);
QKZ_FadeOutImgSrcHndle createFadeOutImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                           const QKZ_TCFrameRate* rate);

namespace qkz_pixel {
// Fades count samples: luma dst = trunc(src x f), chroma dst = trunc((src - 128) x f + 128),
// in double, f = 1 - g after the fade's clamps of g.
void fadePlane(const uint8_t* src, uint8_t* dst, int64_t count, double f, bool chroma);
}  // namespace qkz_pixel
