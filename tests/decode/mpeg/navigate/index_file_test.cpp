// The index file: its bytes, loading it back (and what loading reads of the MPEG), the files
// it must refuse, its names and places, and writing where nothing can be written.
#include "decode/mpeg/navigate/navigator_support.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace nav_test;

namespace {

class IndexFile : public NavTest {};

uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void putBE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

int64_t locationAt(const Bytes& b, size_t at) {
    int64_t base = 0;
    for (int i = 0; i < 8; ++i) base = base << 8 | b[at + size_t(i)];
    return base + int32_t(be32(b, at + 8));
}

struct Snapshot {
    std::vector<std::array<int64_t, 3>> sequences, gops;  // first frame, last frame, position
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const QKZ_IndexNavigator& nav) {
    Snapshot s;
    for (int i = 0; i < nav.sequences().count(); ++i)
        s.sequences.push_back({nav.sequences().recordFirstFrame(i), nav.sequences().recordLastFrame(i),
                               nav.sequences().recordPosition(i)});
    for (int i = 0; i < nav.gops().count(); ++i)
        s.gops.push_back({nav.gops().recordFirstFrame(i), nav.gops().recordLastFrame(i), nav.gops().recordPosition(i)});
    return s;
}

// A video navigator that implements nothing of its own: what opening a navigator's stream costs.
class BareNavigator : public QKZ_VidNavigator {
public:
    using QKZ_VidNavigator::QKZ_VidNavigator;
    QKZ_Offset getSequenceLocation(int) override { return qkzNullOffset; }
    QKZ_Offset getGOPLocation(int) override { return qkzNullOffset; }
    QKZ_Offset getPictureLocationByPTS(QKZ_TimeStamp) override { return qkzNullOffset; }
    QKZ_Offset getPictureLocation(int) override { return qkzNullOffset; }
    const QKZ_Sequence* getSequence(int) override { return nullptr; }
    const QKZ_GOP* getGOPPtr(int) override { return nullptr; }
    const QKZ_GOP* getScannedGOP(int) override { return nullptr; }
    int getGOPFrameAtOffset(int64_t) override { return -1; }
};

std::vector<Pic> gopOf12() {
    std::vector<Pic> g = {{1, 2}, {3, 0}, {3, 1}};
    for (int tr = 5; tr < 12; tr += 3) {
        g.push_back({2, tr});
        g.push_back({3, tr - 2});
        g.push_back({3, tr - 1});
    }
    return g;
}

// The index file's layout, built field by field: the 8 bytes "QKZIDX3" and a zero byte, the
// MPEG's size (u64), then per section 00 00 01 <code>, its first frame (u32, 0), its last frame
// (u32) and per record its last frame (u32) and location (u64 packet offset, u32 item offset);
// all big-endian, nothing else.
struct LayoutRecord {
    uint32_t last;
    uint64_t packet;
    uint32_t item;
};

void appendBE(Bytes& b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes indexLayout(uint64_t mpegSize, const std::vector<LayoutRecord>& sequences, const std::vector<LayoutRecord>& gops) {
    Bytes b = {'Q', 'K', 'Z', 'I', 'D', 'X', '3', 0};
    appendBE(b, mpegSize, 8);
    for (const auto& [code, records] : {std::pair{0xB3, &sequences}, std::pair{0xB8, &gops}}) {
        appendBE(b, 0x100u | unsigned(code), 4);
        appendBE(b, 0, 4);
        appendBE(b, records->empty() ? 0xFFFFFFFFu : records->back().last, 4);
        for (const LayoutRecord& r : *records) {
            appendBE(b, r.last, 4);
            appendBE(b, r.packet, 8);
            appendBE(b, r.item, 4);
        }
    }
    return b;
}

}  // namespace

// What the program writes is the layout above, byte for byte. The example index: one sequence
// header at {0, 3}, two GOPs of 12 frames, an elementary stream of 1,000,000 bytes (88 bytes).
TEST_F(IndexFile, GoldenBytes) {
    Bytes es = makeES({gopOf12(), gopOf12()});
    const std::vector<int64_t> gops = scanStartCodes(es, 0xB8);
    ASSERT_EQ(gops.size(), 2u);
    ASSERT_EQ(scanStartCodes(es, 0xB3), std::vector<int64_t>{3});
    es.resize(1000000, 0);
    const std::string path = writeSource("golden.m2v", es);
    Opened o = openNav(path, 1);
    ASSERT_TRUE(o.nav.isValid());
    EXPECT_EQ(o.index()->getIndexPath(), indexDir + "/golden.idx");
    const Bytes idx = readFile(indexDir + "/golden.idx");
    const Bytes expected = indexLayout(1000000, {{23, 0, 3}}, {{11, 0, uint32_t(gops[0])}, {23, 0, uint32_t(gops[1])}});
    ASSERT_EQ(expected.size(), 88u);
    EXPECT_EQ(toHex(idx), toHex(expected));

    // The same bytes come from the writer on the lists as loaded.
    Opened again = openNav(path, 1);
    EXPECT_EQ(again.index()->gops().count(), 2);
    Bytes block(200);
    QKZ_MemWtBS w(block.data(), uint32_t(block.size()));
    again.index()->writeIndex(w);
    block.resize(w.bytesWritten());
    EXPECT_EQ(block, idx);
}

// A transport stream made by ffmpeg, its index laid out from our own walk of its packets: GOP
// records from frame 0, each ending on its first frame plus its pictures' largest
// temporal_reference; one sequence record (ffmpeg repeats one sequence header) over all frames;
// each location the transport packet that holds the header's value byte and the byte's index
// in it. The file is loaded back, not rebuilt.
TEST_F(IndexFile, GoldenBytesOfATransportStream) {
    const std::string path = copyFixture("vb_ts.ts");
    const Bytes ts = readFile(path);
    const std::vector<int64_t> video = videoBytePositions(ts);
    std::vector<size_t> at(ts.size(), 0);  // file position -> index in the video bytes
    for (size_t i = 0; i < video.size(); ++i) at[size_t(video[i])] = i;
    auto videoByte = [&](int64_t position, size_t ahead) { return ts[size_t(video[at[size_t(position)] + ahead])]; };
    auto location = [](int64_t position, uint32_t last) {
        return LayoutRecord{last, uint64_t(position - position % 188), uint32_t(position % 188)};
    };

    std::vector<std::pair<int64_t, int>> codes;  // value byte, start code: headers and pictures
    for (int code : {0xB3, 0xB8, 0x00})
        for (int64_t p : videoStartCodes(ts, video, code)) codes.push_back({p, code});
    std::sort(codes.begin(), codes.end());
    std::vector<LayoutRecord> gops;
    int64_t firstSequence = -1;
    int first = 0, largest = -1;
    for (const auto& [p, code] : codes) {
        if (code == 0xB3 && firstSequence < 0) firstSequence = p;
        if (code == 0xB8) {
            if (!gops.empty()) {
                gops.back().last = uint32_t(first + largest);
                first += largest + 1;
            }
            gops.push_back(location(p, 0));
            largest = -1;
        }
        if (code == 0x00 && !gops.empty())
            largest = std::max(largest, int(videoByte(p, 1)) << 2 | int(videoByte(p, 2)) >> 6);
    }
    ASSERT_GE(gops.size(), 5u);
    ASSERT_EQ(firstSequence, codes.front().first);
    gops.back().last = uint32_t(first + largest);
    EXPECT_EQ(gops.back().last, 99u);  // 4 s at 25 frame/s
    const Bytes expected = indexLayout(ts.size(), {location(firstSequence, gops.back().last)}, gops);

    Opened o = openNav(path, 1);
    ASSERT_TRUE(o.nav.isValid());
    const std::string idxPath = o.index()->getIndexPath();
    EXPECT_EQ(toHex(readFile(idxPath)), toHex(expected));
    writeFile(idxPath, expected);
    EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(path, indexDir));
    const auto stamp = [&] {
        struct stat st {};
        ::stat(idxPath.c_str(), &st);
        return std::pair{st.st_ino, st.st_mtim.tv_nsec};
    };
    const auto before = stamp();
    Opened loaded = openNav(path, 0);
    ASSERT_NE(loaded.index(), nullptr);
    for (int n = 0; n <= 99; ++n) ASSERT_FALSE(loaded.index()->getPictureLocation(n).isNull()) << n;
    EXPECT_EQ(loaded.index()->getLastFrame(), 99);
    EXPECT_EQ(stamp(), before);
    EXPECT_EQ(readFile(idxPath), expected);
}

