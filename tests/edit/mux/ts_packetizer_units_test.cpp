// The transport-stream packetizer with test-double sources: the PCR-only packet, the derived PCR
// interval, the runs of a picture's body against a check per packet, the settings warm-up
// refuses, KLV items grouped into private PES packets, the keep-alive private PES and the KLV
// buffer's limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edit/klv/KLVSegSrc.h"
#include "edit/mux/PacketizerFactory.h"
#include "edit/mux/TSPacketizer.h"
#include "mux_doubles.h"
#include "mux_support.h"
#include "support/TempDir.h"
#include "ts_mux_support.h"

namespace {

using namespace vantro::test;

// KLV-like items of chosen sizes at chosen times (source ticks); byte k of item i is i + k.
class FakePrivateSrc : public QKZ_PrivateSegmentSrc {
public:
    struct Item {
        int64_t time;
        int32_t size;
    };
    explicit FakePrivateSrc(std::vector<Item> list) : QKZ_PrivateSegmentSrc(TimeCode(), TimeCode(), nullptr), items(std::move(list)) {}
    // Sizes the buffer once for the largest item, so deliver needs no bounds check, and starts
    // from 1 so that an empty list still gets a buffer. It also delivers the first item, hence it
    // returns false for an empty list.
    bool warmUp() override {
        if (warmedUp) return true;
        int32_t largest = 1;
        for (const Item& i : items) largest = std::max(largest, i.size);
        resizeUnitBuffer(largest, false);
        unitCapacity = largest;
        warmedUp = true;
        next = 0;
        return deliver();
    }
    // Clearing the flag is enough: the next warm-up rewinds to the first item.
    void release() override { warmedUp = false; }
    // An item that hasn't been consumed, unitWanted still false, is kept and counts as success. A
    // new one is loaded once the consumer sets unitWanted.
    bool fill() override {
        if (!warmedUp) return warmUp();
        if (!unitWanted) return true;
        return deliver();
    }

private:
    // Loads the next item and marks it as not yet consumed. At the end of the list it returns
    // false and leaves the fields of the last item as they were.
    bool deliver() {
        if (next >= items.size()) return false;
        unitSize = items[next].size;
        // The pattern wraps at 256: byte 255 of item 1 is 0.
        for (int32_t k = 0; k < unitSize; ++k) unitBuffer[size_t(k)] = uint8_t(next + size_t(k));
        unitPTS = items[next].time;
        ++next;
        unitWanted = false;
        return true;
    }
    std::vector<Item> items;
    size_t next = 0;
};

// With no error recorded it returns a blank record, so a comparison fails with readable text where
// back() on an empty stack would be undefined.
QKZ_ErrorRecord lastRecord() {
    const auto stack = qkzErrors().threadStack();
    return stack.empty() ? QKZ_ErrorRecord("", 0, "") : stack.back();
}

// The bodies of pictures go out in runs of packets that are checked only at their ends: the
// same bytes as with a check after every packet, whatever falls due inside a picture (tables,
// PCRs, audio, KLV, a decoding time, the video model's limit, null packets at a high rate).
TEST(TSPacketizerUnits, PictureBodiesInRunsMatchPacketByPacket) {
    struct Row {
        const char* name;
        int format;
        std::vector<int32_t> pictures;
        bool audio;
        bool klv;
        double muxRate;  // 0: chosen
        double pcrInterval, psiInterval;
        bool ownPCR;
    };
    std::vector<int32_t> mixed;
    // Every twelfth picture is large. The others run from under one packet payload of 184 bytes to
    // several, with changing remainders: picture 7 has 157 bytes, picture 34 has 1288, exactly
    // seven payloads.
    for (int i = 0; i < 60; ++i) mixed.push_back(i % 12 == 0 ? 90000 : 184 * (i % 7) + 150 + i);
    // The intervals are in seconds. A 90000-byte picture takes 0.12 s at the video's 6 Mbit/s, so
    // with PCRs due every 5 ms and tables every 7 ms many fall inside one picture.
    const std::vector<Row> rows = {
        {"video alone", 5, std::vector<int32_t>(40, 30000), false, false, 0, 0, 0.1, false},
        {"mixed sizes with audio", 5, mixed, true, false, 0, 0, 0.1, false},
        {"204-byte form", 7, mixed, true, false, 0, 0, 0.1, false},
        {"mostly null packets", 5, mixed, true, false, 25000000, 0, 0.1, false},
        {"tight PCR and tables", 5, mixed, true, false, 0, 0.005, 0.007, true},
        {"with KLV", 7, mixed, true, true, 0, 0, 0.1, false},
        {"large pictures fill the model", 5, std::vector<int32_t>(12, 400000), true, false, 0, 0, 0.1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir("tsruns");
        // Builds the sources, file and packetizer anew on each call, so the two runs differ in
        // checkEvery and nothing else.
        auto mux = [&](const std::string& path, bool checkEvery) {
            // The object is handed to nobody: its existence is what switches the checking, so it
            // must live until the run is over. The pointer allows it to be created conditionally.
            std::unique_ptr<qkz_mux::CheckEveryVideoPacket> every;
            if (checkEvery) every = std::make_unique<qkz_mux::CheckEveryVideoPacket>();
            FakePictures video{row.pictures};
            video.patterned = true;
            MuxSettings s;
            s.videoBitRate = 6000000;
            s.muxRate = row.muxRate;
            if (row.klv)
                s.priv = PrvSegSrcHndle(
                    new FakePrivateSrc({{9000, 30}, {9900, 20}, {40000, 500}, {90000, 17}, {150000, 3000}}));
            s.configure = [&](QKZ_Packetizer& p) {
                auto& ts = static_cast<QKZ_TSPacketizer&>(p);
                // With ownPCR the PCR gets PID 0x100, otherwise it shares the video's 0x11.
                ts.setTSParameters(1, 0x10, row.ownPCR ? 0x100 : 0x11, 0x11, 0x12, row.pcrInterval, row.psiInterval);
                if (row.klv) ts.privateBitRate = 15000;
            };
            // Declared before the packetizer, so it is destroyed after it. Both are gone when the
            // lambda returns, and only then are the files read.
            QKZ_RawWtBS out(path);
            QKZ_TSPacketizer p(row.format, &out);
            // 200 frames of 576 bytes, 2160 ticks apart, make 4.8 s at 192 kbit/s. An empty handle
            // means no audio stream.
            const QKZ_AudSegSrcHndle audio =
                row.audio ? audioHandle(fakeAudio(false, 200, 576, 2160.0, 1 << 30)) : QKZ_AudSegSrcHndle();
            const MuxRunResult r = runMux(p, fakeVideo(video), audio, s);
            EXPECT_TRUE(r.ok) << lastRecord().message;
        };
        mux(dir / "runs.ts", false);
        mux(dir / "every.ts", true);
        const Bytes runs = readFile(dir / "runs.ts");
        const Bytes every = readFile(dir / "every.ts");
        // Two empty or stunted files would also be equal, so the size is checked first.
        ASSERT_GT(every.size(), 100000u);
        EXPECT_TRUE(runs == every) << "sizes " << runs.size() << " and " << every.size();
    }
}

// Sends one payload packet to move the counter, then a PCR-only packet, and compares the latter
// byte by byte. A packet without payload must repeat the last counter value and not use up a new
// one.
TEST(TSPacketizerUnits, PCROnlyPacketBytesInBothSizesKeepTheCounter) {
    for (int format : {5, 7}) {
        SCOPED_TRACE(format);
        VecWtBS out;
        QKZ_TSPacket tp(0x11, 0xE0, format, 0);
        int consumed = 0;
        const uint8_t data[10] = {};
        tp.writeData(out, data, 10, true, consumed);  // counter 0 used
        // Drops the payload packet, so offset 0 below is the start of the PCR-only packet.
        out.clear();
        // The base counts 90 kHz ticks and the extension, 7, counts 27 MHz ticks. The 33-bit base
        // is stored from its top bit down: shifted right by one it is 91 a2 b3 c4, and its last
        // bit, 1, leads the next byte, followed by six reserved ones, giving fe. The extension
        // ends the field as 07.
        const QKZ_ClockRef pcr(int64_t(0x123456789) * 300 + 7);
        EXPECT_EQ(tp.writePCROnlyPacket(out, pcr), format == 7 ? 204 : 188);
        const Bytes b = out.take();
        ASSERT_EQ(b.size(), format == 7 ? 204u : 188u);
        // Header: PID 0x11, no payload ('10'), the counter of the previous packet (0).
        EXPECT_EQ(toHex(b, 0, 12), "47 00 11 20 b7 10 91 a2 b3 c4 fe 07");
        // The adaptation field is 0xb7, 183 bytes, long: one of flags, six of PCR and 176 of
        // stuffing, which fill the packet.
        for (size_t k = 12; k < 188; ++k) ASSERT_EQ(b[k], 0xFF) << k;
        // The 204-byte form ends in a tail of 16 zero bytes.
        for (size_t k = 188; k < b.size(); ++k) ASSERT_EQ(b[k], 0) << k;
        EXPECT_EQ(tp.getContinuityCounter(), 1) << "the next payload packet continues from 0";
    }
}

// Runs a packetizer a few calls and reads what warm-up chose.
struct Warm {
    bool ok = false;
    double pcrInterval = 0;
    std::string error;
};

// Copies what the tests need into a plain struct, since the packetizer and its folder are gone on
// return. A failure is a legitimate outcome here, so it is recorded in the struct and does not
// fail the test by itself.
Warm warmWith(std::shared_ptr<VideoFeed> video, QKZ_AudSegSrcHndle audio, double rate,
              const std::function<void(QKZ_TSPacketizer&)>& set = {}) {
    Warm w;
    TempDir dir("tswarm");
    QKZ_RawWtBS out(dir / "out.ts");
    QKZ_TSPacketizer p(5, &out);
    MuxSettings s;
    // A rate of 0 leaves the choice to the packetizer.
    s.muxRate = rate;
    // Warm-up happens within the first calls, so three are enough to see its choices or its
    // refusal.
    s.maxCalls = 3;
    s.videoBitRate = 6000000;
    // Calling an empty std::function would throw, so the hook is installed only if the caller gave
    // one.
    if (set) s.configure = [&](QKZ_Packetizer& q) { set(static_cast<QKZ_TSPacketizer&>(q)); };
    QKZ_ErrorMark mark;
    runMux(p, video, audio, s);
    w.ok = !mark.failed();
    w.error = w.ok ? "" : lastRecord().message;
    // A refusal must come from the packetizer's warm-up, not from a source or the file.
    if (!w.ok) {
        EXPECT_EQ(lastRecord().className, "TSPacketizer");
        EXPECT_EQ(lastRecord().operation, "warmUp");
    }
    // Comes after the message has been copied, and keeps an expected error from reaching the next
    // row.
    mark.discard();
    w.pcrInterval = p.getPCRInterval();
    return w;
}

// The flag changes just the frame spacing: 1152 samples last 4320 ticks at 24 kHz and 2160 at 48
// kHz. The header bytes for 24 kHz are patched by the caller.
QKZ_AudSegSrcHndle layerIIAudio(bool lsf) {
    // Frames with a real header: MPEG-1 Layer II 48 kHz, or MPEG-2 LSF Layer II 24 kHz.
    const double ticks = lsf ? 1152.0 * 90000 / 24000 : 2160.0;
    MuxTestAudioSrc* a = fakeAudio(false, 200, 576, ticks, int64_t(1) << 30);
    return audioHandle(a);
}

TEST(TSPacketizerUnits, DerivedPCRInterval) {
    struct Row {
        const char* name;
        double videoTicks;  // 0: audio only
        bool lsf;
        double want;
    };
    // The expected interval is two frame periods with a ceiling of 0.09 s. At 25 fps that is 2 ×
    // 0.04 = 0.08. At 12 fps two periods would be 0.167, and two 24 kHz audio frames of 48 ms
    // would be 0.096, so both end at 0.09.
    for (const Row& row : {Row{"25 fps", 3600.0, false, 0.08}, Row{"29.97 fps", 3003.0, false, 2 * 1001.0 / 30000},
                           Row{"12 fps", 7500.0, false, 0.09}, Row{"24 kHz audio only", 0.0, true, 0.09}}) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<VideoFeed> video;
        // With zero ticks the pointer stays null, which makes the run audio only.
        if (row.videoTicks > 0) video = fakeVideo(FakePictures{std::vector<int32_t>(10, 20000), false, row.videoTicks});
        QKZ_AudSegSrcHndle audio = layerIIAudio(row.lsf);
        if (row.lsf) {
            auto* a = static_cast<MuxTestAudioSrc*>(static_cast<const QKZ_SegSrcHndle&>(audio).get());
            // Warm-up comes first so that there is a first frame in the buffer to patch.
            ASSERT_TRUE(a->warmUp());
            a->unitBuffer[1] = 0xF5;  // MPEG-2, Layer II
            a->unitBuffer[2] = 0x04;  // 24 kHz
        }
        const Warm w = warmWith(video, audio, 10.0e6);
        ASSERT_TRUE(w.ok) << w.error;
        EXPECT_NEAR(w.pcrInterval, row.want, 1e-9);
    }
}

// Each row runs warm-up with one set of numbers and compares the whole error text, an empty text
// meaning that the settings are accepted. The text is repeated here in full, so a change of
// wording in the packetizer must be made here as well.
TEST(TSPacketizerUnits, RefusedSettings) {
    const char* pidText =
        "Transport stream PIDs must lie between 0x10 and 0x1FFE and differ: PMT 0x%X, video 0x%X, audio 0x%X, KLV "
        "0x%X, PCR 0x%X.";
    struct Row {
        const char* name;
        int program, pmt, pcr, video, audio, klv;
        bool withKLV;
        std::string error;  // empty: accepted
    };
    // The arguments follow the message, with the PCR last, whereas a row lists the PCR right after
    // the PMT.
    auto pids = [&](int pmt, int video, int audio, int klv, int pcr) {
        char text[200];
        std::snprintf(text, sizeof text, pidText, unsigned(pmt), unsigned(video), unsigned(audio), unsigned(klv),
                      unsigned(pcr));
        return std::string(text);
    };
    // The rows fix these rules: the PCR may share the video PID but not the PMT's, the KLV PID
    // counts only if there is a private stream, and 0x0F, 0x1FFF and 0x2000 lie outside the range,
    // as do programs 0 and 65536.
    const std::vector<Row> rows = {
        {"defaults", 1, 0x10, 0x11, 0x11, 0x12, 0x13, true, ""},
        {"video = audio", 1, 0x10, 0x11, 0x11, 0x11, 0x13, false, pids(0x10, 0x11, 0x11, 0x13, 0x11)},
        {"KLV = PMT", 1, 0x10, 0x11, 0x11, 0x12, 0x10, true, pids(0x10, 0x11, 0x12, 0x10, 0x11)},
        {"KLV = PMT without KLV", 1, 0x10, 0x11, 0x11, 0x12, 0x10, false, ""},
        {"null PID", 1, 0x10, 0x11, 0x11, 0x1FFF, 0x13, false, pids(0x10, 0x11, 0x1FFF, 0x13, 0x11)},
        {"0x000F", 1, 0x0F, 0x11, 0x11, 0x12, 0x13, false, pids(0x0F, 0x11, 0x12, 0x13, 0x11)},
        {"0x2000", 1, 0x10, 0x11, 0x2000, 0x12, 0x13, false, pids(0x10, 0x2000, 0x12, 0x13, 0x11)},
        {"PCR on the PMT", 1, 0x10, 0x10, 0x11, 0x12, 0x13, false, pids(0x10, 0x11, 0x12, 0x13, 0x10)},
        {"own PCR PID", 1, 0x10, 0x100, 0x11, 0x12, 0x13, false, ""},
        {"program 0", 0, 0x10, 0x11, 0x11, 0x12, 0x13, false, "Program number 0 must lie between 1 and 65535."},
        {"program 65536", 65536, 0x10, 0x11, 0x11, 0x12, 0x13, false,
         "Program number 65536 must lie between 1 and 65535."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Warm w = warmWith(fakeVideo(5), audioHandle(fakeAudio(false, 20, 576, 2160.0, 1 << 30)), 0,
                                [&](QKZ_TSPacketizer& p) {
                                    p.setTSParameters(row.program, row.pmt, row.pcr, row.video, row.audio, 0, 0.1);
                                    p.setPrivatePID(row.klv);
                                    // Turns the private stream on without a KLV source, which is
                                    // enough for its PID to be checked.
                                    p.privateRatePadded = row.withKLV;
                                });
        EXPECT_EQ(w.ok, row.error.empty());
        EXPECT_EQ(w.error, row.error);
    }
}

// Calls packetize directly, with a null video and empty handles, to see the refusal itself: a
// return of -1 and a record from warm-up.
TEST(TSPacketizerUnits, NeitherVideoNorAudio) {
    TempDir dir("tsnone");
    QKZ_RawWtBS out(dir / "out.ts");
    QKZ_TSPacketizer p(5, &out);
    EXPECT_EQ(p.muxRate(), 0.0) << "nothing planned before warm-up";
    QKZ_AudSegSrcHndle audio;
    PrvSegSrcHndle priv;
    bool v = true, a = true, k = true;
    QKZ_ErrorMark mark;
    EXPECT_EQ(p.packetize(nullptr, &audio, &priv, &v, &a, &k), -1);
    const QKZ_ErrorRecord rec = lastRecord();
    EXPECT_EQ(rec.message, "Video and audio are both empty");
    EXPECT_EQ(rec.className, "TSPacketizer");
    EXPECT_EQ(rec.operation, "warmUp");
    mark.discard();
}

// Items 10 ms apart share a PES, 30 ms apart do not; each PES leaves between 1 ms before and
// 40 ms after its first item's output time; every byte arrives, in order; the keep-alive PES.
TEST(TSPacketizerUnits, KLVItemsGroupedIntoPES) {
    for (int format : {5, 7}) {
        SCOPED_TRACE(format);
        TempDir dir("tsklv");
        const std::string path = dir / "out.ts";
        // Times are 90 kHz ticks, so 900 is 10 ms. Items 9000 and 9900 share a PES of 30 + 20 = 50
        // bytes. 12600 comes 30 ms later and goes alone with 40. 15300 and 16200 join to 17 + 16 =
        // 33. 18000 and 36000 start PES packets of 300 and 50.
        std::vector<FakePrivateSrc::Item> items = {{9000, 30},  {9900, 20},  {12600, 40}, {15300, 17},
                                                   {16200, 16}, {18000, 300}, {36000, 50}};
        MuxSettings s;
        s.videoBitRate = 6000000;
        s.priv = PrvSegSrcHndle(new FakePrivateSrc(items));
        int64_t delay = 0;
        QKZ_TSPacketizer::Counts counts;
        {
            QKZ_RawWtBS out(path);
            QKZ_TSPacketizer p(format, &out);
            p.privateBitRate = 15000;
            const MuxRunResult r = runMux(p, fakeVideo(25), audioHandle(fakeAudio(false, 40, 576, 2160.0, 1 << 30)), s);
            ASSERT_TRUE(r.ok) << lastRecord().message;
            // The delay and the counters are read while the packetizer still exists. The file is
            // read after the scope has destroyed both objects.
            delay = p.getStartDelay();
            counts = p.counts();
        }
        Bytes file = readFile(path);
        if (format == 7) file = strip204(file);
        const TSWalk w = walkTS(file, 188);
        ASSERT_TRUE(w.ok) << w.why;
        // Type 6 is the PMT's code for private data in PES packets.
        EXPECT_EQ(w.streamTypes.at(0x13), 6);
        std::vector<size_t> sizes;
        for (const auto& pes : w.pes)
            if (pes.pid == 0x13) {
                EXPECT_EQ(pes.streamId, 0xBD);
                EXPECT_EQ(pes.pts, -1) << "KLV PES carry no time stamps";
                sizes.push_back(pes.payloadBytes);
            }
        EXPECT_EQ(sizes, (std::vector<size_t>{50, 40, 33, 300, 50}));
        EXPECT_EQ(counts.privateData, w.perPID.at(0x13));
        // Leaving times from the PCRs: the mux time of the PES's first packet.
        const auto& pcrs = w.pcrs;
        // Two PCRs at least, since the next step divides by the distance between the first and the
        // last.
        ASSERT_GE(pcrs.size(), 2u);
        // The rate is constant, so the first and last PCR give the time of any packet between them
        // by a straight line. Dividing by 300 turns 27 MHz into 90 kHz ticks: at 6 Mbit/s a packet
        // takes 22.56.
        const double ticksPerPacket =
            double(pcrs.back().value - pcrs.front().value) / 300.0 / double(pcrs.back().index - pcrs.front().index);
        // The time of the first item in each expected PES, in the order of the sizes above. Adding
        // the start delay moves it from source time to output time.
        const std::vector<int64_t> firstTimes = {9000, 12600, 15300, 18000, 36000};
        size_t k = 0;
        for (const auto& pes : w.pes) {
            if (pes.pid != 0x13) continue;
            const double at = double(pcrs.front().value) / 300.0 + double(pes.index - pcrs.front().index) * ticksPerPacket;
            const double itemTime = double(firstTimes[k] + delay);
            // 90 ticks are 1 ms, and the 3600 below are 40 ms.
            EXPECT_GE(at, itemTime - 90) << "PES " << k;
            EXPECT_LE(at, itemTime + 3600) << "PES " << k;
            ++k;
        }
    }
}

// There is no KLV source here. Padding alone must declare the private stream and send one empty
// PES packet with each pair of tables, so its PID never falls silent for longer than the tables
// do.
TEST(TSPacketizerUnits, KeepAlivePrivatePESWithEveryTableRepetition) {
    TempDir dir("tspad");
    const std::string path = dir / "out.ts";
    QKZ_TSPacketizer::Counts counts;
    {
        QKZ_RawWtBS out(path);
        QKZ_TSPacketizer p(5, &out);
        p.privateRatePadded = true;
        p.privateBitRate = 15000;
        MuxSettings s;
        s.videoBitRate = 6000000;
        ASSERT_TRUE(runMux(p, fakeVideo(25), audioHandle(fakeAudio(false, 40, 576, 2160.0, 1 << 30)), s).ok);
        counts = p.counts();
    }
    const TSWalk w = walkTS(readFile(path), 188);
    ASSERT_TRUE(w.ok) << w.why;
    EXPECT_EQ(w.streamTypes.at(0x13), 6);
    EXPECT_EQ(w.perPID.at(0x13), int64_t(w.patAt.size()));
    EXPECT_EQ(counts.privateData, counts.psi);
    // tsreport finds one packet on the private PID for each PAT.
    EXPECT_EQ(tsreportPacketOffsets(path, 0x13).size(), tsreportPacketOffsets(path, 0).size());
    const Bytes b = readFile(path);
    for (size_t i = 0; i < w.patAt.size(); ++i) {
        // The empty PES follows its tables at once.
        const size_t at = (w.patAt[i] + 2) * 188;
        // The PID has 13 bits: the low five of the second byte and all of the third. The mask
        // drops the flag bits above them.
        EXPECT_EQ(int(b[at + 1] & 0x1F) << 8 | b[at + 2], 0x13);
    }
}

// The first item fits and the second does not. The edit must stop with a record that names the
// size, and the source must still hold the item that was refused.
TEST(TSPacketizerUnits, KLVItemLargerThanTheBufferStopsTheEdit) {
    TempDir dir("tsbig");
    QKZ_RawWtBS out(dir / "out.ts");
    QKZ_TSPacketizer p(5, &out);
    // The raw pointer is kept to look at the source after the run. The handle in the settings
    // keeps the object alive until the end of the test.
    auto* priv = new FakePrivateSrc({{9000, 30}, {9900, 60019}});
    MuxSettings s;
    s.videoBitRate = 6000000;
    s.priv = PrvSegSrcHndle(priv);
    QKZ_ErrorMark mark;
    const MuxRunResult r = runMux(p, fakeVideo(25), audioHandle(fakeAudio(false, 40, 576, 2160.0, 1 << 30)), s);
    EXPECT_FALSE(r.ok);
    const QKZ_ErrorRecord rec = lastRecord();
    EXPECT_EQ(rec.message, "Internal buffer can't hold KLV item of size 60019.");
    EXPECT_EQ(rec.className, "TSPacketizer");
    EXPECT_EQ(rec.operation, "emitKLV");
    EXPECT_EQ(priv->unitSize, 60019) << "the item stays";
    // Still unconsumed, so another fill would leave this item in place and not move past it.
    EXPECT_FALSE(priv->unitWanted);
    mark.discard();
}

// Audio stamps that jump two hours ahead after 3 s: null packets for at most 60 s of mux time,
// then the edit fails with the stream named.
TEST(TSPacketizerUnits, StampsThatJumpAheadEndInARecord) {
    for (bool withVideo : {false, true}) {
        SCOPED_TRACE(withVideo);
        TempDir dir("tsjump");
        // 500 frames of 24 ms, 12 s in all, enough to go well past the jump.
        MuxTestAudioSrc* audio = fakeAudio(false, 500, 576, 2160.0, int64_t(3) * 3600 * 90000);
        audio->stampShift = int64_t(2) * 3600 * 90000;
        // Gives frame 125: 270000 ticks at 2160 a frame.
        audio->shiftFrom = 3 * 90000 / 2160;
        MuxSettings s;
        s.videoBitRate = 6000000;
        QKZ_RawWtBS out(dir / "out.ts");
        QKZ_TSPacketizer p(5, &out);
        QKZ_ErrorMark mark;
        // With video present too, the message must still name the audio as the stream that jumped.
        const MuxRunResult r = runMux(p, withVideo ? fakeVideo(100, 20000) : nullptr, audioHandle(audio), s);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(mark.failed());
        const QKZ_ErrorRecord rec = lastRecord();
        EXPECT_EQ(rec.message, "Nothing could be multiplexed for 60 seconds: the time stamps of the audio stream jump ahead.");
        EXPECT_EQ(rec.className, "TSPacketizer");
        EXPECT_EQ(rec.operation, "packetize");
        mark.discard();
        // About 3 s of audio go out before the jump and the wait adds 60, so the mux time must end
        // between 60 and 64 s.
        EXPECT_LE(p.muxTime(), 64.0);
        EXPECT_GE(p.muxTime(), 60.0);
    }
}

// A picture larger than the video decoder buffer goes through; units of no bytes write nothing
// and do not stall the multiplex; the counters make the file.
TEST(TSPacketizerUnits, HugeAndEmptyUnitsPass) {
    std::vector<int32_t> pictures(30, 20000);
    pictures[5] = 3 * 1024 * 1024;
    pictures[9] = 0;
    std::vector<int32_t> frames(100, 576);
    // Empties frames 3, 10, 17 and so on up to 94, 14 of the 100.
    for (size_t i = 3; i < frames.size(); i += 7) frames[i] = 0;
    // The source totals: 28 pictures of 20000 bytes and one of 3145728 make 3705728, and 86 frames
    // of 576 make 49536.
    int64_t videoBytes = 0, audioBytes = 0;
    for (int32_t n : pictures) videoBytes += n;
    for (int32_t n : frames) audioBytes += n;
    for (int format : {5, 7}) {
        SCOPED_TRACE(format);
        TempDir dir("tsunits");
        const std::string path = dir / "out.ts";
        MuxSettings s;
        s.videoBitRate = 6000000;
        QKZ_ErrorMark mark;
        QKZ_TSPacketizer::Counts counts;
        {
            QKZ_RawWtBS out(path);
            QKZ_TSPacketizer p(format, &out);
            const MuxRunResult r = runMux(p, fakeVideo(FakePictures{pictures}),
                                          audioHandle(fakeAudio(false, 100, 0, 2160.0, 1 << 30, frames)), s);
            ASSERT_TRUE(r.ok) << lastRecord().message;
            counts = p.counts();
        }
        EXPECT_FALSE(mark.failed());
        Bytes file = readFile(path);
        // Taken before the tails are stripped, because the counters are multiplied by the full
        // packet size.
        const int64_t size = int64_t(file.size());
        EXPECT_EQ((counts.video + counts.audio + counts.privateData + counts.pcrOnly + counts.null + 2 * counts.psi) *
                      (format == 7 ? 204 : 188),
                  size);
        if (format == 7) file = strip204(file);
        const TSWalk w = walkTS(file, 188);
        ASSERT_TRUE(w.ok) << w.why;
        int64_t v = 0, a = 0;
        // There is no private stream here, so whatever isn't on the video PID counts as audio. A
        // stray PES would upset the audio total.
        for (const auto& pes : w.pes) (pes.pid == 0x11 ? v : a) += int64_t(pes.payloadBytes);
        // Pictures, their GOP headers (8 bytes each, none for the empty picture) and the end code.
        EXPECT_EQ(v, videoBytes + 8 * 29 + 4);
        EXPECT_EQ(a, audioBytes);
    }
}

}  // namespace
