// Packet-layer bit stream and reader positioning: seek, seek2, getOffset and the backward
// search, checked against a forward walk of the same stream.
#include "decode/mpeg/systems/pkt_support.h"

#include <random>

using namespace vantro::test;

namespace {

// What the bytes after seek(off) must be: the byte at off when the last packet of the stream
// starting at or before off still holds it (its end counts), else the bytes after the next
// packet's length field; then the payloads of the packets after it.
std::vector<uint8_t> expectedAfterSeek(const std::vector<uint8_t>& file, const std::vector<Fill>& fills,
                                       int64_t off, size_t count, bool& found) {
    // Set before the search so that the early return below reports an offset that no packet can
    // serve.
    found = false;
    std::vector<uint8_t> out;
    size_t i = 0;
    // Relies on the fills being in ascending start order: the loop stops at the first packet that
    // starts after off, so i - 1 is the last one starting at or before it.
    for (; i < fills.size() && fills[i].start <= off; ++i) {}
    size_t next;
    // The comparison is <= because a packet's end still belongs to it. With start 2048 and size
    // 2000, offset 4048 takes this branch, adds no bytes from that packet, and the expectation
    // begins with the next payload.
    if (i > 0 && off <= fills[i - 1].start + fills[i - 1].size) {
        const Fill& f = fills[i - 1];
        out.assign(file.begin() + off, file.begin() + f.start + f.size);
        next = i;
    } else if (i < fills.size()) {
        // The offset lies before the first packet or in a gap between two. Six bytes are the start
        // code (4) and the length field (2), so the rest of this packet's header is expected too,
        // while later packets add only their payloads.
        const Fill& f = fills[i];
        out.assign(file.begin() + f.start + 6, file.begin() + f.start + f.size);
        next = i + 1;
    } else {
        return out;
    }
    found = true;
    for (; next < fills.size() && out.size() < count; ++next)
        out.insert(out.end(), fills[next].payload.begin(), fills[next].payload.end());
    if (out.size() > count) out.resize(count);
    return out;
}

// Walks the stream once as the reference, then tests the same bit stream with 1000 seeded seeks
// and with one getOffset/seek2 round trip per packet. The fixed seed makes a failing offset
// repeatable.
void checkPositioning(const std::string& fixture, Kind kind, int streamId, uint32_t seed) {
    SCOPED_TRACE(fixture);
    const auto file = readFixture(fixture);
    std::unique_ptr<Reader> r(openFile(fixturePath(fixture), kind, streamId));
    QKZ_PktRdBS& bs = *r->bs;
    const auto fills = walk(bs);
    // A walk that found almost nothing would let the loops below pass without testing much, so a
    // minimum is required first.
    ASSERT_GT(fills.size(), 10u);

    std::mt19937 rng(seed);
    // The depth is compared after all the seeks, the refused ones included: a seek that returns -1
    // must leave no record behind.
    int depth = qkzErrors().size();
    for (int n = 0; n < 1000; ++n) {
        // The upper bound is the last byte of the file, which keeps file.begin() + off valid in
        // expectedAfterSeek.
        const int64_t off = std::uniform_int_distribution<int64_t>(0, int64_t(file.size()) - 1)(rng);
        bool found = false;
        auto expect = expectedAfterSeek(file, fills, off, 64, found);
        int rc = bs.seek(off);
        if (!found) {
            EXPECT_EQ(rc, -1) << off;
            continue;
        }
        ASSERT_EQ(rc, 0) << off;
        std::vector<uint8_t> got(64);
        // Shrinks the buffer to what was delivered, so a seek close to the end of the stream
        // compares equal to an equally short expectation.
        got.resize(size_t(bs.getBytes(got.data(), 64)));
        ASSERT_TRUE(got == expect) << "offset " << off;
    }
    EXPECT_EQ(qkzErrors().size(), depth);

    // getOffset names a byte that seek2 returns to, on every packet.
    std::vector<std::pair<QKZ_Offset, std::vector<uint8_t>>> marks;
    // Back to the start, so that the k-th fill below is the packet recorded as fills[k].
    bs.rewind();
    for (size_t k = 0; k < fills.size(); ++k) {
        // Moving the cursor to the end gives up the rest of the window, and the fill then moves on
        // to the next packet, just as walk does it.
        bs.cur = bs.end;
        bs.fillBuffer();
        ASSERT_FALSE(bs.eof);
        // Varies the cursor between 0 and 18 bytes into the payload and wraps it to stay inside: k
        // = 5 with a 4-byte payload gives 15 % 4 = 3. The max keeps an empty payload from causing
        // a division by zero.
        const int skip = int(k % 7) * 3 % std::max(1, int(fills[k].payload.size()));
        bs.cur += skip;
        std::vector<uint8_t> next(fills[k].payload.begin() + skip, fills[k].payload.end());
        // A short payload is topped up from the packets after it, since the read of 16 bytes below
        // crosses packet boundaries in the same way.
        for (size_t j = k + 1; j < fills.size() && next.size() < 16; ++j)
            next.insert(next.end(), fills[j].payload.begin(), fills[j].payload.end());
        if (next.size() > 16) next.resize(16);
        marks.emplace_back(bs.getOffset(), next);
    }
    // Going backward makes each seek2 return to an earlier packet than the one before, which
    // reading on could not reach. The test of k comes before the decrement, so the unsigned index
    // ends the loop at zero.
    for (size_t k = marks.size(); k-- > 0;) {
        ASSERT_EQ(bs.seek2(marks[k].first), 0);
        std::vector<uint8_t> again(16);
        again.resize(size_t(bs.getBytes(again.data(), 16)));
        ASSERT_TRUE(again == marks[k].second) << k;
    }
}

}  // namespace

