/*
 * Plays an edit decision list as one numbered run of pictures. buildEntrySources turns the
 * source's own copy of the entries into parts with a frame count each, and fixes the output size
 * and chroma format that all parts are rendered in. getImage finds the part that covers a picture
 * number, has makeSource open it and asks it for the picture counted from the part's start. One
 * part's source is open at a time and stays so while requests fall inside it. New entries or a new
 * output size clear built, and the next getter lays the parts out again.
 */
#include "edit/sources/EDLYbrImgSrc.h"

#include <algorithm>
#include <new>

#include "decode/mpeg/video/VidInfo.h"
#include "edit/edl/FileInfo.h"
#include "edit/sources/BlackYbrImgSrc.h"
#include "edit/sources/FadeImgSrc.h"
#include "edit/sources/TransYbrImgSrc.h"
#include "edit/sources/UnaryYbrImgSrc.h"
#include "edit/sources/WipeTransition.h"
#include "kernel/ErrorStack.h"

namespace {

const char kClass[] = "EDLYbrImgSrc";
// What a part renders. makeSource chooses the source by this value, and getParts hands it out as a
// number.
enum { kRange = 0, kFadeIn = 1, kFadeOut = 2, kDissolve = 3, kWipe = 4, kBlack = 5 };

// Null for missing facts as well as for files that are not MPEG, so callers need a single test.
const QKZ_MpegFileInfo* mpegFacts(const QKZ_FileInfo* facts) {
    return facts && facts->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(facts) : nullptr;
}

// The name a part opens: a numbered or wildcard series by the name as given (its first file
// alone would hold one picture throughout), anything else by the file it resolved to.
std::string nameOf(const QKZ_FileInfo* facts, const std::string& fallback) {
    if (facts && facts->count > 1 && !facts->givenName.empty()) return facts->givenName;
    if (facts && !facts->resolvedName.empty()) return facts->resolvedName;
    return fallback;
}

TimeCode fromFrames(int64_t f, float rate, bool drop) {
    TimeCode t;
    t.fromFrames(static_cast<int>(f), rate, drop);
    return t;
}

}  // namespace

QKZ_EDLYbrImgSrc::QKZ_EDLYbrImgSrc() : edl(std::make_unique<QKZ_EDL>(false, false)) {}

QKZ_EDLYbrImgSrc::~QKZ_EDLYbrImgSrc() {
    current = QKZ_YbrImgSrcHndle();
    tail = QKZ_YbrImgSrcHndle();
}

void QKZ_EDLYbrImgSrc::addEntries(const QKZ_EDL& list) {
    QKZ_EDL& l = const_cast<QKZ_EDL&>(list);
    for (int i = 0; i < l.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = l.getEntry(i);
        if (e && e->isValid()) edl->add(*e);
    }
    // The count is refreshed at once, while sizes and parts wait for ensureBuilt.
    numFrames = std::max(0, edl->getNumFrames());
    built = false;
}

void QKZ_EDLYbrImgSrc::ensureBuilt() {
    if (!built) buildEntrySources();
}

int QKZ_EDLYbrImgSrc::getWidth() {
    ensureBuilt();
    return width;
}
int QKZ_EDLYbrImgSrc::getHeight() {
    ensureBuilt();
    return height;
}
int QKZ_EDLYbrImgSrc::getPaddedWidth() {
    ensureBuilt();
    return paddedWidth;
}
int QKZ_EDLYbrImgSrc::getPaddedHeight() {
    ensureBuilt();
    return paddedHeight;
}
int QKZ_EDLYbrImgSrc::getChromaWidth() {
    ensureBuilt();
    return chromaWidth;
}
int QKZ_EDLYbrImgSrc::getChromaHeight() {
    ensureBuilt();
    return chromaHeight;
}
int QKZ_EDLYbrImgSrc::getChromaFormat() {
    ensureBuilt();
    return chromaFormat;
}

// A value of 0 or less leaves that dimension to the list's video. The parts are laid out again
// because their sources are given the size when they open.
void QKZ_EDLYbrImgSrc::setOutputSize(int w, int h) {
    requestedWidth = w;
    requestedHeight = h;
    built = false;
}

