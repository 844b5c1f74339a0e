/*
 * Turns file names into opened files, sizes and lists of names. The open helpers try a fixed list
 * of places and pass each through one regular-file check, and the can-read and can-write tests are
 * the same search with the file closed again. File sizes sit in one process-wide map under a
 * single mutex; its records are filled on first request and afterwards change only through a
 * refresh, or when the end of the data is first asked for. File-name arguments are expanded either
 * by formatting a checked number pattern over a range or by the directory search at the end, and
 * both feed the list that next() walks.
 */
#include "kernel/FileUtil.h"

#include "kernel/ErrorStack.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// $TMP, else $TMPDIR; an empty value counts as unset.
const char* readTmpFolder() {
    const char* t = std::getenv("TMP");
    if (!t || !*t) t = std::getenv("TMPDIR");
    if (!t || !*t) return nullptr;
    // The value is copied because a later change to the environment may overwrite the string
    // getenv returned.
    static const std::string kept(t);
    return kept.c_str();
}

// pread that retries on EINTR and loops until n bytes or the end; -1 on an I/O error.
ssize_t preadFully(int fd, void* dst, std::size_t n, int64_t pos) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count returned is then smaller than n, which callers must compare with
        // what they asked for.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Opens path as a regular file, never blocking on a FIFO or device. Reading modes need an
// existing file; other modes append, creating a missing file (created is then set).
FILE* openRegular(const std::string& path, const char* mode, bool* created) {
    if (created) *created = false;
    const bool reading = std::strchr(mode, 'r') != nullptr;
    struct stat st {};
    int fd = -1;
    bool made = false;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return nullptr;
        // O_NONBLOCK matters when a FIFO takes the name's place after the stat: a plain open would
        // wait there for a peer.
        fd = ::open(path.c_str(), (reading ? O_RDONLY : (O_WRONLY | O_APPEND)) | O_NONBLOCK | O_CLOEXEC);
    } else {
        // Only a missing name may be created; any other stat failure, such as a folder without
        // search permission, ends the attempt.
        if (reading || errno != ENOENT) return nullptr;
        // O_EXCL makes the open fail if somebody else creates the name first, so made is true only
        // for a file this call really created and may remove again.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        made = fd >= 0;
    }
    if (fd < 0) return nullptr;
    // The name may have been replaced between stat and open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Regular files ignore O_NONBLOCK; clear it all the same for stdio.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, reading ? "rb" : "ab");
    if (!f) {
        ::close(fd);
        if (made) ::unlink(path.c_str());
        return nullptr;
    }
    if (created) *created = made;
    return f;
}

// With folder "/data", fileName "sub/a.ts" and tmpFolder "/tmp" the order is /data/a.ts, sub/a.ts,
// a.ts, /tmp/a.ts. In append mode a missing file is created at the first place that allows it, so
// an existing copy further down the list is not reached. For the folder "NULL" pathTried keeps its
// old value.
FILE* findAndOpen(const std::string& folder, const std::string& fileName, const char* mode,
                  std::string& pathTried, bool* created) {
    if (created) *created = false;
    if (folder == "NULL") return nullptr;
    std::string dir, bare;
    splitPath(fileName, dir, bare);
    std::vector<std::string> candidates;
    if (!folder.empty()) candidates.push_back(folder + "/" + bare);
    candidates.push_back(fileName);
    candidates.push_back(bare);
    if (tmpFolder) candidates.push_back(std::string(tmpFolder) + "/" + bare);
    for (const std::string& c : candidates) {
        pathTried = c;
        if (FILE* f = openRegular(c, mode, created)) return f;
    }
    return nullptr;
}

// A function-local static is built on first use, so the lock also works when a constructor of
// another global asks for a file size.
std::mutex& sizeCacheLock() {
    static std::mutex m;
    return m;
}

// References to records are handed out and kept by callers. Map nodes do not move when others are
// inserted, nothing is erased, and the map is never destroyed, so those references hold even while
// other globals are being torn down.
std::map<std::string, QKZ_FileSizeRecord>& sizeCache() {
    static auto* cache = new std::map<std::string, QKZ_FileSizeRecord>();  // lives to the end
    return *cache;
}