TEST(PktRd, SeekAndSeek2LandOnTheRightBytesOfAProgramStream) {
    checkPositioning("ps2.mpg", Kind::PS, 0xE0, 1);
}

TEST(PktRd, SeekAndSeek2LandOnTheRightBytesOfAVob) { checkPositioning("two.vob", Kind::VOB, 0xE0, 2); }

TEST(PktRd, Seek2BoundsAndSeekPastTheLastPacket) {
    std::unique_ptr<Reader> r(openFile(fixturePath("ps2.mpg"), Kind::PS, 0xE0));
    QKZ_PktRdBS& bs = *r->bs;
    auto fills = walk(bs);
    const Fill& f = fills[3];
    // An offset equal to the packet's size is the largest one accepted: it puts the cursor on the
    // end of the window, with nothing left to read in it.
    ASSERT_EQ(bs.seek2(QKZ_Offset(f.start, f.size)), 0);
    EXPECT_EQ(bs.cur, bs.end);
    // The next byte read is the first payload byte of the following packet.
    EXPECT_EQ(bs.getByte(), fills[4].payload[0]);

    qkzErrors().truncate(0);
    // One byte beyond that limit is refused, and the message reports the size of the packet that
    // was loaded.
    EXPECT_EQ(bs.seek2(QKZ_Offset(f.start, f.size + 1)), -1);
    EXPECT_EQ(messages(qkzErrors()),
              std::vector<std::string>{"PktRd::seek2(" + std::to_string(f.start) + "," +
                                       std::to_string(f.size + 1) + ") out of range. buf_size is " +
                                       std::to_string(f.size)});
    qkzErrors().truncate(0);
    // A negative file offset fails with its own message, without a buffer size.
    EXPECT_EQ(bs.seek2(QKZ_Offset(-5, 0)), -1);
    EXPECT_EQ(messages(qkzErrors()),
              std::vector<std::string>{"PktRd::seek2(-5,0) out of range.  Cannot seek to file offset -5"});
    qkzErrors().truncate(0);

    // Past the last video packet: -1 and the error stack as it was.
    const Fill& last = fills.back();
    // The + 1 matters, because the end of the last packet still counts as held by it.
    EXPECT_EQ(bs.seek(last.start + last.size + 1), -1);
    EXPECT_TRUE(qkzErrors().empty());
    // Inside the buffered window only the cursor moves.
    ASSERT_EQ(bs.seek2(QKZ_Offset(f.start, 0)), 0);
    EXPECT_EQ(bs.seek(f.start + 20), 0);
    EXPECT_EQ(bs.cur - bs.begin, 20);
}

