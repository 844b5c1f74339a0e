// The slice layer: slice headers in both directions, the walk over one slice's macroblocks
// into the picture's macroblock records, and the small writers of slices whose macroblocks
// repeat a reference picture.
#pragma once

#include <cstdint>

class QKZ_BSBufferReader;
class QKZ_BSBufferWriter;
class QKZ_Macroblock;
class QKZ_Picture;
struct QKZ_MacroblockLayout;

class QKZ_Slice {
public:
    uint32_t verticalPosition = 0;      // start-code value plus the extension; row + 1
    uint8_t quantiser_scale_code = 1;
    uint32_t macroblocksPerRow = 0;
    uint32_t macroblockRows = 0;
    // With a layout (not owned), each record not yet primed for its generation is primed
    // (QKZ_Macroblock::prime) just before the walk first touches it.
    const QKZ_MacroblockLayout* layout = nullptr;
    // Optional: called with the address of each record whose state the walk has made final,
    // in address order: a skipped macroblock once the next coded one is reached, a coded one
    // once it has parsed.
    void (*finished)(void* context, int address) = nullptr;
    void* finishedContext = nullptr;
    // Nonzero: `macroblocks` is a ring of ringMask + 1 records (a power of two, at least 2),
    // macroblock a in record a & ringMask, primed whenever it holds another address. A ring
    // needs a layout and `finished`: each skipped macroblock is finished as soon as it is set
    // up, so that no record is reused before it is final.
    uint32_t ringMask = 0;
    // Set by parseMacroblocks: the address of the slice's first macroblock, -1 when the slice
    // has none or its address is out of range.
    int32_t firstAddress = -1;

    // Walks the slice's macroblocks into `macroblocks` (count records, raster order). Returns
    // the address of the last coded macroblock, 0 for a slice without macroblocks, -1 on
    // failure (bad address code, position or address outside the picture, a macroblock that
    // does not parse, skipped macroblocks in an intra picture or, in MPEG-2, a step out of the
    // slice's row: damaged data).
    int parseMacroblocks(QKZ_BSBufferReader& reader, QKZ_Macroblock* macroblocks, int count);

private:
    int parseIntoRing(QKZ_BSBufferReader& reader, QKZ_Macroblock* macroblocks, int count);

public:

    // Writes 00 00 01, the position (with the 3-bit extension when the vertical size is 2801
    // or more), the quantiser_scale_code and one zero bit, after aligning the writer. Returns
    // the bits written, alignment included.
    int writeHeader(QKZ_BSBufferWriter& writer, int verticalSize) const;
};

// Reads a slice header whose start-code value byte stands in front of the reader's cursor.
// Returns the bits read after the prefix.
int qkzReadSliceHeader(QKZ_BSBufferReader& reader, QKZ_Slice& slice, int verticalSize);

// The next macroblock_address_increment (escapes summed, stuffing ignored): 1 or more; 0 when
// the slice's macroblocks end (eight zero bits: the reader is then put at the start of the
// byte holding the last of them, so that a start-code search sees the whole prefix); -1 on a
// bad code.
int decodeMBAddrIncrement(QKZ_BSBufferReader& reader);

// Escape codes and the code of the remainder; returns the bits written.
int writeMBAddrIncrement(QKZ_BSBufferWriter& writer, int increment);

// A macroblock without coefficients and with zero motion in the given directions: the type
// (P: forward; B: forward, backward or both by the flags), the 2-bit frame motion type when
// writeMotionType is set, and zero motion codes. Returns the bits written.
int qkzWriteZeroMVMacroblock(QKZ_BSBufferWriter& writer, int codingType, bool backward, bool forward,
                             bool writeMotionType);
// The same for a picture (or none): the motion type is written for an MPEG-2 picture unless
// it is a frame picture with frame_pred_frame_dct set.
int writeZeroMVMacroblock(QKZ_BSBufferWriter& writer, int codingType, bool backward, bool forward,
                          const QKZ_Picture* picture);
