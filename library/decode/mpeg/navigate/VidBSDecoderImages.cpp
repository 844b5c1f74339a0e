/*
 * Produces decoded and RGB images of frames, making the reference pictures a picture predicts from
 * before the picture itself. getYbrImage and getNextYbrImage find the picture by its header and
 * pass it to decodePicture, which gets its references from pinDecodedReference and draws from
 * their images. pinDecodedReference tries the cheapest source first: a decoded picture in the
 * pool, the lender, a chain of parsed pictures in the pool, then a header walk of the GOP.
 * Decoding moves the bit stream freely, so the two entry functions place it again once depth is
 * back to 0. getRGBImage converts and scales what getYbrImage returns.
 */
#include "decode/mpeg/navigate/VidBSDecoder.h"

#include "decode/mpeg/video/PictureCodes.h"
#include "decode/pixel/Plane.h"
#include "kernel/ErrorStack.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kClass = "VidBSDecoder";
constexpr int kMaxImageSide = 16384;

}  // namespace

// Draws from the macroblock records the picture already holds and takes no bit stream, so it
// serves pictures with macroblocksRead set; readAndDecodeWith serves the others. A coding type
// outside 1 to 3 leaves img null, which counts as a failed decode.
bool QKZ_VidBSDecoder::decodeWith(CachedPicture* p, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward) {
    QKZ_YbrImage* img = nullptr;
    switch (p->picture_coding_type) {
        case 1: img = p->decodeI(); break;
        case 2: img = p->decodeP(forward); break;
        case 3: img = p->decodeB(forward, backward); break;
        default: break;
    }
    if (img) ++decodedCount;
    return img != nullptr;
}

bool QKZ_VidBSDecoder::readAndDecodeWith(CachedPicture* p, const QKZ_YbrImage* forward, const QKZ_YbrImage* backward) {
    if (!seekInto(p->offset)) return false;
    // Counted once for the picture, even when damaged data lead to a second pass below.
    ++parsedCount;
    // The pool keeps images, not macroblock records: the picture is drawn straight from its
    // data. Damaged data are read again the way that keeps every record, as if the first pass
    // had not happened.
    bool damaged = false;
    QKZ_YbrImage* img = nullptr;
    {
        // The marks are set before the drawing pass so that what it recorded about damaged data
        // can be dropped; the second pass then makes its own records.
        QKZ_ErrorMark errors;
        QKZ_ErrorMark warnings(qkzWarnings());
        img = p->readAndDraw(*bitStream, forward, backward, damaged);
        if (damaged) {
            errors.discard();
            warnings.discard();
        }
    }
    if (damaged) {
        // The first pass has moved the stream, so the second must start from the picture's header
        // again.
        if (!seekInto(p->offset)) return false;
        img = p->readAndDecode(*bitStream, forward, backward);
    }
    // Set only on success. References are drawn before the picture that needs them, so after a
    // request these fields describe the requested picture if its data were read in it;
    // getNextYbrImage compares drawnPicture with its own picture before using drawnEnd.
    if (img) {
        ++decodedCount;
        drawnPicture = p;
        drawnEnd = bitStream->getOffset();
    }
    return img != nullptr;
}

