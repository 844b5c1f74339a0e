// Reading list files: the line reader, the words of a line, the three file versions and the
// adding of read entries.
#include "edit/edl/EDL.h"

#include "kernel/ErrorStack.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxInput = size_t(64) << 20;
constexpr size_t kQuotedLineLength = 200;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return i == a.size() && !b[i];
}

std::string trim(const std::string& text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && isBlank(text[a])) ++a;
    while (b > a && isBlank(text[b - 1])) --b;
    return text.substr(a, b - a);
}

bool blankOnly(const std::string& text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

std::string skipBlanks(const std::string& text) {
    size_t a = 0;
    while (a < text.size() && isBlank(text[a])) ++a;
    return text.substr(a);
}

// Lists made on Windows separate folders with '\'; on Linux a name reads with '/'.
std::string slashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

// The leading digits of a text as the C library's atoi reads them (blanks, a sign), saturated
// at the int range.
int leadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (isBlank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = int64_t(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

// An integer word: optional sign, at least one digit, trailing text ignored ("%d").
bool scanInt(const std::string& text, size_t& pos, int& value) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    size_t i = pos;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = leadingInt(std::string_view(text).substr(pos));
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    pos = i;
    return true;
}

// A decimal number as the C library reads one: blanks, an optional sign, then the longest
// number; false when nothing converts.
bool scanDouble(const std::string& text, double& value) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i < text.size() && text[i] == '-') return false;
    const auto r = std::from_chars(text.data() + i, text.data() + text.size(), value, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        value = HUGE_VAL;
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (negative) value = -value;
    return true;
}

// The line as the bad-line record quotes it: control characters as '?', cut after 200 bytes
// at a character boundary.
std::string quoteLine(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (char c : line) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    if (out.size() > kQuotedLineLength) {
        size_t cut = kQuotedLineLength;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out = out.substr(0, cut) + "...";
    }
    return out;
}

bool keyHas(const std::string& key, const char* capitals, const char* smalls) {
    return key.find(capitals) != std::string::npos || key.find(smalls) != std::string::npos;
}

// "# KEY=%s" as the C library's formatted input reads it: '#', any white space, the key, '=',
// then one word after any white space.
bool matchHeaderPattern(const std::string& line, const char* key, std::string& word) {
    size_t i = 0;
    if (i >= line.size() || line[i] != '#') return false;
    ++i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    for (const char* k = key; *k; ++k, ++i)
        if (i >= line.size() || line[i] != *k) return false;
    if (i >= line.size() || line[i] != '=') return false;
    ++i;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j == i) return false;
    word = line.substr(i, j - i);
    return true;
}

}  // namespace

// ------------------------------------------------------------------------------ line reader

QKZ_EDLLineReader::QKZ_EDLLineReader(std::string textValue) : text(std::move(textValue)) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
    pos = start;
}

bool QKZ_EDLLineReader::next(std::string& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    const size_t stop = end == std::string::npos ? text.size() : end;
    size_t length = stop - pos;
    if (length > 0 && text[pos + length - 1] == '\r') --length;
    tooLong = length > kMaxLineLength;
    line.assign(text, pos, tooLong ? 0 : length);
    lastStart = pos;
    lastLength = length;
    pos = end == std::string::npos ? text.size() : end + 1;
    ++number;
    return true;
}

std::string QKZ_EDLLineReader::lastLineHead(size_t bytes) const {
    return text.substr(lastStart, std::min(bytes, lastLength));
}

std::string_view QKZ_EDLLineReader::lastLine() const {
    if (tooLong) return {};
    return std::string_view(text).substr(lastStart, lastLength);
}

int QKZ_EDLLineReader::peek() const {
    return pos < text.size() ? static_cast<unsigned char>(text[pos]) : -1;
}

void QKZ_EDLLineReader::rewind() {
    pos = start;
    number = 0;
    tooLong = false;
}

int QKZ_EDLLineReader::firstCharacter() const {
    return start < text.size() ? static_cast<unsigned char>(text[start]) : -1;
}

// ------------------------------------------------------------------------------------ words

