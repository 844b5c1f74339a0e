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

// ffprobe's packets per stream, keyed by codec name (mpeg2video, mp2, ac3, ...).
std::map<std::string, std::vector<Listed>> probePackets(const std::string& dir, const std::string& file) {
    Shell streams = run(dir, "ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 '" + file + "'");
    std::map<std::string, std::string> names;
    for (const std::string& l : lines(streams.out)) {
        size_t comma = l.find(',');
        if (comma == std::string::npos) continue;
        size_t end = l.find(',', comma + 1);  // video streams add an empty side-data field
        names[l.substr(0, comma)] = l.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
    }
    Shell s = run(dir, "ffprobe -v warning -show_entries packet=stream_index,pts,dts,size -of csv=p=0 '" + file + "'");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err, "") << file;
    std::map<std::string, std::vector<Listed>> by;
    for (const std::string& l : lines(s.out)) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
        if (f.size() < 4) continue;
        by[names[f[0]]].push_back({std::atoll(f[1].c_str()), std::atoll(f[2].c_str()), std::atoi(f[3].c_str())});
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
        expectListed(listed["mpeg2video"], narrow.v, "video");
        expectListed(listed["mp2"], narrow.a, "audio");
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


// ---- program streams ----------------------------------------------------------------------

struct PsConfig {
    int version;       // 1: MPEG-1 system stream, 2: MPEG-2 program stream
    uint32_t rate;     // bit/s, a multiple of 400
    int videoSize;     // packet (sector) sizes
    int audioSize;
    int audioHeader;   // audio PES header size, 0 for the default
    bool vcd;
};

struct Pack {
    size_t pos;
    int64_t scr;  // expected: offset + (int64)(bytes counted × ticks per byte)
};

struct PsRun {
    std::vector<uint8_t> bytes;
    std::vector<Pack> packs;
    std::vector<Feed> feeds;  // video, audio, AC-3
    int pictures = 0;
    int sector = 0;
};

PsRun writePS(const PsConfig& cfg, const Es& ves, const Es& aes, const Es* ac3) {
    VecWtBS out(65536);
    QKZ_PackClock clock(cfg.version, cfg.rate);
    const double ticksPerByte = (cfg.version == 2 ? 216000000.0 : 720000.0) / cfg.rate;
    QKZ_PSPacket vw(0xE0, &clock, cfg.version, 1, cfg.videoSize, 0);
    QKZ_PSPacket aw(0xC0, &clock, cfg.version, 1, cfg.audioSize, cfg.audioHeader);
    QKZ_PSPacket cw(0xBD, &clock, 2, 1, cfg.videoSize, 0);
    cw.setAC3Substream(true);
    const int videoIds[] = {0xE0}, audioIds[] = {0xC0, 0xBD};
    if (cfg.vcd) {
        EXPECT_TRUE(vw.setVCD());
        EXPECT_TRUE(aw.setVCD());
        QKZ_SystemHeader vh(cfg.rate, 0, 1, nullptr, videoIds), ah(cfg.rate, 1, 0, audioIds, nullptr);
        vh.fixedFlag = ah.fixedFlag = false;
        vw.setSystemHeader(vh);
        aw.setSystemHeader(ah);
    } else {
        vw.setSystemHeader(QKZ_SystemHeader(cfg.rate, ac3 ? 2 : 1, 1, audioIds, videoIds));
    }
    PsRun r;
    r.sector = cfg.vcd ? QKZ_PSPacket::kVCDSectorSize : cfg.videoSize;
    r.feeds.push_back(feed(ves, vw, true));
    r.feeds.push_back(feed(aes, aw, false));
    if (ac3) r.feeds.push_back(feed(*ac3, cw, false));
    int64_t counted = 0;
    static const uint8_t kTrail[20] = {};
    // One packet written: its pack, the clock's byte count, and the 20 zero bytes that end a
    // VCD audio sector.
    auto account = [&](QKZ_PSPacket& w, int n, size_t pos) {
        if (n <= 0) return;
        EXPECT_LE(n, r.sector);
        r.packs.push_back({pos, int64_t(double(counted) * ticksPerByte)});
        counted += cfg.vcd ? QKZ_PSPacket::kVCDSectorSize : n;
        if (cfg.vcd && &w == &aw) out.putBytes(kTrail, 20);
    };
    if (cfg.vcd) {
        size_t pos = size_t(out.tell());
        account(vw, vw.flush(out), pos);
        pos = size_t(out.tell());
        account(aw, aw.flush(out), pos);
    }
    std::vector<Feed*> feeds;
    for (Feed& f : r.feeds) feeds.push_back(&f);
    while (Feed* f = earliest(feeds)) {
        const double t = double(counted) * 8 / cfg.rate;
        size_t pos = size_t(out.tell());
        if (!f->begun && f->dtsSeconds() - t > kLead) {
            // A padding pack lets time pass.
            int k = clock.writePackHeader(out);
            QKZ_PSPacket::writePadding(out, r.sector - k, cfg.version == 2);
            r.packs.push_back({pos, int64_t(double(counted) * ticksPerByte)});
            clock.advance(r.sector);
            counted += r.sector;
            continue;
        }
        auto* w = static_cast<QKZ_PSPacket*>(f->writer);
        const EsUnit& u = f->unit();
        const uint8_t* d = &f->es->bytes[u.offset + size_t(f->pos)];
        const int rest = u.size - f->pos;
        int consumed = 0, n;
        if (!f->begun && f->pos < u.headerBytes) {
            // Sequence and GOP headers go first and may be held back to join their picture.
            n = w->writeData(out, d, u.headerBytes - f->pos, false, consumed);
        } else if (!f->begun) {
            f->begun = true;
            f->stamped[f->next] = !w->ptsPending();
            n = u.pts != u.dts ? w->writePTSDTS(out, d, rest, u.pts, u.dts, false, consumed)
                               : w->writePTS(out, d, rest, u.pts, false, consumed);
            if (f->isVideo) ++r.pictures;
        } else {
            n = w->writeData(out, d, rest, false, consumed);
        }
        EXPECT_GE(n, 0);
        if (n < 0) break;
        account(*w, n, pos);
        f->pos += consumed;
        if (f->pos == u.size) {
            ++f->next;
            f->pos = 0;
            f->begun = false;
        }
    }
    for (QKZ_PSPacket* w : {&cw, &aw, &vw}) {
        size_t pos = size_t(out.tell());
        account(*w, w->flush(out), pos);
    }
    if (!cfg.vcd) out.put32(0x000001B9);
    r.bytes = out.take();
    return r;
}

