/*
 * Keeps typed values under text keys, saves them as lines of text, loads them back, and formats
 * single numbers into fixed buffers. Setters wrap a value in a tagged record and pass it to
 * addIfAbsent, which raises the changed flag; write works only while that flag is up and lowers it
 * on success. read rebuilds the map through the text conversions and leaves the flag down, so a
 * freshly loaded set is not written again until a setter runs. The formatting helpers at the end
 * share no state with the sets.
 */
#include "kernel/Properties.h"

#include <cinttypes>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

// Conversions of value texts ignore the process locale: the text form is always C.
locale_t cLocale() {
    // Made on the first call and shared by later ones; it is never freed.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Decimal integer as the C library's text-to-integer conversion reads it (leading blanks,
// optional sign, digits; 0 without digits), clamped to 32 bits.
int32_t textToInt(const std::string& text) {
    // Clamping keeps the sign and the nearest limit: "3000000000" becomes 2147483647, where a bare
    // cast could turn it negative.
    long v = strtol_l(text.c_str(), nullptr, 10, cLocale());
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// strtoll clamps to the 64-bit range on overflow.
int64_t textToInt64(const std::string& text) {
    long long v = strtoll_l(text.c_str(), nullptr, 10, cLocale());
    return static_cast<int64_t>(v);
}

double textToDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod_l leaves end at begin when it finds no number, so "abc" gives 0.0, while "2.5x" gives
    // 2.5 because trailing text is ignored.
    double v = strtod_l(begin, &end, cLocale());
    return end == begin ? 0.0 : v;
}

// General notation with 16 significant digits, as "%.16g" prints in the C locale.
std::string doubleToText(double value) {
    char buffer[64];
    // to_chars adds no terminating zero, so the string's length comes from result.ptr. Sixteen
    // digits do not tell every double apart: 0.1 + 0.2 is written as 0.3.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    return std::string(buffer, result.ptr);
}

std::string int64ToText(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
    return buffer;
}

}  // namespace

QKZ_Property QKZ_Property::fromInt(int32_t value) {
    QKZ_Property p;
    p.type = kInt;
    p.intValue = value;
    return p;
}

QKZ_Property QKZ_Property::fromInt64(int64_t value) {
    QKZ_Property p;
    p.type = kInt64;
    p.int64Value = value;
    return p;
}

QKZ_Property QKZ_Property::fromDouble(double value) {
    QKZ_Property p;
    p.type = kDouble;
    p.doubleValue = value;
    return p;
}

QKZ_Property QKZ_Property::fromString(const std::string& value) {
    QKZ_Property p;
    p.type = kString;
    p.stringValue = value;
    return p;
}

QKZ_Properties::QKZ_Properties(const std::string& name) : name(name) {}

QKZ_Properties::~QKZ_Properties() = default;

bool QKZ_Properties::has(const std::string& key) const { return entries.count(key) != 0; }

// Reads intValue without checking the type: an entry made by setString or setInt64 gives 0 here,
// since fromString and fromInt64 leave that field at its default. The other getters work alike.
int32_t QKZ_Properties::getInt(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? 0 : it->second.intValue;
}

int64_t QKZ_Properties::getInt64(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? 0 : it->second.int64Value;
}

double QKZ_Properties::getDouble(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? 0.0 : it->second.doubleValue;
}

std::string QKZ_Properties::getString(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second.stringValue;
}

void QKZ_Properties::addIfAbsent(const std::string& key, const QKZ_Property& value) {
    changed = true;
    entries.emplace(key, value);  // does nothing when the key is present
}

void QKZ_Properties::setInt(const std::string& key, int32_t value) {
    addIfAbsent(key, QKZ_Property::fromInt(value));
}

void QKZ_Properties::setInt64(const std::string& key, int64_t value) {
    addIfAbsent(key, QKZ_Property::fromInt64(value));
}

void QKZ_Properties::setString(const std::string& key, const std::string& value) {
    addIfAbsent(key, QKZ_Property::fromString(value));
}

void QKZ_Properties::makeEntry(const std::string& key, const QKZ_Property& value) {
    addIfAbsent(key, value);
}