namespace {

std::string_view skipBlanksView(std::string_view text) {
    size_t a = 0;
    while (a < text.size() && isBlank(text[a])) ++a;
    return text.substr(a);
}

int editModeOf(std::string_view word) {
    const std::string_view w = skipBlanksView(word);
    if (equalsNoCase(w, "va") || equalsNoCase(w, "b")) return QKZ_EDIT_VA;
    if (equalsNoCase(w, "v")) return QKZ_EDIT_V;
    if (equalsNoCase(w, "a")) return QKZ_EDIT_A;
    return QKZ_EDIT_NONE;
}

int transitionTypeOf(std::string_view word) {
    const std::string_view w = skipBlanksView(word);
    if (w.empty()) return -1;
    switch (lower(w[0])) {
        case 'c': return QKZ_TRANSITION_CUT;
        case 'd': return QKZ_TRANSITION_DISSOLVE;
        case 'e': return QKZ_TRANSITION_EFFECT;
        case 'w': return QKZ_TRANSITION_WIPE;
        case 'k': return QKZ_TRANSITION_KEY;
        default: break;
    }
    if (equalsNoCase(w, "fi") || equalsNoCase(w, "fade_in")) return QKZ_TRANSITION_FADE_IN;
    if (equalsNoCase(w, "fo") || equalsNoCase(w, "fade_out")) return QKZ_TRANSITION_FADE_OUT;
    return -1;
}

// The first blank or tab of text at or after from, else its end. Names are long and words
// are scanned on every line: eight bytes are looked at a time.
size_t findBlank(const std::string& text, size_t from) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHighs = 0x8080808080808080ull;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            const uint64_t a = v ^ (kOnes * ' ');
            const uint64_t b = v ^ (kOnes * '\t');
            // The lowest flagged byte is the first that equals one of the two exactly.
            const uint64_t hit = ((a - kOnes) & ~a & kHighs) | ((b - kOnes) & ~b & kHighs);
            if (hit) return i + size_t(std::countr_zero(hit) >> 3);
        }
    }
    while (i < n && !isBlank(p[i])) ++i;
    return i;
}

// The next word of line from pos on, as QKZ_EDL::nextWord takes it off the front: pos moves
// past the word and the one separator or closing quote after it, or to the end.
int takeWord(const std::string& line, size_t& pos, std::string& word) {
    size_t i = pos;
    while (i < line.size() && isBlank(line[i])) ++i;
    word.clear();
    if (i >= line.size()) {
        pos = line.size();
        return 0;
    }
    // Appended to the emptied word, which keeps its buffer from line to line.
    size_t end;
    if (line[i] == '"') {
        end = line.find('"', i + 1);
        word.append(line, i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    } else {
        end = findBlank(line, i);
        word.append(line.data() + i, end - i);
    }
    pos = end == std::string::npos || end >= line.size() ? line.size() : end + 1;
    return static_cast<int>(word.size());
}

}  // namespace

int editModeFromText(const std::string& word) { return editModeOf(word); }

int transitionTypeFromText(const std::string& word) { return transitionTypeOf(word); }

int overlayPositionFromText(const std::string& word) {
    const std::string w = skipBlanks(word);
    const char first = w.empty() ? 0 : lower(w[0]);
    const char second = w.size() > 1 ? lower(w[1]) : 0;
    switch (first) {
        case 'n': return second == 'e' ? QKZ_OVERLAY_NE : second == 'w' ? QKZ_OVERLAY_NW : QKZ_OVERLAY_N;
        case 's': return second == 'e' ? QKZ_OVERLAY_SE : second == 'w' ? QKZ_OVERLAY_SW : QKZ_OVERLAY_S;
        case 'e': return QKZ_OVERLAY_E;
        case 'w': return QKZ_OVERLAY_W;
        case 'c': return QKZ_OVERLAY_CENTER;
        default: return QKZ_OVERLAY_NW;
    }
}

int accuracyFromText(const std::string& word) {
    const std::string w = trim(word);
    if (equalsNoCase(w, "frame accurate") || equalsNoCase(w, "frame")) return QKZ_EDL::kFrameAccurate;
    if (equalsNoCase(w, "gop accurate") || equalsNoCase(w, "gop")) return QKZ_EDL::kGOPAccurate;
    return 0;
}

bool splitKeyValue(const std::string& line, std::string& key, std::string& value) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string k = line.substr(0, eq);
    if (!k.empty() && k[0] == '#') k.erase(0, 1);
    k = trim(k);
    const std::string v = trim(line.substr(eq + 1));
    if (k.empty() || v.empty()) return false;
    key = k;
    value = v;
    return true;
}

