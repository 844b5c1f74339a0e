// Entries over real files: resolution of their times, the mode, TCC and IN/OUT checks, fades,
// clones, blanks, transitions and the writers.
#include "edit/edl/EDLEntry.h"

#include "edit/edl/facts_support.h"

#include <cmath>
#include <filesystem>

using namespace vantro::test;

namespace {

// Brings a time back to text so a failed check prints readable times. The separator is part of the
// comparison: a drop-frame time ends in ;28 where another ends in :28.
std::string tcText(const TimeCode& tc) { return tc.toString(); }

QKZ_TCFrameRate rate25() { return QKZ_TCFrameRate(25.0f, false); }

}  // namespace

TEST(EDLEntry, ResolvesTimesOverRealFiles) {
    const std::string tc = fixturePath("sf_tc.mpg");  // starts at 10:00:00:00, 25 frames/s
    Records records;
    {
        // The short constructor gives mode VA. A bare number counts frames from the file's start
        // and an "s" suffix counts seconds, so "50" is 50 / 25 = 2 s and both texts land on
        // 10:00:02:00.
        QKZ_CutEntry cut(tc, "50", "2s", nullptr, nullptr);
        EXPECT_TRUE(cut.timesResolved);
        EXPECT_EQ(cut.mode, QKZ_EDIT_VA);
        EXPECT_EQ(tcText(cut.srcIn), "10:00:02:00");
        EXPECT_EQ(tcText(cut.srcOut), "10:00:02:00");
        EXPECT_FALSE(cut.hasRecordTimes);
    }
    {
        // A full time code is read on the file's own clock and is not added to its start:
        // 10:00:01:00 stays as it is, one second into a file that begins at 10:00:00:00.
        QKZ_CutEntry cut(tc, "10:00:01:00", "", nullptr, nullptr);
        EXPECT_EQ(tcText(cut.srcIn), "10:00:01:00");
        // An empty OUT is the end of the file: the whole stream's frames.
        QKZ_CutEntry whole(tc, "", "", nullptr, nullptr);
        EXPECT_EQ(tcText(whole.srcIn), "10:00:00:00");
        EXPECT_EQ(whole.numFrames(), int(readFixtureLines("sf_tc.mpg.sf_vpts.txt").size()));  // one packet a frame
    }
    {
        // The file decides on drop frame, not the separator in the text: an IN written with a
        // colon comes back as 00:59:59;28. The next entry leaves OUT empty to show that an end
        // worked out from the file is drop frame too.
        QKZ_CutEntry semi(fixturePath("sf_df.ts"), "00:59:59:28", "00:59:59:29", nullptr, nullptr);
        EXPECT_EQ(tcText(semi.srcIn), "00:59:59;28");
        QKZ_CutEntry colon(fixturePath("sf_df.ts"), "00:59:59;28", "", nullptr, nullptr);
        EXPECT_TRUE(colon.srcOut.isDropFrame());
    }
    {
        // A whole audio file under a TCC of 25 lasts its duration, rounded up to frames.
        const ProbeFacts probe = readProbeFacts("a48.mp2");
        const double seconds = std::stod(probe.first("audio")->at("duration"));
        const QKZ_TCFrameRate r = rate25();
        QKZ_CutEntry audio(fixturePath("a48.mp2"), QKZ_EDIT_A, "", "", "", "", nullptr, &r);
        // Taking off 1e-9 guards the rounding up. If the product for an exact 2 s came out a hair
        // above 50, a bare ceil would ask for 51 frames.
        EXPECT_EQ(audio.numFrames(), int(std::ceil(seconds * 25 - 1e-9)));
    }
    // take() cuts the stack back to where it stood when the Records was made, so this one check
    // covers each block above. Comparing texts instead of a count makes a failure print the stray
    // messages.
    EXPECT_EQ(messages(records.take()), std::vector<std::string>{});

    // A numbered still sequence of 70 images counts one frame an image.
    ScratchDir dir("seq");
    for (int i = 1; i <= 70; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seq%03d.jpg", i);
        char source[32];
        // There are 25 images for 70 names, so the links go round: name 25 gets image 25, name 26
        // gets (26 - 1) % 25 + 1 = 1, and name 70 gets 69 % 25 + 1 = 20.
        std::snprintf(source, sizeof source, "sf_img%03d.jpg", (i - 1) % 25 + 1);
        std::filesystem::create_symlink(fixturePath(source), dir.file(name));
    }
    const QKZ_TCFrameRate r = rate25();
    QKZ_CutEntry stills(dir.file("seq%03d.jpg,1,70"), QKZ_EDIT_V, "", "", "", "", nullptr, &r);
    EXPECT_EQ(stills.facts->count, 70);
    // OUT lies one past the last image, counted from zero: 70 frames at 25 a second are 2 s (50
    // frames) and 20 frames over.
    EXPECT_EQ(tcText(stills.srcOut), "00:00:02:20");
    // defaultOutTime is handed the facts alone, not the entry's rate. A run of 25 images gives
    // their number in the frames field, 00:00:00:25, while this run of 70 gives 20:00:00:00 and
    // not its length.
    EXPECT_EQ(tcText(QKZ_EDLEntry::defaultOutTime(*stills.facts)), "20:00:00:00");
    QKZ_CutEntry few(fixtureDir() + "/sf_img%03d.jpg,1,25", QKZ_EDIT_V, "", "", "", "", nullptr, &r);
    EXPECT_EQ(tcText(QKZ_EDLEntry::defaultOutTime(*few.facts)), "00:00:00:25");
    // Records has no destructor that cleans up, so without this take() whatever the still entries
    // pushed would stay on the thread's stack for later tests.
    records.take();
}

