// The elementary-stream packetizers: video only and audio only, with the other stream taken in
// step and dropped, judged by ffmpeg, ffprobe and mpeg2dec.
#include <gtest/gtest.h>

#include <string>

#include "edit/mux/ESPacketizers.h"
#include "edit/mux/PacketizerFactory.h"
#include "mux_support.h"
#include "program_mux_support.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;

auto factory = [](int32_t format, QKZ_RawWtBS* out) { return createPacketizer(format, out); };

TimeCode tenHours() {
    TimeCode tc;
    tc.fromFrames(10 * 3600 * 25, 25.0f, false);
    return tc;
}

// The time codes of the GOP headers of an elementary stream, as "hh:mm:ss:ff".
std::vector<std::string> gopTimeCodes(const Bytes& es) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 7 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0xB8) continue;
        const uint32_t v = uint32_t(es[i + 4]) << 24 | uint32_t(es[i + 5]) << 16 | uint32_t(es[i + 6]) << 8 | es[i + 7];
        char text[16];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", (v >> 26) & 31, (v >> 20) & 63, (v >> 13) & 63,
                      (v >> 7) & 63);
        out.push_back(text);
    }
    return out;
}

TEST(ElementaryMux, VideoOnlyCopiesThePicturesWithRestampedHeaders) {
    TempDir dir("vo");
    const std::string source = fixturePath("mx_cbr.mpg");
    MuxSettings s;
    s.startTimeCode = tenHours();
    const MuxOutput m = muxSource(dir.path(), "out.m2v", source, 2, 25.0f, 0, 100000, s, factory);
    ASSERT_TRUE(m.result.ok) << lastError();
    EXPECT_EQ(m.result.videoUnits, m.cut.frames);
    EXPECT_EQ(m.result.audioUnits, 0);

    int status = -1;
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -err_detect explode -i '" + m.path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    const std::string decoded = sh("mpeg2dec -o null '" + m.path + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(decoded.find(std::to_string(m.result.videoUnits) + " frames decoded"), std::string::npos) << decoded;
    const auto sourceHashes = frameHashes(source);
    const auto hashes = frameHashes(m.path);
    ASSERT_EQ(int(hashes.size()), m.result.videoUnits);
    for (size_t i = 0; i < hashes.size(); ++i) ASSERT_EQ(hashes[i], sourceHashes[size_t(m.cut.firstFrame) + i]) << i;

    const Bytes es = readFile(m.path);
    ASSERT_GE(es.size(), 8u);
    EXPECT_EQ(toHex(es, es.size() - 8), "00 00 01 b7 00 00 01 b9");
    EXPECT_EQ(m.result.bytesWritten, int64_t(es.size()) - 4) << "bytes written: all but the program end code";
    // Sequence and GOP headers stand only in front of I pictures.
    bool headerDue = false;
    int headers = 0;
    for (size_t i = 0; i + 5 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        if (es[i + 3] == 0xB3 || es[i + 3] == 0xB8) {
            headerDue = true;
            ++headers;
        } else if (es[i + 3] == 0x00) {
            if (headerDue) {
                EXPECT_EQ((es[i + 5] >> 3) & 7, 1) << "header before a picture that is not I, at " << i;
            }
            headerDue = false;
        }
    }
    EXPECT_GT(headers, 0);
    // The GOP time codes count the output's frames from the record start.
    const auto codes = gopTimeCodes(es);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], "10:00:00:00");
    // Every one names the count of pictures before it: its first picture in display order is the
    // first of its leading B pictures (10:00:00:10 for ffmpeg's open GOPs of 12 behind a closed
    // first GOP of 10 coded pictures).
    int pictures = 0;
    size_t gop = 0;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        if (es[i + 3] == 0x00) ++pictures;
        if (es[i + 3] != 0xB8) continue;
        char want[32];
        std::snprintf(want, sizeof want, "10:00:%02u:%02u", unsigned(pictures / 25) % 60u, unsigned(pictures % 25));
        ASSERT_LT(gop, codes.size());
        EXPECT_EQ(codes[gop++], want);
    }
}

