// Helpers of the program-stream and elementary-stream packetizer tests: the sources of one cut
// (the GOP-accurate video source and the test audio source over the same span), the outside
// tools' views of a written file, and a pack walker after ISO/IEC 11172-1 2.4.3 and 13818-1 2.5.3.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MuxAudioSource.h"
#include "edit/audio/AudioSegmentSrc.h"
#include "edit/video/GOPAccVidSegSrc.h"
#include "kernel/ErrorStack.h"
#include "kernel/RawBS.h"
#include "support/Fixtures.h"
#include "support/SourceFeed.h"

namespace vantro::test {

using Bytes = std::vector<uint8_t>;

inline std::string sh(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// One packet of ffprobe's csv: pts, dts, size (an absent value reads as INT64_MIN).
struct ProbePacket {
    int64_t pts = INT64_MIN;
    int64_t dts = INT64_MIN;
    int64_t size = 0;
};

inline std::vector<ProbePacket> probePackets(const std::string& path, const std::string& stream) {
    std::vector<ProbePacket> out;
    const std::string text = sh("ffprobe -v error -select_streams " + stream +
                                " -show_entries packet=pts,dts,size -of csv=p=0 '" + path + "'");
    for (const std::string& l : lines(text)) {
        ProbePacket p;
        std::vector<std::string> f;
        std::stringstream ss(l);
        std::string x;
        while (std::getline(ss, x, ',')) f.push_back(x);
        if (f.size() < 3) continue;
        auto num = [](const std::string& s) { return s.empty() || s == "N/A" ? INT64_MIN : std::stoll(s); };
        p.pts = num(f[0]);
        p.dts = num(f[1]);
        p.size = num(f[2]);
        out.push_back(p);
    }
    return out;
}

inline std::string probeValue(const std::string& path, const std::string& entries, const std::string& stream = "") {
    std::string s = stream.empty() ? "" : " -select_streams " + stream;
    // A transport stream lists its streams twice (in the program and alone): the first line.
    const auto all = lines(sh("ffprobe -v error" + s + " -show_entries " + entries + " -of csv=p=0 '" + path + "'"));
    std::string v = all.empty() ? std::string() : all[0];
    while (!v.empty() && v.back() == ',') v.pop_back();
    return v;
}

// The md5 of every decoded video frame, in display order.
inline std::vector<std::string> frameHashes(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : lines(sh("ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -f framemd5 -"))) {
        if (l[0] == '#') continue;
        out.push_back(l.substr(l.rfind(',') + 1));
    }
    return out;
}

// The audio of a source: its elementary bytes, its frames with the container's stamps.
struct SourceAudio {
    std::string codec;  // "mp2" or "ac3"
    Bytes es;
    std::vector<MuxTestAudioSrc::Frame> frames;
    double ticks = 0;   // one frame, 90 kHz
    int32_t bitRate = 0;
};

inline SourceAudio loadAudio(const std::string& path, const std::string& scratch) {
    SourceAudio a;
    a.codec = probeValue(path, "stream=codec_name", "a:0");
    const int rate = std::atoi(probeValue(path, "stream=sample_rate", "a:0").c_str());
    a.bitRate = std::atoi(probeValue(path, "stream=bit_rate", "a:0").c_str());
    a.ticks = (a.codec == "ac3" ? 1536.0 : 1152.0) * 90000.0 / double(rate);
    const std::string es = scratch + "/source_audio." + a.codec;
    sh("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:a:0 -c copy -f " + a.codec + " '" + es + "'");
    a.es = readFile(es);
    size_t offset = 0;
    for (const ProbePacket& p : probePackets(path, "a:0")) {
        a.frames.push_back({p.pts, offset, int32_t(p.size)});
        offset += size_t(p.size);
    }
    EXPECT_EQ(offset, a.es.size()) << "the audio packets of " << path << " are its frames";
    return a;
}

inline TimeCode frameCode(int frame, float rate) {
    TimeCode tc;
    tc.fromFrames(frame, rate, false);
    return tc;
}

// One cut of a source: the video source, its span as a dry run found it, and the audio source
// over the same span.
struct Cut {
    QKZ_GOPAccVidSegSrcHndle video;
    QKZ_VidSegSrcHndle videoHandle;
    QKZ_AudSegSrcHndle audioHandle;
    QKZ_SegmentSrc* audio = nullptr;  // the audio source, owned by audioHandle
    TimeCode in, out;        // the span as time codes (the video source's, moved to its GOPs)
    int64_t start = 0;       // span, source stamps
    int64_t end = 0;
    int64_t firstPTS = 0;    // the video's first displayed stamp
    double period = 0;       // ticks
    int firstFrame = 0;      // display index of the first frame of the span
    int frames = 0;          // pictures of the span
};

// The audio segment source of a span: the editor's MPEG audio or AC-3 segment source over the
// video source's span, by `audio.codec`.
inline QKZ_AudSegSrcHndle makeAudioSource(const std::string& path, const SourceAudio& audio, const TimeCode& in,
                                          const TimeCode& out, int64_t start, int64_t end) {
    (void)start, (void)end;
    return audio.codec == "ac3" ? createAC3SegSrc(path, in, out) : createAudioSegSrc(path, 0, in, out, nullptr, 0);
}

inline QKZ_SegmentSrc* baseOf(const QKZ_AudSegSrcHndle& h) {
    return h.isValid() ? static_cast<const QKZ_SegSrcHndle&>(h).get() : nullptr;
}

// Frames [in, out) of `path` at `rate` frames a second (out beyond the end: to the end), with
// the source's audio over the same span when `audio` is given.
inline Cut makeCut(const std::string& path, float rate, int in, int out, const SourceAudio* audio) {
    Cut c;
    {
        auto dry = createGOPAccVidSegSrc(path, frameCode(in, rate), frameCode(out, rate), 0);
        EXPECT_TRUE(dry->warmUp());
        int n = 1;
        dry->requestUnit();
        while (dry->fill()) {
            ++n;
            dry->requestUnit();
        }
        c.start = dry->getStartPTS();
        c.end = dry->getEndPTS();
        c.in = dry->getSrcIn();
        c.out = dry->getSrcOut();
        c.firstPTS = dry->firstPTS;
        c.period = dry->unitTicks;
        c.frames = n;
    }
    c.firstFrame = int(std::lround(double(timeStampDiff(QKZ_TimeStamp(c.start), QKZ_TimeStamp(c.firstPTS))) / c.period));
    c.video = createGOPAccVidSegSrc(path, frameCode(in, rate), frameCode(out, rate), 0);
    c.videoHandle = c.video;
    if (audio) {
        c.audioHandle = makeAudioSource(path, *audio, c.in, c.out, c.start, c.end);
        c.audio = baseOf(c.audioHandle);
    }
    return c;
}

// The source's audio frames of a cut's span, as the audio segment sources choose them.
// The AC-3 source delivers one frame more: its last unit ends within a frame past the span.
inline std::vector<size_t> spanFrames(const SourceAudio& a, const Cut& cut) {
    const int64_t past = a.codec == "ac3" ? int64_t(a.ticks + 0.01) : 0;
    return MuxTestAudioSrc::spanOf(a.frames, a.ticks, cut.start, cut.end + past);
}

// The bytes of the span's audio frames, concatenated.
inline Bytes spanAudioBytes(const SourceAudio& a, const Cut& cut) {
    Bytes out;
    for (size_t i : spanFrames(a, cut))
        out.insert(out.end(), a.es.begin() + long(a.frames[i].offset),
                   a.es.begin() + long(a.frames[i].offset) + a.frames[i].size);
    return out;
}

// Writes with `p` (made over a file of `path` by `make`) and closes the file; `video` may be null.
template <class Make>
MuxRunResult muxToFile(const std::string& path, int32_t format, std::shared_ptr<VideoFeed> video,
                       QKZ_AudSegSrcHndle audio, const MuxSettings& s, Make make) {
    auto out = std::make_unique<QKZ_RawWtBS>(path);
    // The editor writes its output from the editing thread; the mux runs write behind, so the
    // worker's hand-overs carry real packetizer output too (the bytes are the same either way).
    out->writeBehind();
    std::unique_ptr<QKZ_Packetizer> p = make(format, out.get());
    MuxRunResult r = runMux(*p, video, audio, s);
    p.reset();
    out.reset();
    return r;
}

// The same over a real source's pictures (an empty handle: no video).
template <class Make>
MuxRunResult muxToFile(const std::string& path, int32_t format, QKZ_VidSegSrcHndle video, QKZ_AudSegSrcHndle audio,
                       const MuxSettings& s, Make make) {
    return muxToFile(path, format, sourceFeed(std::move(video)), std::move(audio), s, make);
}

// ---------------------------------------------------------------------------- pack walker

struct Pack {
    size_t offset = 0;
    size_t size = 0;          // to the next pack start (or the end code)
    bool mpeg2 = false;
    int64_t scr = 0;          // 27 MHz (MPEG-2) or 90 kHz (MPEG-1)
    uint32_t muxRate = 0;     // units of 50 bytes/s
    bool systemHeader = false;
    size_t systemHeaderAt = 0;
    // The PES packets in the pack: stream id, offset of the PES header, its length field.
    struct Pes {
        int streamId;
        size_t offset;
        size_t headerLength;  // bytes from 00 00 01 to the payload
        size_t payloadLength;
        bool hasPTS;
        int64_t pts;
    };
    std::vector<Pes> pes;
};

inline uint32_t be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

inline int64_t readStamp(const Bytes& b, size_t at) {
    return (int64_t(b[at] >> 1) & 7) << 30 | int64_t(be16(b, at + 1) >> 1) << 15 | int64_t(be16(b, at + 3) >> 1);
}

// Walks the packs of a program stream; `ok` is false at the first byte that is not a pack
// start, a PES packet or a trailing end code (the 20 zero bytes after a VCD audio packet are
// taken as the sector's tail).
inline std::vector<Pack> walkPacks(const Bytes& b, bool& ok, bool& endCode, std::string& why) {
    std::vector<Pack> packs;
    ok = true;
    endCode = false;
    size_t at = 0;
    while (at + 4 <= b.size()) {
        if (be16(b, at) != 0 || b[at + 2] != 1) {
            ok = false;
            why = "no start code at " + std::to_string(at);
            return packs;
        }
        const int code = b[at + 3];
        if (code == 0xB9) {
            endCode = at + 4 == b.size();
            if (!endCode) {
                ok = false;
                why = "bytes after the end code";
            }
            return packs;
        }
        if (code != 0xBA) {
            ok = false;
            why = "no pack at " + std::to_string(at);
            return packs;
        }
        Pack p;
        p.offset = at;
        size_t q;
        if ((b[at + 4] & 0xC0) == 0x40) {
            p.mpeg2 = true;
            const int64_t base = (int64_t(b[at + 4] >> 3) & 7) << 30 | (int64_t(b[at + 4]) & 3) << 28 |
                                 int64_t(b[at + 5]) << 20 | (int64_t(b[at + 6]) >> 3) << 15 |
                                 (int64_t(b[at + 6]) & 3) << 13 | int64_t(b[at + 7]) << 5 | int64_t(b[at + 8]) >> 3;
            const int64_t ext = (int64_t(b[at + 8]) & 3) << 7 | int64_t(b[at + 9]) >> 1;
            p.scr = base * 300 + ext;
            p.muxRate = uint32_t(b[at + 10]) << 14 | uint32_t(b[at + 11]) << 6 | uint32_t(b[at + 12]) >> 2;
            q = at + 14 + (b[at + 13] & 7);
        } else {
            p.scr = readStamp(b, at + 4);
            p.muxRate = (uint32_t(b[at + 9]) & 0x7F) << 15 | uint32_t(b[at + 10]) << 7 | uint32_t(b[at + 11]) >> 1;
            q = at + 12;
        }
        while (q + 6 <= b.size() && be16(b, q) == 0 && b[q + 2] == 1 && b[q + 3] != 0xBA && b[q + 3] != 0xB9) {
            const int id = b[q + 3];
            const size_t len = be16(b, q + 4);
            if (id == 0xBB) {
                p.systemHeader = true;
                p.systemHeaderAt = q;
            } else if (id != 0xBE) {
                Pack::Pes e{id, q, 0, 0, false, 0};
                if (p.mpeg2) {
                    e.headerLength = 9 + b[q + 8];
                    e.hasPTS = (b[q + 7] & 0x80) != 0;
                    if (e.hasPTS) e.pts = readStamp(b, q + 9);
                } else {
                    size_t h = q + 6;
                    while (b[h] == 0xFF) ++h;
                    if ((b[h] & 0xC0) == 0x40) h += 2;
                    if ((b[h] & 0xF0) == 0x20 || (b[h] & 0xF0) == 0x30) {
                        e.hasPTS = true;
                        e.pts = readStamp(b, h);
                        h += (b[h] & 0xF0) == 0x30 ? 10 : 5;
                    } else {
                        h += 1;
                    }
                    e.headerLength = h - q;
                }
                e.payloadLength = 6 + len - e.headerLength;
                p.pes.push_back(e);
            }
            q += 6 + len;
        }
        // A VCD audio sector's 20 zero bytes.
        while (q < b.size() && b[q] == 0 && !(q + 4 <= b.size() && be16(b, q) == 0 && b[q + 2] == 1)) ++q;
        p.size = q - at;
        packs.push_back(p);
        at = q;
    }
    if (at != b.size()) {
        ok = false;
        why = "trailing bytes";
    }
    return packs;
}

}  // namespace vantro::test

