// Synthetic streams written only through the packet writers and the PAT/PMT writers, with a
// small scheduler of the test's own, judged by ffprobe, ffmpeg, mpeg2dec, tstools' tsreport
// and psreport, and read back through the project's packet readers.
//
// The scheduler keeps a constant mux rate: the output time is bytes × 8 ÷ rate. The next unit
// is the one of the stream with the earliest DTS, begun once that DTS is within 0.5 s of the
// output time; otherwise null packets (TS) or padding packs (PS) let time pass. PCRs and SCRs
// come from the byte count.
#include "decode/mpeg/systems/PSI.h"
#include "decode/mpeg/systems/PktRdBS.h"
#include "edit/mux/PSPacket.h"
#include "edit/mux/PackClock.h"
#include "edit/mux/SystemHeader.h"
#include "edit/mux/TSPacket.h"
#include "edit/mux/mux_support.h"
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantro::test;

namespace {

constexpr int64_t kStart = 45000;  // the first DTS: 0.5 s
constexpr double kLead = 0.5;      // a unit begins once its DTS is this close to the output time

struct Es {
    std::vector<uint8_t> bytes;
    std::vector<EsUnit> units;
};

Es video(const std::string& name) {
    Es e{readFixture(name), {}};
    e.units = videoUnits(e.bytes, kStart, 3600);
    return e;
}

Es audio(const std::string& name) {
    Es e{readFixture(name), {}};
    e.units = audioUnits(e.bytes, kStart + 3600);
    return e;
}

// A stream being written: its units, the writer and what went out.
struct Feed {
    const Es* es;
    QKZ_Packet* writer;
    bool isVideo;
    size_t next = 0;  // unit
    int pos = 0;      // bytes of the unit taken
    bool begun = false;
    std::vector<bool> stamped;  // per unit: its own stamps went into a PES header
    bool left() const { return next < es->units.size(); }
    const EsUnit& unit() const { return es->units[next]; }
    double dtsSeconds() const { return double(unit().dts) / 90000.0; }
};

Feed feed(const Es& es, QKZ_Packet& writer, bool isVideo) {
    Feed f{&es, &writer, isVideo, 0, 0, false, {}};
    f.stamped.assign(es.units.size(), true);
    return f;
}

Feed* earliest(std::vector<Feed*> feeds) {
    Feed* best = nullptr;
    for (Feed* f : feeds) {
        if (f->left() && (!best || f->unit().dts < best->unit().dts)) best = f;
    }
    return best;
}

struct Shell {
    std::string out, err;
    int status = 0;
};

Shell run(const std::string& dir, const std::string& cmd) {
    Shell r;
    std::string o = dir + "/cmd.out", e = dir + "/cmd.err";
    r.status = std::system(("cd '" + dir + "' && " + cmd + " > '" + o + "' 2> '" + e + "' < /dev/null").c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty()) v.push_back(l);
    }
    return v;
}

void save(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// (pts, dts, size) per unit as the test wrote them.
struct Listed {
    int64_t pts, dts;
    int size;
};

// ffprobe's packets of one codec type: video, audio (by codec name when given).
std::map<std::string, std::vector<Listed>> probePackets(const std::string& dir, const std::string& file) {
    Shell s = run(dir, "ffprobe -v warning -show_entries packet=codec_type,codec_name,pts,dts,size -of csv=p=0 '" +
                           file + "'");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, "") << file;
    std::map<std::string, std::vector<Listed>> by;
    for (const std::string& l : lines(s.out)) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 4) continue;
        by[f[0]].push_back({std::atoll(f[1].c_str()), std::atoll(f[2].c_str()), std::atoi(f[3].c_str())});
    }
    return by;
}

// The packet list of one stream against what the test wrote: sizes always; stamps exactly where
// the unit's own stamps went into a PES header, within a tick where ffprobe interpolated them.
void expectListed(const std::vector<Listed>& got, const Feed& f, const char* what) {
    ASSERT_EQ(got.size(), f.es->units.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        const EsUnit& u = f.es->units[i];
        EXPECT_EQ(got[i].size, u.size) << what << " unit " << i;
        if (f.stamped[i]) {
            EXPECT_EQ(got[i].pts, u.pts) << what << " unit " << i;
            EXPECT_EQ(got[i].dts, u.dts) << what << " unit " << i;
        } else {
            EXPECT_LE(std::llabs(got[i].pts - u.pts), 1) << what << " unit " << i;
        }
    }
}

