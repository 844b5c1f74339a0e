// Reading list files of every version, bad lines, the round trip through the writers, and the
// reshaping before output.
#include "edit/edl/EDL.h"

#include "edit/edl/facts_support.h"
#include "kernel/Filler.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

using namespace vantro::test;

namespace {

// Loads list texts from memory into QKZ_EDL and compares the entries, error records and warnings
// that result. Most tests go through load(), which returns the outcome together with the messages
// of that one load; the grammar test calls the line parser directly. writeList() turns a loaded
// list back into text, so a list can be read again and compared as a whole. The later tests build
// or load lists and run adjustRecordTimes, insertBlankEntries and mergeContiguousCuts on them,
// whose results depend on what the step before left. Errors and warnings are kept outside the
// list, so they have to be taken or cut back between loads.
struct Loaded {
    bool ok = false;
    std::vector<QKZ_ErrorRecord> records;
    std::vector<std::string> warnings;
};

// Notes the number of warnings before the load, copies those added after it and then cuts the
// stack back to the old number. Earlier warnings stay in place, and the next load starts from the
// same count. The list is the caller's, so a test can load a second text into the same object.
Loaded load(QKZ_EDL& list, const std::string& text) {
    Loaded r;
    Records records;
    const int warnings = qkzWarnings().size();
    std::istringstream in(text);
    r.ok = list.load(in);
    r.records = records.take();
    std::vector<QKZ_ErrorRecord> w = qkzWarnings().threadStack();
    for (size_t i = size_t(warnings); i < w.size(); ++i) r.warnings.push_back(w[i].message);
    qkzWarnings().truncate(warnings);
    return r;
}

std::string ee(const char* name) { return fixturePath(name); }

const char kHeader[] = "# TYPE=EDL\n# VERSION=3.0.0\n";

// The list as text: header, rate, list overlay, aliases, then every entry's lines.
std::string writeList(QKZ_EDL& list) {
    std::string text = kHeader;
    // Just a list rate of kind 1, the kind that a number such as 25 gives, is written. For another
    // kind the text has no rate line.
    if (list.getTCC().kind == 1) text += std::string("# TCC FRAME RATE = ") + list.getTCC().toString() + "\n";
    std::string name;
    QKZ_OverlayInfo info;
    if (list.getListOverlay(name, info)) text += "# EDL OVERLAY = " + name + " " + info.toString() + "\n";
    // The aliases go before the entries, which may use them in place of a file name.
    for (const auto& [alias, file] : list.getAliases()) text += "# " + alias + " = " + file + "\n";
    for (int i = 0; i < list.getNumEntries(); ++i) text += list.getEntry(i)->write(true) + "\n";
    return text;
}

}  // namespace

TEST(EDLFile, VersionsAndHeaderCases) {
    const std::string a = ee("ee_4m.mpg");
    const std::string b = ee("ee_6m.mpg");
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + "# TCC FRAME RATE = 25\n" + a + " VA C 0 25\n" + b + " V C 0 10\n");
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.records.empty()) << (r.records.empty() ? "" : r.records[0].message);
        ASSERT_EQ(list.getNumEntries(), 2);
        // The second entry names no rate itself; it has the 25 of the list's header line.
        EXPECT_EQ(list.getEntry(1)->tcFrameRate.kind, 1);
        EXPECT_EQ(list.getEntry(1)->tcFrameRate.rate, 25.0f);
    }
    {
        QKZ_EDL list(true, true);
        EXPECT_TRUE(load(list, "# TYPE=EDL\n# VERSION=3.1\n" + a + " VA C 0 25\n").ok);
        EXPECT_EQ(list.getNumEntries(), 1);
        // This loads into the list that has just taken a 3.1 header. The version is refused for
        // the text as a whole, so there is one record and none that quotes a line.
        const Loaded r = load(list, "# TYPE=EDL\n# VERSION=4.0\n" + a + " VA C 0 25\n");
        EXPECT_FALSE(r.ok);
        ASSERT_EQ(r.records.size(), 1u);
        EXPECT_EQ(r.records[0].message, "Error loading EDL");
        EXPECT_NE(r.records[0].detail.find("EDL file header has invalid version: 4.0, should be 3.0.0"), std::string::npos);
    }
    {
        QKZ_EDL list(true, true);
        // A text without a header is taken as version 1.0. Even an empty one therefore loads, with
        // the conversion warning and no entries.
        const Loaded r = load(list, "");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(list.getNumEntries(), 0);
        EXPECT_EQ(r.warnings, std::vector<std::string>{"Converting EDL format version 1.0 to version 3.0.0"});
    }
    // A rate line may be repeated if it says the same, and a number after VIDEO replaces it. Two
    // different numbers refuse the whole list. The rate column is compared just for the rows that
    // load; -1 there is the rate of a list that was given none.
    struct Rates {
        const char* lines;
        bool ok;
        float rate;
    } rates[] = {{"# TCC FRAME RATE = 25\n# TCC FRAME RATE = d29.97\n", false, 0},
                 {"# TCC FRAME RATE = 25\n# TCC FRAME RATE = 25\n", true, 25},
                 {"# TCC FRAME RATE = VIDEO\n# TCC FRAME RATE = 25\n", true, 25},
                 {"# TCC FRAME RATE =\n", true, -1}};  // an empty value is no key/value line
    for (const Rates& c : rates) {
        SCOPED_TRACE(c.lines);
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + c.lines + a + " V C 0 25\n");
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(list.getTCC().rate, c.rate);
        } else {
            ASSERT_FALSE(r.records.empty());
            // The refusal is looked for in the last record, so records before it do not disturb
            // the check.
            EXPECT_EQ(r.records.back().message, "Error loading EDL");
            EXPECT_NE(r.records.back().detail.find("EDL file contains two TCC Frame Rate lines and they are different"),
                      std::string::npos);
        }
    }
    // The same refusal on the last lines of the entry section: no fall-back to version 1.0.
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + a + " V C 0 25\n# TCC FRAME RATE = 25\n# TCC FRAME RATE = 30\n");
        EXPECT_FALSE(r.ok);
    }
    // The values are matched without regard to letter case, as Frame shows, and may contain a
    // blank.
    struct Modes {
        const char* value;
        int mode;
    } modes[] = {{"gop accurate", 2}, {"fast", 0}, {"Frame", 1}};
    for (const Modes& m : modes) {
        QKZ_EDL list(true, true);
        EXPECT_TRUE(load(list, std::string(kHeader) + "# EDIT MODE = " + m.value + "\n" + a + " V C 0 25\n").ok);
        EXPECT_EQ(list.getEditMode(), m.mode);
    }
}