// What a walk of the pack and packet layer finds: packs and, per stream id, the count and the
// smallest and largest PES packet (6 + PES_packet_length).
struct Walk {
    std::vector<size_t> packs;
    std::map<int, std::vector<int>> pes;
    bool ended = false;
};

Walk walk(const std::vector<uint8_t>& b) {
    Walk w;
    size_t i = 0;
    while (i + 4 <= b.size()) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) {
            EXPECT_EQ(b[i], 0) << "stray byte at " << i;  // only the zero trail of VCD audio sectors
            ++i;
            continue;
        }
        int code = b[i + 3];
        if (code == 0xBA) {
            w.packs.push_back(i);
            i += (b[i + 4] >> 6) == 1 ? 14 + (b[i + 13] & 7) : 12;
        } else if (code == 0xB9) {
            w.ended = true;
            i += 4;
        } else if (code >= 0xBB) {
            int length = 6 + ((b[i + 4] << 8) | b[i + 5]);
            if (code != 0xBB && code != 0xBE) w.pes[code].push_back(length);
            i += size_t(length);
        } else {
            ADD_FAILURE() << "unexpected start code " << code << " at " << i;
            break;
        }
    }
    return w;
}

// psreport's "<label>:  N  min size A, max size B" for a stream against the walk.
void expectPsreportLine(const std::string& report, const std::string& label, const std::vector<int>& sizes) {
    size_t at = report.find(label);
    ASSERT_NE(at, std::string::npos) << label << "\n" << report;
    int count = 0, lo = 0, hi = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + at + label.size(), " %d min size %d, max size %d", &count, &lo, &hi), 3) << label;
    EXPECT_EQ(count, int(sizes.size())) << label;
    EXPECT_EQ(lo, *std::min_element(sizes.begin(), sizes.end())) << label;
    EXPECT_EQ(hi, *std::max_element(sizes.begin(), sizes.end())) << label;
}

