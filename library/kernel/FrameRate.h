// The legal MPEG video frame rates and the lookup of the nearest one.
//
// The MPEG-1 table has one row per frame_rate_code 1 to 8. The MPEG-2 table adds, for each
// code, the rates reachable through the sequence extension's frame_rate_extension_n and
// frame_rate_extension_d (rate x (n + 1) / (d + 1), n + 1 from 1 to 4, d + 1 from 1 to 8, in
// lowest terms); it is sorted by rate, and of rows with the same rate only the one with the
// smaller extension codes is kept. Both tables are built on first use and never change.
#pragma once

#include <cstdint>
#include <span>

struct QKZ_FrameRateEntry {
    float rate;       // frames per second
    int code;         // frame_rate_code, 1 to 8
    int extension_n;  // frame_rate_extension_n, 0 to 3
    int extension_d;  // frame_rate_extension_d, 0 to 7
};

// Rows in ascending rate; the MPEG-1 table is indexed by frame_rate_code - 1.
namespace qkz_time {
std::span<const QKZ_FrameRateEntry> mpeg1FrameRates();
std::span<const QKZ_FrameRateEntry> mpeg2FrameRates();

// Row of the table (MPEG-2 with the flag, else MPEG-1) whose rate is nearest to the given one;
// of two rows at the same distance the lower rate wins. Rates beyond either end give the row
// at that end; a NaN gives the first row.
const QKZ_FrameRateEntry& nearestFrameRateEntry(float rate, bool mpeg2);
}  // namespace qkz_time

// The rate of qkz_time::nearestFrameRateEntry.
float nearestFrameRate(float rate, bool mpeg2);

// The exact frame period and the frame <-> 90 kHz tick conversions that keep stamps and spans
// on one grid. Rates within 0.001 of 24000/1001, 30000/1001 or 60000/1001 use the exact
// periods 3753.75, 3003 and 1501.5 ticks (computed in 64-bit integers); any other rate above 0
// uses 90000 / rate. A rate of 0 or below, or not finite, has no period: 0.
namespace qkz_time {

// The period in ticks (fractional for 24000/1001 and 60000/1001).
double exactFramePeriod(double frameRate);
// trunc(frames x period); 0 without a period.
int64_t framesToTicks(int64_t frames, double frameRate);
// trunc(ticks / period +- 0.005) (the allowance away from zero), the inverse with room for
// stamps cut to whole ticks; 0 without a period.
int64_t ticksToFrames(int64_t ticks, double frameRate);

}  // namespace qkz_time