TEST(EDLFile, Overlays) {
    const std::string a = ee("ee_4m.mpg");
    // The value is a file name, a position, a transparency and, optionally, red, green and blue.
    // Without a colour all six colour fields are -1; 255 0 0 also gives y 81, cb 90 and cr 239. An
    // unknown position such as Q becomes 5. Transparency is held to 0 to 1, so 1.7 becomes 1 and
    // -3 becomes 0, but a missing one or nan refuses the line.
    struct Case {
        const char* value;
        bool ok;
        int position;
        float transparency;
        int y, cb, cr, r, g, b;
    } cases[] = {
        {"logo.bmp NE 0.5", true, 4, 0.5f, -1, -1, -1, -1, -1, -1},
        {"logo.bmp NE 1.7 255 0 0", true, 4, 1.0f, 81, 90, 239, 255, 0, 0},
        {"logo.bmp Q 0.5", true, 5, 0.5f, -1, -1, -1, -1, -1, -1},
        {"logo.bmp SW -3 300 -4 12", true, 7, 0.0f, 0, 0, 0, 255, 0, 12},
        {"logo.bmp", false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"logo.bmp N nan", false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + "# EDL OVERLAY = " + c.value + "\n" + a + " V C 0 25\n");
        EXPECT_EQ(r.ok, c.ok);
        std::string name;
        QKZ_OverlayInfo info;
        if (!c.ok) {
            ASSERT_FALSE(r.records.empty());
            EXPECT_NE(r.records.back().detail.find("ERROR parsing EDL Overlay tag"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(list.getListOverlay(name, info));
        EXPECT_EQ(name, "logo.bmp");
        EXPECT_EQ(info.position, c.position);
        EXPECT_EQ(info.transparency, c.transparency);
        // Just the row with the colour 300 -4 12 has y 0 together with r 255. It checks that 300
        // is held to 255 and that 12 stays; the other rows compare all six fields.
        if (c.y == 0 && c.r == 255) {
            EXPECT_EQ(info.r, 255);
            EXPECT_EQ(info.b, 12);
        } else {
            EXPECT_EQ(info.y, c.y);
            EXPECT_EQ(info.cb, c.cb);
            EXPECT_EQ(info.cr, c.cr);
            EXPECT_EQ(info.r, c.r);
            EXPECT_EQ(info.g, c.g);
            EXPECT_EQ(info.b, c.b);
        }
    }
}

TEST(EDLFile, EntrySectionCases) {
    const std::string a = ee("ee_4m.mpg");
    const std::string b = ee("ee_6m.mpg");
    // Aliases, the '=' entry line and an overlay line without '#'.
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + "# clip = " + a + "\nclip VA C 0 25\nx=y\n");
        EXPECT_TRUE(r.ok);
        ASSERT_EQ(list.getNumEntries(), 1);
        // The entry keeps the alias as its file name, while its facts hold the path that the alias
        // stands for.
        EXPECT_EQ(list.getEntry(0)->fileName, "clip");
        EXPECT_EQ(list.getEntry(0)->facts->givenName, a);
        EXPECT_EQ(list.getAliases().at("x"), "y");
        EXPECT_EQ(r.warnings, std::vector<std::string>{"EDL line 5 defines an alias, not an entry: x=y"});
        const Loaded bad = load(list, std::string(kHeader) + a + " V C 0 25\nEDIT OVERLAY = logo.bmp S 0.5\n");
        EXPECT_FALSE(bad.ok);
        ASSERT_EQ(bad.records.size(), 2u);
        // Without the '#' the line is read as an entry: EDIT is taken as the file name and OVERLAY
        // as the edit mode. The cause is recorded first, then the line with its number.
        EXPECT_EQ(bad.records[0].message, "Unknown Edit Mode: OVERLAY");
        EXPECT_EQ(bad.records[1].message, "EDL line 4: EDIT OVERLAY = logo.bmp S 0.5");
    }
    // Overlay lines: before the first entry they are options; after, for the next entry.
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, std::string(kHeader) + "# EDIT OVERLAY = one.bmp S 0.5\n" + a + " V C 0 25\n" +
                                        "# EDIT OVERLAY = two.bmp N 0.5\n" + a + " V C 25 50\n");
        EXPECT_TRUE(r.ok);
        ASSERT_EQ(list.getNumEntries(), 2);
        EXPECT_FALSE(list.getEntry(0)->hasOverlay);
        EXPECT_TRUE(list.getEntry(1)->hasOverlay);
        EXPECT_EQ(list.getEntry(1)->overlayFileName, "two.bmp");
        EXPECT_EQ(list.getEntry(1)->comment, "");  // the writer gives the overlay line back itself
    }
    // Transitions and comments.
    {
        QKZ_EDL list(true, true);
        // '#' lines before the first entry are options; comments belong to later entries.
        const Loaded r = load(list, std::string(kHeader) + "# options\n" + a + " V C 0 10\n# first\n" + a +
                                        " VA C 10:00:00:10 10:00:00:10\n# second\n" + b + " VA D 30 10:00:00:00 10:00:01:00\n");
        EXPECT_TRUE(r.ok) << (r.records.empty() ? "" : r.records[0].message);
        // The cut of no length and the dissolve line after it form one transition entry, so three
        // entry lines give two entries. The comments above both lines are joined in it, in their
        // order.
        ASSERT_EQ(list.getNumEntries(), 2);
        QKZ_EDLEntry* t = list.getEntry(1);
        ASSERT_EQ(t->getKind(), QKZ_ENTRY_TRANSITION);
        EXPECT_EQ(t->comment, "# first\n# second");
        EXPECT_EQ(t->duration, 30);
        // A dissolve needs a line before it to come from; here it is the first entry line.
        const Loaded first = load(list, std::string(kHeader) + b + " VA D 30 10:00:00:00 10:00:01:00\n");
        EXPECT_FALSE(first.ok);
        ASSERT_EQ(first.records.size(), 2u);
        EXPECT_EQ(first.records[0].message, "Invalid two line EDL Entry - must have a previous line");
        const Loaded fade = load(list, std::string(kHeader) + a + " VA FI 10:00:00:00 10:00:00:10\n" + b +
                                           " VA D 30 10:00:00:00 10:00:01:00\n");
        EXPECT_FALSE(fade.ok);
        ASSERT_FALSE(fade.records.empty());
        EXPECT_EQ(fade.records[0].message,
                  "Invalid two line EDL Entry - first line must have transition type  CUT, has type FADE_IN");
        // The fade that was read before the refused dissolve stays in the list, although the load
        // as a whole fails.
        EXPECT_EQ(list.getNumEntries(), 1);
    }
    // A dissolve from a numbered still sequence keeps the whole sequence.
    {
        QKZ_EDL list(true, true);
        const std::string seq = fixtureDir() + "/sf_img%03d.jpg,1,25";
        const Loaded r = load(list, std::string(kHeader) + "# TCC FRAME RATE = 25\n\"" + seq + "\" V C 0 0\n" + a +
                                        " V D 10 10:00:00:00 10:00:01:00\n");
        EXPECT_TRUE(r.ok) << (r.records.empty() ? "" : r.records[0].message);
        // The still line and the dissolve line are one entry, and its facts are those of the first
        // line's source.
        ASSERT_EQ(list.getNumEntries(), 1);
        EXPECT_EQ(list.getEntry(0)->facts->count, 25);
    }
}

