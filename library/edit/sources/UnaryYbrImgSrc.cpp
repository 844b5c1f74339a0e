/*
 * Delivers a file source's pictures in the output geometry, doing the layout work lazily. Setters
 * that affect the geometry only record the request and clear initialised; the size getters and
 * picture() then run setup(), which reads the file source, lays out the frame and decides between
 * passing pictures through and converting them. For each picture, picture() fetches from the file
 * source, lets recheck() follow a change of geometry, and returns the source's own picture or
 * currentPicture. That one buffer serves both as conversion output and as the private copy that
 * carries an overlay.
 */
#include "edit/sources/UnaryYbrImgSrc.h"

#include <cstring>
#include <new>

#include "decode/image/YbrImage.h"
#include "decode/pixel/Plane.h"
#include "edit/sources/Overlay.h"

namespace {
// Odd sizes round up so that the last column keeps a chroma sample: 5 columns give 3 in 4:2:0 and
// 4:2:2.
int chromaWidthOf(int format, int w) { return format == QKZ_CHROMA_444 ? w : (w + 1) / 2; }
int chromaHeightOf(int format, int h) { return format == QKZ_CHROMA_420 ? (h + 1) / 2 : h; }
}  // namespace

QKZ_UnaryYbrImgSrc::QKZ_UnaryYbrImgSrc(const std::string& fileName) {
    source = createFileYbrImgSrc(fileName, 0, -1);
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    // Without a file source this stays true; setup() then fails, so no picture is placed by it.
    still = !(f && f->isMPEG());
    if (f) {
        sourceWidth = f->getWidth();
        sourceHeight = f->getHeight();
        sourceChromaFormat = f->getChromaFormat();
        sourceChromaSizes();
    }
}

QKZ_UnaryYbrImgSrc::~QKZ_UnaryYbrImgSrc() {
    // Releases the overlay's share first; overlayFrom and overlayImage point into that source and
    // must not be used after this.
    overlay = QKZ_ImageYbrImgSrcHndle();
    source = QKZ_FileYbrImgSrcHndle();
}

void QKZ_UnaryYbrImgSrc::sourceChromaSizes() {
    sourceChromaWidth = chromaWidthOf(sourceChromaFormat, sourceWidth);
    sourceChromaHeight = chromaHeightOf(sourceChromaFormat, sourceHeight);
}

// Every failure returns before initialised is set, so the next getter or getImage tries again.
bool QKZ_UnaryYbrImgSrc::setup() {
    if (initialised) return true;
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    if (!f) return false;
    // The size request goes in before the sizes are read, so the geometry below is the one the
    // source reports after it.
    f->setSize(requestedWidth, requestedHeight);
    sourceWidth = f->getWidth();
    sourceHeight = f->getHeight();
    sourceChromaFormat = f->getChromaFormat();
    sourceChromaSizes();
    // A source without pictures (its records are on the stack) gives nothing to set up.
    if (sourceWidth <= 0 || sourceHeight <= 0) return false;
    numFrames = f->getNumFrames();
    if (!chromaForced) chromaFormat = sourceChromaFormat;
    // The old output picture may have the wrong size or format. initdimensions() makes a new one,
    // and sets converting again, only if pictures cannot pass through.
    currentPicture.reset();
    converting = false;
    // Both sizes must be positive; a request with just one of them falls back to the source's
    // natural size.
    if (requestedWidth > 0 && requestedHeight > 0) {
        initdimensions(requestedWidth, requestedHeight);
    } else {
        // Factor 1: an MPEG source keeps its coded size, a still takes its display size.
        double fx = 1.0, fy = 1.0;
        if (still && f->getWidth() > 0 && f->getHeight() > 0) {
            fx = double(f->getDisplayWidth()) / f->getWidth();
            fy = double(f->getDisplayHeight()) / f->getHeight();
        }
        // Rounded to the nearest sample: a still 720 wide with a display width of 768 has fx =
        // 1.0667 and gives a frame 768 wide.
        initdimensions(int(sourceWidth * fx + 0.5), int(sourceHeight * fy + 0.5));
    }
    initialised = true;
    return true;
}

