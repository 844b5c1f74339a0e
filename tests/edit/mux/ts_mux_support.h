// Helpers of the transport-stream packetizer tests: a packet walker after ISO/IEC 13818-1
// 2.4.3.2-2.4.3.5 and 2.4.4 (PIDs, counters, PCRs, PES starts with their time stamps, the
// tables' stream types) and tsreport's summary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "program_mux_support.h"

namespace vantro::test {

struct TSWalk {
    bool ok = true;
    std::string why;
    size_t packetSize = 188;
    size_t packets = 0;
    std::map<int, int64_t> perPID;          // packets per PID
    std::map<int, int64_t> adaptationOnly;  // packets without payload per PID
    std::vector<size_t> patAt;              // packet indexes of PID 0 packets
    struct PCR {
        size_t index;
        int pid;
        int64_t value;  // 27 MHz
    };
    std::vector<PCR> pcrs;
    struct Pes {
        size_t index;  // packet that starts it
        int pid;
        int streamId;
        int64_t pts = -1, dts = -1;  // 90 kHz, -1 when absent
        size_t payloadBytes = 0;     // bytes of the PES payload in the stream
    };
    std::vector<Pes> pes;
    // From the first PAT and PMT: program, PMT PID, PCR PID, the streams' types by PID.
    int program = -1, pmtPID = -1, pcrPID = -1;
    std::map<int, int> streamTypes;
};

inline int64_t tsStamp(const Bytes& b, size_t at) {
    return (int64_t(b[at] >> 1) & 7) << 30 | int64_t((uint32_t(b[at + 1]) << 8 | b[at + 2]) >> 1) << 15 |
           int64_t((uint32_t(b[at + 3]) << 8 | b[at + 4]) >> 1);
}

// Walks every packet; `ok` is false at the first sync byte missing, a 204-byte packet whose
// tail is not 16 zero bytes, a continuity counter out of step or a size that is not a whole
// number of packets.
inline TSWalk walkTS(const Bytes& b, size_t packetSize) {
    TSWalk w;
    w.packetSize = packetSize;
    if (b.size() % packetSize != 0) {
        w.ok = false;
        w.why = "size not a whole number of packets";
    }
    std::map<int, int> lastCC;
    std::map<int, size_t> open;  // PID -> index into pes of the PES being collected
    for (size_t i = 0; (i + 1) * packetSize <= b.size(); ++i) {
        const size_t at = i * packetSize;
        auto fail = [&](const std::string& why) {
            if (w.ok) w.why = why + " at packet " + std::to_string(i);
            w.ok = false;
        };
        if (b[at] != 0x47) {
            fail("no sync byte");
            break;
        }
        for (size_t k = 188; k < packetSize; ++k)
            if (b[at + k] != 0) fail("tail byte not zero");
        ++w.packets;
        const int pid = int(b[at + 1] & 0x1F) << 8 | b[at + 2];
        const bool pusi = (b[at + 1] & 0x40) != 0;
        const int afc = (b[at + 3] >> 4) & 3;
        const int cc = b[at + 3] & 0x0F;
        ++w.perPID[pid];
        if (pid == 0) w.patAt.push_back(i);
        const bool payload = (afc & 1) != 0;
        if (!payload) ++w.adaptationOnly[pid];
        if (pid != 0x1FFF) {
            auto it = lastCC.find(pid);
            if (it != lastCC.end()) {
                const int want = payload ? (it->second + 1) & 15 : it->second;
                if (cc != want) fail("continuity counter of PID " + std::to_string(pid));
            }
            lastCC[pid] = cc;
        }
        size_t p = at + 4;
        if (afc & 2) {
            const int len = b[p];
            if (len > 0 && (b[p + 1] & 0x10)) {
                const int64_t base = int64_t(b[p + 2]) << 25 | int64_t(b[p + 3]) << 17 | int64_t(b[p + 4]) << 9 |
                                     int64_t(b[p + 5]) << 1 | int64_t(b[p + 6] >> 7);
                const int64_t ext = int64_t(b[p + 6] & 1) << 8 | b[p + 7];
                w.pcrs.push_back({i, pid, base * 300 + ext});
            }
            p += 1 + size_t(len);
        }
        if (!payload || p >= at + 188) continue;
        if (pid == 0 && w.program < 0 && pusi) {
            const size_t s = p + 1 + b[p];
            w.program = int(b[s + 8]) << 8 | b[s + 9];
            w.pmtPID = int(b[s + 10] & 0x1F) << 8 | b[s + 11];
            continue;
        }
        if (pid == w.pmtPID && w.pcrPID < 0 && pusi) {
            const size_t s = p + 1 + b[p];
            const int sectionLength = int(b[s + 1] & 0x0F) << 8 | b[s + 2];
            w.pcrPID = int(b[s + 8] & 0x1F) << 8 | b[s + 9];
            const int infoLength = int(b[s + 10] & 0x0F) << 8 | b[s + 11];
            size_t e = s + 12 + size_t(infoLength);
            const size_t end = s + 3 + size_t(sectionLength) - 4;
            while (e + 5 <= end) {
                const int type = b[e];
                const int epid = int(b[e + 1] & 0x1F) << 8 | b[e + 2];
                w.streamTypes[epid] = type;
                e += 5 + (size_t(b[e + 3] & 0x0F) << 8 | b[e + 4]);
            }
            continue;
        }
        if (pid == 0 || pid == w.pmtPID || pid == 0x1FFF) continue;
        if (pusi) {
            TSWalk::Pes e;
            e.index = i;
            e.pid = pid;
            e.streamId = b[p + 3];
            const int flags = b[p + 7];
            const size_t headerEnd = p + 9 + b[p + 8];
            if (flags & 0x80) e.pts = tsStamp(b, p + 9);
            if (flags & 0x40) e.dts = tsStamp(b, p + 14);
            e.payloadBytes = at + 188 - headerEnd;
            open[pid] = w.pes.size();
            w.pes.push_back(e);
        } else if (open.count(pid)) {
            w.pes[open[pid]].payloadBytes += at + 188 - p;
        }
    }
    return w;
}

// The 188-byte packets of a 204-byte stream.
inline Bytes strip204(const Bytes& b) {
    Bytes out;
    out.reserve(b.size() / 204 * 188);
    for (size_t at = 0; at + 204 <= b.size(); at += 204) out.insert(out.end(), b.begin() + long(at), b.begin() + long(at + 188));
    return out;
}

// tsreport -b with the continuity of every PID checked, run in a scratch folder (it writes a
// file there).
inline std::string tsreportBuffering(const std::string& path, const std::vector<int>& pids, const std::string& dir) {
    std::string cmd = "cd '" + dir + "' && tsreport -b";
    for (int pid : pids) cmd += " -cnt " + std::to_string(pid);
    return sh(cmd + " '" + path + "' 2>&1");
}

// The file offsets of the packets of one PID, as tsreport -justpid lists them.
inline std::vector<int64_t> tsreportPacketOffsets(const std::string& path, int pid) {
    std::vector<int64_t> out;
    for (const std::string& line : lines(sh("tsreport -justpid " + std::to_string(pid) + " '" + path + "' 2>&1"))) {
        const size_t colon = line.find(": TS Packet");
        if (colon != std::string::npos) out.push_back(std::strtoll(line.c_str(), nullptr, 10));
    }
    return out;
}

// tsinfo's program list and first PMT: the program number, its PMT PID and the PMT's PCR PID
// (-1 when not named).
struct TSInfo {
    int program = -1, pmtPID = -1, pcrPID = -1;
};
inline TSInfo tsinfoProgram(const std::string& path) {
    TSInfo t;
    for (const std::string& line : lines(sh("tsinfo '" + path + "' 2>&1"))) {
        int program = 0, pid = 0;
        unsigned hex = 0;
        if (t.program < 0 && std::sscanf(line.c_str(), " Program %d -> PID %x (%d)", &program, &hex, &pid) == 3) {
            t.program = program;
            t.pmtPID = pid;
        } else if (t.pcrPID < 0 && std::sscanf(line.c_str(), " Program %d, version %*d, PCR PID %x (%d)", &program, &hex,
                                               &pid) == 3) {
            t.pcrPID = pid;
        }
    }
    return t;
}

// The number after the first `key` from `from` on; NaN when absent.
inline double reportNumber(const std::string& report, const std::string& key, size_t from = 0) {
    const size_t at = from == std::string::npos ? from : report.find(key, from);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(report.c_str() + at + key.size(), nullptr);
}

}  // namespace vantro::test