TEST(EDLFile, Grammar) {
    // Modes are 1 for V, 2 for A and 3 for VA or B, in either letter case. Types are 0 for a cut,
    // 1 for a dissolve, 3 for a wipe and 5 for a fade in. Words beginning with d, such as dxyz,
    // count as a dissolve. The number after W is the effect code, and one too large for an int is
    // held at 2147483647. Times may be left out and are then empty, but a dissolve without a
    // duration is refused. For refused lines just the message is compared.
    struct Case {
        std::string line;
        bool ok;
        std::string name;
        int mode, type, effect, duration;
        std::string in, out;
        std::string message;
    } cases[] = {
        {"clip.mpg va c 100 200", true, "clip.mpg", 3, 0, 0, 0, "100", "200", ""},
        {"\"my clip.mpg\" V W12 30 00:00:01:00 00:00:02:00", true, "my clip.mpg", 1, 3, 12, 30, "00:00:01:00", "00:00:02:00", ""},
        {"clip.mpg V D", false, "", 0, 0, 0, 0, "", "", "Transition duration is missing from the EDL."},
        {"clip.mpg X C", false, "", 0, 0, 0, 0, "", "", "Unknown Edit Mode: X"},
        {"clip.mpg V Q", false, "", 0, 0, 0, 0, "", "", "Unknown Transition type: Q"},
        {"clip.mpg V", false, "", 0, 0, 0, 0, "", "", "Transition type is missing from the EDL."},
        {"clip.mpg v Dissolve 5", true, "clip.mpg", 1, 1, 0, 5, "", "", ""},
        {"clip.mpg\tv\tdxyz\t5", true, "clip.mpg", 1, 1, 0, 5, "", "", ""},
        {"clip.mpg a FI", true, "clip.mpg", 2, 5, 0, 0, "", "", ""},
        {"clip.mpg B Fade_in 1 2", true, "clip.mpg", 3, 5, 0, 0, "1", "2", ""},
        {"clip.mpg V W99999999999 5", true, "clip.mpg", 1, 3, 2147483647, 5, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        QKZ_EDLLineReader reader("");
        std::string line = c.line;
        std::string name, in, out, rin, rout;
        // The type starts at -1, which no row expects, so a cut with its type 0 passes only if the
        // parser has really set it.
        int mode = 0, type = -1, effect = 0, duration = 0;
        Records records;
        const bool ok = QKZ_EDL::parseEDLEntry(line, reader, name, mode, type, effect, duration, in, out, rin, rout);
        const std::vector<QKZ_ErrorRecord> r = records.take();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_TRUE(r.empty());
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(mode, c.mode);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(effect, c.effect);
            EXPECT_EQ(duration, c.duration);
            EXPECT_EQ(in, c.in);
            EXPECT_EQ(out, c.out);
        } else {
            // The parser records the cause alone. The second record with the line and its number,
            // seen in the tests that load a list, is added outside it.
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].message, c.message);
        }
    }
}

