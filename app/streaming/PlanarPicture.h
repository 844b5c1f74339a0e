// Decoded pictures handed to the streaming encoders as they are: planar YUV 4:2:0 ("I420", see
// qkz_stream::PictureFormat), with no trip through RGB.
#pragma once

#include <cstdint>

class QKZ_YbrImage;

namespace qkz_stream {

// Whether pictures of this size go to the encoders as I420 (both sides even); others go as
// bottom-up BGR.
bool planarSize(int width, int height);

// Copies the top-left width x height of picture into out (width x height x 3/2 bytes, sides
// even), 4:2:2 and 4:4:4 chroma averaged down to 4:2:0. False, with out untouched, when the
// picture is smaller than that or has no planes.
bool copyToI420(const QKZ_YbrImage& picture, int width, int height, uint8_t* out);

// A black I420 picture (luma 16, chroma 128).
void blackI420(uint8_t* out, int width, int height);

}  // namespace qkz_stream