// Opens a regular file for reading without blocking; -1 for anything else.
int openRegularFd(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One past the last non-zero byte; fileSize for short, all-zero or unreadable files.
int64_t scanDataEnd(const std::string& name, int64_t fileSize) {
    if (fileSize < 8192) return fileSize;
    int fd = openRegularFd(name);
    if (fd < 0) return fileSize;
    constexpr int64_t kBlock = 65536;
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
    // This stays the answer when a read fails or falls short, or when all blocks turn out to be
    // zero.
    int64_t result = fileSize;
    int64_t end = fileSize;
    while (end > 0) {
        // Blocks are read from the end backwards, so a file with a short zero tail costs one read.
        // For 100000 bytes the first block covers 34464 to 99999 and the second 0 to 34463. If the
        // last non-zero byte is at 34470, the word loop stops at i = 8, the byte loop at i = 7,
        // and the result is 34464 + 7 = 34471.
        const int64_t start = std::max<int64_t>(0, end - kBlock);
        const std::size_t n = static_cast<std::size_t>(end - start);
        if (preadFully(fd, block.get(), n, start) != static_cast<ssize_t>(n)) break;
        std::size_t i = n;
        // Whole 8-byte words first, then the byte that ends the data.
        while (i >= 8) {
            // memcpy is used because i need not be a multiple of 8 when the block is shorter than
            // 65536, so the word may be unaligned.
            uint64_t w;
            std::memcpy(&w, block.get() + i - 8, 8);
            if (w != 0) break;
            i -= 8;
        }
        while (i > 0 && block[i - 1] == 0) --i;
        if (i > 0) {
            result = start + static_cast<int64_t>(i);
            break;
        }
        end = start;
    }
    ::close(fd);
    return result;
}

// What one pass over a pattern finds out. With conversions at 0, conversion stays 0 too; with -1
// the other fields mean nothing.
struct PatternShape {
    int conversions = 0;  // -1: not a number pattern
    char conversion = 0;
    long longestField = 0;  // the larger of width and precision
};

// Parses the pattern before it may reach snprintf, which gets exactly one int argument: a second
// conversion, a '*' or a %s would read arguments that are not there. "%05.8d" gives one conversion
// 'd' with width 5 and precision 8, so longestField is 8.
PatternShape shapeOf(const std::string& p) {
    PatternShape s;
    const std::size_t n = p.size();
    // An embedded zero byte would end the format early in snprintf, and strchr below would accept
    // it as a conversion, since it also finds the terminator.
    if (p.find('\0') != std::string::npos) {
        s.conversions = -1;
        return s;
    }
    auto digits = [&](std::size_t& i) {
        long v = 0;
        while (i < n && p[i] >= '0' && p[i] <= '9') {
            // Further digits are skipped once v reaches a million, so a very long number cannot
            // overflow and still ends up far above the 255 limit.
            if (v < 1000000) v = v * 10 + (p[i] - '0');
            ++i;
        }
        return v;
    };
    for (std::size_t i = 0; i < n;) {
        if (p[i] != '%') {
            ++i;
            continue;
        }
        ++i;
        if (i < n && p[i] == '%') {
            ++i;
            continue;
        }
        while (i < n && (p[i] == '-' || p[i] == '+' || p[i] == ' ' || p[i] == '#' || p[i] == '0')) ++i;
        long width = digits(i);
        long precision = 0;
        if (i < n && p[i] == '.') {
            ++i;
            precision = digits(i);
        }
        // The increment is part of the test: the first conversion brings the count to 1 and
        // passes, a second brings it to 2 and rejects the pattern.
        if (i >= n || std::strchr("diuxXo", p[i]) == nullptr || ++s.conversions > 1) {
            s.conversions = -1;
            return s;
        }
        s.conversion = p[i];
        s.longestField = std::max(width, precision);
        ++i;
    }
    return s;
}

// sscanf-like "%d,%d" that refuses numbers out of the int range.
bool scanInt(const char*& s, int& out) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const char* start = s;
    if (*s == '+' || *s == '-') ++s;
    // Requiring a digit here ensures strtoll converts something, so a 0 from it is a real zero. On
    // failure out is untouched, but s may already stand past blanks and a sign.
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char* endp = nullptr;
    long long v = std::strtoll(start, &endp, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    s = endp;
    out = static_cast<int>(v);
    return true;
}

// Blanks are accepted before either number but not before the comma: "1, 5" is read, "1 ,5" is
// not. Text after the second number is not looked at.
bool scanRange(const std::string& text, int& first, int& last) {
    const char* s = text.c_str();
    if (!scanInt(s, first)) return false;
    if (*s != ',') return false;
    ++s;
    return scanInt(s, last);
}

}  // namespace

