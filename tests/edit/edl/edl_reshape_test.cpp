// The reshaping operations against a plain transcription of their walks, which erases and
// inserts in the middle of the list and looks again after every change, on seeded random
// lists: modes, gaps, overlaps, blanks, overlays, transitions, two frame rates, stills, a file
// that does not open, and names that differ only in case.
#include "edit/edl/EDL.h"

#include "edit/edl/facts_support.h"

#include <filesystem>
#include <map>
#include <random>

using namespace vantro::test;

namespace {

using Entries = std::vector<std::unique_ptr<QKZ_EDLEntry>>;

// A rate of zero or less gives frame 0 and never reaches toFrames, so at such a rate all
// differences in the walks come out as 0.
int64_t frames(const TimeCode& tc, float rate) { return rate > 0.0f ? tc.toFrames(rate) : 0; }

// Kind 1 is the value referenceAdjust looks for before it takes an entry's own rate, so the blanks
// built with this carry the rate their gap was counted in.
QKZ_TCFrameRate knownRate(float rate, bool drop) {
    QKZ_TCFrameRate r;
    r.kind = 1;
    r.rate = rate;
    r.dropFrame = drop;
    return r;
}

// What the walks need of the list.
struct ListFacts {
    float outputRate;
    bool outputDrop;
    bool recordStartGiven;
    // Both walks set the drop-frame flag on this from the first entry they use, so the inserting
    // walk receives it as the adjusting walk left it.
    TimeCode recordStart;
    int passedOver = 0;
};

// Drops blanks, fits each record length to its source length, then slides entries so that none
// starts before its track's last end. The result is true only when an entry was slid; a dropped
// blank or a corrected record out alone leaves it false.
bool referenceAdjust(Entries& list, ListFacts& facts) {
    bool moved = false;
    bool first = true;
    int64_t videoPos = -1;
    int64_t audioPos = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        QKZ_EDLEntry& e = *list[i];
        // Invalid entries stay in the list and do not touch the track positions.
        if (!e.isValid()) continue;
        if (e.getKind() == QKZ_ENTRY_BLANK) {
            // The reference e dangles after the erase, so the loop must continue at once. Stepping
            // i back makes the entry that moved into this slot come next; at i = 0 the unsigned
            // index wraps and the loop's increment brings it back to 0.
            list.erase(list.begin() + long(i));
            --i;
            continue;
        }
        float rate = facts.outputRate;
        bool drop = facts.outputDrop;
        if (e.facts->isMpeg() && e.tcFrameRate.kind == 1) {
            rate = e.tcFrameRate.rate;
            drop = e.tcFrameRate.dropFrame;
        }
        // Applies to the first entry that is neither invalid nor blank. A given record start puts
        // both tracks there; otherwise they stay at -1 and each begins at the record in of the
        // first entry that uses it.
        if (first) {
            first = false;
            if (facts.recordStartGiven) {
                facts.recordStart.setDropFrame(drop);
                videoPos = audioPos = frames(facts.recordStart, rate);
            }
        }
        if (videoPos == -1 && e.hasVideo()) videoPos = frames(e.recIn, rate);
        if (audioPos == -1 && e.hasAudio()) audioPos = frames(e.recIn, rate);
        int64_t source = frames(e.srcOut, rate) - frames(e.srcIn, rate);
        // A transition's length comes from its second source, in2 to out2, not from srcIn and
        // srcOut.
        if (e.getKind() == QKZ_ENTRY_TRANSITION) {
            const auto& t = static_cast<const QKZ_TransitionEntry&>(e);
            source = frames(t.out2, rate) - frames(t.in2, rate);
        }
        const int64_t record = frames(e.recOut, rate) - frames(e.recIn, rate);
        // Only the record out gives way, so the record in still marks where the entry starts. With
        // a record of 100 to 108 and a source of 10 frames, 108 + 10 - 8 puts the out at 110.
        if (source != record) e.recOut = qkz_edl::timeCodeOfFrame(frames(e.recOut, rate) + source - record, rate, drop);
        auto shift = [&](int64_t by) {
            e.recIn = qkz_edl::timeCodeOfFrame(frames(e.recIn, rate) + by, rate, drop);
            e.recOut = qkz_edl::timeCodeOfFrame(frames(e.recOut, rate) + by, rate, drop);
            moved = true;
        };
        if (e.mode == QKZ_EDIT_VA) {
            const int64_t dv = frames(e.recIn, rate) - videoPos;
            const int64_t da = frames(e.recIn, rate) - audioPos;
            // Both tracks move together, so the smaller distance decides. Distances of 5 and 2
            // pull the entry back by 2 and leave gaps of 3 and 0; -4 and 3 push it on by 4 and
            // leave 0 and 7. When one track already touches and the other has a gap, nothing
            // moves.
            if (dv < 0 || da < 0 || (dv > 0 && da > 0)) shift(-std::min(dv, da));
            videoPos = audioPos = frames(e.recOut, rate);
        } else if (e.mode == QKZ_EDIT_V) {
            // An entry on one track is only ever pushed later to clear an overlap. A gap before it
            // stays for the inserting walk to fill, and the other track's position is untouched.
            if (frames(e.recIn, rate) < videoPos) shift(videoPos - frames(e.recIn, rate));
            videoPos = frames(e.recOut, rate);
        } else if (e.mode == QKZ_EDIT_A) {
            if (frames(e.recIn, rate) < audioPos) shift(audioPos - frames(e.recIn, rate));
            audioPos = frames(e.recOut, rate);
        }
    }
    return moved;
}