void QKZ_EDLYbrImgSrc::addCut(const QKZ_EDLEntry& entry, const std::string& file, const TimeCode& in,
                              const TimeCode& out, const QKZ_TCFrameRate& rate, const std::string& overlay,
                              const QKZ_OverlayInfo& info) {
    // The length is measured on whole frames at the given rate, or at the list's rate when there
    // is none. An empty or reversed range adds no part, which callers have to allow for.
    const float r = rate.rate > 0.0f ? rate.rate : listRate;
    const int frames = out.toFrames(r) - in.toFrames(r);
    if (frames <= 0) return;
    Part p;
    p.kind = kRange;
    // In a transition entry the same field names the dissolve or wipe, so its leading and trailing
    // cuts stay plain ranges.
    if (entry.getKind() != QKZ_ENTRY_TRANSITION) {
        if (entry.transitionType == QKZ_TRANSITION_FADE_IN) p.kind = kFadeIn;
        if (entry.transitionType == QKZ_TRANSITION_FADE_OUT) p.kind = kFadeOut;
    }
    p.file1 = file;
    p.in1 = in;
    p.out1 = out;
    p.rate = rate;
    p.frames = frames;
    p.overlay = overlay;
    p.overlayInfo = info;
    parts.push_back(p);
}

void QKZ_EDLYbrImgSrc::addBlack(int frames) {
    if (frames <= 0) return;
    Part p;
    p.kind = kBlack;
    p.frames = frames;
    parts.push_back(p);
}

// Splits a transition into a leading cut, the overlap and a trailing cut. With both files cut from
// 0 to 100 and a duration of 25, a is 75 and b is 25: frames 0 to 75 of the first file, 25 mixed
// pictures, then frames 25 to 100 of the second.
void QKZ_EDLYbrImgSrc::addTransition(const QKZ_EDLEntry& entry) {
    const auto* t = dynamic_cast<const QKZ_TransitionEntry*>(&entry);
    if (!t || !entry.hasVideo()) return;  // the transition's mode rules its cuts too
    const QKZ_MpegFileInfo* m1 = mpegFacts(entry.facts.get());
    float r;
    bool drop;
    if (m1 && m1->hasVideo && m1->videoInfo.frameRate > 0.0f) {
        r = m1->videoInfo.frameRate;
        drop = m1->dropFrame;
    } else {
        r = listRate;
        drop = listDrop;
    }
    if (!(r > 0.0f)) return;
    // The overlap keeps the entry's own time code rate when it has one, whereas the frame numbers
    // here and the two cuts use r.
    QKZ_TCFrameRate rate = entry.tcFrameRate;
    if (rate.kind != 1 || !(rate.rate > 0.0f)) rate = QKZ_TCFrameRate(r, drop);
    const int d = std::max(0, entry.duration);
    const int in1 = entry.srcIn.toFrames(r), out1 = entry.srcOut.toFrames(r);
    const int in2 = t->in2.toFrames(r), out2 = t->out2.toFrames(r);
    // A file no longer than the duration is taken up by the overlap, and its cut comes out empty
    // and is dropped by addCut.
    const int a = out1 - in1 > d ? out1 - d : in1;
    const int b = out2 - in2 > d ? in2 + d : out2;
    const std::string f1 = nameOf(entry.facts.get(), entry.fileName);
    const std::string f2 = nameOf(t->facts2.get(), t->fileName2);
    const QKZ_TCFrameRate at(r, drop);
    // Leading cut: overlay 1, else the entry's when no overlay 2 is set.
    {
        std::string ov;
        QKZ_OverlayInfo info;
        if (t->hasOverlay1) {
            ov = t->overlay1FileName;
            info = t->overlay1;
        } else if (entry.hasOverlay && !t->hasOverlay2) {
            ov = entry.overlayFileName;
            info = entry.overlay;
        }
        addCut(entry, f1, fromFrames(in1, r, drop), fromFrames(a, r, drop), at, ov, info);
    }
    // The second file's range sets the length of the overlap: with only 10 frames there and a
    // duration of 25, it lasts 10 pictures.
    const int frames = b - in2;
    if (frames > 0) {
        Part p;
        p.file1 = f1;
        p.in1 = fromFrames(a, r, drop);
        p.file2 = f2;
        p.in2 = t->in2;
        p.out2 = fromFrames(b, r, drop);
        p.rate = rate;
        p.frames = frames;
        if (entry.transitionType == QKZ_TRANSITION_DISSOLVE) {
            p.kind = kDissolve;
        } else if (entry.transitionType == QKZ_TRANSITION_WIPE) {
            p.kind = kWipe;
            p.wipeCode = entry.effectCode;
        } else {
            // The part is kept as black with the same frame count, so that later parts stay at
            // their picture numbers.
            QKZ_PUSH_ERROR("Unknown transition type.", kClass, "buildEntrySources");
            p.kind = kBlack;
        }
        if (t->hasOverlay1) {
            p.overlay1 = t->overlay1FileName;
            p.overlay1Info = t->overlay1;
        }
        if (t->hasOverlay2) {
            p.overlay2 = t->overlay2FileName;
            p.overlay2Info = t->overlay2;
        }
        // The entry's own overlay covers the overlap only when neither file has one of its own.
        if (!t->hasOverlay1 && !t->hasOverlay2 && entry.hasOverlay) {
            p.overlay = entry.overlayFileName;
            p.overlayInfo = entry.overlay;
        }
        parts.push_back(p);
    }
    {
        // Mirrors the leading cut: overlay 2, else the entry's when no overlay 1 is set. With only
        // overlay 1 set, the trailing cut therefore carries none.
        std::string ov;
        QKZ_OverlayInfo info;
        if (t->hasOverlay2) {
            ov = t->overlay2FileName;
            info = t->overlay2;
        } else if (entry.hasOverlay && !t->hasOverlay1) {
            ov = entry.overlayFileName;
            info = entry.overlay;
        }
        addCut(entry, f2, fromFrames(b, r, drop), t->out2, at, ov, info);
    }
}