TEST(EDLFile, BadLinesSayWhereAndWhat) {
    const std::string a = ee("ee_4m.mpg");
    const std::string missing = fixtureDir() + "/missing clip.mpg";
    QKZ_EDL list(true, true);
    const Loaded r = load(list, std::string(kHeader) + a + " V C 00:75:00:00 10:00:01:00\n\"" + missing + "\" V C 0 10\n" +
                                    a + " V\x01 C 0 10\n" + a + " V C 0 25\n");
    EXPECT_FALSE(r.ok);
    const std::vector<std::string> m = messages(r.records);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0], "Invalid TimeCode: 00:75:00:00");
    EXPECT_EQ(m[1], "EDL line 3: " + a + " V C 00:75:00:00 10:00:01:00");
    EXPECT_EQ(m[2], "Cannot open file " + missing);
    EXPECT_EQ(m[3], "EDL line 4: \"" + missing + "\" V C 0 10");
    EXPECT_EQ(m[4], "Unknown Edit Mode: V\x01");
    // The control byte stands unchanged in the record of the cause, but as a question mark in the
    // quoted line.
    EXPECT_EQ(m[5], "EDL line 5: " + a + " V? C 0 10");
    // A line over 65,536 bytes, and a long line quoted short.
    const Loaded longLine = load(list, std::string(kHeader) + std::string(70000, 'x') + "\n" + a + " V C 0 25\n");
    EXPECT_FALSE(longLine.ok);
    ASSERT_EQ(longLine.records.size(), 2u);
    EXPECT_EQ(longLine.records[0].message, "Line is longer than 65536 bytes.");
    const Loaded quoted = load(list, std::string(kHeader) + std::string(300, 'y') + " V C 0 25\n");
    ASSERT_EQ(quoted.records.size(), 2u);
    // The line has 300 letters and more after them; the quote keeps the first 200 characters and
    // adds three dots.
    EXPECT_EQ(quoted.records[1].message, "EDL line 3: " + std::string(200, 'y') + "...");
}

