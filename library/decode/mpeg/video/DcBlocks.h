// The coded blocks of a macroblock read for their DC values alone.
//
// Readers that want of a picture only its macroblocks' modes, vectors and the first
// coefficient of each block (the scene detectors' DC images) set QKZ_PictureCoding::dcOnly:
// the macroblock parser then passes over each block's other coefficients without
// dequantising or storing them. What it leaves in a record is what the full reading leaves
// there, except the coefficients past the first (zero), the mismatch control (not applied) and
// nothing else: the same bits are consumed, the modes, vectors, pattern, quantiser, DC
// predictors, dirty blocks and last positions are the same, and the first coefficient of
// every block (raster position 0) holds the same dequantised value.
//
// Such records are not fit for reconstruction: a picture read so is never decoded to an image.
#pragma once

class QKZ_BSBufferReader;
class QKZ_Macroblock;

// The coded blocks of a macroblock whose modes and pattern are read, from the reader's place:
// true with the reader past them and the record written as above, or false with neither the
// reader nor the record changed: the bits ran past the reader's window, a code is not in its
// table, a block runs past its 64 coefficients, or the record reads escapes in another
// syntax than its picture's. The full reading then reads the blocks (and fails where they
// fail).
bool qkzReadDcBlocks(QKZ_Macroblock& mb, QKZ_BSBufferReader& reader);
