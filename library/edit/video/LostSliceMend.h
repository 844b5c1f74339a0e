// Picture data that lost bytes on the way (transport packets missing from a recording): the
// slices the gaps fell into, and any row no whole slice covers, are written again as rows a
// decoder can always read, so that a copied picture stays a valid picture.
#pragma once

#include <cstdint>
#include <vector>

class QKZ_Picture;

struct QKZ_LostSliceMend {
    int rows = 0;       // macroblock rows of the picture
    int concealed = 0;  // rows written again
    bool mended = false;
};

// `data` holds a picture's data after its header and extensions (slices, with any extension
// or user data in front of them); `gaps` the offsets in `data` in front of which bytes are
// missing. Rows whose slices are whole are kept byte for byte; the others become zero-motion
// copies of a reference (P: the forward one, B: the backward one) or flat grey intra rows (I).
// Data after a slice that steps back to an earlier row, or after a start code that is not a
// slice, belongs to another picture whose start was lost and is left out. Only MPEG-2 frame
// pictures of 2800 lines or fewer are mended (mended false, out empty, otherwise).
QKZ_LostSliceMend qkzMendLostSlices(const QKZ_Picture& picture, const uint8_t* data, int size,
                                    const std::vector<int>& gaps, std::vector<uint8_t>& out);
