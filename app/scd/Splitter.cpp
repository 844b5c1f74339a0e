/*
 * Runs a detector over a range of display frames. The split method builds a probe, calls start and
 * reset, passes each usable picture to test through runLoop, and calls finish while the probe is
 * still alive. runLoop decides what is usable: unreadable pictures become bad-frame events, while
 * field pictures are tallied and named in one warning. The target clip collects the finds, and its
 * counts also decide whether the loop stops early.
 */
#include "app/scd/Splitter.h"

#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "kernel/ErrorStack.h"

#include <cstdio>
#include <strings.h>

namespace qkz_scd {

// Text after the number is ignored, so "12abc" gives 12 and "0.5" gives 0. On failure value keeps
// what it held, which is how setParameters leaves a default in place when a text is not a number.
bool readInt(const std::string& text, int32_t& value) {
    int v = 0;
    if (std::sscanf(text.c_str(), "%d", &v) != 1) return false;
    value = v;
    return true;
}

bool readFloat(const std::string& text, float& value) {
    float v = 0.0f;
    if (std::sscanf(text.c_str(), "%f", &v) != 1) return false;
    value = v;
    return true;
}

bool sameKey(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace qkz_scd

// Frames must come in ascending order, since last is simply overwritten.
void QKZ_SkippedPictures::add(int32_t frame) {
    if (count++ == 0) first = frame;
    last = frame;
}

void QKZ_SkippedPictures::warn() const {
    if (count == 0) return;
    QKZ_PUSH_WARNING("Scene detection skipped " + std::to_string(count) + " field picture" + (count == 1 ? "" : "s") +
                         " (frames " + std::to_string(first) + " to " + std::to_string(last) +
                         "), which it cannot analyse.",
                     "Splitter", "split");
}

void QKZ_Splitter::setSensitivity(float) {}

void QKZ_Splitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    // Pairs apply in list order, so the last readable text of a repeated key wins. Keys not known
    // here are passed over silently, because derived splitters take theirs from the same list.
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        const std::string& key = texts[i];
        const std::string& value = texts[i + 1];
        if (sameKey(key, "threshold")) {
            readFloat(value, threshold);
        } else if (sameKey(key, "sensitivity")) {
            float s = 0.0f;
            if (readFloat(value, s)) setSensitivity(s);
        } else if (sameKey(key, "max_bad_frames")) {
            readInt(value, maxBadFrames);
        } else if (sameKey(key, "max_finds")) {
            readInt(value, maxFinds);
        } else if (sameKey(key, "find_first_only")) {
            // Read as an integer: "1" turns it on, "0" or "-1" turns it off, and a word such as
            // "yes" leaves it unchanged.
            int32_t v = 0;
            if (readInt(value, v)) findFirstOnly = v > 0;
        }
    }
}

void QKZ_Splitter::start(QKZ_Clip* c, QKZ_VidBSDecoder*, QKZ_Probe* p) {
    clip = c;
    probe = p;
}

std::unique_ptr<QKZ_Probe> QKZ_Splitter::makeProbe(QKZ_VidBSDecoder* decoder) {
    return std::make_unique<QKZ_Probe>(decoder);
}

void QKZ_Splitter::split(QKZ_Clip& target, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
                         int32_t interval) {
    std::unique_ptr<QKZ_Probe> own = makeProbe(decoder);
    start(&target, decoder, own.get());
    reset();
    runLoop(
        target, decoder, callback, argument, interval, false,
        [](void* self, const QKZ_Picture& p, int32_t f) { static_cast<QKZ_Splitter*>(self)->test(p, f); }, this);
    finish();
    // The probe is destroyed when this method returns, so the member must not go on pointing at
    // it.
    probe = nullptr;
}

void QKZ_Splitter::runLoop(QKZ_Clip& target, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
                           int32_t interval, bool eventLoop,
                           void (*testAll)(void* self, const QKZ_Picture&, int32_t), void* self) {
    const int32_t start = target.start, end = target.end;
    const int32_t span = end - start;
    // Keeps the frame % interval below from dividing by zero.
    if (interval < 1) interval = 1;
    int32_t badCount = 0;
    std::string badList;
    QKZ_SkippedPictures skipped;
    QKZ_ErrorMark mark;
    for (int32_t frame = start; frame < end && decoder; ++frame) {
        // One frame on from the decoder's current one, the stream continues where it stands
        // instead of walking the GOP again.
        const QKZ_Picture* picture = decoder->getCurrent() == frame - 1 && frame > 0
                                         ? decoder->getNextPicture(1, !eventLoop)
                                         : decoder->getPicture(frame, !eventLoop);
        if (!picture) {
            mark.discard();
            target.addEvent(frame - 1, frame, QKZ_SEGMENT_BAD, 1.0f);
            ++badCount;
            badList += ' ';
            badList += std::to_string(frame);
            // With the default limit of 10 the eleventh bad frame ends the loop; a negative limit
            // sets no bound.
            if (maxBadFrames >= 0 && badCount > maxBadFrames) {
                badList += " ... ";
                break;
            }
            continue;
        }
        // The test is on the display frame number, not on the offset into the clip: with interval
        // 100 and start 250 the first call falls on frame 300. For a clip from 200 to 600, frame
        // 300 reports 100 * 100 / 400 = 25 percent.
        if (callback && frame % interval == 0) {
            const int32_t percent = span > 0 ? static_cast<int32_t>(100LL * (frame - start) / span) : 0;
            if (callback(argument, percent) != 0) break;
        }
        if (picture->mpeg2 && picture->pictureStructure() != QKZ_STRUCTURE_FRAME) {
            // The detectors read frame pictures only: a field pair is passed over, never taken
            // for a change of scene.
            skipped.add(frame);
            continue;
        }
        const int type = picture->picture_coding_type;
        // Outside the event loop the first read asked for the header alone, so P and B pictures
        // are read again with their slice data before the test. Field pictures have left the loop
        // by now and do not cost a second read.
        if (!eventLoop && (type == QKZ_PICTURE_P || type == QKZ_PICTURE_B)) {
            picture = decoder->getPicture(frame, false);
            if (!picture) {
                // The header read but the data did not: the same as an unreadable picture.
                mark.discard();
                target.addEvent(frame - 1, frame, QKZ_SEGMENT_BAD, 1.0f);
                ++badCount;
                badList += ' ';
                badList += std::to_string(frame);
                if (maxBadFrames >= 0 && badCount > maxBadFrames) {
                    badList += " ... ";
                    break;
                }
                continue;
            }
        }
        testAll(self, *picture, frame);
        const int32_t finds = target.countTransitions(QKZ_SEGMENT_ANY) + target.countEvents(QKZ_SEGMENT_ANY);
        // Checked after the test, so everything found at this picture stays in the clip. With
        // maxFinds 3 the fourth find ends the loop; zero or a negative value sets no limit.
        if (findFirstOnly) {
            if (finds > 0) break;
        } else if (maxFinds > 0 && finds > maxFinds) {
            break;
        }
    }
    skipped.warn();
    if (badCount > 0) {
        // Clears what is left since the mark before the summary is pushed; in the other order the
        // summary would be dropped too.
        mark.discard();
        if (eventLoop) {
            qkzErrors().push("MPEG contains bad frames" + badList);
        } else {
            QKZ_PUSH_ERROR("MPEG contains bad frames" + badList, "Splitter", "split");
        }
    }
}
