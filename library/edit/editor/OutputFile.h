// The editor's output: a file written to a temporary file in the output's folder and renamed
// onto the output only when a run succeeded, or a live transport (UDP address, named pipe) or an
// existing path that is not a regular file (/dev/null, a FIFO), written in place.
//
// The temporary file is ".<name>.<random>" beside the output's target (a symlinked output is
// resolved to the file it points to), created with O_CREAT|O_EXCL and mode 0666 under the
// umask, or with an existing output's permission bits. A run that is not committed removes it;
// the output's name is never opened, truncated or removed by a run that fails.
#pragma once

#include <memory>
#include <string>

class QKZ_RawWtBS;

namespace qkz_editor {

// The name is a live transport's (the name "UDP", a UDP address or a named pipe).
bool isLiveName(const std::string& name);

// Whether the input name and the output name are the same file: the same text, or, when both
// exist, the same device and inode (symlinks followed, hard links caught). Live names compare
// by text only.
bool sameFile(const std::string& inputName, const std::string& outputName);

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // An output neither committed nor abandoned is abandoned.
    ~OutputFile();

    // Opens the stream for `name`. False after pushing "Cannot open file <name> for writing."
    // (class "OutputFile", operation "open") when the temporary file cannot be made (with the
    // system's reason as detail), or the transport's own records.
    bool open(const std::string& name);
    // The stream the packetizer writes; null when not open. Owned here.
    QKZ_RawWtBS* stream() const { return bs.get(); }
    // Flushes and closes the stream. False after a record when bytes were lost on the way.
    bool close();
    // After close: renames the temporary file onto the output (a live or in-place output has
    // nothing to rename). False after "Failed to write output file <name>." with the system's
    // reason (class "Editor", operation "finish"); the temporary file is then removed.
    bool commit();
    // Closes the stream and removes the temporary file, if any.
    void abandon();
    // The output's name as given.
    const std::string& name() const { return outputName; }
    bool inPlace() const { return tempName.empty(); }

private:
    std::string outputName;
    std::string targetName;  // the output, symlinks resolved
    std::string tempName;
    std::unique_ptr<QKZ_RawWtBS> bs;
    class Sink;
    Sink* sink = nullptr;  // owned by bs
};

}  // namespace qkz_editor
