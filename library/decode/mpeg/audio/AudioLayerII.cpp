/*
 * Decodes and re-encodes MPEG Layer II audio bodies of 36 rows in three blocks of 12, with an
 * allocation table chosen by rate, sampling frequency and channel count. Compile-time tables map
 * table, subband and allocation code to a quantizer class, which drives code width, grouping,
 * linear rule and SNR in both directions. Reading takes the side information first and checks the
 * CRC at the start of the sample pass. Writing settles silence, table, allocation, scale factors,
 * CRC and ancillary space in the side-information pass, and the sample pass relies on that state.
 */
#include "decode/mpeg/audio/AudioLayerII.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

const char kClass[] = "AudioLayerII";

// Class indices by allocation code 1.. of the kinds of table rows (0 ends a row).
// Class 0 is 3 levels, 1 5, 2 7, 3 9, 4 15, 5 31, ... 16 65535.
constexpr int8_t kRowA0[] = {0, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // a, b: 0-2
// The same code can mean different classes: code 2 is class 1, 5 levels, in this row but class 2,
// 7 levels, in the row above. A class therefore has to be looked up with its table and subband.
constexpr int8_t kRowA1[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16};   // a, b: 3-10
constexpr int8_t kRowA2[] = {0, 1, 2, 3, 4, 5, 16};                                // a, b: 11-22
constexpr int8_t kRowA3[] = {0, 1, 16};                                            // a, b: 23-
constexpr int8_t kRowC0[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};  // c, d: 0-1
constexpr int8_t kRowC1[] = {0, 1, 3, 4, 5, 6, 7};                                 // c, d: 2-
constexpr int8_t kRowL0[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};   // LSF: 0-3
constexpr int8_t kRowL1[] = {0, 1, 3, 4, 5, 6, 7};                                 // LSF: 4-10
constexpr int8_t kRowL2[] = {0, 1, 3};                                             // LSF: 11-29

// The allocation choices of one subband. In these rows count is 2^bits - 1: 15 with 4 bits, 7 with
// 3 and 3 with 2. A nonzero field of that width thus has a class, and maxCode can work from the
// width alone.
struct Row {
    const int8_t* classes;
    int count;  // codes 1..count; nbal is the width that holds count
    int bits;
};
template <size_t N>
constexpr Row row(const int8_t (&classes)[N], int bits) {
    return Row{classes, int(N), bits};
}

// The first subband without data in each table. Tables 0 and 1 have the same rows and differ just
// here, 27 against 30, and so do tables 2 and 3, 8 against 12.
constexpr int kLimits[QKZ_AudioLayerII::kTableCount] = {27, 30, 8, 12, 30};

constexpr Row rowOf(int table, int sb) {
    // With count 0 the Tables constructor stores -1 for these codes and does not touch the null
    // pointer; width 0 makes nbal return 0 as well.
    if (sb >= kLimits[table]) return Row{nullptr, 0, 0};
    switch (table) {
    case 0:
    case 1:
        return sb < 3 ? row(kRowA0, 4) : sb < 11 ? row(kRowA1, 4) : sb < 23 ? row(kRowA2, 3) : row(kRowA3, 2);
    case 2:
    case 3: return sb < 2 ? row(kRowC0, 4) : row(kRowC1, 3);
    default: return sb < 4 ? row(kRowL0, 4) : sb < 11 ? row(kRowL1, 3) : row(kRowL2, 2);
    }
}

struct Tables {
    int8_t cls[QKZ_AudioLayerII::kTableCount][32][16];
    uint8_t bits[QKZ_AudioLayerII::kTableCount][32];
    constexpr Tables() : cls(), bits() {
        for (int t = 0; t < QKZ_AudioLayerII::kTableCount; ++t)
            for (int sb = 0; sb < 32; ++sb) {
                const Row r = rowOf(t, sb);
                bits[t][sb] = uint8_t(r.bits);
                // Codes count from 1 and elements from 0, hence the - 1. Code 0 and codes past the
                // row's end get -1, meaning no class.
                for (int code = 0; code < 16; ++code)
                    cls[t][sb][code] = code >= 1 && code <= r.count ? r.classes[code - 1] : int8_t(-1);
            }
    }
};
constexpr Tables kTables;

// Dequantization is linear in the code: with b the bits that hold the levels and m = 2^(b-1),
// s'' = (code - m) / m for both values of the code's bit m, so the value is
// C / m x code + C x (D - 1).
struct LinearRule {
    double slope[17];
    double offset[17];
    int half[17];  // m
    LinearRule() {
        for (int k = 0; k < 17; ++k) {
            // kRule is defined ahead of kClasses in this file, so kClasses must stay
            // constant-initialized; with run-time initializers this loop would read zeroed
            // entries.
            const QKZ_AudioLayerII::QuantClass& q = QKZ_AudioLayerII::kClasses[k];
            // b is the smallest width that holds the levels, which for a grouped class is not its
            // codeword width. 9 levels need b = 4, so half is 8, the slope 2/9 and the offset
            // -8/9: codes 0, 4 and 8 give -8/9, 0 and 8/9.
            int b = 0;
            while ((1 << b) < q.levels) ++b;
            half[k] = 1 << (b - 1);
            slope[k] = q.c / half[k];
            offset[k] = q.c * (q.d - 1.0);
        }
    }
};
const LinearRule kRule;

// The three codes of every grouped codeword of 3, 5 and 9 levels (5, 7 and 10 bits), packed
// 5 bits each, so that splitting a codeword takes no division.
struct GroupSplit {
    uint16_t three[32], five[128], nine[1024];
    // The first sample is the lowest base-n digit. For n = 3, codeword 5 splits into 2, 1, 0 and
    // is stored as 2 + (1 << 5) = 34. Codewords from n^3 upward, such as 27 to 31 for n = 3, wrap
    // in the last digit, so the digits stay below n.
    static void fill(uint16_t* table, int size, int n) {
        for (int w = 0; w < size; ++w)
            table[w] = uint16_t(w % n | (w / n % n) << 5 | (w / n / n % n) << 10);
    }
    GroupSplit() {
        fill(three, 32, 3);
        fill(five, 128, 5);
        fill(nine, 1024, 9);
    }
    // Meant for grouped classes: levels other than 3 and 5 get the table for 9.
    const uint16_t* of(int levels) const { return levels == 3 ? three : levels == 5 ? five : nine; }
};
const GroupSplit kSplit;

}  // namespace

