// The start-code search of the video copy: the next unit start (sequence header, GOP header,
// picture, sequence end) found while the bytes in front of it are copied. SSE2, AVX2 or AVX-512
// as the pixel dispatch chooses; the same bytes and the same place on every level.
#pragma once

#include <cstdint>

namespace qkz_pixel {

// A start code's value byte that begins a video unit: sequence header (B3), GOP header (B8),
// picture (00) or sequence end (B7).
inline bool isUnitStart(int code) { return code == 0xB3 || code == 0xB8 || code == 0x00 || code == 0xB7; }

// Start code at p (p[0..2] = 00 00 01) whose value is a unit start.
inline bool unitStartAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && isUnitStart(p[3]); }

// Copies the bytes of [p, e) in front of its first unit start s (value byte before e) into
// dest, or all but the last three bytes when there is none, at most `room` of them; returns s
// (null when there is none) and the bytes copied in `copied`. Picture data is the bulk of what
// a copy moves, so it is looked at once: each 64-byte block is stored as it is loaded for the
// search, which marks its zero and one bytes and checks the value byte behind each 00 00 01.
// dest may be written up to `room` bytes beyond what is copied.
const uint8_t* copyToUnitStart(const uint8_t* p, const uint8_t* e, uint8_t* dest, int room, int& copied);

}  // namespace qkz_pixel