const char* tmpFolder = readTmpFolder();

int splitAtLast(const std::string& text, char c, std::string& before, std::string& after) {
    const std::size_t at = text.rfind(c);
    if (at == std::string::npos) {
        before = text;
        after.clear();
        return -1;
    }
    // Both parts are cut from text before before is assigned, so text may be the same string as
    // before or after.
    std::string b = text.substr(0, at);
    after = text.substr(at + 1);
    before = std::move(b);
    return static_cast<int>(at);
}

// An index of 0 with an empty folder means the name lies directly in the root, while -1 means
// there was no separator; glob depends on that difference.
int splitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) {
        // Copied first because clearing folder would wipe path if the caller passed one string for
        // both.
        std::string n = path;
        folder.clear();
        name = std::move(n);
        return -1;
    }
    std::string f = path.substr(0, at);
    name = path.substr(at + 1);
    folder = std::move(f);
    return static_cast<int>(at);
}

std::string& changeExtension(const std::string& path, const std::string& extension, std::string& result) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        result = path;
    } else {
        // The dot itself is kept, so extension is given without one: "clip.ts" with "idx" becomes
        // "clip.idx".
        std::string r = path.substr(0, dot + 1) + extension;
        result = std::move(r);
    }
    return result;
}

FILE* findAndOpenFile(const std::string& folder, const std::string& fileName, const char* mode,
                      std::string& pathTried) {
    return findAndOpen(folder, fileName, mode, pathTried, nullptr);
}

int canReadFile(const std::string& fileName, const std::string& folder, std::string& path) {
    FILE* f = findAndOpen(folder, fileName, "rb", path, nullptr);
    if (!f) return -1;
    std::fclose(f);
    return 0;
}

int canWriteFile(const std::string& fileName, const std::string& folder, std::string& path) {
    bool created = false;
    FILE* f = findAndOpen(folder, fileName, "ab", path, &created);
    if (!f) return -1;
    std::fclose(f);
    // Append mode leaves existing contents alone; only a file made by this probe is deleted.
    if (created) ::unlink(path.c_str());
    return 0;
}

// A name that does not open gets a record as well, so a file that appears later still reads as 0
// until refreshFileSize runs.
QKZ_FileSizeRecord& qkz::getFileSizeRecord(const std::string& fileName) {
    std::lock_guard<std::mutex> g(sizeCacheLock());
    auto& cache = sizeCache();
    auto it = cache.find(fileName);
    if (it != cache.end()) return it->second;
    QKZ_FileSizeRecord rec;
    int fd = openRegularFd(fileName);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) rec.fileSize = st.st_size;
        ::close(fd);
    } else {
        // There is nothing to scan, so the end of the data counts as known.
        rec.dataEndKnown = true;  // 0 and 0
    }
    rec.dataEnd = rec.fileSize;
    return cache.emplace(fileName, rec).first->second;
}

int64_t& getFileSizeInfo(const std::string& fileName, bool dataEnd) {
    // Fetched before locking, because getFileSizeRecord takes the same non-recursive mutex and
    // would deadlock under it.
    QKZ_FileSizeRecord& rec = qkz::getFileSizeRecord(fileName);
    if (!dataEnd) return rec.fileSize;
    std::lock_guard<std::mutex> g(sizeCacheLock());
    if (!rec.dataEndKnown) {
        // The backward scan runs on the first request for the data end only.
        rec.dataEnd = scanDataEnd(fileName, rec.fileSize);
        rec.dataEndKnown = true;
    }
    return rec.dataEnd;
}

