// The VBV model: its table of sizes, delays and restarts, and its steps against the vbv_delay
// values a real encoder (ffmpeg's mpeg2video at a constant rate) wrote.
#include "edit/video/VBVCalculator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/Fixtures.h"

namespace {

constexpr double kUnset = -1.0;

struct Row {
    std::string name;
    int32_t bitRate;
    float frameRate;
    // Operations, blank separated: d vbvDelay(false), v vbvDelay(true), aN addPicture(N, 0),
    // u undoPicture, V setVBR(true), C setVBR(false), r updateRate.
    std::string script;
    std::vector<int32_t> delays;  // what each d or v returns, in order
    int32_t bufferSizeCode;
    double initialDelay;          // kUnset: not checked
    int32_t countedPictures = -1; // after the script; -1: not checked
    int32_t measuredRate = -1;
};

std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// At 4 Mbit/s and 25 Hz a frame period (3600 ticks) carries 20,000 bytes, 0.18 ticks a byte; the
// first picture is decoded at 112 x 12288 x 90000 / 4e6 = 30965.76 ticks.
std::vector<Row> rows() {
    std::vector<Row> r = {
        {"1.5M: code 20, delay 14745.6", 1500000, 25.0f, "d", {14743}, 20, 14745.6},
        {"1,500,001: code 112, clamped", 1500001, 25.0f, "d", {57341}, 112, 57343.0},
        {"8M: code 112", 8000000, 25.0f, "d", {15482}, 112, 15482.88},
        {"8,000,001: code 122", 8000001, 25.0f, "d", {16864}, 122, 122.0 * 12288 * 90000 / 8000001},
        {"15M: code 228, delay 16809.98", 15000000, 25.0f, "d", {16809}, 228, 16809.984},
        {"50M: code 762", 50000000, 25.0f, "d", {16854}, 762, 16854.2208},
        {"300k: clamped at 57343", 300000, 25.0f, "d", {57333}, 20, 57343.0},
        {"a second delay before addPicture repeats", 4000000, 25.0f, "d d a20000 d d", {30965, 30965, 30965, 30965},
         112, 30965.76, 1},
        {"variable-rate source", 4000000, 25.0f, "v a100 v", {0xFFFF, 0xFFFF}, 112, 0.0},
        {"vbrMode", 4000000, 25.0f, "V d a100 d", {0xFFFE, 0xFFFE}, 4000000 / 65536, 0.0},
        {"rate 0: variable, no state", 0, 25.0f, "d a100 d", {0xFFFF, 0xFFFF}, 20, 0.0, 1},
        {"frame rate 0", 4000000, 0.0f, "d a100 d", {0xFFFF, 0xFFFF}, 112, 0.0},
        {"a late picture gives 0", 4000000, 25.0f, "d a200000 d", {30965, 0}, 112, 30965.76},
        // Picture 1 is planned (30,000 bytes), taken back and replaced by 10,000 bytes: the
        // delays are those of the stream without the planned picture.
        {"undoPicture", 4000000, 25.0f, "d a20000 d a30000 u d a10000 d", {30965, 30965, 30965, 32765}, 112,
         30965.76, 2},
        {"without the undone picture", 4000000, 25.0f, "d a20000 d a10000 d", {30965, 30965, 32765}, 112, 30965.76, 2},
        // Not more than a second counted: no restart.
        {"setVBR(false) early", 4000000, 25.0f, "d a19000 C d", {30965, 31145}, 112, 30965.76, 1, 4000000},
    };
    // 26 pictures of 19,000 bytes: each delay 180 ticks longer; then setVBR(false) restarts the
    // counts (decoding at initialDelay again) and keeps initialDelay; the measured rate takes
    // 40 % of the 3,800,030 bit/s delivered.
    Row restart{"setVBR restarts the counts", 4000000, 25.0f,
                "d" + repeat(" a19000 d", 25) + " a19000 C d", {}, 112, 30965.76, 0, 3920012};
    for (int n = 0; n <= 25; ++n) restart.delays.push_back(30965 + 180 * n);
    restart.delays.push_back(30965);
    r.push_back(restart);
    // updateRate after more than a second: 60 % of the delivered rate; nothing restarts.
    Row update{"updateRate", 4000000, 25.0f, "d" + repeat(" a19000 d", 25) + " a19000 r d", {}, 112, 30965.76, 26,
               int32_t(0.6 * (4.0 + 26 * 19000) * 8 * 25 / 26 + 0.4 * 4000000)};
    for (int n = 0; n <= 25; ++n) update.delays.push_back(30965 + 180 * n);
    update.delays.push_back(int32_t(26 * 3600 + 30965.76 - (4.0 + 26 * 19000) * 8 * 90000 / update.measuredRate));
    r.push_back(update);
    return r;
}

TEST(VBVCalculatorTest, Table) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        QKZ_VBVCalculator vbv(row.bitRate, row.frameRate, true);
        std::vector<int32_t> got;
        std::istringstream ops(row.script);
        for (std::string op; ops >> op;) {
            switch (op[0]) {
                case 'd':
                    got.push_back(vbv.vbvDelay(false));
                    break;
                case 'v':
                    got.push_back(vbv.vbvDelay(true));
                    break;
                case 'a':
                    vbv.addPicture(std::stoi(op.substr(1)), 0);
                    break;
                case 'u':
                    vbv.undoPicture();
                    break;
                case 'V':
                    vbv.setVBR(true);
                    break;
                case 'C':
                    vbv.setVBR(false);
                    break;
                case 'r':
                    vbv.updateRate();
                    break;
                default:
                    FAIL() << op;
            }
        }
        EXPECT_EQ(got, row.delays);
        EXPECT_EQ(vbv.getBufferSizeCode(), row.bufferSizeCode);
        if (row.initialDelay != kUnset) {
            EXPECT_NEAR(vbv.getInitialDelay(), row.initialDelay, 1e-6);
        }
        if (row.countedPictures >= 0) {
            EXPECT_EQ(vbv.getCountedPictures(), row.countedPictures);
        }
        if (row.measuredRate >= 0) {
            EXPECT_EQ(vbv.getMeasuredRate(), row.measuredRate);
        }
    }
}

