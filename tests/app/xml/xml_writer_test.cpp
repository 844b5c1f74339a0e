// The "kelvane" document: the golden text with and without indentation, the value formats, and
// hostile file names, judged by xmllint and python3's expat.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/xml/ClipListWriter.h"
#include "app/xml/XMLElement.h"
#include "app/xml/XMLWriter.h"
#include "support/TempDir.h"
#include "xml_support.h"

namespace {

using namespace vantro::test;

// Checks the XML document from the smallest part to the whole: escaping and element layout, then
// value formats, then complete documents. A description goes through a writer made by flavour name
// into a string, which is compared with the golden text or searched for fragments. Documents
// written to disk are also parsed by outside tools, so that the writer is not judged by its own
// rules alone. The indented golden text is the single reference, and the flat form is derived from
// it.
const char* const kGolden = R"(<?xml version="1.0" standalone="yes"?>
<server version="0.0">
  <TSMux rs="0">
    0
    <rate unit="b">10080000</rate>
    <Program>
      1
      <picture horizontal_display="720" vertical_display="576">
        250
        <frame_rate integer="1">25</frame_rate>
      </picture>
      <start_gop closed="1">
        <time_code drop_frame="0">01:00:00:00</time_code>
      </start_gop>
      <end_gop>
        <time_code drop_frame="0">01:00:10:00</time_code>
      </end_gop>
      <version PCR_PID="17" begin="0" end="6000000000">
        3
        <component PID="16" type="-127">
          2
          <rate unit="b">30080</rate>
        </component>
        <component PID="17" type="0">
          2
          <rate unit="b">5500000</rate>
        </component>
        <component PID="18" type="127">
          3
          <rate unit="b">200000</rate>
        </component>
        <rate unit="b">5730080</rate>
      </version>
    </Program>
  </TSMux>
  <clip-list>
    <clip name="clip.1">
      <begin-index>0</begin-index>
      <end-index>6000000000</end-index>
      <last-reading-date>0000-00-00T00:00:00,000Z</last-reading-date>
      <reading-number>0</reading-number>
      <record-date>2003-06-12T10:20:30,000Z</record-date>
      <loop-number>0</loop-number>
      <loop-recording>0</loop-recording>
      <status>3</status>
    </clip>
  </clip-list>
</server>
)";

std::string document(const MpegDescription& d, bool indent) {
    // ASSERT macros cannot be used in a function that returns a value, so a missing writer is
    // recorded as a failure and yields an empty text instead of a null dereference.
    auto writer = createXMLWriter("kelvane", indent);
    EXPECT_TRUE(writer);
    std::ostringstream out;
    if (writer) writer->write(out, d);
    return out.str();
}

// The golden text without its line breaks and indentation.
std::string flattened(const std::string& text) {
    // getline drops the line breaks and the trim drops the leading spaces. Each golden line must
    // hold something other than spaces: on a blank one the search gives npos and substr throws.
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += line.substr(line.find_first_not_of(' '));
    // The flat document still ends with one line break, which the loop has removed.
    return out + "\n";
}

TEST(ClipListWriter, GoldenDocumentIndentedAndFlat) {
    // Several golden values are derived: 250 pictures at 25 per second put the end at 01:00:10:00,
    // ten seconds after the start, and the version's rate is the sum 30080 + 5500000 + 200000 =
    // 5730080. The component types -127, 0 and 127 come from the PMT, PCR and other roles.
    const MpegDescrImpl d = goldenDescription();
    TempDir dir("xmlgold");
    const std::string indented = document(d, true);
    EXPECT_EQ(indented, kGolden);
    const std::string flat = document(d, false);
    EXPECT_EQ(flat, flattened(kGolden));
    EXPECT_EQ(flat.size(), 1046u);
    EXPECT_EQ(flat.find('\n'), flat.size() - 1);
    for (const auto& [name, text] : {std::pair{"indented.xml", indented}, std::pair{"flat.xml", flat}}) {
        const std::string path = dir / name;
        writeText(path, text);
        EXPECT_EQ(xmllintComplaint(path), "") << name;
        EXPECT_EQ(xpath(path, "string(/server/TSMux/Program/version/@end)"), "6000000000") << name;
        EXPECT_EQ(xpath(path, "count(//component)"), "3") << name;
    }
}