// Only lays out the parts; no file is opened until getImage reaches one. Sources from an earlier
// layout are released first, since their part numbers and size no longer apply.
bool QKZ_EDLYbrImgSrc::buildEntrySources() {
    QKZ_ErrorMark mark;
    current = QKZ_YbrImgSrcHndle();
    tail = QKZ_YbrImgSrcHndle();
    currentPart = currentStart = currentEnd = -1;
    parts.clear();
    const QKZ_VidInfo video = edl->getVideoSequence();
    listRate = edl->getFrameRate();
    listDrop = edl->isDropFrame();
    width = requestedWidth > 0 ? requestedWidth : video.width;
    height = requestedHeight > 0 ? requestedHeight : video.height;
    // The size found is kept as the request, so entries added later do not change it.
    // setOutputSize with 0 hands the choice back to the list.
    requestedWidth = width;
    requestedHeight = height;
    // Rounded up to whole 16-sample macroblocks: 1080 becomes 1088, while 720 stays as it is.
    paddedWidth = (width + 15) / 16 * 16;
    paddedHeight = (height + 15) / 16 * 16;
    // Without a forced format or an MPEG-2 sequence that states one, the format is 1, which is
    // 4:2:0.
    if (!chromaForced) chromaFormat = video.sequence.mpeg2 && video.sequence.chroma_format >= 1 ? video.sequence.chroma_format : 1;
    computeChromaSizes();
    // getImage uses this to tell a list with pictures, which gets black after its last part, from
    // one without, which gets null.
    hasPictures = edl->hasVideo() || edl->hasImages();
    numFrames = std::max(0, edl->getNumFrames());

    for (int i = 0; i < edl->getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl->getEntry(i);
        if (!e || !e->isValid()) continue;
        const int kind = e->getKind();
        if (kind == QKZ_ENTRY_TRANSITION) {
            addTransition(*e);
            continue;
        }
        if (!e->hasVideo()) continue;
        const int frames = e->numFrames();
        // Blanks have no file to open and so go past the rate and overlay handling below.
        if (kind == QKZ_ENTRY_BLANK) {
            addBlack(frames);
            continue;
        }
        if (kind != QKZ_ENTRY_CUT && kind != QKZ_ENTRY_BASE) continue;
        if (kind == QKZ_ENTRY_BASE && e->transitionType != QKZ_TRANSITION_FADE_IN &&
            e->transitionType != QKZ_TRANSITION_FADE_OUT && e->transitionType != QKZ_TRANSITION_CUT) {
            // An effect or key entry: nothing renders it; black keeps its place.
            QKZ_PUSH_ERROR("Unknown transition type.", kClass, "buildEntrySources");
            addBlack(frames);
            continue;
        }
        QKZ_TCFrameRate rate = e->tcFrameRate;
        const QKZ_MpegFileInfo* m = mpegFacts(e->facts.get());
        float r = rate.kind == 1 ? rate.rate : (m && m->hasVideo ? m->videoInfo.frameRate : listRate);
        if (rate.kind != 1 || !(rate.rate > 0.0f)) {
            if (!(m && m->hasVideo)) rate = QKZ_TCFrameRate(listRate, listDrop);
        }
        const size_t before = parts.size();
        addCut(*e, nameOf(e->facts.get(), e->fileName), e->srcIn, e->srcOut, rate, e->hasOverlay ? e->overlayFileName : "",
               e->overlay);
        // addCut adds nothing for an empty range. Without this test the count would be written
        // over the part of an earlier entry.
        if (parts.size() > before) {
            parts.back().frames = frames;  // the list's own count of the entry
            // A part of 0 frames is passed over by the search in getImage, so its source is not
            // opened.
            if (!(r > 0.0f)) parts.back().frames = 0;
        }
    }
    // Set even when errors were recorded, so that a faulty list is laid out once and not again by
    // each getter. The result tells whether it went without errors.
    built = true;
    return !mark.failed();
}