TEST_F(IndexFile, EmptySectionsLoadWithoutARecord) {
    const std::string path = copyFixture("vb_es.m2v");
    Opened o = openNav(path, 1);
    QKZ_IndexNavigator* nav = o.index();
    ASSERT_NE(nav, nullptr);
    Bytes idx = hex("514B5A4944583300 0000000000000000 000001B3 00000000 FFFFFFFF 000001B8 00000000 FFFFFFFF");
    const int64_t size = int64_t(readFile(path).size());
    for (int i = 0; i < 8; ++i) idx[size_t(8 + i)] = uint8_t(size >> (56 - 8 * i));
    Pushed pushed;
    QKZ_MemRdBS reader(idx.data(), uint32_t(idx.size()));
    EXPECT_EQ(nav->loadIndex(reader), 0);
    EXPECT_TRUE(pushed.errors().empty());
    EXPECT_EQ(nav->sequences().count(), 0);
    EXPECT_EQ(nav->gops().count(), 0);
    EXPECT_EQ(nav->sequences().getLastFrame(), -1);
    EXPECT_EQ(nav->gops().getLastFrame(), -1);
    Bytes block(64);
    QKZ_MemWtBS w(block.data(), uint32_t(block.size()));
    nav->writeIndex(w);
    block.resize(w.bytesWritten());
    EXPECT_EQ(block, idx);
}