TEST(EDLFile, OlderVersionsAndLineEnds) {
    const std::string a = ee("ee_4m.mpg");
    {
        QKZ_EDL list(true, true);
        // Entry lines of version 2.2.0 have just a name and times. The mode they do not state
        // becomes video and audio.
        const Loaded r = load(list, "# TYPE=EDL\n# VERSION=2.2.0\n" + a + " 10:00:00:00 10:00:01:00\n");
        EXPECT_TRUE(r.ok);
        ASSERT_EQ(list.getNumEntries(), 1);
        EXPECT_EQ(list.getEntry(0)->mode, QKZ_EDIT_VA);
        EXPECT_EQ(std::string(list.getEntry(0)->srcOut.toString()), "10:00:01:00");
    }
    {
        // An unquoted name with blanks takes the whole line; the times follow on four lines.
        ScratchDir dir("v211");
        const std::string spaced = dir.file("my clip.mpg");
        // The link gives the fixture a name with a blank in it without copying the clip.
        std::filesystem::create_symlink(a, spaced);
        QKZ_EDL list(true, true);
        // The blanks after the name and after the in time are dropped, and the comment between the
        // times is not counted as one of the four lines. The last two of the four are empty.
        const Loaded r = load(list, "# TYPE=EDL\n# VERSION=2.1.1\n" + spaced + "  \n10:00:00:00 \n# between\n10:00:01:00\n\n\n");
        EXPECT_TRUE(r.ok) << (r.records.empty() ? "" : r.records[0].message);
        ASSERT_EQ(list.getNumEntries(), 1);
        EXPECT_EQ(list.getEntry(0)->facts->givenName, spaced);
    }
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, "# TYPE=EDL\n# VERSION=2.2.0\n" + a + " 10:00:00:00\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(messages(r.records), (std::vector<std::string>{"SRC OUT time is missing from the EDL.",
                                                                 "EDL line 3: " + a + " 10:00:00:00"}));
    }
    // Version 1.0 lines are a name, quoted or not, and two frame numbers. The last line counts
    // whether the text stops right after it or goes on with blank lines.
    for (const std::string& tail : {std::string(""), std::string("\n\n  \n")}) {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, a + " 0 25\n\"" + a + "\" 25 50" + tail);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(list.getNumEntries(), 2);
        EXPECT_EQ(r.warnings, std::vector<std::string>{"Converting EDL format version 1.0 to version 3.0.0"});
    }
    {
        QKZ_EDL list(true, true);
        const Loaded r = load(list, a + " 0 25\n" + a + " zero 50\n");
        EXPECT_FALSE(r.ok);
        // Just the first two records are fixed here; more may follow them.
        ASSERT_GE(r.records.size(), 2u);
        EXPECT_EQ(r.records[0].message, "Expected a file name and two frame numbers.");
        EXPECT_EQ(r.records[1].message, "EDL line 2: " + a + " zero 50");
    }
    // Windows line ends, a byte-order mark and backslashes give the same list.
    ScratchDir dir("win");
    std::filesystem::create_directory(dir.file("edl dir"));
    std::filesystem::create_symlink(a, dir.file("edl dir/clip.mpg"));
    const std::string text = std::string(kHeader) + "# TCC FRAME RATE = 25\n# here = edl dir\\clip.mpg\n"
                             "\"edl dir\\clip.mpg\" VA C 0 25\nhere V C 25 50\n";
    const std::filesystem::path back = std::filesystem::current_path();
    // The names in the text are relative, so the clip is found only while the scratch directory is
    // the current one.
    std::filesystem::current_path(dir.path());
    QKZ_EDL unix(true, true);
    const Loaded plain = load(unix, text);
    std::string crlf;
    // Each line feed becomes a carriage return and a line feed, and the other characters pass
    // through unchanged.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    QKZ_EDL windows(true, true);
    const Loaded fromWindows = load(windows, "\xEF\xBB\xBF" + crlf);
    // The old directory is restored before the checks, because an ASSERT that fails leaves the
    // test at once and the tests after it would run in the scratch directory.
    std::filesystem::current_path(back);
    EXPECT_TRUE(plain.ok) << (plain.records.empty() ? "" : plain.records[0].message);
    EXPECT_TRUE(fromWindows.ok);
    ASSERT_EQ(unix.getNumEntries(), 2);
    // The stored name has forward slashes, though the text was written with a backslash.
    EXPECT_EQ(unix.getEntry(0)->facts->givenName, "edl dir/clip.mpg");
    EXPECT_EQ(writeList(unix), writeList(windows));
}

