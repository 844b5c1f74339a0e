/*
 * Finds pictures of an MPEG video stream by frame number and keeps them in a pool, reading slice
 * data when asked. getPicture takes a picture from the pool or walks its GOP from the start;
 * getNextPicture carries on from the place saved by an earlier outermost call. The I-picture
 * searches step over headers, then fill or reuse a pool item. They share the current and previous
 * GOP, the reference pair prevRef and lastRef, the bit stream's position, and depth, which is
 * above 0 during a nested reference lookup and keeps that lookup from moving the current frame.
 */
#include "decode/mpeg/navigate/VidBSDecoder.h"

#include "decode/mpeg/video/PictureCodes.h"
#include "kernel/ErrorStack.h"

#include <string>
#include <vector>

namespace {

constexpr const char* kClass = "VidBSDecoder";

bool isFieldPicture(const QKZ_Picture& p) { return p.mpeg2 && p.pictureStructure() != QKZ_STRUCTURE_FRAME; }

void pushCannotLocate(int frame, const char* operation) {
    QKZ_PUSH_ERROR_DETAIL("Broken MPEG.",
                          "Can't locate frame " + std::to_string(frame) + " in the GOP that should contain it.", kClass,
                          operation);
}

}  // namespace

void CachedPicture::recycle() {
    clear();
    number = 0;
    subNumber = -1;
    offset = qkzNullOffset;
    dataEnd = qkzNullOffset;
}

// The copied handle shares the navigator's count, so the plain pointer nav stays good while the
// decoder lives. Without a navigator or a stream the constructor leaves before setting usable,
// which the picture lookups test first.
QKZ_VidBSDecoder::QKZ_VidBSDecoder(QKZ_VidRdBS* bs, const QKZ_NavigatorHndle& handle, int cacheSize)
    : navigator(handle), bitStream(bs), pictureCache(1, cacheSize > 0 ? cacheSize : 1) {
    nav = navigator.isValid() ? navigator.getVidNavigator() : nullptr;
    if (!nav || !bitStream) {
        QKZ_PUSH_ERROR("Internal error: video decoder needs a navigator and a video bit stream.", kClass,
                       "VidBSDecoder");
        return;
    }
    usable = true;
    firstPTS = nav->getFirstPTS();
    gop0TimeCode = nav->getGOP0TimeCode();
    const float rate = nav->getFrameRate();
    // Ticks of the 90 kHz PTS clock per frame: 25 frames a second give 3600. A rate of 0 is left
    // out, as it would divide by zero.
    if (rate != 0.0f) framePeriod = 90000.0f / rate;
    if (const QKZ_Sequence* seq = nav->getSequence(0)) {
        displayWidth = computeDisplayWidth(seq->horizontal_size, seq->vertical_size, seq->aspect_ratio_information,
                                           seq->mpeg2, 1.0f);
        displayHeight = computeDisplayHeight(seq->horizontal_size, seq->vertical_size,
                                             seq->aspect_ratio_information, seq->mpeg2, 1.0f);
    }
}

QKZ_VidBSDecoder::~QKZ_VidBSDecoder() = default;

// ---- small steps ----

void QKZ_VidBSDecoder::putBack(int code) { bitStream->ungetByte(code); }

// A picture's offset is at the value byte of its start code, so 5 bytes cover that byte and the
// first four of the header. The stream then stands inside the picture, and the next search finds
// what follows.
bool QKZ_VidBSDecoder::seekInto(const QKZ_Offset& offset) {
    if (offset.isNull() || bitStream->seek2(offset) != 0) return false;
    bitStream->skipBytes(5);
    return true;
}

int QKZ_VidBSDecoder::readData(CachedPicture* p) {
    ++parsedCount;
    p->pictureData.coding.dcOnly = dcRecordsOnly;
    const int result = p->readPictureData(*bitStream);
    // A failed read leaves dataEnd null, so standOnCached does not take it as a place to continue
    // from.
    p->dataEnd = result == 0 ? bitStream->getOffset() : qkzNullOffset;
    return result;
}

CachedPicture* QKZ_VidBSDecoder::takeItem(const char* operation) {
    CachedPicture* p = pictureCache.getFreeItem();
    if (!p) QKZ_PUSH_ERROR("Internal error: picture cache is full.", kClass, operation);
    return p;
}

CachedPicture* QKZ_VidBSDecoder::readNewPicture(const QKZ_GOP& gop, const char* operation) {
    CachedPicture* p = takeItem(operation);
    if (!p) return nullptr;
    // The stream has to stand on the picture's value byte here, which is why callers put the code
    // back first; seekInto counts on it. The item leaves without a frame number: callers add the
    // GOP's first frame to temporal_reference, then set key, subKey and number.
    p->offset = bitStream->getOffset();
    const QKZ_Sequence* seq = gop.sequence ? gop.sequence : nav->getSequence(gop.number);
    p->setSequence(seq);
    p->read(*bitStream);
    return p;
}