// Levels, grouping, bits per codeword, C and D as Table 3-B.4 gives them (C = 2^b / levels).
const QKZ_AudioLayerII::QuantClass QKZ_AudioLayerII::kClasses[17] = {
    {3, true, 5, 4.0 / 3.0, 0.5},
    {5, true, 7, 8.0 / 5.0, 0.5},
    {7, false, 3, 8.0 / 7.0, 0.25},
    {9, true, 10, 16.0 / 9.0, 0.5},
    {15, false, 4, 16.0 / 15.0, 0.125},
    {31, false, 5, 32.0 / 31.0, 0.0625},
    {63, false, 6, 64.0 / 63.0, 0.03125},
    {127, false, 7, 128.0 / 127.0, 0.015625},
    {255, false, 8, 256.0 / 255.0, 0.0078125},
    {511, false, 9, 512.0 / 511.0, 0.00390625},
    {1023, false, 10, 1024.0 / 1023.0, 0.001953125},
    {2047, false, 11, 2048.0 / 2047.0, 0.0009765625},
    {4095, false, 12, 4096.0 / 4095.0, 0.00048828125},
    {8191, false, 13, 8192.0 / 8191.0, 0.000244140625},
    {16383, false, 14, 16384.0 / 16383.0, 0.0001220703125},
    {32767, false, 15, 32768.0 / 32767.0, 0.00006103515625},
    {65535, false, 16, 65536.0 / 65535.0, 0.000030517578125},
};

// Code 0 yields -1 just as arguments out of range do, so callers need one test for a subband
// without samples.
int8_t QKZ_AudioLayerII::classOf(int table, int sb, int code) {
    if (table < 0 || table >= kTableCount || sb < 0 || sb > 31 || code < 0 || code > 15) return -1;
    return kTables.cls[table][sb][code];
}

int QKZ_AudioLayerII::nbal(int table, int sb) {
    if (table < 0 || table >= kTableCount || sb < 0 || sb > 31) return 0;
    return kTables.bits[table][sb];
}

