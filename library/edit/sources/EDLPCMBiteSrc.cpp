/*
 * Turns the entries of an edit decision list into a run of parts, each a file range, a dissolve or
 * silence, and delivers their sound in bites of equal length. setUp lays out the parts and their
 * sample positions, and runs again on the next getter after addEntries. getPCMBite fills the one
 * output bite by walking the parts: openPart builds the source of the part reached, closePart
 * releases it, and position places the reading state when a request does not follow the last one.
 * lendFile keeps files open so that successive parts can share them.
 */
#include "edit/sources/EDLPCMBiteSrc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "decode/mpeg/audio/PCMBite.h"
#include "edit/edl/EDLEntry.h"
#include "edit/edl/FileInfo.h"
#include "edit/sources/SilentFadePCMBiteSrc.h"

namespace {

// The cast relies on isMpeg being true only for objects of type QKZ_MpegFileInfo. Missing facts
// and other file types both give null, so callers need a single test.
const QKZ_MpegFileInfo* mpegFacts(const QKZ_FileInfo* facts) {
    return facts && facts->isMpeg() ? static_cast<const QKZ_MpegFileInfo*>(facts) : nullptr;
}

bool hasMpegSound(const QKZ_FileInfo* facts) {
    const QKZ_MpegFileInfo* m = mpegFacts(facts);
    return m && m->hasAudio;
}

std::string nameOf(const QKZ_FileInfo* facts, const std::string& fallback) {
    if (facts && !facts->resolvedName.empty()) return facts->resolvedName;
    return fallback;
}

}  // namespace

QKZ_EDLPCMBiteSrc::QKZ_EDLPCMBiteSrc(double seconds)
    : edl(std::make_unique<QKZ_EDL>(false, false)), biteSeconds(seconds) {}

QKZ_EDLPCMBiteSrc::~QKZ_EDLPCMBiteSrc() {
    // The part's source reads a kept file: it goes first.
    closePart();
    opened.clear();
}

void QKZ_EDLPCMBiteSrc::addEntries(const QKZ_EDL& list) {
    QKZ_EDL& l = const_cast<QKZ_EDL&>(list);
    for (int i = 0; i < l.getNumEntries(); ++i) {
        QKZ_EDLEntry* e = l.getEntry(i);
        if (e && e->isValid()) edl->add(*e);
    }
    // Entries add up over several calls. The next getter lays everything out afresh, which also
    // closes the current part and the kept files and puts reading back to the start.
    prepared = false;
}

// Ranges of zero or negative length are dropped here. addTransition relies on that, as it hands
// over its cuts and halves untested. start, end and lastUse stay 0 until setUp knows the whole run
// of parts.
void QKZ_EDLPCMBiteSrc::addPart(Part::Kind kind, const std::string& file, const TimeCode& in, const TimeCode& out,
                                const QKZ_TCFrameRate& rate, int64_t frames) {
    if (frames <= 0) return;
    Part p;
    p.kind = kind;
    p.file1 = file;
    p.in1 = in;
    p.out1 = out;
    p.rate = rate;
    p.frames = frames;
    parts.push_back(p);
}

