// The common base of every parsed MPEG syntax element.
//
// A video sequence header, a GOP header, a picture and an audio frame are each a QKZ_Location
// (where the element lies in its stream) and a QKZ_Layer (what can be done with it): read from
// a bit stream, written to one, and turned into and back from a text form. The text form is
// upper-case hexadecimal of the bytes the element writes, start code included; elements are
// cached as text properties that way.
#pragma once

#include <string>

class QKZ_RdBS;
class QKZ_WtBS;

class QKZ_Layer {
public:
    QKZ_Layer() = default;
    QKZ_Layer(const QKZ_Layer&) = default;
    QKZ_Layer& operator=(const QKZ_Layer&) = default;
    virtual ~QKZ_Layer();

    // Parses the element from a reader whose cursor stands on the start-code value byte (just
    // after 00 00 01). Returns the bytes that belong to the element, counted from the value
    // byte up to (not including) the next start code. The video elements never return a
    // negative value: at the end of the data they return the bytes that were present.
    virtual int read(QKZ_RdBS& bs) = 0;
    // Rebuilds the element from its text form; the result of readFromHexString, or -1 (video
    // elements) when the text does not start with the element's start code.
    virtual int deserialize(const std::string& hex);
    // Writes the element, its 4-byte start code first; returns the bytes written.
    virtual int write(QKZ_WtBS& bs) = 0;
    // The element's text form into `out`.
    virtual void serialize(std::string& out);

    // Decodes the hex text (two characters a byte, an odd last character ignored, nothing
    // validated), skips the 3-byte start-code prefix and runs read on the rest.
    int readFromHexString(const std::string& hex);
    // Writes the element into a scratch block of `scratchSize` bytes and renders what it wrote.
    // When the element did not fit, an internal error is pushed and `out` is left empty.
    void writeToHexString(std::string& out, int scratchSize);

    bool valid = false;

protected:
    // Shared body of the video elements' deserialize: the text must begin with 00 00 01 and
    // `startCode`; otherwise `message` is pushed (no detail, class or operation) and -1 returned.
    int deserializeChecked(const std::string& hex, int startCode, const char* message);
};

// Hex text helpers, exposed for the tests and the property cache.
namespace qkz_hex {
// Bytes of a text as readFromHexString decodes it.
std::string decode(const std::string& hex);
// Upper-case hex of `n` bytes.
std::string encode(const unsigned char* bytes, size_t n);
}  // namespace qkz_hex
