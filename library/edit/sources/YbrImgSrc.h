// The picture-source interface of an edit: a source of numbered Y'CbCr pictures,
// and the counted handle that every holder of a source uses. Concrete sources (whole list, file
// range, black, fades, transitions, stills) derive from QKZ_YbrImgSrc and are created on the
// heap by their create functions, which hand them out in a handle with a count of 1.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/Handle.h"

class QKZ_YbrImage;

class QKZ_YbrImgSrc {
public:
    QKZ_YbrImgSrc() = default;
    // Deletes the current picture.
    virtual ~QKZ_YbrImgSrc();
    QKZ_YbrImgSrc(const QKZ_YbrImgSrc&) = delete;
    QKZ_YbrImgSrc& operator=(const QKZ_YbrImgSrc&) = delete;

    // Number of pictures the source delivers (0 until known).
    virtual int getNumFrames() { return numFrames; }
    // Picture size in samples.
    virtual int getWidth() { return width; }
    virtual int getHeight() { return height; }
    // The size rounded up to multiples of 16 (a source may round its height to 32).
    virtual int getPaddedWidth() { return paddedWidth; }
    virtual int getPaddedHeight() { return paddedHeight; }
    // Size of each chroma plane.
    virtual int getChromaWidth() { return chromaWidth; }
    virtual int getChromaHeight() { return chromaHeight; }
    // 1 4:2:0, 2 4:2:2, 3 4:4:4.
    virtual int getChromaFormat() { return chromaFormat; }
    // True when the picture of the last getImage differs from the one delivered before it.
    virtual bool isNewImage() { return true; }
    // Picture i (0-based), owned by the source and valid until the next getImage on it; null
    // when i is outside 0 .. getNumFrames() - 1 or the picture cannot be made (records pushed).
    virtual QKZ_YbrImage* getImage(int i) = 0;
    // Size at which the picture is meant to be shown; 0 until a source sets it.
    virtual int getDisplayWidth() { return displayWidth; }
    virtual int getDisplayHeight() { return displayHeight; }

protected:
    // Chroma sizes from the padded sizes and the format: 4:2:0 halves both, 4:2:2 the width,
    // 4:4:4 neither; any other format leaves them as they are.
    void computeChromaSizes();

    int32_t numFrames = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t paddedWidth = 0;
    int32_t paddedHeight = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t chromaFormat = 1;
    std::unique_ptr<QKZ_YbrImage> currentPicture;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
};

// Counted handles on picture sources. Every handle of the family holds one shared object
// through one count; the typed views of the derived handles (fileSrc, mpegSrc, ...) are that
// same object seen through its interface, so a copy or an assignment never leaves a view on a
// deleted source. A derived handle converts to any of its base handles, sharing the count; no
// handle converts down. Copies share the count; the handle that drops the last share deletes
// the source. Empty (isValid false) when it holds no source or no count: default-constructed
// handles, and what a create function returns when it fails.
class QKZ_YbrImgSrcHndle : public QKZ_Handle<QKZ_YbrImgSrc> {
public:
    QKZ_YbrImgSrcHndle() = default;
    // Takes a source made on the heap (null gives an empty handle with no count).
    explicit QKZ_YbrImgSrcHndle(QKZ_YbrImgSrc* source) : QKZ_Handle<QKZ_YbrImgSrc>(source) {}
    // The source as a picture source (null when empty).
    QKZ_YbrImgSrc* src() const { return isValid() ? get() : nullptr; }
};
