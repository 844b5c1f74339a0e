#include "app/scd/NthSplitter.h"

void QKZ_NthSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        int32_t v = 0;
        if (sameKey(texts[i], "n") && readInt(texts[i + 1], v) && v > 0) n = v;
    }
}

void QKZ_NthSplitter::test(const QKZ_Picture&, int32_t frame) {
    if (clip && n > 0 && frame % n == 0) clip->addEvent(frame, frame, QKZ_SEGMENT_NTH, 1.0f);
}

void QKZ_NthSplitter::split(QKZ_Clip& target, QKZ_VidBSDecoder*, ProgressCallback callback, void* argument,
                            int32_t) {
    if (n <= 0) return;
    const int32_t start = target.start;
    int64_t end = target.end;
    const int64_t span = end - start;
    if (findFirstOnly) {
        target.addEvent(start, start, QKZ_SEGMENT_NTH, 1.0f);
        return;
    }
    if (maxFinds > 0 && start + int64_t(maxFinds) * n < end) end = start + int64_t(maxFinds) * n;
    for (int64_t i = start; i < end; i += n) {
        if (callback) {
            const int32_t percent = span > 0 ? static_cast<int32_t>(100 * (i - start) / span) : 0;
            if (callback(argument, percent) != 0) return;
        }
        target.addEvent(static_cast<int32_t>(i), static_cast<int32_t>(i), QKZ_SEGMENT_NTH, 1.0f);
    }
}

template <typename F>
void QKZ_EventSplitter::forEnabled(F f) {
    if (detectCuts) f(cutDetector);
    if (detectDissolves) f(dissolveDetector);
    if (detectPans || detectZooms) f(cameraDetector);
    if (detectMotionEvents) f(motionDetector);
}

void QKZ_EventSplitter::setParameters(const QKZ_SplitterParameters& texts) {
    using namespace qkz_scd;
    QKZ_Splitter::setParameters(texts);
    cutDetector.setParameters(texts);
    dissolveDetector.setParameters(texts);
    cameraDetector.setParameters(texts);
    motionDetector.setParameters(texts);
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        int32_t v = 0;
        if (!readInt(texts[i + 1], v)) continue;
        if (sameKey(texts[i], "detect_cuts")) detectCuts = v != 0;
        else if (sameKey(texts[i], "detect_dissolves")) detectDissolves = v != 0;
        else if (sameKey(texts[i], "detect_pans")) detectPans = v != 0;
        else if (sameKey(texts[i], "detect_zooms")) detectZooms = v != 0;
        else if (sameKey(texts[i], "detect_motion_events")) detectMotionEvents = v != 0;
    }
}

void QKZ_EventSplitter::start(QKZ_Clip* c, QKZ_VidBSDecoder* d, QKZ_Probe* p) {
    QKZ_Splitter::start(c, d, p);
    if (c) workingClip = *c;
    forEnabled([&](QKZ_Splitter& s) { s.start(c, d, p); });
}

void QKZ_EventSplitter::test(const QKZ_Picture& picture, int32_t frame) {
    forEnabled([&](QKZ_Splitter& s) { s.test(picture, frame); });
}

void QKZ_EventSplitter::finish() {
    forEnabled([](QKZ_Splitter& s) { s.finish(); });
}

void QKZ_EventSplitter::resetDetectors() {
    forEnabled([](QKZ_Splitter& s) { s.reset(); });
}

void QKZ_EventSplitter::split(QKZ_Clip& target, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
                              int32_t interval) {
    workingClip = target;
    std::unique_ptr<QKZ_Probe> own = makeProbe(decoder);
    probe = own.get();
    clip = &workingClip;
    forEnabled([&](QKZ_Splitter& s) { s.start(&workingClip, decoder, own.get()); });
    // Every detector reads its picture's type and number before its first probe call, so the
    // same picture can be handed to each in turn even though probe calls may recycle it.
    runLoop(
        workingClip, decoder, callback, argument, interval, true,
        [](void* self, const QKZ_Picture& p, int32_t f) {
            auto* me = static_cast<QKZ_EventSplitter*>(self);
            const int type = p.picture_coding_type;
            QKZ_Picture& copy = me->headerCopy;
            copy.picture_coding_type = type;
            me->forEnabled([&](QKZ_Splitter& s) { s.test(copy, f); });
        },
        this);
    forEnabled([](QKZ_Splitter& s) { s.finish(); });
    target = workingClip;
    probe = nullptr;
    clip = nullptr;
}
