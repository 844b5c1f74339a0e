// Layer I bodies: 32 subbands, one scale factor per channel and subband, 12 sample rows per
// channel (384 samples), as in ISO/IEC 11172-3 and, at the lower sampling frequencies,
// ISO/IEC 13818-3.
#pragma once

#include "decode/mpeg/audio/AudioLayer.h"

class QKZ_AudioLayerI : public QKZ_AudioLayer {
public:
    explicit QKZ_AudioLayerI(QKZ_MpaFrame* frame);
    ~QKZ_AudioLayerI() override;

    // The allocation fields (4 bits each, fed to the CRC), the CRC check, then the scale
    // factors. On a CRC mismatch the record "ERROR - invalid checksum for block. Got <stored>
    // correct is <computed>" (class "AudioLayerI", operation "readSideInfo"), silent samples,
    // the stream at the frame's end, the scale factors of the previous frame, and -1.
    int readSideInfo(QKZ_RdBS& bs) override;
    // The 12 rows of sample codes. -1 (nothing read) after a failed readSideInfo.
    int readMainData(QKZ_RdBS& bs) override;
    // Writes the line "AudioLayerI::outputSubbands() not IMPLEMENTED".
    void outputSubbands(std::ostream& out, int subband, int channel) override;
    QKZ_AudioFormat format() const override { return QKZ_AUDIO_LAYER_I; }

    // The SNR table at each subband's allocation code.
    void computeSubbandSnr() override;
    // Allocation fields (4 bits each) and the scale factors in hand (as read, or as re-picked
    // by scaleSamples). Re-coding re-allocates with the SNR reference; the scale factors stay.
    int writeSideInfo(QKZ_WtBS& bs, bool silent) override;
    // 12 rows of codes; in the joint-stereo region the code of channel 0's value.
    int writeMainData(QKZ_WtBS& bs, bool silent) override;
    // Over headerLowBits and the allocation fields in writing order.
    uint16_t computeCRC(bool silent) override;

    // SNR in dB by allocation code (0 for code 0).
    static const double kSnr[16];

    // The dequantized value of a sample code at an allocation code a (1..15, codes of a + 1
    // bits), before the scale factor: 2^nb / (2^nb - 1) x (s'' + 2^(1 - nb)).
    static double dequantize(int allocationCode, uint32_t code);
    // The code (0 .. 2^(a+1) - 2; the all-ones code is not used) whose dequantized value lies
    // nearest x; values beyond the extreme levels take the extreme codes.
    static uint32_t quantize(int allocationCode, double x);

private:
    // The first subband of the joint-stereo region from the header (32 when none).
    int boundOfHeader() const;
};
