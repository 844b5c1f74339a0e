// List files of every version read from disk, as the generator writes them: UTF-8 names with
// blanks, Windows line ends, byte-order marks, relative backslash names, bad lines, long lists.
#include "edit/edl/EDL.h"

#include "edit/edl/facts_support.h"
#include "kernel/Filler.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vantro::test;

namespace {

// What one load gave: its return value, the error messages it recorded and the warnings it pushed.
// loadText leaves warnings empty, so only results of loadFile can be compared on that field.
struct Loaded {
    bool ok = false;
    std::vector<std::string> messages;
    std::vector<std::string> warnings;
};

// Loads from disk and separates this load's warnings from older ones by stack depth: the size is
// noted before the load, whatever lies above it is copied out, and the stack is cut back to it.
// The next call then starts at the same depth.
Loaded loadFile(QKZ_EDL& list, const std::string& path) {
    Loaded r;
    Records records;
    const int warnings = qkzWarnings().size();
    // Binary mode keeps carriage returns and byte-order marks in the stream, so the list's own
    // reader has to deal with them.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    r.ok = list.load(in);
    r.messages = messages(records.take());
    std::vector<QKZ_ErrorRecord> w = qkzWarnings().threadStack();
    for (size_t i = size_t(warnings); i < w.size(); ++i) r.warnings.push_back(w[i].message);
    qkzWarnings().truncate(warnings);
    return r;
}

// One line an entry: kind, mode, type, effect code, duration, given name (fixture folder
// cut off), the name as written, the source times, the overlay file, and the comment.
std::string dump(QKZ_EDL& list) {
    // The slash belongs to the prefix, so a name in the fixture folder is left as "ee_4m.mpg" and
    // not "/ee_4m.mpg". Names outside the folder stay whole.
    const std::string dir = fixtureDir() + "/";
    std::string s;
    for (int i = 0; i < list.getNumEntries(); ++i) {
        QKZ_EDLEntry& e = *list.getEntry(i);
        std::string given = e.facts->givenName;
        if (given.compare(0, dir.size(), dir) == 0) given.erase(0, dir.size());
        // Type and effect code are joined without a blank: "W12 30" is type W, effect code 12,
        // duration 30, and a cut shows as "C-1 0" because its effect code is -1.
        s += std::to_string(e.getKind()) + " " + editModeCode(e.mode) + " " + transitionTypeCode(e.transitionType) +
             std::to_string(e.effectCode) + " " + std::to_string(e.duration) + " [" + given + "] [" + e.fileName + "] " +
             std::string(e.srcIn.toString()) + " " + std::string(e.srcOut.toString()) + " ov[" +
             (e.hasOverlay ? e.overlayFileName + " " + e.overlay.toString() : std::string()) + "] {" + e.comment + "}\n";
    }
    return s;
}

const char kHeader[] = "# TYPE=EDL\n# VERSION=3.0.0\n";

// The list as text: header, rate, list overlay, aliases, then every entry's lines.
std::string writeList(QKZ_EDL& list) {
    // Whatever version the list was loaded from, its text starts with the version 3 header, so the
    // read back goes through the version 3 format.
    std::string text = kHeader;
    if (list.getTCC().kind == 1) text += std::string("# TCC FRAME RATE = ") + list.getTCC().toString() + "\n";
    std::string name;
    QKZ_OverlayInfo info;
    // getListOverlay fills both arguments and returns whether there is a list overlay; without one
    // no line is written.
    if (list.getListOverlay(name, info)) text += "# EDL OVERLAY = " + name + " " + info.toString() + "\n";
    for (const auto& [alias, file] : list.getAliases()) text += "# " + alias + " = " + file + "\n";
    for (int i = 0; i < list.getNumEntries(); ++i) text += list.getEntry(i)->write(true) + "\n";
    return text;
}

// The in-memory counterpart of loadFile. It does not touch the warning stack; loadFile measures
// from the depth it finds, so warnings left by a load here are not counted as its own.
Loaded loadText(QKZ_EDL& list, const std::string& text) {
    Loaded r;
    Records records;
    std::istringstream in(text);
    r.ok = list.load(in);
    r.messages = messages(records.take());
    return r;
}

// The name without ".edl" and its two copies.
std::vector<std::string> withCopies(const std::string& base) {
    // The plain file comes first, so in the loops over these names it sets what the two copies are
    // compared with. The copy with Windows line ends is a .txt file.
    return {base + ".edl", base + "_crlf.txt", base + "_bom.edl"};
}

}  // namespace