int64_t refreshFileSize(const std::string& fileName, int fd) {
    return refreshFileSize(qkz::getFileSizeRecord(fileName), fileName, fd);
}

// The size is asked for outside the lock, then compared and stored under it. A record made for a
// missing file counts as having a known data end, so when the file appears it is scanned right
// here.
int64_t refreshFileSize(QKZ_FileSizeRecord& rec, const std::string& fileName, int fd) {
    struct stat st {};
    int64_t size = 0;
    if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    } else if (::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        size = st.st_size;
    }
    std::lock_guard<std::mutex> g(sizeCacheLock());
    // With an unchanged size the known data end is kept, even if bytes inside the file were
    // rewritten.
    if (size == rec.fileSize) return size;
    const bool wasKnown = rec.dataEndKnown;
    rec.fileSize = size;
    if (size == 0) {
        rec.dataEnd = 0;
        rec.dataEndKnown = true;
    } else if (wasKnown) {
        rec.dataEnd = scanDataEnd(fileName, size);
    } else {
        // A provisional value; dataEndKnown is still false, so getFileSizeInfo scans on the first
        // request.
        rec.dataEnd = size;
    }
    return size;
}

int qkz::checkNumberPattern(const std::string& pattern) { return shapeOf(pattern).conversions; }

bool qkz::formatNumberPattern(const std::string& pattern, int value, std::string& out) {
    const PatternShape s = shapeOf(pattern);
    if (s.conversions < 0) return false;
    // A field wider than a name may be gives only names that are too long.
    if (s.longestField > 255) return false;
    char buf[512];
    int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // d and i take an int, while u, x, X and o take an unsigned, hence the two calls. Without a
    // conversion the value is an extra argument that snprintf ignores.
    if (s.conversion == 'd' || s.conversion == 'i' || s.conversions == 0)
        n = std::snprintf(buf, sizeof buf, pattern.c_str(), value);
    else
        n = std::snprintf(buf, sizeof buf, pattern.c_str(), static_cast<unsigned>(value));
#pragma GCC diagnostic pop
    // snprintf returns the length the whole name needs, so anything up to 255 is known to have
    // fitted in the buffer uncut.
    if (n < 0 || n > 255) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
}

// A spec that has a comma but is no valid range falls through and is treated whole as a name or
// wildcard, so file names containing commas still work. A search without matches adds nothing and
// pushes no error.
void QKZ_FilenameFactory::addFilePattern(const std::string& spec) {
    const std::size_t comma = spec.find(',');
    if (comma != std::string::npos) {
        const std::string pattern = spec.substr(0, comma);
        int first = 0, last = 0;
        if (qkz::checkNumberPattern(pattern) == 1 && scanRange(spec.substr(comma + 1), first, last)) {
            // Counted in 64 bits, since the distance between two ints can exceed the int range.
            // "v%02d.ts,3,1" gives 3 names: v03.ts, v02.ts, v01.ts.
            const int64_t count = (first < last ? int64_t(last) - first : int64_t(first) - last) + 1;
            // Checked before the loop, so a refused range leaves the list as it was.
            if (count > kMaxRange) {
                qkzErrors().push(QKZ_ErrorRecord("Too many file names in " + spec, "FilenameFactory",
                                                 "addFilePattern", 0, ""));
                return;
            }
            const int64_t step = first < last ? 1 : -1;
            std::string name;
            // The loop ends on equality after the name is added, so both ends are included and
            // first equal to last gives one name. Names that cannot be formatted are left out.
            for (int64_t i = first;; i += step) {
                if (qkz::formatNumberPattern(pattern, static_cast<int>(i), name)) names.push_back(name);
                if (i == last) break;
            }
            return;
        }
    }
    // Such names are added without any look at the disk.
    if (spec.size() >= 7 && ::strncasecmp(spec.c_str(), "_#QKZ#_", 7) == 0) {
        names.push_back(spec);
        return;
    }
    std::lock_guard<std::mutex> g(qkz::globLock());
    qkz::GlobResult found;
    if (qkz::glob(spec, found) == 0) names.insert(names.end(), found.paths.begin(), found.paths.end());
    qkz::globfree(found);
}

