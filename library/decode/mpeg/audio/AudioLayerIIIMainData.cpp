// Layer III main data: the scale factors of MPEG-1 and LSF frames and the Huffman-coded
// spectral values of each granule and channel.
#include "decode/mpeg/audio/AudioLayerIII.h"

#include "decode/mpeg/audio/LayerIIITables.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace qkz_layer3;

// The reader's position in bits.
inline int64_t bitTell(const QKZ_RdBS& bs) { return 8 * bs.tell() - (bs.bitPos + 1); }

// Puts the reader at a bit position.
void bitSeek(QKZ_RdBS& bs, int64_t position) {
    // Forward moves skip bits. Backward moves go to the byte holding the position and read off the
    // bits before it: position 21 means byte 2, then 5 bits.
    const int64_t here = bitTell(bs);
    if (position >= here) {
        if (position > here) bs.skipBits(position - here);
        return;
    }
    bs.alignToByte();
    bs.seek(position >> 3);
    if (position & 7) bs.getBits(int(position & 7));
}

// The value of the next code through the table's levels; kHuffmanError at the end of the data
// or for bits that form no code.
inline int32_t decodeCode(const QKZ_Huffman& table, QKZ_RdBS& bs) {
    // Each level is indexed by as many peeked bits as it is wide, but only the entry's own length
    // is consumed. An entry with a sub-table sends the walk on to the next level; one without ends
    // it with its value.
    const QKZ_Huffman* level = &table;
    for (;;) {
        // Tested at every level, so a code cut off by the end of the data gives an error instead
        // of a value made of bits that are not there.
        if (__builtin_expect(bs.eof, 0)) return kHuffmanError;
        const QKZ_HuffmanEntry& e = level->getTable()[bs.peekBits(int(level->getWidth()))];
        if (e.length) bs.skipBits(e.length);
        if (__builtin_expect(!e.sub, 1)) return e.value;
        level = e.sub.get();
    }
}

inline int signed1(QKZ_RdBS& bs, int v) {
    // A sign bit follows only a nonzero value, so for 0 none may be read; otherwise every later
    // code would be shifted by a bit. A set bit means negative.
    if (v && bs.getBit()) return -v;
    return v;
}

}  // namespace

int AudioLayerIII::readScaleFactorsMpeg1(QKZ_RdBS& bs, int gr, int ch) {
    const GranuleInfo& g = granule[gr][ch];
    const int slen1 = kSlen1[g.scalefacCompress & 15];
    const int slen2 = kSlen2[g.scalefacCompress & 15];
    int32_t(&lng)[21] = scalefacLong[gr][ch];
    int32_t(&shrt)[13][3] = scalefacShort[gr][ch];
    if (g.windowSwitching && g.blockType == 2) {
        int firstShort = 0;
        // Bands 0-5 use slen1 and bands 6-11 slen2, three windows each. In a mixed block 8 long
        // bands replace short bands 0-2, giving 8 + 9 = 17 values of slen1. With lengths 3 and 2
        // the totals are 90 and 87 bits.
        int part2 = 18 * slen1 + 18 * slen2;
        if (g.mixedBlock) {
            for (int sfb = 0; sfb < 8; ++sfb) lng[sfb] = int32_t(bs.getBits(slen1));
            firstShort = 3;
            part2 = 17 * slen1 + 18 * slen2;
        }
        for (int sfb = firstShort; sfb < 12; ++sfb) {
            const int len = sfb < 6 ? slen1 : slen2;
            for (int w = 0; w < 3; ++w) shrt[sfb][w] = int32_t(bs.getBits(len));
        }
        // Band 12 has no scale factor in the stream, so it is set to 0 and adds nothing to part2.
        for (int w = 0; w < 3; ++w) shrt[12][w] = 0;
        return part2;
    }
    // Bands 0-20 fall into groups of 6, 5, 5 and 5; the first two use slen1, the others slen2.
    // Lengths 3 and 2 with all groups read give 33 + 20 = 53 bits.
    static const int kGroupStart[5] = {0, 6, 11, 16, 21};
    int part2 = 0;
    for (int group = 0; group < 4; ++group) {
        if (gr == 1 && scfsi[ch][group]) continue;
        const int len = group < 2 ? slen1 : slen2;
        for (int sfb = kGroupStart[group]; sfb < kGroupStart[group + 1]; ++sfb) lng[sfb] = int32_t(bs.getBits(len));
        part2 += (kGroupStart[group + 1] - kGroupStart[group]) * len;
    }
    return part2;
}

