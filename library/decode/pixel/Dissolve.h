// The dissolve's mix of two rows of samples, the kernel of the dissolve transition.
#pragma once

#include <cstdint>

namespace qkz_pixel {
// The dissolve of count samples: out[k] = clamp(trunc(a[k] x q + b[k] x p)) with q = 1 - p, in
// 32-bit float without fused multiply-add. Vector and scalar paths give the same bytes.
void dissolveRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int count, float p, float q);
}  // namespace qkz_pixel
