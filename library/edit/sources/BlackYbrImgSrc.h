// A picture source whose every picture is one black picture (luma 0, chroma 128 over the whole
// padded area) of a given size and chroma format, for as many frames as a time range holds.
#pragma once

#include "edit/sources/YbrImgSrc.h"
#include "kernel/TimeCode.h"

class QKZ_VidInfo;

class QKZ_BlackYbrImgSrc : public QKZ_YbrImgSrc {
public:
    // Builds the black picture at once; numFrames pictures (0 when numFrames < 0). A failed
    // picture allocation leaves its "Out of memory." record and every getImage answers null.
    QKZ_BlackYbrImgSrc(int width, int height, int chromaFormat, int numFrames);

    // Always false: every picture equals the first.
    bool isNewImage() override { return false; }
    // The black picture (the same object every time) for 0 <= i < numFrames, else null.
    QKZ_YbrImage* getImage(int i) override;

private:
    void setUp(int width, int height, int chromaFormat);
};

class QKZ_BlackYbrImgSrcHndle : public QKZ_YbrImgSrcHndle {
public:
    QKZ_BlackYbrImgSrcHndle() = default;
    explicit QKZ_BlackYbrImgSrcHndle(QKZ_BlackYbrImgSrc* source) : QKZ_YbrImgSrcHndle(source) {}
};

// Size and chroma format from the video record; the frame count of in..out at the record's
// frame rate (its first GOP's drop-frame flag). A reversed range gives 0 pictures.
QKZ_BlackYbrImgSrcHndle createBlackYbrImgSrc(const QKZ_VidInfo& video, const TimeCode& in, const TimeCode& out);
// The frame count at the conversion rate's rate.
QKZ_BlackYbrImgSrcHndle createBlackYbrImgSrc(int width, int height, int chromaFormat, const TimeCode& in,
                                             const TimeCode& out, const QKZ_TCFrameRate& conversionRate);