// A second navigator reads the index file and, of the MPEG, what opening its stream reads plus
// three single bytes; its records are those the first one built.
TEST_F(IndexFile, LoadingReadsAlmostNothingOfTheMPEG) {
    for (const char* name : {"vb_es.m2v", "vb_ps.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = copyFixture(name);
        Opened first = openNav(path, 1);
        ASSERT_TRUE(first.nav.isValid());
        const Snapshot built = snapshot(*first.index());
        EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(path, indexDir));

        QKZ_VidRdBS given(path, QKZ_STREAM_VIDEO);
        const uint64_t r0 = QKZ_FileFiller::readCount();
        { BareNavigator bare(&given); }
        const uint64_t r1 = QKZ_FileFiller::readCount();
        Pushed pushed;
        QKZ_IndexNavigator loaded(&given, nullptr);
        const uint64_t r2 = QKZ_FileFiller::readCount();
        EXPECT_TRUE(pushed.errors().empty());
        EXPECT_LE(r2 - r1, (r1 - r0) + 3);
        EXPECT_EQ(snapshot(loaded), built);
        EXPECT_EQ(loaded.getIndexPath(), first.index()->getIndexPath());
        EXPECT_EQ(loaded.getLastFrame(), first.index()->getLastFrame());
        // Records from a file have their headers read when first asked for.
        const QKZ_GOP* g = loaded.getScannedGOP(0);
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(g->valid);
        EXPECT_EQ(g->timeCode, first.index()->getScannedGOP(0)->timeCode);
        ASSERT_NE(g->sequence, nullptr);
        EXPECT_EQ(*g->sequence, *first.index()->getSequence(0));
    }
}

