// Layer II bodies: allocation tables chosen by sampling frequency and bit rate per channel,
// scale-factor selection, three scale factors per subband, grouped sample codes and 36
// sample rows per channel (1152 samples), as in ISO/IEC 11172-3 and, at the lower sampling
// frequencies, ISO/IEC 13818-3.
#pragma once

#include "decode/mpeg/audio/AudioLayer.h"

class QKZ_AudioLayerII : public QKZ_AudioLayer {
public:
    // Allocation tables: 0-3 are Tables 3-B.2a to d of ISO/IEC 11172-3, 4 the table of
    // ISO/IEC 13818-3 for the lower sampling frequencies.
    static constexpr int kTableCount = 5;

    // One quantization class of Table 3-B.4.
    struct QuantClass {
        int levels;         // 3, 5, 7, 9, 15, 31, ... 65535
        bool grouped;       // three codes in one codeword (3, 5 and 9 levels)
        int codewordBits;   // bits of one codeword (grouped) or one code
        double c, d;        // the requantization constants
    };
    static const QuantClass kClasses[17];
    // Class index by table, subband and allocation code; -1 where none.
    static int8_t classOf(int table, int subband, int code);
    // Bits of the allocation field of a subband in a table.
    static int nbal(int table, int subband);
    // Subbands with allocation fields in a table: 27, 30, 8, 12, 30.
    static int sblimitOf(int table);
    // The table for a header (with the given bitrate_index in place of its own): 4 for id 0;
    // otherwise by the bit rate per channel: at 48 kHz and >= 56 kbit/s, or 56-80 kbit/s,
    // table a (0); otherwise >= 96 kbit/s, b (1); otherwise at 44.1 or 48 kHz, c (2); else d
    // (3). -1 for free format, bitrate_index 15 and the reserved sampling frequency.
    static int chooseTable(const QKZ_MpaFrame& frame, int bitRateIndex);
    // The dequantized value of one code in a class, before the scale factor.
    static double dequantize(int quantClass, uint32_t code);

    explicit QKZ_AudioLayerII(QKZ_MpaFrame* frame);
    ~QKZ_AudioLayerII() override;

    // Sets rateIndex, tableNo, sblimit and bound from the frame's header with the given
    // bitrate_index. False (nothing changed but rateIndex) when there is no table.
    bool setUp(int bitRateIndex);

    // The allocation and scfsi fields (fed to the CRC) and the scale factors.
    int readSideInfo(QKZ_RdBS& bs) override;
    // Checks the CRC, then reads the 12 granules. On a mismatch the record "ERROR - invalid
    // checksum for block. Got <stored> correct is <computed>" (class "AudioLayerII",
    // operation "readSideInfo"), silent samples, the stream at the frame's end and -1.
    int readMainData(QKZ_RdBS& bs) override;
    // The 36 values of that channel and subband, one a line; nothing outside 0-1 and 0-31.
    void outputSubbands(std::ostream& out, int subband, int channel) override;
    QKZ_AudioFormat format() const override { return QKZ_AUDIO_LAYER_II; }

    // The SNR of each subband's class in the table now in force (tableNo); 0 without
    // allocation or where the table does not allow the code.
    void computeSubbandSnr() override;
    // Allocation, scfsi and scale-factor fields. Re-coding takes the SNR reference in the
    // table the allocation belongs to, then sets up the new bit rate's table, derives the
    // scale factors and scfsi from the samples (unless scaleFactorsFit) and re-allocates.
    // Without re-coding the table, sblimit and bound stay as read.
    int writeSideInfo(QKZ_WtBS& bs, bool silent) override;
    // 12 granules of codes; in the joint-stereo region the code of the channels' mean.
    int writeMainData(QKZ_WtBS& bs, bool silent) override;
    // Over headerLowBits, the allocation fields and the scfsi of the allocated cells.
    uint16_t computeCRC(bool silent) override;

    // SNR in dB by quantization class.
    static const double kSnr[17];
    // The code (0 .. levels - 1) of a class whose dequantized value lies nearest x; values
    // beyond the extreme levels take the extreme codes.
    static uint32_t quantize(int quantClass, double x);

private:
    // Scale factors and scfsi from the largest sample of each block, below sblimit.
    void deriveScaleFactors();
    // Bits of the allocation fields of the set-up in force.
    int64_t allocationBits() const;

public:
    uint8_t scfsi[2][32] = {};
    int32_t tableNo = 0;
    // The bitrate_index for one channel; otherwise 1 for bitrate_index 4, else the index
    // minus 4 (negative at the lowest stereo rates; the table choice does not use it).
    int32_t rateIndex = 0;
};
