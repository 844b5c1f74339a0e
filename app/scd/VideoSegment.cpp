/*
 * Stores what detection finds and turns it into key frames and text lines. Detectors add ranges to
 * a clip, which keeps its transitions and events in two separate lists ordered by start. Key
 * frames are built on demand and cached behind a stale flag: a segment supplies its own through
 * buildKeyFrames, and the clip merges those of its elements with its own two ends. Writing goes
 * through one shared line format, which the base class can read back.
 */
#include "app/scd/VideoSegment.h"

#include <algorithm>
#include <cstdio>
#include <limits>

// A code is matched as a whole, not bit by bit: 3, the cut and dissolve values together, gives
// "UNKNOWN".
const char* kindName(int32_t kind) {
    switch (kind) {
    case QKZ_SEGMENT_CUT: return "CUT";
    case QKZ_SEGMENT_DISSOLVE: return "DISSOLVE";
    case QKZ_SEGMENT_ZOOM: return "ZOOM";
    case QKZ_SEGMENT_PAN: return "PAN";
    case QKZ_SEGMENT_MOTION: return "MOTION";
    case QKZ_SEGMENT_ANY: return "ANY";
    case QKZ_SEGMENT_NTH: return "NTH";
    case QKZ_SEGMENT_BAD: return "BAD";
    default: return "UNKNOWN";
    }
}

// Case matters, and the table order decides, not the position in the text: "PAN CUT" gives CUT.
// Searching for a substring lets read pass the rest of a line with its leading space.
int32_t kindFromName(const std::string& text) {
    static const struct {
        const char* name;
        int32_t kind;
    } kOrder[] = {{"UNKNOWN", QKZ_SEGMENT_UNKNOWN}, {"ANY", QKZ_SEGMENT_ANY},    {"CUT", QKZ_SEGMENT_CUT},
                  {"DISSOLVE", QKZ_SEGMENT_DISSOLVE}, {"PAN", QKZ_SEGMENT_PAN}, {"ZOOM", QKZ_SEGMENT_ZOOM},
                  {"MOTION", QKZ_SEGMENT_MOTION},     {"NTH", QKZ_SEGMENT_NTH}, {"BAD", QKZ_SEGMENT_BAD}};
    for (const auto& k : kOrder) {
        if (text.find(k.name) != std::string::npos) return k.kind;
    }
    return QKZ_SEGMENT_UNKNOWN;
}

QKZ_VideoSegment::QKZ_VideoSegment(int32_t s, int32_t e, int32_t k, float w) : start(s), end(e), weight(w), kind(k) {}

QKZ_VideoSegment::QKZ_VideoSegment(const QKZ_VideoSegment& other)
    : start(other.start), end(other.end), weight(other.weight), kind(other.kind) {}

QKZ_VideoSegment& QKZ_VideoSegment::operator=(const QKZ_VideoSegment& other) {
    if (this != &other) {
        start = other.start;
        end = other.end;
        weight = other.weight;
        kind = other.kind;
        // The cached frames belong to the old range and must be built again.
        keyFramesStale = true;
    }
    return *this;
}

void QKZ_VideoSegment::buildKeyFrames(std::vector<int32_t>& frames) {
    // The middle of the range, rounded up: a cut from f - 1 to f is at f.
    frames.assign(1, static_cast<int32_t>((int64_t(start) + 1 + end) / 2));
}

// The one place that refreshes the cache; getKeyFrame comes through here first, so it does not
// index an outdated list.
int32_t QKZ_VideoSegment::getKeyFrameCount() {
    if (keyFramesStale) {
        buildKeyFrames(keyFrames);
        keyFramesStale = false;
    }
    return static_cast<int32_t>(keyFrames.size());
}

int32_t QKZ_VideoSegment::getKeyFrame(int32_t index) {
    const int32_t count = getKeyFrameCount();
    return index >= 0 && index < count ? keyFrames[static_cast<size_t>(index)] : -1;
}

void QKZ_VideoSegment::writeLine(std::ostream& out) {
    const std::string name = getClassName();
    std::string line = name + " ";
    // The guard matters because the subtraction is unsigned and would wrap for a longer name.
    // "CLIP" gets six more spaces after its first one, "TRANSITION" none, so both fill 11 columns.
    if (name.size() < 10) line.append(10 - name.size(), ' ');
    // Wide enough for two full 32-bit numbers and the largest float, which takes 39 digits before
    // the point.
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%5d-%5d: %6.4f, ", start, end, static_cast<double>(weight));
    out << line << numbers << kindName(kind);
}

void QKZ_VideoSegment::write(std::ostream& out) { writeLine(out); }

// For "TRANSITION    99-  100: 1.0000, CUT" the separators take '-', ':' and ',' in turn, and
// their values are not checked. The members change only after the whole line has been read, but
// word may be overwritten even on failure.
bool QKZ_VideoSegment::read(std::istream& in, std::string& word) {
    int32_t s = 0, e = 0;
    float w = 0.0f;
    char separator = 0;
    std::string rest;
    in >> word >> s >> separator >> e >> separator >> w >> separator;
    std::getline(in, rest);
    if (in.fail()) return false;
    start = s;
    end = e;
    weight = w;
    kind = kindFromName(rest);
    keyFramesStale = true;
    return true;
}

void QKZ_Event::buildKeyFrames(std::vector<int32_t>& frames) { frames = {start, end}; }

