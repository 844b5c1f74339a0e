// The Huffman code tables of Layer III (ISO/IEC 11172-3 Table B.7) and the small tables its
// main data decoding needs: scale-factor band boundaries, scale-factor lengths and the LSF
// partitions of ISO/IEC 13818-3. Each code table is built on first use and read-only
// afterwards; reach it through its `instance()`.
//
// Pair tables decode to the grid index x * dimension + y, quadruple tables to 8v + 4w + 2x + y.
#pragma once

#include "decode/mpeg/Huffman.h"

#include <cstdint>

// Decodes pairs (x, y) on a square grid; the grid kind gives its dimension.
class LayerIII_decode2 : public QKZ_Huffman {
public:
    LayerIII_decode2(uint32_t width, const char* name, int32_t gridKind);
    // 1, 2, 3, 4, 6, 8 or 16 for the grid kinds 0 to 6.
    int dimension() const { return kDimensions[gridKind]; }

    static constexpr int kDimensions[7] = {1, 2, 3, 4, 6, 8, 16};
    const int32_t gridKind;
};

// Decodes quadruples (v, w, x, y).
class LayerIII_decode4 : public QKZ_Huffman {
public:
    LayerIII_decode4(uint32_t width, const char* name);
};

#define QKZ_LAYER3_TABLE(Name, Base)     \
    class Name : public Base {           \
    public:                              \
        Name();                          \
        static const Name& instance();   \
    };

QKZ_LAYER3_TABLE(LayerIII_0, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_1, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_2, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_3, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_5, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_6, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_7, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_8, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_9, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_10, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_11, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_12, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_13, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_15, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_16, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_24, LayerIII_decode2)
QKZ_LAYER3_TABLE(LayerIII_A, LayerIII_decode4)
QKZ_LAYER3_TABLE(LayerIII_B, LayerIII_decode4)

#undef QKZ_LAYER3_TABLE

namespace qkz_layer3 {

// The table and linbits of one table_select value.
struct BigValueTable {
    int32_t linbits;
    const LayerIII_decode2* table;
};

// By table_select 0..31.
const BigValueTable& bigValueTable(int tableSelect);
// By count1table_select 0..1.
const LayerIII_decode4& count1Table(int select);

// Scale-factor band boundaries by sampling_frequency + 3 x ID (rows 0-2: 22050, 24000,
// 16000 Hz; 3-5: 44100, 48000, 32000 Hz): 23 long-block boundaries (the starts of bands 0-21
// and 576), then 14 short-block boundaries (the starts of bands 0-12 and 192).
extern const int16_t kBandBoundaries[6][37];
// MPEG-1 scale-factor lengths by scalefac_compress.
extern const uint8_t kSlen1[16];
extern const uint8_t kSlen2[16];
// LSF scale-factor bands per partition: [table][block kind: long, short, mixed][partition].
extern const int8_t kLsfPartitions[6][3][4];

}  // namespace qkz_layer3
