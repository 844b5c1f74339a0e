// Reshaping a list before output: record ranges as long as their sources and without overlaps,
// gaps filled with blanks, contiguous cuts joined. Each operation builds its result in one
// pass; none sets the list's pending flags.
#include "edit/edl/EDL.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

const QKZ_MpegFileInfo* videoMpeg(const QKZ_FileInfo& facts) {
    if (!facts.isMpeg()) return nullptr;
    const auto* f = static_cast<const QKZ_MpegFileInfo*>(&facts);
    return f->hasVideo ? f : nullptr;
}

// Asks for the entry a walk reaches a few steps later: the walks do too much work per entry for
// the processor to run ahead to it by itself, and the prefetchers do not follow entries across
// page boundaries.
constexpr size_t kAhead = 12;
void prefetchAhead(const std::vector<qkz_edl::EntryPool::Ptr>& entries, size_t i) {
    if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].get());
}

int64_t frames(const TimeCode& tc, float rate) { return rate > 0.0f ? tc.toFrames(rate) : 0; }

int64_t sourceLength(const QKZ_EDLEntry& e, float rate) {
    if (e.getKind() == QKZ_ENTRY_TRANSITION) {
        const auto& t = static_cast<const QKZ_TransitionEntry&>(e);
        return frames(t.out2, rate) - frames(t.in2, rate);
    }
    return frames(e.srcOut, rate) - frames(e.srcIn, rate);
}

using qkz_edl::knownRate;

// A blank of the picture (QKZ_EDIT_V) or sound line (QKZ_EDIT_A) from frame `from` to frame
// `to` of the record line at `rate`; the picture blank counts whole frames, the sound blank
// seconds.
qkz_edl::EntryPool::Ptr blankOf(qkz_edl::EntryPool& pool, int line, int64_t from, int64_t to, float rate, bool drop) {
    qkz_edl::EntryPool::Ptr blank =
        line == QKZ_EDIT_V ? pool.make<QKZ_BlankEntry>(QKZ_EDIT_V, int(to - from), knownRate(rate, drop))
                           : pool.make<QKZ_BlankEntry>(QKZ_EDIT_A, double(to - from) / rate, knownRate(rate, drop));
    blank->recIn = qkz_edl::timeCodeOfFrame(from, rate, drop);
    blank->recOut = qkz_edl::timeCodeOfFrame(to, rate, drop);
    return blank;
}

// Overlays of two cuts that may join: both absent, or equal in file, transparency, position
// and Y, Cb, Cr (R, G, B follow from those).
bool sameOverlay(const QKZ_EDLEntry& a, const QKZ_EDLEntry& b) {
    if (a.hasOverlay != b.hasOverlay) return false;
    if (!a.hasOverlay) return true;
    const QKZ_OverlayInfo& x = a.overlay;
    const QKZ_OverlayInfo& y = b.overlay;
    return x.transparency == y.transparency && x.position == y.position && x.y == y.y && x.cb == y.cb && x.cr == y.cr &&
           a.overlayFileName == b.overlayFileName;
}

}  // namespace

bool QKZ_EDL::adjustRecordTimes() {
    if (recordPositionsPending || checksPending || analysisPending) update();
    constexpr int64_t kUnset = -1;
    int64_t videoPos = kUnset;
    int64_t audioPos = kUnset;
    bool moved = false;
    bool first = true;
    // The entries kept move down in place over the blanks left out.
    size_t kept = 0;
    auto keep = [&](qkz_edl::EntryPool::Ptr& owned) {
        if (&entries[kept] != &owned) entries[kept] = std::move(owned);
        ++kept;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        prefetchAhead(entries, i);
        qkz_edl::EntryPool::Ptr& owned = entries[i];
        QKZ_EDLEntry& e = *owned;
        if (!e.isValid()) {
            keep(owned);
            continue;
        }
        if (e.getKind() == QKZ_ENTRY_BLANK) {
            owned.reset();
            continue;
        }
        float rate = outputFrameRate;
        bool drop = outputDropFrame;
        if (e.facts->isMpeg() && e.tcFrameRate.kind == 1) {
            rate = e.tcFrameRate.rate;
            drop = e.tcFrameRate.dropFrame;
        }
        if (first) {
            first = false;
            if (recordStartGiven) {
                recordStart.setDropFrame(drop);
                videoPos = audioPos = frames(recordStart, rate);
            }
        }
        if (videoPos == kUnset && e.hasVideo()) videoPos = frames(e.recIn, rate);
        if (audioPos == kUnset && e.hasAudio()) audioPos = frames(e.recIn, rate);
        const int64_t source = sourceLength(e, rate);
        const int64_t record = frames(e.recOut, rate) - frames(e.recIn, rate);
        if (source != record) e.recOut = qkz_edl::timeCodeOfFrame(frames(e.recOut, rate) + source - record, rate, drop);
        auto shiftBy = [&](int64_t shift) {
            e.recIn = qkz_edl::timeCodeOfFrame(frames(e.recIn, rate) + shift, rate, drop);
            e.recOut = qkz_edl::timeCodeOfFrame(frames(e.recOut, rate) + shift, rate, drop);
            moved = true;
        };
        const int64_t in = frames(e.recIn, rate);
        switch (e.mode) {
            case QKZ_EDIT_VA: {
                const int64_t dv = in - videoPos;
                const int64_t da = in - audioPos;
                if (dv < 0 || da < 0 || (dv > 0 && da > 0)) shiftBy(-std::min(dv, da));
                videoPos = audioPos = frames(e.recOut, rate);
                break;
            }
            case QKZ_EDIT_V:
                if (in < videoPos) shiftBy(videoPos - in);
                videoPos = frames(e.recOut, rate);
                break;
            case QKZ_EDIT_A:
                if (in < audioPos) shiftBy(audioPos - in);
                audioPos = frames(e.recOut, rate);
                break;
            default: break;
        }
        keep(owned);
    }
    entries.resize(kept);
    resolvedUpTo = 0;
    return moved;
}

