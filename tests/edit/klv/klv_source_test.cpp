// The KLV segment source on transport streams made by ffmpeg around python-written KLV: every
// item in stream order, wrapped items by their stamps, plain items by their place, junk
// skipped, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decode/mpeg/systems/KLVRdBS.h"
#include "decode/mpeg/video/VidRdBS.h"
#include "edit/klv/KLVSegSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/Filler.h"
#include "kernel/Log.h"
#include "kernel/TimeStamp.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"
#include "../mux/ts_mux_support.h"

namespace {

using namespace vantro::test;

struct FactItem {
    bool wrapped;
    int64_t pesPTS;
    int64_t stamp;
    std::vector<uint8_t> bytes;
};

std::vector<FactItem> facts() {
    std::vector<FactItem> out;
    std::ifstream in(fixturePath("mx_klv_data.facts"));
    std::string kind, hex;
    int64_t pes, stamp;
    while (in >> kind >> pes >> stamp >> hex) {
        FactItem f{kind == "wrapped", pes, stamp, {}};
        for (size_t i = 0; i + 1 < hex.size(); i += 2) f.bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(f);
    }
    return out;
}

// The time of each plain item of `items` in `path`: its KLV PID's payload searched for the
// item's bytes in order, the PCRs interpolated at the offset of the packet holding its last byte
// (90 kHz); -1 for wrapped items.
std::vector<int64_t> plainTimes(const std::string& path, const std::vector<FactItem>& items) {
    const Bytes b = readFile(path);
    const TSWalk w = walkTS(b, 188);
    int klvPID = -1;
    for (const auto& [pid, type] : w.streamTypes)
        if (type == 6) klvPID = pid;
    EXPECT_GE(klvPID, 0);
    std::vector<uint8_t> payload;
    std::vector<size_t> packetOf;  // file offset of the packet of each payload byte
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        const int pid = int(b[at + 1] & 0x1F) << 8 | b[at + 2];
        if (pid != klvPID || !(b[at + 3] & 0x10)) continue;
        size_t p = at + 4;
        if (b[at + 3] & 0x20) p += 1 + b[p];
        if (b[at + 1] & 0x40) p += 9 + b[p + 8];
        for (; p < at + 188; ++p) {
            payload.push_back(b[p]);
            packetOf.push_back(at);
        }
    }
    std::vector<int64_t> out(items.size(), -1);
    size_t from = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& bytes = items[i].bytes;
        auto it = std::search(payload.begin() + long(from), payload.end(), bytes.begin(), bytes.end());
        if (it == payload.end()) continue;
        const size_t start = size_t(it - payload.begin());
        from = start + bytes.size();
        if (items[i].wrapped) continue;
        const double offset = double(packetOf[from - 1]);
        // The PCRs around the offset.
        const auto& pcrs = w.pcrs;
        size_t k = 1;
        while (k + 1 < pcrs.size() && double(pcrs[k].index * 188) < offset) ++k;
        const double x0 = double(pcrs[k - 1].index * 188), x1 = double(pcrs[k].index * 188);
        const double y0 = double(pcrs[k - 1].value) / 300.0, y1 = double(pcrs[k].value) / 300.0;
        out[i] = int64_t(y0 + (offset - x0) * (y1 - y0) / (x1 - x0));
    }
    return out;
}

struct Unit {
    int64_t pts;
    std::vector<uint8_t> bytes;
};

std::vector<Unit> drain(QKZ_SegmentSrc& s) {
    std::vector<Unit> out;
    while (s.fill()) {
        out.push_back({s.unitPTS, std::vector<uint8_t>(s.unitBuffer.get(), s.unitBuffer.get() + s.unitSize)});
        s.requestUnit();
    }
    return out;
}

TimeCode tc(int h, int m, int s, int f) {
    TimeCode t;
    t.fromFrames(((h * 60 + m) * 60 + s) * 25 + f, 25.0f, false);
    return t;
}