// Fills every gap on either track with a blank, pads the shorter track at the end, and returns the
// number of blanks added. It tracks where video and audio last ended, each in frames at the rate
// of the entry that set it.
int referenceInsertBlanks(Entries& list, ListFacts& facts) {
    int inserted = 0;
    bool first = true;
    int64_t videoEnd = -1;
    int64_t audioEnd = -1;
    // Keyed by address, which works because the list holds pointers: an insert shifts the pointers
    // but leaves the entries where they are, and this walk erases nothing.
    std::map<const QKZ_EDLEntry*, int> looks;
    for (size_t i = 0; i < list.size(); ++i) {
        QKZ_EDLEntry& e = *list[i];
        if (!e.isValid() || !e.timesResolved) continue;
        // An entry whose record range runs backwards at this rate (adjusting measured it at
        // another) finds a gap on every look and the walk would never end: a fourth look at
        // one entry passes it over.
        if (++looks[&e] > 3) {
            ++facts.passedOver;
            continue;
        }
        float rate = facts.outputRate;
        bool drop = facts.outputDrop;
        // Here the rate comes from the file's video facts, while adjusting takes it from the
        // entry's tcFrameRate. The two can differ for one entry, so a range that was fitted there
        // need not measure the same here.
        if (e.facts->isMpeg() && static_cast<const QKZ_MpegFileInfo&>(*e.facts).hasVideo) {
            rate = static_cast<const QKZ_MpegFileInfo&>(*e.facts).videoInfo.frameRate;
            drop = static_cast<const QKZ_MpegFileInfo&>(*e.facts).dropFrame;
        }
        // With a given start the first entry can have a gap too: a start at frame 0 and a first
        // entry on both tracks at frame 10 give one 10-frame blank per track. Without one, both
        // tracks begin at the first entry's record in, even a track it does not use.
        if (first) {
            first = false;
            if (facts.recordStartGiven) {
                facts.recordStart.setDropFrame(drop);
                videoEnd = audioEnd = frames(facts.recordStart, rate);
            } else {
                videoEnd = audioEnd = frames(e.recIn, rate);
            }
        }
        const TimeCode recIn = e.recIn;
        const TimeCode recOut = e.recOut;
        const bool video = e.hasVideo();
        const bool audio = e.hasAudio();
        if (video) {
            const int64_t gap = frames(recIn, rate) - videoEnd;
            if (gap > 0) {
                QKZ_BlankEntry blank(QKZ_EDIT_V, int(gap), knownRate(rate, drop));
                blank.recIn = qkz_edl::timeCodeOfFrame(videoEnd, rate, drop);
                blank.recOut = recIn;
                // The blank takes slot i and pushes the entry on, so the entry is looked at again.
                // By then videoEnd is its own record out, and a forward range finds no gap. A
                // range from 10 back to 5 finds 5 frames each time, which is what the look limit
                // stops.
                list.insert(list.begin() + long(i), QKZ_EDLEntry::clone(blank));
                ++inserted;
            }
            videoEnd = frames(recOut, rate);
        }
        if (audio) {
            const int64_t gap = frames(recIn, rate) - audioEnd;
            if (gap > 0) {
                // The audio blank takes its length in seconds as a double, the video blank in
                // frames as an int: 50 frames at 25 become 2.0 here.
                QKZ_BlankEntry blank(QKZ_EDIT_A, double(gap) / rate, knownRate(rate, drop));
                blank.recIn = qkz_edl::timeCodeOfFrame(audioEnd, rate, drop);
                blank.recOut = recIn;
                // This also goes in at slot i, so when both tracks have a gap the order becomes
                // audio blank, video blank, entry.
                list.insert(list.begin() + long(i), QKZ_EDLEntry::clone(blank));
                ++inserted;
            }
            audioEnd = frames(recOut, rate);
        }
    }
    const float rate = facts.outputRate;
    const bool drop = facts.outputDrop;
    // The closing blank is measured at the output rate, whatever rates the entries had. Ends of
    // 100 for video and 75 for audio at 25 frames a second give a 1.0 second audio blank. In a
    // list where no entry counted, both ends are still -1 and nothing is added.
    if (videoEnd > audioEnd) {
        QKZ_BlankEntry blank(QKZ_EDIT_A, double(videoEnd - audioEnd) / rate, knownRate(rate, drop));
        blank.recIn = qkz_edl::timeCodeOfFrame(audioEnd, rate, drop);
        blank.recOut = qkz_edl::timeCodeOfFrame(videoEnd, rate, drop);
        list.push_back(QKZ_EDLEntry::clone(blank));
        ++inserted;
    } else if (audioEnd > videoEnd) {
        QKZ_BlankEntry blank(QKZ_EDIT_V, int(audioEnd - videoEnd), knownRate(rate, drop));
        blank.recIn = qkz_edl::timeCodeOfFrame(videoEnd, rate, drop);
        blank.recOut = qkz_edl::timeCodeOfFrame(audioEnd, rate, drop);
        list.push_back(QKZ_EDLEntry::clone(blank));
        ++inserted;
    }
    return inserted;
}