int QKZ_EDL::insertBlankEntries() {
    constexpr int64_t kUnset = -1;
    int64_t videoEnd = kUnset;
    int64_t audioEnd = kUnset;
    int inserted = 0;
    bool first = true;
    // One visit of an entry: the blanks that fill the gaps before it on either line, the ends
    // moved to its own.
    auto visit = [&](QKZ_EDLEntry& e, qkz_edl::EntryPool::Ptr& audioBlank, qkz_edl::EntryPool::Ptr& videoBlank) {
        float rate = outputFrameRate;
        bool drop = outputDropFrame;
        if (const QKZ_MpegFileInfo* f = videoMpeg(*e.facts)) {
            rate = f->videoInfo.frameRate;
            drop = f->dropFrame;
        }
        if (first) {
            first = false;
            if (recordStartGiven) {
                recordStart.setDropFrame(drop);
                videoEnd = audioEnd = frames(recordStart, rate);
            } else {
                videoEnd = audioEnd = frames(e.recIn, rate);
            }
        }
        const int64_t in = frames(e.recIn, rate);
        // A line the entry is on: the blank of its gap, its end moved to the entry's.
        auto fillLine = [&](int line, int64_t& lineEnd, qkz_edl::EntryPool::Ptr& blank) {
            if (in - lineEnd > 0) {
                blank = blankOf(pool, line, lineEnd, in, rate, drop);
                blank->recOut = e.recIn;
                ++inserted;
            }
            lineEnd = frames(e.recOut, rate);
        };
        if (e.hasVideo()) fillLine(QKZ_EDIT_V, videoEnd, videoBlank);
        if (e.hasAudio()) fillLine(QKZ_EDIT_A, audioEnd, audioBlank);
    };
    // The walk goes on at the next index of the growing list, so after an entry that got
    // blanks it meets the later of them (the video blank, when there are two) and the entry
    // again. The blanks are measured at the output rate, so in a list whose files differ in
    // rate that second look can find a gap of its own. The window holds the blanks made before
    // the entry and the entry last; cursor is the index of the walk within it. An entry whose
    // record range runs backwards at its rate (adjusting measured it at another) would find a
    // gap on every look, and the walk would never end: a fourth look at one entry passes it
    // over (no list needs more than three).
    constexpr int kMaxLooks = 3;
    // Until the first blank the entries stay where they are; from there on the list is built
    // anew in result.
    size_t inPlace = 0;
    bool growing = false;
    std::vector<qkz_edl::EntryPool::Ptr> result;
    auto place = [&](qkz_edl::EntryPool::Ptr& owned) {
        if (growing) {
            result.push_back(std::move(owned));
        } else {
            if (&entries[inPlace] != &owned) entries[inPlace] = std::move(owned);
            ++inPlace;
        }
    };
    std::vector<qkz_edl::EntryPool::Ptr> window;
    std::vector<int> looks;
    for (size_t i = 0; i < entries.size(); ++i) {
        prefetchAhead(entries, i);
        qkz_edl::EntryPool::Ptr& owned = entries[i];
        if (!owned->isValid() || !owned->timesResolved) {
            place(owned);
            continue;
        }
        window.clear();
        looks.clear();
        window.push_back(std::move(owned));
        looks.push_back(0);
        for (size_t cursor = 0; cursor < window.size(); ++cursor) {
            QKZ_EDLEntry& e = *window[cursor];
            if (!e.isValid() || !e.timesResolved || ++looks[cursor] > kMaxLooks) continue;
            qkz_edl::EntryPool::Ptr audioBlank;
            qkz_edl::EntryPool::Ptr videoBlank;
            visit(e, audioBlank, videoBlank);
            // The audio blank stands before the video blank, both before the entry looked at.
            if (videoBlank) {
                window.insert(window.begin() + long(cursor), std::move(videoBlank));
                looks.insert(looks.begin() + long(cursor), 0);
            }
            if (audioBlank) {
                window.insert(window.begin() + long(cursor), std::move(audioBlank));
                looks.insert(looks.begin() + long(cursor), 0);
            }
        }
        if (window.size() > 1 && !growing) {
            result.reserve(entries.size() * 2 + 1);
            for (size_t k = 0; k < inPlace; ++k) result.push_back(std::move(entries[k]));
            growing = true;
        }
        for (auto& w : window) place(w);
    }
    if (!growing) {
        entries.resize(inPlace);
        result = std::move(entries);
    }
    const float rate = outputFrameRate;
    const bool drop = outputDropFrame;
    if (videoEnd > audioEnd) {
        result.push_back(blankOf(pool, QKZ_EDIT_A, audioEnd, videoEnd, rate, drop));
        ++inserted;
    } else if (audioEnd > videoEnd) {
        result.push_back(blankOf(pool, QKZ_EDIT_V, videoEnd, audioEnd, rate, drop));
        ++inserted;
    }
    entries = std::move(result);
    resolvedUpTo = 0;
    return inserted;
}