std::vector<QKZ_EDLYbrImgSrc::PartInfo> QKZ_EDLYbrImgSrc::getParts() {
    ensureBuilt();
    std::vector<PartInfo> out;
    for (const Part& p : parts) out.push_back({p.kind, p.frames});
    return out;
}

QKZ_YbrImgSrcHndle QKZ_EDLYbrImgSrc::makeSource(const Part& p) {
    const QKZ_TCFrameRate* rate = &p.rate;
    // The rate of 25 only carries the count through time codes and back: 60 frames become
    // 00:00:02:10, which at 25 is 60 again. It has no bearing on the playing speed.
    if (p.kind == kBlack) {
        return createBlackYbrImgSrc(width, height, chromaFormat, TimeCode("00:00:00:00"),
                                    fromFrames(p.frames, 25.0f, false), QKZ_TCFrameRate(25.0f, false));
    }
    if (p.kind == kDissolve || p.kind == kWipe) {
        QKZ_TransYbrImgSrcHndle h = p.kind == kDissolve
                                        ? createDissolveImgSrc(p.file1, p.in1, p.file2, p.in2, p.out2, rate)
                                        : createWipeImgSrc(p.wipeCode, p.file1, p.in1, p.file2, p.in2, p.out2, rate);
        // A transition that cannot be built plays as black of the same length, unlike a cut or
        // fade, whose invalid handle is returned as it is.
        if (!h.isValid()) {
            if (p.kind == kWipe) QKZ_PUSH_ERROR("Unknown transition type.", kClass, "buildEntrySources");
            return createBlackYbrImgSrc(width, height, chromaFormat, TimeCode("00:00:00:00"),
                                        fromFrames(p.frames, 25.0f, false), QKZ_TCFrameRate(25.0f, false));
        }
        // Each part is told the common size and format, so that its pictures agree with what the
        // size getters report.
        h.setOutputSize(width, height);
        h.setOutputChromaFormat(chromaFormat);
        if (!p.overlay1.empty()) h.setOverlay1(p.overlay1, p.overlay1Info);
        if (!p.overlay2.empty()) h.setOverlay2(p.overlay2, p.overlay2Info);
        if (!p.overlay.empty()) h.transSrc()->setOverlay(p.overlay, p.overlayInfo);
        return h;
    }
    QKZ_UnaryYbrImgSrcHndle h;
    if (p.kind == kFadeIn)
        h = createFadeInImgSrc(p.file1, p.in1, p.out1, rate);
    else if (p.kind == kFadeOut)
        h = createFadeOutImgSrc(p.file1, p.in1, p.out1, rate);
    else
        h = createUnaryYbrImgSrc(p.file1, p.in1, p.out1, rate);
    // The handle stays invalid, and getImage then answers null for each picture of this part.
    if (!h.isValid()) return h;
    h.unarySrc()->setOutputSize(width, height);
    h.unarySrc()->setOutputChromaFormat(chromaFormat);
    if (!p.overlay.empty()) h.unarySrc()->setOverlay(p.overlay, p.overlayInfo);
    return h;
}

QKZ_YbrImage* QKZ_EDLYbrImgSrc::getImage(int i) {
    ensureBuilt();
    if (i < 0 || i >= numFrames) return nullptr;
    // The search runs only when the number leaves the current part. With parts of 75, 25 and 75
    // frames, picture 80 falls in the second, which starts at 75, and is asked for as its picture
    // 5. Going backwards works the same way, at the cost of opening a source anew.
    if (!(currentPart >= 0 && currentStart <= i && i < currentEnd)) {
        current = QKZ_YbrImgSrcHndle();  // released before the next one opens
        currentPart = -1;
        int s = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            if (i < s + parts[k].frames) {
                currentPart = static_cast<int>(k);
                currentStart = s;
                currentEnd = s + parts[k].frames;
                current = makeSource(parts[k]);
                break;
            }
            s += parts[k].frames;
        }
        // The list counts more frames than its parts cover. One black picture, built on first
        // need, serves all the numbers past the last part.
        if (currentPart < 0) {
            if (!hasPictures || width <= 0 || height <= 0) return nullptr;
            if (!tail.isValid())
                tail = createBlackYbrImgSrc(width, height, chromaFormat, TimeCode("00:00:00:00"),
                                            fromFrames(1, 25.0f, false), QKZ_TCFrameRate(25.0f, false));
            return tail.isValid() ? tail.src()->getImage(0) : nullptr;
        }
    }
    // currentPart stays set after a failed opening, so the part is not tried again for each of its
    // pictures, only after a request elsewhere.
    if (!current.isValid()) return nullptr;
    return current.src()->getImage(i - currentStart);
}

QKZ_EDLYbrImgSrcHndle createEDLYbrImgSrc() { return QKZ_EDLYbrImgSrcHndle(new (std::nothrow) QKZ_EDLYbrImgSrc()); }