int QKZ_EDL::nextWord(std::string& word, std::string& line) {
    size_t pos = 0;
    const int length = takeWord(line, pos, word);
    // Taken off in place: the line keeps its buffer for the words that follow.
    if (pos >= line.size())
        line.clear();
    else
        line.erase(0, pos);
    return length;
}

int QKZ_EDL::nextWordOrRest(std::string& word, std::string& line) {
    const std::string rest = skipBlanks(line);
    if (!rest.empty() && rest[0] == '"') return nextWord(word, line);
    word = trim(rest);
    line.clear();
    return static_cast<int>(word.size());
}

bool QKZ_EDL::parseEDLEntry(std::string& line, QKZ_EDLLineReader& reader, std::string& fileName, int& mode,
                            int& type, int& effectCode, int& duration, std::string& srcIn, std::string& srcOut,
                            std::string& recIn, std::string& recOut) {
    auto fail = [](const std::string& message) {
        QKZ_PUSH_ERROR(message, "EDL", "parseEDLEntry");
        return false;
    };
    // The words are read by position; the line loses what was read only on the way out.
    size_t pos = 0;
    struct Consume {
        std::string& line;
        size_t& pos;
        ~Consume() {
            if (pos >= line.size())
                line.clear();
            else
                line.erase(0, pos);
        }
    } consume{line, pos};
    if (takeWord(line, pos, fileName) == 0) return false;
    std::string modeWord;
    std::string typeWord;
    bool ownLines = false;
    if (takeWord(line, pos, modeWord) > 0) {
        if (takeWord(line, pos, typeWord) == 0) return fail("Transition type is missing from the EDL.");
    } else {
        ownLines = true;
        if (!reader.next(modeWord) || !reader.next(typeWord)) return false;
        modeWord = trim(modeWord);
        typeWord = trim(typeWord);
    }
    mode = editModeOf(modeWord);
    if (mode == QKZ_EDIT_NONE) return fail("Unknown Edit Mode: " + modeWord);
    type = transitionTypeOf(typeWord);
    if (type < 0) return fail("Unknown Transition type: " + typeWord);
    if (type == QKZ_TRANSITION_WIPE || (!ownLines && type == QKZ_TRANSITION_EFFECT))
        effectCode = leadingInt(skipBlanksView(typeWord).substr(1));
    if (type == QKZ_TRANSITION_DISSOLVE || type == QKZ_TRANSITION_WIPE) {
        std::string word;
        if (ownLines) {
            if (!reader.next(word)) return fail("Transition duration is missing from the EDL.");
            word = trim(word);
        } else {
            takeWord(line, pos, word);
        }
        if (word.empty()) return fail("Transition duration is missing from the EDL.");
        duration = leadingInt(word);
    }
    if (ownLines) return true;
    if (takeWord(line, pos, srcIn) == 0 || takeWord(line, pos, srcOut) == 0) return true;
    if (takeWord(line, pos, recIn) > 0) takeWord(line, pos, recOut);
    return true;
}

bool QKZ_EDL::parseOverlay(const std::string& value, std::string& fileName, QKZ_OverlayInfo& info) {
    std::string line = value;
    std::string name;
    std::string position;
    std::string transparency;
    if (nextWord(name, line) == 0 || nextWord(position, line) == 0 || nextWord(transparency, line) == 0) return false;
    double t = 0.0;
    if (!scanDouble(transparency, t) || std::isnan(t)) return false;
    const auto alias = aliases.find(name);
    fileName = alias != aliases.end() ? alias->second : slashes(name);
    info = QKZ_OverlayInfo();
    info.position = overlayPositionFromText(position);
    info.transparency = float(t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t);
    int rgb[3];
    int n = 0;
    std::string word;
    while (n < 3 && nextWord(word, line) > 0) {
        size_t p = 0;
        if (!scanInt(word, p, rgb[n])) break;
        rgb[n] = rgb[n] < 0 ? 0 : rgb[n] > 255 ? 255 : rgb[n];
        ++n;
    }
    if (n == 3) info.setColourFromRGB(rgb[0], rgb[1], rgb[2]);
    return true;
}

// ---------------------------------------------------------------------------------- reading

// The state of one reading: the line reader, the pending comment and overlays, the current
// rate and the entry a transition's second line pairs with.
class QKZ_EDLFileReader {
public:
    QKZ_EDLFileReader(QKZ_EDL& list, QKZ_EDLLineReader& lines) : edl(list), reader(lines) {}