// Lays out a leading cut, an overlap of d frames and a trailing cut. With both files cut from 0 to
// 100 and d = 25, a is 75 and b is 25, so the pieces are 75, 25 and 75 frames long. A file no
// longer than d has no cut of its own.
void QKZ_EDLPCMBiteSrc::addTransition(QKZ_EDLEntry& entry) {
    auto* t = dynamic_cast<QKZ_TransitionEntry*>(&entry);
    if (!t || !entry.hasAudio()) return;  // the transition's mode rules its cuts too
    const QKZ_MpegFileInfo* m1 = mpegFacts(entry.facts.get());
    float r;
    bool drop;
    // When the picture is in the mode too, the first file's frame rate comes first, as it does in
    // the picture source, so that sound and picture are cut on the same frames.
    if (entry.hasVideo() && m1 && m1->hasVideo && m1->videoInfo.frameRate > 0.0f) {
        r = m1->videoInfo.frameRate;
        drop = m1->dropFrame;
    } else if (entry.tcFrameRate.kind == 1 && entry.tcFrameRate.rate > 0.0f) {
        r = entry.tcFrameRate.rate;
        drop = entry.tcFrameRate.dropFrame;
    } else {
        r = edl->getFrameRate();
        drop = edl->isDropFrame();
    }
    if (!(r > 0.0f)) return;
    const QKZ_TCFrameRate rate(r, drop);
    const int64_t d = std::max(0, entry.duration);
    const int64_t in1 = entry.srcIn.toFrames(r), out1 = entry.srcOut.toFrames(r);
    const int64_t in2 = t->in2.toFrames(r), out2 = t->out2.toFrames(r);
    const int64_t a = out1 - in1 > d ? out1 - d : in1;
    const int64_t b = out2 - in2 > d ? in2 + d : out2;
    // The sound changes files at the middle of the overlap, and an odd d gives the first file the
    // extra frame. With d = 25, out1 = 100 and in2 = 0, m1f is 88 and m2f is 13: 13 frames of the
    // first file, then 12 of the second.
    const int64_t m1f = out1 - d / 2;
    const int64_t m2f = in2 + (d - d / 2);
    auto tc = [&](int64_t f) {
        TimeCode x;
        x.fromFrames(static_cast<int>(f), r, drop);
        return x;
    };
    const std::string f1 = nameOf(entry.facts.get(), entry.fileName);
    const std::string f2 = nameOf(t->facts2.get(), t->fileName2);
    const bool s1 = hasMpegSound(entry.facts.get());
    const bool s2 = hasMpegSound(t->facts2.get());
    addPart(s1 ? Part::kFile : Part::kSilence, f1, tc(in1), tc(a), rate, a - in1);
    // A dissolve needs sound in both files and frames in both halves. Its part has the same frame
    // count as the two halves together, so later parts begin on the same sample whichever branch
    // is taken.
    if (std::getenv("ZPX_NEW_TRANSITIONS") && entry.transitionType == QKZ_TRANSITION_DISSOLVE && s1 && s2 &&
        m1f > a && b > m2f) {
        Part p;
        p.kind = Part::kTransition;
        p.file1 = f1;
        p.in1 = tc(a);
        p.out1 = tc(m1f);
        p.file2 = f2;
        p.in2 = tc(m2f);
        p.out2 = tc(b);
        p.rate = rate;
        p.frames = (m1f - a) + (b - m2f);
        parts.push_back(p);
    } else {
        addPart(s1 ? Part::kFile : Part::kSilence, f1, tc(a), tc(m1f), rate, m1f - a);
        addPart(s2 ? Part::kFile : Part::kSilence, f2, tc(m2f), tc(b), rate, b - m2f);
    }
    addPart(s2 ? Part::kFile : Part::kSilence, f2, tc(b), tc(out2), rate, out2 - b);
}

