// The video frame decoder: turns a frame number (display order, 0 = the first picture of the
// stream, numbered as the navigators number them; a field pair is one frame, answered by its
// first field) into a parsed picture and, on demand, into a
// decoded image or an RGB image of a requested size.
//
// It sits on one video bit stream (kept by the caller) and one video navigator (shared through
// its counted handle). Getting a frame walks its GOP in stream order from the GOP header,
// parsing the picture headers and following the reference pictures; decoding reconstructs the
// references in stream order first. Parsed and decoded pictures stay in a small pool, so that
// neighbouring requests decode nothing twice; returned pictures and images belong to the pool
// and stay valid until the pool reuses their element (a later request may).
//
// Failures push records (class "VidBSDecoder") and return null: "Frame out of range." (a
// negative frame, operation "getPicture"; a frame past the last GOP, operation "updateGOP"),
// "Broken MPEG." with "Can't locate frame <n> in the GOP that should contain it." (operations
// "getPicture", "getNextPicture"), "Internal error: picture cache is full.". The end of the data
// during a scan returns null without a record. After a failure the decoder keeps its state and
// serves later requests.
//
// Threads: a decoder, its navigator and its bit stream serve one thread at a time.
#pragma once

#include "decode/image/DisplayImage.h"
#include "decode/image/YbrImage.h"
#include "decode/mpeg/navigate/Cache.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "kernel/Offset.h"
#include "kernel/TimeCode.h"
#include "kernel/TimeStamp.h"

#include <cstdint>
#include <memory>
#include <vector>

// A picture kept in the decoder's pool: key = its display frame, subKey = its stream-order
// number (its GOP's first frame plus its place in the GOP), useCount pins it.
class CachedPicture : public QKZ_Picture, public QKZ_CacheItem {
public:
    CachedPicture() = default;
    // Back to a picture's defaults; its buffers (image, macroblock store) stay for reuse.
    void recycle() override;

    // Where the picture's slice data ended when the decoder last read them alone (null when it
    // did not): the pictures after it in stream order begin there.
    QKZ_Offset dataEnd;
};

// What getYbrImage and getNextYbrImage return: the picture and its decoded image, both owned by
// the decoder's pool (null when the frame is not available; the image alone is null when the
// picture could not be decoded, a field picture for instance).
class CachedYbrImage : public QKZ_CacheItem {
public:
    CachedYbrImage() = default;
    CachedYbrImage(CachedPicture* p, QKZ_YbrImage* img) : picture(p), image(img) {}
    int codedWidth() const { return picture && image ? image->codedWidth : 0; }
    int codedHeight() const { return picture && image ? image->codedHeight : 0; }

    CachedPicture* picture = nullptr;
    QKZ_YbrImage* image = nullptr;
};

// Decoded reference pictures that another reader of the same stream holds: a decoder lent them
// asks for a reference picture before it decodes one itself, and copies the image it is given
// into its pool instead. The lender answers only for pictures whose image is, pixel for pixel,
// the one this decoder would make (decoded from clean data along the stream's own references).
class QKZ_ReferenceLender {
public:
    struct Lent {
        const QKZ_YbrImage* image = nullptr;  // null: not held; stays the lender's
        QKZ_Offset offset;                     // where the picture's header starts
        int type = 0;                          // QKZ_PICTURE_I or QKZ_PICTURE_P
        int forward = -1;                      // the frame a P picture predicts from
    };
    // The decoded picture of a reference frame (display number), or an empty answer.
    virtual Lent lendReference(int frame) const = 0;

protected:
    ~QKZ_ReferenceLender() = default;
};

class QKZ_VidBSDecoder {
public:
    // The caller keeps the bit stream; the decoder shares the navigator's count. An empty
    // handle or a null stream pushes "Internal error: video decoder needs a navigator and a video
    // bit stream." and every later call answers null without a further record.
    QKZ_VidBSDecoder(QKZ_VidRdBS* bitStream, const QKZ_NavigatorHndle& navigator, int cacheSize);
    virtual ~QKZ_VidBSDecoder();
    QKZ_VidBSDecoder(const QKZ_VidBSDecoder&) = delete;
    QKZ_VidBSDecoder& operator=(const QKZ_VidBSDecoder&) = delete;

