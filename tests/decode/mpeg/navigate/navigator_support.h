// Helpers shared by the navigator tests: a private scratch folder per test program with the
// index folder pointed into it, ffprobe facts, an independent scan of a file's video picture
// start codes (our own small demultiplexer, not the library's readers) and the navigator
// factory on a file.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "decode/mpeg/video/syntax_test_support.h"
#include "decode/mpeg/video/vidrdbs_support.h"
#include "kernel/ErrorStack.h"
#include "kernel/FileUtil.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"

namespace nav_test {

using Bytes = std::vector<uint8_t>;
using vidrdbs_test::factNumber;
using vidrdbs_test::factNumbers;
using vidrdbs_test::makeES;
using vidrdbs_test::Pic;
using vidrdbs_test::Pushed;
using vidrdbs_test::scanStartCodes;
using syntax_test::hex;
using syntax_test::toHex;

inline void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") removeTree(path + "/" + n);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// The program's own folder beside the fixtures, removed when the program ends.
inline const std::string& scratchRoot() {
    struct Root {
        std::string path;
        Root() {
            const std::string base = vantro::test::fixtureDir() + "/../nav_scratch";
            ::mkdir(base.c_str(), 0755);
            path = base + "/" + std::to_string(::getpid());
            removeTree(path);
            ::mkdir(path.c_str(), 0755);
        }
        ~Root() { removeTree(path); }
    };
    static Root root;
    return root.path;
}

// A new empty folder under the scratch root.
inline std::string newFolder(const std::string& stem) {
    static int serial = 0;
    const std::string p = scratchRoot() + "/" + stem + "_" + std::to_string(++serial);
    ::mkdir(p.c_str(), 0755);
    return p;
}

inline void writeFile(const std::string& path, const Bytes& data) { vidrdbs_test::writeFile(path, data); }
inline Bytes readFile(const std::string& path) { return vantro::test::readFile(path); }
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every test starts with the index folder in a folder of its own and TMP unset, so that no
// index file lands beside the shared fixtures; the settings come back afterwards.
class NavTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedTmp = tmpFolder;
        tmpFolder = nullptr;
        indexDir = newFolder("idx");
        QKZ_IndexNavigator::setIndexFolder(indexDir);
    }
    void TearDown() override {
        QKZ_IndexNavigator::setIndexFolder("");
        tmpFolder = savedTmp;
    }
    // A copy of a fixture under a new name (no cached facts answer for it).
    std::string copyFixture(const std::string& name, const std::string& as = "") {
        const std::string dir = newFolder("src");
        const std::string path = dir + "/" + (as.empty() ? name : as);
        writeFile(path, vantro::test::readFixture(name));
        return path;
    }
    std::string writeSource(const std::string& name, const Bytes& data) {
        const std::string path = newFolder("src") + "/" + name;
        writeFile(path, data);
        return path;
    }

    const char* savedTmp = nullptr;
    std::string indexDir;
};

// A video bit stream on a file with its navigator from the factory.
struct Opened {
    std::unique_ptr<QKZ_VidRdBS> bs;
    QKZ_NavigatorHndle nav;
    QKZ_IndexNavigator* index() const { return dynamic_cast<QKZ_IndexNavigator*>(nav.getNavigator()); }
};

inline Opened openNav(const std::string& path, int mode = 0) {
    Opened o;
    o.bs = std::make_unique<QKZ_VidRdBS>(path, QKZ_STREAM_VIDEO);
    o.nav = QKZ_Navigator::getVidNavigatorHndle(o.bs.get(), mode);
    return o;
}

// ffprobe's picture types in display order, one letter each.
inline std::string pictTypes(const std::string& fixture) {
    std::string out;
    for (const std::string& line : vantro::test::readFixtureLines(fixture + ".pict_types.txt"))
        if (!line.empty() && line[0] != ',') out += line[0];
    return out;
}

// The file positions of the bytes of the video elementary stream of a program stream (MPEG-1
// or MPEG-2, stream 0xE0) or a transport stream (the PID whose first PES is 0xE0), by our own
// walk of the container; for an elementary stream every byte.
inline std::vector<int64_t> videoBytePositions(const Bytes& d) {
    std::vector<int64_t> out;
    const size_t n = d.size();
    if (n > 376 && d[0] == 0x47 && d[188] == 0x47) {
        int pid = -1;
        for (size_t p = 0; p + 188 <= n; p += 188) {
            const uint8_t* t = &d[p];
            if (t[0] != 0x47) break;
            const bool pusi = t[1] & 0x40;
            const int id = ((t[1] & 0x1F) << 8) | t[2];
            const int afc = (t[3] >> 4) & 3;
            size_t at = 4;
            if (afc == 2 || afc == 0) continue;
            if (afc == 3) at += 1 + t[4];
            if (at >= 188) continue;
            if (pid < 0 && pusi && t[at] == 0 && t[at + 1] == 0 && t[at + 2] == 1 && t[at + 3] == 0xE0) pid = id;
            if (id != pid) continue;
            if (pusi) at += 9 + t[at + 8];
            for (size_t i = at; i < 188; ++i) out.push_back(int64_t(p + i));
        }
        return out;
    }
    if (!(n > 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA)) {
        for (size_t i = 0; i < n; ++i) out.push_back(int64_t(i));
        return out;
    }
    size_t p = 0;
    while (p + 6 <= n) {
        if (!(d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1)) {
            ++p;
            continue;
        }
        const int code = d[p + 3];
        if (code == 0xBA) {
            if ((d[p + 4] & 0xC0) == 0x40)
                p += 14 + (d[p + 13] & 7);
            else
                p += 12;
            continue;
        }
        if (code == 0xB9) {
            p += 4;
            continue;
        }
        if (code < 0xBB) {
            ++p;
            continue;
        }
        const size_t len = (size_t(d[p + 4]) << 8) | d[p + 5];
        const size_t end = std::min(n, p + 6 + len);
        if (code == 0xE0) {
            size_t at = p + 6;
            if ((d[at] & 0xC0) == 0x80) {
                at += 3 + d[at + 2];
            } else {
                while (at < end && d[at] == 0xFF) ++at;
                if ((d[at] & 0xC0) == 0x40) at += 2;
                if ((d[at] & 0xF0) == 0x20) at += 5;
                else if ((d[at] & 0xF0) == 0x30) at += 10;
                else ++at;
            }
            for (size_t i = at; i < end; ++i) out.push_back(int64_t(i));
        }
        p = end;
    }
    return out;
}

// File positions of the value bytes of every video start code with the given value.
inline std::vector<int64_t> videoStartCodes(const Bytes& d, const std::vector<int64_t>& bytes, int code) {
    std::vector<int64_t> out;
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (d[size_t(bytes[i])] == 0 && d[size_t(bytes[i + 1])] == 0 && d[size_t(bytes[i + 2])] == 1 &&
            d[size_t(bytes[i + 3])] == code)
            out.push_back(bytes[i + 3]);
    }
    return out;
}

// Reads the picture header at a location with a bit stream of its own: temporal_reference and
// picture_coding_type (-1, -1 when it cannot).
inline std::pair<int, int> pictureAt(QKZ_VidRdBS& bs, const QKZ_Offset& loc) {
    if (bs.seek2(loc) != 0 || bs.getByte() != 0) return {-1, -1};
    const int tr = static_cast<int>(bs.getTemporalReference());
    const int type = static_cast<int>(bs.getBits(3));
    return {tr, type};
}

}  // namespace nav_test