// Picture start codes (00 00 01 00) of an elementary stream, as byte offsets.
std::vector<int64_t> pictureStarts(const std::vector<uint8_t>& data) {
    std::vector<int64_t> starts;
    for (size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0) starts.push_back(int64_t(i));
    }
    return starts;
}

// ISO/IEC 13818-2 Annex C: between two pictures the delay grows by one frame period and shrinks
// by the bits between their start codes over the rate. The model, fed the distances between
// the start codes of a constant-rate stream, must take the same steps as the encoder did. A
// decoding time of n - 1 periods for picture n would be 3,600 ticks off at n = 1.
TEST(VBVCalculatorTest, StepsMatchTheEncodersVbvDelays) {
    const std::vector<uint8_t> stream = vantro::test::readFixture("vbv_cbr.m2v");
    const std::vector<std::string> lines = vantro::test::readFixtureLines("vbv_cbr.vbv_delay.txt");
    const std::vector<int64_t> starts = pictureStarts(stream);
    ASSERT_EQ(starts.size(), 60u);
    ASSERT_EQ(lines.size(), starts.size());

    QKZ_VBVCalculator vbv(4000000, 25.0f, true);
    std::vector<int32_t> ours;
    for (size_t n = 0; n < starts.size(); ++n) {
        ours.push_back(vbv.vbvDelay(false));
        const int64_t end = n + 1 < starts.size() ? starts[n + 1] : int64_t(stream.size());
        vbv.addPicture(int32_t(end - starts[n]), 0);
    }
    int compared = 0;
    for (size_t n = 1; n < starts.size(); ++n) {
        const int32_t theirs = std::stoi(lines[n]);
        const int32_t theirsBefore = std::stoi(lines[n - 1]);
        const bool clamped = theirs == 0xFFFF || theirsBefore == 0xFFFF || ours[n] == 0 || ours[n - 1] == 0 ||
                             ours[n] == 65534 || ours[n - 1] == 65534;
        if (clamped) continue;
        EXPECT_NEAR(ours[n] - ours[n - 1], theirs - theirsBefore, 1) << "picture " << n;
        ++compared;
    }
    EXPECT_GE(compared, 50);
}

}  // namespace