    bool loadVer2();
    bool loadVer3();
    bool loadVer1();
    // "3.0.0", "2.1.1", "2.2.0", or empty for none.
    std::string readHeader();

private:
    // After the records of a line that was skipped or refused, or whose entry pushed records:
    // "EDL line N: <line>". Leaves the stack's depth in knownDepth.
    void reportLine(int depth, int number, std::string_view line, const char* op);
    // The error stack's depth before a line of the entry section: what the last reportLine
    // left, since every line that can push records ends with one; asked afresh otherwise.
    int lineDepth() {
        if (knownDepth < 0) knownDepth = qkzErrors().size();
        return knownDepth;
    }
    // A frame-rate value; false when it contradicts an earlier one.
    bool takeRate(const std::string& value);
    // Takes the line's words off `line`.
    void entryLine(std::string& line);
    void secondLine(const std::string& fileName, const std::string& alias, int mode, int type, int effectCode,
                    int duration, const std::string& in2, const std::string& out2, const std::string& recIn,
                    const std::string& recOut);
    void addComment(const std::string& line) {
        if (!comment.empty()) comment += "\n";
        comment += line;
    }
    // The file the line's name stands for, its backslashes read as slashes: the name itself
    // (changed in place) or lineFile; lineAlias is the name when it is an alias, else empty.
    const std::string& resolveLineName() {
        const auto it = edl.aliases.find(lineName);
        std::string* fileName = &lineName;
        if (it == edl.aliases.end()) {
            lineAlias.clear();
        } else {
            lineFile = it->second;
            lineAlias = lineName;
            fileName = &lineFile;
        }
        for (char& c : *fileName)
            if (c == '\\') c = '/';
        return *fileName;
    }
    // Called before an entry is added: when the list's vector is full, room for as many more
    // entries as the unread text holds at the rate of the text read so far (an eighth more,
    // and no more than one for every 16 bytes left), so that a long list's vector grows once
    // instead of moving its entries at every doubling into memory that is new each time.
    // Short lists and a poor guess grow as before.
    void makeRoom() {
        std::vector<qkz_edl::EntryPool::Ptr>& entries = edl.entries;
        const size_t n = entries.size();
        if (n < kRoomAfter || n < entries.capacity() || reader.bytesRead() == 0) return;
        const double guess = double(n) * double(reader.bytesLeft()) / double(reader.bytesRead()) * 1.125;
        const size_t more = std::min(size_t(guess) + 1, reader.bytesLeft() / 16);
        entries.reserve(n + std::max(n, more));
    }
    static constexpr size_t kRoomAfter = 32;

    QKZ_EDL& edl;
    QKZ_EDLLineReader& reader;
    std::string comment;
    QKZ_TCFrameRate rate;
    bool overlayPending[3] = {false, false, false};
    std::string overlayName[3];
    QKZ_OverlayInfo overlayInfo[3];
    int lastSerial = -1;
    // The words of an entry line, kept from line to line so that their buffers are reused.
    std::string lineName;
    std::string lineAlias;
    std::string lineFile;
    std::string lineTexts[4];
    int knownDepth = -1;
};

void QKZ_EDLFileReader::reportLine(int depth, int number, std::string_view line, const char* op) {
    const int now = qkzErrors().size();
    knownDepth = now;
    if (now <= depth) return;
    qkzErrors().push(QKZ_ErrorRecord("EDL line " + std::to_string(number) + ": " + quoteLine(line), "", "EDL", op, 0, ""));
    knownDepth = now + 1;
}