int QKZ_AudioLayerII::sblimitOf(int table) { return table >= 0 && table < kTableCount ? kLimits[table] : 0; }

// Returns -1 for free format, the forbidden index and the reserved sampling code. Table 4 is taken
// for id 0 whatever the rate.
int QKZ_AudioLayerII::chooseTable(const QKZ_MpaFrame& f, int index) {
    if (index <= 0 || index >= 15 || f.samplingCode() == 3) return -1;
    if (f.id == 0) return 4;
    // MPEG-1 Layer II rates in kbit/s by bitrate_index.
    static constexpr int kRates[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    // The choice depends on the rate per channel: 192 kbit/s in stereo counts as 96, which selects
    // table 1 at 44100 Hz and table 0 at 48000 Hz.
    const int perChannel = kRates[index] / (f.numChannels() == 1 ? 1 : 2);
    const int freq = f.samplingFreq();
    // This has to precede the test for 96, which would otherwise give high rates at 48000 Hz table
    // 1. What passes both tests is below 56 kbit/s per channel.
    if ((freq == 48000 && perChannel >= 56) || (perChannel >= 56 && perChannel <= 80)) return 0;
    if (perChannel >= 96) return 1;
    if (freq == 44100 || freq == 48000) return 2;
    return 3;
}

double QKZ_AudioLayerII::dequantize(int k, uint32_t code) {
    if (k < 0 || k > 16) return 0.0;
    return kRule.slope[k] * double(code) + kRule.offset[k];
}

QKZ_AudioLayerII::QKZ_AudioLayerII(QKZ_MpaFrame* f) : QKZ_AudioLayer(f, 3) {}

QKZ_AudioLayerII::~QKZ_AudioLayerII() = default;

// Brings tableNo, sblimit and bound in line with a bit rate index; when it returns false these
// three keep their old values.
bool QKZ_AudioLayerII::setUp(int index) {
    const bool single = frame->numChannels() == 1;
    // With two channels the index is moved to that of the rate per channel. In MPEG-1, index 10
    // (192 kbit/s) becomes 6 (96), while index 4 (64) must become 1 (32), where subtracting 4
    // would give 0.
    rateIndex = single ? index : index == 4 ? 1 : index - 4;
    const int table = chooseTable(*frame, index);
    if (table < 0) return false;
    tableNo = table;
    sblimit = uint16_t(kLimits[table]);
    const int limit = sblimit;
    // The header's bound can exceed the table's limit, as 16 does with the 8 subbands of table 2;
    // it is then cut to 8 and no shared region is left. Without joint stereo the bound equals the
    // limit.
    bound = uint16_t(!single && frame->modeBits() == 1 ? std::min(4 * ((frame->headerBits >> 4) & 3) + 4, limit)
                                                        : limit);
    return true;
}

int QKZ_AudioLayerII::readSideInfo(QKZ_RdBS& bs) {
    if (!beginRead(kClass) || !setUp(frame->bitRateIndex())) return -1;
    const int channels = channelCount();
    crcPresent = frame->protectionBit == 0;
    if (crcPresent) crcRegister.update(frame->headerBits, 16);
    const uint8_t* widths = kTables.bits[tableNo];

    for (int sb = 0; sb < bound; ++sb)
        for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = uint16_t(readField(bs, widths[sb], crcPresent));
    for (int sb = bound; sb < sblimit; ++sb)
        allocation[0][sb] = allocation[1][sb] = uint16_t(readField(bs, widths[sb], crcPresent));
    // Cleared up to 32 because re-coding may move to a table with a higher limit, whose loops then
    // look at these entries.
    for (int sb = sblimit; sb < 32; ++sb) allocation[0][sb] = allocation[1][sb] = 0;
    if (channels == 1)
        for (int sb = 0; sb < 32; ++sb) allocation[1][sb] = 0;

    // scfsi is sent per channel even in the shared region, and it counts towards the CRC, unlike
    // the scale factors. All scfsi fields precede the first scale factor in the stream, so this
    // loop cannot be merged with the next.
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) scfsi[ch][sb] = allocation[ch][sb] ? uint8_t(readField(bs, 2, crcPresent)) : 0;

    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            uint16_t* s = &scaleFactor[ch][0][sb];  // blocks 32 apart
            if (sb >= sblimit || !allocation[ch][sb]) {
                s[0] = s[32] = s[64] = 63;
                continue;
            }
            // scfsi tells which of the three blocks share an index: 0 sends three, 1 sends one for
            // blocks 0 and 1 and one for block 2, 2 sends a single one, 3 sends one for block 0
            // and one for blocks 1 and 2. The switch in writeSideInfo and kScaleFactorsSent must
            // keep to the same scheme.
            switch (scfsi[ch][sb]) {
            case 0:
                s[0] = uint16_t(readField(bs, 6, false));
                s[32] = uint16_t(readField(bs, 6, false));
                s[64] = uint16_t(readField(bs, 6, false));
                break;
            case 1:
                s[0] = s[32] = uint16_t(readField(bs, 6, false));
                s[64] = uint16_t(readField(bs, 6, false));
                break;
            case 2: s[0] = s[32] = s[64] = uint16_t(readField(bs, 6, false)); break;
            default:
                s[0] = uint16_t(readField(bs, 6, false));
                s[32] = s[64] = uint16_t(readField(bs, 6, false));
                break;
            }
        }
    bodyReadable = true;
    return 1;
}