QKZ_Clip::QKZ_Clip() : QKZ_VideoSegment(-1, -1, QKZ_SEGMENT_UNKNOWN, 1.0f) {}

QKZ_Clip::QKZ_Clip(int32_t s, int32_t e) : QKZ_VideoSegment(s, e, QKZ_SEGMENT_UNKNOWN, 1.0f) {}

QKZ_Clip::QKZ_Clip(const QKZ_Clip& other)
    : QKZ_VideoSegment(other), events(other.events), transitions(other.transitions) {}

QKZ_Clip& QKZ_Clip::operator=(const QKZ_Clip& other) {
    if (this != &other) {
        QKZ_VideoSegment::operator=(other);
        events = other.events;
        transitions = other.transitions;
        // Must follow the base assignment, which marks the cache stale. The source's list can be
        // taken over because both clips now hold the same range and elements.
        if (!other.keyFramesStale) {
            keyFrames = other.keyFrames;
            keyFramesStale = false;
        }
    }
    return *this;
}

// A shared end frame counts as overlap: after a cut 99-100, a cut 100-101 is refused because the
// first contains 100.
bool QKZ_Clip::addTransition(int32_t s, int32_t e, int32_t k, float w) {
    if (s < start || e > end) return false;
    size_t at = 0;
    // Searching from the back is short when finds arrive in frame order. With starts 10, 20 and
    // 30, a new start of 25 passes 30, stops at 20 and is inserted at index 2.
    for (size_t i = transitions.size(); i-- > 0;) {
        const QKZ_Transition& t = transitions[i];
        if (t.contains(s) || t.contains(e)) return false;
        if (s > t.start) {
            at = i + 1;
            break;
        }
    }
    transitions.insert(transitions.begin() + static_cast<std::ptrdiff_t>(at), QKZ_Transition(s, e, k, w));
    keyFramesStale = true;
    return true;
}

// Events may overlap, so only the clip's bounds can refuse one. With starts 10, 20 and 20, another
// 20 goes in at index 1.
bool QKZ_Clip::addEvent(int32_t s, int32_t e, int32_t k, float w) {
    if (s < start || e > end) return false;
    size_t at = 0;
    for (size_t i = events.size(); i-- > 0;) {
        if (s > events[i].start) {
            at = i + 1;
            break;
        }
    }
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(at), QKZ_Event(s, e, k, w));
    keyFramesStale = true;
    return true;
}

namespace {

template <typename T>
int32_t countOf(const std::vector<T>& list, int32_t kind) {
    // Kinds are compared for equality, so ANY needs its own branch; as a plain value it would
    // match only elements stored with that code.
    if (kind == QKZ_SEGMENT_ANY) return static_cast<int32_t>(list.size());
    return static_cast<int32_t>(std::count_if(list.begin(), list.end(), [kind](const T& x) { return x.kind == kind; }));
}

template <typename T>
const T* nthOf(const std::vector<T>& list, int32_t n, int32_t kind) {
    if (n < 0) return nullptr;
    if (kind == QKZ_SEGMENT_ANY) return static_cast<size_t>(n) < list.size() ? &list[static_cast<size_t>(n)] : nullptr;
    for (const T& x : list) {
        // n counts down only on a matching kind. For n = 1 and the kinds CUT, DISSOLVE, CUT, the
        // first cut lowers n to 0 and the second is returned.
        if (x.kind == kind && n-- == 0) return &x;
    }
    return nullptr;
}

}  // namespace

int32_t QKZ_Clip::countTransitions(int32_t k) const { return countOf(transitions, k); }
int32_t QKZ_Clip::countEvents(int32_t k) const { return countOf(events, k); }
// The pointer leads into the list itself, so adding another transition can invalidate it.
const QKZ_Transition* QKZ_Clip::getTransition(int32_t n, int32_t k) const { return nthOf(transitions, n, k); }
const QKZ_Event* QKZ_Clip::getEvent(int32_t n, int32_t k) const { return nthOf(events, n, k); }

void QKZ_Clip::buildKeyFrames(std::vector<int32_t>& frames) {
    frames.clear();
    frames.push_back(start);
    frames.push_back(end);
    for (QKZ_Event& e : events) {
        for (int32_t i = 0, n = e.getKeyFrameCount(); i < n; ++i) frames.push_back(e.getKeyFrame(i));
    }
    for (QKZ_Transition& t : transitions) {
        for (int32_t i = 0, n = t.getKeyFrameCount(); i < n; ++i) frames.push_back(t.getKeyFrame(i));
    }
    // Sorting must come first, since unique removes only neighbouring repeats. A clip 0-299 with a
    // cut 99-100 and an event 120-150 gives 0, 100, 120, 150, 299.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
}

void QKZ_Clip::write(std::ostream& out) {
    out << "# Clip file" << '\n' << std::flush;
    out << "# VERSION=" << "1.0" << '\n' << std::flush;
    out << "# TYPE=" << "clip" << '\n' << std::flush;
    writeLine(out);
    out << '\n';
    // All transitions come before all events, so the lines of the file are not in overall frame
    // order.
    for (QKZ_Transition& t : transitions) {
        t.write(out);
        out << '\n';
    }
    for (QKZ_Event& e : events) {
        e.write(out);
        out << '\n';
    }
}

bool QKZ_Clip::read(std::istream&, std::string&) { return false; }
