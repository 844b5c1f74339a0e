// The decoder-buffer occupancy model.
#include "edit/segment/DecoderBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <random>

namespace {

TEST(DecoderBufferTest, OverflowUnderflowAndPassesThatChangeNothing) {
    struct Step {
        char op;        // 'a' add, 'p' push, 'r' removeUntil, 's' setSize
        int64_t value;  // bytes, time or size
        int32_t bytes;  // for 'p'
        int32_t fullness;
        float fill;
        int32_t maxOverflow;
        int32_t maxUnderflow;
        size_t pending;
    };
    const Step steps[] = {
        {'a', 600, 0, 600, 0.6f, 0, 0, 0},        // size 1000
        {'a', 500, 0, 1100, 1.1f, 100, 0, 0},     // past the size: overflow recorded
        {'p', 100, 700, 1100, 1.1f, 100, 0, 1},
        {'p', 200, 300, 1100, 1.1f, 100, 0, 2},
        {'p', 300, 400, 1100, 1.1f, 100, 0, 3},
        {'r', 99, 0, 1100, 1.1f, 100, 0, 3},      // before the first entry: nothing changes
        {'r', 100, 0, 400, 0.4f, 100, 0, 2},      // an entry at exactly t leaves
        {'a', -100, 0, 300, 0.3f, 100, 0, 2},
        {'r', 250, 0, 0, 0.0f, 100, 0, 1},
        {'r', 300, 0, -400, -0.4f, 100, 400, 0},  // below empty: underflow recorded
        {'r', 1000, 0, -400, -0.4f, 100, 400, 0}, // nothing pending: nothing changes
        {'a', 500, 0, 100, 0.1f, 100, 400, 0},
        {'r', 2000, 0, 100, 0.1f, 100, 400, 0},   // fill >= 0: underflow untouched
        {'p', 2100, 50, 100, 0.1f, 100, 400, 1},
        {'r', 2100, 0, 50, 0.05f, 100, 400, 0},
        {'s', 0, 0, 50, 50.0f, 100, 400, 0},      // a size below 1 counts as 1
        {'a', 10, 0, 60, 60.0f, 100, 400, 0},     // 60 over a size of 0 stays below the 100 seen
    };
    QKZ_DecoderBuffer buffer(1000);
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        switch (s.op) {
            case 'a':
                buffer.add(int32_t(s.value));
                break;
            case 'p':
                buffer.push(s.value, s.bytes);
                break;
            case 'r':
                buffer.removeUntil(s.value);
                break;
            default:
                buffer.setSize(int32_t(s.value));
                break;
        }
        EXPECT_EQ(buffer.fullness, s.fullness);
        EXPECT_FLOAT_EQ(buffer.fill, s.fill);
        EXPECT_EQ(buffer.maxOverflow, s.maxOverflow);
        EXPECT_EQ(buffer.maxUnderflow, s.maxUnderflow);
        EXPECT_EQ(buffer.pendingCount(), s.pending);
    }
    EXPECT_EQ(buffer.bytesIn, 600u + 500u - 100u + 500u + 10u);
    EXPECT_EQ(buffer.bytesOut, 700u + 300u + 400u + 50u);
}

// The model's own removal rule: an entry with no positive byte count leaves `fill` as it was.
TEST(DecoderBufferTest, ZeroByteEntriesLeaveFillAlone) {
    QKZ_DecoderBuffer buffer(100);
    buffer.add(50);
    buffer.push(10, 20);
    buffer.push(20, 0);
    buffer.removeUntil(20);
    EXPECT_EQ(buffer.fullness, 30);
    EXPECT_FLOAT_EQ(buffer.fill, 0.5f);  // the last entry removed had 0 bytes
    buffer.add(0);
    EXPECT_FLOAT_EQ(buffer.fill, 0.3f);
}

// 100,000 units through a buffer whose clock lags a varying number of units behind the
// writer: the pending list holds exactly the units in flight, in writing order.
TEST(DecoderBufferTest, PendingHoldsTheUnitsInFlight) {
    QKZ_DecoderBuffer buffer(229376);
    std::deque<QKZ_DecoderBuffer::Entry> peer;
    std::mt19937 random(25);
    int64_t clock = 0;
    int64_t bytesIn = 0;
    for (int64_t unit = 0; unit < 100000; ++unit) {
        const int32_t bytes = int32_t(random() % 40000);
        const int64_t time = unit * 3600;
        buffer.push(time, bytes);
        buffer.add(bytes);
        peer.push_back({time, bytes});
        bytesIn += bytes;
        // The clock advances by 0 to 2 frame periods a unit, on average one.
        clock += int64_t(random() % 3) * 3600;
        if (clock > time) clock = time;
        buffer.removeUntil(clock);
        while (!peer.empty() && peer.front().time <= clock) peer.pop_front();
        ASSERT_EQ(buffer.pendingCount(), peer.size());
        ASSERT_LE(buffer.pendingCount(), size_t(unit + 1));
        if (!peer.empty()) {
            ASSERT_EQ(buffer.pendingAt(0).time, peer.front().time);
            ASSERT_EQ(buffer.pendingAt(peer.size() - 1).time, peer.back().time);
        }
    }
    buffer.removeUntil(INT64_MAX);
    EXPECT_EQ(buffer.pendingCount(), 0u);
    EXPECT_EQ(buffer.fullness, 0);
    EXPECT_EQ(buffer.bytesIn, uint64_t(bytesIn));
    EXPECT_EQ(buffer.bytesOut, uint64_t(bytesIn));
}

TEST(DecoderBufferTest, ExtremeSizesSaturate) {
    QKZ_DecoderBuffer buffer(INT_MAX);
    buffer.add(INT_MAX);
    buffer.add(INT_MAX);
    EXPECT_EQ(buffer.fullness, INT_MAX);
    buffer.setSize(-7);
    buffer.add(-5);
    EXPECT_EQ(buffer.maxOverflow, INT_MAX);  // fullness - size beyond the int range
    buffer.push(0, INT_MIN);
    buffer.push(1, INT_MIN);
    buffer.removeUntil(1);
    EXPECT_EQ(buffer.fullness, INT_MAX);
    buffer.push(2, INT_MAX);
    buffer.push(3, INT_MAX);
    buffer.push(4, INT_MAX);
    buffer.removeUntil(4);
    EXPECT_EQ(buffer.fullness, INT_MIN);
    EXPECT_EQ(buffer.maxUnderflow, INT_MAX);
}

}  // namespace