// Each base name stands for three files that must load to the same dump and warnings. A version
// 1.0 list also loads without errors, but pushes one conversion warning.
TEST(EDLFixtureFiles, EveryVersionFromDisk) {
    struct Case {
        std::string base;
        std::string dump;
        std::vector<std::string> warnings;
    } cases[] = {
        {"edl_v300",
         "1 VA C-1 0 [clip été 1.mpg] [clip0] 10:00:00:00 10:00:01:00 ov[logo.bmp NE 0.50] {}\n"
         "2 V D0 10 [ee_4m.mpg] [four] 10:00:00:05 10:00:00:15 ov[logo.bmp NE 0.50] {# a dissolve}\n"
         "2 VA W12 30 [Ünïcode clip.mpg] [Ünïc0] 10:00:00:10 10:00:01:15 ov[logo.bmp NE 0.50] {}\n"
         "0 VA FI0 20 [ee_4m.mpg] [four] 10:00:00:00 10:00:00:20 ov[logo.bmp NE 0.50] {# fades}\n"
         "0 A FO0 20 [Ünïcode clip.mpg] [Ünïc0] 10:00:01:00 10:00:01:20 ov[my logo.bmp SE 0.40] {}\n",
         {}},
        {"edl_v220",
         "1 VA C-1 0 [ee_4m.mpg] [ee_40] 10:00:00:00 10:00:01:00 ov[] {}\n"
         "1 VA C-1 0 [ee_6m.mpg] [ee_60] 10:00:01:00 10:00:02:00 ov[] {# the second}\n",
         {}},
        {"edl_v211",
         "1 VA C-1 0 [ee_5m.mpg] [ee_50] 10:00:00:00 10:00:00:10 ov[] {}\n"
         "1 VA C-1 0 [clip été 1.mpg] [clip0] 10:00:00:00 10:00:01:00 ov[] {}\n",
         {}},
        {"edl_v100",
         "1 VA C-1 0 [ee_4m.mpg] [ee_40] 10:00:00:00 10:00:01:00 ov[] {}\n"
         "1 VA C-1 0 [Ünïcode clip.mpg] [Ünïc0] 10:00:01:00 10:00:02:00 ov[] {}\n",
         {"Converting EDL format version 1.0 to version 3.0.0"}},
        {"edl_v100_tail",
         "1 VA C-1 0 [ee_4m.mpg] [ee_40] 10:00:00:00 10:00:01:00 ov[] {}\n"
         "1 VA C-1 0 [Ünïcode clip.mpg] [Ünïc0] 10:00:01:00 10:00:02:00 ov[] {}\n",
         {"Converting EDL format version 1.0 to version 3.0.0"}},
    };
    for (const Case& c : cases) {
        // Starts empty for each base name and takes the text of the first file, against which the
        // copies are then compared. Empty is a sure sign of "not set yet", since writeList puts
        // the header first.
        std::string firstWrite;
        for (const std::string& name : withCopies(c.base)) {
            SCOPED_TRACE(name);
            QKZ_EDL list(true, true);
            const Loaded r = loadFile(list, fixturePath(name));
            // The message is looked up only when there is one, as a load could fail without
            // recording any.
            EXPECT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
            EXPECT_TRUE(r.messages.empty());
            EXPECT_EQ(r.warnings, c.warnings);
            EXPECT_EQ(dump(list), c.dump);
            // The copies give the same list, and the list survives its own writers: the text
            // read back gives the same list and the same text again.
            const std::string written = writeList(list);
            if (firstWrite.empty()) firstWrite = written;
            EXPECT_EQ(written, firstWrite);
            QKZ_EDL again(true, true);
            const Loaded back = loadText(again, written);
            EXPECT_TRUE(back.ok) << written;
            EXPECT_EQ(writeList(again), written);
            QKZ_EDL third(true, true);
            loadText(third, writeList(again));
            EXPECT_EQ(writeList(third), written);
        }
    }
    // The settings of the version-3 header.
    QKZ_EDL list(true, true);
    ASSERT_TRUE(loadFile(list, fixturePath("edl_v300.edl")).ok);
    EXPECT_EQ(list.getEditMode(), QKZ_EDL::kGOPAccurate);
    EXPECT_EQ(list.getTCC().kind, 1);
    // 25 has an exact float value, so plain equality is enough here.
    EXPECT_EQ(list.getTCC().rate, 25.0f);
    EXPECT_EQ(list.getAliases().at("four"), fixtureDir() + "/ee_4m.mpg");
    // Entries count from zero: this is the W12 row of the expected dump.
    QKZ_EDLEntry* wipe = list.getEntry(2);
    // Must hold before the cast below, which does no check of its own and would be undefined on an
    // entry of another class.
    ASSERT_EQ(wipe->getKind(), QKZ_ENTRY_TRANSITION);
    const auto& t = static_cast<const QKZ_TransitionEntry&>(*wipe);
    EXPECT_EQ(t.overlay1FileName, "one.bmp");
    EXPECT_EQ(t.overlay2FileName, "two.bmp");
    EXPECT_EQ(t.overlay2.toString(), "N 0.75 0 255 0");
}