// The checks every program stream gets: tools, packet lists, sectors, clock references and
// the payload read back.
void judgeProgramStream(const std::string& dir, const std::string& name, const PsRun& r, const PsConfig& cfg,
                        const char* videoCodec, const char* audioCodec) {
    const std::string path = dir + "/" + name;
    save(path, r.bytes);
    auto listed = probePackets(dir, path);
    expectListed(listed[videoCodec], r.feeds[0], videoCodec);
    expectListed(listed[audioCodec], r.feeds[1], audioCodec);
    if (r.feeds.size() > 2) expectListed(listed["ac3"], r.feeds[2], "ac3");
    EXPECT_EQ(explodeDecode(dir, path), r.pictures);
    EXPECT_EQ(r.pictures, 50);
    const std::string es = cfg.version == 2 ? "pw_v2.m2v" : "pw_v1.m1v";
    EXPECT_EQ(mpeg2decFrames(dir, "-s '" + path + "'"), mpeg2decFrames(dir, "'" + fixturePath(es) + "'"));

    // Every pack one sector; the packs the scheduler wrote are the packs in the file.
    Walk w = walk(r.bytes);
    ASSERT_EQ(w.packs.size(), r.packs.size());
    for (size_t k = 0; k < w.packs.size(); ++k) {
        EXPECT_EQ(w.packs[k], k * size_t(r.sector)) << k;
        EXPECT_EQ(r.packs[k].pos, w.packs[k]) << k;
    }
    EXPECT_EQ(r.bytes.size(), w.packs.size() * size_t(r.sector) + (cfg.vcd ? 0 : 4));
    EXPECT_EQ(w.ended, !cfg.vcd);

    // psreport: no complaint; the packet counts and sizes of the walk.
    Shell report = run(dir, "psreport '" + name + "'");
    EXPECT_EQ(report.status, 0);
    for (const std::string& l : lines(report.out)) {
        EXPECT_NE(l.rfind("!!!", 0), 0u) << l;
        EXPECT_EQ(l.find("###"), std::string::npos) << l;
    }
    size_t packsAt = report.out.find("Packs:");
    ASSERT_NE(packsAt, std::string::npos);
    EXPECT_EQ(std::atoi(report.out.c_str() + packsAt + 6), int(w.packs.size()));
    expectPsreportLine(report.out, "Video packets (stream  0):", w.pes[0xE0]);
    expectPsreportLine(report.out, "Audio packets (stream  0):", w.pes[0xC0]);
    if (r.feeds.size() > 2) expectPsreportLine(report.out, "Private1 packets:", w.pes[0xBD]);

    // The clock references: psreport reads MPEG-2 SCRs; MPEG-1 ones (which it misreads) come
    // from a reader of the MPEG-1 pack header ('0010', SCR 32..30, 1, 29..15, 1, 14..0, 1).
    std::vector<int64_t> want, got;
    for (const Pack& p : r.packs) want.push_back(p.scr);
    if (cfg.version == 2) {
        Shell verbose = run(dir, "psreport -v '" + name + "'");
        for (const std::string& l : lines(verbose.out)) {
            size_t at = l.find("Pack header: SCR ");
            if (at != std::string::npos) got.push_back(std::atoll(l.c_str() + at + 17));
        }
    } else {
        for (size_t pos : w.packs) {
            const uint8_t* h = &r.bytes[pos + 4];
            EXPECT_EQ(h[0] & 0xF1, 0x21);
            EXPECT_EQ(h[2] & 1, 1);
            EXPECT_EQ(h[4] & 1, 1);
            got.push_back((int64_t((h[0] >> 1) & 7) << 30) | (int64_t(h[1]) << 22) | (int64_t(h[2] >> 1) << 15) |
                          (int64_t(h[3]) << 7) | (h[4] >> 1));
        }
    }
    EXPECT_EQ(got, want);

    // The project's readers give back the elementary streams.
    const QKZ_SystemsFormat format = cfg.version == 1 ? QKZ_SF_MPEG1 : r.feeds.size() > 2 ? QKZ_SF_VOB : QKZ_SF_MPEG2;
    EXPECT_TRUE(readBack(path, format, 0xE0) == r.feeds[0].es->bytes) << name;
    EXPECT_TRUE(readBack(path, format, 0xC0) == r.feeds[1].es->bytes) << name;
    if (r.feeds.size() > 2) {
        EXPECT_TRUE(readBack(path, format, 0xBD) == r.feeds[2].es->bytes) << name;
    }
}

TEST_F(SyntheticStreams, MPEG2ProgramStreams) {
    Es ves = video("pw_v2.m2v"), aes = audio("pw_a48.mp2"), ac3 = audio("pw_a48.ac3");
    const PsConfig cfg{2, 10080000, 2048, 2048, 0, false};
    judgeProgramStream(dir, "ps2.mpg", writePS(cfg, ves, aes, nullptr), cfg, "mpeg2video", "mp2");
    judgeProgramStream(dir, "ps2ac3.mpg", writePS(cfg, ves, aes, &ac3), cfg, "mpeg2video", "mp2");
    // The system header rides in the first pack.
    PsRun r = writePS(cfg, ves, aes, nullptr);
    EXPECT_EQ(toHex(r.bytes, 14, 4), "00 00 01 bb");
}

TEST_F(SyntheticStreams, MPEG1SystemStreams) {
    Es ves = video("pw_v1.m1v"), aes = audio("pw_a44.mp2");
    const PsConfig plain{1, 2000000, 2324, 2324, 0, false};
    PsRun r = writePS(plain, ves, aes, nullptr);
    judgeProgramStream(dir, "m1.mpg", r, plain, "mpeg1video", "mp2");
    // The first packet (behind the pack and the system header) is video and carries the STD
    // buffer field in front of its PTS and DTS: scale 1, the system header's video bound
    // 46 × 2,000,000 ÷ 1,856,000 = 49.
    EXPECT_EQ(toHex(r.bytes, 12, 4), "00 00 01 bb");
    EXPECT_EQ(toHex(r.bytes, 30, 4), "00 00 01 e0");
    EXPECT_EQ(toHex(r.bytes, 36, 2), "60 31");
    EXPECT_EQ(r.bytes[38] >> 4, 3);
    const PsConfig vcd{1, 1411200, 2324, 2304, 13, true};
    PsRun v = writePS(vcd, ves, aes, nullptr);
    judgeProgramStream(dir, "vcd.mpg", v, vcd, "mpeg1video", "mp2");
    // VCD: two own sectors of pack, system header and padding open the stream.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(toHex(v.bytes, size_t(k) * 2324 + 12, 4), "00 00 01 bb") << k;
        EXPECT_EQ(toHex(v.bytes, size_t(k) * 2324 + 27, 4), "00 00 01 be") << k;
    }
}

}  // namespace