// ffmpeg's strict decode: silent; the count of decoded pictures.
int explodeDecode(const std::string& dir, const std::string& file) {
    Shell s = run(dir, "ffmpeg -nostdin -v error -err_detect explode -i '" + file + "' -f null - -progress pipe:1 -nostats");
    EXPECT_EQ(s.status, 0) << file;
    EXPECT_EQ(s.err, "") << file;
    int frames = -1;
    for (const std::string& l : lines(s.out)) {
        if (l.rfind("frame=", 0) == 0) frames = std::atoi(l.c_str() + 6);
    }
    return frames;
}

// mpeg2dec's count of decoded pictures ("N frames decoded").
int mpeg2decFrames(const std::string& dir, const std::string& args) {
    Shell s = run(dir, "mpeg2dec -o null " + args);
    EXPECT_EQ(s.status, 0) << args;
    size_t at = s.err.find(" frames decoded");
    if (at == std::string::npos) return -1;
    size_t from = s.err.find_last_not_of("0123456789", at - 1);
    return std::atoi(s.err.c_str() + (from == std::string::npos ? 0 : from + 1));
}

// The stream's payload through the project's packet reader.
std::vector<uint8_t> readBack(const std::string& path, QKZ_SystemsFormat format, int streamId) {
    QKZ_PktRdBS bs(path, format, streamId);
    EXPECT_NE(bs.getRd(), nullptr) << path << " " << streamId;
    std::vector<uint8_t> all, chunk(65536);
    for (int n; (n = bs.getBytes(chunk.data(), int(chunk.size()))) > 0;) all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    return all;
}

class SyntheticStreams : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::current_path() / "synthetic_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        depth = qkzErrors().size();
    }
    void TearDown() override {
        EXPECT_EQ(qkzErrors().size(), depth);
        qkzErrors().truncate(depth);
        if (!HasFailure()) fs::remove_all(dir);
    }
    std::string dir;
    int depth = 0;
};

// ---- transport streams ------------------------------------------------------------------

struct TsRun {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> pcrs;
    Feed v, a;
    int pictures = 0;
};

TsRun writeTS(int format, const Es& ves, const Es& aes) {
    const double rate = 8000000;
    VecWtBS out(65536);
    QKZ_TSPacket vw(0x11, 0xE0, format, 0), aw(0x12, 0xC0, format, 0);
    QKZ_PAT pat(format);
    pat.init(format, 1);
    pat.addProgram(1, 0x10);
    pat.setValid(true);
    QKZ_PMT pmt(format);
    pmt.init(1, 0x11, format);
    pmt.addStream(2, 0x11, 0xE0);
    pmt.addStream(3, 0x12, 0xC0);
    pmt.setValid(true);
    TsRun r{{}, {}, feed(ves, vw, true), feed(aes, aw, false), 0};
    int64_t packets = 0;  // output time counts 188 bytes a packet in both forms
    auto now = [&] { return double(packets) * 188 * 8 / rate; };
    double lastPSI = -1, lastPCR = -1;
    while (r.v.left() || r.a.left()) {
        const double t = now();
        if (lastPSI < 0 || t - lastPSI >= 0.1) {
            pat.writePacket(out);
            pmt.writePacket(out, 0x10);
            packets += 2;
            lastPSI = t;
            continue;
        }
        // The PCR rides on the video PID at most 40 ms apart: a due PCR takes the next video packet.
        const bool pcrDue = r.v.left() && (lastPCR < 0 || t - lastPCR >= 0.035);
        Feed* f = pcrDue ? &r.v : earliest({&r.v, &r.a});
        if (!f || (!pcrDue && !f->begun && f->dtsSeconds() - t > kLead)) {
            QKZ_TSPacket::writeNullPacket(out, format);
            ++packets;
            continue;
        }
        auto* w = static_cast<QKZ_TSPacket*>(f->writer);
        if (pcrDue) {
            // The byte that holds the last bit of program_clock_reference_base: 10.
            int64_t pcr = (packets * 188 + 10) * 8 * 27000000 / int64_t(rate);
            w->setPCR(pcr);
            r.pcrs.push_back(pcr);
            lastPCR = t;
        }
        const EsUnit& u = f->unit();
        int consumed = 0;
        if (!f->begun) {
            // Sequence and GOP headers ride in front of their picture, in the same PES.
            if (u.headerBytes > 0) w->carry(&f->es->bytes[u.offset], u.headerBytes);
            f->pos = u.headerBytes;
            f->begun = true;
            const uint8_t* d = &f->es->bytes[u.offset + size_t(f->pos)];
            if (u.pts != u.dts) {
                w->writePTSDTS(out, d, u.size - f->pos, u.pts, u.dts, true, consumed);
            } else {
                w->writePTS(out, d, u.size - f->pos, u.pts, true, consumed);
            }
            if (f->isVideo) ++r.pictures;
        } else {
            w->writeData(out, &f->es->bytes[u.offset + size_t(f->pos)], u.size - f->pos, false, consumed);
        }
        ++packets;
        f->pos += consumed;
        if (f->pos == u.size && w->carriedBytes() == 0) {
            ++f->next;
            f->pos = 0;
            f->begun = false;
        }
    }
    r.bytes = out.take();
    return r;
}