TEST(EDLEntry, ModeTccAndInOutChecks) {
    const std::string df = fixturePath("sf_df.ts");
    const std::string vonly = fixturePath("sf_vonly.mpg");
    Records records;
    const QKZ_TCFrameRate r = rate25();
    // A TCC that disagrees with the file does not stop the entry from being built; it leaves one
    // record. The message puts a "d" before a drop-frame rate, hence d29.97 beside 25.00.
    QKZ_CutEntry tcc(df, QKZ_EDIT_V, "", "", "", "", nullptr, &r);
    EXPECT_EQ(messages(records.take()), std::vector<std::string>{"TCC Frame Rate specified in EDL (25.00) does not match "
                                                                 "frame rate of file " + df + "(d29.97)"});
    QKZ_CutEntry va(vonly, QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr);
    EXPECT_EQ(messages(records.take()),
              std::vector<std::string>{"EditMode has Audio, but file " + vonly + " doesn't have any MPEG audio data"});
    // A still has no audio either, yet mode VA on it pushes nothing, unlike the video-only stream
    // above.
    QKZ_CutEntry still(fixturePath("sf_img001.jpg"), QKZ_EDIT_VA, "", "", "", "", nullptr, nullptr);
    EXPECT_TRUE(records.take().empty());

    const std::string tc = fixturePath("sf_tc.mpg");
    // One frame before the start at 25 frames/s. Building the entry accepts such an IN; the range
    // is judged when checkInTime or checkOutTime is called.
    QKZ_CutEntry early(tc, QKZ_EDIT_V, "09:59:59:24", "", "", "", nullptr, nullptr);
    std::string message;
    EXPECT_FALSE(early.checkInTime(message));
    EXPECT_EQ(message, "Error: IN time (09:59:59:24 less than video start time (10:00:00:00).");
    message.clear();
    // With true as second argument the same early IN passes. checkOutTime passes as well, because
    // the empty OUT became the end of the file.
    EXPECT_TRUE(early.checkInTime(message, true));
    EXPECT_TRUE(early.checkOutTime(message));
    // The limit is the video's start time, so it does not bind an entry that edits audio alone:
    // the IN refused above is accepted here.
    QKZ_CutEntry audioOnly(tc, QKZ_EDIT_A, "09:59:59:24", "09:59:59:24", "", "", nullptr, nullptr);
    EXPECT_TRUE(audioOnly.checkInTime(message));
    QKZ_CutEntry earlyOut(tc, QKZ_EDIT_V, "", "09:59:59:24", "", "", nullptr, nullptr);
    EXPECT_FALSE(earlyOut.checkOutTime(message));
    EXPECT_EQ(message, "Error: OUT time (09:59:59:24) is less than video start time (10:00:00:00).");
    // The checks report through the caller's string and leave the error stack as it was, so a
    // caller who ignores the string learns nothing from the stack.
    EXPECT_TRUE(records.take().empty());

    // A file that does not open: not valid, the mode check passes, no rate to count by.
    QKZ_CutEntry missing(fixtureDir() + "/no such clip.mpg", QKZ_EDIT_V, "", "", "", "", nullptr, nullptr);
    records.take();
    EXPECT_FALSE(missing.isValid());
    EXPECT_TRUE(checkMode(QKZ_EDIT_V, *missing.facts));
    EXPECT_EQ(missing.numFrames(), 0);
    EXPECT_EQ(messages(records.take()), std::vector<std::string>{"Don't know what the frame rate is!"});
    // A rate silences the record but cannot supply a length: the file did not open and its OUT is
    // empty, so the count stays 0.
    missing.setTCFrameRate(rate25());
    EXPECT_EQ(missing.numFrames(), 0);
    EXPECT_TRUE(records.take().empty());
}