void QKZ_Properties::clear() { entries.clear(); }

void QKZ_Properties::write(std::ostream& out) {
    if (!changed) return;
    out << "# " << name << '\n';
    for (const auto& [key, p] : entries) {
        // The line is built as a string and sent with the unformatted write, so the stream's
        // locale, width and number flags cannot alter it.
        std::string line = key;
        line += '=';
        switch (p.type) {
        case QKZ_Property::kInt:
            line += 'I';
            line += std::to_string(p.intValue);
            break;
        case QKZ_Property::kInt64:
            line += 'L';
            line += int64ToText(p.int64Value);
            break;
        case QKZ_Property::kDouble:
            line += 'D';
            line += doubleToText(p.doubleValue);
            break;
        case QKZ_Property::kString:
            line += 'S';
            line += p.stringValue;
            break;
        default:
            // Continues the loop over the entries, so the key and '=' already put in line are
            // dropped and no partial line goes out.
            continue;  // no text form for this type: it could not be read back
        }
        line += '\n';
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
    }
    out.flush();
    // After a failed write the flag stays up, so a later call writes the whole set again.
    if (out) changed = false;
}

void QKZ_Properties::read(std::istream& in) {
    entries.clear();
    changed = false;

    bool first = true;
    std::string line;
    while (std::getline(in, line)) {
        // A line end written as CR LF counts as one line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            if (!line.empty() && line[0] == '#') {
                // Drops one space after the '#', matching what write puts there: "# abc" and
                // "#abc" both give the name "abc".
                size_t start = (line.size() > 1 && line[1] == ' ') ? 2 : 1;
                name = line.substr(start);
                continue;
            }
        }
        if (!line.empty() && line[0] == '#') continue;
        // The first '=' splits the line, so a string value may hold more of them: "a=Sx=y" gives
        // key "a" and value "x=y".
        size_t eq = line.find('=');
        // A line that ends at its '=' has no type letter and is skipped, which also keeps the
        // index eq + 1 below in range.
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        std::string key = line.substr(0, eq);
        char letter = line[eq + 1];
        // With nothing after the letter, eq + 2 equals the line's size, which substr accepts:
        // "a=S" stores an empty string and "a=I" stores 0.
        std::string value = line.substr(eq + 2);
        QKZ_Property p;
        switch (letter) {
        case 'I':
            p = QKZ_Property::fromInt(textToInt(value));
            break;
        case 'L':
            p = QKZ_Property::fromInt64(textToInt64(value));
            break;
        case 'D':
            p = QKZ_Property::fromDouble(textToDouble(value));
            break;
        case 'S':
            p = QKZ_Property::fromString(value);
            break;
        default:
            continue;
        }
        // Goes to the map directly, because addIfAbsent would raise the changed flag; emplace
        // leaves an earlier entry of the same key alone.
        entries.emplace(std::move(key), std::move(p));
    }
}

namespace {

// The format is the caller's own constant; it must take exactly one argument of the type given.
template <class T>
void formatInto(char (&buffer)[QKZ_FormattedText::kSize], const char* format, T value) {
    // Ends the text first, so a null format gives an empty string.
    buffer[0] = '\0';
    if (!format) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buffer, sizeof buffer, format, value);
#pragma GCC diagnostic pop
    // snprintf returns a negative count on an encoding error, and the buffer's content cannot be
    // relied on then. A count of 128 or more only means the text was cut, and it is still
    // terminated.
    if (n < 0) buffer[0] = '\0';
}

}  // namespace

QKZ_FormattedText formatNumber(const char* format, int value) {
    QKZ_FormattedText t;
    formatInto(t.text_, format, value);
    return t;
}

// The value keeps float precision: 0.1f under "%.10f" prints 0.1000000015, where formatText given
// 0.1 prints 0.1000000000.
QKZ_FormattedText formatDouble(const char* format, float value) {
    QKZ_FormattedText t;
    formatInto(t.text_, format, static_cast<double>(value));
    return t;
}

QKZ_FormattedText formatText(const char* format, double value) {
    QKZ_FormattedText t;
    formatInto(t.text_, format, value);
    return t;
}
