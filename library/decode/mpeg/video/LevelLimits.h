#pragma once

// The largest vbv_buffer_size (units of 16384 bits) of a profile_and_level_indication; 0 when
// the indication names none.
int levelBufferUnits(int indication);
