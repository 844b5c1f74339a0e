// Facts about one MPEG source file that are costly to find (systems format, start offset,
// first and last time stamps, stream parameters), cached per file name for every reader of
// the file.
//
// getMPEGPropertiesHndle gives all readers of one file the same set through a counted handle.
// A set can be kept in a file beside the source (the source name with the extension "mpf"),
// searched for in QKZ_MPEGProperties::directory; the directory "NULL", which the program
// uses, switches that file off, and the facts live in memory for one run. A stored
// "filesize" that differs from the source's size empties the set: its facts belong to
// another version of the file.
#pragma once

#include "kernel/Handle.h"
#include "kernel/Properties.h"

#include <cstdint>
#include <string>

struct QKZ_FileSizeRecord;

class QKZ_MPEGProperties : public QKZ_Properties {
public:
    // The folder of the properties files; "NULL" means none is read or written.
    static std::string directory;
    static void setDirectory(const std::string& folder) { directory = folder; }

    // Builds the set of a source file and loads its properties file when there is one.
    explicit QKZ_MPEGProperties(const std::string& mpegName);
    // Saves a changed set.
    ~QKZ_MPEGProperties() override;

    // When changed: stores "filesize" (when absent) and writes the properties file when it
    // can be written. A disowned set writes nothing.
    void save();
    // The file changed after this set was begun: its facts are kept for the readers that hold
    // it, but no longer saved.
    void disown() { disowned = true; }

    const std::string& getPropertiesPath() const { return propertiesPath; }

private:
    void load();

    std::string mpegName;
    QKZ_FileSizeRecord* sizeInfo;
    std::string propertiesPath;
    bool disowned = false;
};

// A counted handle on a property set; the last share deletes the set.
class QKZ_PropertiesHndle : public Hndle {
public:
    QKZ_PropertiesHndle() = default;
    explicit QKZ_PropertiesHndle(QKZ_Properties* set);
    QKZ_PropertiesHndle(const QKZ_PropertiesHndle& other);
    QKZ_PropertiesHndle& operator=(const QKZ_PropertiesHndle&) = delete;
    ~QKZ_PropertiesHndle() override;

    QKZ_Properties* get() const { return properties; }

protected:
    // Gives up this handle's share (deleting the set with the last one) for the other's.
    void share(const QKZ_PropertiesHndle& other);

    QKZ_Properties* properties = nullptr;
};

class QKZ_MPEGPropertiesHndle : public QKZ_PropertiesHndle {
public:
    QKZ_MPEGPropertiesHndle() = default;
    explicit QKZ_MPEGPropertiesHndle(QKZ_MPEGProperties* set);
    QKZ_MPEGPropertiesHndle(const QKZ_MPEGPropertiesHndle& other) = default;
    QKZ_MPEGPropertiesHndle& operator=(const QKZ_MPEGPropertiesHndle& other);
    // Saves the set when no reader but this one and the cache holds it.
    ~QKZ_MPEGPropertiesHndle() override;

    // Forwarded to the set; without a set: false, -1, -1, "", -1.0, and setters do nothing.
    bool has(const std::string& key) const;
    int32_t getInt(const std::string& key) const;
    int64_t getInt64(const std::string& key) const;
    std::string getString(const std::string& key) const;
    double getDouble(const std::string& key) const;
    void setInt(const std::string& key, int32_t value);
    void setInt64(const std::string& key, int64_t value);
    void setString(const std::string& key, const std::string& value);
    void makeEntry(const std::string& key, const QKZ_Property& value);

    QKZ_MPEGProperties* getSet() const { return static_cast<QKZ_MPEGProperties*>(properties); }

private:
    void saveIfIdle();
};

// The one set of a source file, from the process-wide cache. Asking for a file that is not
// cached first releases the sets that no reader holds any more (saving them). A regular file
// whose device, inode, size or modification time differ from when its set was begun gets a new,
// empty set (readers holding the old one keep it): facts never outlive a change of the file.
QKZ_MPEGPropertiesHndle getMPEGPropertiesHndle(const std::string& mpegName);