// pairFrame is the frame of the first field just met, or -1. In a GOP starting at 12, a field with
// temporal_reference 3 sets it to 15, and a field picture with 3 right after it is the second
// half. The stream then stays past what was read; for another picture it goes back so the caller
// can read the header again.
bool QKZ_VidBSDecoder::skipSecondField(int pairFrame, int first) {
    if (pairFrame < 0) return false;
    const QKZ_Offset at = bitStream->getOffset();
    QKZ_Picture header;
    header.read(*bitStream);
    const bool second = isFieldPicture(header) && first + header.temporal_reference == pairFrame;
    if (!second) bitStream->seek2(at);
    return second;
}

CachedPicture* QKZ_VidBSDecoder::findByFrame(int frame) const {
    if (frame < 0) return nullptr;
    return pictureCache.findIf([frame](const CachedPicture& p) { return p.key == frame; });
}

// subKey is the picture's place in stream order, counted from the GOP's first frame: in a GOP
// starting at 12 whose first coded picture is frame 14, that picture has subKey 12 and key 14.
CachedPicture* QKZ_VidBSDecoder::findByStreamIndex(int n) const {
    return pictureCache.findIf([n](const CachedPicture& p) { return p.key >= 0 && p.subKey == n; });
}

QKZ_GOP* QKZ_VidBSDecoder::getGOP() { return &currentGOP; }

// Tries the current GOP, then the previous one by swapping the two, and asks the navigator last,
// so going back and forth over one GOP border needs no lookup. On failure both GOPs stay as they
// were.
int QKZ_VidBSDecoder::updateGOP(int frame, bool* changed) {
    if (changed) *changed = false;
    if (frame >= currentGOP.number && frame <= currentGOP.subNumber) return 0;
    if (frame >= previousGOP.number && frame <= previousGOP.subNumber) {
        QKZ_GOP swap(currentGOP);
        currentGOP = previousGOP;
        previousGOP = swap;
        if (changed) *changed = true;
        return 0;
    }
    const QKZ_GOP* record = frame < 0 ? nullptr : nav->getScannedGOP(frame);
    if (!record) {
        QKZ_PUSH_ERROR("Frame out of range.", kClass, "updateGOP");
        return -1;
    }
    previousGOP = currentGOP;
    currentGOP = *record;
    if (changed) *changed = true;
    return 0;
}

bool QKZ_VidBSDecoder::setReferences(CachedPicture* p, bool firstInPass) {
    const int type = p->picture_coding_type;
    const int frame = p->number;
    if (type == QKZ_PICTURE_I || (type == QKZ_PICTURE_P && firstInPass)) {
        if (firstInPass) {
            prevRef = currentGOP.number > 0 ? currentGOP.number - 1 : frame;
            firstInPass = false;
        } else {
            prevRef = lastRef;
        }
        lastRef = frame;
    } else if (type == QKZ_PICTURE_P && lastRef != frame) {
        prevRef = lastRef;
        lastRef = frame;
    }
    p->setRefPic(prevRef, lastRef, firstInPass);
    return firstInPass;
}

void QKZ_VidBSDecoder::restoreReferences(const CachedPicture* p) {
    prevRef = p->forwardRefNumber;
    lastRef = p->backwardRefNumber;
}

// ---- locating pictures ----

CachedPicture* QKZ_VidBSDecoder::getPicture(int frame, bool headerOnly) {
    if (!usable) return nullptr;
    if (frame < 0) {
        QKZ_PUSH_ERROR("Frame out of range.", kClass, "getPicture");
        return nullptr;
    }
    CachedPicture* known = findByFrame(frame);
    CachedPicture* result = known ? standOnCached(known, frame, headerOnly) : walkToPicture(frame, headerOnly);
    // Nested lookups of a reference run with depth 1 and must not move the place getNextPicture
    // continues from.
    if (depth == 0 && result) {
        current = result->number;
        savedOffset = bitStream->getOffset();
    }
    return result;
}