TEST(EDLEntry, FadesClonesBlanksAndTransitions) {
    const std::string tc = fixturePath("sf_tc.mpg");
    Records records;
    // The duration passed is 0, so the fade takes it from its range, 25 - 0 = 25 frames. The still
    // below gets the same arguments and keeps 0.
    QKZ_EDLEntry fade(tc, QKZ_EDIT_VA, QKZ_TRANSITION_FADE_IN, -1, 0, "0", "25", "", "", nullptr, nullptr);
    EXPECT_EQ(fade.duration, 25);
    QKZ_EDLEntry stillFade(fixturePath("sf_img001.jpg"), QKZ_EDIT_V, QKZ_TRANSITION_FADE_OUT, -1, 0, "0", "25", "", "",
                           nullptr, nullptr);
    EXPECT_EQ(stillFade.duration, 0);
    EXPECT_TRUE(records.take().empty());

    QKZ_CutEntry a(tc, "0", "10", nullptr, nullptr);
    QKZ_CutEntry b(tc, "0", "10", a.facts.get(), nullptr);
    // Serials go up by one for each entry built, so this holds just because no other entry is made
    // between a and b.
    EXPECT_EQ(b.serial, a.serial + 1);
    // Entries of one file share its facts; facts no handle holds are cloned.
    EXPECT_EQ(b.facts.get(), a.facts.get());
    const std::unique_ptr<QKZ_FileInfo> loose = QKZ_FileInfo::clone(*a.facts);
    QKZ_CutEntry c(tc, "0", "10", loose.get(), nullptr);
    EXPECT_NE(c.facts.get(), loose.get());
    EXPECT_EQ(c.facts->givenName, tc);
    EXPECT_FALSE(c.facts->notOpen);
    QKZ_OverlayInfo info;
    info.setColour(81, 90, 239);
    // The writer test shows that setColour(81, 90, 239) by itself gives 252 0 -1. A copy that
    // worked these words out again would therefore hold 252 where 255 is wanted, and the overlay
    // comparison below would fail.
    info.r = 255;  // words set by hand stay as they are in a copy
    info.g = 0;
    info.b = 0;
    a.setOverlay("logo.bmp", info);
    std::unique_ptr<QKZ_EDLEntry> copy = QKZ_EDLEntry::clone(a);
    ASSERT_EQ(copy->getKind(), QKZ_ENTRY_CUT);
    // A clone keeps its source's serial and does not draw a new one, so serials cannot tell an
    // entry from its copy.
    EXPECT_EQ(copy->serial, a.serial);
    EXPECT_EQ(copy->overlay, info);
    EXPECT_EQ(copy->facts.get(), a.facts.get());
    EXPECT_EQ(copy->facts->givenName, tc);

    QKZ_BlankEntry two(QKZ_EDIT_VA, 2.5, rate25());
    EXPECT_TRUE(two.timesResolved);
    // 2.5 s at 25 frames/s is 62.5 frames, of which 62 are kept.
    EXPECT_EQ(two.numFrames(), 62);
    // Without a rate the length can't be turned into frames, so it is held as text, "0s" to
    // "2.500000s". Setting the rate later resolves that text to the same 62 frames as above.
    QKZ_BlankEntry unresolved(QKZ_EDIT_VA, 2.5, QKZ_TCFrameRate());
    EXPECT_FALSE(unresolved.timesResolved);
    EXPECT_EQ(unresolved.srcInText, "0s");
    EXPECT_EQ(unresolved.srcOutText, "2.500000s");
    unresolved.setTCFrameRate(rate25());
    EXPECT_EQ(unresolved.numFrames(), 62);
    // The argument's type chooses the unit: an int is a number of frames and is written bare, a
    // double is seconds and is written with an "s". Such a blank is valid before it has a rate.
    QKZ_BlankEntry frames(QKZ_EDIT_V, 40, QKZ_TCFrameRate());
    EXPECT_EQ(frames.srcOutText, "40");
    EXPECT_TRUE(frames.isValid());

    // A dissolve of length 0 takes its length from the second range.
    QKZ_TransitionEntry dissolve(QKZ_EDIT_VA, QKZ_TRANSITION_DISSOLVE, -1, 0, tc, "10:00:01:00", tc, "10:00:00:00",
                                 "10:00:00:20", "", "", nullptr, nullptr, nullptr);
    // The second range runs from 10:00:00:00 to 10:00:00:20, which is 20 frames. The first clip
    // was given no OUT, so its OUT becomes its IN plus that length, 10:00:01:20.
    EXPECT_EQ(dissolve.duration, 20);
    EXPECT_EQ(tcText(dissolve.srcOut), "10:00:01:20");
    EXPECT_EQ(dissolve.numFrames(), 20);
    std::unique_ptr<QKZ_EDLEntry> dcopy = QKZ_EDLEntry::clone(dissolve);
    ASSERT_EQ(dcopy->getKind(), QKZ_ENTRY_TRANSITION);
    // The cast relies on the ASSERT on the kind just above. A transition has two sets of facts,
    // and the second must be shared by the copy just like the first.
    EXPECT_EQ(static_cast<QKZ_TransitionEntry&>(*dcopy).facts2.get(), dissolve.facts2.get());
    EXPECT_TRUE(records.take().empty());
}