// The order of the first steps matters: the part's source may still hold a kept file, so it closes
// before opened is cleared, and closePart adds to framesDone, so the count is zeroed after it.
bool QKZ_EDLPCMBiteSrc::setUp() {
    closePart();
    opened.clear();
    framesDone = 0;
    parts.clear();
    // Set before the early returns, so that a list without usable sound is not laid out again by
    // each getter. They then find samplesPerBite 0 and no bite.
    prepared = true;
    // With -2 the first request for bite 0 does not look like the successor of an earlier one, so
    // getPCMBite calls position.
    lastIndex = -2;
    const QKZ_AudioParams audio = edl->getAudioInfo();
    sampleRate = static_cast<float>(audio.samplingFreq);
    samplesPerBite = 0;
    totalSamples = 0;
    totalBites = 0.0;
    bite.reset();
    if (!(sampleRate > 0.0f) || !(biteSeconds > 0.0)) return false;
    // The small addend keeps a product that falls just under a whole number from losing a sample:
    // 44100 x 0.1 must give 4410, not 4409.
    samplesPerBite = static_cast<int>(std::floor(double(sampleRate) * biteSeconds + 1e-6));
    if (samplesPerBite <= 0) return false;
    // This one stereo bite is refilled for each request, so its samples hold only until the next
    // getPCMBite call.
    bite.reset(new (std::nothrow) QKZ_PCMBite(2, samplesPerBite, sampleRate));
    if (!bite || !bite->channelSamples[0]) {
        bite.reset();
        samplesPerBite = 0;
        return false;
    }
    const float listRate = edl->getFrameRate();
    outputRate = qkz_snd::exactRate(listRate);
    const int64_t sr = audio.samplingFreq;

    for (int i = 0; i < edl->getNumEntries(); ++i) {
        QKZ_EDLEntry* e = edl->getEntry(i);
        if (!e || !e->isValid()) continue;
        const int kind = e->getKind();
        if (kind == QKZ_ENTRY_TRANSITION) {
            addTransition(*e);
            continue;
        }
        if (!e->hasAudio()) continue;
        if (kind != QKZ_ENTRY_CUT && kind != QKZ_ENTRY_BASE && kind != QKZ_ENTRY_BLANK) continue;
        const int64_t frames = e->numFrames();
        QKZ_TCFrameRate rate = e->tcFrameRate;
        // Without a usable rate of its own, the entry's times are read at its file's picture rate,
        // or failing that at the list's.
        if (rate.kind != 1 || !(rate.rate > 0.0f)) {
            const QKZ_MpegFileInfo* m = mpegFacts(e->facts.get());
            if (m && m->hasVideo && m->videoInfo.frameRate > 0.0f)
                rate = QKZ_TCFrameRate(m->videoInfo.frameRate, m->dropFrame);
            else
                rate = QKZ_TCFrameRate(listRate, edl->isDropFrame());
        }
        // An entry whose mode has sound but whose file gives none still becomes a part, as silence
        // of the same length, so that the parts after it keep their place.
        const bool sound = kind != QKZ_ENTRY_BLANK && hasMpegSound(e->facts.get());
        addPart(sound ? Part::kFile : Part::kSilence, nameOf(e->facts.get(), e->fileName), e->srcIn, e->srcOut,
                rate, frames);
    }
    // Parts are visited in order, so the last write for a name is its last use. Dissolves are not
    // counted, since their source is built from file names and not from a lent file.
    std::map<std::string, size_t> lastUse;
    for (size_t k = 0; k < parts.size(); ++k)
        if (parts[k].kind == Part::kFile) lastUse[parts[k].file1] = k;
    for (Part& p : parts)
        if (p.kind == Part::kFile) p.lastUse = lastUse[p.file1];
    // Positions come from the running frame count, not from summed part lengths, so rounding does
    // not pile up. At 30000/1001 frames and 48000 samples a second, one-frame parts begin at 0,
    // 1602, 3203, 4805, 6406 and 8008, while adding 1602 five times would give 8010.
    int64_t n = 0;
    for (Part& p : parts) {
        p.start = qkz_snd::framesToSamples(n, sr, outputRate);
        n += p.frames;
        p.end = qkz_snd::framesToSamples(n, sr, outputRate);
    }
    // The length follows the list's own frame count, not the end of the last part. Where it is
    // longer, getPCMBite runs out of parts and leaves silence.
    totalSamples = std::max<int64_t>(0, qkz_snd::framesToSamples(edl->getNumFrames(), sr, outputRate));
    totalBites = double(totalSamples) / samplesPerBite;
    return true;
}

std::vector<QKZ_EDLPCMBiteSrc::PartInfo> QKZ_EDLPCMBiteSrc::getParts() {
    if (!prepared) setUp();
    std::vector<PartInfo> out;
    for (const Part& p : parts) out.push_back({p.start, p.frames});
    return out;
}

int64_t QKZ_EDLPCMBiteSrc::getNumBites() {
    if (!prepared) setUp();
    if (samplesPerBite <= 0) return 0;
    const double x = totalBites;
    const int64_t n = static_cast<int64_t>(x);
    // The tolerance is a fraction of a bite and absorbs rounding in the division. With 4800-sample
    // bites at 48 kHz a single sample left over is 1/4800 of a bite, more than 1/48000, and so
    // still gets a bite.
    if (x - double(n) <= 1.0 / sampleRate) return n;
    return static_cast<int64_t>(std::ceil(x));
}

double QKZ_EDLPCMBiteSrc::getNumBitesExact() {
    if (!prepared) setUp();
    return totalBites;
}

int QKZ_EDLPCMBiteSrc::getSamplesPerBite() {
    if (!prepared) setUp();
    return samplesPerBite;
}