CachedPicture* QKZ_VidBSDecoder::pinDecodedReference(int frame) {
    // A negative number stands for a reference that is not there, and gives null without a record.
    if (frame < 0) return nullptr;
    CachedPicture* q = findByFrame(frame);
    if (q && q->decoded && q->image) {
        ++q->useCount;
        return q;
    }
    if (lender) {
        if (CachedPicture* lent = takeLentReference(frame, q)) {
            ++lent->useCount;
            return lent;
        }
    }
    // The chain through the pool first: pictures parsed by the last walk or scan whose forward
    // references lead to a decoded picture or an I picture need no walk.
    CachedPicture* pinned = nullptr;
    // A true answer is final even when pinned is null: a chain whose decode failed is not tried
    // again by a walk. With q null the chain is empty and the answer is false.
    if (decodePoolChain(q, pinned)) return pinned;

    // One header walk of the reference's GOP lists its references in stream order; the chain
    // is decoded forward from the last one still decoded in the pool, or from the I picture.
    const QKZ_GOP* record = nav->getScannedGOP(frame);
    if (!record) {
        QKZ_PUSH_ERROR("Frame out of range.", kClass, "updateGOP");
        return nullptr;
    }
    const QKZ_GOP gop(*record);
    const QKZ_Sequence* seq = gop.sequence ? gop.sequence : nav->getSequence(gop.number);
    if (!walkReferences(gop, frame)) {
        QKZ_PUSH_ERROR_DETAIL("Broken MPEG.",
                              "Can't locate frame " + std::to_string(frame) + " in the GOP that should contain it.",
                              kClass, "getYbrImage");
        return nullptr;
    }
    return decodeWalkedReferences(gop, seq);
}

// Collects pictures from q back along forwardRefNumber, then decodes the list from its end, so
// that each picture finds its reference's image ready. If 9 predicts from 6, 6 from 3, and 3 is
// decoded, chain holds 9, 6 and base is 3; 6 is drawn from 3, then 9 from 6.
bool QKZ_VidBSDecoder::decodePoolChain(CachedPicture* q, CachedPicture*& pinned) {
    std::vector<CachedPicture*>& chain = referenceChain;
    chain.clear();
    CachedPicture* base = nullptr;
    bool complete = false;
    for (CachedPicture* c = q; c;) {
        if (c->decoded && c->image) {
            base = c;
            complete = true;
            break;
        }
        if (c->picture_coding_type != QKZ_PICTURE_I && c->picture_coding_type != QKZ_PICTURE_P) break;
        if (c->refFlag) break;  // references not established
        chain.push_back(c);
        if (c->picture_coding_type == QKZ_PICTURE_I) {
            complete = true;
            break;
        }
        const int f = c->forwardRefNumber;
        // A missing reference, a picture naming itself, or more links than the pool has elements
        // ends the search as incomplete. The last test stops references that form a circle from
        // looping forever.
        if (f < 0 || f == c->number || chain.size() > size_t(pictureCache.itemCount())) break;
        c = findByFrame(f);
    }
    if (!complete) return false;
    for (CachedPicture* c : chain) ++c->useCount;
    if (base) ++base->useCount;
    bool ok = true;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        CachedPicture* c = *it;
        // A picture parsed with its data is drawn from its records; one known by its header alone
        // is read and drawn in one pass. After a failure nothing more is decoded, because each
        // later picture would predict from the missing image.
        if (ok && !c->macroblocksRead) ok = readAndDecodeWith(c, base ? base->image : nullptr, nullptr);
        else if (ok) ok = decodeWith(c, base ? base->image : nullptr, nullptr);
        unpin(base);
        base = c;
    }
    for (size_t i = 1; i < chain.size(); ++i) unpin(chain[i]);
    if (chain.empty()) {
        pinned = base;  // unreachable: q was not decoded
    } else if (ok) {
        pinned = chain.front();  // still pinned
    } else {
        unpin(chain.front());
        pinned = nullptr;
    }
    return true;
}

