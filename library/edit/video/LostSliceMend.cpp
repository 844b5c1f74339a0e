#include "edit/video/LostSliceMend.h"

#include <algorithm>
#include <cstring>

#include "decode/mpeg/video/Macroblock.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/PictureCodes.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/Slice.h"
#include "decode/pixel/ChromaFormat.h"
#include "kernel/BitStream.h"

namespace {

struct Piece {
    int begin = 0;  // the start code's first byte
    int end = 0;    // the next start code's first byte, or the end of the data
    int row = -1;   // slices: the macroblock row
    bool damaged = false;
};

// A macroblock of flat grey: intra, every block a zero DC difference (the predictor's reset
// value is mid-grey at every precision) and no coefficients.
void writeGreyMacroblock(QKZ_BSBufferWriter& w, int increment, const QKZ_Picture& p, int blocks) {
    writeMBAddrIncrement(w, increment);
    w.putBits(1, 1);  // macroblock_type: intra
    if (!p.hasFlag(QKZ_Picture::kFramePredFrameDct)) w.putBits(1, 0);  // dct_type: frame
    if (p.hasFlag(QKZ_Picture::kConcealmentMotionVectors)) w.putBits(3, 7);  // two zero motion codes, marker
    const bool tableOne = p.hasFlag(QKZ_Picture::kIntraVlcFormat);
    for (int b = 0; b < blocks; ++b) {
        if (b < 4) w.putBits(3, 4);  // dct_dc_size_luminance 0: 100
        else w.putBits(2, 0);        // dct_dc_size_chrominance 0: 00
        if (tableOne) w.putBits(4, 6);  // end of block: 0110
        else w.putBits(2, 2);           // end of block: 10
    }
}

// One row of the picture that any decoder reads: coded grey in an I picture, zero motion from
// a reference elsewhere, its inner macroblocks skipped.
void writeConcealedRow(QKZ_BSBufferWriter& w, const QKZ_Picture& p, int row, int across, int verticalSize,
                       int blocks) {
    QKZ_Slice slice;
    slice.verticalPosition = uint32_t(row + 1);
    slice.quantiser_scale_code = 8;
    slice.writeHeader(w, verticalSize);
    const int type = p.picture_coding_type;
    if (type == QKZ_PICTURE_I) {
        for (int m = 0; m < across; ++m) writeGreyMacroblock(w, 1, p, blocks);
        return;
    }
    const bool backward = type == QKZ_PICTURE_B;
    const bool forward = !backward;
    writeMBAddrIncrement(w, 1);
    writeZeroMVMacroblock(w, type, backward, forward, &p);
    if (across > 1) {
        writeMBAddrIncrement(w, across - 1);
        writeZeroMVMacroblock(w, type, backward, forward, &p);
    }
}

int blocksOf(int chromaFormat) {
    return chromaFormat == QKZ_CHROMA_444 ? 12 : chromaFormat == QKZ_CHROMA_422 ? 8 : 6;
}

QKZ_LostSliceMend mendSlices(const QKZ_Picture& picture, const uint8_t* data, int size, const std::vector<int>& gaps,
                             const std::vector<int>& brokenRows, std::vector<uint8_t>& out) {
    QKZ_LostSliceMend result;
    out.clear();
    const QKZ_Sequence* seq = picture.sequence;
    const int type = picture.picture_coding_type;
    if (!seq || !picture.mpeg2 || picture.pictureStructure() != QKZ_STRUCTURE_FRAME || seq->vertical_size > 2800 ||
        picture.codedWidth < 16 || picture.codedHeight < 16 ||
        (type != QKZ_PICTURE_I && type != QKZ_PICTURE_P && type != QKZ_PICTURE_B))
        return result;
    const int across = picture.codedWidth / 16;
    const int rows = picture.codedHeight / 16;
    result.rows = rows;

    // The pieces of the data, each from a start code to the next.
    std::vector<Piece> pieces;
    int lead = size;  // bytes in front of the first start code
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        if (pieces.empty()) lead = i;
        else pieces.back().end = i;
        Piece piece;
        piece.begin = i;
        const int code = data[i + 3];
        if (code >= 0x01 && code <= 0xAF) piece.row = code - 1;
        pieces.push_back(piece);
        i += 3;
    }
    if (!pieces.empty()) pieces.back().end = size;
    // A gap in front of a start code may have taken the end of the piece before it and the
    // start of one after it: both count as damaged. A start code whose prefix runs across a gap
    // was pieced together from bytes on both sides of it: the piece in front of it lost its tail.
    for (const int g : gaps)
        for (size_t k = 0; k < pieces.size(); ++k) {
            Piece& piece = pieces[k];
            if (g >= piece.begin && g <= piece.end) piece.damaged = true;
            if (k > 0 && g > piece.begin && g < piece.begin + 4) pieces[k - 1].damaged = true;
        }