TEST(EDLFile, RoundTrip) {
    const std::string a = ee("ee_4m.mpg");
    const std::string b = ee("ee_6m.mpg");
    const std::string df = ee("ee_df.mpg");
    // The first text brings together a list rate, a list overlay, an alias, record times, a wipe
    // with an overlay on each side and an audio fade out. The second has drop-frame time codes and
    // no rate line. Its first cut passes the full hour, where no numbers are dropped, so it is 30
    // frames long.
    const std::string texts[] = {
        std::string(kHeader) + "# TCC FRAME RATE = 25\n# EDL OVERLAY = logo.bmp NE 0.50 255 0 0\n# clip = " + a +
            "\n# a comment\nclip VA C 10:00:00:00 10:00:01:00\n# EDIT OVERLAY = \"my logo.bmp\" S 0.25\n" + b +
            " V C 10:00:00:00 10:00:01:00 00:00:05:00 00:00:06:00\n# before the wipe\n" + a +
            " VA C 10:00:01:00 10:00:01:00\n# EDIT OVERLAY2 = two.bmp SE 0.75\n" + b + " VA W12 30 10:00:00:00 10:00:01:05\n" + a +
            " A FO 10:00:00:00 10:00:00:20\n",
        std::string(kHeader) + df + " V C 00:59:59;28 01:00:00;28\n# second\n" + df + " V C 01:00:00;28 01:00:01;00\n",
    };
    for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    QKZ_EDL first(true, true);
    const Loaded r = load(first, text);
    ASSERT_TRUE(r.ok) << (r.records.empty() ? "" : r.records[0].message);
    const std::string written = writeList(first);
    QKZ_EDL second(true, true);
    const Loaded again = load(second, written);
    ASSERT_TRUE(again.ok) << written;
    ASSERT_EQ(second.getNumEntries(), first.getNumEntries());
    for (int i = 0; i < first.getNumEntries(); ++i) {
        const QKZ_EDLEntry& x = *first.getEntry(i);
        const QKZ_EDLEntry& y = *second.getEntry(i);
        SCOPED_TRACE(x.toString());
        EXPECT_EQ(x.getKind(), y.getKind());
        EXPECT_EQ(x.mode, y.mode);
        EXPECT_EQ(x.transitionType, y.transitionType);
        EXPECT_EQ(x.effectCode, y.effectCode);
        EXPECT_EQ(x.duration, y.duration);
        EXPECT_EQ(x.facts->givenName, y.facts->givenName);
        EXPECT_EQ(x.fileName, y.fileName);
        EXPECT_EQ(x.srcIn, y.srcIn);
        EXPECT_EQ(x.srcOut, y.srcOut);
        EXPECT_EQ(x.hasRecordTimes, y.hasRecordTimes);
        if (x.hasRecordTimes) {
            EXPECT_EQ(x.recIn, y.recIn);
            EXPECT_EQ(x.recOut, y.recOut);
        }
        EXPECT_EQ(x.hasOverlay, y.hasOverlay);
        EXPECT_EQ(x.overlay, y.overlay);
        // A second source and a second overlay exist just in transition entries, so the kind is
        // tested before the cast.
        if (x.getKind() == QKZ_ENTRY_TRANSITION) {
            const auto& tx = static_cast<const QKZ_TransitionEntry&>(x);
            const auto& ty = static_cast<const QKZ_TransitionEntry&>(y);
            EXPECT_EQ(tx.in2, ty.in2);
            EXPECT_EQ(tx.out2, ty.out2);
            EXPECT_EQ(tx.hasOverlay2, ty.hasOverlay2);
            EXPECT_EQ(tx.overlay2, ty.overlay2);
        }
        // The first entry is left out because '#' lines above it are options of the list and not
        // its comment.
        if (i > 0) {
            EXPECT_EQ(x.comment, y.comment);
        }
    }
    EXPECT_EQ(first.getAliases(), second.getAliases());
    // The written text may differ from the one first loaded, but writing what was read from it
    // must give the same text again.
    EXPECT_EQ(writeList(second), written);
    }
}