CachedPicture* QKZ_VidBSDecoder::standOnCached(CachedPicture* p, int frame, bool headerOnly) {
    QKZ_Offset ret = qkzNullOffset;
    if (!p->macroblocksRead && !headerOnly) {
        if (!seekInto(p->offset)) return nullptr;
        if (readData(p) != 0) return nullptr;
        ret = bitStream->getOffset();
    }
    if (depth > 0) return p;
    if (p->picture_coding_type == QKZ_PICTURE_B) {
        depth = 1;
        // The nested walk releases B pictures it passes when their use count is 0, so the count is
        // raised to keep this one.
        ++p->useCount;
        // Only the reference's place is needed here; its slice data are read when it is
        // decoded, so that they are not read twice when the pool drops it in between.
        CachedPicture* backward = getPicture(p->backwardRefNumber, true);
        --p->useCount;
        depth = 0;
        // Without its backward reference the stream has no place to stand after the B
        // picture; the nested call left its record. Where the B picture's data end, when they
        // were read, the next pictures in stream order begin: they are found there without
        // passing over the reference and the B pictures before it again.
        if (!backward) return nullptr;
        if (!p->dataEnd.isNull()) {
            ret = p->dataEnd;
        } else {
            if (!seekInto(backward->offset)) return nullptr;
            ret = bitStream->getOffset();
        }
    } else if (ret.isNull() && !p->dataEnd.isNull()) {
        ret = p->dataEnd;
    } else if (ret.isNull()) {
        if (!seekInto(p->offset)) return nullptr;
        ret = bitStream->getOffset();
    }
    if (updateGOP(frame) != 0) return nullptr;
    restoreReferences(p);
    bitStream->seek2(ret);
    return p;
}

CachedPicture* QKZ_VidBSDecoder::walkToPicture(int frame, bool headerOnly) {
    const QKZ_GOP savedCurrent(currentGOP), savedPrevious(previousGOP);
    const int savedPrev = prevRef, savedLast = lastRef;
    const int savedDepth = depth;
    // A nested walk can switch GOPs and shift the reference pair, so it puts both back; an
    // outermost walk leaves them as they are at the picture found, for the next call to continue
    // from.
    auto restore = [&] {
        if (savedDepth > 0) {
            currentGOP = savedCurrent;
            previousGOP = savedPrevious;
            prevRef = savedPrev;
            lastRef = savedLast;
        }
    };
    if (updateGOP(frame) != 0) {
        restore();
        return nullptr;
    }
    ++walkCount;
    bool endOfData = false, failed = false;
    CachedPicture* result = nullptr;
    if (bitStream->seek2(currentGOP.offset) != 0) {
        failed = true;
    } else {
        // Steps over the GOP's own 0xB8 byte, so the search starts behind it.
        bitStream->skipBytes(1);
        result = walkCurrentGOP(frame, headerOnly, endOfData, failed);
    }
    restore();
    // End of data and failed steps are left out: this error is for a GOP walked through without
    // meeting the frame.
    if (!result && !endOfData && !failed) pushCannotLocate(frame, "getPicture");
    return result;
}

// n counts frames in stream order from the GOP's first frame, while f is the display number, first
// + temporal_reference. The references are tracked on the way, but slice data are read for the
// wanted picture alone.
CachedPicture* QKZ_VidBSDecoder::walkCurrentGOP(int frame, bool headerOnly, bool& endOfData, bool& failed) {
    const int first = currentGOP.number, last = currentGOP.subNumber;
    int n = first;
    int pairFrame = -1;
    bool firstInPass = true;
    while (n <= last) {
        const int code = bitStream->nextStartCode();
        if (code < 0) {
            endOfData = true;
            return nullptr;
        }
        // The next GOP's header ends this GOP: a frame not met by then is missing from the
        // stream, and the next GOP's pictures must not stand in for it.
        if (code == 0xB8) return nullptr;
        if (code != 0x00) continue;
        putBack(code);
        // A field pair is one frame: its second field takes no number of its own.
        if (skipSecondField(pairFrame, first)) {
            pairFrame = -1;
            continue;
        }
        CachedPicture* q = findByStreamIndex(n);
        int f;
        if (q) {
            bitStream->skipBytes(5);
            f = q->number;
        } else {
            q = readNewPicture(currentGOP, "getPicture");
            if (!q) {
                failed = true;
                return nullptr;
            }
            f = first + q->temporal_reference;
            // The frame can be in the pool without this stream place, for instance from
            // getNextPicture, which stores -1 until it has met a GOP header. The older item is
            // kept, since its slice data may have been read, and learns its place.
            if (CachedPicture* dup = findByFrame(f)) {
                pictureCache.releaseItem(q);
                q = dup;
                q->subKey = n;
            } else {
                q->key = f;
                q->subKey = n;
                q->number = q->subNumber = f;
            }
        }
        pairFrame = isFieldPicture(*q) ? f : -1;
        if (q->picture_coding_type == QKZ_PICTURE_B && f != frame) {
            // No picture refers to a B picture, so one passed on the way goes back to the pool
            // unless it is in use.
            if (q->useCount < 1) pictureCache.releaseItem(q);
        } else {
            firstInPass = setReferences(q, firstInPass);
            if (f == frame) {
                if (!headerOnly && !q->macroblocksRead && readData(q) != 0) {
                    failed = true;
                    return nullptr;
                }
                return q;
            }
        }
        ++n;
    }
    return nullptr;
}