// Relative names with backslashes, read with the fixture folder as the current folder.
TEST(EDLFixtureFiles, WindowsNamesRelativeToTheCurrentFolder) {
    // The current folder belongs to the whole process, so it is kept here and put back in each
    // round before the results are checked.
    const std::filesystem::path back = std::filesystem::current_path();
    for (const std::string& name : withCopies("edl_win")) {
        SCOPED_TRACE(name);
        const std::string path = fixturePath(name);
        std::filesystem::current_path(fixtureDir());
        QKZ_EDL list(true, true);
        const Loaded r = loadFile(list, path);
        const std::string d = dump(list);
        std::filesystem::current_path(back);
        EXPECT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
        // Backslashes in the file come out as forward slashes, and both entries keep the name
        // "here" as written.
        EXPECT_EQ(d,
                  "1 VA C-1 0 [edl dir/clip.mpg] [here] 10:00:00:00 10:00:01:00 ov[] {}\n"
                  "1 V C-1 0 [edl dir/clip.mpg] [here] 10:00:01:00 10:00:02:00 ov[] {}\n");
    }
}

// Every bad line says what is wrong with it, then where it is; the good lines still load.
TEST(EDLFixtureFiles, BadLines) {
    const std::string dir = fixtureDir();
    const std::string a = dir + "/ee_4m.mpg";
    // Messages come in pairs, the reason and then the place with the text of the line. The place
    // shows a control byte as "?" while the reason keeps it, and an overlong line is cut to 200
    // characters plus dots.
    const std::vector<std::string> expected = {
        "Invalid TimeCode: 00:75:00:00",
        "EDL line 3: " + a + " V C 00:75:00:00 10:00:01:00",
        "Cannot open file " + dir + "/missing clip.mpg",
        "EDL line 4: \"" + dir + "/missing clip.mpg\" V C 0 10",
        "Unknown Edit Mode: V\x01",
        "EDL line 5: " + a + " V? C 0 10",
        "Unknown Transition type: Q",
        "EDL line 6: " + a + " V Q 0 10",
        "Line is longer than 65536 bytes.",
        "EDL line 7: " + std::string(200, 'z') + "...",
        "ERROR parsing OVERLAY tag",
        "EDL line 8: # EDIT OVERLAY = logo.bmp",
        "Invalid two line EDL Entry - first line must have transition type  CUT, has type FADE_IN",
        "EDL line 10: " + dir + "/ee_6m.mpg VA D 5 0 10",
    };
    for (const std::string& name : withCopies("edl_bad")) {
        SCOPED_TRACE(name);
        QKZ_EDL list(true, true);
        const Loaded r = loadFile(list, fixturePath(name));
        // A single result covers the whole file: the load reports failure although four entries
        // were added.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages, expected);
        ASSERT_EQ(list.getNumEntries(), 4);
        EXPECT_EQ(list.getEntry(3)->facts->givenName, a);
    }
}

// A long list of five files opens each of them as often as the five-line list.
TEST(EDLFixtureFiles, LongListOpensLikeTheShortOne) {
    // Counts the file opens of one load. The cache is emptied before the counter is read, so both
    // lists start cold and neither profits from facts the other left behind.
    auto opens = [](const char* name) {
        resetFileInfoCache();
        const uint64_t before = QKZ_FileFiller::openCount();
        QKZ_EDL list(true, true);
        EXPECT_TRUE(loadFile(list, fixturePath(name)).ok);
        return QKZ_FileFiller::openCount() - before;
    };
    EXPECT_EQ(opens("edl_1000.edl"), opens("edl_5.edl"));
    QKZ_EDL list(true, true);
    ASSERT_TRUE(loadFile(list, fixturePath("edl_1000.edl")).ok);
    EXPECT_EQ(list.getNumEntries(), 1000);
    // 1000 entries giving 10000 frames is ten frames an entry on average.
    EXPECT_EQ(list.getNumFrames(), 10000);
    // Leaves no cached facts behind for the tests that follow.
    resetFileInfoCache();
}
