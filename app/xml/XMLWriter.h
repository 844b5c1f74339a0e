// Writers of an XML description of an edit's output, and the factory that makes one by its
// flavour's name.
#pragma once

#include <memory>
#include <ostream>

class MpegDescription;

class QKZ_XMLWriter {
public:
    virtual ~QKZ_XMLWriter();
    // Writes the whole document that describes `description` to `out`. Stream errors are left in
    // the stream's state; the caller checks it after a flush.
    virtual void write(std::ostream& out, const MpegDescription& description) = 0;
};

// The writer of the flavour `flavour` (compared ignoring case): "kelvane" gives a
// QKZ_ClipListWriter with the indent flag; any other name, or none, gives an empty pointer.
std::unique_ptr<QKZ_XMLWriter> createXMLWriter(const char* flavour, bool indent);