CachedPicture* QKZ_VidBSDecoder::getNextPicture(int step, bool headerOnly) {
    if (!usable) return nullptr;
    const int target = current + step;
    // A backward step can only overshoot in a forward scan; a fresh decoder has no place to
    // continue from.
    if (step > 60 || step < 0 || (current < 0 && step > 0) || savedOffset.isNull()) {
        if (step == 0 && !findByFrame(target)) return nullptr;
        return getPicture(target, headerOnly);
    }
    CachedPicture* result = nullptr;
    if (CachedPicture* p = findByFrame(target)) {
        restoreReferences(p);
        bool changed = false;
        if (updateGOP(target, &changed) != 0) return nullptr;
        if (!p->macroblocksRead && !headerOnly) {
            if (!seekInto(p->offset) || readData(p) != 0) return nullptr;
        } else if (changed) {
            bitStream->seek2(currentGOP.offset);
        }
        result = p;
    } else {
        if (current == target) return nullptr;
        if (bitStream->seek2(savedOffset) != 0) return nullptr;
        bool firstInPass = false;
        // n stays -1 until a GOP header is met, since the place within the current GOP is not
        // known here; overshoot counts pictures displayed after the target.
        int n = -1, overshoot = 0, lastSeen = current;
        // The stream stands after the current frame's first field when it is a field pair.
        const CachedPicture* standing = findByFrame(current);
        // If that picture has left the pool its structure is unknown, so half a pair is assumed
        // and skipSecondField decides by the next header.
        int pairFrame = !standing || isFieldPicture(*standing) ? current : -1;
        while (lastSeen != target) {
            const int code = bitStream->nextStartCode();
            if (code < 0) return nullptr;
            if (code == 0xB8) {
                pairFrame = -1;
                putBack(code);
                const int first = currentGOP.subNumber + 1;
                QKZ_GOP next;
                next.offset = bitStream->getOffset();
                next.read(*bitStream);
                // The new GOP starts with a range of one frame, which grows below as pictures come
                // in: with first frame 12, temporal_reference 2, 0, 1 raises subNumber to 14, and
                // the GOP after it starts at 15.
                next.number = next.subNumber = first;
                next.sequence = nav->getSequence(first);
                previousGOP = currentGOP;
                currentGOP = next;
                firstInPass = true;
                n = first;
            } else if (code == 0x00) {
                putBack(code);
                if (skipSecondField(pairFrame, currentGOP.number)) {
                    pairFrame = -1;
                    continue;
                }
                CachedPicture* q = readNewPicture(currentGOP, "getNextPicture");
                if (!q) return nullptr;
                const int f = currentGOP.number + q->temporal_reference;
                pairFrame = isFieldPicture(*q) ? f : -1;
                lastSeen = f;
                if (f > currentGOP.subNumber) currentGOP.subNumber = f;
                // References come in the stream before the B pictures shown ahead of them, so
                // passing the target once or twice is allowed: for target 15, P17 comes before
                // B15. A third such picture ends the scan.
                if (f > target && ++overshoot > 2) {
                    pictureCache.releaseItem(q);
                    pushCannotLocate(target, "getNextPicture");
                    return nullptr;
                }
                if (CachedPicture* dup = findByFrame(f)) {
                    pictureCache.releaseItem(q);
                    q = dup;
                    if (n >= 0) q->subKey = n;
                } else {
                    q->key = f;
                    q->subKey = n;
                    q->number = q->subNumber = f;
                }
                if (q->picture_coding_type == QKZ_PICTURE_B && f != target) {
                    if (q->useCount < 1) pictureCache.releaseItem(q);
                } else {
                    firstInPass = setReferences(q, firstInPass);
                    if (!headerOnly && !q->macroblocksRead && readData(q) != 0) return nullptr;
                    if (f == target) result = q;
                }
                if (n >= 0) ++n;
            }
        }
        if (!result) return nullptr;
    }
    if (depth == 0) {
        current = result->number;
        savedOffset = bitStream->getOffset();
    }
    return result;
}

CachedPicture* QKZ_VidBSDecoder::getPreviousPicture(bool headerOnly) {
    if (!usable) return nullptr;
    // At frame 0 this asks for -1, and getPicture pushes "Frame out of range." and returns null.
    return getPicture(current - 1, headerOnly);
}