int QKZ_AudioLayerII::readMainData(QKZ_RdBS& bs) {
    if (!bodyReadable) return -1;
    // readSideInfo fed the allocation and scfsi fields to the CRC; the comparison stands here,
    // before any sample is read.
    if (!crcMatches(bs, kClass)) return -1;
    const int channels = channelCount();
    const int8_t(*cls)[16] = kTables.cls[tableNo];

    // There are 12 granules of 3 rows, and four granules make a block: granule 5 covers rows 15 to
    // 17 and uses the scale factors of block 1.
    for (int gr = 0; gr < 12; ++gr) {
        const int block = gr >> 2;
        const int row0 = 3 * gr;
        for (int sb = 0; sb < 32; ++sb) {
            const bool shared = sb >= bound;
            for (int ch = 0; ch < channels; ++ch) {
                double* out0 = &subbandSample[ch][row0][sb];  // rows 32 apart
                const int a = allocation[ch][sb];
                if (sb >= sblimit || !a) {
                    out0[0] = out0[32] = out0[64] = 0.0;
                    continue;
                }
                const int k = cls[sb][a];
                uint32_t c[3];
                // Channel 0 has just stored its codes for this granule and subband, so channel 1
                // takes them without reading bits. This needs the channel loop to run inside the
                // subband loop and to start at 0. The channels then differ by scale factor alone.
                if (shared && ch == 1) {
                    for (int i = 0; i < 3; ++i) c[i] = sampleCode[0][i][sb];
                } else {
                    const QuantClass& q = kClasses[k];
                    // A grouped codeword holds all three samples and is read once: 5 bits for 3
                    // levels, where separate 2-bit codes would take 6.
                    if (q.grouped) {
                        const uint32_t w = kSplit.of(q.levels)[bs.getBits(q.codewordBits)];
                        bitsRead += q.codewordBits;
                        c[0] = w & 31;
                        c[1] = (w >> 5) & 31;
                        c[2] = w >> 10;
                    } else {
                        for (int i = 0; i < 3; ++i) c[i] = bs.getBits(q.codewordBits);
                        bitsRead += 3 * q.codewordBits;
                    }
                }
                const double scale = kScaleFactors[scaleFactor[ch][block][sb]];
                for (int i = 0; i < 3; ++i) {
                    sampleCode[ch][i][sb] = uint16_t(c[i]);
                    out0[32 * i] = (kRule.slope[k] * double(c[i]) + kRule.offset[k]) * scale;
                }
            }
        }
    }
    endRead(bs);
    return 1;
}

void QKZ_AudioLayerII::outputSubbands(std::ostream& out, int subband, int channel) {
    if (subband < 0 || subband > 31 || channel < 0 || channel > 1) return;
    for (int row = 0; row < 36; ++row) out << subbandSample[channel][row][subband] << "\n";
    out.flush();
}

// ---- writing -------------------------------------------------------------------------------

const double QKZ_AudioLayerII::kSnr[17] = {7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84, 49.89,
                                           55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};

