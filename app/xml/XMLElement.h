// One element of a small XML document, built for one serialisation and dropped after it.
//
// Text and attribute values are escaped on output, so any bytes may go in: & < > " become
// entities; tab, line feed and carriage return become character references (a parser would
// otherwise fold them to blanks); a byte sequence that is not valid UTF-8, or that encodes a
// character XML 1.0 forbids (other C0 controls, U+FFFE, U+FFFF), becomes U+FFFD, one for each
// maximal ill-formed subsequence. Any other value is written byte for byte. Names (of elements
// and attributes) are the program's own and written as they are.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qkz_xml {
// `value` as it may stand between two double quotation marks or as character content.
std::string escape(const std::string& value);
}  // namespace qkz_xml

class QKZ_XMLElement {
public:
    // Without text.
    QKZ_XMLElement(const std::string& name, bool indent);
    // With a text; an empty text is none.
    QKZ_XMLElement(const std::string& name, const std::string& text, bool indent);
    // With a number as text ("%" PRId64).
    QKZ_XMLElement(const std::string& name, int64_t value, bool indent);

    QKZ_XMLElement(QKZ_XMLElement&&) = default;
    QKZ_XMLElement& operator=(QKZ_XMLElement&&) = default;

    // Attributes are written in byte order of their names; setting a name already present keeps
    // the old value.
    void setAttribute(const std::string& name, const char* value);
    void setAttribute(const std::string& name, const std::string& value);
    void setAttribute(const std::string& name, int value);         // "%d"
    void setAttribute(const std::string& name, int64_t value);     // "%" PRId64
    void setText(int64_t value);                                   // "%" PRId64

    // Appends a child (written in the order added); the reference stays valid while this
    // element lives.
    QKZ_XMLElement& addChild(QKZ_XMLElement child);

    // Writes the element and its children at `depth` (two blanks a step when indenting): with
    // indentation each element on its own line, a text beside children on a line of its own one
    // step deeper; without, no line break at all. Each line end is followed by a flush. Stream
    // errors are left in the stream's state.
    void write(std::ostream& out, int depth) const;

    const std::string& getName() const { return name; }

private:
    bool indent;
    std::string name;
    std::string text;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<QKZ_XMLElement>> children;
};