// The name is matched whole and without regard to case: one letter more or less gives no writer,
// and neither does an empty or null name.
TEST(ClipListWriter, FlavourNames) {
    EXPECT_TRUE(createXMLWriter("kelvane", false));
    EXPECT_TRUE(createXMLWriter("KELVANE", false));
    EXPECT_TRUE(createXMLWriter("Kelvane", true));
    EXPECT_FALSE(createXMLWriter("kelvanex", false));
    EXPECT_FALSE(createXMLWriter("kelvan", false));
    EXPECT_FALSE(createXMLWriter("", false));
    EXPECT_FALSE(createXMLWriter(nullptr, false));
    auto w = createXMLWriter("KeLvAnE", true);
    ASSERT_TRUE(w);
    // The indent setting is read from the concrete writer, which also proves which class the name
    // selects.
    auto* clip = dynamic_cast<QKZ_ClipListWriter*>(w.get());
    ASSERT_NE(clip, nullptr);
    EXPECT_TRUE(clip->getIndent());
}

// The text of one element of a flat document: what follows "<tag ...>" up to the next '<'.
std::string elementText(const std::string& doc, const std::string& open) {
    // Only the first match counts, and the text ends at the first child. A missing element gives a
    // marker naming it, so the comparison fails with a readable message.
    const size_t at = doc.find(open);
    if (at == std::string::npos) return "(missing " + open + ")";
    const size_t from = doc.find('>', at) + 1;
    return doc.substr(from, doc.find('<', from) - from);
}

TEST(ClipListWriter, ValueFormats) {
    struct Rate {
        float rate;
        const char* open;
    };
    // The text is the rate rounded to a whole number, and the flag says whether the rate was whole
    // within a small tolerance. 24.995 is 0.005 off and still counts as 25, while 23.976 is 0.024
    // off and is written as 24 with flag 0. The closing "<" in each pattern keeps 25 from matching
    // a longer number.
    const Rate rates[] = {{25.0f, "<frame_rate integer=\"1\">25<"},   {29.97f, "<frame_rate integer=\"0\">30<"},
                          {23.976f, "<frame_rate integer=\"0\">24<"}, {59.94f, "<frame_rate integer=\"0\">60<"},
                          {30.0f, "<frame_rate integer=\"1\">30<"},   {30000.0f / 1001.0f, "integer=\"0\">30<"},
                          {0.0f, "<frame_rate integer=\"1\">0<"},     {24.995f, "<frame_rate integer=\"1\">25<"}};
    for (const Rate& r : rates) {
        MpegDescrImpl d = goldenDescription();
        d.vidInfo.frameRate = r.rate;
        EXPECT_NE(document(d, false).find(r.open), std::string::npos) << r.rate;
    }

    struct Name {
        const char* file;
        const char* clip;
    };
    // Both slash and backslash end a folder part, and only the last extension goes: "c.d.e"
    // becomes "c.d". A dot in a folder name is not an extension, so "/a.b/movie" stays "movie".
    // Where nothing precedes the dot or follows the last slash, the clip name is empty.
    const Name names[] = {{"C:\\out\\clip.1.ts", "clip.1"}, {"movie", "movie"},  {"/a.b/movie", "movie"},
                          {"/srv/out/clip.1.ts", "clip.1"}, {"out.ts", "out"},   {"dir\\a.b/c.d.e", "c.d"},
                          {"", ""},                          {".hidden", ""},     {"/x/", ""}};
    for (const Name& n : names) {
        MpegDescrImpl d = goldenDescription();
        d.fileName = n.file;
        EXPECT_NE(document(d, false).find(std::string("<clip name=\"") + n.clip + "\">"), std::string::npos) << n.file;
    }

    struct Date {
        int64_t time;
        const char* text;
    };
    // The times are seconds since 1970 in UTC, so the expected texts do not depend on the local
    // time zone. 4102444800 does not fit in 32 bits, and -1 is the second before the epoch. The
    // year of INT64_MAX is too large for the calendar fields, and the all-zero date stands in for
    // it.
    const Date dates[] = {{0, "1970-01-01T00:00:00,000Z"},
                          {4102444800LL, "2100-01-01T00:00:00,000Z"},
                          {1055413230, "2003-06-12T10:20:30,000Z"},
                          {-1, "1969-12-31T23:59:59,000Z"},
                          {INT64_MAX, "0000-00-00T00:00:00,000Z"}};  // beyond the calendar
    for (const Date& t : dates) {
        MpegDescrImpl d = goldenDescription();
        d.fileTime = t.time;
        QKZ_ClipListWriter w(false);
        EXPECT_EQ(w.recordDate(d), t.text) << t.time;
        EXPECT_EQ(elementText(document(d, false), "<record-date>"), t.text) << t.time;
    }

    // 2147483647 is the largest signed 32-bit value and the next size is one past it, so a
    // narrowing anywhere on the way to either place would show.
    for (const int64_t size : {int64_t(0), int64_t(2147483647), int64_t(2147483648LL), int64_t(6000000000LL)}) {
        MpegDescrImpl d = goldenDescription();
        d.fileSize = size;
        const std::string doc = document(d, false);
        EXPECT_NE(doc.find("end=\"" + std::to_string(size) + "\""), std::string::npos) << size;
        EXPECT_EQ(elementText(doc, "<end-index>"), std::to_string(size));
    }

    // No component: only the sum, 0.
    MpegDescrImpl none = goldenDescription();
    none.components.clear();
    // 0x1234 is 4660 in decimal, the form the document uses.
    none.transportStreamId = 0x1234;
    none.rsFlag = true;
    none.closedGOP = false;
    none.vidInfo.gop0TimeCode = TimeCode("01:00:00;00");
    none.vidInfo.frameRate = 29.97f;
    // 1800 pictures fill the first minute at a nominal 30 per second, and 13 more would give
    // 01:01:00:13. Drop-frame counting skips the numbers 00 and 01 at that minute, so the end
    // reads 01:01:00:15.
    none.numPictures = 1813;
    const std::string doc = document(none, false);
    EXPECT_NE(doc.find("<version PCR_PID=\"17\" begin=\"0\" end=\"6000000000\">0<rate unit=\"b\">0</rate></version>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<TSMux rs=\"1\">4660<"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<start_gop closed=\"0\"><time_code drop_frame=\"1\">01:00:00:00</time_code>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<end_gop><time_code drop_frame=\"1\">01:01:00:15</time_code>"), std::string::npos) << doc;
}

