// The picture source of a transition between two source ranges: the outgoing clip A and the
// incoming clip B, each a file-range source. Picture i mixes picture i of A with picture i of B
// at progress p = i / n (n the transition's picture count), so picture 0 is A alone and the
// last picture, n - 1, is not yet B alone. The mix is what the kinds supply: the dissolve here,
// the wipe and the roll in WipeTransition.h. An optional overlay is drawn on the mixed picture.
#pragma once

#include <string>

#include "edit/edl/EDLEntry.h"
#include "edit/sources/FileYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/sources/YbrImgSrc.h"
#include "kernel/TimeCode.h"

class QKZ_YbrImage;

class QKZ_TransYbrImgSrc : public QKZ_YbrImgSrc {
public:
    // B's range [inB, outB) fixes the length; A runs from inA for as many frames. The rate
    // record is used when it is explicit (kind 1); otherwise file A is probed for its video's
    // rate and drop-frame flag. When A is not readable as MPEG video and no explicit rate is
    // given: "Can't convert timecode without a TimeCode conversion frame rate", no sources are
    // built, the transition has 0 pictures and getImage answers null.
    QKZ_TransYbrImgSrc(const std::string& fileA, const TimeCode& inA, const std::string& fileB, const TimeCode& inB,
                       const TimeCode& outB, const QKZ_TCFrameRate* rate);
    // Over two sources already built (any picture sources; the output size, chroma format and
    // overlay setters reach only file-range sources). n pictures: B's count.
    QKZ_TransYbrImgSrc(const QKZ_YbrImgSrcHndle& a, const QKZ_YbrImgSrcHndle& b);
    ~QKZ_TransYbrImgSrc() override;

    // Each warms up first when a setter asked for it.
    int getNumFrames() override;
    int getWidth() override;
    int getHeight() override;
    int getPaddedWidth() override;
    int getPaddedHeight() override;
    int getChromaWidth() override;
    int getChromaHeight() override;
    int getChromaFormat() override;
    bool isNewImage() override { return true; }
    // The mixed picture i (this source's output picture, overwritten by the next call); null
    // outside 0 .. n - 1, after a failed warm-up, or when A or B has no picture i.
    QKZ_YbrImage* getImage(int i) override;

    // Writes the mix of a (outgoing) and b (incoming) at progress p (0 .. 1; above 1 counts as
    // 1) into out. Each picture is walked with its own coded width as stride, over the rows and
    // columns present in all three; nothing outside that area is touched.
    virtual void mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) = 0;

    // Opens the overlay image (read as 4:4:4) and keeps the record; picture 0 of the image is
    // drawn on every mixed picture. A file that cannot be read leaves its records and no overlay.
    void setOverlay(const std::string& fileName, const QKZ_OverlayInfo& info);

    // Makes the next getter set up again (the sources' sizes or format changed).
    void invalidate() {
        warmedUp = false;
        warmUpFailed = false;
    }
    // The file-range sources (null when the transition holds other sources or none).
    QKZ_UnaryYbrImgSrc* unaryA() const { return unarySourceA; }
    QKZ_UnaryYbrImgSrc* unaryB() const { return unarySourceB; }

protected:
    // Takes the geometry from A when B has the same visible size and chroma format, and lets go
    // of an output picture made before. Otherwise pushes the dimensions message and fails. A
    // failed set-up is not tried (nor reported) again until a setter asks for one.
    bool warmUp();
    // Makes the output picture (black outside what both sources cover) when there is none:
    // at the first mix, so that a list's transitions, all set up before the first is coded,
    // do not each hold a picture they have not yet drawn. False when the allocation failed
    // (its record pushed); the next call tries again.
    bool makeOutputPicture();

    bool warmedUp = false;
    bool warmUpFailed = false;
    QKZ_YbrImgSrcHndle sourceA;
    QKZ_YbrImgSrcHndle sourceB;
    QKZ_UnaryYbrImgSrc* unarySourceA = nullptr;
    QKZ_UnaryYbrImgSrc* unarySourceB = nullptr;
    QKZ_ImageYbrImgSrcHndle overlay;
    QKZ_OverlayInfo overlayInfo;

private:
    // Blackens the output outside the area all three pictures cover when that area shrank.
    void blackOutside(const QKZ_YbrImage& a, const QKZ_YbrImage& b);

    const QKZ_YbrImage* overlayImage = nullptr;
    int coveredWidth = -1;  // the area mixed last; everything outside it is black
    int coveredHeight = -1;
    int coveredChromaWidth = -1;
    int coveredChromaHeight = -1;
};

// Cross-fade: every sample is trunc(a x (1 - p) + b x p) in 32-bit float, clamped to 0 .. 255.
class QKZ_DissolveImgSrc : public QKZ_TransYbrImgSrc {
public:
    using QKZ_TransYbrImgSrc::QKZ_TransYbrImgSrc;
    void mix(const QKZ_YbrImage* a, const QKZ_YbrImage* b, QKZ_YbrImage* out, float p) override;
};

// The handle of a transition: the setters forward to the two file-range sources and make the
// transition set up again. On an empty handle they do nothing.
class QKZ_TransYbrImgSrcHndle : public QKZ_YbrImgSrcHndle {
public:
    QKZ_TransYbrImgSrcHndle() = default;
    explicit QKZ_TransYbrImgSrcHndle(QKZ_TransYbrImgSrc* source) : QKZ_YbrImgSrcHndle(source) {}
    QKZ_TransYbrImgSrc* transSrc() const { return static_cast<QKZ_TransYbrImgSrc*>(src()); }

    void setOutputSize(int width, int height);
    void setOutputChromaFormat(int format);
    // The overlay of the first (outgoing) or second (incoming) source.
    void setOverlay1(const std::string& fileName, const QKZ_OverlayInfo& info);
    void setOverlay2(const std::string& fileName, const QKZ_OverlayInfo& info);
};

// A new dissolve over the ranges (the file constructor's arguments), in a handle of count 1.
QKZ_TransYbrImgSrcHndle createDissolveImgSrc(const std::string& fileA, const TimeCode& inA, const std::string& fileB,
                                             const TimeCode& inB, const TimeCode& outB, const QKZ_TCFrameRate* rate);