bool QKZ_VidBSDecoder::walkReferences(const QKZ_GOP& gop, int frame) {
    ++walkCount;
    std::vector<ReferenceEntry>& refs = referenceWalk;
    refs.clear();
    if (bitStream->seek2(gop.offset) != 0) return false;
    bitStream->skipBytes(1);
    QKZ_Picture header;
    int pairFrame = -1;
    // n is the stream-order number, so it moves on only for a counted picture; other start codes
    // and second fields go round the loop without changing it.
    for (int n = gop.number; n <= gop.subNumber;) {
        const int code = bitStream->nextStartCode();
        if (code < 0) break;
        // 0x00 is the MPEG picture start code; slices, extensions and user data are passed over.
        if (code != 0x00) continue;
        putBack(code);
        if (skipSecondField(pairFrame, gop.number)) {
            pairFrame = -1;
            continue;
        }
        // The offset is taken with the start code put back, so that decodeWalkedReferences can
        // seek to it and read the header from its beginning.
        ReferenceEntry e{-1, 0, n, bitStream->getOffset()};
        // The pool's header answers instead of a new read. Skipping five bytes clears the
        // four-byte start code, so that nextStartCode does not find the same picture again.
        if (CachedPicture* c = findByStreamIndex(n)) {
            e.frame = c->number;
            e.type = c->picture_coding_type;
            pairFrame = c->mpeg2 && c->pictureStructure() != QKZ_STRUCTURE_FRAME ? e.frame : -1;
            bitStream->skipBytes(5);
        } else {
            header.read(*bitStream);
            // temporal_reference is the display place within the GOP: in a GOP that begins at
            // frame 12, a first picture with temporal_reference 2 is frame 14, while its
            // stream-order number n is 12.
            e.frame = gop.number + header.temporal_reference;
            e.type = header.picture_coding_type;
            pairFrame = header.mpeg2 && header.pictureStructure() != QKZ_STRUCTURE_FRAME ? e.frame : -1;
        }
        // B pictures advance n but are not listed, since no picture predicts from them; asking for
        // a B picture's frame therefore ends in false.
        if (e.type == QKZ_PICTURE_I || e.type == QKZ_PICTURE_P) {
            // The second field of a reference frame adds nothing to the chain.
            if (refs.empty() || refs.back().frame != e.frame) refs.push_back(e);
            // Stopping here makes the wanted frame the last entry, which decodeWalkedReferences
            // relies on when it returns its last picture.
            if (e.frame == frame) return true;
        }
        ++n;
    }
    return false;
}

CachedPicture* QKZ_VidBSDecoder::decodeWalkedReferences(const QKZ_GOP& gop, const QKZ_Sequence* seq) {
    const std::vector<ReferenceEntry>& refs = referenceWalk;
    size_t start = 0;
    CachedPicture* base = nullptr;
    // Searched from the end so that the fewest pictures are decoded: with references 2, 5 and 8
    // listed and 5 still decoded, base is 5 and only 8 is drawn.
    for (size_t i = refs.size(); i-- > 0;) {
        CachedPicture* c = findByFrame(refs[i].frame);
        if (c && c->decoded && c->image) {
            base = c;
            start = i + 1;
            break;
        }
    }
    if (!base) {
        for (size_t i = 0; i < refs.size(); ++i)
            if (refs[i].type == QKZ_PICTURE_I) {
                start = i;
                break;
            }
    }
    if (base) ++base->useCount;
    for (size_t i = start; i < refs.size(); ++i) {
        const ReferenceEntry& e = refs[i];
        CachedPicture* c = findByFrame(e.frame);
        if (!c) {
            c = takeItem("getYbrImage");
            if (!c || bitStream->seek2(e.offset) != 0) {
                unpin(base);
                return nullptr;
            }
            c->offset = e.offset;
            c->setSequence(seq);
            c->read(*bitStream);
            // findByFrame and findByStreamIndex look pictures up by these two keys, so later
            // requests find this one in the pool.
            c->key = e.frame;
            c->subKey = e.streamIndex;
            c->number = c->subNumber = e.frame;
        }
        // Pinned before the old base is let go, so that the next round's takeItem cannot reuse the
        // picture that the next decode predicts from.
        ++c->useCount;
        const int previous = base ? base->number : (gop.number > 0 ? gop.number - 1 : e.frame);
        c->setRefPic(e.type == QKZ_PICTURE_I ? previous : (base ? base->number : -1), e.frame, false);
        bool ok = c->decoded && c->image;
        if (!ok && c->macroblocksRead) ok = decodeWith(c, base ? base->image : nullptr, nullptr);
        else if (!ok) ok = readAndDecodeWith(c, base ? base->image : nullptr, nullptr);
        unpin(base);
        base = c;
        // base is already the failed picture here and the one before it has been unpinned, so one
        // pin is left to drop.
        if (!ok) {
            unpin(base);
            return nullptr;
        }
    }
    return base;
}

