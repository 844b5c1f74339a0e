/*
 * Supplies the black frames of a span from a single picture: it is allocated and painted once at
 * construction, and every valid index returns that same picture, so a longer span takes no more
 * memory. The two factory functions derive the frame count from IN and OUT.
 */
#include "edit/sources/BlackYbrImgSrc.h"

#include <algorithm>
#include <new>

#include "decode/image/YbrImage.h"
#include "decode/mpeg/video/VidInfo.h"
#include "decode/pixel/Plane.h"

QKZ_BlackYbrImgSrc::QKZ_BlackYbrImgSrc(int w, int h, int format, int frames) {
    numFrames = std::max(frames, 0);
    setUp(w, h, format);
}

void QKZ_BlackYbrImgSrc::setUp(int w, int h, int format) {
    width = w;
    height = h;
    // Rounds up to whole 16-pixel macroblocks: a height of 1080 becomes 1088, while 720 stays 720.
    paddedWidth = (w + 15) / 16 * 16;
    paddedHeight = (h + 15) / 16 * 16;
    chromaFormat = format;
    computeChromaSizes();
    // The sizes above stay set, but without a picture getImage returns null for every index,
    // whatever `numFrames` says.
    if (w <= 0 || h <= 0) return;
    currentPicture.reset(new (std::nothrow) QKZ_YbrImage(w, h, paddedWidth, paddedHeight, format));
    if (!currentPicture || currentPicture->allocFailed) return;
    // Luma 0, not 16: the picture is black at full range. The planes are filled as the picture
    // shapes them, which covers any chroma format it accepts.
    fillBytes(currentPicture->yPlane, 0, static_cast<int>(currentPicture->lumaBytes()));
    // 128 is the zero point of 8-bit chroma, so the picture has no tint.
    fillBytes(currentPicture->cbPlane, 128, static_cast<int>(currentPicture->chromaBytes()));
    fillBytes(currentPicture->crPlane, 128, static_cast<int>(currentPicture->chromaBytes()));
}

// The source keeps ownership, and writing into the picture would change every frame.
QKZ_YbrImage* QKZ_BlackYbrImgSrc::getImage(int i) {
    if (i < 0 || i >= numFrames || !currentPicture || currentPicture->allocFailed) return nullptr;
    return currentPicture.get();
}

namespace {
int framesBetween(const TimeCode& in, const TimeCode& out, float rate) {
    // OUT is exclusive: frames 25 to 75 give 50, and an OUT before IN gives 0.
    return std::max(out.toFrames(rate) - in.toFrames(rate), 0);
}
}  // namespace

QKZ_BlackYbrImgSrcHndle createBlackYbrImgSrc(const QKZ_VidInfo& video, const TimeCode& in, const TimeCode& out) {
    // Both copies take the stream's drop-frame flag, so the subtraction compares counts made by
    // one rule.
    TimeCode a = in, b = out;
    a.setDropFrame(video.gop0TimeCode.isDropFrame());
    b.setDropFrame(video.gop0TimeCode.isDropFrame());
    int frames = framesBetween(a, b, video.frameRate);
    return QKZ_BlackYbrImgSrcHndle(new (std::nothrow)
                                       QKZ_BlackYbrImgSrc(video.width, video.height, video.chromaFormat, frames));
}

QKZ_BlackYbrImgSrcHndle createBlackYbrImgSrc(int width, int height, int chromaFormat, const TimeCode& in,
                                             const TimeCode& out, const QKZ_TCFrameRate& conversionRate) {
    TimeCode a = in, b = out;
    a.setDropFrame(conversionRate.dropFrame);
    b.setDropFrame(conversionRate.dropFrame);
    int frames = framesBetween(a, b, conversionRate.rate);
    return QKZ_BlackYbrImgSrcHndle(new (std::nothrow) QKZ_BlackYbrImgSrc(width, height, chromaFormat, frames));
}
