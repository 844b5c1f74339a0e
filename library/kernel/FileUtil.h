// File names and files: path helpers, finding a file in a list of places, the cached size
// of a file and the end of its data, printf-style number patterns for file names, the
// expansion of the file-name arguments of the command line and of edit decision lists, and a
// small wildcard search.
//
// Names may come from Windows-made edit decision lists, so both '/' and '\' separate
// folders when a name is taken apart; names are joined with '/'.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The folder searched last by findAndOpenFile: $TMP, else $TMPDIR, else null. Read once
// during start-up; tests may point it elsewhere.
extern const char* tmpFolder;

// Splits text at the last occurrence of c: before = the text up to it, after = the text
// after it. Returns its index, or -1 (before = text, after empty) when c does not occur.
int splitAtLast(const std::string& text, char c, std::string& before, std::string& after);

// Splits a path at the later of its last '/' and last '\'. Returns the index of that
// separator, or -1 (folder empty, name = path).
int splitPath(const std::string& path, std::string& folder, std::string& name);

// result = path up to its last '.', then '.', then extension; a path without '.' stays as
// it is (no extension is added). The last '.' wins even when it lies in a folder name.
std::string& changeExtension(const std::string& path, const std::string& extension, std::string& result);

// Opens fileName with mode "rb" or "ab" in the first place that works: folder + "/" + bare
// name (folder not empty), the name as given, the bare name in the current folder, then
// tmpFolder + "/" + bare name. Only regular files are opened (a folder, FIFO or device counts
// as missing); "ab" creates a missing file. The folder "NULL" makes no attempt at all.
// pathTried holds the last place tried (the one opened on success). Null when nothing opened.
FILE* findAndOpenFile(const std::string& folder, const std::string& fileName, const char* mode,
                      std::string& pathTried);

// 0 when fileName can be opened for reading in one of findAndOpenFile's places, else -1.
int canReadFile(const std::string& fileName, const std::string& folder, std::string& path);

// 0 when fileName can be opened for writing in one of findAndOpenFile's places, else -1. An
// existing file is left as it was; a file this call had to create is removed again.
int canWriteFile(const std::string& fileName, const std::string& folder, std::string& path);

// Size of a file and the end of its data (one past its last non-zero byte; the size for
// files under 8192 bytes, all-zero files and unreadable ones). A name that does not open as
// a regular file has 0 for both. Computed on first request and changed only by
// refreshFileSize; the record lives as long as the program and never moves.
struct QKZ_FileSizeRecord {
    int64_t fileSize = 0;
    int64_t dataEnd = 0;
    bool dataEndKnown = false;
};

namespace qkz {
QKZ_FileSizeRecord& getFileSizeRecord(const std::string& fileName);

// Which regular file a name or descriptor leads to, and the state it is in: what a cache of
// facts about a file compares before trusting them.
struct FileIdentity {
    int64_t device = -1, inode = -1, size = -1, seconds = 0, nanoseconds = 0;
    auto operator<=>(const FileIdentity&) const = default;
};
// False (identity left as it was) when the name or descriptor does not lead to a regular file.
bool identityOf(const std::string& fileName, FileIdentity& identity);
bool identityOf(int fd, FileIdentity& identity);
}  // namespace qkz
// The cached fileSize (dataEnd false) or dataEnd (true) of the file.
int64_t& getFileSizeInfo(const std::string& fileName, bool dataEnd);

// Reads the file's size again into its shared record (the one getFileSizeRecord gives), so
// that readers of a growing or shrinking file see its new size. fd, when not -1, is an open
// descriptor of that same file and is asked instead of the name (no path lookup: cheap enough
// to run before every lookup). Only a size that changed touches the data end: it is scanned
// again at once when it was known, else on its first request. A file that no longer opens as
// a regular file gets 0 for both. Returns the size now in the record.
int64_t refreshFileSize(const std::string& fileName, int fd = -1);
// The same on a record getFileSizeRecord gave for fileName (no lookup of the record).
int64_t refreshFileSize(QKZ_FileSizeRecord& record, const std::string& fileName, int fd);

// printf-style number patterns for file names. A valid pattern holds at most one integer
// conversion -- '%', any of the flags "-+ #0", an optional width, an optional '.' precision,
// then one of d i u x X o (no length modifier, no '*') -- and any number of "%%".
// Returns the number of integer conversions (0 or 1), or -1 for any other pattern.
namespace qkz {
int checkNumberPattern(const std::string& pattern);

// Formats a valid pattern with value. False, and out unchanged, when the pattern is not valid
// or the name would be longer than 255 characters.
bool formatNumberPattern(const std::string& pattern, int value, std::string& out);
}  // namespace qkz

// An ordered list of file names with a read cursor, filled from file-name arguments.
class QKZ_FilenameFactory {
public:
    static constexpr int64_t kMaxRange = 1000000;

    QKZ_FilenameFactory() = default;
    virtual ~QKZ_FilenameFactory() = default;

    // Appends the names a file-name argument stands for:
    // - "pattern,first,last" with a number pattern (one integer conversion): the pattern
    //   formatted with first, first+-1, ... up to last;
    // - a name beginning with "_#QKZ#_" (any case): itself;
    // - anything else: the sorted matches of a wildcard search (nothing when none match).
    void addFilePattern(const std::string& spec);

    // The next name (the first after construction or clear); empty when used up.
    const std::string& next();
    // The name at index; empty when out of range.
    const std::string& get(int index) const;
    int size() const { return static_cast<int>(names.size()); }
    void clear();

private:
    std::deque<std::string> names;
    std::size_t cursor = 0;
    bool rewindPending = true;
};

// A wildcard search of our own: '*' and '?' in the last path component only, no bracket
// classes, case-sensitive. Paths come in ascending byte order; folders and the entries "."
// and ".." are listed when they match.
namespace qkz {

struct GlobResult {
    std::vector<std::string> paths;
    std::size_t count() const { return paths.size(); }
};

// True when name matches pattern ('*' any run, '?' any one byte, other bytes themselves).
bool wildcardMatch(const std::string& pattern, const std::string& name);

// 0 and the sorted matching paths, or -1 and no paths when nothing matches.
int glob(const std::string& pattern, GlobResult& result);
void globfree(GlobResult& result);

// Held around glob by addFilePattern.
std::mutex& globLock();

}  // namespace qkz
