// KLV items: BER lengths, the system's time-stamp and wrapped items, and reading short, damaged
// and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mux/mux_support.h"
#include "edit/klv/KLVItem.h"
#include "kernel/BitStream.h"
#include "kernel/ErrorStack.h"

namespace {

using namespace vantro::test;

// Gives the message of the newest record on this thread's warning stack. An empty stack yields an
// empty string, so a missing warning shows up as a failed comparison instead of a back() call on
// an empty container.
std::string lastWarning() {
    const auto stack = qkzWarnings().threadStack();
    return stack.empty() ? std::string() : stack.back().message;
}
std::string lastError() {
    const auto stack = qkzErrors().threadStack();
    return stack.empty() ? std::string() : stack.back().message;
}

const uint8_t kFour[4] = {0x01, 0x01, 0x01, 0x01};

// The rows sit on both sides of the points where the length field grows. 127 still fits the
// single-byte form, while 128 needs 81 followed by one byte. 70000 is 0x011170, so it takes 83 and
// three bytes.
TEST(KLVItem, BerLengths) {
    struct Row {
        int n;
        const char* field;
    };
    for (const Row& row : {Row{0, "00"}, Row{127, "7f"}, Row{128, "81 80"}, Row{255, "81 ff"}, Row{256, "82 01 00"},
                           Row{70000, "83 01 11 70"}, Row{0x1000000, "84 01 00 00 00"}}) {
        SCOPED_TRACE(row.n);
        const std::vector<uint8_t> field = hexBytes(row.field);
        EXPECT_EQ(berLengthSize(row.n), int(field.size()));
        QKZ_KLVItem item(QKZ_KLVKey::makeLabel(kFour), row.n, nullptr);
        // This has to stop the test on failure, because the next check reads the length field
        // straight out of the item's buffer. For 128 the sum is 16 + 2 + 128 = 146.
        ASSERT_EQ(item.getSize(), 16 + int(field.size()) + row.n);
        EXPECT_EQ(std::vector<uint8_t>(item.bytes() + 16, item.bytes() + 16 + field.size()), field);
        EXPECT_EQ(klvValueStart(item.bytes()), 16 + int(field.size()));
        // setLength rewrites the field the same way.
        QKZ_KLVItem other(QKZ_KLVKey::makeLabel(kFour), 3, nullptr);
        // The item starts with a one-byte length field for 3, so the larger rows force the field
        // itself to widen, to four bytes for 70000, and the value start moves with it.
        other.setLength(row.n);
        EXPECT_EQ(other.getSize(), item.getSize());
        EXPECT_EQ(std::vector<uint8_t>(other.bytes() + 16, other.bytes() + 16 + field.size()), field);
    }
}

TEST(KLVItem, TimeStampAndWrappedItems) {
    QKZ_TSKLVItem stamp(0x123456789ull);
    VecWtBS out;
    // 25 is the 16-byte key, one length byte and an eight-byte stamp. The stamp needs 33 bits, so
    // cutting it to 32 would lose the 01 in the expected bytes.
    EXPECT_EQ(stamp.write(out), 25);
    EXPECT_EQ(toHex(out.take()), "06 0e 2b 34 01 01 01 01 10 51 4b 5a 50 54 53 00 08 00 00 00 01 23 45 67 89");
    EXPECT_TRUE(isTimeStampItemAt(stamp.bytes()));
    EXPECT_EQ(timeStampOfItemAt(stamp.bytes()), 0x123456789ull);

    // A wrapped item around a plain one, read back.
    const uint8_t inner[] = {0x06, 0x0E, 0x2B, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x03, 0xAA, 0xBB, 0xCC};
    // The inner item is 20 bytes: key, length byte 03 and three value bytes. With the 25-byte
    // stamp item before it, the wrapped value comes to 45 bytes.
    QKZ_WrpKLVItem wrapped(987654321, inner, int(sizeof inner));
    VecWtBS w;
    wrapped.write(w);
    const std::vector<uint8_t> bytes = w.take();
    QKZ_MemRdBS in(bytes.data(), uint32_t(bytes.size()));
    QKZ_KLVItem item;
    ASSERT_EQ(item.read(in), int(bytes.size()));
    ASSERT_TRUE(isWrappedItem(item));
    const uint8_t* value = item.bytes() + klvValueStart(item.bytes());
    ASSERT_TRUE(isTimeStampItemAt(value));
    EXPECT_EQ(timeStampOfItemAt(value), 987654321ull);
    EXPECT_EQ(std::vector<uint8_t>(value + 25, value + item.getValueLength()),
              std::vector<uint8_t>(inner, inner + sizeof inner));
    // A bare stamp item must not pass as wrapped, although a wrapped item's value begins with one.
    EXPECT_FALSE(isWrappedItem(stamp));
}

TEST(KLVItem, ReadingShortDamagedAndForeignInput) {
    const std::string key = "06 0e 2b 34 01 01 01 01 01 02 03 04 05 06 07 08 ";
    struct Row {
        const char* name;
        std::string hex;
        int result;
        int valueLength;
        // Null means the read must leave that stack without a new record, not that the outcome is
        // ignored.
        const char* warning;  // expected on the warning stack, or null
        const char* error;
    };
    // A result of 17 is the key plus one length byte. The label key, whose fifth byte is 04, ends
    // after 16 bytes with the 99 left unread. 84 01 10 00 00 announces 17 * 1048576 bytes.
    const std::vector<Row> rows = {
        {"short key", "06 0e 2b 34 01", 0, 0, "KLV data stream terminates prematurely.", nullptr},
        {"short value", key + "05 01 02", 0, 0, "KLV data stream terminates prematurely.", nullptr},
        {"not a label", "47 0e 2b 34 01 01 01 01 01 02 03 04 05 06 07 08 00", 0, 0, nullptr, "Data is not KLV"},
        {"end inside a long-form length", key + "82 01", 17, 0, nullptr, nullptr},
        {"long form of no bytes", key + "80 00", 0, 0, "Damaged KLV item skipped.", nullptr},
        {"long form of five bytes", key + "85 00 00 00 00 01", 0, 0, "Damaged KLV item skipped.", nullptr},
        {"17 MiB", key + "84 01 10 00 00", 0, 0, "Damaged KLV item skipped.", nullptr},
        {"empty value", key + "00", 17, 0, nullptr, nullptr},
        {"label key", "06 0e 2b 34 04 01 01 01 01 02 03 04 05 06 07 08 99", 16, 0, nullptr, nullptr},
        {"short long-form value", key + "81 80 01 02", 0, 0, "KLV data stream terminates prematurely.", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> bytes = hexBytes(row.hex);
        QKZ_MemRdBS in(bytes.data(), uint32_t(bytes.size()));
        QKZ_KLVItem item;
        // Both marks must stand before the read, so that failed() speaks for this row alone.
        QKZ_ErrorMark errors;
        QKZ_ErrorMark warnings(qkzWarnings());
        const int n = item.read(in);
        EXPECT_EQ(n, row.result);
        EXPECT_EQ(item.getValueLength(), row.valueLength);
        // Empty means nothing was read: an item with a zero-length value still counts as present.
        EXPECT_EQ(item.isEmpty(), n == 0);
        EXPECT_EQ(warnings.failed(), row.warning != nullptr);
        if (row.warning) {
            EXPECT_EQ(lastWarning(), row.warning);
        }
        EXPECT_EQ(errors.failed(), row.error != nullptr);
        if (row.error) {
            EXPECT_EQ(lastError(), row.error);
        }
        // Discarding comes after the message checks, which need the records still on the stacks,
        // and keeps them out of the next row.
        errors.discard();
        warnings.discard();
        if (n > 0) {
            // The item holds its whole encoding and writes it back.
            VecWtBS out;
            EXPECT_EQ(item.write(out), n);
            const std::vector<uint8_t> written = out.take();
            // Only the key is compared byte for byte; the rest is covered by the count alone.
            EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 16),
                      std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
        }
    }
}

// Five bytes are enough to recognise a key, and three are refused. In both cases the following
// getByte still returns the first byte, so a caller can peek and then read the item from its
// start.
TEST(KLVItem, KeyPrefixPeekConsumesNothing) {
    const std::vector<uint8_t> yes = hexBytes("06 0e 2b 34 01");
    const std::vector<uint8_t> shortInput = hexBytes("06 0e 2b");
    QKZ_MemRdBS a(yes.data(), uint32_t(yes.size()));
    EXPECT_TRUE(isKLVKeyNext(a));
    EXPECT_EQ(a.getByte(), 0x06);
    QKZ_MemRdBS b(shortInput.data(), uint32_t(shortInput.size()));
    EXPECT_FALSE(isKLVKeyNext(b));
    EXPECT_EQ(b.getByte(), 0x06);
}

}  // namespace