CachedPicture* QKZ_VidBSDecoder::getNextIPicture(int frame, bool headerOnly) {
    if (!usable) return nullptr;
    if (frame < 0) frame = current;
    if (frame < 0) return nullptr;
    CachedPicture* p = findByFrame(frame);
    if (p) {
        if (updateGOP(frame) != 0) return nullptr;
    } else {
        p = getPicture(frame, headerOnly);
    }
    if (!p) return nullptr;
    if (p->picture_coding_type == QKZ_PICTURE_I) {
        if (!headerOnly && !p->macroblocksRead && (!seekInto(p->offset) || readData(p) != 0)) return nullptr;
        if (depth == 0) current = p->number;
        return p;
    }
    if (!seekInto(p->offset)) return nullptr;
    int n = -1;
    int pairFrame = isFieldPicture(*p) ? p->number : -1;
    bool firstInPass = false;
    for (;;) {
        const int code = bitStream->nextStartCode();
        if (code < 0) return nullptr;
        if (code == 0xB8) {
            pairFrame = -1;
            const QKZ_GOP* g = nav->getScannedGOP(currentGOP.subNumber + 1);
            if (!g) return nullptr;
            previousGOP = currentGOP;
            currentGOP = *g;
            n = currentGOP.number;
            firstInPass = true;
        } else if (code == 0x00) {
            putBack(code);
            // The header alone tells the type; an I picture already in the pool is used as it is.
            QKZ_Picture header;
            const QKZ_Offset at = bitStream->getOffset();
            header.read(*bitStream);
            const int f = currentGOP.number + header.temporal_reference;
            const bool field = isFieldPicture(header);
            if (field && f == pairFrame) {
                pairFrame = -1;
                continue;
            }
            pairFrame = field ? f : -1;
            if (header.picture_coding_type == QKZ_PICTURE_I) {
                CachedPicture* q = findByFrame(f);
                if (!q) {
                    q = takeItem("getNextIPicture");
                    if (!q) return nullptr;
                    if (bitStream->seek2(at) != 0) return nullptr;
                    q->offset = at;
                    q->setSequence(currentGOP.sequence ? currentGOP.sequence : nav->getSequence(currentGOP.number));
                    q->read(*bitStream);
                    q->key = f;
                    q->subKey = n;
                    q->number = q->subNumber = f;
                } else if (!seekInto(q->offset)) {
                    return nullptr;
                }
                q->setRefPic(firstInPass ? f : lastRef, f, firstInPass);
                prevRef = firstInPass ? f : lastRef;
                lastRef = f;
                if (!headerOnly && !q->macroblocksRead && readData(q) != 0) return nullptr;
                if (depth == 0) {
                    current = f;
                    savedOffset = bitStream->getOffset();
                }
                return q;
            }
            if (header.picture_coding_type == QKZ_PICTURE_P) {
                prevRef = lastRef;
                lastRef = f;
            }
            if (n >= 0) ++n;
        }
    }
}

// The header walk works on local variables, so the current GOP and the reference pair stay as they
// were until getPicture is called for the frame found.
CachedPicture* QKZ_VidBSDecoder::getPrevIPicture(int frame, bool headerOnly) {
    if (!usable) return nullptr;
    if (frame < 0) frame = current;
    if (frame < 0) return nullptr;
    // One header walk a GOP: the I picture nearest at or before the frame in display order.
    while (frame >= 0) {
        const QKZ_GOP* g = nav->getGOPPtr(frame);
        if (!g) {
            QKZ_PUSH_ERROR("Frame out of range.", kClass, "updateGOP");
            return nullptr;
        }
        const int first = g->number, last = g->subNumber;
        if (bitStream->seek2(g->offset) != 0) return nullptr;
        bitStream->skipBytes(1);
        int best = -1;
        int pairFrame = -1;
        for (int n = first; n <= last;) {
            const int code = bitStream->nextStartCode();
            if (code < 0) break;
            if (code != 0x00) continue;
            putBack(code);
            QKZ_Picture header;
            header.read(*bitStream);
            const int f = first + header.temporal_reference;
            const bool field = isFieldPicture(header);
            if (field && f == pairFrame) {
                pairFrame = -1;
                continue;
            }
            pairFrame = field ? f : -1;
            if (header.picture_coding_type == QKZ_PICTURE_I && f <= frame && f > best) best = f;
            ++n;
        }
        if (best >= 0) return getPicture(best, headerOnly);
        if (first <= 0) return nullptr;
        frame = first - 1;
    }
    return nullptr;
}
