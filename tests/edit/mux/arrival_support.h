// The video of a written program or transport stream as its own multiplex delivers it: each
// elementary byte's arrival by the stream's clock references (a pack's SCR and mux_rate, or the
// transport rate between the first and the last PCR), and each picture's decoding time (the DTS,
// else PTS, of the PES its start code begins in; a period after the one before when that PES
// stamps an earlier picture). Program streams may be MPEG-2 or MPEG-1 (system streams and VCD
// tracks, whose audio sectors end in zero bytes that are neither pack nor packet).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantro::test::mux {

// Per picture in stream order: its decoding time less the arrival of its last byte (the byte
// before the next sequence, GOP, picture or end code), 90 kHz ticks.
struct ArrivalWalk {
    std::vector<double> leads;
    bool parsed = false;  // the systems layer and the video were read
    int late() const { return int(std::count_if(leads.begin(), leads.end(), [](double l) { return l < 0.0; })); }
    double smallest() const { return leads.empty() ? 0.0 : *std::min_element(leads.begin(), leads.end()); }
};

namespace detail {

struct Delivered {
    std::string es;                                  // the video's elementary bytes
    std::vector<double> arrival;                     // ticks, one per elementary byte
    std::vector<std::pair<size_t, double>> stamped;  // PES payload start in `es`, decoding time
};

inline uint32_t byteAt(const std::string& d, size_t i) { return uint8_t(d[i]); }

inline double stampAt(const std::string& d, size_t i) {
    return double(int64_t((byteAt(d, i) >> 1) & 7) << 30 | int64_t(byteAt(d, i + 1)) << 22 |
                  int64_t(byteAt(d, i + 2) >> 1) << 15 | int64_t(byteAt(d, i + 3)) << 7 | int64_t(byteAt(d, i + 4) >> 1));
}

// The PES header of the packet at `i` (after its length field): where the payload starts, and
// its decoding time appended to `stamped` when it carries one.
inline size_t pesPayload(const std::string& d, size_t i, Delivered& v) {
    if (byteAt(d, i + 6) >> 6 == 2) {  // MPEG-2
        const uint32_t flags = byteAt(d, i + 7) >> 6;
        if (flags & 2) v.stamped.emplace_back(v.es.size(), stampAt(d, flags == 3 ? i + 14 : i + 9));
        return i + 9 + byteAt(d, i + 8);
    }
    size_t k = i + 6;  // MPEG-1: stuffing, the STD buffer field, then the stamps
    while (k < d.size() && byteAt(d, k) == 0xFF) ++k;
    if (k < d.size() && byteAt(d, k) >> 6 == 1) k += 2;
    if (k >= d.size()) return d.size();
    if (byteAt(d, k) >> 4 == 2) {
        v.stamped.emplace_back(v.es.size(), stampAt(d, k));
        return k + 5;
    }
    if (byteAt(d, k) >> 4 == 3) {
        v.stamped.emplace_back(v.es.size(), stampAt(d, k + 5));
        return k + 10;
    }
    return k + 1;
}

inline bool deliverProgram(const std::string& d, Delivered& v) {
    double scr = 0, ticksPerByte = 0;
    size_t pack = 0, i = 0;
    while (i + 6 <= d.size()) {
        if (byteAt(d, i) != 0 || byteAt(d, i + 1) != 0 || byteAt(d, i + 2) != 1 || byteAt(d, i + 3) < 0xB9) {
            const size_t next = d.find(std::string("\0\0\1", 3), i + 1);  // a VCD sector's zero tail
            if (next == std::string::npos) break;
            i = next;
            continue;
        }
        const uint32_t code = byteAt(d, i + 3);
        if (code == 0xB9) break;
        if (code == 0xBA) {
            if (i + 14 > d.size()) return false;
            double rate;
            if (byteAt(d, i + 4) >> 6 == 1) {  // MPEG-2
                const uint32_t b0 = byteAt(d, i + 4), b2 = byteAt(d, i + 6), b4 = byteAt(d, i + 8);
                scr = double(int64_t((b0 >> 3) & 7) << 30 | int64_t(b0 & 3) << 28 | int64_t(byteAt(d, i + 5)) << 20 |
                             int64_t(b2 >> 3) << 15 | int64_t(b2 & 3) << 13 | int64_t(byteAt(d, i + 7)) << 5 | (b4 >> 3)) +
                      double((b4 & 3) << 7 | byteAt(d, i + 9) >> 1) / 300.0;
                rate = double(byteAt(d, i + 10) << 14 | byteAt(d, i + 11) << 6 | byteAt(d, i + 12) >> 2) * 400.0;
                pack = i;
                i += 14 + (byteAt(d, i + 13) & 7);
            } else {
                scr = stampAt(d, i + 4);
                rate = double((byteAt(d, i + 9) & 0x7F) << 15 | byteAt(d, i + 10) << 7 | byteAt(d, i + 11) >> 1) * 400.0;
                pack = i;
                i += 12;
            }
            ticksPerByte = rate > 0 ? 720000.0 / rate : 0;
            continue;
        }
        const size_t end = i + 6 + (byteAt(d, i + 4) << 8 | byteAt(d, i + 5));
        if (end > d.size()) return false;
        if (code >= 0xE0 && code <= 0xEF) {
            const size_t payload = pesPayload(d, i, v);
            for (size_t o = payload; o < end; ++o) v.arrival.push_back(scr + double(o - pack) * ticksPerByte);
            if (payload < end) v.es.append(d, payload, end - payload);
        }
        i = end;
    }
    return true;
}

inline bool deliverTransport(const std::string& d, size_t size, Delivered& v) {
    std::vector<std::pair<size_t, double>> pcrs;  // packet offset, ticks
    for (size_t i = 0; i + 188 <= d.size(); i += size) {
        const uint32_t afc = byteAt(d, i + 3) >> 4 & 3;
        if ((afc & 2) && byteAt(d, i + 4) > 0 && (byteAt(d, i + 5) & 0x10)) {
            const size_t b = i + 6;
            const double base = double(int64_t(byteAt(d, b)) << 25 | int64_t(byteAt(d, b + 1)) << 17 |
                                       int64_t(byteAt(d, b + 2)) << 9 | int64_t(byteAt(d, b + 3)) << 1 |
                                       int64_t(byteAt(d, b + 4) >> 7));
            pcrs.emplace_back(i, base + double((byteAt(d, b + 4) & 1) << 8 | byteAt(d, b + 5)) / 300.0);
        }
    }
    if (pcrs.size() < 2 || pcrs.back().first == pcrs.front().first) return false;
    const double ticksPerByte = (pcrs.back().second - pcrs.front().second) / double(pcrs.back().first - pcrs.front().first);
    int videoPID = -1;
    for (size_t i = 0; i + 188 <= d.size(); i += size) {
        const int pid = int((byteAt(d, i + 1) & 0x1F) << 8 | byteAt(d, i + 2));
        const uint32_t afc = byteAt(d, i + 3) >> 4 & 3;
        if (!(afc & 1)) continue;
        size_t at = i + ((afc & 2) ? 5 + byteAt(d, i + 4) : 4);
        const bool start = byteAt(d, i + 1) & 0x40;
        if (start && at + 9 <= i + 188 && byteAt(d, at) == 0 && byteAt(d, at + 1) == 0 && byteAt(d, at + 2) == 1 &&
            byteAt(d, at + 3) >= 0xE0 && byteAt(d, at + 3) <= 0xEF) {
            videoPID = pid;
            at = pesPayload(d, at, v);
        } else if (pid != videoPID) {
            continue;
        }
        const double t = pcrs.front().second + double(i + 187 - pcrs.front().first) * ticksPerByte;
        for (size_t o = at; o < i + 188; ++o) v.arrival.push_back(t);
        if (at < i + 188) v.es.append(d, at, i + 188 - at);
    }
    return true;
}

// Ticks a frame of the first sequence header's frame rate code; 3600 without one.
inline double framePeriod(const std::string& es) {
    const size_t q = es.find(std::string("\0\0\1\xB3", 4));
    if (q == std::string::npos || q + 8 > es.size()) return 3600.0;
    static const double kRates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    const uint32_t code = byteAt(es, q + 7) & 15;
    return code >= 1 && code <= 8 ? 90000.0 / kRates[code] : 3600.0;
}

}  // namespace detail