uint32_t QKZ_AudioLayerII::quantize(int k, double x) {
    if (k < 0 || k > 16) return 0;
    // The levels are evenly spaced, so the nearest is the rounded position on the line.
    const double t = (x - kRule.offset[k]) / kRule.slope[k];
    // Class 4 with 15 levels ends at code 14, so the all-ones 15 is not produced. The clamp also
    // keeps the codes of grouped classes below their base; a larger one would spill into the next
    // digit when writeMainData packs them.
    const double top = double(kClasses[k].levels - 1);
    if (!(t > 0.0)) return 0;  // also a NaN
    if (t >= top) return uint32_t(top);
    return uint32_t(t + 0.5);
}

void QKZ_AudioLayerII::computeSubbandSnr() {
    const int channels = channelCount();
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            const int a = allocation[ch][sb];
            // Subbands without samples and the second channel of a mono frame end up with an SNR
            // of 0.
            const int k = ch < channels && a ? classOf(tableNo, sb, a) : -1;
            subbandSnr[ch][sb] = k < 0 ? 0.0 : kSnr[k];
        }
    snrReady = true;
}

// Works from the current tableNo, sblimit and bound, so setUp must have run for the rate being
// written. Table 0 takes 88 bits for mono and 176 for plain stereo; shared subbands count once.
int64_t QKZ_AudioLayerII::allocationBits() const {
    const int channels = channelCount();
    int64_t bits = 0;
    for (int sb = 0; sb < sblimit; ++sb) bits += int64_t(nbal(tableNo, sb)) * (sb < bound ? channels : 1);
    return bits;
}

uint16_t QKZ_AudioLayerII::computeCRC(bool silent) {
    crcRegister.reg = 0xFFFF;
    crcRegister.update(frame->headerLowBits(), 16);
    const int channels = channelCount();
    const uint8_t* widths = kTables.bits[tableNo];
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch)
            crcRegister.update(silent ? 0 : allocation[ch][sb], widths[sb]);
    // The scfsi fields go in after the last allocation field, the order in which writeSideInfo
    // puts them into the stream and readSideInfo sums them. A silent frame has none.
    if (!silent)
        for (int sb = 0; sb < sblimit; ++sb)
            for (int ch = 0; ch < channels; ++ch)
                if (allocation[ch][sb]) crcRegister.update(scfsi[ch][sb], 2);
    const uint16_t value = crcRegister.reg;
    crcRegister.reg = 0xFFFF;
    return value;
}

// Picks a new index for each block of 12 rows from its peak, then the scfsi that fits the three
// indices. Subbands without an allocation are included, because re-allocation may give them bits
// and price reads their scfsi.
void QKZ_AudioLayerII::deriveScaleFactors() {
    const int channels = channelCount();
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < sblimit; ++sb) {
            uint16_t* s = &scaleFactor[ch][0][sb];  // blocks 32 apart
            for (int b = 0; b < 3; ++b) {
                double peak = 0.0;
                for (int row = 12 * b; row < 12 * b + 12; ++row) peak = std::max(peak, std::fabs(subbandSample[ch][row][sb]));
                if (!(peak <= kScaleFactors[0])) continue;  // beyond 2.0: the index stays
                // Starts at the smallest scale factor and climbs until the peak is covered, so a
                // block of zeros stays at 62. The test above ensures that the search ends at index
                // 0 at the latest.
                int i = 62;
                while (kScaleFactors[i] < peak) --i;
                s[32 * b] = uint16_t(i);
            }
            // Takes the scfsi that sends the fewest indices: 10, 10, 10 gives 2; 10, 10, 12 gives
            // 1; 10, 12, 12 gives 3. 10, 12, 10 gives 0, since only neighbouring blocks can share.
            if (s[0] != s[32]) scfsi[ch][sb] = s[32] == s[64] ? 3 : 0;
            else scfsi[ch][sb] = s[32] == s[64] ? 2 : 1;
        }
}