// The reference points into the deque: appending more names keeps it valid, clear() does not.
// Names appended after the end was reached are returned by later calls.
const std::string& QKZ_FilenameFactory::next() {
    static const std::string empty;
    if (rewindPending) {
        cursor = 0;
        rewindPending = false;
    }
    if (cursor >= names.size()) return empty;
    return names[cursor++];
}

const std::string& QKZ_FilenameFactory::get(int index) const {
    static const std::string empty;
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return empty;
    return names[static_cast<std::size_t>(index)];
}

void QKZ_FilenameFactory::clear() {
    names.clear();
    cursor = 0;
}

namespace qkz {

// Matches greedily and remembers only the latest '*'. On a mismatch that star takes one more byte
// and matching resumes behind it; earlier stars never need another try. For "a*b" and "axbb" the
// star first takes "x", the pattern ends one byte early, the star then takes "xb" and the last b
// matches.
bool wildcardMatch(const std::string& pattern, const std::string& name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        // A '*' in the pattern must not match a literal '*' in the name here, or it would lose its
        // meaning as a wildcard.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

int glob(const std::string& pattern, GlobResult& result) {
    result.paths.clear();
    std::string folder, last;
    const int sep = splitPath(pattern, folder, last);
    // A pattern that is empty or ends in a separator names no entry.
    if (last.empty()) return -1;
    // The path of a match: the folder part, the separator that ended it, the entry's name.
    const std::string prefix = sep < 0 ? std::string() : folder + pattern[static_cast<std::size_t>(sep)];
    if (last.find_first_of("*?") == std::string::npos) {
        // No wildcard: the one candidate exists or not.
        struct stat st {};
        const std::string path = prefix + last;
        std::string look = path;
        // An empty folder after a separator means the root, which must be put back for the lookup.
        if (sep >= 0 && folder.empty()) look = "/" + last;
        if (::stat(look.c_str(), &st) != 0) return -1;
        result.paths.push_back(path);
        return 0;
    }
    // Without a folder the current one is listed, but prefix stays empty, so matches come back as
    // bare names without "./".
    const std::string dir = sep < 0 ? std::string(".") : (folder.empty() ? std::string("/") : folder);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    while (const dirent* e = ::readdir(d)) {
        if (wildcardMatch(last, e->d_name)) result.paths.push_back(prefix + e->d_name);
    }
    ::closedir(d);
    if (result.paths.empty()) return -1;
    // readdir gives entries in no particular order, so sorting is what makes the result
    // repeatable.
    std::sort(result.paths.begin(), result.paths.end());
    return 0;
}

void globfree(GlobResult& result) {
    result.paths.clear();
    // clear() alone would keep the vector's memory.
    result.paths.shrink_to_fit();
}

std::mutex& globLock() {
    static std::mutex m;
    return m;
}

namespace {

// The type is tested before the first field is written, which leaves the caller's identity
// untouched on failure. Both identityOf forms fill it here, so a name and a descriptor of the same
// unchanged file compare equal.
bool identityOfStatus(const struct stat& st, FileIdentity& identity) {
    if (!S_ISREG(st.st_mode)) return false;
    identity.device = int64_t(st.st_dev);
    identity.inode = int64_t(st.st_ino);
    identity.size = int64_t(st.st_size);
    identity.seconds = int64_t(st.st_mtim.tv_sec);
    identity.nanoseconds = int64_t(st.st_mtim.tv_nsec);
    return true;
}

}  // namespace

bool identityOf(const std::string& fileName, FileIdentity& identity) {
    // stat follows symbolic links, so a link and its target give the same identity.
    struct stat st {};
    return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && identityOfStatus(st, identity);
}

bool identityOf(int fd, FileIdentity& identity) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && identityOfStatus(st, identity);
}

}  // namespace qkz