TEST(EDLEntry, Writers) {
    const std::string tc = fixturePath("sf_tc.mpg");
    const std::string df = fixturePath("sf_df.ts");
    ScratchDir dir("names");
    const std::string blankName = dir.file("my clip.mpg");
    const std::string utf8Name = dir.file("Ünïcode_été.mpg");
    // Links give one stream several names, so the rows can differ in quoting and in bytes beyond
    // ASCII while the times stay equal. No link is made for gone.mpg, which is how its entry comes
    // to be commented out.
    std::filesystem::create_symlink(tc, blankName);
    std::filesystem::create_symlink(tc, utf8Name);
    const std::string missing = dir.file("gone.mpg");
    Records records;

    QKZ_CutEntry plain(tc, "0", "25", nullptr, nullptr);
    // Record times are counted like source times, from 10:00:00:00: 100 / 25 = 4 s gives
    // 10:00:04:00 and 125 gives 10:00:05:00.
    QKZ_CutEntry withRec(tc, QKZ_EDIT_V, "0", "25", "100", "125", nullptr, nullptr);
    QKZ_CutEntry quotedName(blankName, "0", "25", nullptr, nullptr);
    QKZ_CutEntry utf8(utf8Name, "0", "25", nullptr, nullptr);
    // From 00:59:59;28, two frames reach 01:00:00;00 and the other 28 reach 01:00:00;28. Minute 60
    // is a multiple of ten, so no frame numbers are skipped there.
    QKZ_CutEntry drop(df, "0", "30", nullptr, nullptr);
    QKZ_CutEntry gone(missing, QKZ_EDIT_VA, "0", "25", "", "", nullptr, nullptr);
    QKZ_EDLEntry effect(tc, QKZ_EDIT_V, QKZ_TRANSITION_EFFECT, 5, 0, "0", "25", "", "", nullptr, nullptr);
    QKZ_OverlayInfo info;
    info.position = QKZ_OVERLAY_NE;
    info.transparency = 0.5f;
    QKZ_CutEntry overlaid(tc, "0", "25", nullptr, nullptr);
    overlaid.setOverlay("my logo.bmp", info);
    overlaid.appendComment("a comment");
    // The length of 30 given here is kept, although the second range is 50 frames long; a length
    // of 0 would have been filled in from that range.
    QKZ_TransitionEntry wipe(QKZ_EDIT_VA, QKZ_TRANSITION_WIPE, 12, 30, tc, "10:00:01:00", blankName, "10:00:00:00",
                             "10:00:02:00", "", "", nullptr, nullptr, nullptr);
    // Position and transparency are left at their defaults, which the writer prints as S 1.00. The
    // three colour words follow only because a colour was set; the overlays made from info have
    // none.
    QKZ_OverlayInfo red;
    red.setColour(81, 90, 239);
    wipe.setOverlay("e.bmp", info);
    wipe.setOverlay1("one.bmp", info);
    wipe.setOverlay2("two two.bmp", red);
    QKZ_BlankEntry blank(QKZ_EDIT_VA, 25, rate25());
    blank.appendComment("gap");
    records.take();

    // The entry pointers refer to the locals above and own nothing. write() leaves out missing
    // record times, while toString() prints them as zeros, or as empty texts for the file that did
    // not open.
    struct Row {
        const QKZ_EDLEntry* entry;
        std::string withOverlay;
        std::string without;
        std::string oneText;
    } rows[] = {
        {&plain, tc + " VA C 10:00:00:00 10:00:01:00", tc + " VA C 10:00:00:00 10:00:01:00",
         tc + " VA C 10:00:00:00 10:00:01:00 00:00:00:00 00:00:00:00"},
        {&withRec, tc + " V C 10:00:00:00 10:00:01:00 10:00:04:00 10:00:05:00",
         tc + " V C 10:00:00:00 10:00:01:00 10:00:04:00 10:00:05:00",
         tc + " V C 10:00:00:00 10:00:01:00 10:00:04:00 10:00:05:00"},
        {&quotedName, "\"" + blankName + "\" VA C 10:00:00:00 10:00:01:00",
         "\"" + blankName + "\" VA C 10:00:00:00 10:00:01:00",
         "\"" + blankName + "\" VA C 10:00:00:00 10:00:01:00 00:00:00:00 00:00:00:00"},
        {&utf8, utf8Name + " VA C 10:00:00:00 10:00:01:00", utf8Name + " VA C 10:00:00:00 10:00:01:00",
         utf8Name + " VA C 10:00:00:00 10:00:01:00 00:00:00:00 00:00:00:00"},
        {&drop, df + " VA C 00:59:59;28 01:00:00;28", df + " VA C 00:59:59;28 01:00:00;28",
         df + " VA C 00:59:59;28 01:00:00;28 00:00:00:00 00:00:00:00"},
        {&gone, "# Can't open file " + missing + ". Commenting out.\n# " + missing + " VA C 0 25",
         "# Can't open file " + missing + ". Commenting out.\n# " + missing + " VA C 0 25",
         "# Can't open file " + missing + ". Commenting out.\n# " + missing + " VA C 0 25  "},
        {&effect, tc + " V E5 10:00:00:00 10:00:01:00", tc + " V E5 10:00:00:00 10:00:01:00",
         tc + " V E 10:00:00:00 10:00:01:00 00:00:00:00 00:00:00:00"},
        {&overlaid, "#a comment\n# EDIT OVERLAY = \"my logo.bmp\" NE 0.50\n" + tc + " VA C 10:00:00:00 10:00:01:00",
         "#a comment\n" + tc + " VA C 10:00:00:00 10:00:01:00",
         "Overlay:\"my logo.bmp\"\n" + tc + " VA C 10:00:00:00 10:00:01:00 00:00:00:00 00:00:00:00"},
        {&wipe,
         "# EDIT OVERLAY = e.bmp NE 0.50\n# EDIT OVERLAY1 = one.bmp NE 0.50\n# EDIT OVERLAY2 = \"two two.bmp\" S 1.00 "
         "252 0 -1\n" +
             tc + " VA C 10:00:01:00 10:00:01:00\n\"" + blankName + "\" VA W12 30 10:00:00:00 10:00:02:00",
         "# EDIT OVERLAY1 = one.bmp NE 0.50\n# EDIT OVERLAY2 = \"two two.bmp\" S 1.00 252 0 -1\n" + tc +
             " VA C 10:00:01:00 10:00:01:00\n\"" + blankName + "\" VA W12 30 10:00:00:00 10:00:02:00",
         "Overlay:one.bmp:" + tc + " VA C 10:00:01:00 10:00:01:00 00:00:00:00 00:00:00:00\nOverlay:two two.bmp:\"" +
             blankName + "\" VA W12 30 10:00:00:00 10:00:02:00 00:00:00:00 00:00:00:00"},
        {&blank, "#gap", "#gap", "Blank VA C 00:00:00:00 00:00:01:00 00:00:00:00 00:00:00:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry->toString());
        EXPECT_EQ(row.entry->write(true), row.withOverlay);
        // Passing false drops the EDIT OVERLAY line but keeps comments and, for the wipe, the
        // OVERLAY1 and OVERLAY2 lines. A blank writes no line of its own either way, just its
        // comment; toString() does show it.
        EXPECT_EQ(row.entry->write(false), row.without);
        EXPECT_EQ(row.entry->toString(), row.oneText);
    }
}
