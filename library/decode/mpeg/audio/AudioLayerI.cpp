#include "decode/mpeg/audio/AudioLayerI.h"

namespace {

const char kClass[] = "AudioLayerI";

// The dequantization of a code at allocation a is linear in the code: with L = 2^(a+1),
// s'' = (code - 2^a) / 2^a for both values of the top bit, so the value is
// L / (L - 1) x (code / 2^a - 1 + 2 / L).
struct LinearRule {
    // Indexed by allocation code; entry 0 stays zero because code 0 means no samples. For a = 1, c
    // is 4/3, the slope 2/3 and the offset -2/3, so codes 0, 1 and 2 give -2/3, 0 and 2/3.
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

// Below the bound each channel has its own allocation and codes; from it upward the two share
// them. The two header bits give 4, 8, 12 or 16, and 32 leaves the shared region empty.
int QKZ_AudioLayerI::boundOfHeader() const {
    return channelCount() == 2 && frame->modeBits() == 1 ? 4 * ((frame->headerBits >> 4) & 3) + 4 : 32;
}

double QKZ_AudioLayerI::dequantize(int a, uint32_t code) {
    if (a < 1 || a > 15) return 0.0;
    return kRule.slope[a] * double(code) + kRule.offset[a];
}

int QKZ_AudioLayerI::readSideInfo(QKZ_RdBS& bs) {
    if (!beginRead(kClass)) return -1;
    const int channels = channelCount();
    sblimit = 32;
    bound = uint16_t(boundOfHeader());
    crcPresent = frame->protectionBit == 0;
    if (crcPresent) crcRegister.update(frame->headerBits, 16);

    for (int sb = 0; sb < bound; ++sb)
        for (int ch = 0; ch < channels; ++ch) allocation[ch][sb] = uint16_t(readField(bs, 4, crcPresent));
    // One field serves both channels here. Copying it into allocation[1] lets the scale factor
    // loop treat the channels alike.
    for (int sb = bound; sb < 32; ++sb) allocation[0][sb] = allocation[1][sb] = uint16_t(readField(bs, 4, crcPresent));
    if (channels == 1)
        for (int sb = 0; sb < 32; ++sb) allocation[1][sb] = 0;

    // The check comes before scaleFactor is touched, so a mismatch leaves the earlier scale
    // factors in place.
    if (!crcMatches(bs, kClass)) return -1;

    // Shared subbands still carry one scale factor per channel. Index 63 marks a subband without
    // samples.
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
                    // Allocation a means codes of a + 1 bits. They are added to bitsRead because
                    // writeSideInfo derives the ancillary space from it when the frame is not
                    // re-coded.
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

// ---- writing -------------------------------------------------------------------------------

const double QKZ_AudioLayerI::kSnr[16] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75,
                                          43.84, 49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05};

uint32_t QKZ_AudioLayerI::quantize(int a, double x) {
    if (a < 1 || a > 15) return 0;
    // The levels are evenly spaced, so the nearest is the rounded position on the line.
    const double t = (x - kRule.offset[a]) / kRule.slope[a];
    // The highest code is 2^(a+1) - 2, which is 2 for a = 1. There x = 0.5 gives t = 1.75 and so
    // code 2, worth 2/3.
    const double top = double((2u << a) - 2);
    if (!(t > 0.0)) return 0;  // also a NaN
    if (t >= top) return uint32_t(top);
    return uint32_t(t + 0.5);
}

void QKZ_AudioLayerI::computeSubbandSnr() {
    const int channels = channelCount();
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) subbandSnr[ch][sb] = ch < channels ? kSnr[allocation[ch][sb] & 15] : 0.0;
    snrReady = true;
}

uint16_t QKZ_AudioLayerI::computeCRC(bool silent) {
    // The register gets its start value here and again before returning, so the result does not
    // depend on what was summed before and leaves nothing behind.
    crcRegister.reg = 0xFFFF;
    crcRegister.update(frame->headerLowBits(), 16);
    const int channels = channelCount();
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) crcRegister.update(silent ? 0 : allocation[ch][sb], 4);
    const uint16_t value = crcRegister.reg;
    crcRegister.reg = 0xFFFF;
    return value;
}

