// The packetizers' refusals and failures, and hostile timing, with test-double sources: the
// progress callback's stop, the settings warm-up refuses, a stream whose stamps jump ahead, a
// picture larger than the decoder buffer, and units of no bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edit/mux/ESPacketizers.h"
#include "edit/mux/PSPacketizer.h"
#include "edit/mux/PacketizerFactory.h"
#include "mux_doubles.h"
#include "program_mux_support.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

// These tests build packetizers through createPacketizer, feed them synthetic pictures and audio
// frames, and judge them by the run result, the calling thread's latest error record and what was
// written. Cases that need only the result and the file go through muxToFile, which destroys the
// packetizer and closes the file before it returns. Cases that look at the packetizer afterwards
// create it themselves and call runMux or step it with VideoHandOver. An expected failure is
// bracketed by a QKZ_ErrorMark, taken before the run and discarded once the record has been
// compared.
auto factory = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };

// Reaches the callback as progressArg, so it has to outlive the run that was given its address.
struct Stop {
    int stopAt = 3;  // the call that answers non-zero
    std::vector<int32_t> seen;
};

// The count is stored before the comparison, so with stopAt 3 the first two calls answer 0 and the
// third answers 1, with its own count already in seen.
int32_t stopOnThird(void* arg, int32_t count) {
    auto* s = static_cast<Stop*>(arg);
    s->seen.push_back(count);
    return int32_t(s->seen.size()) >= s->stopAt ? 1 : 0;
}

// An empty stack yields a blank record, so a missing error shows up as a text mismatch instead of
// a call to back() on an empty container.
QKZ_ErrorRecord lastRecord() {
    const auto stack = qkzErrors().threadStack();
    return stack.empty() ? QKZ_ErrorRecord("", 0, "") : stack.back();
}

TEST(MuxErrors, ProgressCallbackStopsTheEdit) {
    TempDir dir("abort");
    struct Row {
        int32_t format;
        const char* className;
        const char* operation;
    };
    // The last row reports from emitAudio, so the counts it expects are of audio frames. The
    // sources hold 40 pictures and 60 frames, both well past the count of 20 at which the run must
    // stop.
    for (const Row& row : {Row{4, "PSPacketizer", "emitVideo"}, Row{5, "TSPacketizer", "emitVideo"},
                           Row{2, "VOPacketizer", "emitVideo"},
                           Row{1, "AOPacketizer", "emitAudio"}}) {
        SCOPED_TRACE(row.className);
        Stop stop;
        MuxSettings s;
        s.progress = stopOnThird;
        s.progressArg = &stop;
        s.videoBitRate = 6000000;
        QKZ_ErrorMark mark;
        const MuxRunResult r = muxToFile(dir / "out", row.format, fakeVideo(40),
                                         audioHandle(fakeAudio(false, 60, 576, 2160.0, 1 << 30)), s, factory);
        EXPECT_FALSE(r.ok);
        // The callback is due at every tenth unit, starting at 0. Exact equality also proves that
        // no further call follows the non-zero answer.
        EXPECT_EQ(stop.seen, (std::vector<int32_t>{0, 10, 20}));
        ASSERT_TRUE(mark.failed());
        const QKZ_ErrorRecord rec = lastRecord();
        EXPECT_EQ(rec.message, "Edit aborted.");
        EXPECT_EQ(rec.className, row.className);
        EXPECT_EQ(rec.operation, row.operation);
        mark.discard();
    }
}

// Without a callback nothing is called, and the count still advances.
TEST(MuxErrors, NullCallbackCountsPictures) {
    TempDir dir("nullcb");
    for (int32_t format : {4, 2}) {
        auto out = std::make_unique<QKZ_RawWtBS>(dir / "out");
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(format, out.get());
        p->videoBitRate = 6000000;
        // The audio handle is empty, so at and pt start out true below and only the video flag vt
        // changes.
        QKZ_AudSegSrcHndle none;
        PrvSegSrcHndle priv;
        VideoHandOver handOver{fakeVideo(25), {}};
        ASSERT_EQ(handOver.next(*p), 1);
        bool vt = false, at = true, pt = true;
        for (int i = 0; i < 25; ++i) {
            ASSERT_GE(handOver.packetize(*p, false, none, priv, &vt, &at, &pt), 0);
            ASSERT_TRUE(vt);
            // vt is lowered only after next has handed over another picture, so each packetize
            // call has to raise it again for its own picture.
            if (i + 1 < 25) {
                ASSERT_EQ(handOver.next(*p), 1);
                vt = false;
            }
        }
        EXPECT_EQ(p->progressCount, 25) << format;
    }
}