float QKZ_EDLPCMBiteSrc::getSampleRate() {
    if (!prepared) setUp();
    return sampleRate;
}

QKZ_MPEGPCMBiteSrcHndle QKZ_EDLPCMBiteSrc::makeEntrySource(const Part& p) {
    if (p.kind == Part::kFile) {
        // One frame past OUT, so that rounding never leaves the part a sample short; the part
        // is cut at its own length.
        TimeCode out = p.out1;
        out.fromFrames(p.out1.toFrames(p.rate.rate) + 1, p.rate.rate, p.out1.isDropFrame());
        return QKZ_UnaryPCMBiteSrcHndle(
            new (std::nothrow) QKZ_UnaryPCMBiteSrc(lendFile(p), p.in1, out, p.rate.rate, samplesPerBite));
    }
    if (p.kind == Part::kTransition) {
        QKZ_TransPCMBiteSrcHndle h =
            createTransPCMBiteSrc(p.file1, p.in1, p.out1, p.file2, p.in2, p.out2, p.rate, continuousAudio);
        return h;
    }
    // Silence has no source; openPart takes the invalid handle as the sign to set currentDone.
    return QKZ_MPEGPCMBiteSrcHndle();
}

qkz_snd::OpenSoundHndle QKZ_EDLPCMBiteSrc::lendFile(const Part& p) {
    // A use count of 1 means that only this list holds the file. One still in use by a source is
    // passed over and the file is opened a second time, so two readers do not share a stream
    // position.
    for (OpenedFile& f : opened)
        if (f.name == p.file1 && f.sound.useCount() == 1) {
            f.lentAt = ++lends;
            return f.sound;
        }
    qkz_snd::OpenSoundHndle sound = qkz_snd::openSound(p.file1);
    if (!sound.isValid()) return sound;
    if (opened.size() >= kOpenFiles) {
        // The one lent longest ago makes room; a file lent now stays.
        auto oldest = opened.end();
        for (auto it = opened.begin(); it != opened.end(); ++it)
            if (it->sound.useCount() == 1 && (oldest == opened.end() || it->lentAt < oldest->lentAt)) oldest = it;
        // All kept files are in use, so the new one is lent without being kept and closes with its
        // last user.
        if (oldest == opened.end()) return sound;
        opened.erase(oldest);
    }
    opened.push_back({p.file1, sound, ++lends, p.lastUse});
    return sound;
}

void QKZ_EDLPCMBiteSrc::dropFilesBefore(size_t k) {
    // Files still in use stay even when no later part reads them.
    opened.erase(std::remove_if(opened.begin(), opened.end(),
                                [k](const OpenedFile& f) { return f.lastUse < k && f.sound.useCount() == 1; }),
                 opened.end());
}

int64_t QKZ_EDLPCMBiteSrc::getFramesDecoded() {
    return framesDone + (current.isValid() ? current.src()->getFramesDecoded() : 0);
}

void QKZ_EDLPCMBiteSrc::closePart() {
    // The count must be taken before the handle is dropped, or the part's decoded frames would be
    // lost from the total.
    if (current.isValid()) framesDone += current.src()->getFramesDecoded();
    current = QKZ_MPEGPCMBiteSrcHndle();
    currentOpen = false;
    currentDone = false;
    // held points to a bite obtained from the released source and must not outlive it.
    held = nullptr;
    heldPos = heldValid = 0;
    localBite = 0;
}

void QKZ_EDLPCMBiteSrc::openPart() {
    closePart();
    currentOpen = true;
    // This runs after closePart has given the last part's file back, so that file can be closed
    // here too.
    dropFilesBefore(partIndex);
    if (partIndex >= parts.size()) return;
    current = makeEntrySource(parts[partIndex]);
    if (current.isValid()) {
        current.mpegSrc()->continuousAudio = continuousAudio;
        current.mpegSrc()->skippedTicks = 0;
        current.mpegSrc()->setLeadIn(0);
    } else {
        currentDone = true;  // silence in its place
    }
}