// Centres the picture area in a w x h frame. It needs a file source, and paddedWidth and the
// display sizes already set.
void QKZ_UnaryYbrImgSrc::placePicture(int w, int h) {
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    const bool keepAspect = still || useSrcAspectRatio;
    double aspectWidth = sourceWidth, aspectHeight = sourceHeight;
    if (keepAspect && f->getWidth() > 0 && f->getHeight() > 0) {
        // The display-to-coded ratio is applied to the current source size, which recheck() may
        // have changed since set-up.
        aspectWidth = int(double(f->getDisplayWidth()) / f->getWidth() * sourceWidth + 0.5);
        aspectHeight = int(double(f->getDisplayHeight()) / f->getHeight() * sourceHeight + 0.5);
    }
    pictureWidth = displayWidth;
    pictureHeight = displayHeight;
    // This is 0 while the display size equals the frame, as initdimensions() sets it; the aspect
    // branches below replace one of the two offsets.
    int x = ((w - pictureWidth) / 2) & ~1;
    int y = ((h - pictureHeight) / 2) & ~1;
    if (keepAspect && aspectWidth > 0 && aspectHeight > 0 && pictureHeight > 0) {
        const double aspect = aspectWidth / aspectHeight;
        // A frame wider than the picture gets bands left and right: 1920x1080 with aspect 4:3
        // gives a width of 1440 and x = 240. Otherwise they go above and below: 640x480 with
        // aspect 16:9 gives a height of 360 and y = 60.
        if (double(pictureWidth) / pictureHeight > aspect) {
            pictureWidth = int(pictureHeight * aspect + 0.5);
            if (displayWidth != w) pictureWidth = int(double(pictureWidth) * w / displayWidth + 0.5);
            x = (w - pictureWidth) / 2;
        } else {
            pictureHeight = int(pictureWidth / aspect + 0.5);
            if (displayHeight != h) pictureHeight = int(double(pictureHeight) * h / displayHeight + 0.5);
            y = (h - pictureHeight) / 2;
        }
    }
    placeX = x;
    placeY = y;
    // Offset of the first picture sample in a plane with rows of paddedWidth: y = 60 and x = 0 at
    // 640 give 38400.
    lumaOffset = paddedWidth * y + x;
}

// The order matters: placePicture() reads the padded and display sizes, passesThrough() reads the
// picture area it computes, and chromaGeometry() reads both.
void QKZ_UnaryYbrImgSrc::initdimensions(int w, int h) {
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    if (!f) return;
    width = w;
    height = h;
    paddedWidth = (w + 15) / 16 * 16;
    // A multiple of 32 gives each field of an interlaced frame a multiple of 16 rows: height 720
    // stays 720 when progressive and becomes 736 when interlaced.
    paddedHeight = f->isProgressive() ? (h + 15) / 16 * 16 : (h + 31) / 32 * 32;
    displayWidthRequest = w;
    displayHeightRequest = h;
    displayWidth = w;
    displayHeight = h;
    placePicture(w, h);
    if (!passesThrough()) makeOutputPicture();
    chromaGeometry();
}

// Any scaling, band or chroma change forces a conversion. So does a nonzero fieldMode over an
// interlaced source, because the frame must then be rebuilt from one field even at equal size.
bool QKZ_UnaryYbrImgSrc::passesThrough() const {
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    return width == sourceWidth && height == sourceHeight && pictureWidth == width && pictureHeight == height &&
           sourceChromaFormat == chromaFormat && (fieldMode == 0 || (f && f->isProgressive()));
}