namespace {

// By scfsi, the number of 6-bit indices that writeSideInfo sends for one channel and subband.
constexpr int kScaleFactorsSent[4] = {3, 2, 1, 2};

struct LayerIISteps final : QKZ_AudioLayer::Steps {
    const QKZ_AudioLayerII* layer;
    int channels;
    // A class costs 36 codewords, or 12 when grouped because each then holds three samples: class
    // 0 takes 12 x 5 = 60 bits, class 2 takes 36 x 3 = 108.
    static int64_t sampleBits(int k) {
        const QKZ_AudioLayerII::QuantClass& q = QKZ_AudioLayerII::kClasses[k];
        return (q.grouped ? 12 : 36) * int64_t(q.codewordBits);
    }
    int64_t price(int ch, int sb, int from) const override {
        const int next = QKZ_AudioLayerII::classOf(layer->tableNo, sb, from + 1);
        // No further code exists in this row. The price is far beyond the bits of a frame, and the
        // division leaves room to add to it without overflow.
        if (next < 0) return INT64_MAX / 4;
        int64_t p = sampleBits(next);
        // Raising an existing code costs just the difference in sample bits, as its scfsi and
        // scale factors are already paid for: class 0 to class 1 is 84 - 60 = 24.
        if (from) {
            const int k = QKZ_AudioLayerII::classOf(layer->tableNo, sb, from);
            if (k >= 0) p -= sampleBits(k);
        } else if (channels == 2 && sb >= layer->bound) {
            // The first bits in a shared subband bring one set of samples but the scfsi and scale
            // factors of both channels: class 0 with scfsi 2 in both costs 60 + 2 x 8 = 76.
            for (int c = 0; c < 2; ++c) p += 2 + 6 * kScaleFactorsSent[layer->scfsi[c][sb] & 3];
        } else {
            p += 2 + 6 * kScaleFactorsSent[layer->scfsi[ch][sb] & 3];
        }
        return p;
    }
    double snr(int sb, int code) const override {
        const int k = QKZ_AudioLayerII::classOf(layer->tableNo, sb, code);
        return k < 0 ? 0.0 : QKZ_AudioLayerII::kSnr[k];
    }
    // Relies on each row filling its width. At and above the table's limit the width is 0 and so
    // is the result.
    int maxCode(int sb) const override { return (1 << QKZ_AudioLayerII::nbal(layer->tableNo, sb)) - 1; }
};

}  // namespace

int QKZ_AudioLayerII::writeSideInfo(QKZ_WtBS& bs, bool silent) {
    const int index = writeIndex();
    const int64_t payload = frame->newDataLength();
    const int table = chooseTable(*frame, index);
    if (payload <= 0 || table < 0) {
        pushBroken(kClass, "writeSideInfo");
        writeState = -1;
        return -1;
    }
    const int channels = channelCount();
    {
        // Two channels at the lowest rates with a CRC word leave no room even for the silent
        // form.
        const int limit = sblimitOf(table);
        // Worked out in locals instead of through setUp, because computeSubbandSnr below still
        // needs the table and limits that belong to the present allocation.
        const int newBound = channels == 2 && frame->modeBits() == 1 ? std::min(4 * ((frame->headerBits >> 4) & 3) + 4, limit) : limit;
        int64_t bits = 0;
        for (int sb = 0; sb < limit; ++sb) bits += int64_t(nbal(table, sb)) * (sb < newBound ? channels : 1);
        if (bits > 8 * payload) {
            pushBroken(kClass, "writeSideInfo", true);
            writeState = -1;
            return -1;
        }
    }
    // A frame whose read failed has no body of its own to write.
    if (!frameRead) silent = true;
    if (!silent) {
        if (decideRecode(true)) {
            // The reference comes from the table the allocation belongs to, before the new
            // bit rate's set-up replaces it.
            if (!snrReady) computeSubbandSnr();
            // allocationBits, deriveScaleFactors and the prices all read the table and limits set
            // here, so they have to come after it.
            setUp(index);
            if (!scaleFactorsFit) deriveScaleFactors();
            const int64_t budget = 8 * payload - allocationBits();
            if (budget < 0) {
                silent = true;
            } else {
                LayerIISteps steps;
                steps.layer = this;
                steps.channels = channels;
                ancillaryBits = int32_t(reallocate(budget, steps, firstSubband, lastSubband));
                // Subbands that were silent in the read have index 63; those that have now gained
                // bits are moved to 62.
                for (int ch = 0; ch < channels; ++ch)
                    for (int sb = 0; sb < sblimit; ++sb)
                        for (int b = 0; b < 3; ++b)
                            if (allocation[ch][sb] && scaleFactor[ch][b][sb] > 62) scaleFactor[ch][b][sb] = 62;
            }
        } else {
            // Without re-coding the table, bound and fields stay as read, so what bitsRead does
            // not cover is ancillary space.
            ancillaryBits = int32_t(8 * payload - bitsRead);
        }
    }
    if (silent) {
        // A silent body consists of zero allocation fields laid out by the table of the rate being
        // written. After a failed read tableNo need not match that rate, so it is set here.
        setUp(index);
        ancillaryBits = int32_t(8 * payload - allocationBits());
    }
    // Has to follow all the branches above, as it sums the final allocation and scfsi with the
    // final table.
    if (frame->protectionBit == 0) frame->crc = computeCRC(silent);
    writeState = silent ? 2 : 1;

    const uint8_t* widths = kTables.bits[tableNo];
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) bs.putBits(widths[sb], silent ? 0 : allocation[ch][sb]);
    if (silent) return 1;
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (allocation[ch][sb]) bs.putBits(2, scfsi[ch][sb]);
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            if (!allocation[ch][sb]) continue;
            const uint16_t* s = &scaleFactor[ch][0][sb];
            // Slots left out are equal to a neighbour: with 1, s[32] repeats s[0]; with 3, s[64]
            // repeats s[32].
            switch (scfsi[ch][sb] & 3) {
            case 0:
                bs.putBits(6, s[0]);
                bs.putBits(6, s[32]);
                bs.putBits(6, s[64]);
                break;
            case 1:
                bs.putBits(6, s[0]);
                bs.putBits(6, s[64]);
                break;
            case 2: bs.putBits(6, s[0]); break;
            default:
                bs.putBits(6, s[0]);
                bs.putBits(6, s[32]);
                break;
            }
        }
    return 1;
}