namespace vantro::test {

// The calling thread's latest error message, or "".
inline std::string lastError() {
    const auto stack = qkzErrors().threadStack();
    return stack.empty() ? std::string() : stack.back().message;
}

}  // namespace vantro::test

namespace vantro::test {

// One mux of a source's frames [in, out) into `format`, written to dir/name.
struct MuxOutput {
    std::string path;
    SourceAudio audio;
    Cut cut;
    MuxRunResult result;
};

template <class Make>
MuxOutput muxSource(const std::string& dir, const std::string& name, const std::string& source, int32_t format,
                    float rate, int in, int out, MuxSettings s, Make make) {
    MuxOutput m;
    m.path = dir + "/" + name;
    m.audio = loadAudio(source, dir);
    m.cut = makeCut(source, rate, in, out, &m.audio);
    if (format == 8 && s.audioStreamId < 0) s.audioStreamId = 0xBD;
    m.result = muxToFile(m.path, format, m.cut.videoHandle, m.cut.audioHandle, s, make);
    return m;
}

// Picture k of a video elementary stream ends where the next picture, GOP, sequence header or
// end code begins: the offsets of those ends, in decoding order.
inline std::vector<size_t> pictureEnds(const Bytes& es) {
    std::vector<size_t> ends;
    bool inPicture = false;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        const uint8_t c = es[i + 3];
        if (c != 0x00 && c != 0xB3 && c != 0xB8 && c != 0xB7) continue;
        if (inPicture) ends.push_back(i);
        inPicture = c == 0x00;
    }
    if (inPicture) ends.push_back(es.size());
    return ends;
}

}  // namespace vantro::test

namespace vantro::test {

// The whole of a source without the dry run: the video source warmed up, the audio over 12
// hours from the video's start.
inline Cut makeCutFast(const std::string& path, const SourceAudio& audio, float rate = 25.0f) {
    Cut c;
    c.video = createGOPAccVidSegSrc(path, frameCode(0, rate), frameCode(100000000, rate), 0);
    c.videoHandle = c.video;
    if (!c.video->warmUp()) return c;
    c.start = c.video->getStartPTS();
    c.end = c.start + int64_t(12) * 3600 * 90000;
    c.firstPTS = c.video->firstPTS;
    c.period = c.video->unitTicks;
    c.in = c.video->getSrcIn();
    c.out = c.video->getSrcOut();
    c.audioHandle = makeAudioSource(path, audio, c.in, c.out, c.start, c.end);
    c.audio = baseOf(c.audioHandle);
    return c;
}

}  // namespace vantro::test