int AudioLayerIII::lsfScaleLengths(int sfc, bool intensityRight, int32_t slen[4], int& preflag) {
    preflag = 0;
    if (!intensityRight) {
        // The lengths are packed as mixed-radix digits. For 235, 235 >> 4 is 14, giving 2 and 4;
        // the low four bits, 11, give 2 and 3.
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc % 16) >> 2;
            slen[3] = sfc % 4;
            return 0;
        }
        if (sfc < 500) {
            // For 450, t is 50 and t >> 2 is 12, so the lengths are 2, 2, 2 and 0.
            const int t = sfc - 400;
            slen[0] = (t >> 2) / 5;
            slen[1] = (t >> 2) % 5;
            slen[2] = t % 4;
            slen[3] = 0;
            return 1;
        }
        const int t = sfc - 500;
        slen[0] = t / 3;
        slen[1] = t % 3;
        slen[2] = 0;
        slen[3] = 0;
        preflag = 1;
        return 2;
    }
    // The lowest bit plays no part in the lengths. 300 gives i = 150, hence lengths 4, 1, 0 and 0.
    const int i = sfc >> 1;
    if (i < 180) {
        slen[0] = i / 36;
        slen[1] = (i % 36) / 6;
        slen[2] = (i % 36) % 6;
        slen[3] = 0;
        return 0;
    }
    if (i < 244) {
        const int t = i - 180;
        slen[0] = (t % 64) >> 4;
        slen[1] = (t % 16) >> 2;
        slen[2] = t % 4;
        slen[3] = 0;
        return 1;
    }
    if (i < 255) {
        const int t = i - 244;
        slen[0] = t / 3;
        slen[1] = t % 3;
        slen[2] = 0;
        slen[3] = 0;
        return 2;
    }
    // Of the 9-bit values, 510 and 511 end here, as both halve to 255.
    return -1;
}

int AudioLayerIII::readScaleFactorsLsf(QKZ_RdBS& bs, int ch) {
    GranuleInfo& g = granule[0][ch];
    // The two mode_extension bits of the header; 1 and 3 are the values with intensity stereo on.
    const int mx = (frame->headerBits >> 4) & 3;
    const bool intensityRight = ch == 1 && (mx == 1 || mx == 3);
    int preflag = 0;
    int s = lsfScaleLengths(g.scalefacCompress, intensityRight, lsfSlen, preflag);
    if (s >= 0)
        g.preflag = preflag;
    else
        s = 0;  // the lengths last found stay in force, with the first partition table
    const int table = intensityRight ? s + 3 : s;
    int kind = 0;
    if (g.windowSwitching && g.blockType == 2) kind = g.mixedBlock ? 2 : 1;
    int n[4];
    // Copied, because the mixed case below lowers the first count.
    for (int p = 0; p < 4; ++p) n[p] = kLsfPartitions[table][kind][p];

    int32_t(&lng)[21] = scalefacLong[0][ch];
    int32_t(&shrt)[13][3] = scalefacShort[0][ch];
    int part2 = 0;
    if (kind == 0) {
        int sfb = 0;
        for (int p = 0; p < 4; ++p)
            for (int k = 0; k < n[p] && sfb < 21; ++k, ++sfb) {
                lng[sfb] = int32_t(bs.getBits(lsfSlen[p]));
                part2 += lsfSlen[p];
            }
        return part2;
    }
    int sfb = 0;
    // A mixed block takes its six long bands out of the first partition, then goes on with short
    // band 3.
    if (kind == 2) {
        for (int k = 0; k < 6; ++k) {
            lng[k] = int32_t(bs.getBits(lsfSlen[0]));
            part2 += lsfSlen[0];
        }
        n[0] -= 6;
        sfb = 3;
    }
    // The partitions count values, and a short band holds one for each of three windows, so 9
    // values fill three bands. part2 grows only with what is really read, so the sfb limit cannot
    // falsify it.
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < n[p] / 3 && sfb < 12; ++k, ++sfb)
            for (int w = 0; w < 3; ++w) {
                shrt[sfb][w] = int32_t(bs.getBits(lsfSlen[p]));
                part2 += lsfSlen[p];
            }
    for (int w = 0; w < 3; ++w) shrt[12][w] = 0;
    return part2;
}

int AudioLayerIII::readMainData(QKZ_RdBS& bs) {
    const int channels = channelCount();
    if (frame->id == 1) {
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                const int part2 = readScaleFactorsMpeg1(bs, gr, ch);
                // What the scale factors leave of part2_3_length is the Huffman budget: 1000 bits
                // with 90 of scale factors leave 910. The call ends exactly at the granule's end,
                // where the next scale factors start. It also overwrites spectralValues, so only
                // the last granule and channel remain afterwards.
                readHuffmanData(bs, granule[gr][ch].part23Length - part2, gr, ch);
            }
    } else {
        for (int ch = 0; ch < channels; ++ch) {
            const int part2 = readScaleFactorsLsf(bs, ch);
            readHuffmanData(bs, granule[0][ch].part23Length - part2, 0, ch);
        }
    }
    mainDataRead = true;
    recodeRequired = false;
    return 1;
}

