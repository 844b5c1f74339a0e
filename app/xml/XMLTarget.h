// Where the EDIT task puts the XML description of its output: standard output or a named file,
// written whole or not at all.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

class MpegDescription;

namespace qkz_xml {

// True when the two names reach the same file: the same device and inode when both exist, else
// the same absolute path once the symbolic links of its existing part are resolved.
bool sameFile(const std::string& a, const std::string& b);

// The XML file's part of the same-file check, run before anything is written: true when
// `xmlFile` is the edit's destination or one of `others` (the sources, the log file; empty
// names are skipped).
bool xmlTargetClashes(const std::string& xmlFile, const std::string& destination,
                      const std::vector<std::string>& others);

// Writes the "kelvane" description of `description` (indented with `indent`) after an edit:
//  - without a file name to `standardOutput`, which is flushed and checked;
//  - to a file otherwise: written under a temporary name in the file's folder, checked after
//    flush and close, then renamed over the name (through a symbolic link to its target), so an
//    existing file is replaced only by a whole document (keeping its mode; a new file gets 0666
//    less the umask). A name that exists and is not a regular file (a device, a FIFO), or an
//    existing file in a folder that takes no new file, is written directly.
// Failures print one line to `errors` and leave any previous file as it was: "Unable to open XML
// output file: NAME" when the file cannot be made, "Unable to write XML output file: NAME" (NAME
// "standard output" for the stream) when writing, closing or renaming fails, and "Syntax error:
// source and destination files cannot be the same." when the file names the destination or one of
// `others` (a guard: the front end refuses such a command line before the edit). Nothing is
// pushed on the error stack: the edit's result stands. True when the whole document was written.
bool writeXMLDescription(const MpegDescription& description, const std::optional<std::string>& file, bool indent,
                         const std::string& destination, const std::vector<std::string>& others,
                         std::ostream& standardOutput, std::ostream& errors);

}  // namespace qkz_xml
