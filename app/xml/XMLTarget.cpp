/*
 * Writes the XML description of an edit to a stream or to a named file, and reports a failure as
 * one line on the error stream. A named file is first compared with the edit's other files, then
 * its kind picks the route: an existing name that is not a regular file is written in place, while
 * other names go through a temporary file that is renamed once complete. Writing in place is also
 * the fallback when no temporary file can be made beside an existing file.
 */
#include "app/xml/XMLTarget.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "app/xml/XMLWriter.h"
#include "kernel/TempFiles.h"

namespace qkz_xml {

namespace {

// createXMLWriter has to know this name, since its result is used without a null check.
constexpr const char* kFlavour = "kelvane";

void sayCannotOpen(std::ostream& errors, const std::string& name) {
    errors << "Unable to open XML output file: " << name << std::endl;
}

void sayCannotWrite(std::ostream& errors, const std::string& name) {
    errors << "Unable to write XML output file: " << name << std::endl;
}

std::string resolved(const std::string& name) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    if (ec) return name;
    // Resolves links in the part that exists and keeps the rest, so with /a linking to /b,
    // /a/new.xml becomes /b/new.xml.
    std::filesystem::path r = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : r.string();
}

// Writes to a file that is not replaced: a device, a FIFO, or a regular file whose folder takes
// no new file.
bool writeDirect(QKZ_XMLWriter& writer, const MpegDescription& d, const std::string& name, std::ostream& errors) {
    std::ofstream f(name, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!f.is_open()) {
        sayCannotOpen(errors, name);
        return false;
    }
    writer.write(f, d);
    f.flush();
    f.close();
    // A stream keeps its failure state, so this one test after close covers the writing, the flush
    // and the close.
    if (f.fail()) {
        sayCannotWrite(errors, name);
        return false;
    }
    return true;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    const bool hasA = ::stat(a.c_str(), &sa) == 0;
    const bool hasB = ::stat(b.c_str(), &sb) == 0;
    if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // When stat succeeds for only one name the two count as different, so paths are compared only
    // when it fails for both.
    if (hasA != hasB) return false;
    return resolved(a) == resolved(b);
}

bool xmlTargetClashes(const std::string& xmlFile, const std::string& destination,
                      const std::vector<std::string>& others) {
    if (!destination.empty() && sameFile(xmlFile, destination)) return true;
    for (const std::string& other : others)
        if (!other.empty() && sameFile(xmlFile, other)) return true;
    return false;
}

bool writeXMLDescription(const MpegDescription& description, const std::optional<std::string>& file, bool indent,
                         const std::string& destination, const std::vector<std::string>& others,
                         std::ostream& standardOutput, std::ostream& errors) {
    std::unique_ptr<QKZ_XMLWriter> writer = createXMLWriter(kFlavour, indent);
    if (!file) {
        writer->write(standardOutput, description);
        standardOutput.flush();
        if (!standardOutput.good()) {
            sayCannotWrite(errors, "standard output");
            return false;
        }
        return true;
    }
    const std::string& name = *file;
    if (xmlTargetClashes(name, destination, others)) {
        errors << "Syntax error: source and destination files cannot be the same." << std::endl;
        return false;
    }

    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    // stat follows links, so a link to a device is caught here too; a rename would put a regular
    // file in the device's place.
    if (exists && !S_ISREG(st.st_mode)) return writeDirect(*writer, description, name, errors);

    // The file replaced is the one a symbolic link points to; the temporary file goes beside it,
    // so that the rename stays within one file system.
    std::string target = exists ? name : qkz::outputTarget(name);
    if (exists) {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(name, ec);
        if (!ec) target = real.string();
    }
    std::string temp;
    const int fd = qkz::createTemporaryBeside(target, temp);
    if (fd < 0) {
        // A folder that takes no new file may still hold a file that can be written over.
        if (exists) return writeDirect(*writer, description, name, errors);
        sayCannotOpen(errors, name);
        return false;
    }
    // The mask drops the file type bits, so 0100640 gives 0640. Setting the mode before the rename
    // means the new file never appears under the final name with another mode.
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    std::ofstream f(temp, std::ios::out | std::ios::trunc | std::ios::binary);
    ::close(fd);
    bool ok = f.is_open();
    if (ok) {
        writer->write(f, description);
        f.flush();
        f.close();
        ok = !f.fail();
    }
    if (ok) ok = qkz::commitTemporary(temp, target);
    else qkz::discardTemporary(temp);
    if (!ok) {
        sayCannotWrite(errors, name);
        return false;
    }
    return true;
}

}  // namespace qkz_xml
