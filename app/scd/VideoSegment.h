// Results of scene-change detection: a clip (a range of display frames) with the transitions
// (cuts, dissolves) and events (motion, zooms, pans, every n-th frame, bad frames) found in it.
//
// Frames are display frame numbers (the decoder's numbering); ranges include their end. Every
// segment lists its key frames and writes itself as one line of text; the clip writes a whole
// clip text file (a format offered for other tools: the scene-change task writes a frame list).
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

enum QKZ_SegmentKind : int32_t {
    QKZ_SEGMENT_UNKNOWN = 0,
    QKZ_SEGMENT_CUT = 1,
    QKZ_SEGMENT_DISSOLVE = 2,
    QKZ_SEGMENT_ZOOM = 4,
    QKZ_SEGMENT_PAN = 8,
    QKZ_SEGMENT_MOTION = 16,
    QKZ_SEGMENT_ANY = 255,  // in queries: every kind
    QKZ_SEGMENT_NTH = 0x4001,
    QKZ_SEGMENT_BAD = 0x8000,
};

// "CUT", "DISSOLVE", ...; "UNKNOWN" for a code without a name.
const char* kindName(int32_t kind);
// The first of UNKNOWN, ANY, CUT, DISSOLVE, PAN, ZOOM, MOTION, NTH, BAD that occurs anywhere in
// the text; 0 when none does.
int32_t kindFromName(const std::string& text);

class QKZ_VideoSegment {
public:
    QKZ_VideoSegment(int32_t start, int32_t end, int32_t kind, float weight);
    // Copies start, end, weight and kind; the copy builds its key frames anew.
    QKZ_VideoSegment(const QKZ_VideoSegment& other);
    QKZ_VideoSegment& operator=(const QKZ_VideoSegment& other);
    virtual ~QKZ_VideoSegment() = default;

    // 0 base, 1 clip, 2 transition, 3 event; "UNKNOWN", "CLIP", "TRANSITION", "EVENT".
    virtual int32_t getClassId() const { return 0; }
    virtual const char* getClassName() const { return "UNKNOWN"; }
    virtual const char* getBaseName() const { return "UNKNOWN"; }
    // The key frames, rebuilt first when stale.
    virtual int32_t getKeyFrameCount();
    // Key frame i, or -1 past the end.
    virtual int32_t getKeyFrame(int32_t index);
    // One line without its line end: class name in an 11-wide field, "%5d-%5d: ", "%6.4f, ",
    // kind name.
    virtual void write(std::ostream& out);
    // Reads a line written by write: the first word into `word`, then start, end, weight and
    // the kind from the rest of the line. False when the stream failed on the way.
    virtual bool read(std::istream& in, std::string& word);

    // start <= frame <= end.
    bool contains(int32_t frame) const { return start <= frame && frame <= end; }

    int32_t start = -1;
    int32_t end = -1;
    float weight = 1.0f;
    int32_t kind = QKZ_SEGMENT_UNKNOWN;

protected:
    virtual void buildKeyFrames(std::vector<int32_t>& frames);
    void writeLine(std::ostream& out);

    std::vector<int32_t> keyFrames;
    bool keyFramesStale = true;
};

class QKZ_Transition : public QKZ_VideoSegment {
public:
    using QKZ_VideoSegment::QKZ_VideoSegment;
    int32_t getClassId() const override { return 2; }
    const char* getClassName() const override { return "TRANSITION"; }
    int32_t getKeyFrame(int32_t index) override { return QKZ_VideoSegment::getKeyFrame(index); }
};

class QKZ_Event : public QKZ_VideoSegment {
public:
    using QKZ_VideoSegment::QKZ_VideoSegment;
    int32_t getClassId() const override { return 3; }
    const char* getClassName() const override { return "EVENT"; }
    int32_t getKeyFrame(int32_t index) override { return QKZ_VideoSegment::getKeyFrame(index); }

protected:
    // Two key frames: start and end.
    void buildKeyFrames(std::vector<int32_t>& frames) override;
};

class QKZ_Clip : public QKZ_VideoSegment {
public:
    // Start and end -1 ("not set"), kind 0, weight 1.0.
    QKZ_Clip();
    QKZ_Clip(int32_t start, int32_t end);
    QKZ_Clip(const QKZ_Clip& other);
    QKZ_Clip& operator=(const QKZ_Clip& other);

    int32_t getClassId() const override { return 1; }
    const char* getClassName() const override { return "CLIP"; }
    // The clip text file: three header lines, the clip's own line, then one line per
    // transition and per event.
    void write(std::ostream& out) override;
    // A clip is not read from a line: false, nothing read.
    bool read(std::istream& in, std::string& word) override;

    // False when the range leaves the clip, or (transitions only) when a transition met while
    // looking for the place from the back contains the new start or end. Lists stay in
    // ascending order of start; an equal start goes in front of the existing ones.
    bool addTransition(int32_t start, int32_t end, int32_t kind, float weight);
    bool addEvent(int32_t start, int32_t end, int32_t kind, float weight);
    // QKZ_SEGMENT_ANY: the list's size; otherwise the elements of that kind.
    int32_t countTransitions(int32_t kind) const;
    int32_t countEvents(int32_t kind) const;
    // The n-th element (of that kind), or null.
    const QKZ_Transition* getTransition(int32_t n, int32_t kind) const;
    const QKZ_Event* getEvent(int32_t n, int32_t kind) const;

    std::vector<QKZ_Event> events;
    std::vector<QKZ_Transition> transitions;

protected:
    // The clip's start and end, then every key frame of its events and transitions, sorted,
    // repeated values removed.
    void buildKeyFrames(std::vector<int32_t>& frames) override;
};