// Settings that cannot be written are refused at warm-up, before a byte goes out.
TEST(MuxErrors, WarmUpRefusesWhatTheStreamCannotCarry) {
    TempDir dir("refuse");
    struct Row {
        int32_t format;
        bool video;
        bool ac3;
        MuxSettings settings;
        int32_t audioRate;
        const char* message;
    };
    // Rows built with this share a usable video bit rate, which leaves the changed field as the
    // reason for the refusal.
    auto with = [](auto change) {
        MuxSettings s;
        s.videoBitRate = 6000000;
        change(s);
        return s;
    };
    // The first limit is a 22-bit field in units of 400 bit/s: 4194303 × 400 = 1677721200. The
    // last row has no video, default settings and an audio rate of 0, so there is nothing to
    // derive a mux rate from.
    const Row rows[] = {
        {4, true, false, with([](MuxSettings& s) { s.muxRate = 2.0e9; }), 192000,
         "Mux rate 2000000000 bit/s is above the largest a pack header can carry (1677721200)."},
        {4, true, false, with([](MuxSettings& s) { s.videoStreamId = 0xBA; }), 192000,
         "Stream id 0xBA cannot carry video."},
        {4, true, false, with([](MuxSettings& s) { s.audioStreamId = 0xE0; }), 192000,
         "Stream id 0xE0 cannot carry MPEG audio."},
        {8, true, true, with([](MuxSettings& s) { s.audioStreamId = 0xC0; }), 192000,
         "Stream id 0xC0 cannot carry AC-3 audio."},
        {4, true, false, with([](MuxSettings& s) { s.videoSectorSize = 70000; }), 192000,
         "Sector size 70000 is too large: a packet holds at most 65536 bytes."},
        {3, true, true, with([](MuxSettings& s) { s.audioStreamId = 0xBD; }), 192000,
         "AC-3 audio cannot be carried in an MPEG-1 system stream."},
        {4, false, false, MuxSettings{}, 0, "Cannot choose a mux rate: the streams carry no bit rate."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // Both frame shapes work out at 192000 bit/s: 768 bytes in 2880 ticks (32 ms) or 576 bytes
        // in 2160 ticks (24 ms). The raw pointer is kept so that the row's rate can be set on the
        // source later.
        MuxTestAudioSrc* audio = fakeAudio(row.ac3, 20, row.ac3 ? 768 : 576, row.ac3 ? 2880.0 : 2160.0, 1 << 30);
        QKZ_AudSegSrcHndle sound = audioHandle(audio);
        QKZ_ErrorMark mark;
        const std::string path = dir / "out";
        auto out = std::make_unique<QKZ_RawWtBS>(path);
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(row.format, out.get());
        const std::shared_ptr<VideoFeed> video = row.video ? fakeVideo(5) : nullptr;
        MuxSettings s = row.settings;
        MuxRunResult r;
        {
            // The driver hands the audio rate over from the source; here it is the row's.
            audio->sourceBitRate = row.audioRate;
            r = runMux(*p, video, sound, s);
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(p->bytesWritten(), 0);
        ASSERT_TRUE(mark.failed());
        const QKZ_ErrorRecord rec = lastRecord();
        EXPECT_EQ(rec.message, row.message);
        // Formats 3, 4 and 8 all report under this one class name.
        EXPECT_EQ(rec.className, "PSPacketizer");
        EXPECT_EQ(rec.operation, "warmUp");
        mark.discard();
        // A failed warm-up keeps failing.
        bool vt = !video, at = false, pt = true;
        PrvSegSrcHndle priv;
        VideoHandOver handOver{video, {}};
        if (video) {
            ASSERT_EQ(handOver.next(*p), 1);
        }
        EXPECT_EQ(handOver.packetize(*p, !video, sound, priv, &vt, &at, &pt), -1);
        EXPECT_EQ(p->muxRate(), 0.0) << "nothing planned by a refused warm-up";
        mark.discard();
        // The packetizer was given a raw pointer to out, so it is destroyed first.
        p.reset();
        out.reset();
    }
    // Before warm-up no rate is planned.
    auto p = createPacketizer(4, nullptr);
    EXPECT_EQ(p->muxRateFor(6000000, 192000, 0), 0.0);
}

// Audio stamps that jump two hours ahead after 3 s: padding is written for at most 60 s of mux
// time, then the edit fails with the stream named.
TEST(MuxHostile, StampsThatJumpAheadEndInARecordNotInGigabytes) {
    TempDir dir("jump");
    struct Row {
        bool withVideo;
    };
    for (const Row& row : {Row{false}, Row{true}}) {
        SCOPED_TRACE(row.withVideo);
        // 500 frames last 12 s, and even shifted by two hours they stay below the three-hour end,
        // so the end of the span does not hide the jump.
        MuxTestAudioSrc* audio = fakeAudio(false, 500, 576, 2160.0, int64_t(3) * 3600 * 90000);
        audio->stampShift = int64_t(2) * 3600 * 90000;
        // 270000 / 2160 = 125, the frame stamped at exactly 3 s.
        audio->shiftFrom = 3 * 90000 / 2160;
        MuxSettings s;
        s.videoBitRate = 6000000;
        QKZ_ErrorMark mark;
        const std::string path = dir / "out.mpg";
        auto out = std::make_unique<QKZ_RawWtBS>(path);
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(4, out.get());
        const MuxRunResult r =
            runMux(*p, row.withVideo ? fakeVideo(100, 20000) : nullptr, audioHandle(audio), s);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(mark.failed());
        const QKZ_ErrorRecord rec = lastRecord();
        EXPECT_EQ(rec.message, "Nothing could be multiplexed for 60 seconds: the time stamps of the audio stream jump ahead.");
        EXPECT_EQ(rec.className, "PSPacketizer");
        EXPECT_EQ(rec.operation, "packetize");
        mark.discard();
        auto* ps = static_cast<QKZ_PSPacketizer*>(p.get());
        // About 3 s of real audio plus 60 s of padding gives some 63 s. The lower bound below
        // shows that the padding was tried before giving up.
        EXPECT_LE(ps->muxTime(), 64.0);
        EXPECT_GE(ps->muxTime(), 60.0);
    }
}

// A picture larger than the video decoder buffer goes through; units of no bytes write nothing
// and do not stall the multiplex.
TEST(MuxHostile, HugeAndEmptyUnitsPass) {
    TempDir dir("units");
    std::vector<int32_t> pictures(30, 20000);
    // 3,145,728 bytes against the 229,376-byte buffer the fake video states, more than 13 times
    // its size.
    pictures[5] = 3 * 1024 * 1024;
    pictures[9] = 0;
    std::vector<int32_t> frames(100, 576);
    // Frames 3, 10 and so on up to 94 are empty, 14 of the 100.
    for (size_t i = 3; i < frames.size(); i += 7) frames[i] = 0;
    int64_t videoBytes = 0, audioBytes = 0;
    for (int32_t n : pictures) videoBytes += n;
    for (int32_t n : frames) audioBytes += n;
    for (int32_t format : {4, 2, 1}) {
        SCOPED_TRACE(format);
        MuxSettings s;
        s.videoBitRate = 6000000;
        QKZ_ErrorMark mark;
        const std::string path = dir / "out";
        const MuxRunResult r = muxToFile(path, format, fakeVideo(FakePictures{pictures}),
                                         audioHandle(fakeAudio(false, 100, 0, 2160.0, 1 << 30, frames)), s, factory);
        ASSERT_TRUE(r.ok) << lastError();
        EXPECT_FALSE(mark.failed());
        const Bytes file = readFile(path);
        if (format == 4) {
            std::vector<Pack> packs;
            bool ok = false, ended = false;
            std::string why;
            packs = walkPacks(file, ok, ended, why);
            ASSERT_TRUE(ok) << why;
            int64_t v = 0, a = 0;
            for (const Pack& p : packs) {
                EXPECT_EQ(p.size, 2324u);
                // Anything that is not 0xE0 is added to the audio sum, so a packet of an
                // unexpected stream would break the audio total. walkPacks has already left out
                // padding packets and system headers.
                for (const Pack::Pes& e : p.pes) (e.streamId == 0xE0 ? v : a) += int64_t(e.payloadLength);
            }
            // Pictures, their GOP headers (8 bytes each, none for the empty picture) and the end code.
            EXPECT_EQ(v, videoBytes + 8 * 29 + 4);
            EXPECT_EQ(a, audioBytes);
        } else if (format == 2) {
            EXPECT_EQ(int64_t(file.size()), videoBytes + 8 * 29 + 8);
        } else {
            // Format 1 adds nothing around the frames, so the file is exactly as long as their
            // sum.
            EXPECT_EQ(int64_t(file.size()), audioBytes);
        }
    }
}

}  // namespace
