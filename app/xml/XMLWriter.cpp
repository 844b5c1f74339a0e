/*
 * Maps a flavour name to a concrete writer, so that a caller needs only the abstract interface.
 */
#include "app/xml/XMLWriter.h"

#include <strings.h>

#include "app/xml/ClipListWriter.h"

QKZ_XMLWriter::~QKZ_XMLWriter() = default;

std::unique_ptr<QKZ_XMLWriter> createXMLWriter(const char* flavour, bool indent) {
    if (flavour && ::strcasecmp(flavour, "kelvane") == 0) return std::make_unique<QKZ_ClipListWriter>(indent);
    return nullptr;
}
