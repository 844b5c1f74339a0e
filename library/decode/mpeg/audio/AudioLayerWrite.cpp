// The writing side shared by the layers: gain, the re-coding decision, the greedy
// re-allocation and the ancillary fill.
#include "decode/mpeg/audio/AudioLayer.h"

#include <cmath>

// Applies a gain by multiplying the samples and moving each scale factor to the smallest table
// value that still covers the scaled one. A negative gain flips the samples' signs, while the
// factor follows its magnitude.
void QKZ_AudioLayer::scaleSamples(double gain) {
    // Has to come before the loop, which overwrites the samples and indices the frame came with.
    if (!snrReady) computeSubbandSnr();
    const int channels = channelCount();
    const double size = std::fabs(gain);
    for (int b = 0; b < blockCount; ++b)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                for (int row = 12 * b; row < 12 * b + 12; ++row) subbandSample[ch][row][sb] *= gain;
                uint16_t& index = scaleFactor[ch][b][sb];
                const double t = size * kScaleFactors[index];
                // No index holds a value beyond 2.0 (or a NaN): the index stays and the
                // quantizer takes its extreme codes.
                if (!(t <= kScaleFactors[0])) continue;
                // Walks from the smallest factor upwards: gain 0.5 on a factor of 2.0 gives t =
                // 1.0, and the highest index holding at least 1.0 wins. The test above guarantees
                // a stop at index 0 at the latest.
                int i = 62;
                while (kScaleFactors[i] < t) --i;
                index = uint16_t(i);
            }
    recodeRequired = true;
    scaleFactorsFit = true;
}

void QKZ_AudioLayer::writeAncillary(QKZ_WtBS& bs) const {
    if (ancillaryBits <= 0) return;
    // 19 bits go out as two zero bytes and three zero bits.
    for (int i = ancillaryBits / 8; i > 0; --i) bs.putBits(8, 0);
    if (ancillaryBits % 8) bs.putBits(ancillaryBits % 8, 0);
}

// A true verdict is kept in recodeRequired, so a later call starts from it.
bool QKZ_AudioLayer::decideRecode(bool keepsWithAddedCrc) {
    const int rate = frame->bitRate();
    const int newRate = frame->bitRateOverridden ? frame->newBitRate : rate;
    bool recode = recodeRequired || newRate != rate;
    if (frame->protectionChanged && frame->protectionBit == 0 && !(keepsWithAddedCrc && readAncillaryBits >= 16))
        recode = true;
    // A damaged frame whose fields claim more bits than it holds would overrun its length.
    if (int64_t(bitsRead) > 8 * int64_t(frame->newDataLength())) recode = true;
    recodeRequired = recode;
    return recode;
}

// Each round gives one step to the open subband with the lowest merit, and either raises its code
// or closes it, so the loop ends. Returns the unspent part of the budget.
int64_t QKZ_AudioLayer::reallocate(int64_t budget, const Steps& steps, int first, int last) {
    const int channels = channelCount();
    const int limit = sblimit;
    double merit[2][32];
    bool open[2][32] = {};
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            allocation[ch][sb] = 0;
            merit[ch][sb] = -subbandSnr[ch][sb];
            open[ch][sb] = ch < channels && sb < limit;
        }
    if (first < 0) first = 0;
    if (last < 0 || last > limit - 1) last = limit - 1;

    int64_t spent = 0;
    for (;;) {
        int bestCh = -1, bestSb = -1;
        double best = 0.0;
        auto scan = [&](int from, int to) {
            // The first open subband is taken whatever its merit, so spending goes on after merits
            // turn positive. Ties go to the lower subband, then to channel 0.
            for (int sb = from; sb <= to; ++sb)
                for (int ch = 0; ch < channels; ++ch)
                    if (open[ch][sb] && (bestCh < 0 || merit[ch][sb] < best)) {
                        bestCh = ch;
                        bestSb = sb;
                        best = merit[ch][sb];
                    }
        };
        if (first <= last) scan(first, last);
        if (bestCh < 0) scan(0, limit - 1);
        if (bestCh < 0) break;

        const int ch = bestCh, sb = bestSb;
        const int a = allocation[ch][sb];
        const int64_t price = steps.price(ch, sb, a);
        if (spent + price > budget) {
            // A step that does not fit closes only this subband; cheaper steps elsewhere may still
            // fit.
            open[ch][sb] = false;
        } else {
            allocation[ch][sb] = uint16_t(a + 1);
            spent += price;
            merit[ch][sb] = steps.snr(sb, a + 1) - subbandSnr[ch][sb];
            if (a + 1 >= steps.maxCode(sb)) open[ch][sb] = false;
        }
        // From bound upwards both channels share one allocation, so the price is charged once and
        // the code copied, while each merit keeps its own channel's ratio.
        if (channels == 2 && sb >= bound) {
            const int other = 1 - ch;
            allocation[other][sb] = allocation[ch][sb];
            open[other][sb] = open[ch][sb];
            merit[other][sb] = (allocation[ch][sb] ? steps.snr(sb, allocation[ch][sb]) : 0.0) - subbandSnr[other][sb];
        }
    }
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = limit; sb < 32; ++sb) allocation[ch][sb] = 0;
    return budget - spent;
}