// Fills either the header the pool already has (known) or a new element read at the lender's
// offset. The stream is not put back afterwards; callers that go on to decode the frame themselves
// seek first.
CachedPicture* QKZ_VidBSDecoder::takeLentReference(int frame, CachedPicture* known) {
    const QKZ_ReferenceLender::Lent lent = lender->lendReference(frame);
    const QKZ_YbrImage* from = lent.image;
    const int type = lent.type;
    // A P picture predicts from an earlier frame, so an answer for frame 8 that names 8 or later
    // as its forward reference is refused.
    if (!from || frame < 0 || lent.offset.isNull() || (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P) ||
        (type == QKZ_PICTURE_P && lent.forward >= frame))
        return nullptr;
    // The image comes from a picture of this stream's size, drawn as unread, then takes the
    // lender's pixels.
    auto fill = [from](CachedPicture* c) {
        QKZ_YbrImage* img = c->decodeI();
        // The copy lengths below come from the lender's image, so both images must have the same
        // layout first; otherwise the copies could run past the planes.
        if (!img || img->codedWidth != from->codedWidth || img->codedHeight != from->codedHeight ||
            img->chromaFormat != from->chromaFormat || img->width != from->width || img->height != from->height)
            return false;
        std::memcpy(img->yPlane, from->yPlane, size_t(from->lumaBytes()));
        std::memcpy(img->cbPlane, from->cbPlane, size_t(from->chromaBytes()));
        std::memcpy(img->crPlane, from->crPlane, size_t(from->chromaBytes()));
        return true;
    };
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    if (known) {
        // A header a walk left: its references are the walk's; it only wants the pixels.
        if (known->macroblocksRead || known->picture_coding_type != type || known->offset != lent.offset)
            return nullptr;
        if (fill(known) && !errors.failed()) {
            ++lentCount;
            return known;
        }
        errors.discard();
        warnings.discard();
        // pinDecodedReference and decodePicture take a picture with decoded set as finished, so
        // the flag must not stay set on an image that lacks the lender's pixels.
        known->decoded = false;  // decoded as before when asked
        return nullptr;
    }
    const QKZ_GOP* record = nav->getScannedGOP(frame);
    if (!record) return nullptr;
    const QKZ_Sequence* seq = record->sequence ? record->sequence : nav->getSequence(record->number);
    if (!seq) return nullptr;
    // Not takeItem, which would push the internal error: a full pool here only means that the loan
    // is not taken.
    CachedPicture* c = pictureCache.getFreeItem();
    if (!c) return nullptr;
    bool ok = bitStream->seek2(lent.offset) == 0;
    if (ok) {
        c->offset = lent.offset;
        c->setSequence(seq);
        c->read(*bitStream);
        // The header must prove to be the frame's own: in a GOP that begins at 12, frame 15 needs
        // temporal_reference 3. A warning during the read is enough to refuse it.
        ok = c->valid && c->picture_coding_type == type && record->number + c->temporal_reference == frame &&
             !errors.failed() && !warnings.failed();
    }
    if (ok) {
        c->key = frame;
        c->number = c->subNumber = frame;
        // As a walk of the GOP would: an I picture follows the GOP's last frame before it.
        const int previous = type == QKZ_PICTURE_P ? lent.forward : (record->number > 0 ? record->number - 1 : frame);
        c->setRefPic(previous, frame, false);
        ok = fill(c) && !errors.failed();
    }
    if (!ok) {
        pictureCache.releaseItem(c);
        errors.discard();
        warnings.discard();
        return nullptr;
    }
    ++lentCount;
    return c;
}