// Index files that must not be trusted: each is refused by the quick test and rebuilt silently.
TEST_F(IndexFile, RefusedFilesAreRebuiltSilently) {
    const std::string path = copyFixture("vb_es.m2v");
    const Bytes es = readFile(path);
    Opened first = openNav(path, 1);
    const Snapshot good = snapshot(*first.index());
    const std::string idxPath = first.index()->getIndexPath();
    const Bytes valid = readFile(idxPath);
    ASSERT_EQ(good.gops.size(), 9u);
    ASSERT_EQ(valid.size(), 56u + 16u * 9u);
    const size_t gop0 = 56, lastGOP = 56 + 16 * 8;

    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
    };
    const std::vector<Case> cases = {
        {"wrong magic", [](Bytes& b) { b[3] ^= 0x20; }},
        {"another size", [](Bytes& b) { b[15] += 1; }},
        {"no B3", [](Bytes& b) { b[19] = 0xB4; }},
        {"no B8", [](Bytes& b) { b[47] = 0xB9; }},
        {"broken chain", [&](Bytes& b) { putBE32(b, gop0 + 16 * 3, be32(b, gop0 + 16 * 2)); }},
        {"section ends on another frame", [](Bytes& b) { putBE32(b, 24, be32(b, 24) - 1); }},
        {"cut in the header", [](Bytes& b) { b.resize(12); }},
        {"cut in the sequence section", [](Bytes& b) { b.resize(30); }},
        {"cut in the GOP section", [&](Bytes& b) { b.resize(gop0 + 16 * 4 + 5); }},
        {"one byte short", [](Bytes& b) { b.pop_back(); }},
        {"a byte after the end", [](Bytes& b) { b.push_back(0); }},
        // Magics this program wrote before: files of its own, rebuilt in their place.
        {"magic QKZIDX4", [](Bytes& b) { b[6] = '4'; }},
        {"magic QKZIDX5", [](Bytes& b) { b[6] = '5'; }},
        {"a section after the GOP section",
         [&](Bytes& b) {
             Bytes section = hex("000001B7 00000001 00000000");
             putBE32(section, 8, be32(b, gop0) + 2);
             b.insert(b.end(), section.begin(), section.end());
         }},
        {"GOP record at a picture",
         [&](Bytes& b) {
             const int64_t at = locationAt(b, lastGOP + 4);
             int64_t picture = -1;
             for (int64_t p : scanStartCodes(es, 0x00))
                 if (p > at && picture < 0) picture = p;
             putBE32(b, lastGOP + 12, be32(b, lastGOP + 12) + uint32_t(picture - at));
         }},
        {"2000-frame GOP",
         [&](Bytes& b) {
             const uint32_t last = be32(b, lastGOP - 16) + 2000;
             for (size_t at : {size_t(24), size_t(28), size_t(52), lastGOP}) putBE32(b, at, last);
         }},
        {"decreasing locations",
         [&](Bytes& b) {
             for (int i = 4; i < 16; ++i) std::swap(b[gop0 + 16 + size_t(i)], b[gop0 + 32 + size_t(i)]);
         }},
        {"location past the end",
         [&](Bytes& b) { putBE32(b, lastGOP + 12, be32(b, lastGOP + 12) + uint32_t(es.size())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = valid;
        c.edit(bad);
        writeFile(idxPath, bad);
        const int depth = qkzErrors().size();
        const int warnings = qkzWarnings().size();
        EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(path, indexDir));
        Opened o = openNav(path, 0);
        EXPECT_EQ(qkzErrors().size(), depth);
        EXPECT_EQ(qkzWarnings().size(), warnings);
        ASSERT_TRUE(o.nav.isValid());
        EXPECT_EQ(snapshot(*o.index()), good);
        if (std::string(c.what) == "wrong magic") {
            // Without the magic the file is someone else's: it stays, the index goes elsewhere.
            EXPECT_EQ(readFile(idxPath), bad);
            EXPECT_NE(o.index()->getIndexPath(), idxPath);
            std::remove(o.index()->getIndexPath().c_str());
            continue;
        }
        // Rebuilt and written again.
        EXPECT_EQ(readFile(idxPath), valid);
    }
}

// A file of the layout whose GOP records number the pictures otherwise than the stream does
// (here one frame moved from one GOP record to the next, which every check on loading passes)
// is loaded, and the first lookup that reads such a record in a transport stream finds it out:
// the index is built again, answers as a fresh one, and the file is written anew.
TEST_F(IndexFile, ARecordTheStreamContradictsIsRebuiltOnFirstUse) {
    const std::string path = copyFixture("vb_ts.ts");
    Opened first = openNav(path, 1);
    ASSERT_NE(first.index(), nullptr);
    const Snapshot good = snapshot(*first.index());
    const std::string idxPath = first.index()->getIndexPath();
    const Bytes valid = readFile(idxPath);
    ASSERT_GE(good.gops.size(), 4u);
    Bytes moved = valid;
    const size_t gop2 = 56 + 16 * 2;  // the third GOP record ends one frame early
    putBE32(moved, gop2, be32(moved, gop2) - 1);
    writeFile(idxPath, moved);
    EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(path, indexDir));
    Pushed pushed;
    Opened o = openNav(path, 1);
    ASSERT_NE(o.index(), nullptr);
    EXPECT_NE(snapshot(*o.index()), good);  // as loaded
    const int frame = int(good.gops[3][0]);  // the first frame of the fourth GOP
    const QKZ_GOP* g = o.index()->getGOPPtr(frame);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->number, frame);
    EXPECT_EQ(g->offset.position(), good.gops[3][2]);
    EXPECT_EQ(snapshot(*o.index()), good);
    EXPECT_EQ(readFile(idxPath), valid);
    EXPECT_TRUE(pushed.errors().empty());
}