    // The parsed picture of a frame; its slice data are read unless headerOnly is set.
    virtual CachedPicture* getPicture(int frame, bool headerOnly);
    // The picture of frame current + step: steps from 1 to 60 continue the stream from where
    // the last picture ended; other steps go through getPicture. Step 0 answers a cached frame
    // only.
    virtual CachedPicture* getNextPicture(int step, bool headerOnly);
    // The GOP the decoder stands in.
    virtual QKZ_GOP* getGOP();
    virtual CachedPicture* getPreviousPicture(bool headerOnly);
    // The first I picture at or after the frame (negative: current).
    virtual CachedPicture* getNextIPicture(int frame, bool headerOnly);
    // The nearest I picture at or before the frame (negative: current; null when current is
    // negative too).
    virtual CachedPicture* getPrevIPicture(int frame, bool headerOnly);
    // The decoded image of a frame; afterwards current is that frame and the stream stands
    // where the sequential operations continue from it.
    virtual CachedYbrImage getYbrImage(int frame);
    // The decoded image of frame current + step.
    virtual CachedYbrImage getNextYbrImage(int step);

    // An RGB image of the frame, zoom times its size (or the display size with
    // useDisplaySize), owned by the decoder and valid until the next call. Null with "Image size
    // is too small." for a size of 0 or less or a zoom that is not finite, with "Image size is
    // too large." above 16384 either way, or when the frame has no image.
    QKZ_RGBImage* getRGBImage(int frame, float zoom);

    // Puts the GOP holding the frame into the current slot: 0, or -1 with "Frame out of
    // range." when no GOP holds it. changed (when given) tells whether the slot changed.
    int updateGOP(int frame, bool* changed = nullptr);

    // Reads pictures' slice data for their macroblocks' modes, vectors and blocks' DC values
    // alone (the other coefficients passed over: decode/mpeg/video/DcBlocks.h), for readers
    // that want nothing else of them; a decoder reading so serves no decoded images. Set it
    // before the first request.
    void setDcRecordsOnly(bool on) { dcRecordsOnly = on; }
    bool readsDcRecordsOnly() const { return dcRecordsOnly; }

    // Lends the decoder reference pictures (null: none); the lender outlives its use here.
    void setReferenceLender(const QKZ_ReferenceLender* l) { lender = l; }

    // Pool lookups: the picture whose key is frame / whose subKey is n (keyed pictures only).
    CachedPicture* findByFrame(int frame) const;
    CachedPicture* findByStreamIndex(int n) const;

    QKZ_VidNavHndle getNavigator() const { return navigator; }
    int getCurrent() const { return current; }
    bool isValid() const { return usable; }

    // Counters for tests and benchmarks: decodes that produced an image, slice-data reads,
    // GOP walks of pictures not in the pool and reference pictures taken from the lender.
    int picturesDecoded() const { return decodedCount; }
    int picturesLent() const { return lentCount; }
    int picturesParsed() const { return parsedCount; }
    int gopWalks() const { return walkCount; }
    const QKZ_Cache<CachedPicture>& getPictureCache() const { return pictureCache; }

    int displayWidth = 0;
    int displayHeight = 0;
    float conversionA = 0.5f;
    float conversionB = 0.5f;
    QKZ_TimeStamp firstPTS;
    TimeCode gop0TimeCode;
    int current = -1;
    QKZ_Offset savedOffset;
    int depth = 0;
    float framePeriod = 0.0f;
    // Settings read by getRGBImage.
    bool useDisplaySize = false;
    int fieldMode = 0;

protected:
    // Moves the reference pair for a reference picture and stores it in the picture; returns
    // the new firstInPass.
    bool setReferences(CachedPicture* p, bool firstInPass);
    void restoreReferences(const CachedPicture* p);
    // Puts the start code just found back in front of the reader.
    void putBack(int code);
    // Whether the picture whose start code was put back is the second field of the pair whose
    // first field is frame pairFrame (negative: none; first is its GOP's first frame). Its
    // header is read then, and the stream stands after it; otherwise the stream stands on the
    // start code again.
    bool skipSecondField(int pairFrame, int first);
    // seek2 to a picture's header and skip 5 bytes.
    bool seekInto(const QKZ_Offset& offset);
    // getPicture of a frame the pool holds (p): its data read unless headerOnly, and the
    // stream left where the pictures after it in stream order begin; null on failure.
    CachedPicture* standOnCached(CachedPicture* p, int frame, bool headerOnly);
    // getPicture of a frame the pool does not hold: its GOP walked from the GOP's start (the
    // GOP and reference records put back as they were inside a nested call); null with the
    // record "cannot locate" when the GOP ends without it.
    CachedPicture* walkToPicture(int frame, bool headerOnly);
    // The walk of the current GOP, the stream standing after its header: the frame's picture,
    // or null with endOfData (the data ended) or failed (a header or the data not read) set,
    // or neither (the GOP ended first).
    CachedPicture* walkCurrentGOP(int frame, bool headerOnly, bool& endOfData, bool& failed);
    int readData(CachedPicture* p);
    // A pool element for a new picture, or null with the internal error.
    CachedPicture* takeItem(const char* operation);
    // Reads the header of a picture whose start code was put back, into a new pool element.
    CachedPicture* readNewPicture(const QKZ_GOP& gop, const char* operation);