bool AudioLayerIII::regionBoundaries(int gr, int ch, int& r1, int& r2) const {
    const GranuleInfo& g = granule[gr & 1][ch & 1];
    // bigValues counts pairs and may be as high as 511, so the 1022 values it could claim are
    // limited to the 576 of a granule.
    const int bigEnd = std::min(2 * g.bigValues, 576);
    if (g.windowSwitching && g.blockType == 2) {
        // These ends are not limited by bigEnd; readHuffmanData does that. Region 2 stays empty.
        r1 = 36;
        r2 = 576;
        return true;
    }
    const int code = frame->samplingCode();
    if (code == 3) {
        r1 = r2 = 0;
        return false;
    }
    // Rows 0-2 serve LSF and rows 3-5 MPEG-1, by sampling code.
    const int16_t* row = kBandBoundaries[code + 3 * (frame->id & 1)];
    r1 = row[std::min(g.region0Count + 1, 36)];
    if (r1 > bigEnd) {
        r1 = r2 = bigEnd;
    } else {
        r2 = std::min<int>(row[std::min(g.region0Count + g.region1Count + 2, 36)], bigEnd);
    }
    return true;
}

int AudioLayerIII::readHuffmanData(QKZ_RdBS& bs, int budget, int gr, int ch) {
    gr &= 1;
    ch &= 1;
    const GranuleInfo& g = granule[gr][ch];
    int32_t* values = spectralValues;
    const int64_t start = bitTell(bs);
    const int64_t stop = start + budget;
    if (budget < 0) {
        // The scale factors ran past part2_3_length: the granule ends before they did.
        std::memset(values, 0, sizeof spectralValues);
        bitSeek(bs, stop);
        huffmanRest[gr][ch] = budget;
        zeroStart[gr][ch] = 0;
        return budget;
    }

    const int bigEnd = std::min(2 * g.bigValues, 576);
    int r1 = 0, r2 = 0;
    bool broken = !regionBoundaries(gr, ch, r1, r2);  // no boundary row: nothing can be decoded
    int i = 0;
    while (!broken && i < bigEnd) {
        // The region's end always lies beyond i, so each pass of the outer loop advances and the
        // loop ends. The pairs are not checked against the budget; an overrun shows only in the
        // bits used at the end.
        const int region = i < r1 ? 0 : i < r2 ? 1 : 2;
        const int regionEnd = region == 0 ? std::min(r1, bigEnd) : region == 1 ? std::min(r2, bigEnd) : bigEnd;
        const BigValueTable& d = bigValueTable(g.tableSelect[region]);
        if (d.table->gridKind == 0) {
            // Table 0 codes every pair in no bits.
            for (; i < regionEnd; ++i) values[i] = 0;
            continue;
        }
        const int dim = d.table->dimension();
        const int linbits = d.linbits;
        for (; i < regionEnd; i += 2) {
            const int32_t k = decodeCode(*d.table, bs);
            if (__builtin_expect(k == kHuffmanError, 0)) {
                broken = true;
                break;
            }
            // One code holds both values as x * dim + y: with dim 16, 53 stands for 3 and 5.
            int x = k / dim;
            int y = k % dim;
            // 15 is the escape value, extended by linbits more bits: 15 and a further 9 give 24.
            // The order is fixed: extension and sign of x, then those of y.
            if (linbits && x == 15) x += int(bs.getBits(linbits));
            x = signed1(bs, x);
            if (linbits && y == 15) y += int(bs.getBits(linbits));
            y = signed1(bs, y);
            values[i] = x;
            values[i + 1] = y;
        }
    }

    const LayerIII_decode4& quad = count1Table(g.count1TableSelect);
    // Groups of four run until the budget is used up; i <= 572 leaves room for all four values.
    while (!broken && i <= 572 && bitTell(bs) - start < budget) {
        const int32_t k = decodeCode(quad, bs);
        if (__builtin_expect(k == kHuffmanError, 0)) {
            broken = true;
            break;
        }
        // The four low bits of k are the magnitudes, highest first: 10 (binary 1010) gives 1, 0,
        // 1, 0 before the signs.
        values[i] = signed1(bs, (k >> 3) & 1);
        values[i + 1] = signed1(bs, (k >> 2) & 1);
        values[i + 2] = signed1(bs, (k >> 1) & 1);
        values[i + 3] = signed1(bs, k & 1);
        i += 4;
    }

    const int64_t used = bitTell(bs) - start;
    huffmanRest[gr][ch] = int32_t(budget - used);
    // If a group starts at bit 98 of a budget of 100 and takes 5 bits, 103 are used: its four
    // values are dropped, the rest is -3 and the reader goes back 3 bits.
    if (used > budget && !broken) i = std::max(0, i - 4);  // the last values ran past the granule
    // Also skips bits left over when the codes end early or break off, so a bad granule does not
    // displace the next.
    if (used != budget) bitSeek(bs, stop);
    // Clears everything from i on, since the array still holds the values of the granule decoded
    // before.
    std::memset(values + i, 0, sizeof(int32_t) * size_t(576 - i));
    zeroStart[gr][ch] = i;
    return int(budget - used);
}
