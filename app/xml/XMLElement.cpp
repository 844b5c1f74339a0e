/*
 * Holds a tree of named elements and prints it as XML text. Numbers become text when they are set,
 * while escaping waits until write, so the stored values stay as given. The write method calls
 * itself for the children with a depth one greater, and escape walks through each value byte by
 * byte, relying on sequenceAt to tell good UTF-8 from bad.
 */
#include "app/xml/XMLElement.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string numberText(int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters and the closing null.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

void newline(std::ostream& out) {
    out.put('\n');
    out.flush();
}

void blanks(std::ostream& out, int depth) {
    for (int i = 0; i < depth; ++i) out.write("  ", 2);
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or, when it is
// ill-formed, the negated length of its maximal subpart (at least one byte).
int sequenceAt(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned lead = byte(i);
    int need;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5
        // upward cannot begin a sequence.
        return -1;
    }
    for (int k = 1; k < need; ++k) {
        const unsigned b = byte(i + size_t(k));  // 0 past the end: never a continuation byte
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        // The k bytes before the bad one are the subpart. E2 82 41 fails at k = 2 and gives -2, so
        // one replacement covers E2 82 and 41 is read anew.
        if (!ok) return -k;
    }
    return need;
}

bool allowedControl(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace qkz_xml {

std::string escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\t': out += "&#9;"; break;
                case '\n': out += "&#10;"; break;
                case '\r': out += "&#13;"; break;
                default:
                    // XML 1.0 does not admit these controls even as character references, so they
                    // have to be replaced.
                    if (c < 0x20 && !allowedControl(c))
                        out += kReplacement;
                    else
                        out += char(c);
            }
            ++i;
            continue;
        }
        // ASCII was dealt with above, so a positive length here is 2 to 4 and the bytes looked at
        // below exist. EF BF BD, U+FFFD itself, passes unchanged.
        const int n = sequenceAt(value, i);
        if (n < 0) {
            out += kReplacement;
            i += size_t(-n);
            continue;
        }
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters XML 1.0 admits.
        if (n == 3 && c == 0xEF && static_cast<unsigned char>(value[i + 1]) == 0xBF &&
            static_cast<unsigned char>(value[i + 2]) >= 0xBE)
            out += kReplacement;
        else
            out.append(value, i, size_t(n));
        i += size_t(n);
    }
    return out;
}

}  // namespace qkz_xml

QKZ_XMLElement::QKZ_XMLElement(const std::string& name, bool indent) : indent(indent), name(name) {}

QKZ_XMLElement::QKZ_XMLElement(const std::string& name, const std::string& text, bool indent)
    : indent(indent), name(name), text(text) {}

// Zero is stored as "0", which is not empty, so such an element gets a closing tag rather than the
// short form.
QKZ_XMLElement::QKZ_XMLElement(const std::string& name, int64_t value, bool indent)
    : indent(indent), name(name), text(numberText(value)) {}

void QKZ_XMLElement::setAttribute(const std::string& attr, const char* value) {
    // Null is stored as an empty value; the attribute is still written.
    attributes.emplace(attr, value ? value : "");
}

void QKZ_XMLElement::setAttribute(const std::string& attr, const std::string& value) {
    attributes.emplace(attr, value);
}

void QKZ_XMLElement::setAttribute(const std::string& attr, int value) {
    attributes.emplace(attr, numberText(value));
}

void QKZ_XMLElement::setAttribute(const std::string& attr, int64_t value) {
    attributes.emplace(attr, numberText(value));
}

void QKZ_XMLElement::setText(int64_t value) { text = numberText(value); }

QKZ_XMLElement& QKZ_XMLElement::addChild(QKZ_XMLElement child) {
    // Each child has its own allocation, so growth of the vector moves pointers and leaves the
    // elements where they are.
    children.push_back(std::make_unique<QKZ_XMLElement>(std::move(child)));
    return *children.back();
}

void QKZ_XMLElement::write(std::ostream& out, int depth) const {
    if (indent) blanks(out, depth);
    out << '<' << name;
    for (const auto& [attr, value] : attributes) out << ' ' << attr << "=\"" << qkz_xml::escape(value) << '"';
    if (text.empty() && children.empty()) {
        out << "/>";
    } else {
        out << '>';
        if (!text.empty()) {
            // A text without children stays tight between its tags, because added line breaks
            // would become part of the value: <rate unit="b">5</rate>.
            if (!children.empty() && indent) {
                newline(out);
                blanks(out, depth + 1);
            }
            out << qkz_xml::escape(text);
        }
        if (!children.empty()) {
            if (indent) newline(out);
            for (const auto& child : children) child->write(out, depth + 1);
            // The last child has ended its own line when indenting, so the closing tag starts on a
            // fresh one.
            if (indent) blanks(out, depth);
        }
        out << "</" << name << '>';
    }
    if (indent) newline(out);
}
