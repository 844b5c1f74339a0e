// The twelve variable-length code tables of the MPEG-1/MPEG-2 video layer (ISO/IEC 13818-2
// Annex B) and the values their codes stand for. Each table is built on first use and is
// read-only afterwards, so any number of threads may decode and encode with them at once.
// Reach them through their `instance()`.
#pragma once

#include "decode/mpeg/Huffman.h"

#include <cstdint>

// Macroblock-type flags (the values of the three macroblock-type tables).
enum : uint32_t {
    kMBQuant = 0x20,
    kMBForward = 0x10,
    kMBBackward = 0x08,
    kMBPattern = 0x04,
    kMBIntra = 0x02,
    kMBSpatialTemporal = 0x01,  // set by no code
};

// Values of the address-increment table beyond the increments 1..33.
enum : int32_t { kMBAddrStuffing = 34, kMBAddrEscape = 35, kMBAddrStartCode = 36 };

// DCT coefficient tables: run * 256 + level; end of block 0; escape 7167.
inline constexpr int32_t kDctEndOfBlock = 0;
inline constexpr int32_t kDctEscape = 7167;

#define QKZ_VIDEO_HUFFMAN_TABLE(Name)          \
    class Name : public QKZ_Huffman {           \
    public:                                     \
        Name();                                 \
        static const Name& instance();          \
    };

QKZ_VIDEO_HUFFMAN_TABLE(MBaddrHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(MBTypeIHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(MBTypePHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(MBTypeBHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(CBPHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(MCodeHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(DMVHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(DCTLumHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(DCTChromHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(DCTfirstHuffman)
QKZ_VIDEO_HUFFMAN_TABLE(DCTtbl0Huffman)
QKZ_VIDEO_HUFFMAN_TABLE(DCTtbl1Huffman)

#undef QKZ_VIDEO_HUFFMAN_TABLE