TEST(ClipListWriter, TimeCodeTextHasNoDropMark) {
    // The semicolon marks drop-frame in the input only; the document carries that in the
    // drop_frame attribute, so the text uses colons throughout.
    EXPECT_EQ(timeCodeText(TimeCode("01:02:03;04")), "01:02:03:04");
    EXPECT_EQ(timeCodeText(TimeCode("23:59:59:24")), "23:59:59:24");
    EXPECT_EQ(timeCodeText(TimeCode()), "00:00:00:00");
    QKZ_ClipListWriter w(true);
    // This date takes no description: it is the same all-zero text that an out-of-range record
    // date gets.
    EXPECT_EQ(w.lastReadingDate(), "0000-00-00T00:00:00,000Z");
}

TEST(XMLElement, SerialisationRules) {
    // Attributes in byte order; a name set twice keeps its first value; empty element closes
    // itself; a text beside children stands on a line of its own when indenting.
    QKZ_XMLElement e("e", true);
    e.setAttribute("b", 2);
    e.setAttribute("a", "x");
    // Upper case sorts before lower case in byte order, so "B" is written ahead of "a" and "b"
    // although it was set third.
    e.setAttribute("B", std::string("y"));
    e.setAttribute("a", "ignored");
    // The value lies outside the 32-bit range, so it also checks that the integer overload keeps
    // 64 bits and the sign.
    e.setAttribute("n", int64_t(-6000000000LL));
    e.setText(7);
    e.addChild(QKZ_XMLElement("empty", true));
    std::ostringstream indented;
    // The second argument is the depth, at two spaces a level: depth 1 puts the element at two
    // spaces and its text and child at four.
    e.write(indented, 1);
    EXPECT_EQ(indented.str(), "  <e B=\"y\" a=\"x\" b=\"2\" n=\"-6000000000\">\n    7\n    <empty/>\n  </e>\n");

    QKZ_XMLElement f("f", false);
    f.addChild(QKZ_XMLElement("g", std::string("t"), false));
    f.addChild(QKZ_XMLElement("h", int64_t(0), false));
    std::ostringstream flat;
    // Depth 3 must have no effect here, since a flat element writes neither indentation nor line
    // breaks.
    f.write(flat, 3);
    EXPECT_EQ(flat.str(), "<f><g>t</g><h>0</h></f>");
}