bool QKZ_EDLFileReader::loadVer2() {
    // An empty file is no version-2 list (it has no type); the version-1.0 reader takes it.
    edl.deleteEntries();
    std::string type;
    std::string version;
    std::string line;
    while (reader.peek() == '#' && reader.next(line)) {
        if (type.empty() && matchHeaderPattern(line, "TYPE", type)) continue;
        if (version.empty()) matchHeaderPattern(line, "VERSION", version);
    }
    auto fail = [](const std::string& message) {
        QKZ_PUSH_ERROR(message, "EDL", "loadVer2");
        return false;
    };
    if (type.empty()) return fail("EDL file header does not contain a type field");
    if (type != "EDL" && type != "edl") return fail("EDL file header has invalid type: " + type + ", should be EDL");
    if (version.empty()) return fail("EDL file header does not contain a version number");
    if (version[0] != '2') return fail("EDL file header has invalid version: " + version + ", should be 3.0.0");
    const bool oneWordNames = version.size() > 2 && version[2] == '2';

    std::string pending;
    while (reader.next(line)) {
        const int number = reader.lineNumber();
        // A view into the reader's text: it stays as the line was while the words are taken.
        const std::string_view original = reader.lastLine();
        const int depth = qkzErrors().size();
        if (reader.lastTooLong()) {
            QKZ_PUSH_ERROR("Line is longer than 65536 bytes.", "EDL", "loadVer2");
            reportLine(depth, number, reader.lastLineHead(kQuotedLineLength + 1), "loadVer2");
            continue;
        }
        if (!line.empty() && line[0] == '#') {
            if (!pending.empty()) pending += "\n";
            pending += line;
            continue;
        }
        std::string name;
        if ((oneWordNames ? QKZ_EDL::nextWord(name, line) : QKZ_EDL::nextWordOrRest(name, line)) == 0) continue;
        name = slashes(name);
        std::string times[4];
        if (QKZ_EDL::nextWord(times[0], line) > 0) {
            if (QKZ_EDL::nextWord(times[1], line) == 0) {
                QKZ_PUSH_ERROR("SRC OUT time is missing from the EDL.", "EDL", "loadVer2");
                reportLine(depth, number, original, "loadVer2");
                return true;
            }
        } else {
            int got = 0;
            std::string t;
            while (got < 4 && reader.next(t)) {
                if (!t.empty() && t[0] == '#') continue;
                times[got++] = trim(t);
            }
            if (got < 4) return true;
        }
        const QKZ_FileInfo& facts = getFileInfo(name);
        QKZ_CutEntry entry(name, times[0], times[1], &facts, nullptr);
        if (!pending.empty()) {
            entry.appendCommentRaw(pending);
            pending.clear();
        }
        if (edl.entries.empty()) edl.recordStart = entry.recIn;
        makeRoom();
        edl.add(entry);
        reportLine(depth, number, original, "loadVer2");
    }
    return true;
}

std::string QKZ_EDLFileReader::readHeader() {
    std::string type;
    std::string version;
    std::string line;
    while (reader.peek() == '#' && (type.empty() || version.empty()) && reader.next(line)) {
        std::string key;
        std::string value;
        if (!splitKeyValue(line, key, value)) continue;
        if (keyHas(key, "TYPE", "type")) {
            if (value.find("EDL") == std::string::npos && value.find("edl") == std::string::npos) return "";
            type = value;
        } else if (keyHas(key, "VERSION", "version")) {
            version = value;
        }
    }
    if (type.empty() || version.empty()) return "";
    if (version == "3.0.0" || version == "2.1.1" || version == "2.2.0") return version;
    if (version[0] == '3') return "3.0.0";
    if (version[0] == '2') return version;
    return "";
}

bool QKZ_EDLFileReader::takeRate(const std::string& value) {
    QKZ_TCFrameRate next;
    next.parse(value);
    if (rate.kind != 1) {
        rate = next;
        return true;
    }
    if (next.rate != rate.rate || next.dropFrame != rate.dropFrame) {
        QKZ_PUSH_ERROR("EDL file contains two TCC Frame Rate lines and they are different", "EDL", "loadVer3");
        return false;
    }
    return true;
}