TEST(ElementaryMux, AudioOnlyCopiesTheSpanFrames) {
    TempDir dir("ao");
    for (const char* source : {"mx_cbr.mpg", "mx_ac3.vob"}) {
        SCOPED_TRACE(source);
        const MuxOutput m = muxSource(dir.path(), std::string("out.") + (std::string(source).find("ac3") != std::string::npos ? "ac3" : "mp2"), fixturePath(source), 1, 25.0f, 50, 150, {}, factory);
        ASSERT_TRUE(m.result.ok) << lastError();
        EXPECT_EQ(m.result.videoUnits, 0);
        const Bytes out = readFile(m.path);
        // The span's frames and nothing else: no end code.
        EXPECT_TRUE(out == spanAudioBytes(m.audio, m.cut));
        EXPECT_EQ(m.result.bytesWritten, int64_t(out.size()));
        int status = -1;
        EXPECT_EQ(sh("ffmpeg -nostdin -v error -err_detect crccheck+bitstream -i '" + m.path +
                         "' -f null - 2>&1",
                     &status),
                  "");
        EXPECT_EQ(status, 0);
    }
}

// The stream that is not written advances with the written one: before a unit is written,
// every unit of the other stream at or before its time has been dropped, and the dropped
// stream never lags by more than the one unit that follows the written one.
TEST(ElementaryMux, TheOtherStreamIsDroppedInStep) {
    TempDir dir("step");
    const std::string source = fixturePath("mx_cbr.mpg");
    const SourceAudio audio = loadAudio(source, dir.path());
    for (int32_t format : {2, 1}) {
        SCOPED_TRACE(format);
        Cut cut = makeCut(source, 25.0f, 50, 150, &audio);
        auto out = std::make_unique<QKZ_RawWtBS>(dir / "out.es");
        std::unique_ptr<QKZ_Packetizer> p = createPacketizer(format, out.get());
        QKZ_AudSegSrcHndle sound = cut.audioHandle;
        VideoHandOver handOver{sourceFeed(cut.videoHandle), {}};
        ASSERT_TRUE(handOver.feed->start());
        ASSERT_TRUE(cut.audio->warmUp());
        p->audioOffset = -cut.audio->getStartPTS();
        PrvSegSrcHndle priv;
        bool vt = true, at = true, pt = true;
        bool videoEnded = false;
        int written = 0, dropped = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            if (vt && !videoEnded) {
                const int got = handOver.next(*p);
                ASSERT_GE(got, 0);
                videoEnded = got == 0;
                if (!videoEnded) vt = false;
            }
            if (at && sound.isValid()) {
                if (cut.audio->fill()) at = false; else sound = QKZ_AudSegSrcHndle();
            }
            if (videoEnded && !sound.isValid()) break;
            const bool videoLive = !videoEnded, audioLive = sound.isValid();
            const int64_t videoTime = handOver.packet.stamp;
            const int64_t audioTime = cut.audio->unitPTS + cut.audio->timeOffset;
            const bool kept = format == 2 ? videoLive : audioLive;
            const bool other = format == 2 ? audioLive : videoLive;
            const bool keptTaken = format == 2 ? vt : at;
            const bool otherTaken = format == 2 ? at : vt;
            const int64_t keptTime = format == 2 ? videoTime : audioTime;
            const int64_t otherTime = format == 2 ? audioTime : videoTime;
            ASSERT_GE(handOver.packetize(*p, videoEnded, sound, priv, &vt, &at, &pt), 0);
            const bool keptNow = format == 2 ? vt : at;
            const bool otherNow = format == 2 ? at : vt;
            if (kept && !keptTaken && keptNow) {
                ++written;
                // Written: the other stream's unit then pending lies after it.
                if (other && !otherTaken) {
                    EXPECT_GT(timeStampDiff(QKZ_TimeStamp(otherTime), QKZ_TimeStamp(keptTime)), 0) << "unit " << written;
                }
                EXPECT_FALSE(otherNow && !otherTaken) << "a drop and a write in one call";
            }
            if (other && !otherTaken && otherNow) ++dropped;
        }
        p->writeEndCode(0);
        p->finish();
        EXPECT_GT(written, 50);
        EXPECT_GT(dropped, 50);
    }
}

}  // namespace