// Skipped time found earlier is forgotten: the part is looked up by its unshortened start and end.
void QKZ_EDLPCMBiteSrc::position(int64_t o) {
    shiftBefore = 0;
    partShift = 0;
    partIndex = 0;
    while (partIndex < parts.size() && parts[partIndex].end <= o) ++partIndex;
    partPos = partIndex < parts.size() ? o - parts[partIndex].start : 0;
    openPart();
    if (partIndex >= parts.size() || !current.isValid() || partPos <= 0) return;
    // Ask the part's source for the bite that holds the sample and start inside it.
    QKZ_MPEGPCMBiteSrc* s = current.mpegSrc();
    const int size = s->getSamplesPerBite();
    if (size <= 0) {
        currentDone = true;
        return;
    }
    // With bites of 4800 samples, partPos 10000 falls in local bite 2 at sample 400. localBite is
    // left at 3 for the next fetch.
    localBite = static_cast<int>(partPos / size);
    held = s->getPCMBite(localBite++);
    s->skippedTicks = 0;  // a random access starts the count afresh
    if (!held) {
        currentDone = true;
        return;
    }
    // An incomplete bite counts only up to its fill position; what lies behind it is not delivered
    // as sound.
    heldValid = s->isBiteComplete() ? size : std::min(s->getFillPosition(), size);
    heldPos = static_cast<int>(partPos % size);
}

QKZ_PCMBite* QKZ_EDLPCMBiteSrc::getPCMBite(int i) {
    if (!prepared) setUp();
    if (i < 0 || i >= getNumBites() || !bite) return nullptr;
    const int64_t o = int64_t(i) * samplesPerBite;
    // Only a request for the next bite carries on from the reading state. Repeating a bite counts
    // as a jump and reopens the part.
    if (i != lastIndex + 1) position(o);
    lastIndex = i;
    int16_t* out0 = bite->channelSamples[0];
    int16_t* out1 = bite->channelSamples[1];
    std::memset(out0, 0, sizeof(int16_t) * samplesPerBite);
    std::memset(out1, 0, sizeof(int16_t) * samplesPerBite);
    int w = 0;
    // Each pass copies samples, fetches a bite or moves to the next part, so one output bite can
    // span several short parts.
    while (w < samplesPerBite) {
        if (partIndex >= parts.size()) break;  // silence to the end
        if (!currentOpen) openPart();
        const Part& p = parts[partIndex];
        const int64_t length = std::max<int64_t>(0, (p.end - p.start) - partShift);
        const int64_t remaining = length - partPos;
        // Also reached when skipped time has shortened the part below what was already delivered.
        if (remaining <= 0) {
            shiftBefore += partShift;
            partShift = 0;
            partPos = 0;
            ++partIndex;
            closePart();
            continue;
        }
        const int room = static_cast<int>(std::min<int64_t>(samplesPerBite - w, remaining));
        if (heldPos >= heldValid && !currentDone) {
            QKZ_MPEGPCMBiteSrc* s = current.mpegSrc();
            held = s->getPCMBite(localBite++);
            if (s->skippedTicks != 0) {
                skippedTicks += s->skippedTicks;
                if (continuousAudio)
                    partShift += qkz_snd::ticksToSamples(s->skippedTicks, static_cast<int64_t>(sampleRate));
                s->skippedTicks = 0;
            }
            heldPos = 0;
            heldValid = 0;
            if (!held) {
                currentDone = true;
            } else {
                const int size = s->getSamplesPerBite();
                heldValid = s->isBiteComplete() ? size : std::min(s->getFillPosition(), size);
                // Without this an empty bite would be fetched again and again.
                if (heldValid <= 0) currentDone = true;
            }
            continue;  // the part's length may have changed
        }
        // For a finished source the zeroes written above stand as silence for the rest of the
        // part.
        int n = room;
        if (!currentDone) {
            n = std::min(room, heldValid - heldPos);
            std::memcpy(out0 + w, held->channelSamples[0] + heldPos, sizeof(int16_t) * n);
            std::memcpy(out1 + w, held->channelSamples[1] + heldPos, sizeof(int16_t) * n);
            heldPos += n;
        }
        w += n;
        partPos += n;
    }
    return bite.get();
}

QKZ_EDLPCMBiteSrcHndle createEDLPCMBiteSrc(double biteSeconds) {
    return QKZ_EDLPCMBiteSrcHndle(new (std::nothrow) QKZ_EDLPCMBiteSrc(biteSeconds));
}
