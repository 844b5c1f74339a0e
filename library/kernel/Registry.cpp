/*
 * Looks up text values by scanning a key's file line by line, and wraps dlopen and dlsym for
 * libraries loaded at run time. A RegKey holds at most one open stream, which open replaces, read
 * opens on demand and the destructor closes. Failures in both classes come back as a false result
 * or a null module, with a text kept in the object for open, read and the load.
 */
#include "kernel/Registry.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* rootName(uint32_t root) {
    switch (root) {
        case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
        case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
        case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
        case HKEY_USERS: return "HKEY_USERS";
        case HKEY_PERFORMANCE_DATA: return "HKEY_PERFORMANCE_DATA";
        case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
        case HKEY_DYN_DATA: return "HKEY_DYN_DATA";
        default: return nullptr;
    }
}

// A root outside the known ones is written as eight hex digits, so 0x80000010 gives the folder
// name "0x80000010".
std::string rootText(uint32_t root) {
    if (const char* n = rootName(root)) return n;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", root);
    return buf;
}

}  // namespace

RegKey::RegKey(uint32_t root, const std::string& subKey) : root_(root), subKey_(subKey) {}

RegKey::~RegKey() { close(); }

std::string RegKey::rootFolder() {
    const char* r = std::getenv("VANTRO_REGISTRY");
    if (!r || !*r) return "/etc/vantro/registry";
    return r;
}

// Only the copy gets its backslashes turned into slashes; subKey_ keeps them for the error text.
std::string RegKey::keyPath() const {
    std::string sub = subKey_;
    for (char& c : sub)
        if (c == '\\') c = '/';
    return rootFolder() + "/" + rootText(root_) + "/" + sub;
}

void RegKey::setError(int code, const char* place, const std::string* valueName) {
    errorText_.clear();
    if (code == 0) return;
    errorText_ += place;
    errorText_ += '\n';
    errorText_ += rootText(root_);
    errorText_ += '\\';
    errorText_ += subKey_;
    errorText_ += ": ";
    if (valueName) errorText_ += *valueName;
    errorText_ += '\n';
    const char* msg = std::strerror(code);
    if (msg && *msg) {
        errorText_ += "Error: ";
        errorText_ += std::string(msg).substr(0, 259);
    } else {
        errorText_ += "Error code=" + std::to_string(code);
    }
}

bool RegKey::open(uint32_t accessRights) {
    close();
    const std::string path = keyPath();
    int code = 0;
    struct stat st {};
    int fd = -1;
    // Checked before opening, because merely opening a device or a pipe can have effects or wait.
    if (::stat(path.c_str(), &st) != 0) {
        code = errno;
    } else if (!S_ISREG(st.st_mode)) {
        code = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    } else {
        // The path may change after the stat, so O_NONBLOCK keeps the open from waiting on a pipe
        // and fstat checks the file really opened.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) code = errno;
        else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) code = ENODEV;
    }
    if (code == 0) {
        key_ = ::fdopen(fd, "r");
        if (!key_) code = errno ? errno : ENOMEM;
    }
    if (code != 0) {
        // Once fdopen succeeds the stream owns fd, so fd is closed by hand only while there is no
        // stream.
        if (fd >= 0 && !key_) ::close(fd);
        setError(code, "RegKey::open.RegOpenKey", nullptr);
        return false;
    }
    access_ = accessRights;
    errorText_.clear();
    return true;
}

bool RegKey::read(const std::string& valueName, void* buffer, uint32_t bufferSize) {
    // A key open without KEY_QUERY_VALUE is reopened with that right alone, replacing the earlier
    // rights.
    if (!(access_ & KEY_QUERY_VALUE) || !key_) {
        close();
        if (!open(KEY_QUERY_VALUE)) return false;
    }
    const char* place = "RegKey::read.RegQueryValueEx";
    // Every read searches from the top of the file; rewind also clears the end-of-file and error
    // marks left by the last one.
    std::rewind(key_);
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t len;
    bool found = false;
    std::string value;
    while ((len = ::getline(&line, &cap, key_)) >= 0) {
        std::size_t n = static_cast<std::size_t>(len);
        if (n > 0 && line[n - 1] == '\n') --n;
        if (n > 0 && line[n - 1] == '\r') --n;
        if (n == 0 || line[0] == '#') continue;
        const void* eq = std::memchr(line, '=', n);
        if (!eq) continue;
        // The name ends at the first '=', so "a=b=c" (n = 5, nameLen = 1) gives the 3-byte value
        // "b=c". Names must match byte for byte, including case and spaces.
        const std::size_t nameLen = static_cast<std::size_t>(static_cast<const char*>(eq) - line);
        if (nameLen == valueName.size() && std::memcmp(line, valueName.data(), nameLen) == 0) {
            value.assign(line + nameLen + 1, n - nameLen - 1);
            found = true;
            break;
        }
    }
    // Taken before free, which may change errno.
    const int readError = std::ferror(key_) ? (errno ? errno : EIO) : 0;
    std::free(line);
    if (!found) {
        setError(readError ? readError : ENOENT, place, &valueName);
        return false;
    }
    const std::size_t needed = value.size() + 1;
    valueType_ = REG_SZ;
    // Set before the size check so that a caller can ask with a null buffer: "abc" reports 4, and
    // a 3-byte buffer fails with ERANGE.
    valueSize_ = static_cast<uint32_t>(needed);
    if (!buffer || bufferSize < needed) {
        setError(ERANGE, place, &valueName);
        return false;
    }
    std::memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = '\0';
    errorText_.clear();
    return true;
}

void RegKey::close() {
    if (key_) {
        std::fclose(key_);
        key_ = nullptr;
    }
}

Dll::Dll(const std::string& path, bool unloadOnDestroy) : unloadOnDestroy_(unloadOnDestroy) {
    errno = 0;
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const int code = errno;
        const char* text = ::dlerror();
        if (text && *text)
            errorText_ = path + "\nError: " + text;
        else
            errorText_ = path + "\nerrorCode=" + std::to_string(code);
    }
}

Dll::~Dll() {
    // Unloading invalidates the addresses getProc gave out.
    if (unloadOnDestroy_ && module_) ::dlclose(module_);
}

bool Dll::getProc(const std::string& name, void*& address) const {
    if (!module_) return false;
    ::dlerror();
    void* a = ::dlsym(module_, name.c_str());
    // A symbol's address may itself be null, so dlerror, cleared before the lookup, decides; on
    // failure address is left untouched.
    if (::dlerror() != nullptr) return false;
    address = a;
    return true;
}