bool QKZ_VidBSDecoder::decodePicture(CachedPicture* p) {
    if (p->decoded && p->image) return true;
    // Records of DC values alone cannot be drawn.
    if (dcRecordsOnly) return false;
    const int type = p->picture_coding_type;
    if (lender && (type == QKZ_PICTURE_I || type == QKZ_PICTURE_P) && !p->macroblocksRead &&
        takeLentReference(p->number, p))
        return true;
    if (!p->macroblocksRead && type >= QKZ_PICTURE_I && type <= QKZ_PICTURE_B) {
        // The references first, so that the picture data is read and decoded in one pass.
        CachedPicture* forward = type == QKZ_PICTURE_I ? nullptr : pinDecodedReference(p->forwardRefNumber);
        // Asked for only when the forward reference is at hand, as a B picture needs both. The
        // forward one stays pinned meanwhile, because decoding the backward one can take pool
        // elements.
        CachedPicture* backward =
            type == QKZ_PICTURE_B && forward ? pinDecodedReference(p->backwardRefNumber) : nullptr;
        bool ok = false;
        if (type == QKZ_PICTURE_I || (forward && (type == QKZ_PICTURE_P || backward))) {
            ok = readAndDecodeWith(p, forward ? forward->image : nullptr, backward ? backward->image : nullptr);
        } else if (seekInto(p->offset)) {
            readData(p);  // read as when the references fail after the data
        }
        unpin(backward);
        unpin(forward);
        return ok;
    }
    if (!p->macroblocksRead && (!seekInto(p->offset) || readData(p) != 0)) return false;
    if (type == QKZ_PICTURE_I) return decodeWith(p, nullptr, nullptr);
    if (type == QKZ_PICTURE_P) {
        CachedPicture* forward = pinDecodedReference(p->forwardRefNumber);
        if (!forward) return false;
        const bool ok = decodeWith(p, forward->image, nullptr);
        unpin(forward);
        return ok;
    }
    if (type == QKZ_PICTURE_B) {
        CachedPicture* forward = pinDecodedReference(p->forwardRefNumber);
        if (!forward) return false;
        CachedPicture* backward = pinDecodedReference(p->backwardRefNumber);
        bool ok = false;
        if (backward) ok = decodeWith(p, forward->image, backward->image);
        unpin(backward);
        unpin(forward);
        return ok;
    }
    return false;
}

CachedYbrImage QKZ_VidBSDecoder::getYbrImage(int frame) {
    if (!usable) return {};
    // Located by its header alone: decodePicture reads and draws the picture data in one pass.
    CachedPicture* p = getPicture(frame, true);
    if (!p) return {};
    // Pinned while its references are decoded, since they may need pool elements and could
    // otherwise take this one.
    ++p->useCount;
    ++depth;
    const bool ok = decodePicture(p);
    CachedPicture* backward = nullptr;
    // A backward reference precedes its B pictures in the stream: display order 4, 5, 6 with 6 as
    // the reference is stored as 6, 4, 5. After frame 4 the stream is left inside the header of 6,
    // so that a scan from there meets both 4 and 5.
    if (p->picture_coding_type == QKZ_PICTURE_B) {
        backward = findByFrame(p->backwardRefNumber);
        if (!backward) backward = getPicture(p->backwardRefNumber, true);
    }
    --depth;
    if (depth == 0) {
        seekInto(backward ? backward->offset : p->offset);
        current = p->number;
    }
    --p->useCount;
    return CachedYbrImage(p, ok ? p->image : nullptr);
}

CachedYbrImage QKZ_VidBSDecoder::getNextYbrImage(int step) {
    if (!usable) return {};
    // Located by headers alone, as getYbrImage does.
    CachedPicture* p = getNextPicture(step, true);
    if (!p) return {};
    ++p->useCount;
    ++depth;
    const QKZ_Offset resume = savedOffset;
    // Cleared because pool elements are reused: a pointer left from an earlier request could equal
    // p and pair it with an old drawnEnd.
    drawnPicture = nullptr;
    const bool ok = decodePicture(p);
    --depth;
    if (depth == 0) {
        current = p->number;
        // Decoding a reference may have moved the stream; the scan continues where it stopped,
        // or past the picture's data when they were read last, so that they are not read twice.
        if (ok && drawnPicture == p && !drawnEnd.isNull()) savedOffset = drawnEnd;
        else savedOffset = resume;
        if (!savedOffset.isNull()) bitStream->seek2(savedOffset);
    }
    --p->useCount;
    return CachedYbrImage(p, ok ? p->image : nullptr);
}