namespace {

// Finds the cut that continues a cut: one that comes later in the list, has its mode, starts
// (srcIn, recIn) where it ends (srcOut, recOut), and has its file and overlay. The times are
// gathered into slots in one walk; names and overlays are compared only for the cuts whose
// start matches, so that the entries themselves are read once more only where a join is likely.
//
// The cuts of one mode usually follow each other on the record time line. Then the cuts that
// start at a record time lie together in the list, and are found by a forward search over the
// record times in list order, which reads memory in order. Otherwise (or when many cuts of a
// mode start at one record time) the starts go into a hash table.
class CutContinuations {
public:
    explicit CutContinuations(const std::vector<qkz_edl::EntryPool::Ptr>& entries)
        : entries(entries), n(entries.size()), slots(n), removed(n, false) {
        gatherSlots();
        ordered = gatherTracks();
        if (!ordered) buildTable();
    }

    // Whether entry i is a cut still in the list.
    bool standingCut(size_t i) const { return !removed[i] && slots[i].cut; }

    // The first cut after i that continues it, n when none.
    size_t after(size_t i) {
        const Slot& s = slots[i];
        if (!ordered) {
            for (uint32_t j = find(uint64_t(s.srcOut) << 32 | s.recOut, s.mode).first; j != kNone; j = nextOfKey[j])
                if (j > i && joins(i, j)) return j;
            return n;
        }
        return afterInTrack(i);
    }

    // Cut i now ends where cut `found` ended; `found` leaves the list.
    void join(size_t i, size_t found) {
        slots[i].srcOut = slots[found].srcOut;
        slots[i].recOut = slots[found].recOut;
        removed[found] = true;
    }