// Two recordings of one base name and equal size share an index file in one place: the index
// of one must not be taken for the other.
TEST_F(IndexFile, AnotherFileOfEqualSize) {
    const std::string a = copyFixture("vb_ps.mpg", "rec.mpg");
    Opened first = openNav(a, 1);
    ASSERT_TRUE(first.nav.isValid());
    Bytes other = vantro::test::readFixture("vb_long.mpg");
    other.resize(readFile(a).size());
    const std::string b = writeSource("rec.mpg", other);
    EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(b, indexDir));
    const int depth = qkzErrors().size();
    // Without its own index the automatic choice navigates it by time stamps.
    EXPECT_EQ(openNav(b, 0).nav.getKind(), QKZ_NAV_HOT);
    Opened second = openNav(b, 1);
    EXPECT_EQ(qkzErrors().size(), depth);
    ASSERT_TRUE(second.nav.isValid());
    EXPECT_NE(snapshot(*second.index()), snapshot(*first.index()));
    EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(b, indexDir));
    EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(a, indexDir));
}

TEST_F(IndexFile, Names) {
    struct Case {
        const char* source;
        const char* index;
    } cases[] = {{"movie.mpg", "movie.idx"},   {"dir/movie.m2v", "dir/movie.idx"}, {"a.b/c", "a.b/c.idx"},
                 {"movie.idx", "movie.idx.idx"}, {".hidden", ".hidden.idx"},      {"d/.hidden", "d/.hidden.idx"},
                 {"x.tar.gz", "x.tar.idx"},      {"dir\\v.vob", "dir\\v.idx"},      {"movie.", "movie.idx"}};
    for (const Case& c : cases) EXPECT_EQ(QKZ_IndexNavigator::indexFileName(c.source), c.index) << c.source;
}

