// The legal MPEG video frame rates and the lookup of the nearest one.
//
// The MPEG-1 table has one row per frame_rate_code 1 to 8. The MPEG-2 table adds, for each
// code, the rates reachable through the sequence extension's frame_rate_extension_n and
// frame_rate_extension_d (rate x (n + 1) / (d + 1), n + 1 from 1 to 4, d + 1 from 1 to 8, in
// lowest terms); it is sorted by rate, and of rows with the same rate only the one with the
// smaller extension codes is kept. Both tables are built on first use and never change.
#pragma once

#include <span>

struct QKZ_FrameRateEntry {
    float rate;       // frames per second
    int code;         // frame_rate_code, 1 to 8
    int extension_n;  // frame_rate_extension_n, 0 to 3
    int extension_d;  // frame_rate_extension_d, 0 to 7
};

// Rows in ascending rate; the MPEG-1 table is indexed by frame_rate_code - 1.
std::span<const QKZ_FrameRateEntry> mpeg1FrameRates();
std::span<const QKZ_FrameRateEntry> mpeg2FrameRates();

// Row of the table (MPEG-2 with the flag, else MPEG-1) whose rate is nearest to the given one;
// of two rows at the same distance the lower rate wins. Rates beyond either end give the row
// at that end; a NaN gives the first row.
const QKZ_FrameRateEntry& nearestFrameRateEntry(float rate, bool mpeg2);

// The rate of nearestFrameRateEntry.
float nearestFrameRate(float rate, bool mpeg2);
