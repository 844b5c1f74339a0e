// A walk of a constant-rate video elementary stream through the VBV buffer, from the stream's
// bytes alone: the rate, buffer size and frame rate of its first sequence header, the first
// picture's vbv_delay for the first decoding time, and one decoding time per picture after it.
//
// A picture's span runs from the end of the previous span (headers in front included) to the
// next sequence, GOP or picture start code (or the sequence end code, or the end). Checked: no
// underflow (each span's last byte arrives by its decoding time); no overflow (the bits arrived
// by a decoding time, at most the stream's length, less the earlier spans, never above the
// buffer); every vbv_delay within 2 ticks of its picture start code's time in the buffer; no
// 0xFFFF.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantro::test {

struct VbvWalk {
    double rate = 0;         // bit/s
    double bufferBits = 0;   // bits
    double frameRate = 0;
    int pictures = 0;
    int underflows = 0, overflows = 0, badDelays = 0, variableDelays = 0;
    std::string firstProblem;
    // Per picture: the time its last byte arrives ahead of its decoding time (90 kHz ticks,
    // negative when late), and the room left in the buffer at its decoding time (bytes,
    // negative on overflow).
    std::vector<double> lateMargin, roomMargin;

    bool passes() const { return pictures > 0 && underflows + overflows + badDelays + variableDelays == 0; }
};

inline VbvWalk walkVbv(const std::vector<uint8_t>& es) {
    static const double kRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    VbvWalk out;
    struct Pic {
        size_t start;        // picture start code
        int delay;
    };
    std::vector<size_t> boundaries;  // sequence, GOP, picture and end codes
    std::vector<Pic> pics;
    int64_t rateValue = -1, vbvSize = -1;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
        const int code = es[i + 3];
        if (code == 0xB3 || code == 0xB8 || code == 0x00 || code == 0xB7) boundaries.push_back(i);
        if (code == 0xB3 && rateValue < 0 && i + 11 < es.size()) {
            const uint8_t* p = &es[i + 4];
            out.frameRate = kRates[(p[3] & 15) < 9 ? (p[3] & 15) : 0];
            rateValue = (int64_t(p[4]) << 10) | (int64_t(p[5]) << 2) | (p[6] >> 6);
            vbvSize = ((int64_t(p[6]) & 0x1F) << 5) | (p[7] >> 3);
        }
        if (code == 0xB5 && i + 9 < es.size() && (es[i + 4] >> 4) == 1 && rateValue >= 0 && vbvSize >= 0 &&
            pics.empty()) {
            const uint8_t* p = &es[i + 4];
            // After id (4), profile/level (8), progressive (1), chroma (2), sizes (4): 19 bits.
            const int64_t rateExt = ((int64_t(p[2]) & 0x1F) << 7) | (p[3] >> 1);
            const int64_t vbvExt = p[4];
            rateValue |= rateExt << 18;
            vbvSize |= vbvExt << 10;
        }
        if (code == 0x00 && i + 7 < es.size()) {
            const uint8_t* p = &es[i + 4];
            const int delay = ((p[1] & 7) << 13) | (p[2] << 5) | (p[3] >> 3);
            pics.push_back({i, delay});
        }
        i += 3;
    }
    out.rate = double(rateValue) * 400.0;
    out.bufferBits = double(vbvSize) * 16384.0;
    out.pictures = int(pics.size());
    if (pics.empty() || out.rate <= 0 || out.frameRate <= 0) {
        out.firstProblem = "no pictures or no sequence header";
        return out;
    }
    auto problem = [&](int& counter, const std::string& text) {
        if (counter++ == 0 && out.firstProblem.empty()) out.firstProblem = text;
    };
    const double total = double(es.size()) * 8.0;
    const double arrival0 = double(pics[0].start + 4) * 8.0 / out.rate;
    const double t0 = arrival0 + pics[0].delay / 90000.0;
    size_t spanStart = 0;
    for (size_t n = 0; n < pics.size(); ++n) {
        // The span ends at the first boundary after the picture's start code.
        size_t spanEnd = es.size();
        for (size_t b : boundaries)
            if (b > pics[n].start) {
                spanEnd = b;
                break;
            }
        const double tn = t0 + double(n) / out.frameRate;
        char text[160];
        if (double(spanEnd) * 8.0 / out.rate > tn + 1e-9) {
            std::snprintf(text, sizeof text, "underflow: picture %zu ends at %.6f s, decoded at %.6f s", n,
                          double(spanEnd) * 8.0 / out.rate, tn);
            problem(out.underflows, text);
        }
        out.lateMargin.push_back((tn - double(spanEnd) * 8.0 / out.rate) * 90000.0);
        const double arrived = std::fmin(out.rate * tn, total);
        out.roomMargin.push_back((out.bufferBits - (arrived - double(spanStart) * 8.0)) / 8.0);
        if (arrived - double(spanStart) * 8.0 > out.bufferBits + 1e-6) {
            std::snprintf(text, sizeof text, "overflow: %.0f bits in the buffer at picture %zu (buffer %.0f)",
                          arrived - double(spanStart) * 8.0, n, out.bufferBits);
            problem(out.overflows, text);
        }
        const double expected = (tn - double(pics[n].start + 4) * 8.0 / out.rate) * 90000.0;
        if (pics[n].delay == 0xFFFF) {
            problem(out.variableDelays, "vbv_delay 0xFFFF");
        } else if (std::fabs(pics[n].delay - expected) > 2.0) {
            std::snprintf(text, sizeof text, "vbv_delay %d of picture %zu, expected %.1f", pics[n].delay, n, expected);
            problem(out.badDelays, text);
        }
        spanStart = spanEnd;
    }
    return out;
}

// One line per GOP of pictures [first, end) chosen by `keep`: the smallest margins of its
// pictures. For the test's log: a copied GOP cannot steer the buffer, so its margins are
// reported, not bound.
inline std::string vbvMarginLines(const VbvWalk& walk, const std::vector<int>& gopStarts,
                                  const std::vector<bool>& keep) {
    std::string text;
    for (size_t g = 0; g < gopStarts.size(); ++g) {
        if (g < keep.size() && !keep[g]) continue;
        const size_t first = size_t(gopStarts[g]);
        const size_t end = g + 1 < gopStarts.size() ? size_t(gopStarts[g + 1]) : walk.lateMargin.size();
        if (first >= end || end > walk.lateMargin.size()) continue;
        double late = walk.lateMargin[first], room = walk.roomMargin[first];
        for (size_t n = first; n < end; ++n) {
            late = std::fmin(late, walk.lateMargin[n]);
            room = std::fmin(room, walk.roomMargin[n]);
        }
        char line[160];
        std::snprintf(line, sizeof line, "GOP at picture %zu: arrives >= %.0f ticks early, >= %.0f bytes free\n",
                      first, late, room);
        text += line;
    }
    return text;
}

}  // namespace vantro::test