std::string lastError() {
    const auto stack = qkzErrors().threadStack();
    return stack.empty() ? std::string() : stack.back().message;
}
std::string lastWarning() {
    const auto stack = qkzWarnings().threadStack();
    return stack.empty() ? std::string() : stack.back().message;
}

// The whole file: every item of the facts in order (wrapped ones as their inner bytes), the
// last item cut short ends the stream with the parser's warning.
TEST(KLVSource, WholeFileDeliversEveryItemInOrder) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    auto src = createTSKLVSegSrc(fixturePath("mx_klv.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    ASSERT_TRUE(src->warmUp()) << lastError();
    EXPECT_GT(src->getSecondsPerByte(), 0.0);
    EXPECT_NEAR(src->getSecondsPerByte(), 1.0 / 1.0e6, 0.01 / 1.0e6) << "8 Mbit/s";
    const std::vector<Unit> units = drain(*src);
    EXPECT_FALSE(errors.failed()) << lastError();
    EXPECT_EQ(lastWarning(), "KLV data stream terminates prematurely.");
    warnings.discard();
    const int64_t first = src->firstPTS;
    const std::vector<FactItem> all = facts();
    const std::vector<int64_t> times = plainTimes(fixturePath("mx_klv.ts"), all);
    // Items before IN are skipped; a plain item within 20 ms of IN may go either way.
    size_t u = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const FactItem& f = all[i];
        const int64_t t = f.wrapped ? f.stamp : times[i];
        const int64_t d = t - (first - 50);
        const bool optional = !f.wrapped && d > -1800 && d < 1800;
        if (d < 0 && !optional) continue;
        if (u < units.size() && units[u].bytes == f.bytes) {
            if (f.wrapped) {
                EXPECT_EQ(units[u].pts, f.stamp) << "item " << i;
            } else {
                EXPECT_NEAR(double(units[u].pts), double(t), 2.0 * 90) << "item " << i << ": timed at its packet";
            }
            ++u;
        } else {
            ASSERT_TRUE(optional) << "item " << i << " missing";
        }
    }
    EXPECT_EQ(u, units.size()) << "no unit beyond the items";
}