bool QKZ_EDLFileReader::loadVer3() {
    edl.editMode = QKZ_EDL::kFrameAccurate;
    rate = QKZ_TCFrameRate();
    lastSerial = -1;
    edl.deleteEntries();
    edl.aliases.clear();
    edl.aliasesOfName.clear();
    edl.aliasMade.clear();
    edl.forgetRecentAliases();
    edl.nextAliasNumber.clear();
    const std::string version = readHeader();
    if (version.empty()) return false;
    if (version[0] == '2') {
        QKZ_PUSH_ERROR("EDL file header has invalid version: " + version + ", should be 3.0.0", "EDL", "loadVer3");
        return false;
    }
    std::string line;
    while (reader.peek() == '#' && reader.next(line)) {
        std::string key;
        std::string value;
        if (!splitKeyValue(line, key, value)) continue;
        if (keyHas(key, "TCC FRAME RATE", "tcc frame rate")) {
            if (!takeRate(value)) return false;
        } else if (keyHas(key, "EDIT MODE", "edit mode")) {
            edl.editMode = accuracyFromText(value);
        } else if (keyHas(key, "EDIT OVERLAY", "edit overlay")) {
            std::cerr << "overlay detected: " << value << "\n";
        } else if (keyHas(key, "EDL OVERLAY", "edl overlay")) {
            std::string name;
            QKZ_OverlayInfo info;
            if (!edl.parseOverlay(value, name, info)) {
                QKZ_PUSH_ERROR("ERROR parsing EDL Overlay tag", "EDL", "loadVer3");
                return false;
            }
            edl.setListOverlay(name, info);
        } else {
            edl.addAlias(key, slashes(value));
        }
    }
    knownDepth = -1;
    while (reader.next(line)) {
        const int number = reader.lineNumber();
        // A view into the reader's text: it stays as the line was while the words are taken.
        const std::string_view original = reader.lastLine();
        const int depth = lineDepth();
        if (reader.lastTooLong()) {
            QKZ_PUSH_ERROR("Line is longer than 65536 bytes.", "EDL", "loadVer3");
            reportLine(depth, number, reader.lastLineHead(kQuotedLineLength + 1), "loadVer3");
            continue;
        }
        std::string key;
        std::string value;
        bool overlayLine = false;
        if (splitKeyValue(line, key, value)) {
            if (keyHas(key, "TCC FRAME RATE", "tcc frame rate")) {
                if (!takeRate(value)) return false;
            } else if (keyHas(key, "EDIT OVERLAY", "edit overlay")) {
                overlayLine = true;
                const int which = key.find('1') != std::string::npos ? 1 : key.find('2') != std::string::npos ? 2 : 0;
                if (edl.parseOverlay(value, overlayName[which], overlayInfo[which])) {
                    overlayPending[which] = true;
                } else {
                    QKZ_PUSH_ERROR("ERROR parsing OVERLAY tag", "EDL", "loadVer3");
                    reportLine(depth, number, original, "loadVer3");
                    continue;
                }
            } else {
                edl.addAlias(key, slashes(value));
                if (line[0] != '#')
                    qkzWarnings().push("EDL line " + std::to_string(number) + " defines an alias, not an entry: " +
                                       quoteLine(original));
                continue;
            }
        }
        if (!line.empty() && line[0] == '#') {
            // An entry writes its own overlay lines: kept in the comment, they would repeat.
            if (!overlayLine) addComment(line);
            continue;
        }
        if (blankOnly(line)) continue;
        entryLine(line);
        reportLine(depth, number, original, "loadVer3");
    }
    return true;
}

void QKZ_EDLFileReader::entryLine(std::string& line) {
    int mode = 0;
    int type = -1;
    int effectCode = 0;
    int duration = 0;
    std::string* texts = lineTexts;
    for (int i = 0; i < 4; ++i) texts[i].clear();
    if (!QKZ_EDL::parseEDLEntry(line, reader, lineName, mode, type, effectCode, duration, texts[0], texts[1],
                                texts[2], texts[3]))
        return;
    const std::string& alias = lineAlias;
    const std::string& fileName = resolveLineName();
    if (type == QKZ_TRANSITION_DISSOLVE || type == QKZ_TRANSITION_WIPE) {
        secondLine(fileName, alias, mode, type, effectCode, duration, texts[0], texts[1], texts[2], texts[3]);
        return;
    }
    const QKZ_FileInfo& facts = getFileInfo(fileName);
    qkz_edl::EntryPool::Ptr entry;
    if (type == QKZ_TRANSITION_CUT) {
        entry = edl.pool.make<QKZ_CutEntry>(fileName, mode, texts[0], texts[1], texts[2], texts[3], &facts, &rate);
    } else {
        entry = edl.pool.make<QKZ_EDLEntry>(fileName, mode, type, effectCode, duration, texts[0], texts[1], texts[2],
                                            texts[3], &facts, &rate);
    }
    entry->fileName = alias;
    if (!comment.empty()) {
        entry->appendCommentRaw(comment);
        comment.clear();
    }
    if (overlayPending[0]) {
        entry->setOverlay(overlayName[0], overlayInfo[0]);
        overlayPending[0] = false;
    }
    if (edl.entries.empty()) edl.recordStart = entry->recIn;
    lastSerial = entry->serial;
    makeRoom();
    edl.addLoaded(std::move(entry));
}

