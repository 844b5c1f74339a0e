/*
 * Checks the table-driven or bitwise details of a CRC-32 only through its results: known values,
 * the rule that a block followed by its own CRC gives zero, and the sections of a recorded
 * transport stream. For the stream, a collector reassembles sections from the packets of one PID.
 * The PAT sections on PID 0 are read first, because they name the PIDs on which the PMT sections
 * are then collected. Each section is run through the CRC whole, and each PMT section also without
 * its last four bytes.
 */
#include "kernel/Crc32.h"

#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(Crc32Test, CheckValueAndEmptyBlock) {
    const std::string digits = "123456789";
    EXPECT_EQ(QKZ_CRC32::crc(digits.data(), 9), 0x0376E6E7u);
    // With no bytes the result is the start value 0xFFFFFFFF, which also shows that no final
    // inversion is applied. A negative length counts as empty.
    EXPECT_EQ(QKZ_CRC32::crc(digits.data(), 0), 0xFFFFFFFFu);
    EXPECT_EQ(QKZ_CRC32::crc(digits.data(), -5), 0xFFFFFFFFu);
    EXPECT_EQ(QKZ_CRC32::crc(nullptr, 0), 0xFFFFFFFFu);
}

TEST(Crc32Test, BlockFollowedByItsCrcGivesZero) {
    std::mt19937 rng(109);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> block(1 + rng() % 300);
        for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
        uint32_t c = QKZ_CRC32::crc(block.data(), static_cast<int64_t>(block.size()));
        // The CRC is appended most significant byte first, the order in which the calculation
        // consumes bits. In another byte order the remainder would not cancel to zero.
        for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(c >> shift));
        ASSERT_EQ(QKZ_CRC32::crc(block.data(), static_cast<int64_t>(block.size())), 0u) << "round " << round;
    }
}

// Collects the PSI sections of chosen PIDs from a stream of 188-byte transport packets.
class SectionCollector {
public:
    explicit SectionCollector(const std::vector<uint8_t>& ts) : ts_(ts) {}

    // Every complete section carried by packets of the PID, in stream order.
    std::vector<std::vector<uint8_t>> sections(int pid) const {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> pending;
        bool started = false;
        for (size_t at = 0; at + 188 <= ts_.size(); at += 188) {
            const uint8_t* p = &ts_[at];
            if (p[0] != 0x47) continue;
            // The PID is 13 bits wide: bytes 0x41 0x00 give 0x100, as the mask removes the unit
            // start flag 0x40.
            if ((((p[1] & 0x1F) << 8) | p[2]) != pid) continue;
            bool unitStart = p[1] & 0x40;
            int control = (p[3] >> 4) & 3;
            if (!(control & 1)) continue;  // no payload
            size_t pos = 4;
            // The adaptation field's length byte does not count itself, hence the extra 1: a
            // length of 7 puts the payload at byte 12.
            if (control & 2) pos += 1 + p[4];
            if (pos >= 188) continue;
            if (unitStart) {
                size_t pointer = p[pos];
                ++pos;
                // The pointer field's bytes end a section begun in an earlier packet.
                if (started && pos + pointer <= 188) pending.insert(pending.end(), p + pos, p + pos + pointer);
                take(pending, out);
                // Whatever is still incomplete here can't be continued, since a new section starts
                // at the pointer's target.
                pending.clear();
                pos += pointer;
                started = true;
            }
            // Until the first unit start, payload bytes may be the middle of a section and are
            // skipped. A large pointer can also move pos beyond the packet.
            if (!started || pos > 188) continue;
            pending.insert(pending.end(), p + pos, p + 188);
            take(pending, out);
        }
        return out;
    }

private:
    // Moves every complete section at the front of the buffer to out.
    static void take(std::vector<uint8_t>& buffer, std::vector<std::vector<uint8_t>>& out) {
        while (buffer.size() >= 3 && buffer[0] != 0xFF) {
            // The 12-bit length counts the bytes after itself, so the three header bytes are
            // added: B0 0D gives 13 + 3 = 16. A section that is still short stays in the buffer
            // for the next packet.
            size_t length = 3 + (((buffer[1] & 0x0F) << 8) | buffer[2]);
            if (buffer.size() < length) return;
            out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        }
        if (!buffer.empty() && buffer[0] == 0xFF) buffer.clear();  // stuffing to the packet end
    }

    // Only a reference is held, so the stream must outlive the collector.
    const std::vector<uint8_t>& ts_;
};

TEST(Crc32Test, EveryPatAndPmtSectionOfATransportStreamChecksToZero) {
    std::vector<uint8_t> ts = vantro::test::readFixture("ts_wrap.ts");
    ASSERT_EQ(ts.size() % 188, 0u);
    SectionCollector collector(ts);

    std::set<int> pmtPids;
    auto pats = collector.sections(0);
    ASSERT_GE(pats.size(), 2u);
    for (const auto& s : pats) {
        ASSERT_EQ(s[0], 0x00) << "table_id of a PAT";
        EXPECT_EQ(QKZ_CRC32::crc(s.data(), static_cast<int64_t>(s.size())), 0u);
        // Program loop: after the 8-byte header, up to the CRC_32.
        for (size_t i = 8; i + 4 + 4 <= s.size(); i += 4) {
            int program = (s[i] << 8) | s[i + 1];
            int pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
            // Program 0 announces the network PID, not a PMT. The set merges PIDs repeated in
            // later PATs.
            if (program != 0) pmtPids.insert(pid);
        }
    }
    // Without a PID the loop below would check nothing.
    ASSERT_FALSE(pmtPids.empty());

    size_t pmtCount = 0;
    for (int pid : pmtPids) {
        for (const auto& s : collector.sections(pid)) {
            ASSERT_EQ(s[0], 0x02) << "table_id of a PMT on PID " << pid;
            EXPECT_EQ(QKZ_CRC32::crc(s.data(), static_cast<int64_t>(s.size())), 0u);
            // The stored CRC_32 is the one computed over the section before it.
            uint32_t stored = (uint32_t(s[s.size() - 4]) << 24) | (s[s.size() - 3] << 16) |
                              (s[s.size() - 2] << 8) | s[s.size() - 1];
            EXPECT_EQ(QKZ_CRC32::crc(s.data(), static_cast<int64_t>(s.size() - 4)), stored);
            ++pmtCount;
        }
    }
    EXPECT_GE(pmtCount, 2u);
}

}  // namespace