    bool isRemoved(size_t i) const { return removed[i]; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr size_t kMaxTracks = 4;
    static constexpr size_t kMaxSameStart = 16;
    struct Slot {
        uint32_t srcIn, srcOut, recIn, recOut;
        int32_t mode;
        uint32_t position;  // in its mode's run of cuts
        uint8_t track;      // its mode's run
        bool cut;
    };
    // A run of cuts of one mode, in list order, with their record starts.
    struct Track {
        int32_t mode;
        std::vector<uint32_t> cuts;
        std::vector<uint32_t> recIns;
        size_t sameStart;  // cuts at the end that start at the last record start
    };
    struct Bucket {
        uint64_t times;
        int32_t mode;
        uint32_t first;
    };

    void gatherSlots() {
        for (size_t i = 0; i < n; ++i) {
            prefetchAhead(entries, i);
            const QKZ_EDLEntry& e = *entries[i];
            Slot& s = slots[i];
            s.cut = e.getKind() == QKZ_ENTRY_CUT && e.isValid();
            s.mode = e.mode;
            s.srcIn = e.srcIn.getValue();
            s.srcOut = e.srcOut.getValue();
            s.recIn = e.recIn.getValue();
            s.recOut = e.recOut.getValue();
        }
    }

    // The runs of cuts by mode; false when the cuts do not follow the record time line (or
    // there are too many modes, or too many cuts at one start) and the table must serve.
    bool gatherTracks() {
        for (size_t i = 0; i < n; ++i) {
            Slot& s = slots[i];
            if (!s.cut) continue;
            size_t t = 0;
            while (t < tracks.size() && tracks[t].mode != s.mode) ++t;
            if (t == tracks.size()) {
                if (t == kMaxTracks) return false;
                tracks.push_back(Track{s.mode, {}, {}, 0});
                tracks.back().cuts.reserve(n - i);
                tracks.back().recIns.reserve(n - i);
            }
            Track& track = tracks[t];
            const bool sameAsLast = !track.recIns.empty() && s.recIn == track.recIns.back();
            bool inOrder = track.recIns.empty() || s.recIn >= track.recIns.back();
            track.sameStart = sameAsLast ? track.sameStart + 1 : 1;
            if (track.sameStart > kMaxSameStart) inOrder = false;
            s.track = uint8_t(t);
            s.position = uint32_t(track.cuts.size());
            track.cuts.push_back(uint32_t(i));
            track.recIns.push_back(s.recIn);
            if (!inOrder) return false;
        }
        return true;
    }

    void buildTable() {
        tracks.clear();
        size_t capacity = 16;
        while (capacity < 2 * n) capacity *= 2;
        mask = capacity - 1;
        table.assign(capacity, Bucket{0, 0, kNone});
        nextOfKey.assign(n, kNone);
        for (size_t i = n; i-- > 0;) {
            const Slot& s = slots[i];
            if (!s.cut) continue;
            const uint64_t times = uint64_t(s.srcIn) << 32 | s.recIn;
            Bucket& bucket = find(times, s.mode);
            if (bucket.first != kNone) nextOfKey[i] = bucket.first;
            bucket = Bucket{times, s.mode, uint32_t(i)};
        }
    }

    size_t home(uint64_t times, int32_t mode) const {
        uint64_t h = (times ^ (uint64_t(uint32_t(mode)) << 61)) * 0x9E3779B97F4A7C15ull;
        return size_t(h >> 32) & mask;
    }

    // The bucket of a start: its own, or the empty one where it would go.
    Bucket& find(uint64_t times, int32_t mode) {
        for (size_t b = home(times, mode);; b = (b + 1) & mask) {
            Bucket& bucket = table[b];
            if (bucket.first == kNone || (bucket.times == times && bucket.mode == mode)) return bucket;
        }
    }

    // Whether cut j (after i) can be joined to cut i, whose start it matches.
    bool joins(size_t i, size_t j) const {
        if (removed[j]) return false;
        const QKZ_EDLEntry& a = *entries[i];
        const QKZ_EDLEntry& b = *entries[j];
        return a.facts->givenName == b.facts->givenName && sameOverlay(a, b);
    }

    size_t afterInTrack(size_t i) const {
        const Slot& s = slots[i];
        const Track& track = tracks[s.track];
        const uint32_t* recIns = track.recIns.data();
        const size_t size = track.recIns.size();
        // The first later cut of the mode that starts at or after the end: galloping from the
        // next one, since the continuation is nearly always close.
        size_t lo = size_t(s.position) + 1;
        size_t hi = lo;
        size_t step = 1;
        while (hi < size && recIns[hi] < s.recOut) {
            lo = hi + 1;
            hi += step;
            step *= 2;
        }
        size_t q = size_t(std::lower_bound(recIns + lo, recIns + std::min(hi, size), s.recOut) - recIns);
        for (; q < size && recIns[q] == s.recOut; ++q) {
            const uint32_t j = track.cuts[q];
            if (slots[j].srcIn == s.srcOut && joins(i, j)) return j;
        }
        return n;
    }

    const std::vector<qkz_edl::EntryPool::Ptr>& entries;
    const size_t n;
    std::vector<Slot> slots;
    std::vector<bool> removed;
    std::vector<Track> tracks;
    bool ordered = true;
    std::vector<Bucket> table;
    std::vector<uint32_t> nextOfKey;
    size_t mask = 0;
};

}  // namespace

bool QKZ_EDL::mergeContiguousCuts() {
    // Each cut takes in the cuts that continue it, in turn, and the search goes on from its new end.
    const size_t n = entries.size();
    CutContinuations continuations(entries);
    bool merged = false;
    for (size_t i = 0; i < n; ++i) {
        if (!continuations.standingCut(i)) continue;
        for (;;) {
            const size_t found = continuations.after(i);
            if (found == n) break;
            QKZ_EDLEntry& a = *entries[i];
            a.srcOut = entries[found]->srcOut;
            a.recOut = entries[found]->recOut;
            continuations.join(i, found);
            merged = true;
        }
    }
    if (merged) {
        std::vector<qkz_edl::EntryPool::Ptr> kept;
        kept.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (!continuations.isRemoved(i)) kept.push_back(std::move(entries[i]));
        entries = std::move(kept);
        resolvedUpTo = 0;
    }
    return merged;
}
