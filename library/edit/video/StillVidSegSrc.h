// The still video segment source: a picture that does not move (a still image, or black for a
// blank span) as coded MPEG video without the full encoder. Each GOP carries one I picture coded
// from one image of the picture source; the P and B pictures are skipped pictures that repeat
// their reference, padded with zero bytes to the rate controller's targets so that the output
// keeps its rate. N = 12 pictures a GOP (15 above 25 frames per second), anchors M = 3 apart;
// the first GOP is closed and two pictures shorter, the later ones open. A coded I picture is
// reused while the source's image does not change and the target allows it.
//
// Units are handed out as by the copying sources (pending headers, shared rate controller and
// VBV model). Sizes are bytes, times 90 kHz ticks, rates bit/s. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "decode/image/YbrImage.h"
#include "edit/sources/YbrImgSrc.h"
#include "edit/video/VideoSegmentSrc.h"

class QKZ_StillVidSegSrc : public QKZ_VideoSegmentSrc {
public:
    // The black form: a black source of the information's size over [in, out).
    QKZ_StillVidSegSrc(const QKZ_VidInfo& info, const TimeCode& in, const TimeCode& out);
    // The picture form: one image of `source` a GOP. A source whose visible size differs from
    // the information's leaves an error record; the object is made all the same.
    QKZ_StillVidSegSrc(const QKZ_VidInfo& info, QKZ_YbrImgSrcHndle source, const TimeCode& in, const TimeCode& out);
    ~QKZ_StillVidSegSrc() override;
    // Nothing is copied from a file here.
    int32_t firstCopiedDelay() override { return -1; }

    // Sets up the headers, models and buffers and produces the first unit. True at once when
    // warmed up; false with records pushed (an unknown output rate, an empty span, a first
    // picture that cannot be coded).
    bool warmUp() override;
    // The next picture (hand-over as in SegmentSrc.h); false past the last picture, or with
    // records pushed when an I picture cannot be coded.
    bool fill() override;
    void setEncodeParameter(int) override {}
    // Adds n to the temporal reference of the picture in the unit and rewrites its header in
    // place (same length).
    void shiftTemporalReference(int n) override;

    // Coding type (1 I, 2 P, 3 B), temporal reference and position in the GOP of the picture
    // with coding-order index k of a segment whose last picture has index lastIndex.
    static void planPicture(int k, int lastIndex, int N, int M, int& codingType, int& temporalReference,
                            int& position);
    // Bytes of the sequence and GOP headers as written, into seqHeaderSize and gopHeaderSize.
    void measureHeaders();
    // Frame index of IN and of the last picture, from startTimeCode (from 0 with relativeTimeCodes).
    int firstFrameIndex() const;
    int lastFrameIndex() const;

    // I pictures coded (not reused) since warm-up.
    int picturesCoded() const { return codedIPictures; }

    QKZ_YbrImgSrcHndle pictureSource;
    int32_t gopSize = 12;
    int32_t ipDistance = 3;
    int32_t imageIndex = -1;
    int32_t codingType = 0;

    // The vbv_delay the copy after the still was made for, -1 when none follows: the pictures
    // are sized so that the copy finds the buffer that full, as a coded span's are.
    int32_t handOverEnd = -1;
    // Re-coded pictures follow: the buffer may end fuller than handOverEnd.
    bool handOverFloor = false;
    bool codesPictures() const override { return true; }
    void aimHandOver(int32_t delay, bool atLeast) override {
        handOverEnd = delay;
        handOverFloor = atLeast;
    }

    // The rate controller's GOP call of the last GOP start (for tests).
    struct GOPCall { int pictures = 0, pPictures = 0, bPictures = 0; };
    GOPCall lastGOPCall;

private:
    bool blackForm = false;  // made by the black constructor
    bool unpaddedI = false;  // the I picture being made is not padded up to its target
    // Codes or reuses the I picture of image `imageIndex` at target T' (bytes, headers taken
    // off); `bound` is the most that arrives by its decoding time. False with a record.
    bool makeIPicture(int temporalReference, int target, int bound);
    // The steps of fill. At an I picture: the pending headers and the rate controller's GOP
    // call for the GOP it opens (`first` and `last`: the span's frame indices).
    void startGOPAt(int first, int last);
    // The target (bytes, headers off) of an I picture coded for the first time: raised, where
    // the still brings more, to most of what it brings (unpaddedI then set); `share` the aim's
    // share of each picture (-1 none).
    int firstCodingTarget(int target, int64_t share, int headers, int first, int last);
    // A skipped P or B picture into the unit, stuffed to `size` within `bound` (bytes) where the
    // channel runs at a constant rate.
    void writeSkippedPicture(int codingType, int temporalReference, int64_t size, int64_t bound);
    // The image in the coded size the picture writer needs; copied only for a new image.
    const QKZ_YbrImage* codedImage(QKZ_YbrImage* image, bool fresh);
    void growBuffers(int64_t capacity);
    // The pictures take the format the plan decided (size, aspect, frame rate, field order, MPEG
    // version) where an editor gave one; a source used alone keeps its information's. The
    // sequence header stays the information's, which the editor's plan was decided from.
    void takePlannedFormat();
    // The bytes (headers included) each of the `left` pictures from this one to the last may
    // take so that the copy after them finds the buffer at `handOverEnd`; -1 without an aim or
    // a timed model.
    int64_t aimedShare(int left) const;
    // The copy's sequence and GOP headers, which arrive in front of its first picture.
    static constexpr double kAimHeaderBytes = 256.0;

    // Notes that the unit buffer may hold written bytes up to `end`; fill zeroes them past the
    // unit, so that only bytes written since the last zeroing are cleared again.
    void markWritten(int64_t end) { dirtyEnd = std::max<int64_t>(dirtyEnd, std::min<int64_t>(end, unitCapacity)); }

    int64_t dirtyEnd = 0;  // bytes of the unit buffer that may not be zero
    std::unique_ptr<uint8_t[]> cachedIPicture;
    int32_t cachedISize = 0;
    int32_t cachedTarget = 0;   // the target the cached picture was coded at
    uint64_t cachedHash = 0;    // of the samples it was coded from
    const QKZ_YbrImage* cachedImage = nullptr;
    std::unique_ptr<QKZ_YbrImage> ownImage;
    const QKZ_YbrImage* ownImageFrom = nullptr;
    int codedIPictures = 0;
};

using QKZ_StillVidSegSrcHndle = QKZ_TypedSegSrcHndle<QKZ_StillVidSegSrc, QKZ_VidSegSrcHndle>;

// The black form and the picture form, each in a handle with a count of 1.
QKZ_StillVidSegSrcHndle makeStillVidSegSrc(const QKZ_VidInfo& info, const TimeCode& in, const TimeCode& out);
QKZ_StillVidSegSrcHndle makeStillVidSegSrc(const QKZ_VidInfo& info, QKZ_YbrImgSrcHndle source, const TimeCode& in,
                                           const TimeCode& out);