void QKZ_UnaryYbrImgSrc::makeOutputPicture() {
    currentPicture.reset(new (std::nothrow) QKZ_YbrImage(width, height, paddedWidth, paddedHeight, chromaFormat));
    if (currentPicture && currentPicture->allocFailed) {
        currentPicture.reset();
    }
    // converting is true only with a picture in hand, which lets picture() use currentPicture
    // unchecked on that path.
    converting = currentPicture != nullptr;
    interpolateChroma = true;
    // Only the number of chroma rows changes: rows are repeated or dropped, not interpolated.
    if (currentPicture && width == sourceWidth && height == sourceHeight) {
        const int ch = currentPicture->chromaHeight();
        // With 288 source chroma rows, 576 or 144 output rows clear the flag; picture() then
        // passes smooth 0 for the chroma planes, while luma keeps 1.
        if (ch == 2 * sourceChromaHeight || 2 * ch == sourceChromaHeight) interpolateChroma = false;
    }
}

// Derives the chroma layout from the padded size and the placed picture area, so it must run after
// each placePicture().
void QKZ_UnaryYbrImgSrc::chromaGeometry() {
    const int x = placeX, y = placeY;
    switch (chromaFormat) {
        case QKZ_CHROMA_420:
            chromaWidth = (paddedWidth + 1) / 2;
            chromaHeight = (paddedHeight + 1) / 2;
            chromaPictureWidth = (pictureWidth + 1) / 2;
            chromaPictureHeight = (pictureHeight + 1) / 2;
            // Both coordinates are halved: y = 60 and x = 0 with chroma rows of 320 give 30 x 320
            // = 9600.
            chromaOffset = (y >> 1) * chromaWidth + (x >> 1);
            break;
        case QKZ_CHROMA_422:
            chromaWidth = (paddedWidth + 1) / 2;
            chromaHeight = paddedHeight;
            chromaPictureWidth = (pictureWidth + 1) / 2;
            chromaPictureHeight = pictureHeight;
            // Rows are not halved in 4:2:2, so the same placement gives 60 x 320 = 19200.
            chromaOffset = chromaWidth * y + (x >> 1);
            break;
        default:
            chromaWidth = paddedWidth;
            chromaHeight = paddedHeight;
            chromaPictureWidth = pictureWidth;
            chromaPictureHeight = pictureHeight;
            chromaOffset = lumaOffset;
            break;
    }
}

bool QKZ_UnaryYbrImgSrc::recheck(const QKZ_YbrImage& pic) {
    if (sourceWidth > 0 && sourceWidth == pic.width && sourceHeight == pic.height &&
        sourceChromaFormat == pic.chromaFormat)
        return false;
    // The source changed its geometry in mid-range (a new sequence, a differently sized still):
    // the output geometry stays, the placement and the pass-through decision are made again,
    // and an output picture made for the old geometry goes.
    sourceWidth = pic.width;
    sourceHeight = pic.height;
    sourceChromaFormat = pic.chromaFormat;
    sourceChromaSizes();
    placePicture(width, height);
    // This also drops a private overlay copy, so pointers handed out earlier end here.
    currentPicture.reset();
    converting = false;
    if (!passesThrough()) makeOutputPicture();
    chromaGeometry();
    return true;
}

const QKZ_YbrImage* QKZ_UnaryYbrImgSrc::overlayPicture() {
    QKZ_ImageYbrImgSrc* o = overlay.imageSrc();
    if (!o) return nullptr;
    // The picture is fetched once per overlay source, and a null result is remembered too. Nothing
    // else here may call getImage on that source, as this would end the life of overlayImage.
    if (o != overlayFrom) {
        overlayFrom = o;
        overlayImage = o->getImage(0);
    }
    return overlayImage;
}

QKZ_YbrImage* QKZ_UnaryYbrImgSrc::getImage(int i) { return picture(i, true); }

QKZ_YbrImage* QKZ_UnaryYbrImgSrc::imageWithoutOverlay(int i) { return picture(i, false); }