TEST_F(SyntheticStreams, TransportStreams) {
    Es ves = video("pw_v2.m2v"), aes = audio("pw_a48.mp2");
    ASSERT_EQ(ves.units.size(), 50u);
    ASSERT_GT(aes.units.size(), 80u);
    TsRun narrow = writeTS(5, ves, aes);
    TsRun wide = writeTS(7, ves, aes);
    const std::string ts = dir + "/pw.ts", ts204 = dir + "/pw204.ts";
    save(ts, narrow.bytes);
    save(ts204, wide.bytes);

    // Every 204-byte packet is the 188-byte run's packet and 16 zero bytes.
    ASSERT_EQ(narrow.bytes.size() % 188, 0u);
    ASSERT_EQ(wide.bytes.size(), narrow.bytes.size() / 188 * 204);
    for (size_t k = 0; k < narrow.bytes.size() / 188; ++k) {
        auto want = slice(narrow.bytes, k * 188, 188);
        want.resize(204, 0);
        ASSERT_EQ(slice(wide.bytes, k * 204, 204), want) << "packet " << k;
    }

    // ffprobe: no warning, and per stream the units as written.
    for (const std::string& f : {ts, ts204}) {
        auto listed = probePackets(dir, f);
        expectListed(listed["video"], narrow.v, "video");
        expectListed(listed["audio"], narrow.a, "audio");
    }
    // Strict decoding: silent, every picture.
    EXPECT_EQ(explodeDecode(dir, ts), narrow.pictures);
    EXPECT_EQ(explodeDecode(dir, ts204), narrow.pictures);
    EXPECT_EQ(narrow.pictures, 50);
    const int esFrames = mpeg2decFrames(dir, "'" + fixturePath("pw_v2.m2v") + "'");
    EXPECT_GE(esFrames, 48);
    EXPECT_EQ(mpeg2decFrames(dir, "-t 0x11 pw.ts"), esFrames);

    // tstools: continuity of both PIDs, the PCRs in order, positive PCR-to-DTS margins.
    for (const char* pid : {"17", "18"}) {
        Shell s = run(dir, std::string("tsreport -cnt ") + pid + " pw.ts");
        EXPECT_EQ(s.status, 0);
        EXPECT_EQ(s.out.find("###"), std::string::npos) << pid << "\n" << s.out;
    }
    Shell timing = run(dir, "tsreport -t pw.ts");
    std::vector<int64_t> pcrs;
    for (const std::string& l : lines(timing.out)) {
        size_t at = l.find(".. PCR ");
        if (at != std::string::npos && l.find_first_not_of(' ') == at) pcrs.push_back(std::atoll(l.c_str() + at + 7));
    }
    EXPECT_EQ(pcrs, narrow.pcrs);
    for (size_t i = 1; i < narrow.pcrs.size(); ++i) EXPECT_LE(narrow.pcrs[i] - narrow.pcrs[i - 1], 40 * 27000);
    Shell buffering = run(dir, "tsreport -b pw.ts");
    std::vector<int64_t> minima;
    const std::string& text = buffering.out;
    for (const std::string& l : lines(text)) {
        size_t at = l.find("Minimum difference was ");
        if (at != std::string::npos) minima.push_back(std::atoll(l.c_str() + at + 23));
    }
    ASSERT_EQ(minima.size(), 3u) << text;  // video PTS and DTS, audio
    for (int64_t v : minima) EXPECT_GT(v, 0) << text;
    EXPECT_EQ(text.find("###"), std::string::npos) << text;

    // The project's readers give back the elementary streams.
    EXPECT_TRUE(readBack(ts, QKZ_SF_TS188, QKZ_STREAM_VIDEO) == ves.bytes);
    EXPECT_TRUE(readBack(ts, QKZ_SF_TS188, QKZ_STREAM_AUDIO) == aes.bytes);
    EXPECT_TRUE(readBack(ts204, QKZ_SF_TS204, QKZ_STREAM_VIDEO) == ves.bytes);
    EXPECT_TRUE(readBack(ts204, QKZ_SF_TS204, QKZ_STREAM_AUDIO) == aes.bytes);
}

}  // namespace