TEST(XMLElement, EscapeTable) {
    // Tab, line feed and carriage return become character references because a parser turns the
    // literal characters in an attribute value into spaces or line feeds. Other control characters
    // below 0x20 cannot appear in XML 1.0 even as references, so U+FFFD replaces them; 0x7F is
    // allowed and passes.
    struct Case {
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The number of replacements follows how far a sequence was valid. "\xe2\x82" is a good start
    // cut short and gives one, whereas an overlong form, a surrogate or a value past U+10FFFF is
    // wrong from its first two bytes, so each byte gives its own. "\x01" stands apart from "ctl"
    // because "c" would be read as another hex digit.
    const Case cases[] = {
        {"plain name-1.2_x", "plain name-1.2_x"},
        {"a&b", "a&amp;b"},
        {"q\"uote", "q&quot;uote"},
        {"lt<gt>", "lt&lt;gt&gt;"},
        {"'apos'", "'apos'"},
        {"tab\tnl\ncr\r", "tab&#9;nl&#10;cr&#13;"},
        {"\x01" "ctl\x1f\x7f", fffd + "ctl" + fffd + "\x7f"},
        {"\xff\xfe", fffd + fffd},
        {"\xc3\xa9", "\xc3\xa9"},                          // é
        {"\xe2\x82\xac\xf0\x9f\x8e\xac", "\xe2\x82\xac\xf0\x9f\x8e\xac"},
        {"\xc0\xaf", fffd + fffd},                          // overlong '/'
        {"\xed\xa0\x80", fffd + fffd + fffd},               // a surrogate
        {"\xef\xbf\xbe\xef\xbf\xbf", fffd + fffd},          // U+FFFE, U+FFFF
        {"\xef\xbf\xbd", fffd},                             // U+FFFD itself
        {"\xe2\x82", fffd},                                 // cut short at the end
        {"\xe2\x82x", fffd + "x"},                          // cut short before a byte
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},   // past U+10FFFF
        {"\xf0\x9f\x8e", fffd},
        {std::string("nul\0x", 5), "nul" + fffd + "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(qkz_xml::escape(c.in), c.out) << c.in;
}

// python3 reads every document with expat (through xml.etree) and compares the clip name with
// what the raw name must read as: the bytes decoded as UTF-8 with each ill-formed part replaced
// (Python follows Unicode's maximal-subpart practice), then the characters XML 1.0 forbids
// replaced too. Prints one line per mismatch.
const char* const kNameCheck = R"(import sys, xml.etree.ElementTree as ET
bad = 0
for line in open(sys.argv[1]):
    path, raw = line.rstrip('\n').split('\t')
    want = bytes.fromhex(raw).decode('utf-8', errors='replace')
    want = ''.join('\ufffd' if (ord(c) < 32 and c not in '\t\n\r') or c in '\ufffe\uffff' else c for c in want)
    try:
        got = ET.parse(path).getroot().find('clip-list/clip').get('name')
    except Exception as e:
        print(path, 'does not parse:', e); bad += 1; continue
    if got != want:
        print(path, repr(got), '!=', repr(want)); bad += 1
print('checked', bad)
)";

// Raw names may hold tabs, line breaks and ill-formed UTF-8, which would break the tab-separated
// list that the Python check reads line by line. Hex digits carry them through unchanged.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char above 0x7F may be negative, and the shift would then
    // index before the digits.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(ClipListWriter, HostileNamesParseAndReadBack) {
    TempDir dir("xmlnames");
    struct Named {
        std::string file;   // the output name
        std::string clip;   // as a parser must read it back
    };
    const std::string fffd = "\xEF\xBF\xBD";
    std::vector<Named> fixed = {
        {"a&b.ts", "a&b"},           {"q\"uote.ts", "q\"uote"},           {"lt<gt>.ts", "lt<gt>"},
        {"tab\tname.ts", "tab\tname"}, {"\x01" "ctl.ts", fffd + "ctl"},     {"\xff\xfe.ts", fffd + fffd},
        {"\xc3\xa9.ts", "\xc3\xa9"},   {"/out/a&b \"x\".ts", "a&b \"x\""}, {"cr\rlf\n.ts", "cr\rlf\n"},
    };
    std::string list;
    int k = 0;
    // Writes one document under a numbered name, so a hostile name never becomes a real path, and
    // adds its line to the list for the Python check. The list holds the unescaped clip name,
    // which leaves Python to work out the replacements by itself.
    auto emit = [&](const std::string& file, bool indent) {
        MpegDescrImpl d = goldenDescription();
        d.fileName = file;
        const std::string path = dir / ("n" + std::to_string(k++) + ".xml");
        writeText(path, document(d, indent));
        list += path + "\t" + hex(QKZ_ClipListWriter::clipName(file)) + "\n";
        return path;
    };
    for (const Named& n : fixed) {
        // The counter alternates indented and flat documents. It is read for the argument before
        // the call increments it.
        const std::string path = emit(n.file, k % 2 == 0);
        EXPECT_EQ(xmllintComplaint(path), "") << n.file;
        // The helper strips only the one line end that xmllint adds, so the name that ends in a
        // line feed keeps its own.
        EXPECT_EQ(xpath(path, "string(//clip/@name)"), n.clip) << n.file;
    }
    // Seeded random names: bytes 1-255 without '/', half of them built from pieces that are
    // valid UTF-8 sequences, raw surrogates, noncharacters and stray bytes.
    std::mt19937 rng(4711);
    // The engine's sequence is fixed by the C++ standard and no library distribution is used, so
    // the same 500 names come up on each run and a failure can be repeated.
    std::vector<std::string> paths;
    for (int i = 0; i < 500; ++i) {
        std::string name;
        const int length = 1 + int(rng() % 24);
        for (int j = 0; j < length; ++j) {
            if (i % 2 == 0) {
                char c;
                // The range starts at 1 because a file name cannot hold a NUL, and a slash is
                // drawn again because it would cut off all that came before it.
                do c = char(1 + rng() % 255); while (c == '/');
                name += c;
                continue;
            }
            const uint32_t pick = rng() % 6;
            // Picks 0 to 3 cover the code points of one-, two-, three- and four-byte sequences,
            // pick 4 gives U+FFFE or U+FFFF, and pick 5 gives a surrogate from 0xD800 to 0xDFFF.
            // The range of pick 2 takes in surrogates as well.
            const uint32_t cp = pick == 0   ? 1 + rng() % 0x7F
                                : pick == 1 ? 0x80 + rng() % 0x780
                                : pick == 2 ? 0x800 + rng() % 0xF800
                                : pick == 3 ? 0x10000 + rng() % 0x100000
                                : pick == 4 ? 0xFFFE + rng() % 2
                                            : 0xD800 + rng() % 0x800;
            // Skipping the slash leaves the name a piece shorter, and it may even end up empty
            // before the extension is added.
            if (cp == '/') continue;
            if (cp < 0x80) {
                name += char(cp);
            } else if (cp < 0x800) {
                // Shifts bind tighter than "|", so the lead byte is 0xC0 joined with the top bits:
                // 0xE9 becomes C3 A9.
                name += char(0xC0 | cp >> 6), name += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                // 0x20AC becomes E2 82 AC. Surrogates are encoded in the same way without a check,
                // so 0xD800 becomes ED A0 80, which a decoder must reject.
                name += char(0xE0 | cp >> 12), name += char(0x80 | (cp >> 6 & 0x3F)), name += char(0x80 | (cp & 0x3F));
            } else {
                // 0x1F3AC becomes F0 9F 8E AC, with six bits in each byte after the lead.
                name += char(0xF0 | cp >> 18), name += char(0x80 | (cp >> 12 & 0x3F));
                name += char(0x80 | (cp >> 6 & 0x3F)), name += char(0x80 | (cp & 0x3F));
            }
            // The range runs to 0xFF, so it also yields lead bytes, whose sequence the next piece
            // may cut short.
            if (rng() % 8 == 0) name += char(0x80 + rng() % 0x80);  // a stray continuation byte
        }
        // The added extension is the part that the clip name drops, so dots drawn at random stay
        // in the name.
        paths.push_back(emit(name + ".ts", i % 3 == 0));
    }
    std::string all;
    // One xmllint run takes all the random documents, which saves starting 500 processes.
    for (const std::string& p : paths) all += " " + shellWord(p);
    int status = 0;
    // xmllint prints nothing for well-formed input, so any complaint appears in the failure
    // message itself.
    EXPECT_EQ(run("xmllint --noout" + all + " 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    // The list is complete only now, after the last document was written; it holds the fixed names
    // as well as the random ones.
    writeText(dir / "names.tsv", list);
    writeText(dir / "check.py", kNameCheck);
    // The number printed is the count of mismatches, not of documents. Python's error output is
    // joined in, so a script that breaks off fails the comparison too.
    EXPECT_EQ(run("python3 " + shellWord(dir / "check.py") + " " + shellWord(dir / "names.tsv") + " 2>&1"), "checked 0\n");
}

}  // namespace