// displayImages[1] holds the result and displayImages[2] an unscaled copy used for resizing. Both
// are kept while their sizes fit, so a later call overwrites or frees the image returned before.
QKZ_RGBImage* QKZ_VidBSDecoder::getRGBImage(int frame, float zoom) {
    if (!usable) return nullptr;
    if (!std::isfinite(zoom)) {
        qkzErrors().push("Image size is too small.");
        return nullptr;
    }
    CachedYbrImage y = getYbrImage(frame);
    if (!y.image) return nullptr;
    const QKZ_YbrImage& img = *y.image;
    bool progressive = true;
    // The picture is asked only when fieldMode is set; with fieldMode 0 every frame is scaled as
    // progressive.
    if (fieldMode != 0) progressive = y.picture->isProgressiveFrame();
    const double baseW = useDisplaySize ? displayWidth : img.width;
    const double baseH = useDisplaySize ? displayHeight : img.height;
    // Adding 0.5 makes the later cast round to nearest: a width of 45 at zoom 0.5 gives 23.0 and
    // so 23, and 720 gives 360.5 and so 360.
    const double w = baseW * double(zoom) + 0.5, h = baseH * double(zoom) + 0.5;
    if (!(w >= 1.0) || !(h >= 1.0)) {
        qkzErrors().push("Image size is too small.");
        return nullptr;
    }
    // Tested on the doubles before the cast, because converting a value beyond int's range is
    // undefined. The limit applies to the rounded size: 16384.9 still passes and becomes 16384.
    if (w >= kMaxImageSide + 1.0 || h >= kMaxImageSide + 1.0) {
        qkzErrors().push("Image size is too large.");
        return nullptr;
    }
    const int width = int(w), height = int(h);
    std::unique_ptr<QKZ_DisplayImage>& kept = displayImages[1];
    if (kept && (kept->width != width || kept->height != height)) kept.reset();
    if (!kept) {
        kept = std::make_unique<QKZ_RGBImage>(width, height);
        // An image without its buffer must not stay in the slot, or the next call of the same size
        // would find it and use it.
        if (kept->allocFailed) {
            kept.reset();
            return nullptr;
        }
    }
    // Only a progressive picture at its own size is converted straight into the result. Otherwise
    // it is converted at full size into scratch and resized from there; an interlaced one takes
    // this path even at equal size, so that fieldMode is applied.
    if (progressive && img.width == width && img.height == height) {
        kept->fromYbr(img, conversionA, conversionB);
    } else {
        std::unique_ptr<QKZ_DisplayImage>& scratch = displayImages[2];
        if (scratch && (scratch->width != img.width || scratch->height != img.height)) scratch.reset();
        if (!scratch) {
            scratch = std::make_unique<QKZ_RGBImage>(img.width, img.height);
            if (scratch->allocFailed) {
                scratch.reset();
                return nullptr;
            }
        }
        scratch->fromYbr(img, conversionA, conversionB);
        const int bpp = kept->bytesPerPixel;
        if (progressive)
            copyImagePlane(scratch->pixels, scratch->width, scratch->height, 0, scratch->width, kept->pixels,
                           width, height, 0, width, bpp, 1);
        else
            copyImagePlanes(scratch->pixels, scratch->width, scratch->height, 0, scratch->width, kept->pixels,
                            width, height, 0, width, bpp, 1, fieldMode);
    }
    return static_cast<QKZ_RGBImage*>(kept.get());
}
