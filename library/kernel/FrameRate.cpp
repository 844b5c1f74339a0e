#include "kernel/FrameRate.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace {

// Rates of frame_rate_code 1 to 8, in single precision.
constexpr std::array<float, 8> kCodeRates = {
    static_cast<float>(24000.0 / 1001.0), 24.0f, 25.0f, static_cast<float>(30000.0 / 1001.0),
    30.0f, 50.0f, static_cast<float>(60000.0 / 1001.0), 60.0f,
};

struct Tables {
    std::vector<QKZ_FrameRateEntry> mpeg1;
    std::vector<QKZ_FrameRateEntry> mpeg2;

    Tables() {
        for (int code = 1; code <= 8; ++code) mpeg1.push_back({kCodeRates[code - 1], code, 0, 0});

        mpeg2.reserve(177);
        for (int code = 1; code <= 8; ++code) {
            const float base = kCodeRates[code - 1];
            mpeg2.push_back({base, code, 0, 0});
            for (int a = 1; a <= 4; ++a) {
                for (int b = 1; b <= 8; ++b) {
                    if (a == b) continue;
                    if (a != 1 && b != 1 && std::gcd(a, b) != 1) continue;
                    const float rate = base * static_cast<float>(a) / static_cast<float>(b);
                    mpeg2.push_back({rate, code, a - 1, b - 1});
                }
            }
        }
        std::stable_sort(mpeg2.begin(), mpeg2.end(),
                         [](const QKZ_FrameRateEntry& x, const QKZ_FrameRateEntry& y) { return x.rate < y.rate; });

        // Of neighbours with (nearly) the same rate keep the one that needs no larger extension
        // codes; when neither does, the earlier one stays.
        std::vector<QKZ_FrameRateEntry> kept;
        kept.reserve(mpeg2.size());
        for (const QKZ_FrameRateEntry& row : mpeg2) {
            if (kept.empty()) {
                kept.push_back(row);
                continue;
            }
            QKZ_FrameRateEntry& prev = kept.back();
            if (static_cast<double>(row.rate) - static_cast<double>(prev.rate) <= 0.00001) {
                if (row.extension_n <= prev.extension_n && row.extension_d <= prev.extension_d) prev = row;
            } else {
                kept.push_back(row);
            }
        }
        mpeg2 = std::move(kept);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

std::span<const QKZ_FrameRateEntry> mpeg1FrameRates() { return tables().mpeg1; }

std::span<const QKZ_FrameRateEntry> mpeg2FrameRates() { return tables().mpeg2; }

const QKZ_FrameRateEntry& nearestFrameRateEntry(float rate, bool mpeg2) {
    std::span<const QKZ_FrameRateEntry> table = mpeg2 ? mpeg2FrameRates() : mpeg1FrameRates();
    const double wanted = rate;

    // First row whose rate is not below the wanted one (a NaN compares false: first row).
    size_t lo = 0;
    size_t hi = table.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(table[mid].rate) < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == table.size()) return table.back();
    if (lo == 0) return table.front();
    const double above = static_cast<double>(table[lo].rate) - wanted;
    const double below = wanted - static_cast<double>(table[lo - 1].rate);
    return below <= above ? table[lo - 1] : table[lo];
}

float nearestFrameRate(float rate, bool mpeg2) { return nearestFrameRateEntry(rate, mpeg2).rate; }