namespace {

struct LayerISteps final : QKZ_AudioLayer::Steps {
    int channels;
    int bound;
    // The bits it costs to raise a code by one. A later step adds one bit to each of 12 samples.
    // The first step goes straight to 2-bit codes, 24 bits, plus 6 for a scale factor, or 12 in
    // the shared region where both channels send one: 30 or 36 in all.
    int64_t price(int, int sb, int from) const override {
        if (from) return 12;
        return 24 + (channels == 2 && sb >= bound ? 12 : 6);
    }
    double snr(int, int code) const override { return QKZ_AudioLayerI::kSnr[code & 15]; }
    // Allocation code 15 is forbidden in Layer I, so re-allocation stops at 14, which means 15-bit
    // samples.
    int maxCode(int) const override { return 14; }
};

}  // namespace

int QKZ_AudioLayerI::writeSideInfo(QKZ_WtBS& bs, bool silent) {
    const int index = writeIndex();
    const int64_t payload = frame->newDataLength();
    // Index 0 is free format, 15 is forbidden and sampling code 3 is reserved; none of them can be
    // written here.
    if (index <= 0 || index >= 15 || frame->samplingCode() == 3 || payload <= 0) {
        pushBroken(kClass, "writeSideInfo");
        writeState = -1;
        return -1;
    }
    const int channels = channelCount();
    const int newBound = boundOfHeader();
    // 32 fields for channel 0 and the shared region, plus bound fields for channel 1: 128 bits for
    // mono, 256 for plain stereo, 144 for joint stereo with a bound of 4.
    const int64_t allocationBits = 4 * (32 + (channels - 1) * int64_t(newBound));
    // Two channels at the lowest rates leave no room even for the silent form.
    if (allocationBits > 8 * payload) {
        pushBroken(kClass, "writeSideInfo", true);
        writeState = -1;
        return -1;
    }
    sblimit = 32;
    bound = uint16_t(newBound);
    // A frame whose read failed has no body of its own to write.
    if (!frameRead) silent = true;
    if (!silent) {
        if (decideRecode(false)) {
            // The reference has to come from the allocation as read, before reallocate replaces
            // it.
            if (!snrReady) computeSubbandSnr();
            const int64_t budget = 8 * payload - allocationBits;
            if (budget < 0) {
                silent = true;
            } else {
                LayerISteps steps;
                steps.channels = channels;
                steps.bound = bound;
                ancillaryBits = int32_t(reallocate(budget, steps, 0, 31));
                // A subband that gains bits where the read had none has index 63 and silent
                // samples; 62 is the smallest scale factor a decoder expects.
                for (int ch = 0; ch < channels; ++ch)
                    for (int sb = 0; sb < 32; ++sb)
                        if (allocation[ch][sb] && scaleFactor[ch][0][sb] > 62) scaleFactor[ch][0][sb] = 62;
            }
        } else {
            ancillaryBits = int32_t(8 * payload - bitsRead);
        }
    }
    if (silent) ancillaryBits = int32_t(8 * payload - allocationBits);
    // This follows re-allocation because the CRC covers the allocation fields as they are about to
    // be written.
    if (frame->protectionBit == 0) frame->crc = computeCRC(silent);
    writeState = silent ? 2 : 1;

    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) bs.putBits(4, silent ? 0 : allocation[ch][sb]);
    if (silent) return 1;
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (allocation[ch][sb]) bs.putBits(6, scaleFactor[ch][0][sb]);
    return 1;
}

int QKZ_AudioLayerI::writeMainData(QKZ_WtBS& bs, bool silent) {
    if (writeState <= 0) return -1;
    // writeState is 2 when writeSideInfo fell back to silence by itself. The samples are then left
    // out even if the caller passes silent as false, since the zero allocations already written
    // announce none.
    if (!silent && writeState == 1) {
        const int channels = channelCount();
        // Entries of subbands without an allocation are filled too but not used, as the loop below
        // skips those before quantizing.
        double inverse[2][32];
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < 32; ++sb) inverse[ch][sb] = 1.0 / kScaleFactors[scaleFactor[ch][0][sb]];
        for (int row = 0; row < 12; ++row)
            for (int sb = 0; sb < 32; ++sb)
                for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
                    const int a = allocation[ch][sb];
                    if (!a) continue;
                    const uint32_t code = quantize(a, subbandSample[ch][row][sb] * inverse[ch][sb]);
                    sampleCode[ch][0][sb] = uint16_t(code);
                    bs.putBits(a + 1, code);
                }
    }
    writeAncillary(bs);
    return 1;
}
