// Audio header tables and the frame lengths of MPEG audio and AC-3 frames.
//
// The MPEG audio and AC-3 bit streams and the systems-format probe all size frames from
// these tables; the frame headers are built on the same rows.
#pragma once

#include <cstdint>

namespace QKZ_AudioTables {

// Bit rate in bit/s, row = layer field + 3 * ID (layer field 1 = III, 2 = II, 3 = I; ID 1 is
// MPEG-1, ID 0 the lower sampling frequencies), column = bitrate_index. Row 0 (layer field 0,
// reserved) is all zero; index 0 (free format) and 15 give 0.
extern const int32_t mpaBitRate[7][16];

// Sampling frequency in Hz by ID and sampling_frequency code; the reserved code 3 gives 1.
extern const int32_t mpaSamplingFrequency[2][4];

// AC-3 frame size in 16-bit words by frmsizecod (0..37) and fscod (0 = 48, 1 = 44.1,
// 2 = 32 kHz).
extern const int32_t ac3FrameWords[38][3];

// Nominal AC-3 bit rate in kbit/s by frmsizecod.
extern const int32_t ac3BitRate[38];

// AC-3 sampling frequency in Hz by fscod (3 is reserved and gives 0).
extern const int32_t ac3SamplingFrequency[4];

// Full-bandwidth channels by acmod (1+1 counts as 2); the LFE channel is not included.
extern const int32_t ac3Channels[8];

}  // namespace QKZ_AudioTables

namespace qkz_hdr {

// Length in bytes of the MPEG audio frame whose header bytes after the 0xFF sync byte are
// header[0] (sync bits, ID, layer, protection_bit) and header[1] (bitrate_index,
// sampling_frequency, padding_bit, private_bit). 0 for the reserved layer and for free
// format.
int mpaFrameLengthFromHeader(const uint8_t* header);

// Length in bytes of the AC-3 frame whose fscod / frmsizecod byte is code (fscod in the top two
// bits); -1 when fscod is 3 or frmsizecod is above 37.
int ac3FrameLengthFromCode(int code);

}  // namespace qkz_hdr