void QKZ_EDLFileReader::secondLine(const std::string& fileName, const std::string& alias, int mode, int type,
                                   int effectCode, int duration, const std::string& in2, const std::string& out2,
                                   const std::string& recIn, const std::string& recOut) {
    if (edl.entries.empty()) {
        QKZ_PUSH_ERROR("Invalid two line EDL Entry - must have a previous line", "EDL", "loadVer3");
        return;
    }
    // The first line is normally the newest entry.
    QKZ_EDLEntry* first = edl.entries.back()->serial == lastSerial ? edl.entries.back().get()
                                                                   : edl.findEntryBySerial(lastSerial);
    if (!first) {
        QKZ_PUSH_ERROR("Invalid two line EDL Entry - must have a previous line", "EDL", "loadVer3");
        return;
    }
    if (first->mode != mode)
        qkzErrors().push(std::string("Invalid two line EDL Entry - both lines must have the same mode.  Modes are ") +
                         editModeCode(first->mode) + ", " + editModeCode(mode));
    if (first->transitionType != QKZ_TRANSITION_CUT)
        qkzErrors().push(std::string("Invalid two line EDL Entry - first line must have transition type  CUT, has type ") +
                         transitionTypeName(first->transitionType));
    const QKZ_FileInfo& facts2 = getFileInfo(fileName);
    // The first file by its given name: for a numbered still sequence the resolved name is
    // its first image alone.
    qkz_edl::EntryPool::Ptr made =
        edl.pool.make<QKZ_TransitionEntry>(mode, type, effectCode, duration, first->facts->givenName, first->srcInText,
                                           fileName, in2, out2, recIn, recOut, first->facts.get(), &facts2, &rate);
    QKZ_TransitionEntry& transition = static_cast<QKZ_TransitionEntry&>(*made);
    if (!first->comment.empty()) transition.appendCommentRaw(first->comment);
    if (!comment.empty()) {
        transition.appendComment(comment);
        comment.clear();
    }
    if (overlayPending[1]) transition.setOverlay1(overlayName[1], overlayInfo[1]);
    if (overlayPending[2]) transition.setOverlay2(overlayName[2], overlayInfo[2]);
    if (!overlayPending[1] && !overlayPending[2] && first->hasOverlay)
        transition.setOverlay(first->overlayFileName, first->overlay);
    overlayPending[0] = overlayPending[1] = overlayPending[2] = false;
    transition.fileName = first->fileName;
    transition.fileName2 = alias;
    if (edl.entries.back()->serial == lastSerial) {
        edl.entries.pop_back();
        edl.markPending();
    } else {
        edl.removeEntryBySerial(lastSerial);
        edl.resolvedUpTo = 0;
    }
    lastSerial = transition.serial;
    if (edl.entries.empty()) edl.recordStart = transition.recIn;
    makeRoom();
    edl.addLoaded(std::move(made));
}

bool QKZ_EDLFileReader::loadVer1() {
    if (reader.atEnd()) return true;
    edl.deleteEntries();
    std::string line;
    while (reader.next(line)) {
        const int number = reader.lineNumber();
        const int depth = qkzErrors().size();
        if (reader.lastTooLong()) {
            QKZ_PUSH_ERROR("Line is longer than 65536 bytes.", "EDL", "loadVer1");
            reportLine(depth, number, reader.lastLineHead(kQuotedLineLength + 1), "loadVer1");
            return false;
        }
        if (blankOnly(line)) continue;
        std::string name;
        size_t pos = 0;
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos < line.size() && line[pos] == '"') {
            const size_t close = line.find('"', pos + 1);
            if (close != std::string::npos) {
                name = line.substr(pos + 1, close - pos - 1);
                pos = close + 1;
            }
        } else {
            const size_t start = pos;
            while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            name = line.substr(start, pos - start);
        }
        int in = 0;
        int out = 0;
        if (name.empty() || !scanInt(line, pos, in) || !scanInt(line, pos, out)) {
            QKZ_PUSH_ERROR("Expected a file name and two frame numbers.", "EDL", "loadVer1");
            reportLine(depth, number, line, "loadVer1");
            return false;
        }
        name = slashes(name);
        const QKZ_FileInfo& facts = getFileInfo(name);
        QKZ_CutEntry entry(name, std::to_string(in), std::to_string(out), &facts, nullptr);
        if (edl.entries.empty()) edl.recordStart = entry.recIn;
        makeRoom();
        edl.add(entry);
        reportLine(depth, number, line, "loadVer1");
    }
    return !edl.entries.empty();
}

