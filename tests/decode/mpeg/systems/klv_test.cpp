// The KLV probe over private stream 1: where it looks, how far, and what it leaves behind.
#include "decode/mpeg/systems/KLVRdBS.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "support/Fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace vantro::test;

namespace {

struct Probe {
    bool found = false;
    std::vector<QKZ_ErrorRecord> records;
    std::vector<int> firstBytes;
};

Probe probe(const std::string& path) {
    Probe p;
    const int depth = qkzErrors().size();
    QKZ_KLVRdBS klv(path, QKZ_SF_NONE);
    p.found = qkzErrors().sizeAtMost(depth);
    std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
    p.records.assign(all.begin() + depth, all.end());
    qkzErrors().truncate(depth);
    if (p.found) {
        for (int i = 0; i < 4; ++i) p.firstBytes.push_back(klv.getByte());
        EXPECT_EQ(klv.getFirstPTS(0).ticks, 0);
        EXPECT_EQ(klv.getLastPTS(0).ticks, 0);
    } else {
        EXPECT_EQ(klv.getRd(), nullptr) << path;
    }
    return p;
}

// A copy of a fixture under a name of its own, so that no cached property of the original
// answers for it.
std::string freshCopy(const std::string& fixture, const std::string& tag) {
    const std::string path = ::testing::TempDir() + "klv-" + std::to_string(getpid()) + "-" + tag + "-" + fixture;
    std::filesystem::copy_file(fixturePath(fixture), path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

}  // namespace

TEST(KLVRdBS, FindsTheKeyPrefixWhereItLies) {
    const std::vector<int> key = {0x06, 0x0E, 0x2B, 0x34};
    struct Case {
        const char* file;
        bool found;
    } cases[] = {
        {"sf_klv_ps.mpg", true},    // payload starts with the prefix
        {"sf_klv_ps06.mpg", true},  // 06 06 0E 2B 34: the second 06 starts the match
        {"sf_klv_edge.mpg", true},  // the prefix starts at file offset 1,999,990
        {"sf_klv_late.mpg", false}, // ... at 2,000,010: beyond the scan
        {"sf_klv.ts", true},        // a transport stream of KLV items
        {"sf_vaklv.ts", true},      // ffmpeg's own carriage beside video and audio
        {"ps2.mpg", false},         // no private stream 1 at all
        {"two.vob", false},         // AC-3 in private stream 1, no KLV
        {"ts_2prog.ts", false},     // the first 0xBD PID carries AC-3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixturePath(c.file);
        const Probe p = probe(path);
        EXPECT_EQ(p.found, c.found);
        if (c.found) {
            EXPECT_TRUE(p.records.empty());
            if (std::string(c.file) == "sf_klv_ps.mpg") {
                EXPECT_EQ(p.firstBytes, key);
            }
            if (std::string(c.file) == "sf_klv_ps06.mpg") {
                EXPECT_EQ(p.firstBytes, (std::vector<int>{6, 6, 0x0E, 0x2B}));
            }
        } else {
            ASSERT_FALSE(p.records.empty());
            if (std::string(c.file) == "sf_klv_late.mpg") {
                ASSERT_EQ(p.records.size(), 1u);
                EXPECT_EQ(p.records[0].message, path + " does not contain KLV data.");
                EXPECT_EQ(p.records[0].className, "KLVRdBS");
                EXPECT_EQ(p.records[0].operation, "commonInit");
            }
        }
    }
}

TEST(KLVRdBS, RefusesElementaryStreamsAfterTheProbeAlone) {
    // Two fresh names, so that both constructions probe the input from scratch.
    const std::string plain = freshCopy("v_pal.m2v", "plain");
    const std::string klvName = freshCopy("v_pal.m2v", "klv");
    uint64_t before = QKZ_FileFiller::readCount();
    { QKZ_PktRdBS bs(plain, QKZ_SF_NONE, 0xBD); }
    const uint64_t probeReads = QKZ_FileFiller::readCount() - before;

    const int depth = qkzErrors().size();
    before = QKZ_FileFiller::readCount();
    {
        QKZ_KLVRdBS klv(klvName, QKZ_SF_NONE);
        EXPECT_EQ(klv.getRd(), nullptr);
    }
    EXPECT_EQ(QKZ_FileFiller::readCount() - before, probeReads);
    const std::vector<QKZ_ErrorRecord> all = qkzErrors().threadStack();
    ASSERT_EQ(int(all.size()), depth + 1);
    EXPECT_EQ(all.back().message,
              "Cannot open `" + klvName + "' as a KLV stream because it is not a program or transport stream.");
    EXPECT_EQ(all.back().className, "");
    qkzErrors().truncate(depth);
    std::remove(plain.c_str());
    std::remove(klvName.c_str());
}