    // Slices in order, up to the first piece of something else.
    auto byRow = std::vector<std::vector<const Piece*>>(size_t(rows));
    std::vector<bool> broken(size_t(rows), false);
    bool slicesBegun = false;
    bool leadWhole = true;
    int lastRow = -1;
    int keptLead = lead;  // extensions and user data in front of the slices, up to any damage
    for (const Piece& piece : pieces) {
        if (piece.row < 0) {
            if (slicesBegun) break;
            if (leadWhole && !piece.damaged) keptLead = piece.end;
            else leadWhole = false;
            continue;
        }
        if (piece.row < lastRow || piece.row >= rows) break;
        slicesBegun = true;
        lastRow = piece.row;
        byRow[size_t(piece.row)].push_back(&piece);
        if (piece.damaged) broken[size_t(piece.row)] = true;
    }
    for (const int r : brokenRows)
        if (r >= 0 && r < rows) broken[size_t(r)] = true;

    const int blocks = blocksOf(seq->chroma_format);
    const size_t capacity = size_t(size) + size_t(rows) * size_t(8 + across * 12) + 64;
    out.resize(capacity);
    QKZ_MemWtBS w(out.data(), uint32_t(capacity));
    if (keptLead > 0) w.putBytes(data, keptLead);
    for (int r = 0; r < rows; ++r) {
        const auto& slices = byRow[size_t(r)];
        if (!slices.empty() && !broken[size_t(r)]) {
            for (const Piece* piece : slices) w.putBytes(data + piece->begin, piece->end - piece->begin);
            continue;
        }
        writeConcealedRow(w, picture, r, across, seq->vertical_size, blocks);
        ++result.concealed;
    }
    w.alignByte();
    if (w.overflowed()) {
        out.clear();
        return result;
    }
    out.resize(w.bytesWritten());
    result.mended = true;
    return result;
}

}  // namespace

QKZ_LostSliceMend qkzMendLostSlices(const QKZ_Picture& picture, const uint8_t* data, int size,
                                    const std::vector<int>& gaps, std::vector<uint8_t>& out) {
    return mendSlices(picture, data, size, gaps, {}, out);
}

QKZ_LostSliceMend qkzMendBrokenRows(const QKZ_Picture& picture, const uint8_t* data, int size,
                                    const std::vector<int>& rows, std::vector<uint8_t>& out) {
    return mendSlices(picture, data, size, {}, rows, out);
}

std::vector<int> qkzUnreadRows(QKZ_Picture& picture) {
    std::vector<int> rows;
    const int across = picture.macroblocksAcross;
    if (!picture.macroblocksRead || across <= 0) return rows;
    for (int i = 0; i < picture.macroblockCount; ++i) {
        const QKZ_Macroblock* m = picture.getMacroblock(i);
        if (!m || m->parsed || m->skipped) continue;
        const int row = i / across;
        if (rows.empty() || rows.back() != row) rows.push_back(row);
        i = (row + 1) * across - 1;  // on to the next row
    }
    return rows;
}

bool qkzSlicesDamaged(const QKZ_Picture& picture) {
    return picture.macroblocksRead && picture.pictureData.slicesDamaged;
}