// A capture that starts mid-packet gives the same items; one without PCRs falls back to the
// video's mux rate with one warning: the same wrapped items, plain items within 100 ms.
TEST(KLVSource, SkewedCaptureAndNoPCRs) {
    auto whole = createTSKLVSegSrc(fixturePath("mx_klv.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    QKZ_ErrorMark warnings(qkzWarnings());
    const std::vector<Unit> reference = drain(*whole);
    warnings.discard();
    ASSERT_GT(reference.size(), 300u);
    {
        auto skew = createTSKLVSegSrc(fixturePath("mx_klv_skew.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
        const std::vector<Unit> units = drain(*skew);
        ASSERT_EQ(units.size(), reference.size());
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(units[i].bytes, reference[i].bytes) << i;
            EXPECT_NEAR(double(units[i].pts), double(reference[i].pts), 90.0) << i;
        }
        warnings.discard();
    }
    {
        QKZ_ErrorMark errors;
        auto nopcr = createTSKLVSegSrc(fixturePath("mx_klv_nopcr.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
        ASSERT_TRUE(nopcr->warmUp()) << lastError();
        int pcrWarnings = 0;
        for (const auto& w : qkzWarnings().threadStack()) pcrWarnings += w.message == "Can't find any PCR in the stream.";
        EXPECT_EQ(pcrWarnings, 1);
        const std::vector<Unit> units = drain(*nopcr);
        EXPECT_FALSE(errors.failed()) << lastError();
        warnings.discard();
        // The fallback times the first GOP the customary lead before its decoding: plain items
        // land within 100 ms of where the PCRs put them; wrapped items are the same.
        std::vector<std::vector<uint8_t>> wrappedHere, wrappedThere;
        for (const Unit& u : reference)
            if (u.bytes.size() == 25 || u.bytes.size() == 27) wrappedHere.push_back(u.bytes);
        size_t j = 0;
        double low = 1e18, high = -1e18;
        for (size_t i = 0; i < units.size(); ++i) {
            if (units[i].bytes.size() == 25 || units[i].bytes.size() == 27) wrappedThere.push_back(units[i].bytes);
            size_t k = j;
            while (k < reference.size() && reference[k].bytes != units[i].bytes) ++k;
            if (k == reference.size()) continue;
            j = k + 1;
            const double d = double(units[i].pts) - double(reference[k].pts);
            if (units[i].bytes.size() != 25 && units[i].bytes.size() != 27) {
                low = std::min(low, d);
                high = std::max(high, d);
            } else {
                EXPECT_EQ(d, 0.0) << "wrapped item " << k;
            }
        }
        EXPECT_EQ(wrappedThere, wrappedHere);
        EXPECT_LE(high - low, 0.1 * 90000);
        EXPECT_GE(low, -0.1 * 90000);
        EXPECT_LE(high, 0.1 * 90000);
        EXPECT_NEAR(double(nopcr->getByteZeroTicks()), double(whole->getByteZeroTicks()), 0.1 * 90000);
        // Only plain items within 100 ms of IN may come or go.
        EXPECT_NEAR(double(units.size()), double(reference.size()), 3.0);
    }
}

TEST(KLVSource, WrappedItemWithoutStampAndHugeItem) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    auto nostamp = createTSKLVSegSrc(fixturePath("mx_klv_nostamp.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    drain(*nostamp);
    ASSERT_TRUE(errors.failed());
    EXPECT_EQ(lastError(), "Missing timestamp in WrpKLV item.");
    errors.discard();
    // The unit buffer grows for an item above its 65,536 bytes' first size.
    auto big = createTSKLVSegSrc(fixturePath("mx_klv_big.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    bool seen = false;
    for (const Unit& u : drain(*big)) seen = seen || u.bytes.size() == 60019;
    EXPECT_TRUE(seen);
    EXPECT_FALSE(errors.failed()) << lastError();
    warnings.discard();
}

// IN and OUT count from the file's first GOP time code: a stream whose GOPs start at
// 10:00:00:00 cut at 10:00:02:00-10:00:06:00 gives the items of the same span of a stream that
// starts at 00:00:00:00.
TEST(KLVSource, SpanCountsFromTheFirstGOPTimeCode) {
    QKZ_ErrorMark warnings(qkzWarnings());
    auto plain = createTSKLVSegSrc(fixturePath("mx_klv.ts"), tc(0, 0, 2, 0), tc(0, 0, 6, 0), nullptr);
    auto coded = createTSKLVSegSrc(fixturePath("mx_klv_tc.ts"), tc(10, 0, 2, 0), tc(10, 0, 6, 0), nullptr);
    EXPECT_EQ(coded->getStartPTS(), plain->getStartPTS());
    EXPECT_EQ(coded->getEndPTS(), plain->getEndPTS());
    const std::vector<Unit> a = drain(*plain);
    const std::vector<Unit> b = drain(*coded);
    warnings.discard();
    ASSERT_GT(a.size(), 100u);
    auto wrapped = [](const std::vector<Unit>& units) {
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
        for (const Unit& u : units)
            if (u.bytes.size() == 25 || u.bytes.size() == 27) out.push_back({u.pts, u.bytes});
        return out;
    };
    EXPECT_EQ(wrapped(b), wrapped(a));
    EXPECT_NEAR(double(b.size()), double(a.size()), 2.0) << "plain items near the ends may differ";
    // Wrapped items lie in [IN - 50, OUT - 50) on the video's clock.
    for (const auto& [pts, bytes] : wrapped(a)) {
        EXPECT_GE(pts, plain->getStartPTS() - 50);
        EXPECT_LT(pts, plain->getEndPTS() - 50);
    }
    EXPECT_EQ(plain->getStartPTS(), plain->firstPTS + 2 * 90000);
}

// Damaged captures of mx_klv.ts and the damaged transport streams of the other recipes: warm-up
// gives a record or a clock, and the items then end, never a hang. A capture cut short delivers
// the whole file's first items.
TEST(KLVSource, DamagedCapturesEndInARecordOrTheItems) {
    TempDir dir("klvdamage");
    const Bytes whole = readFile(fixturePath("mx_klv.ts"));
    ASSERT_GT(whole.size(), 3000000u);
    const Bytes head(whole.begin(), whole.begin() + 3000077);  // cut inside a packet
    auto forEachPacket = [](Bytes& b, auto&& f) {
        for (size_t at = 0; at + 188 <= b.size(); at += 188)
            if (b[at] == 0x47) f(&b[at]);
    };
    auto pidOf = [](const uint8_t* p) { return int(p[1] & 0x1F) << 8 | p[2]; };
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"cut", head});
    {
        Bytes b = head;
        std::fill(b.begin() + 1000000, b.begin() + 1065536, uint8_t(0));
        cases.push_back({"zeros", b});
    }
    {
        // Every PCR replaced by a pseudo-random value: differences of either sign.
        Bytes b = head;
        uint32_t seed = 12345;
        forEachPacket(b, [&](uint8_t* p) {
            if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10))
                for (int k = 6; k < 12; ++k) p[k] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        });
        cases.push_back({"pcr_noise", b});
    }
    {
        // The clock jumps 100 s half-way: the pair across the jump is left out.
        Bytes b = head;
        size_t at = 0;
        forEachPacket(b, [&](uint8_t* p) {
            at = size_t(p - b.data());
            if (at < 1500000 || !((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10))) return;
            int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
            base += 100 * 90000;
            p[6] = uint8_t(base >> 25);
            p[7] = uint8_t(base >> 17);
            p[8] = uint8_t(base >> 9);
            p[9] = uint8_t(base >> 1);
            p[10] = uint8_t((p[10] & 0x7F) | (base & 1) << 7);
        });
        cases.push_back({"pcr_jump", b});
    }
    {
        // The KLV PES length fields at their maximum, the tables gone.
        Bytes b = head;
        forEachPacket(b, [&](uint8_t* p) {
            const int pid = pidOf(p);
            if (pid == 0 || pid == 0x1000) {
                p[1] = 0x1F;
                p[2] = 0xFF;
            }
            const size_t h = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
            if ((p[1] & 0x40) && h + 6 <= 188 && p[h] == 0 && p[h + 1] == 0 && p[h + 2] == 1 && p[h + 3] == 0xBD) {
                p[h + 4] = 0xFF;
                p[h + 5] = 0xFF;
            }
        });
        cases.push_back({"no_tables", b});
    }
    QKZ_ErrorMark warnings(qkzWarnings());
    std::vector<Unit> reference;
    {
        auto src = createTSKLVSegSrc(fixturePath("mx_klv.ts"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
        reference = drain(*src);
    }
    std::vector<std::string> files;
    for (const Case& c : cases) {
        const std::string path = dir / (c.name + ".ts");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        files.push_back(path);
    }
    for (const char* name : {"wr_pat_tail.ts", "wr_pat_crc.ts", "wr_pmt_crc.ts", "wr_len_ts_v_plus3.ts",
                             "wr_len_ts_a_max.ts", "wr_zeros.bin"})
        files.push_back(fixturePath(name));
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        QKZ_ErrorMark errors;
        auto src = createTSKLVSegSrc(path, tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
        if (!src->warmUp()) {
            EXPECT_TRUE(errors.failed()) << "a refused warm-up leaves its record";
            errors.discard();
            continue;
        }
        EXPECT_GT(src->getSecondsPerByte(), 0.0);
        EXPECT_LT(src->getSecondsPerByte(), 1.0e-3);
        if (path.find("pcr_jump") != std::string::npos) {
            EXPECT_NEAR(src->getSecondsPerByte(), 1.0e-6, 0.01e-6) << "8 Mbit/s";
            EXPECT_NEAR(double(src->getByteZeroTicks()), 63000.0, 90.0);
        }
        std::vector<Unit> units;
        while (units.size() < reference.size() + 100 && src->fill()) {
            units.push_back({src->unitPTS, std::vector<uint8_t>(src->unitBuffer.get(), src->unitBuffer.get() + src->unitSize)});
            src->requestUnit();
        }
        EXPECT_LT(units.size(), reference.size() + 100) << "the items end";
        if (path == files[0]) {
            ASSERT_GT(units.size(), 50u);
            ASSERT_LE(units.size(), reference.size());
            for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].bytes, reference[i].bytes) << i;
        }
        errors.discard();
    }
    warnings.discard();
}

// The warm-up reads the KLV probe's bytes and, for the clock, a block at each of five places:
// never the whole file. The refusal's record is also the source's log line.
TEST(KLVSource, WarmUpReadsTheProbeAndFiveSamples) {
    const std::string path = fixturePath("mx_klv.ts");
    QKZ_ErrorMark warnings(qkzWarnings());
    uint64_t before = QKZ_FileFiller::bytesRead();
    { QKZ_KLVRdBS probe(path, QKZ_SF_NONE); }
    const uint64_t probeBytes = QKZ_FileFiller::bytesRead() - before;
    auto src = createTSKLVSegSrc(path, tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    before = QKZ_FileFiller::bytesRead();
    const uint64_t readsBefore = QKZ_FileFiller::readCount();
    ASSERT_TRUE(src->warmUp());
    const uint64_t bytes = QKZ_FileFiller::bytesRead() - before;
    EXPECT_LE(QKZ_FileFiller::readCount() - readsBefore, 40u) << "a few windows, not a read a packet";
    EXPECT_LE(bytes, probeBytes + 5 * uint64_t(QKZ_TSKLVSegSrc::kPCRSearchBytes));
    EXPECT_LT(bytes, readFile(path).size() / 2);
    warnings.discard();

    QKZ_ErrorMark errors;
    auto refused = createTSKLVSegSrc(fixturePath("ps2.mpg"), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
    EXPECT_FALSE(refused->warmUp());
    ASSERT_TRUE(refused->log.isValid());
    const auto records = refused->log.stackLog()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Cannot open file " + fixturePath("ps2.mpg") + " as a KLV bitstream.");
    errors.discard();
    // The next warm-up starts a new log.
    EXPECT_FALSE(refused->warmUp());
    EXPECT_EQ(refused->log.stackLog()->records().size(), 1u);
    errors.discard();
}

TEST(KLVSource, Refusals) {
    struct Row {
        const char* file;
        std::string error;
        const char* warning;
    };
    const std::vector<Row> rows = {
        {"sf_klv_ps.mpg", "Only transport streams are supported in this version.", nullptr},
        {"ps2.mpg", "Cannot open file " + fixturePath("ps2.mpg") + " as a KLV bitstream.", nullptr},
        {"mx_klv_data.ts", "Can't find PCR and can't get video mux rate.", "Can't find any PCR in the stream."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        QKZ_ErrorMark errors;
        QKZ_ErrorMark warnings(qkzWarnings());
        auto src = createTSKLVSegSrc(fixturePath(row.file), tc(0, 0, 0, 0), tc(1, 0, 0, 0), nullptr);
        EXPECT_FALSE(src->warmUp());
        EXPECT_FALSE(src->fill());
        EXPECT_EQ(lastError(), row.error);
        if (row.warning) {
            EXPECT_EQ(lastWarning(), row.warning);
        }
        errors.discard();
        warnings.discard();
    }
}

}  // namespace