TEST(EDLFile, Reshaping) {
    const std::string a = ee("ee_4m.mpg");  // 25 frames/s, starts at 10:00:00:00
    const std::string other = ee("ee_6m.mpg");
    // Makes a cut from frame numbers at 25 frames/s. Source frames count from the clip's start at
    // 10:00:00:00, which is frame 900000, and record frames from zero. Source 100 to 150 thus
    // becomes 10:00:04:00 to 10:00:06:00.
    auto cut = [](const std::string& file, int mode, int in, int out, int rin, int rout) {
        const TimeCode start("10:00:00:00");
        const int base = start.toFrames(25);
        auto tc = [](int f) { return std::string(qkz_edl::timeCodeOfFrame(f, 25, false).toString()); };
        return QKZ_CutEntry(file, mode, tc(base + in), tc(base + out), tc(rin), tc(rout), nullptr, nullptr);
    };
    // Gives the record span as frame numbers, for example 100-200, so that a check can compare one
    // string.
    auto rec = [](QKZ_EDLEntry* e) {
        return std::to_string(e->recIn.toFrames(25)) + "-" + std::to_string(e->recOut.toFrames(25));
    };
    Records records;
    {
        QKZ_EDL list(true, true);
        list.add(cut(a, QKZ_EDIT_V, 0, 100, 0, 100));
        list.add(cut(other, QKZ_EDIT_A, 0, 30, 0, 30));
        list.add(cut(a, QKZ_EDIT_V, 100, 150, 100, 150));
        list.update();
        // The two video cuts follow on in source and in record time, and the audio cut between
        // them in the list does not keep them apart. A second call finds nothing to join and
        // answers false.
        EXPECT_TRUE(list.mergeContiguousCuts());
        ASSERT_EQ(list.getNumEntries(), 2);
        EXPECT_EQ(rec(list.getEntry(0)), "0-150");
        EXPECT_FALSE(list.mergeContiguousCuts());
    }
    {
        QKZ_EDL list(true, true);
        list.add(cut(a, QKZ_EDIT_V, 0, 100, 0, 100));
        list.add(cut(a, QKZ_EDIT_V, 100, 200, 90, 190));
        // The second cut starts at 90, before the first ends at 100, and is moved by 10 frames
        // with its length kept.
        EXPECT_TRUE(list.adjustRecordTimes());
        EXPECT_EQ(rec(list.getEntry(1)), "100-200");
        QKZ_EDL gap(true, true);
        gap.add(cut(a, QKZ_EDIT_V, 0, 100, 0, 100));
        gap.add(cut(a, QKZ_EDIT_V, 100, 200, 120, 220));
        // A gap is not an overlap, so nothing is moved and the answer is false. The 20 frames stay
        // open for insertBlankEntries.
        EXPECT_FALSE(gap.adjustRecordTimes());
        // The video blank between the cuts; and, as the list's audio line ends at the start,
        // the audio blank that the end step appends to match the video line.
        EXPECT_EQ(gap.insertBlankEntries(), 2);
        ASSERT_EQ(gap.getNumEntries(), 4);
        EXPECT_EQ(gap.getEntry(1)->getKind(), QKZ_ENTRY_BLANK);
        EXPECT_EQ(rec(gap.getEntry(1)), "100-120");
        EXPECT_EQ(gap.getEntry(3)->mode, QKZ_EDIT_A);
        EXPECT_EQ(rec(gap.getEntry(3)), "0-220");
        // Adjusting removes every blank again.
        gap.adjustRecordTimes();
        EXPECT_EQ(gap.getNumEntries(), 2);
    }
    {
        QKZ_EDL list(true, true);
        list.add(cut(a, QKZ_EDIT_V, 0, 100, 0, 100));
        list.add(cut(a, QKZ_EDIT_A, 0, 150, 0, 150));
        list.add(cut(a, QKZ_EDIT_VA, 0, 50, 200, 250));
        list.add(cut(a, QKZ_EDIT_VA, 0, 50, 180, 230));
        // The last cut starts at 180, inside the one before it. Both cuts with video and audio are
        // then laid anew: the first moves back to 150, where the longer audio line ends, and the
        // other follows at 200.
        EXPECT_TRUE(list.adjustRecordTimes());
        EXPECT_EQ(rec(list.getEntry(2)), "150-200");
        EXPECT_EQ(rec(list.getEntry(3)), "200-250");
    }
    {
        QKZ_EDL list(true, true);
        list.add(cut(a, QKZ_EDIT_VA, 0, 100, 0, 100));
        list.add(cut(a, QKZ_EDIT_A, 0, 50, 120, 170));
        list.update();  // reshaping runs on a list brought up to date
        // The audio line is open from 100 to 120, and that blank goes in before the audio cut. The
        // video line ends at 100 while the audio runs to 170, so a video blank of 70 frames is
        // added at the end.
        EXPECT_EQ(list.insertBlankEntries(), 2);
        ASSERT_EQ(list.getNumEntries(), 4);
        EXPECT_EQ(list.getEntry(1)->mode, QKZ_EDIT_A);
        EXPECT_EQ(rec(list.getEntry(1)), "100-120");
        EXPECT_EQ(list.getEntry(3)->mode, QKZ_EDIT_V);
        EXPECT_EQ(rec(list.getEntry(3)), "100-170");
        EXPECT_EQ(list.getEntry(3)->numFrames(), 70);
    }
    {
        // Running the three twice gives the list once run.
        QKZ_EDL list(true, true);
        // The first cut has 100 source frames but a record span of 90, the next leaves a gap, and
        // the audio starts at 10, so the steps have something to change.
        list.add(cut(a, QKZ_EDIT_V, 0, 100, 0, 90));
        list.add(cut(a, QKZ_EDIT_V, 100, 150, 130, 180));
        list.add(cut(a, QKZ_EDIT_A, 0, 40, 10, 50));
        // The order matters: adjustRecordTimes takes out the blanks of an earlier run,
        // insertBlankEntries fills the gaps from the adjusted times, and merging comes last. The
        // returned string holds each entry with its record span, so two runs can be compared
        // whole.
        auto shape = [&]() {
            list.adjustRecordTimes();
            list.insertBlankEntries();
            list.mergeContiguousCuts();
            std::string s;
            for (int i = 0; i < list.getNumEntries(); ++i) s += list.getEntry(i)->toString() + "|" + rec(list.getEntry(i)) + "\n";
            return s;
        };
        const std::string once = shape();
        EXPECT_EQ(shape(), once);
    }
    // Takes the records that reshaping may have left, without comparing them.
    records.take();
}