QKZ_YbrImage* QKZ_UnaryYbrImgSrc::picture(int i, bool drawOverlay) {
    if (!setup()) return nullptr;
    const bool overlaid = drawOverlay && overlay.isValid();
    QKZ_FileYbrImgSrc* f = source.fileSrc();
    if (!f || i < 0 || i >= numFrames) return nullptr;
    QKZ_YbrImage* pic = f->getImage(i);
    // isNewImage() speaks of the getImage call just made, so it must be asked after it.
    if (pic && !f->isNewImage()) {
        newImage = false;
        if (currentPicture && (converting || overlaid)) return currentPicture.get();
        if (!overlaid) return pic;
    }
    // Reached with a null picture, a new one, or a repeated one that needs an overlay but has no
    // copy to carry it yet.
    newImage = true;
    if (!pic || pic->allocFailed) return nullptr;
    // Must come before converting is read, since a change of geometry can switch between
    // pass-through and conversion.
    recheck(*pic);

    if (!converting) {
        const QKZ_YbrImage* over = drawOverlay ? overlayPicture() : nullptr;
        if (!over) return pic;
        // A private copy carries the overlay; the file source's picture stays as it is.
        QKZ_YbrImage* out = currentPicture.get();
        // An existing copy is reused only if its whole geometry matches, which makes the byte
        // counts below fit its planes.
        if (!out || out->width != pic->width || out->height != pic->height || out->codedWidth != pic->codedWidth ||
            out->codedHeight != pic->codedHeight || out->chromaFormat != pic->chromaFormat) {
            currentPicture.reset(new (std::nothrow) QKZ_YbrImage(*pic, true));
            if (currentPicture && currentPicture->allocFailed) {
                currentPicture.reset();
            }
            if (!currentPicture) return nullptr;
        } else {
            // All planes are copied afresh for each new picture; otherwise the overlay would be
            // blended over its own earlier result.
            std::memcpy(out->yPlane, pic->yPlane, size_t(pic->lumaBytes()));
            std::memcpy(out->cbPlane, pic->cbPlane, size_t(pic->chromaBytes()));
            std::memcpy(out->crPlane, pic->crPlane, size_t(pic->chromaBytes()));
        }
        compositeOverlay(currentPicture.get(), over, &overlayInfo);
        return currentPicture.get();
    }

    QKZ_YbrImage* out = currentPicture.get();
    const int outChromaStride = out->chromaWidth();
    // Luma 0 with chroma 128 is black. The fill is repeated for each picture because an overlay
    // may have drawn on the bands; it is skipped when the copied area covers the whole coded
    // frame.
    if (lumaOffset > 0 || pictureHeight != out->codedHeight || pictureWidth != out->codedWidth) {
        fillBytes(out->yPlane, 0, int(out->lumaBytes()));
        fillBytes(out->cbPlane, 128, int(out->chromaBytes()));
        fillBytes(out->crPlane, 128, int(out->chromaBytes()));
    }
    const int srcChromaStride = pic->chromaWidth();
    const bool progressive = f->isProgressive();
    // Chooses the scaler for one plane: whole frames when progressive, whatever fieldMode says;
    // separate fields for mode 0; one chosen field for the others.
    auto copy = [&](const uint8_t* from, int sw, int sh, int sstride, uint8_t* to, int dw, int dh, int doff,
                    int dstride, int smooth) {
        if (progressive)
            copyImagePlane(from, sw, sh, 0, sstride, to, dw, dh, doff, dstride, 1, smooth);
        else if (fieldMode == 0)
            copyImagePlaneInterlaced(from, sw, sh, 0, sstride, to, dw, dh, doff, dstride, 1, smooth);
        else
            copyImagePlanes(from, sw, sh, 0, sstride, to, dw, dh, doff, dstride, 1, smooth, fieldMode);
    };
    copy(pic->yPlane, sourceWidth, sourceHeight, pic->codedWidth, out->yPlane, pictureWidth, pictureHeight, lumaOffset,
         out->codedWidth, 1);
    const int smooth = interpolateChroma ? 1 : 0;
    copy(pic->cbPlane, sourceChromaWidth, sourceChromaHeight, srcChromaStride, out->cbPlane, chromaPictureWidth,
         chromaPictureHeight, chromaOffset, outChromaStride, smooth);
    copy(pic->crPlane, sourceChromaWidth, sourceChromaHeight, srcChromaStride, out->crPlane, chromaPictureWidth,
         chromaPictureHeight, chromaOffset, outChromaStride, smooth);
    // Drawn after scaling, so the overlay is placed in output samples and is not resized with the
    // picture.
    if (const QKZ_YbrImage* over = drawOverlay ? overlayPicture() : nullptr) compositeOverlay(out, over, &overlayInfo);
    return out;
}

