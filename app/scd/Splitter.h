// Scene-change detectors ("splitters") and the registry that builds them by name.
//
// A splitter walks the frames of a clip in display order, looks at each picture through a
// probe (DC images and vector statistics) and adds what it finds to the clip as transitions or
// events. Within one detection the calls are start, reset, test for each picture that could
// be read, finish. Parameters arrive as key and value texts (keys without regard to case):
// the base reads "threshold", "sensitivity", "max_bad_frames", "max_finds" and
// "find_first_only"; each splitter reads its own keys from the same list.
#pragma once

#include "app/scd/Probe.h"
#include "app/scd/VideoSegment.h"
#include "edit/segment/ProgressCallback.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QKZ_Picture;
class QKZ_VidBSDecoder;

using QKZ_SplitterParameters = std::vector<std::string>;

// The pictures a split loop passed over because no detector can analyse them (field
// pictures): one warning names how many and the first and last frame.
struct QKZ_SkippedPictures {
    int32_t count = 0;
    int32_t first = -1;
    int32_t last = -1;
    void add(int32_t frame);
    // Pushes "Scene detection skipped <n> field picture(s) (frames <first> to <last>), which it
    // cannot analyse." on the warning stack (class "Splitter", operation "split"); nothing
    // when none was skipped.
    void warn() const;
};

class QKZ_Splitter {
public:
    virtual ~QKZ_Splitter() = default;

    // Maps a sensitivity in 0..1 onto the splitter's thresholds; nothing in most splitters.
    virtual void setSensitivity(float sensitivity);
    // Reads the key and value pairs (a final key without a value is ignored).
    virtual void setParameters(const QKZ_SplitterParameters& texts);
    // The whole detection over [clip start, clip end) (the last frame is not tested): makes a
    // probe over the decoder, reads each picture (slice data for P and B pictures), tests it,
    // and adds the finds to the clip. A picture that cannot be read is a bad frame: an event
    // (f - 1, f, BAD), its records dropped and replaced at the end by one "MPEG contains bad
    // frames" record listing them (" ... " when more than max bad frames stopped the loop).
    // The callback gets the percentage every `interval` frames; non-zero stops the loop.
    virtual void split(QKZ_Clip& clip, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
                       int32_t interval);
    // Prepares a detection; keeps the clip and the probe (neither owned).
    virtual void start(QKZ_Clip* clip, QKZ_VidBSDecoder* decoder, QKZ_Probe* probe);
    // Examines the picture of display frame `frame`. The picture belongs to the decoder and
    // may be recycled by the first probe call: a test reads what it needs of it first.
    virtual void test(const QKZ_Picture& picture, int32_t frame) = 0;
    virtual void reset() {}
    virtual void finish() {}

    float threshold = 0.0f;
    int32_t maxBadFrames = 10;
    bool findFirstOnly = false;
    int32_t maxFinds = -1;
    QKZ_Probe* probe = nullptr;
    QKZ_Clip* clip = nullptr;

protected:
    // The probe a detection uses; derived test splitters may hand out another.
    virtual std::unique_ptr<QKZ_Probe> makeProbe(QKZ_VidBSDecoder* decoder);
    // The frame loop shared by split and the event splitter: `testAll` is called for every
    // picture read. The event splitter's loop (eventLoop) reads every picture with its slice
    // data and pushes its bad-frame summary without class or operation.
    void runLoop(QKZ_Clip& target, QKZ_VidBSDecoder* decoder, ProgressCallback callback, void* argument,
                 int32_t interval, bool eventLoop, void (*testAll)(void* self, const QKZ_Picture&, int32_t),
                 void* self);
};

// Reads "%d" / "%f" from a parameter text as sscanf would: false when nothing reads.
namespace qkz_scd {
bool readInt(const std::string& text, int32_t& value);
bool readFloat(const std::string& text, float& value);
bool sameKey(const std::string& a, const char* b);
}  // namespace qkz_scd

class QKZ_SplitterFactory {
public:
    virtual ~QKZ_SplitterFactory() = default;
    // The name compared without regard to case.
    virtual bool matches(const std::string& name) const = 0;
    // A new splitter with its defaults.
    virtual std::unique_ptr<QKZ_Splitter> create() const = 0;

    // The first registered factory that matches the name builds a splitter, which then reads
    // the parameters; null for an odd number of texts or an unknown name.
    static std::unique_ptr<QKZ_Splitter> createSplitter(const std::string& name, const QKZ_SplitterParameters& texts);
    // Appends a factory after those registered so far (the seven built-in ones come first,
    // in the order cut, dissolve, nth, motion, camera, event, pan).
    static void registerFactory(std::unique_ptr<QKZ_SplitterFactory> factory);
    // The registry in its order, built on first use.
    static std::vector<std::unique_ptr<QKZ_SplitterFactory>>& registry();
};
