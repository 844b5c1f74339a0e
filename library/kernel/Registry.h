// Configuration values by key, and libraries loaded at run time.
//
// RegKey reads named text values of one key. The keys are plain text files below one root
// folder: the environment variable VANTRO_REGISTRY, by default /etc/vantro/registry. The key
// HKEY_LOCAL_MACHINE\software\X\Y is the file <root>/HKEY_LOCAL_MACHINE/software/X/Y; each
// line "name=value" gives one value (lines starting with '#' and lines without '=' are
// skipped, the first line of a name wins, a trailing carriage return is dropped).
//
// Dll loads a shared library and looks up its entry points.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The predefined roots of the key tree.
enum RegRoot : uint32_t {
    HKEY_CLASSES_ROOT = 0x80000000u,
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
    HKEY_USERS = 0x80000003u,
    HKEY_PERFORMANCE_DATA = 0x80000004u,
    HKEY_CURRENT_CONFIG = 0x80000005u,
    HKEY_DYN_DATA = 0x80000006u,
};

// Access rights; reading values needs KEY_QUERY_VALUE.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
// The type of a text value.
constexpr uint32_t REG_SZ = 1;

class RegKey {
public:
    RegKey(uint32_t root, const std::string& subKey);
    virtual ~RegKey();
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // Closes an open key and opens it again with the given rights. False, with errorText
    // set, when the key does not exist.
    bool open(uint32_t accessRights);
    // Reads a value into buffer (always NUL-terminated on success), opening the key for
    // querying first when it is not open for that. Sets valueType and valueSize (the text's
    // length + 1). A value that does not fit fails with valueSize = the size needed.
    bool read(const std::string& valueName, void* buffer, uint32_t bufferSize);
    void close();

    const std::string& errorText() const { return errorText_; }
    uint32_t access() const { return access_; }
    uint32_t valueType() const { return valueType_; }
    uint32_t valueSize() const { return valueSize_; }
    bool isOpen() const { return key_ != nullptr; }

    // The file that holds a key, and the folder below which the key files lie.
    static std::string rootFolder();
    std::string keyPath() const;

private:
    // errorText for a failing call: place, key and value name, then the system's text for code.
    void setError(int code, const char* place, const std::string* valueName);

    std::string errorText_;
    uint32_t access_ = 0;
    uint32_t root_;
    std::string subKey_;
    std::FILE* key_ = nullptr;
    uint32_t valueType_ = static_cast<uint32_t>(-1);
    uint32_t valueSize_ = 0;
};

class Dll {
public:
    Dll(const std::string& path, bool unloadOnDestroy);
    virtual ~Dll();
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    bool isLoaded() const { return module_ != nullptr; }
    // The address of an entry point; false when not loaded or not found.
    bool getProc(const std::string& name, void*& address) const;

    const std::string& errorText() const { return errorText_; }

private:
    std::string errorText_;
    bool unloadOnDestroy_;
    void* module_ = nullptr;
};