TEST(PktRd, FindPacketBackwardGivesTheLastStampedPacket) {
    for (auto [fixture, kind] : {std::pair{"ps2.mpg", Kind::PS}, std::pair{"two.vob", Kind::VOB}}) {
        SCOPED_TRACE(fixture);
        const auto size = int64_t(readFixture(fixture).size());
        std::unique_ptr<Reader> r(openFile(fixturePath(fixture), kind, 0xE0));
        auto fills = walk(*r->bs);
        std::mt19937 rng(5);
        for (int n = 0; n < 200; ++n) {
            const int64_t pos = std::uniform_int_distribution<int64_t>(1, size)(rng);
            const Fill* want = nullptr;
            // The walk is in stream order, so the last match wins. A packet that starts exactly at
            // pos qualifies.
            for (const Fill& f : fills)
                if (f.start <= pos && f.stamped) want = &f;
            // A marker value: if the call found a packet but did not write its stamp, the
            // comparison below would see -7.
            QKZ_TimeStamp pts(-7);
            int64_t got = r->bs->findPacketBackward(pos, pts);
            if (!want) {
                // With no stamped packet at or before pos, either zero or a negative result is
                // accepted.
                EXPECT_LE(got, 0) << pos;
                continue;
            }
            EXPECT_EQ(got, want->start) << pos;
            EXPECT_EQ(pts.ticks, want->pts) << pos;
        }
        QKZ_TimeStamp pts(-7);
        EXPECT_EQ(r->bs->findPacketBackward(0, pts), 0);
    }
}

TEST(PktRd, RewindStartsAtTheFirstPayloadAgain) {
    std::unique_ptr<Reader> r(openFile(fixturePath("ps2.mpg"), Kind::PS, 0xC0));
    // Reads to the end of the stream first, so the rewind has to recover from the end-of-data
    // state and not just from a moved cursor.
    auto all = readAll(*r->bs);
    r->bs->rewind();
    std::vector<uint8_t> head(100);
    ASSERT_EQ(r->bs->getBytes(head.data(), 100), 100);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
}

TEST(PktRdBS, WithoutAReaderEverythingAnswersNeutrally) {
    // The filler does hold bytes, so the -1 from getByte comes from the absent reader and not from
    // empty input.
    MemFiller filler({0, 0, 1, 0xE0, 0, 1, 0x0F}, "mem:no-reader");
    QKZ_PktRdBS bs(&filler, nullptr);
    EXPECT_EQ(bs.getByte(), -1);
    EXPECT_TRUE(bs.eof);
    EXPECT_EQ(bs.seek2(QKZ_Offset(0, 0)), -1);
    EXPECT_EQ(bs.seek(int64_t(0)), -1);
    EXPECT_EQ(bs.getOffset(), qkzNullOffset);
    EXPECT_FALSE(bs.hasPTS());
    EXPECT_EQ(bs.PTS().ticks, 0);
    EXPECT_EQ(bs.getFirstPTS(0).ticks, 0);
    EXPECT_EQ(bs.format(), QKZ_SF_NONE);
    EXPECT_EQ(bs.rewind(), 0);
    QKZ_TimeStamp pts;
    EXPECT_EQ(bs.findPacketBackward(100, pts), -1);
    EXPECT_EQ(bs.getFileName(), "mem:no-reader");
    // Without a filler there is no name to pass on, and the result is an empty string.
    QKZ_PktRdBS none(nullptr, nullptr);
    EXPECT_EQ(none.getFileName(), "");
}

TEST(PktRdBS, AReaderOfAnotherBufferIsRefused) {
    MemFiller filler({0, 0, 1, 0xE0, 0, 1, 0x0F}, "mem:mismatch");
    QKZ_PktRdBS mine(&filler, nullptr);
    QKZ_PktRdBS other(&filler, nullptr);
    // Both bit streams share one filler, so the foreign reader differs from an acceptable one only
    // in the bit stream it was built on.
    QKZ_PSRd foreign(other, filler, 0xE0, QKZ_SF_MPEG2);
    qkzErrors().truncate(0);
    mine.setRd(&foreign);
    EXPECT_EQ(mine.getRd(), nullptr);
    {
        // The constructor must apply the same check as setRd and end up without a reader.
        QKZ_PktRdBS built(&filler, &foreign);
        EXPECT_EQ(built.getRd(), nullptr);
    }
    auto stack = qkzErrors().threadStack();
    ASSERT_EQ(stack.size(), 2u);
    for (const auto& rec : stack) {
        EXPECT_EQ(rec.message, "Internal error: buf and rd do not point to the same data.");
        EXPECT_EQ(rec.className, "PktRdBS");
        EXPECT_EQ(rec.line, 0);
    }
    EXPECT_EQ(stack[0].operation, "setRd");
    EXPECT_EQ(stack[1].operation, "PktRdBS");
    qkzErrors().truncate(0);
    // A reader built on this very bit stream is accepted, which shows that the earlier refusal
    // left mine usable.
    QKZ_PSRd own(mine, filler, 0xE0, QKZ_SF_MPEG2);
    mine.setRd(&own);
    EXPECT_EQ(mine.getRd(), &own);
    EXPECT_TRUE(qkzErrors().empty());
}
