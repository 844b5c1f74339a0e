// KLV metadata through a transport-stream edit: mx_klv.ts cut from 2 s to 6 s with its video,
// audio and KLV, to 188- and 204-byte packets. The KLV that ffmpeg extracts is exactly the items
// the source delivers for the span, grouped into PES packets by 20 ms and leaving near their
// times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/TSPacketizer.h"
#include "support/TempDir.h"
#include "ts_mux_support.h"

namespace {

using namespace vantro::test;

struct Item {
    int64_t pts;
    std::vector<uint8_t> bytes;
};

std::vector<Item> drainKLV(const Cut& cut, const std::string& path, int64_t& startPTS) {
    auto src = createTSKLVSegSrc(path, cut.in, cut.out, nullptr);
    std::vector<Item> out;
    while (src->fill()) {
        out.push_back({src->unitPTS, std::vector<uint8_t>(src->unitBuffer.get(), src->unitBuffer.get() + src->unitSize)});
        src->requestUnit();
    }
    startPTS = src->getStartPTS();
    return out;
}

TEST(TransportKLVEdit, CutCarriesTheSpansItemsInTime) {
    for (int format : {5, 7}) {
        SCOPED_TRACE(format);
        TempDir dir("tsklvedit");
        const std::string source = fixturePath("mx_klv.ts");
        const SourceAudio audio = loadAudio(source, dir.path());
        Cut cut = makeCut(source, 25.0f, 50, 150, &audio);
        int64_t klvStart = 0;
        QKZ_ErrorMark warnings(qkzWarnings());
        const std::vector<Item> want = drainKLV(cut, source, klvStart);
        ASSERT_GT(want.size(), 50u);
        EXPECT_EQ(klvStart, cut.start) << "the KLV span starts where the video's does";
        const std::string out = dir / "out.ts";
        MuxSettings s;
        s.priv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
        int64_t delay = 0;
        double rate = 0;
        {
            QKZ_RawWtBS file(out);
            QKZ_TSPacketizer p(format, &file);
            p.privateBitRate = 15000;
            QKZ_ErrorMark errors;
            const MuxRunResult r = runMux(p, cut.videoHandle, cut.audioHandle, s);
            ASSERT_TRUE(r.ok) << lastError();
            EXPECT_FALSE(errors.failed()) << lastError();
            delay = p.getStartDelay();
            rate = r.muxRate;
        }
        warnings.discard();
        int status = 0;
        EXPECT_EQ(sh("ffmpeg -nostdin -v error -err_detect explode -i '" + out + "' -f null - 2>&1", &status), "");
        // A KLV PES carries no time stamps, which ffprobe notes for the data stream; nothing else.
        const std::string probe = sh("ffprobe -v warning -show_packets '" + out + "' 2>&1 >/dev/null");
        EXPECT_EQ(probe.find("Continuity check failed"), std::string::npos) << probe;
        EXPECT_EQ(probe.find("corrupt"), std::string::npos) << probe;
        // The KLV ffmpeg extracts: the items in stream order, nothing else.
        const std::string klv = dir / "klv.bin";
        sh("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0:d -c copy -f data '" + klv + "'");
        std::vector<uint8_t> expected;
        for (const Item& i : want) expected.insert(expected.end(), i.bytes.begin(), i.bytes.end());
        EXPECT_TRUE(readFile(klv) == expected) << "KLV bytes differ";

        // PES by PES: the items each holds, their times within 20 ms of the first, and the PES
        // leaving between 1 ms before and 40 ms after the first item's output time.
        Bytes file = readFile(out);
        if (format == 7) {
            file = strip204(file);
            rate = rate * 188.0 / 204.0;
        }
        const TSWalk w = walkTS(file, 188);
        ASSERT_TRUE(w.ok) << w.why;
        size_t k = 0;
        int pesCount = 0;
        for (const auto& pes : w.pes) {
            if (pes.pid != 0x13) continue;
            ++pesCount;
            ASSERT_LT(k, want.size());
            const int64_t firstTime = want[k].pts - klvStart + delay;
            size_t bytes = 0;
            const size_t from = k;
            while (k < want.size() && bytes < pes.payloadBytes) bytes += want[k++].bytes.size();
            ASSERT_EQ(bytes, pes.payloadBytes) << "PES " << pesCount << " holds whole items";
            for (size_t j = from; j < k; ++j) EXPECT_LE(want[j].pts - want[from].pts, 1800) << "item " << j;
            if (from > 0) {
                EXPECT_GT(want[from].pts - want[from - 1].pts, 0) << "a PES starts at a later item";
            }
            const double leaves = double(pes.index) * 188.0 * 8.0 / rate * 90000.0;
            EXPECT_GE(leaves, double(firstTime) - 90.0) << "PES " << pesCount;
            EXPECT_LE(leaves, double(firstTime) + 3600.0) << "PES " << pesCount;
        }
        EXPECT_EQ(k, want.size());
    }
}

// An item larger than the packetizer's KLV buffer stops the edit with its record; the item stays.
TEST(TransportKLVEdit, ItemLargerThanTheKLVBufferStopsTheEdit) {
    TempDir dir("tsklvbig");
    const std::string source = fixturePath("mx_klv_big.ts");
    const SourceAudio audio = loadAudio(source, dir.path());
    Cut cut = makeCut(source, 25.0f, 50, 150, &audio);
    auto klv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
    MuxSettings s;
    s.priv = klv;
    QKZ_RawWtBS file(dir / "out.ts");
    QKZ_TSPacketizer p(5, &file);
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    const MuxRunResult r = runMux(p, cut.videoHandle, cut.audioHandle, s);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(errors.failed());
    EXPECT_EQ(lastError(), "Internal buffer can't hold KLV item of size 60019.");
    EXPECT_EQ(klv->unitSize, 60019);
    EXPECT_FALSE(klv->unitWanted) << "the item is not consumed";
    errors.discard();
    warnings.discard();
}

}  // namespace