// Where the index is looked for and written: the index folder, beside the source, the current
// folder, TMP; "NULL" reads and writes nothing. A place is closed by a folder of the index's
// name (an index file can be neither read nor written there).
TEST_F(IndexFile, Places) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char* what;
        bool folderSet;
        int closed;  // places closed, in order: beside, current, TMP
        int expected;  // 0 index folder, 1 beside, 2 current, 3 TMP, -1 nowhere
        bool null;
    } cases[] = {{"index folder", true, 0, 0, false},
                 {"beside the source", false, 0, 1, false},
                 {"current folder", false, 1, 2, false},
                 {"TMP", false, 2, 3, false},
                 {"NULL", false, 0, -1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = copyFixture("vb_es.m2v", "clip.m2v");
        const std::string dir = source.substr(0, source.rfind('/'));
        const std::string folder = newFolder("places_idx"), current = newFolder("cwd"), tmp = newFolder("tmp");
        const std::string places[4] = {folder + "/clip.idx", dir + "/clip.idx", current + "/clip.idx",
                                       tmp + "/clip.idx"};
        tmpFolder = tmp.c_str();
        ASSERT_EQ(chdir(current.c_str()), 0);
        for (int i = 1; i <= c.closed; ++i) ::mkdir(places[i].c_str(), 0755);
        QKZ_IndexNavigator::setIndexFolder(c.null ? "NULL" : c.folderSet ? folder : "");
        if (c.null) {
            // An index that would load (no records) must not be read.
            Bytes empty = hex("514B5A4944583300 0000000000000000 000001B3 00000000 FFFFFFFF "
                                            "000001B8 00000000 FFFFFFFF");
            const int64_t size = int64_t(readFile(source).size());
            for (int i = 0; i < 8; ++i) empty[size_t(8 + i)] = uint8_t(size >> (56 - 8 * i));
            writeFile(places[1], empty);
        }
        const int warnings = qkzWarnings().size();
        Opened o = openNav(source, 0);
        ASSERT_TRUE(o.nav.isValid());
        EXPECT_EQ(qkzWarnings().size(), warnings);
        EXPECT_EQ(o.index()->gops().count(), 9);
        for (int i = 0; i < 4; ++i) {
            struct stat st {};
            const bool file = ::lstat(places[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
            EXPECT_EQ(file, i == c.expected || (c.null && i == 1)) << places[i];
        }
        if (c.expected >= 0) {
            EXPECT_EQ(o.index()->getIndexPath(), c.expected == 2 ? std::string("clip.idx") : places[c.expected]);
            EXPECT_TRUE(QKZ_IndexNavigator::findIndexFile(source, c.folderSet ? folder : ""));
            Opened again = openNav(source, 0);
            EXPECT_EQ(again.index()->getIndexPath(), o.index()->getIndexPath());
        } else {
            EXPECT_TRUE(o.index()->getIndexPath().empty());
            EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(source, "NULL"));
        }
        ASSERT_EQ(chdir(cwd), 0);
        tmpFolder = nullptr;
    }
    // A source named like an index is never overwritten.
    const std::string source = copyFixture("vb_es.m2v", "movie.idx");
    const Bytes before = readFile(source);
    QKZ_IndexNavigator::setIndexFolder("");
    Opened o = openNav(source, 0);
    ASSERT_TRUE(o.nav.isValid());
    EXPECT_EQ(o.index()->getIndexPath(), source + ".idx");
    EXPECT_EQ(readFile(source), before);
}

// A link planted at the index name in TMP is not an index of this program's: neither the link
// nor what it points at is touched, and with no other place left no index is written.
TEST_F(IndexFile, LinkAtTheIndexNameIsLeftAlone) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string source = copyFixture("vb_es.m2v", "linked.m2v");
    const std::string dir = source.substr(0, source.rfind('/'));
    const std::string current = newFolder("cwd"), tmp = newFolder("tmp");
    ::mkdir((dir + "/linked.idx").c_str(), 0755);
    ::mkdir((current + "/linked.idx").c_str(), 0755);
    const std::string victim = newFolder("victim") + "/precious";
    writeFile(victim, Bytes{'K', 'E', 'E', 'P'});
    ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/linked.idx").c_str()), 0);
    tmpFolder = tmp.c_str();
    ASSERT_EQ(chdir(current.c_str()), 0);
    QKZ_IndexNavigator::setIndexFolder("");
    Opened o = openNav(source, 0);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(o.nav.isValid());
    EXPECT_EQ(readFile(victim), (Bytes{'K', 'E', 'E', 'P'}));
    struct stat st {};
    ASSERT_EQ(::lstat((tmp + "/linked.idx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(o.index()->getIndexPath().empty());
    EXPECT_FALSE(QKZ_IndexNavigator::findIndexFile(source, ""));
    // No temporary file is left behind.
    int entries = 0;
    if (DIR* d = ::opendir(tmp.c_str())) {
        while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
        ::closedir(d);
    }
    EXPECT_EQ(entries, 1);
}

// Every place on a read-only file system: the navigator works and warns once with the last
// place tried. Runs in a private mount namespace; skipped where none can be made.
TEST_F(IndexFile, NothingWritableAnywhere) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string root = newFolder("readonly");
    const std::string log = scratchRoot() + "/readonly.log";
    const std::string cmd =
        "unshare -rm sh -c 'D=$1; mount -t tmpfs none \"$D\" || exit 77; mkdir \"$D/src\" \"$D/idx\" \"$D/cwd\" "
        "\"$D/tmp\" && cp \"$2\" \"$D/src/ro.m2v\" && mount -o remount,ro \"$D\" || exit 77; "
        "NAV_READONLY_ROOT=$D exec \"$0\" --gtest_also_run_disabled_tests "
        "--gtest_filter=IndexFile.DISABLED_InReadOnlyNamespace' '" +
        std::string(self) + "' '" + root + "' '" + vantro::test::fixturePath("vb_es.m2v") + "' > '" + log + "' 2>&1";
    const int r = std::system(cmd.c_str());
    const int code = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    if (code == 77 || (code == 1 && std::system("unshare -rm true > /dev/null 2>&1") != 0))
        GTEST_SKIP() << "no private mount namespace here (unshare -rm or mount failed)";
    const Bytes text = readFile(log);
    const std::string output(text.begin(), text.end());
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(IndexFile, DISABLED_InReadOnlyNamespace) {
    const char* root = std::getenv("NAV_READONLY_ROOT");
    ASSERT_NE(root, nullptr);
    const std::string d = root;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    QKZ_IndexNavigator::setIndexFolder(d + "/idx");
    static std::string tmp;
    tmp = d + "/tmp";
    tmpFolder = tmp.c_str();
    ASSERT_EQ(chdir((d + "/cwd").c_str()), 0);
    Pushed pushed;
    Opened o = openNav(d + "/src/ro.m2v", 0);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(o.nav.isValid());
    EXPECT_TRUE(pushed.errors().empty());
    EXPECT_EQ(o.index()->getLastFrame(), 99);
    ASSERT_EQ(pushed.warnings().size(), 1u);
    EXPECT_EQ(pushed.warnings()[0].message,
              "Unable to write idx file to " + d +
                  "/tmp/ro.idx. Check that you have write permissions to the default directories and/or that an old "
                  "idx file doesn't already exist.");
    EXPECT_TRUE(o.index()->getIndexPath().empty());
}