// Checks only b for being a valid cut; the caller must have checked a. Source and record must both
// meet exactly, so a cut of 0 to 10 recorded at 0 to 10 is continued by one that starts at 10 in
// both.
bool continues(const QKZ_EDLEntry& a, const QKZ_EDLEntry& b) {
    if (!b.isValid() || b.getKind() != QKZ_ENTRY_CUT) return false;
    if (a.mode != b.mode || a.srcOut.getValue() != b.srcIn.getValue() || a.recOut.getValue() != b.recIn.getValue())
        return false;
    if (a.facts->givenName != b.facts->givenName) return false;
    if (a.hasOverlay != b.hasOverlay) return false;
    if (!a.hasOverlay) return true;
    const QKZ_OverlayInfo& x = a.overlay;
    const QKZ_OverlayInfo& y = b.overlay;
    return x.transparency == y.transparency && x.position == y.position && x.y == y.y && x.cb == y.cb &&
           x.cr == y.cr && a.overlayFileName == b.overlayFileName;
}

// Lets each cut absorb every later cut that continues it, however far down the list, and returns
// whether any were joined.
bool referenceMerge(Entries& list) {
    bool merged = false;
    for (size_t i = 0; i < list.size(); ++i) {
        QKZ_EDLEntry& a = *list[i];
        if (!a.isValid() || a.getKind() != QKZ_ENTRY_CUT) continue;
        for (size_t j = i + 1; j < list.size();) {
            if (continues(a, *list[j])) {
                a.srcOut = list[j]->srcOut;
                a.recOut = list[j]->recOut;
                list.erase(list.begin() + long(j));
                merged = true;
                // The cut now has new ends, so entries already skipped may fit and the search
                // starts over. For pieces 0 to 10, 25 to 30 and 10 to 25 in that order, the second
                // is found only after the third has been joined.
                j = i + 1;
            } else {
                ++j;
            }
        }
    }
    return merged;
}

