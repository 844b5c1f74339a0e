// The coded blocks of a macroblock read for their DC values alone.
//
// Readers that want of a picture only its macroblocks' modes, vectors and the first
// coefficient of each block (the scene detectors' DC images) set QKZ_PictureCoding::dcOnly:
// the macroblock parser then passes over each block's other coefficients without
// dequantising or storing them. What it leaves in a record is what the full reading leaves
// there but for the blocks' contents: the same bits are consumed, the modes, vectors,
// pattern, quantiser, DC predictors and last positions are the same, and the first
// coefficient of every coded block (raster position 0) holds the same dequantised value. The
// other coefficients stay zero (no mismatch control either), the blocks are not marked dirty
// for their first coefficient (priming the record again does not clear them: the next reading
// writes the first coefficient of every coded block), and a block that is not coded may keep
// a first coefficient of an earlier picture.
//
// Such records are not fit for reconstruction: a picture read so is never decoded to an image.
#pragma once

class QKZ_BSBufferReader;
class QKZ_Macroblock;

// The coded blocks of a macroblock whose modes and pattern are read, from the reader's place:
// true with the reader past them and the record written as above, or false with the reader
// where it was and the record as the full reading expects it (no dirty block holds a value):
// the bits ran past the reader's window, a code is not in its table, a block runs past its
// 64 coefficients, the record reads escapes in another syntax than its picture's, or it holds
// values of an earlier reading. The full reading then reads the blocks (and fails where they
// fail).
bool qkzReadDcBlocks(QKZ_Macroblock& mb, QKZ_BSBufferReader& reader);
