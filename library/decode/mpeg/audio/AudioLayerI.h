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

    // The dequantized value of a sample code at an allocation code a (1..15, codes of a + 1
    // bits), before the scale factor: 2^nb / (2^nb - 1) x (s'' + 2^(1 - nb)).
    static double dequantize(int allocationCode, uint32_t code);
};