// Puts raw time values beside the entry's own text, so that two lists compare equal only if their
// times match exactly. A transition adds its second source range.
std::string describe(const QKZ_EDLEntry& e) {
    std::string s = std::to_string(e.getKind()) + " " + editModeCode(e.mode) + " " + e.facts->givenName + " " +
                    std::to_string(e.srcIn.getValue()) + " " + std::to_string(e.srcOut.getValue()) + " " +
                    std::to_string(e.recIn.getValue()) + " " + std::to_string(e.recOut.getValue()) + " " +
                    std::to_string(e.timesResolved) + " " + e.toString();
    if (e.getKind() == QKZ_ENTRY_TRANSITION) {
        const auto& t = static_cast<const QKZ_TransitionEntry&>(e);
        s += " " + std::to_string(t.in2.getValue()) + " " + std::to_string(t.out2.getValue());
    }
    return s;
}

std::vector<std::string> describe(QKZ_EDL& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.getNumEntries(); ++i) out.push_back(describe(*list.getEntry(i)));
    return out;
}

std::vector<std::string> describe(const Entries& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(describe(*e));
    return out;
}

}  // namespace

// Each round builds a random list, clones it entry by entry, then runs adjusting, inserting and
// joining on both in that order. The texts are compared after every step, so a failure points at
// the step that first differed.
TEST(EDLReshape, LinearWalksEqualThePlainWalksOnRandomLists) {
    ScratchDir dir("reshape");
    ASSERT_FALSE(dir.path().empty());
    // Two names of one file that differ only in case, another file, a drop-frame file at
    // 29.97, a still, and a file that does not open.
    std::filesystem::create_symlink(fixturePath("ee_4m.mpg"), dir.file("a.mpg"));
    std::filesystem::create_symlink(fixturePath("ee_4m.mpg"), dir.file("A.MPG"));
    std::filesystem::create_symlink(fixturePath("ee_6m.mpg"), dir.file("b.mpg"));
    std::filesystem::create_symlink(fixturePath("ee_df.mpg"), dir.file("df.mpg"));
    std::filesystem::create_symlink(fixturePath("ee_still.jpg"), dir.file("s.jpg"));
    const std::string names[] = {dir.file("a.mpg"), dir.file("A.MPG"), dir.file("b.mpg"),
                                 dir.file("df.mpg"), dir.file("s.jpg"), dir.file("none.mpg")};
    Records records;
    std::vector<const QKZ_FileInfo*> facts;
    // These pointers are handed to entries in every round, so the file info cache is reset only
    // after the last one.
    for (const std::string& n : names) facts.push_back(&getFileInfo(n));
    records.take();

    // The fixed seed and the standard's exact definition of this generator give the same sequence
    // of numbers on every run; a failing round is named by the trace.
    std::mt19937 rng(2718);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    // Frame 30 becomes 1 * 25 + 6 = 31, that is one second and six frames. A range that crosses a
    // second therefore gains a frame at 25: 20 to 30 turns into 20 to 31, which gives adjusting
    // lengths to correct.
    auto tc = [](int frame) {
        // Seconds and frames below 24, valid at both rates.
        return std::string(qkz_edl::timeCodeOfFrame(frame / 24 * 25 + frame % 24, 25.0f, false).toString());
    };
    const QKZ_TCFrameRate rate25(25.0f, false);
    int joins = 0, blanks = 0, moves = 0, passedOver = 0, directJoins = 0;
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QKZ_EDL list(true, true);
        const bool mixed = pick(8) == 0;  // now and then a list of two frame rates
        const bool withStart = pick(4) == 0;
        if (withStart) list.setRecordStart(TimeCode(tc(pick(30)).c_str()));
        const int count = 1 + pick(12);
        int rec = pick(3) == 0 ? pick(40) : 0;
        int src = pick(50);
        int file = pick(2);
        for (int k = 0; k < count; ++k) {
            // Mostly continuing pieces of one file, so that cuts join; sometimes anything.
            if (pick(3) == 0) file = pick(6);
            // Keeps the drop-frame file out of lists meant to have one rate. The second file of a
            // transition is picked from the first three names, so it cannot bring that file in
            // either.
            if (!mixed && file == 3) file = 0;
            const int mode = 1 + pick(3);
            const int length = 1 + pick(40);
            if (pick(3) == 0) src = pick(60);
            switch (pick(4)) {
                case 0: rec += pick(30); break;         // a gap
                // The step back is capped at the current position, so record frames never go below
                // zero.
                case 1: rec -= std::min(rec, pick(30)); break;  // an overlap
                default: break;
            }
            // One time in four the record length is off from the source by -5 to 5 frames, with a
            // floor of 0, so empty record ranges occur too.
            const int recLength = pick(4) == 0 ? std::max(0, length + pick(11) - 5) : length;
            const int kind = pick(10);
            std::unique_ptr<QKZ_EDLEntry> e;
            if (kind == 0) {
                e = std::make_unique<QKZ_BlankEntry>(mode, length, rate25);
                e->recIn = TimeCode(tc(rec).c_str());
                e->recOut = TimeCode(tc(rec + length).c_str());
            } else if (kind == 1) {
                const int second = pick(3);
                e = std::make_unique<QKZ_TransitionEntry>(mode, QKZ_TRANSITION_DISSOLVE, 0, 1 + pick(10), names[file],
                                                          std::to_string(src), names[second], std::to_string(pick(20)),
                                                          std::to_string(20 + pick(30)), tc(rec), tc(rec + recLength),
                                                          facts[size_t(file)], facts[size_t(second)], &rate25);
            } else {
                e = std::make_unique<QKZ_CutEntry>(names[file], mode, std::to_string(src), std::to_string(src + length),
                                                   tc(rec), tc(rec + recLength), facts[size_t(file)], &rate25);
            }
            if (pick(5) == 0) {
                QKZ_OverlayInfo info(pick(2) ? QKZ_OVERLAY_S : QKZ_OVERLAY_N, pick(2) ? 0.5f : 0.25f, -1, -1, -1);
                e->setOverlay(pick(2) ? "logo.bmp" : "other.bmp", info);
            }
            list.add(*e);
            // The source moves on by the full length even when the record does not, so the next
            // piece continues the source unless a new start is picked.
            src += length;
            rec += recLength;
        }
        records.take();
        list.update();
        records.take();
        ListFacts lf{list.getFrameRate(), list.isDropFrame(), withStart, list.getRecordStart()};
        Entries plain;
        // Cloned after update, so both sides start from the same resolved times; the comparison
        // below confirms that before any walk runs.
        for (int i = 0; i < list.getNumEntries(); ++i) plain.push_back(QKZ_EDLEntry::clone(*list.getEntry(i)));
        ASSERT_EQ(describe(list), describe(plain));

        // Joining before the record line is tidied, where the starts of a mode often run
        // backwards in list order.
        QKZ_EDL direct(true, true);
        // These entries must be taken before the list is adjusted, since adjusting would already
        // have removed the overlaps this part is about.
        for (int i = 0; i < list.getNumEntries(); ++i) direct.add(*list.getEntry(i));
        direct.update();
        Entries directPlain;
        for (int i = 0; i < direct.getNumEntries(); ++i) directPlain.push_back(QKZ_EDLEntry::clone(*direct.getEntry(i)));
        const bool directMerged = direct.mergeContiguousCuts();
        ASSERT_EQ(directMerged, referenceMerge(directPlain));
        ASSERT_EQ(describe(direct), describe(directPlain));
        directJoins += directMerged;
        records.take();

        const bool moved = list.adjustRecordTimes();
        ASSERT_EQ(moved, referenceAdjust(plain, lf));
        ASSERT_EQ(describe(list), describe(plain));
        const std::vector<std::string> before = describe(list);
        const int inserted = list.insertBlankEntries();
        const int plainInserted = referenceInsertBlanks(plain, lf);
        ASSERT_EQ(describe(list), describe(plain)) << ::testing::PrintToString(before) << " rate " << lf.outputRate;
        ASSERT_EQ(inserted, plainInserted);
        const bool merged = list.mergeContiguousCuts();
        ASSERT_EQ(merged, referenceMerge(plain));
        ASSERT_EQ(describe(list), describe(plain));
        // The totals count rounds in which a step changed something, not the single changes; only
        // passedOver counts entries.
        moves += moved;
        blanks += inserted > 0;
        joins += merged;
        passedOver += lf.passedOver;
        records.take();
    }
    // The lists exercise every walk, and the endless one.
    EXPECT_GT(passedOver, 0);
    EXPECT_GT(moves, 100);
    EXPECT_GT(blanks, 100);
    EXPECT_GT(joins, 100);
    EXPECT_GT(directJoins, 100);
    resetFileInfoCache();
}

