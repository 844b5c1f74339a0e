#include "edit/sources/FadeImgSrc.h"

#include <new>

#include "decode/image/YbrImage.h"
#include "edit/sources/Overlay.h"

namespace qkz_pixel {
void fadePlane(const uint8_t* src, uint8_t* dst, int64_t count, double f, bool chroma) {
    // f is fixed for the picture: one table of the 256 results gives the same bytes as the
    // formula for every sample.
    uint8_t table[256];
    for (int v = 0; v < 256; ++v)
        table[v] = static_cast<uint8_t>(chroma ? static_cast<int>((v - 128) * f + 128) : static_cast<int>(v * f));
    for (int64_t k = 0; k < count; ++k) dst[k] = table[src[k]];
}
}  // namespace qkz_pixel

QKZ_FadeImgSrc::QKZ_FadeImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                               const QKZ_TCFrameRate* rate, bool in_)
    : QKZ_UnaryYbrImgSrc(fileName), fadeIn(in_) {
    initialised = false;
    if (QKZ_FileYbrImgSrc* f = source.fileSrc()) f->setSrcClip(in, out, rate);
}

float QKZ_FadeImgSrc::gain(int i, int n, bool fadeIn) {
    // One picture: picture 0's gain of any fade (black in, unchanged out); no 0 / 0.
    if (n <= 1) return fadeIn ? 1.0f : 0.0f;
    return fadeIn ? static_cast<float>(1.0 - i / (n - 1.0)) : static_cast<float>(i / (n - 1.0));
}

QKZ_YbrImage* QKZ_FadeImgSrc::getImage(int i) {
    QKZ_YbrImage* pic = imageWithoutOverlay(i);
    if (!pic || pic->allocFailed) return nullptr;
    // Made again whenever the pictures' geometry changes (an output size set after the first
    // picture, a new sequence in the range), so the kernel never leaves the picture.
    if (!fadePicture || fadePicture->width != pic->width || fadePicture->height != pic->height ||
        fadePicture->codedWidth != pic->codedWidth || fadePicture->codedHeight != pic->codedHeight ||
        fadePicture->chromaFormat != pic->chromaFormat) {
        fadePicture.reset(new (std::nothrow)
                              QKZ_YbrImage(pic->width, pic->height, pic->codedWidth, pic->codedHeight, pic->chromaFormat));
        if (!fadePicture || fadePicture->allocFailed) {
            fadePicture.reset();
            return nullptr;
        }
    }
    float g = gain(i, numFrames, fadeIn);
    if (g > 1.0f) g = 1.0f;
    if (fadeIn && g < 0.0f) g = 0.0001f;
    const double f = 1.0 - g;
    qkz_pixel::fadePlane(pic->yPlane, fadePicture->yPlane, pic->lumaBytes(), f, false);
    qkz_pixel::fadePlane(pic->cbPlane, fadePicture->cbPlane, pic->chromaBytes(), f, true);
    qkz_pixel::fadePlane(pic->crPlane, fadePicture->crPlane, pic->chromaBytes(), f, true);
    if (const QKZ_YbrImage* over = overlayPicture()) compositeOverlay(fadePicture.get(), over, &overlayInfo);
    return fadePicture.get();
}

QKZ_FadeInImgSrcHndle createFadeInImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                         const QKZ_TCFrameRate* rate) {
    return QKZ_FadeInImgSrcHndle(new (std::nothrow) QKZ_FadeInImgSrc(fileName, in, out, rate));
}

QKZ_FadeOutImgSrcHndle createFadeOutImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                           const QKZ_TCFrameRate* rate) {
    return QKZ_FadeOutImgSrcHndle(new (std::nothrow) QKZ_FadeOutImgSrc(fileName, in, out, rate));
}
