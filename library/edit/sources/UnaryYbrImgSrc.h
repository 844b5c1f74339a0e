// The pictures of one range of one source file (MPEG video, a still or a numbered series of
// stills) at a requested output size and chroma format, with an optional overlay drawn on top.
// Pictures that already have the output geometry are passed through from the file source
// without a copy; others are scaled, placed (a still keeps its display aspect inside the
// frame, with black bands) and chroma-converted into one output picture of this source.
#pragma once

#include <memory>
#include <string>

#include "edit/edl/EDLEntry.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/YbrImgSrc.h"
#include "kernel/TimeCode.h"

class QKZ_UnaryYbrImgSrc : public QKZ_YbrImgSrc {
public:
    // Over the file's picture source (createFileYbrImgSrc with the whole range); the size and
    // chroma format are read from it. A file that opens neither way leaves its records and a
    // source whose set-up fails: sizes 0, getImage null.
    explicit QKZ_UnaryYbrImgSrc(const std::string& fileName);
    ~QKZ_UnaryYbrImgSrc() override;

    // Each runs set-up first when a setter asked for it.
    int getNumFrames() override;
    int getWidth() override;
    int getHeight() override;
    int getPaddedWidth() override;
    int getPaddedHeight() override;
    int getChromaWidth() override;
    int getChromaHeight() override;
    int getChromaFormat() override;
    int getDisplayWidth() override;
    int getDisplayHeight() override;
    // False when the file source repeated its picture (a held still): the picture returned is
    // the previous one, not converted again.
    bool isNewImage() override { return newImage; }
    // Picture i (null outside 0 .. getNumFrames() - 1, or when the file source has none): the
    // file source's own picture when it passes through, else this source's output picture.
    // Valid until the next getImage or setter call on this source.
    QKZ_YbrImage* getImage(int i) override;

    // The output frame size; the padded height is a multiple of 32 for an interlaced source.
    virtual void setOutputSize(int width, int height);
    // Forces the output chroma format (1, 2, 3); unforced it follows the source.
    void setOutputChromaFormat(const int& format);
    // 0 scales the fields of an interlaced source apart and lets interlaced pictures pass
    // through; 1 or 2 rebuild each frame from its top or bottom field when converting.
    void setFieldMode(int mode);
    // When set over an MPEG source, its display aspect ratio is kept inside the frame (black
    // bands) as for a still. Default false.
    void setUseSrcAspectRatio(bool use);
    // True when the file source decodes MPEG video.
    bool isMPEG() const { return !still; }
    // Opens the overlay image (read as 4:4:4) and keeps the record; its picture 0 is drawn on
    // every picture. A file that cannot be read leaves its records and no overlay.
    void setOverlay(const std::string& fileName, const QKZ_OverlayInfo& info);

    const QKZ_FileYbrImgSrcHndle& getSource() const { return source; }
    // The output picture (null while pictures pass through without an overlay).
    const QKZ_YbrImage* getOutputPicture() const { return currentPicture.get(); }

protected:
    // getImage without drawing the overlay (the fades draw it after fading).
    QKZ_YbrImage* imageWithoutOverlay(int i);
    bool setup();
    void initdimensions(int width, int height);
    // Follows a change of the source pictures' geometry; true when it changed.
    bool recheck(const QKZ_YbrImage& picture);
    // Picture 0 of the overlay source (null without one), read once per overlay source.
    const QKZ_YbrImage* overlayPicture();
    void chromaGeometry();
    bool passesThrough() const;
    void makeOutputPicture();
    void sourceChromaSizes();
    void placePicture(int width, int height);
    QKZ_YbrImage* picture(int i, bool drawOverlay);

    QKZ_FileYbrImgSrcHndle source;
    int sourceChromaFormat = 1;
    bool chromaForced = false;
    bool interpolateChroma = true;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int sourceChromaWidth = 0;
    int sourceChromaHeight = 0;
    int requestedWidth = -1;
    int requestedHeight = -1;
    bool converting = false;
    int displayWidthRequest = -1;
    int displayHeightRequest = -1;
    int lumaOffset = 0;
    int placeX = 0;  // the picture area's top-left corner in the output frame
    int placeY = 0;
    int pictureWidth = -1;
    int pictureHeight = -1;
    int chromaOffset = 0;
    int chromaPictureWidth = 0;
    int chromaPictureHeight = 0;
    bool still = true;
    bool useSrcAspectRatio = false;
    int fieldMode = 1;
    bool newImage = true;
    std::unique_ptr<QKZ_YbrImage> fadePicture;  // the fades' second picture
    bool initialised = false;
    QKZ_OverlayInfo overlayInfo;
    QKZ_ImageYbrImgSrcHndle overlay;
    QKZ_ImageYbrImgSrc* overlayFrom = nullptr;
    const QKZ_YbrImage* overlayImage = nullptr;
};

class QKZ_UnaryYbrImgSrcHndle : public QKZ_YbrImgSrcHndle {
public:
    QKZ_UnaryYbrImgSrcHndle() = default;
    explicit QKZ_UnaryYbrImgSrcHndle(QKZ_UnaryYbrImgSrc* source) : QKZ_YbrImgSrcHndle(source) {}
    QKZ_UnaryYbrImgSrc* unarySrc() const { return static_cast<QKZ_UnaryYbrImgSrc*>(src()); }
};

// The fades' handles add no view of their own.
class QKZ_FadeInImgSrcHndle : public QKZ_UnaryYbrImgSrcHndle {
public:
    using QKZ_UnaryYbrImgSrcHndle::QKZ_UnaryYbrImgSrcHndle;
};
class QKZ_FadeOutImgSrcHndle : public QKZ_UnaryYbrImgSrcHndle {
public:
    using QKZ_UnaryYbrImgSrcHndle::QKZ_UnaryYbrImgSrcHndle;
};

// A new source over the file's pictures in [in, out) (out is the first time code not
// delivered), converted at the rate given (null: the stream's own rate for MPEG; a still
// needs an explicit rate and otherwise keeps its own count, with the file source's record).
QKZ_UnaryYbrImgSrcHndle createUnaryYbrImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                             const QKZ_TCFrameRate* rate);
