/*
 * Picks a quantiser for a macroblock from how far the bits written run ahead of an even spread of
 * the budget, scaled by how busy that macroblock is. Activities are computed for a whole picture
 * before use, because normalising needs their mean. The chooser keeps no state of its own: the
 * caller passes d0 in and receives the new fullness in the result.
 */
#include "decode/mpeg/video/Requant.h"

#include <cmath>
#include <cstddef>

double blockVariance8x8(const uint8_t* first, int lineStride) {
    int sum = 0, squares = 0;
    qkz_pixel::sums8x8(first, lineStride, sum, squares);
    const double mean = sum / 64.0;
    return squares / 64.0 - mean * mean;
}

double qkzReactionBits(double bitRate, float frameRate) {
    // At 4,000,000 bit/s and 25 frames/s this gives 320,000, then 40,000. An inner value below 8
    // truncates to 0, which the chooser answers with code 1.
    if (frameRate > 0 && bitRate > 0) return std::trunc(std::trunc(2.0 * bitRate / frameRate) / 8.0);
    return 0;
}

QKZ_QuantiserChoice qkzChooseQuantiser(int j, int n, double budget, double written, double d0, double activity,
                                       double bitRate, float frameRate) {
    return qkzChooseQuantiserWith(j, n, budget, written, d0, activity, qkzReactionBits(bitRate, frameRate));
}

QKZ_QuantiserChoice qkzChooseQuantiserWith(int j, int n, double budget, double written, double d0, double activity,
                                           double r) {
    QKZ_QuantiserChoice out;
    const double expected = n > 0 ? std::trunc(static_cast<double>(j) / n * budget) : 0.0;
    // Both written and expected are running totals, so d0 must be the fullness from before the
    // first bit counted in written.
    const double d = (written - expected) + d0;
    out.state = d;
    if (!(activity > 0) || !std::isfinite(activity)) activity = 1.0;
    if (r <= 0) {
        out.code = 1;
        out.reference = 0.5 / activity;
        return out;
    }
    const double q = d * 31.0 / r;
    out.reference = q;
    // Compared and clamped in double: the product may be far outside int.
    const double scaled = std::floor(q * activity + 0.5);
    // The negated test also sends NaN to code 1. The substituted reference times activity is 0.5,
    // the least that rounds to 1.
    if (!(scaled >= 1.0)) {
        out.code = 1;
        out.reference = 0.5 / activity;
    } else if (scaled > 31.0) {
        out.code = 31;
        out.reference = 30.5 / activity;
    } else {
        out.code = static_cast<int>(scaled);
    }
    return out;
}

double qkzNormaliseActivity(double* activity, int count) {
    if (count <= 0) return 0;
    double m = 0;
    for (int i = 0; i < count; ++i) m += activity[i];
    m /= count;
    for (int i = 0; i < count; ++i) {
        const double a = activity[i];
        const double den = a + 2 * m;
        // For non-negative input the result lies between 0.5 and 2: a = m gives 1, a = 3m gives
        // 7/5.
        activity[i] = (m > 0 && den > 0) ? (2 * a + m) / den : 1.0;
    }
    return m;
}

double qkzComputeActivity(const uint8_t* luma, int width, int height, bool progressive, double* activity) {
    const int across = width / 16, down = height / 16;
    int i = 0;
    // The four 8 x 8 blocks of each macroblock's frame lines, or of its two fields, in one pass
    // over its rows.
    for (int row = 0; row < down; ++row) {
        for (int col = 0; col < across; ++col, ++i) {
            const uint8_t* p = luma + static_cast<ptrdiff_t>(row) * 16 * width + col * 16;
            activity[i] = 1.0 + (progressive ? qkz_pixel::minimumSubblockVariance(p, width, false)
                                             : qkz_pixel::minimumFieldVariance(p, width));
        }
    }
    return qkzNormaliseActivity(activity, across * down);
}