int QKZ_UnaryYbrImgSrc::getNumFrames() { return setup() ? numFrames : numFrames; }
// After a failed set-up the getters return the sizes of the last successful one, or 0 if there was
// none.
int QKZ_UnaryYbrImgSrc::getWidth() {
    setup();
    return width;
}
int QKZ_UnaryYbrImgSrc::getHeight() {
    setup();
    return height;
}
int QKZ_UnaryYbrImgSrc::getPaddedWidth() {
    setup();
    return paddedWidth;
}
int QKZ_UnaryYbrImgSrc::getPaddedHeight() {
    setup();
    return paddedHeight;
}
int QKZ_UnaryYbrImgSrc::getChromaWidth() {
    setup();
    return chromaWidth;
}
int QKZ_UnaryYbrImgSrc::getChromaHeight() {
    setup();
    return chromaHeight;
}
int QKZ_UnaryYbrImgSrc::getChromaFormat() {
    setup();
    return chromaFormat;
}
int QKZ_UnaryYbrImgSrc::getDisplayWidth() {
    setup();
    return displayWidth;
}
int QKZ_UnaryYbrImgSrc::getDisplayHeight() {
    setup();
    return displayHeight;
}

// Sizes that are not positive restore the natural size at the next set-up.
void QKZ_UnaryYbrImgSrc::setOutputSize(int w, int h) {
    requestedWidth = w;
    requestedHeight = h;
    displayWidthRequest = -1;
    displayHeightRequest = -1;
    initialised = false;
}

void QKZ_UnaryYbrImgSrc::setOutputChromaFormat(const int& format) {
    chromaFormat = format;
    // Makes setup() keep this format instead of taking the source's.
    chromaForced = true;
    initialised = false;
}

void QKZ_UnaryYbrImgSrc::setFieldMode(int mode) {
    fieldMode = mode;
    // passesThrough() depends on the mode, so the choice between copying and converting must be
    // made again.
    initialised = false;
}

void QKZ_UnaryYbrImgSrc::setUseSrcAspectRatio(bool use) {
    useSrcAspectRatio = use;
    initialised = false;
}

void QKZ_UnaryYbrImgSrc::setOverlay(const std::string& fileName, const QKZ_OverlayInfo& info) {
    // Cleared before the handle is replaced, because both point into the old overlay source. A new
    // source could also land at the same address, which overlayPicture() would take for the one
    // already read.
    overlayFrom = nullptr;
    overlayImage = nullptr;
    overlay = createOverlayYbrImgSrc(fileName);
    overlayInfo = info;
}

QKZ_UnaryYbrImgSrcHndle createUnaryYbrImgSrc(const std::string& fileName, const TimeCode& in, const TimeCode& out,
                                             const QKZ_TCFrameRate* rate) {
    QKZ_UnaryYbrImgSrcHndle h(new (std::nothrow) QKZ_UnaryYbrImgSrc(fileName));
    // The clip is set before any set-up has run, so setup() reads the frame count of the clipped
    // range. A failed allocation skips this and returns an empty handle.
    if (QKZ_UnaryYbrImgSrc* u = h.unarySrc())
        if (QKZ_FileYbrImgSrc* f = u->getSource().fileSrc()) f->setSrcClip(in, out, rate);
    return h;
}
