// A coded AC-3 frame of silence in the form of a stream's own frames.
//
// Where a list's pictures have no sound of their own under AC-3 sound, the output's line keeps
// going with frames that decode to silence, so that the sound lasts as long as its pictures
// without a gap in its stamps. The frame keeps the stream's sampling frequency, frame size (so
// its bit rate), bit stream mode, channel mode and LFE channel, so that a decoder or a
// multiplexer sees one unbroken stream.
#pragma once

#include <cstdint>

namespace qkz_audio {

// The silent frame shaped after `frame` (its first `size` bytes: the sync information and the
// bit stream information up to the dialogue normalisation). Every block keeps the same
// exponents, all bit allocation pointers are zero (the offsets' reserved all-zero case), so
// no mantissa is coded and, without dither, every coefficient is zero. Both CRC words are
// valid. Its length in bytes, or 0 when `frame` is not an AC-3 header this form can follow
// (reserved sampling code or frame size code, a bit stream identification above 8, too few
// bytes). Written only when `capacity` holds it.
int32_t silentAC3Frame(const uint8_t* frame, int32_t size, uint8_t* out, int32_t capacity);

}  // namespace qkz_audio
