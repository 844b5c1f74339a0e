// Picture data that lost bytes on the way (transport packets missing from a recording) or whose
// slices do not read: the slices the gaps fell into or that failed, and any row no whole slice
// covers, are written again as rows a decoder can always read, so that a copied picture stays a
// valid picture.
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

// Picture data whose bytes all arrived but some of whose slices do not read (flipped bits in a
// program stream, which carries no counter to show them): the rows of `rows` are written again
// as qkzMendLostSlices writes the rows gaps damaged, and so is any row no whole slice covers.
QKZ_LostSliceMend qkzMendBrokenRows(const QKZ_Picture& picture, const uint8_t* data, int size,
                                    const std::vector<int>& rows, std::vector<uint8_t>& out);

// The macroblock rows of a picture whose data was read into its records (readPictureData) that
// hold a macroblock no slice read; empty when every macroblock was read.
std::vector<int> qkzUnreadRows(QKZ_Picture& picture);
// Whether the slices of such a picture did not read whole, in order and without a failure.
bool qkzSlicesDamaged(const QKZ_Picture& picture);
