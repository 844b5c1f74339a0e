#include "decode/mpeg/systems/MPEGProperties.h"

#include "kernel/FileUtil.h"

#include <fstream>
#include <map>
#include <memory>

std::string QKZ_MPEGProperties::directory = "NULL";

QKZ_MPEGProperties::QKZ_MPEGProperties(const std::string& name)
    : QKZ_Properties("MPEG Properties for " + name), mpegName(name), sizeInfo(&qkz::getFileSizeRecord(name)) {
    changeExtension(name, "mpf", propertiesPath);
    load();
}

QKZ_MPEGProperties::~QKZ_MPEGProperties() { save(); }

void QKZ_MPEGProperties::load() {
    std::string path;
    if (canReadFile(propertiesPath, directory, path) != 0) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    read(in);
    if (has("filesize") && getInt64("filesize") != sizeInfo->fileSize) clear();
}

void QKZ_MPEGProperties::save() {
    if (!isChanged() || disowned) return;
    setInt64("filesize", sizeInfo->fileSize);
    std::string path;
    if (canWriteFile(propertiesPath, directory, path) != 0) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) write(out);
}

QKZ_PropertiesHndle::QKZ_PropertiesHndle(QKZ_Properties* set) : properties(set) { adopt(set); }

QKZ_PropertiesHndle::QKZ_PropertiesHndle(const QKZ_PropertiesHndle& other)
    : Hndle(other), properties(other.isValid() ? other.properties : nullptr) {}

QKZ_PropertiesHndle::~QKZ_PropertiesHndle() = default;

void QKZ_PropertiesHndle::share(const QKZ_PropertiesHndle& other) {
    Hndle::operator=(other);
    properties = other.isValid() ? other.properties : nullptr;
}

QKZ_MPEGPropertiesHndle::QKZ_MPEGPropertiesHndle(QKZ_MPEGProperties* set) : QKZ_PropertiesHndle(set) {}

void QKZ_MPEGPropertiesHndle::saveIfIdle() {
    if (useCount() != 0 && useCount() < 3 && properties) getSet()->save();
}

QKZ_MPEGPropertiesHndle& QKZ_MPEGPropertiesHndle::operator=(const QKZ_MPEGPropertiesHndle& other) {
    if (this == &other || (properties && properties == other.properties)) return *this;
    saveIfIdle();
    share(other);
    return *this;
}

QKZ_MPEGPropertiesHndle::~QKZ_MPEGPropertiesHndle() { saveIfIdle(); }

bool QKZ_MPEGPropertiesHndle::has(const std::string& key) const { return properties && properties->has(key); }

int32_t QKZ_MPEGPropertiesHndle::getInt(const std::string& key) const {
    return properties ? properties->getInt(key) : -1;
}

int64_t QKZ_MPEGPropertiesHndle::getInt64(const std::string& key) const {
    return properties ? properties->getInt64(key) : -1;
}

std::string QKZ_MPEGPropertiesHndle::getString(const std::string& key) const {
    return properties ? properties->getString(key) : std::string();
}

double QKZ_MPEGPropertiesHndle::getDouble(const std::string& key) const {
    return properties ? properties->getDouble(key) : -1.0;
}

void QKZ_MPEGPropertiesHndle::setInt(const std::string& key, int32_t value) {
    if (properties) properties->setInt(key, value);
}

void QKZ_MPEGPropertiesHndle::setInt64(const std::string& key, int64_t value) {
    if (properties) properties->setInt64(key, value);
}

void QKZ_MPEGPropertiesHndle::setString(const std::string& key, const std::string& value) {
    if (properties) properties->setString(key, value);
}

void QKZ_MPEGPropertiesHndle::makeEntry(const std::string& key, const QKZ_Property& value) {
    if (properties) properties->makeEntry(key, value);
}

namespace {

// Source name -> the cache's own handle, with the state of the file when its set was begun. A
// set serves new readers only while the name leads to the same regular file in the same state
// (device, inode, size, modification time): facts found in a file that has changed since are
// never handed on. A name that is not a regular file has no identity (the default one, which no
// regular file has), so it keeps one set, as its readers share what the first of them found in
// the stream, and a regular file appearing under it gets a new one. At exit every handle is deleted, which saves and deletes the sets that
// no one else holds.
class PropertiesCache {
public:
    ~PropertiesCache() {
        for (auto& [name, entry] : entries) {
            if (entry.handle->useCount() < 2) entry.handle->getSet()->save();
        }
    }

    QKZ_MPEGPropertiesHndle get(const std::string& name) {
        qkz::FileIdentity now;
        qkz::identityOf(name, now);
        auto it = entries.find(name);
        if (it != entries.end()) {
            if (now == it->second.file) return *it->second.handle;
            // Readers that hold the old set keep it; it is never saved over the new one's file.
            it->second.handle->getSet()->disown();
            entries.erase(it);
        }
        sweep();
        Entry entry{std::make_unique<QKZ_MPEGPropertiesHndle>(new QKZ_MPEGProperties(name)), now};
        return *entries.emplace(name, std::move(entry)).first->second.handle;
    }

private:
    struct Entry {
        std::unique_ptr<QKZ_MPEGPropertiesHndle> handle;
        qkz::FileIdentity file;  // the default one for a name that was no regular file
    };

    // Releases the sets only the cache holds.
    void sweep() {
        for (auto it = entries.begin(); it != entries.end();) {
            QKZ_MPEGPropertiesHndle* handle = it->second.handle.get();
            if (handle->useCount() < 2) {
                handle->getSet()->save();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::map<std::string, Entry> entries;
};

PropertiesCache& cache() {
    static PropertiesCache c;
    return c;
}

}  // namespace

QKZ_MPEGPropertiesHndle getMPEGPropertiesHndle(const std::string& mpegName) { return cache().get(mpegName); }