    // Makes p decoded (its references first); false when it could not be.
    bool decodePicture(CachedPicture* p);
    // The decoded picture of a reference frame, pinned (useCount + 1) for the caller; its
    // chain is decoded forward in stream order from the nearest decoded picture or the GOP's
    // I picture. Null on failure.
    CachedPicture* pinDecodedReference(int frame);
    // pinDecodedReference's chain through the pool from q (the pool's picture of the frame, or
    // null) along forward references to a decoded or an I picture: false when there is no such
    // chain; otherwise true with pinned the decoded frame, pinned, or null when a decode failed.
    bool decodePoolChain(CachedPicture* q, CachedPicture*& pinned);
    // A header walk of gop into referenceWalk: its reference pictures in stream order, up to the
    // frame's; false when the walk does not reach the frame.
    bool walkReferences(const QKZ_GOP& gop, int frame);
    // Decodes referenceWalk forward from its last picture decoded in the pool, or from its I
    // picture (new pool pictures take seq): the last one (the frame), pinned, or null.
    CachedPicture* decodeWalkedReferences(const QKZ_GOP& gop, const QKZ_Sequence* seq);
    // The lender's picture of a reference frame copied into the pool (known: the pool's header
    // of the frame, when it has one; its pins stay as they were); null, the pool and the
    // records as they were, when the lender has none or it cannot be taken (the pool's
    // picture already read, a header that is not the frame's, an image of another size).
    CachedPicture* takeLentReference(int frame, CachedPicture* known);
    // Decodes p from its forward reference's image (I: from nothing, B: both); the references
    // are pinned by the caller.
    bool decodeWith(CachedPicture* p, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward);
    // readData followed by decodeWith, in one pass over the picture data (the picture's data
    // not yet read): false when either fails or p's header cannot be reached.
    bool readAndDecodeWith(CachedPicture* p, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward);
    static void unpin(CachedPicture* p) {
        if (p) --p->useCount;
    }

    // A reference picture met by a header walk of a GOP.
    struct ReferenceEntry {
        int frame;
        int type;
        int streamIndex;
        QKZ_Offset offset;
    };

    QKZ_VidNavHndle navigator;
    QKZ_VidNavigator* nav = nullptr;
    QKZ_VidRdBS* bitStream = nullptr;
    const QKZ_ReferenceLender* lender = nullptr;
    QKZ_GOP currentGOP;
    QKZ_GOP previousGOP;
    std::unique_ptr<QKZ_DisplayImage> displayImages[7];
    QKZ_Cache<CachedPicture> pictureCache;
    int prevRef = -1;
    int lastRef = -1;
    bool usable = false;
    bool dcRecordsOnly = false;

    // pinDecodedReference's lists, kept so that decoding in steady state allocates nothing.
    std::vector<CachedPicture*> referenceChain;
    std::vector<ReferenceEntry> referenceWalk;

    // The picture readAndDecodeWith read last and where its data ended (the stream's place
    // then), so that a scan can go on from there instead of reading the data again.
    const CachedPicture* drawnPicture = nullptr;
    QKZ_Offset drawnEnd;

    int decodedCount = 0;
    int parsedCount = 0;
    int walkCount = 0;
    int lentCount = 0;
};