int QKZ_AudioLayerII::writeMainData(QKZ_WtBS& bs, bool silent) {
    if (writeState <= 0) return -1;
    // State 2 means the allocation fields went out as zeros, whatever silent says in this call, so
    // no samples may follow them.
    if (!silent && writeState == 1) {
        const int channels = channelCount();
        const int8_t(*cls)[16] = kTables.cls[tableNo];
        for (int gr = 0; gr < 12; ++gr) {
            const int block = gr >> 2;
            const int row0 = 3 * gr;
            for (int sb = 0; sb < sblimit; ++sb) {
                const bool shared = channels == 2 && sb >= bound;
                for (int ch = 0; ch < (shared ? 1 : channels); ++ch) {
                    const int a = allocation[ch][sb];
                    if (!a) continue;
                    const int k = cls[sb][a];
                    if (k < 0) continue;  // not reached: re-allocation and reads keep to the table
                    const double inverse0 = 1.0 / kScaleFactors[scaleFactor[ch][block][sb]];
                    const double inverse1 = shared ? 1.0 / kScaleFactors[scaleFactor[1][block][sb]] : 0.0;
                    uint32_t c[3];
                    for (int i = 0; i < 3; ++i) {
                        const int row = row0 + i;
                        // Each channel is divided by its own scale factor before averaging,
                        // because a reader multiplies the one shared value by each factor again. A
                        // sample of 0.4 at scale 0.8 and one of 0.1 at 0.4 become 0.5 and 0.25, so
                        // 0.375 is quantized.
                        const double x = shared ? 0.5 * (subbandSample[0][row][sb] * inverse0 + subbandSample[1][row][sb] * inverse1)
                                                : subbandSample[ch][row][sb] * inverse0;
                        c[i] = quantize(k, x);
                        sampleCode[ch][i][sb] = uint16_t(c[i]);
                    }
                    const QuantClass& q = kClasses[k];
                    if (q.grouped) {
                        // The reverse of GroupSplit, with the first sample as the lowest digit:
                        // codes 2, 1, 0 at 3 levels give (0 x 3 + 1) x 3 + 2 = 5.
                        const uint32_t n = uint32_t(q.levels);
                        bs.putBits(q.codewordBits, (c[2] * n + c[1]) * n + c[0]);
                    } else {
                        for (int i = 0; i < 3; ++i) bs.putBits(q.codewordBits, c[i]);
                    }
                }
            }
        }
    }
    // Also reached by silent frames, where ancillaryBits spans all of the payload behind the
    // allocation fields.
    writeAncillary(bs);
    return 1;
}