// Walks the file `d` (its bytes) as written in systems format `format` (5 and 7 transport, else
// program stream).
inline ArrivalWalk walkArrivals(const std::string& d, int format) {
    using namespace detail;
    ArrivalWalk w;
    Delivered v;
    const bool ok = format == 5 || format == 7 ? deliverTransport(d, format == 7 ? 204 : 188, v) : deliverProgram(d, v);
    if (!ok || v.es.empty()) return w;
    std::vector<size_t> starts, pictures;
    for (size_t k = 0; k + 3 < v.es.size(); ++k) {
        if (v.es[k] != 0 || v.es[k + 1] != 0 || v.es[k + 2] != 1) continue;
        const uint32_t c = byteAt(v.es, k + 3);
        if (c == 0x00 || c == 0xB3 || c == 0xB8 || c == 0xB7) starts.push_back(k);
        if (c == 0x00) pictures.push_back(k);
    }
    const double period = framePeriod(v.es);
    double dts = 0;
    size_t used = 0;  // stamps taken
    for (const size_t p : pictures) {
        // The last stamp whose payload begins at or before the picture, if not taken before.
        size_t s = used;
        while (s < v.stamped.size() && v.stamped[s].first <= p) ++s;
        dts = s > used ? v.stamped[s - 1].second : dts + period;
        used = s;
        const auto next = std::upper_bound(starts.begin(), starts.end(), p);
        const size_t last = (next == starts.end() ? v.es.size() : *next) - 1;
        w.leads.push_back(dts - v.arrival[last]);
    }
    w.parsed = !pictures.empty();
    return w;
}

}  // namespace vantro::test::mux