// Joining where many cuts of a mode start at one record time (each must still find the first
// later cut that continues it), and where the cut that continues one lies far down the list.
TEST(EDLReshape, JoinsAmongManyCutsOfOneStartAndFarApart) {
    const std::string file = fixturePath("ee_4m.mpg");
    const QKZ_FileInfo& facts = getFileInfo(file);
    Records records;
    const QKZ_TCFrameRate rate25(25.0f, false);
    auto tc = [](int frame) { return std::string(qkz_edl::timeCodeOfFrame(frame, 25.0f, false).toString()); };
    struct Case {
        const char* name;
        int sameStart;  // cuts of [0, 10) recorded at [0, 10)
        int apart;      // one-frame cuts that continue nothing, recorded in order from 0 to 9
    };
    const Case cases[] = {{"few at one start", 3, 0},
                          {"many at one start", 40, 0},
                          {"continuation far down the list", 1, 150},
                          {"both", 40, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QKZ_EDL list(true, true);
        auto add = [&](int src, int rec, int length) {
            QKZ_CutEntry e(file, QKZ_EDIT_VA, std::to_string(src), std::to_string(src + length), tc(rec),
                           tc(rec + length), &facts, &rate25);
            list.add(e);
        };
        // Identical cuts do not continue each other, as each ends at source 10 and starts at 0.
        for (int k = 0; k < c.sameStart; ++k) add(0, 0, 10);
        // Sources run 50 to 51, 52 to 53 and so on, so no cut meets the next. Fifteen share each
        // record frame: k = 14 is recorded at 0 and k = 15 at 1.
        for (int k = 0; k < c.apart; ++k) add(50 + 2 * k, k / 15, 1);
        add(10, 10, 15);  // continues the first cut only
        add(25, 25, 5);   // then continues that
        list.update();
        // Read before joining, because the last cut's source out is what the first cut must end
        // with: 0 to 10 grows to 25, then to 30.
        const uint32_t end = list.getEntry(list.getNumEntries() - 1)->srcOut.getValue();
        Entries plain;
        for (int i = 0; i < list.getNumEntries(); ++i) plain.push_back(QKZ_EDLEntry::clone(*list.getEntry(i)));
        ASSERT_TRUE(referenceMerge(plain));
        EXPECT_TRUE(list.mergeContiguousCuts());
        ASSERT_EQ(describe(list), describe(plain));
        // Only the two continuing cuts disappear. The other cuts at the same start find nothing
        // left to join and must remain.
        ASSERT_EQ(list.getNumEntries(), c.sameStart + c.apart);
        EXPECT_EQ(list.getEntry(0)->srcOut.getValue(), end);
        records.take();
    }
}
