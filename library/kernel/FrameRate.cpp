/*
 * Builds the two rate tables once, finds the nearest legal rate in them by binary search, and
 * converts between frame counts and 90 kHz ticks. The lookups hand out views and references into
 * one static object, so these stay valid while the program runs. The conversions do not use the
 * tables: they recognise the 1001-based rates by closeness and treat the others by plain division.
 */
#include "kernel/FrameRate.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

        // Each code gives 22 rows, its base rate and 21 reduced fractions, so 176 rows fit without
        // regrowth.
        mpeg2.reserve(177);
        for (int code = 1; code <= 8; ++code) {
            const float base = kCodeRates[code - 1];
            mpeg2.push_back({base, code, 0, 0});
            for (int a = 1; a <= 4; ++a) {
                for (int b = 1; b <= 8; ++b) {
                    if (a == b) continue;
                    // Skips fractions already covered in lowest terms: 2/4 repeats 1/2.
                    if (a != 1 && b != 1 && std::gcd(a, b) != 1) continue;
                    const float rate = base * static_cast<float>(a) / static_cast<float>(b);
                    mpeg2.push_back({rate, code, a - 1, b - 1});
                }
            }
        }
        // Stable, so rows of equal rate stay in code order, which the merging below relies on for
        // ties.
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
                // For example, 50 comes first as 25 x 2 (code 3, extensions 1 and 0), then as code
                // 6 with 0 and 0, which replaces it.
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

std::span<const QKZ_FrameRateEntry> qkz_time::mpeg1FrameRates() { return tables().mpeg1; }

std::span<const QKZ_FrameRateEntry> qkz_time::mpeg2FrameRates() { return tables().mpeg2; }

const QKZ_FrameRateEntry& qkz_time::nearestFrameRateEntry(float rate, bool mpeg2) {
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
    // Both ends return here, so that rows lo - 1 and lo exist below.
    if (lo == table.size()) return table.back();
    if (lo == 0) return table.front();
    const double above = static_cast<double>(table[lo].rate) - wanted;
    const double below = wanted - static_cast<double>(table[lo - 1].rate);
    // For 24.5 in the MPEG-1 table both distances are 0.5, and 24 is returned.
    return below <= above ? table[lo - 1] : table[lo];
}

float nearestFrameRate(float rate, bool mpeg2) { return qkz_time::nearestFrameRateEntry(rate, mpeg2).rate; }

namespace {

// The 1001-based rates as their numerator over 1001 (0 when the rate is none of them).
int64_t ntscNumerator(double frameRate) {
    for (int64_t n : {24000, 30000, 60000}) {
        // 23.976 matches 24000/1001, while 24 is about 0.024 away and does not.
        if (std::fabs(frameRate - double(n) / 1001.0) <= 0.001) return n;
    }
    return 0;
}

bool hasPeriod(double frameRate) { return std::isfinite(frameRate) && frameRate > 0.0; }

}  // namespace

double qkz_time::exactFramePeriod(double frameRate) {
    if (!hasPeriod(frameRate)) return 0.0;
    if (int64_t n = ntscNumerator(frameRate)) return 90000.0 * 1001.0 / double(n);
    return 90000.0 / frameRate;
}

int64_t qkz_time::framesToTicks(int64_t frames, double frameRate) {
    if (!hasPeriod(frameRate)) return 0;
    if (int64_t n = ntscNumerator(frameRate)) {
        // frames x 90000 x 1001 / n stays well inside 64 bits for any frame count of a stream.
        return frames * 90090000 / n;
    }
    const double t = std::trunc(double(frames) * 90000.0 / frameRate);
    // Converting a double outside the 64-bit range is undefined, so the result is clamped just
    // short of it.
    if (t >= 9.2e18) return INT64_MAX;
    if (t <= -9.2e18) return INT64_MIN;
    return int64_t(t);
}

int64_t qkz_time::ticksToFrames(int64_t ticks, double frameRate) {
    const double period = exactFramePeriod(frameRate);
    if (period <= 0.0) return 0;
    const double q = double(ticks) / period;
    // Undoes the cut of framesToTicks: 11261 / 3753.75 is about 2.99993, which would truncate to
    // 2; with 0.005 added it gives 3.
    const double f = std::trunc(q < 0 ? q - 0.005 : q + 0.005);
    if (f >= 9.2e18) return INT64_MAX;
    if (f <= -9.2e18) return INT64_MIN;
    return int64_t(f);
}
