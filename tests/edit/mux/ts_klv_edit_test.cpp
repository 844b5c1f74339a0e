// KLV metadata through a transport-stream edit: mx_klv.ts cut from 2 s to 6 s with its video,
// audio and KLV, to 188- and 204-byte packets. The KLV that ffmpeg extracts is exactly the items
// the source delivers for the span, grouped into PES packets by 20 ms and leaving near their
// times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/TSPacketizer.h"
#include "kernel/Filler.h"
#include "support/TempDir.h"
#include "ts_mux_support.h"

namespace {

using namespace vantro::test;

struct Item {
    int64_t pts;
    std::vector<uint8_t> bytes;
};

std::vector<Item> drainKLV(const TimeCode& from, const TimeCode& to, const std::string& path, int64_t& startPTS) {
    auto src = createTSKLVSegSrc(path, from, to, nullptr);
    std::vector<Item> out;
    while (src->fill()) {
        out.push_back({src->unitPTS, std::vector<uint8_t>(src->unitBuffer.get(), src->unitBuffer.get() + src->unitSize)});
        src->requestUnit();
    }
    startPTS = src->getStartPTS();
    return out;
}

bool isWrapped(const Item& i) { return i.bytes.size() == 25 || i.bytes.size() == 27; }

// The variants of mx_klv.ts cut over the same span: a capture that starts mid-packet, one
// without PCRs (the clock from the video's mux rate, one warning), one whose GOPs count from
// 10:00:00:00 (its KLV cut at 10:00:02:00-10:00:06:00, its pictures and sound, which count from
// the stream's start, at 00:00:02:00-00:00:06:00). Each output is judged against the items its own
// source delivers; those are judged against the plain file's: the same bytes, the wrapped items
// at the same stamps, the plain items within `plainSlack` ticks (one within 20 ms of either end
// may come or go).
struct KLVCutRow {
    const char* file;
    int format;
    int tcFrames;        // frames of the first GOP time code, which the KLV's IN and OUT count
    int64_t plainSlack;  // ticks
    bool pcrWarning;
};

void PrintTo(const KLVCutRow& row, std::ostream* os) { *os << row.file << " format " << row.format; }

class TransportKLVEdit : public ::testing::TestWithParam<KLVCutRow> {};

TEST_P(TransportKLVEdit, CutCarriesTheSpansItemsInTime) {
    const KLVCutRow row = GetParam();
    std::vector<Item> reference;
    int64_t referenceStart = 0;
    if (std::string(row.file) != "mx_klv.ts") {
        const Cut plain = makeCut(fixturePath("mx_klv.ts"), 25.0f, 50, 150, nullptr);
        QKZ_ErrorMark warnings(qkzWarnings());
        reference = drainKLV(plain.in, plain.out, fixturePath("mx_klv.ts"), referenceStart);
        warnings.discard();
    }
    {
        SCOPED_TRACE(std::string(row.file) + " format " + std::to_string(row.format));
        TempDir dir("tsklvedit");
        const std::string source = fixturePath(row.file);
        const SourceAudio audio = loadAudio(source, dir.path());
        Cut cut = makeCut(source, 25.0f, 50, 150, &audio);
        const TimeCode klvIn = frameCode(row.tcFrames + cut.in.toFrames(25.0f), 25.0f);
        const TimeCode klvOut = frameCode(row.tcFrames + cut.out.toFrames(25.0f), 25.0f);
        int64_t klvStart = 0;
        QKZ_ErrorMark warnings(qkzWarnings());
        const std::vector<Item> want = drainKLV(klvIn, klvOut, source, klvStart);
        ASSERT_GT(want.size(), 50u);
        EXPECT_EQ(klvStart, cut.start) << "the KLV span starts where the video's does";
        if (!reference.empty()) {
            // Against the plain file's items, both on their own span's clock.
            size_t j = 0, matched = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                size_t k = j;
                while (k < reference.size() && reference[k].bytes != want[i].bytes) ++k;
                if (k == reference.size()) {
                    ADD_FAILURE() << "item " << i << " is not among the plain file's";
                    continue;
                }
                for (size_t m = j; m < k; ++m)
                    EXPECT_FALSE(isWrapped(reference[m])) << "wrapped item " << m << " missing";
                j = k + 1;
                ++matched;
                const int64_t d = (want[i].pts - klvStart) - (reference[k].pts - referenceStart);
                if (isWrapped(want[i])) {
                    EXPECT_EQ(d, 0) << "wrapped item " << i;
                } else {
                    EXPECT_LE(std::abs(d), row.plainSlack) << "plain item " << i;
                }
            }
            EXPECT_GE(matched + 2, reference.size());
        }
        warnings.discard();
        const std::string out = dir / "out.ts";
        MuxSettings s;
        s.priv = createTSKLVSegSrc(source, klvIn, klvOut, nullptr);
        int64_t delay = 0;
        double rate = 0;
        {
            QKZ_RawWtBS file(out);
            QKZ_TSPacketizer p(row.format, &file);
            p.privateBitRate = 15000;
            QKZ_ErrorMark errors;
            const MuxRunResult r = runMux(p, cut.videoHandle, cut.audioHandle, s);
            ASSERT_TRUE(r.ok) << lastError();
            EXPECT_FALSE(errors.failed()) << lastError();
            delay = p.getStartDelay();
            rate = r.muxRate;
        }
        int pcrWarnings = 0;
        for (const auto& w : qkzWarnings().threadStack()) pcrWarnings += w.message == "Can't find any PCR in the stream.";
        EXPECT_EQ(pcrWarnings, row.pcrWarning ? 1 : 0);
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
        if (row.format == 7) {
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

INSTANTIATE_TEST_SUITE_P(Captures, TransportKLVEdit,
                         ::testing::Values(KLVCutRow{"mx_klv.ts", 5, 0, 0, false}, KLVCutRow{"mx_klv.ts", 7, 0, 0, false},
                                           KLVCutRow{"mx_klv_skew.ts", 7, 0, 90, false},
                                           KLVCutRow{"mx_klv_nopcr.ts", 5, 0, 9000, true},
                                           KLVCutRow{"mx_klv_tc.ts", 5, 10 * 3600 * 25, 90, false}),
                         [](const ::testing::TestParamInfo<KLVCutRow>& info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.')) + "_f" + std::to_string(info.param.format);
                             return name;
                         });

// The KLV source reads its items beside the video's reader of the same file: a whole-file copy
// with the KLV reads the source about once, not once for the pictures and again for the items
// (on this 10 MB source the warm-ups, the probes and the clock samples add up to a third to
// two thirds of a pass, as the readers meet; read twice, it would take more than two passes).
TEST(TransportKLVEditReads, WholeCopyReadsTheSourceAboutOnce) {
    TempDir dir("tsklvonce");
    const std::string source = fixturePath("mx_klv.ts");
    const SourceAudio audio = loadAudio(source, dir.path());
    const uint64_t before = QKZ_FileFiller::bytesRead();
    Cut cut = makeCutFast(source, audio);
    auto klv = createTSKLVSegSrc(source, cut.in, cut.out, nullptr);
    MuxSettings s;
    s.priv = klv;
    MuxRunResult r;
    {
        QKZ_RawWtBS file(dir / "out.ts");
        QKZ_TSPacketizer p(5, &file);
        p.privateBitRate = 15000;
        r = runMux(p, cut.videoHandle, cut.audioHandle, s);
    }
    EXPECT_TRUE(r.ok);
    EXPECT_GT(klv->unitCount, 300);
    const double passes = double(QKZ_FileFiller::bytesRead() - before) / double(readFile(source).size());
    EXPECT_LT(passes, 1.9) << "the KLV source reads what the video's reader has read";
}

// An item larger than the packetizer's KLV buffer stops the edit with its record; the item stays.
TEST(TransportKLVEditErrors, ItemLargerThanTheKLVBufferStopsTheEdit) {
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
