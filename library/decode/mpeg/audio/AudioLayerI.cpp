#include "decode/mpeg/audio/AudioLayerI.h"

namespace {

const char kClass[] = "AudioLayerI";

// The dequantization of a code at allocation a is linear in the code: with L = 2^(a+1),
// s'' = (code - 2^a) / 2^a for both values of the top bit, so the value is
// L / (L - 1) x (code / 2^a - 1 + 2 / L).
struct LinearRule {
    double slope[16];
    double offset[16];
    LinearRule() {
        slope[0] = offset[0] = 0.0;
        for (int a = 1; a < 16; ++a) {
            const double half = double(1u << a);
            const double levels = 2.0 * half;
            const double c = levels / (levels - 1.0);
            slope[a] = c / half;
            offset[a] = c * (2.0 / levels - 1.0);
        }
    }
};
const LinearRule kRule;

}  // namespace

QKZ_AudioLayerI::QKZ_AudioLayerI(QKZ_MpaFrame* f) : QKZ_AudioLayer(f, 1) {}

QKZ_AudioLayerI::~QKZ_AudioLayerI() = default;

double QKZ_AudioLayerI::dequantize(int a, uint32_t code) {
    if (a < 1 || a > 15) return 0.0;
    return kRule.slope[a] * double(code) + kRule.offset[a];
}

int QKZ_AudioLayerI::readSideInfo(QKZ_RdBS& bs) {
    if (!beginRead(kClass)) return -1;
    const int channels = channelCount();
    sblimit = 32;
    bound = uint16_t(channels == 2 && frame->modeBits() == 1 ? 4 * ((frame->headerBits >> 4) & 3) + 4 : 32);
    crcPresent = frame->protectionBit == 0;
    if (crcPresent) crcRegister.update(frame->headerBits, 16);

    for (int sb = 0; sb < bound; ++sb)
        for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = uint16_t(readField(bs, 4, crcPresent));
    for (int sb = bound; sb < 32; ++sb) allocation[0][sb] = allocation[1][sb] = uint16_t(readField(bs, 4, crcPresent));
    if (channels == 1)
        for (int sb = 0; sb < 32; ++sb) allocation[1][sb] = 0;

    if (!crcMatches(bs, kClass)) return -1;

    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            scaleFactor[ch][0][sb] = allocation[ch][sb] ? uint16_t(readField(bs, 6, false)) : 63;
    bodyReadable = true;
    return 1;
}

int QKZ_AudioLayerI::readMainData(QKZ_RdBS& bs) {
    if (!bodyReadable) return -1;
    const int channels = channelCount();
    double scale[2][32];
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < 32; ++sb) scale[ch][sb] = kScaleFactors[scaleFactor[ch][0][sb]];

    for (int row = 0; row < 12; ++row) {
        for (int sb = 0; sb < 32; ++sb) {
            if (sb < bound) {
                for (int ch = 0; ch < channels; ++ch) {
                    const int a = allocation[ch][sb];
                    if (!a) {
                        subbandSample[ch][row][sb] = 0.0;
                        continue;
                    }
                    const uint32_t code = bs.getBits(a + 1);
                    bitsRead += a + 1;
                    sampleCode[ch][0][sb] = uint16_t(code);
                    subbandSample[ch][row][sb] = (kRule.slope[a] * double(code) + kRule.offset[a]) * scale[ch][sb];
                }
            } else {
                const int a = allocation[0][sb];
                double value = 0.0;
                if (a) {
                    const uint32_t code = bs.getBits(a + 1);
                    bitsRead += a + 1;
                    sampleCode[0][0][sb] = sampleCode[1][0][sb] = uint16_t(code);
                    value = kRule.slope[a] * double(code) + kRule.offset[a];
                }
                // Both channels share the code; each has its own scale factor.
                subbandSample[0][row][sb] = value * scale[0][sb];
                subbandSample[1][row][sb] = value * scale[1][sb];
            }
        }
    }
    endRead(bs);
    return 1;
}

void QKZ_AudioLayerI::outputSubbands(std::ostream& out, int, int) {
    out << "AudioLayerI::outputSubbands() not IMPLEMENTED" << std::endl;
}
