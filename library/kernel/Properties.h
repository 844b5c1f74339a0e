// Named sets of typed values under text keys, with a line-based text form, and the helpers
// that format one number into a fixed 128-byte text.
//
// Text form, one line each, ending with a line feed:
//   # <name>
//   <key>=I<32-bit integer>
//   <key>=L<64-bit integer>
//   <key>=D<double, 16 significant digits>
//   <key>=S<string to the end of the line>
// Entries are written in ascending byte order of their keys. Numbers are written and read in
// the C locale whatever locale the stream or the process has.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>

struct QKZ_Property {
    static constexpr uint32_t kInt = 1;
    static constexpr uint32_t kInt64 = 2;
    static constexpr uint32_t kDouble = 3;
    static constexpr uint32_t kString = 5;

    // Only the field of the record's type is meaningful; the others stay 0 or empty.
    uint32_t type = 0;
    int32_t intValue = 0;
    int64_t int64Value = 0;
    double doubleValue = 0.0;
    std::string stringValue;

    static QKZ_Property fromInt(int32_t value);
    static QKZ_Property fromInt64(int64_t value);
    static QKZ_Property fromDouble(double value);
    static QKZ_Property fromString(const std::string& value);
};

class QKZ_Properties {
public:
    using Entries = std::map<std::string, QKZ_Property>;

    explicit QKZ_Properties(const std::string& name = std::string());
    virtual ~QKZ_Properties();

    bool has(const std::string& key) const;

    // The value of the key's entry; 0, 0.0 or "" for a missing key (callers test has() first).
    int32_t getInt(const std::string& key) const;
    int64_t getInt64(const std::string& key) const;
    double getDouble(const std::string& key) const;
    std::string getString(const std::string& key) const;

    // Every setter marks the set changed, but adds the key only when it is absent: a value
    // once stored stays.
    void setInt(const std::string& key, int32_t value);
    void setInt64(const std::string& key, int64_t value);
    void setString(const std::string& key, const std::string& value);
    void makeEntry(const std::string& key, const QKZ_Property& value);

    // Removes every entry (the name and the changed flag stay).
    void clear();

    // When the set is changed: writes the text form, flushing after every entry line, and
    // clears the changed flag when the stream is still good afterwards. Otherwise writes
    // nothing. A failed write leaves the stream in its error state for the caller to test.
    void write(std::ostream& out);

    // Replaces every entry by the content of the text form and clears the changed flag. A first
    // line that begins with '#' gives the name. Lines that begin with '#', lines without '=',
    // and lines with an unknown type letter are skipped; the first line of a key wins. Reading
    // stops where the stream ends or fails; nothing is reported.
    void read(std::istream& in);

    const std::string& getName() const { return name; }
    bool isChanged() const { return changed; }
    const Entries& getEntries() const { return entries; }

protected:
    void addIfAbsent(const std::string& key, const QKZ_Property& value);

    std::string name;
    bool changed = false;
    Entries entries;
};

// One number formatted with a printf format (taking exactly that one argument) into a 128-byte
// buffer; longer results are cut to 127 characters.
class QKZ_FormattedText {
public:
    static constexpr int kSize = 128;

    QKZ_FormattedText() { text_[0] = '\0'; }
    const char* c_str() const { return text_; }
    std::string str() const { return text_; }
    operator const char*() const { return text_; }

private:
    friend QKZ_FormattedText formatNumber(const char* format, int value);
    friend QKZ_FormattedText formatDouble(const char* format, float value);
    friend QKZ_FormattedText formatText(const char* format, double value);

    char text_[kSize];
};

inline std::ostream& operator<<(std::ostream& out, const QKZ_FormattedText& text) {
    return out << text.c_str();
}

QKZ_FormattedText formatNumber(const char* format, int value);
// The float is passed on to the format as a double.
QKZ_FormattedText formatDouble(const char* format, float value);
QKZ_FormattedText formatText(const char* format, double value);