// Arbitrary edits of a valid list: no crash, and every load finishes.
TEST(EDLFile, SeededLineMutations) {
    const std::string a = ee("ee_4m.mpg");
    const std::vector<std::string> base = {"# TYPE=EDL", "# VERSION=3.0.0", "# TCC FRAME RATE = 25", "# clip = " + a,
                                           "clip VA C 10:00:00:00 10:00:01:00", "# EDIT OVERLAY = logo.bmp S 0.5",
                                           a + " V C 0 25 00:00:01:00 00:00:02:00", a + " VA D 10 10:00:00:00 10:00:00:20",
                                           "\"" + a + "\" A FO 0 10"};
    // The zero byte is built with a count, because a string made from the literal "\0" would be
    // empty.
    const std::vector<std::string> inserts = {"\"", "\r", std::string(1, '\0'), "=", "#", std::string(300, 'z'), " ", "\t"};
    // The fixed seed repeats the same numbers on each run, so a failing round can be run again.
    std::mt19937 rng(99);
    for (int round = 0; round < 150; ++round) {
        std::vector<std::string> lines = base;
        for (int k = 0; k < 3; ++k) {
            const size_t i = rng() % lines.size();
            // An edit removes a line, doubles it, swaps two lines, inserts a piece of text at any
            // place including the end, or swaps two words.
            switch (rng() % 5) {
                case 0: lines.erase(lines.begin() + long(i)); break;
                case 1: lines.insert(lines.begin() + long(i), lines[i]); break;
                case 2: std::swap(lines[i], lines[rng() % lines.size()]); break;
                case 3: lines[i].insert(rng() % (lines[i].size() + 1), inserts[rng() % inserts.size()]); break;
                default: {
                    std::istringstream words(lines[i]);
                    std::vector<std::string> w((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
                    // A line of fewer than two words has nothing to swap, and with no words the
                    // remainder would divide by zero. Joining the words afterwards also turns tabs
                    // and runs of blanks into single blanks.
                    if (w.size() > 1) std::swap(w[rng() % w.size()], w[rng() % w.size()]);
                    std::string joined;
                    for (const auto& x : w) joined += x + " ";
                    lines[i] = joined;
                }
            }
            if (lines.empty()) lines.push_back("");
        }
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        QKZ_EDL list(true, true);
        // The result is not checked, since many of these texts are rightly refused. The steps
        // below run on whatever entries the list then holds.
        load(list, text);
        list.update();
        list.adjustRecordTimes();
        list.insertBlankEntries();
        list.mergeContiguousCuts();
        for (int i = 0; i < list.getNumEntries(); ++i) (void)list.getEntry(i)->write(true);
        // Both stacks are emptied in each round, so messages do not pile up over the 150 rounds.
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
}

// Judged by ffprobe: a whole file followed by 50 frames of another.
TEST(EDLFile, LengthAgainstFfprobe) {
    const std::vector<std::string> lines = readFixtureLines("ee_4m.mpg.frames.txt");
    ASSERT_FALSE(lines.empty());
    // The first line of the fixture's text file is the clip's number of frames.
    const int frames = std::stoi(lines[0]);
    QKZ_EDL list(true, true);
    // An entry without times takes the whole file. The second takes frames 25 to 75, which is 50
    // frames, and its record time starts where the first file ends.
    const Loaded r = load(list, std::string(kHeader) + ee("ee_4m.mpg") + " VA C\n" + ee("ee_6m.mpg") + " VA C 25 75\n");
    ASSERT_TRUE(r.ok) << (r.records.empty() ? "" : r.records[0].message);
    EXPECT_EQ(list.getNumFrames(), frames + 50);
    EXPECT_EQ(list.getEntry(1)->recIn.toFrames(25), frames);
}

// A long list of few files opens each file as often as a short one.
TEST(EDLFile, LongListsOpenEachFileOnce) {
    const char* files[] = {"ee_4m.mpg", "ee_6m.mpg", "ee_3m.mpg", "ee_5m.mpg", "ee_a224.mpg"};
    // Goes through the five files in turn, so 5 entries name each file once and 1000 entries name
    // each 200 times.
    auto text = [&](int n) {
        std::string t = kHeader;
        for (int i = 0; i < n; ++i) t += ee(files[i % 5]) + " VA C 0 10\n";
        return t;
    };
    const std::string shortList = text(5);
    const std::string longList = text(1000);
    auto opens = [&](const std::string& t) {
        // Without the reset the second list measured would find the files already known from the
        // first, and the two counts could not be compared.
        resetFileInfoCache();
        // The counter runs on over the whole process, so the opens of one load are the difference.
        const uint64_t before = QKZ_FileFiller::openCount();
        QKZ_EDL list(true, true);
        EXPECT_TRUE(load(list, t).ok);
        return QKZ_FileFiller::openCount() - before;
    };
    EXPECT_EQ(opens(longList), opens(shortList));
    // Leaves no file facts from this test to the tests after it.
    resetFileInfoCache();
}