// -------------------------------------------------------------------------------- the list

void QKZ_EDL::addLoaded(qkz_edl::EntryPool::Ptr entry) {
    if (entry->hasRecordTimes && entry->timesResolved) {
        float rate = outputFrameRate;
        bool drop = outputDropFrame;
        if (entry->tcFrameRate.kind == 1) {
            rate = entry->tcFrameRate.rate;
            drop = entry->tcFrameRate.dropFrame;
        } else if (entry->facts->isMpeg() && static_cast<const QKZ_MpegFileInfo&>(*entry->facts).hasVideo) {
            const auto& f = static_cast<const QKZ_MpegFileInfo&>(*entry->facts);
            rate = f.videoInfo.frameRate;
            drop = f.dropFrame;
        }
        // The rate in use is carried from the last video file before the entry. Entries
        // before resolvedUpTo were resolved by an earlier call and stay so; the video files
        // among them are remembered, so that only the entries added since are walked.
        resolvedUpTo = std::min(resolvedUpTo, entries.size());
        while (!resolvedVideo.empty() && resolvedVideo.back().index >= resolvedUpTo) resolvedVideo.pop_back();
        if (!resolvedVideo.empty()) {
            rate = resolvedVideo.back().rate;
            drop = resolvedVideo.back().dropFrame;
        }
        for (size_t i = resolvedUpTo; i < entries.size(); ++i) {
            QKZ_EDLEntry& e = *entries[i];
            if (e.facts->isMpeg() && static_cast<const QKZ_MpegFileInfo&>(*e.facts).hasVideo) {
                const auto& f = static_cast<const QKZ_MpegFileInfo&>(*e.facts);
                rate = f.videoInfo.frameRate;
                drop = f.dropFrame;
                resolvedVideo.push_back(ResolvedVideo{i, rate, drop});
            }
            if (e.isValid() && !e.timesResolved) e.setTCFrameRate(qkz_edl::knownRate(rate, drop));
        }
        resolvedUpTo = entries.size();
    }
    // The reader's own entry is taken as it is; add would clone it and its facts.
    registerAliases(*entry);
    if (tcc.kind == 0 && entry->tcFrameRate.kind == 1) tcc = entry->tcFrameRate;
    markPending();
    entries.push_back(std::move(entry));
}

bool QKZ_EDL::load(std::istream& in) {
    const int depth = qkzErrors().size();
    std::string text;
    {
        // A file tells its length: the text then grows in one buffer, without being copied as
        // it doubles. A pipe does not, and its seek fails without harm.
        const std::streampos start = in.tellg();
        if (start != std::streampos(-1)) {
            in.seekg(0, std::ios::end);
            const std::streampos end = in.tellg();
            if (end != std::streampos(-1) && end > start)
                text.reserve(std::min(size_t(end - start), kMaxInput) + 1);
            in.clear();
            in.seekg(start);
            in.clear();
        }
        std::vector<char> buffer(size_t(1) << 16);
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            text.append(buffer.data(), size_t(in.gcount()));
            if (text.size() > kMaxInput) {
                QKZ_PUSH_ERROR_DETAIL("Error loading EDL", "EDL file is larger than 67108864 bytes.", "EDL", "load");
                return false;
            }
        }
    }
    QKZ_EDLLineReader reader(std::move(text));
    QKZ_EDLFileReader file(*this, reader);
    resolvedUpTo = 0;
    std::string detail;
    auto collect = [&]() {
        QKZ_ErrorRecord record;
        while (!qkzErrors().sizeAtMost(depth)) detail += "\n" + qkzErrors().pop(record).message;
    };
    bool ok = file.loadVer2();
    if (!ok) {
        collect();
        reader.rewind();
        ok = file.loadVer3();
        if (!ok) {
            collect();
            // No version-1.0 list starts with a header line; a list that does failed above.
            if (reader.firstCharacter() != '#') {
                reader.rewind();
                ok = file.loadVer1();
            }
            if (!ok) {
                QKZ_PUSH_ERROR_DETAIL("Error loading EDL", detail, "EDL", "load");
            } else {
                qkzWarnings().push("Converting EDL format version 1.0 to version 3.0.0");
            }
        }
    }
    update();
    return qkzErrors().sizeAtMost(depth);
}
