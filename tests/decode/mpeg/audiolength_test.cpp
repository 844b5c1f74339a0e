// Audio frame lengths from headers, against the worked values and ffprobe's packet sizes.
#include "decode/mpeg/AudioFrameLength.h"
#include "support/Fixtures.h"

#include <string>

using namespace vantro::test;

namespace {

int mpa(uint8_t b1, uint8_t b2) {
    const uint8_t h[2] = {b1, b2};
    return qkz_hdr::mpaFrameLengthFromHeader(h);
}

}  // namespace

TEST(AudioFrameLength, WorkedValues) {
    struct Case {
        uint8_t b1, b2;
        int length;
    } cases[] = {
        {0xFD, 0xA4, 576},  // layer II, 48 kHz, 192 kbit/s
        {0xFD, 0xA6, 577},  // with padding
        {0xFB, 0x90, 417},  // layer III, 44.1 kHz, 128 kbit/s
        {0xFB, 0x92, 418},
        {0xFF, 0x10, 32},   // layer I, 44.1 kHz, 32 kbit/s: whole 4-byte slots
        {0xFF, 0x12, 36},
        {0xFF, 0xC0, 416},  // layer I, 44.1 kHz, 384 kbit/s
        {0xFF, 0x14, 32},   // layer I, 48 kHz, 32 kbit/s
        {0xFD, 0x04, 0},    // free format
        {0xFB, 0x00, 0},
        {0xFF, 0x00, 0},
        {0xF9, 0xA4, 0},    // reserved layer
        {0xF1, 0xA4, 0},
        {0xF3, 0x84, 192},  // MPEG-2 LSF layer III, 24 kHz, 64 kbit/s: 72 x
        {0xF5, 0x84, 384},  // LSF layer II, 24 kHz, 64 kbit/s: 144 x
    };
    for (const Case& c : cases) EXPECT_EQ(mpa(c.b1, c.b2), c.length) << std::hex << int(c.b1) << " " << int(c.b2);

    struct Ac3 {
        int code, length;
    } ac3[] = {{0x00, 128}, {0x40, 138}, {0x41, 140}, {0xC0, -1}, {0x26, -1}, {0x25, 2560}, {0x8A, 480}};
    for (const Ac3& c : ac3) EXPECT_EQ(qkz_hdr::ac3FrameLengthFromCode(c.code), c.length) << c.code;
    EXPECT_EQ(QKZ_AudioTables::mpaSamplingFrequency[1][3], 1);
    EXPECT_EQ(QKZ_AudioTables::ac3Channels[7], 5);
}

TEST(AudioFrameLength, FramesOfRealStreamsHaveTheirHeaderLength) {
    const char* files[] = {"fl_mp2_32k_64.mp2",  "fl_mp2_32k_384.mp2", "fl_mp2_44k_64.mp2",  "fl_mp2_44k_192.mp2",
                           "fl_mp2_44k_384.mp2", "fl_mp2_48k_64.mp2",  "fl_mp2_48k_256.mp2", "fl_mp2_16k_64.mp2",
                           "fl_mp2_22k_96.mp2",  "fl_mp2_24k_160.mp2", "fl_mp3_44k_128.mp3", "fl_ac3_48k.ac3",
                           "fl_ac3_44k.ac3",     "fl_ac3_32k.ac3",     "fl_l1_32.mp1",       "fl_l1_32pad.mp1",
                           "fl_l1_384.mp1"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const auto data = readFixture(name);
        const auto sizes = readFixtureLines(std::string(name) + ".sizes.txt");
        ASSERT_GE(sizes.size(), 5u);
        const bool ac3 = std::string(name).find("ac3") != std::string::npos;
        size_t pos = 0;
        for (std::string line : sizes) {
            line = line.substr(0, line.find(','));  // ffprobe may add side-data columns
            ASSERT_LT(pos + 5, data.size());
            int length;
            if (ac3) {
                ASSERT_EQ(data[pos], 0x0B);
                length = qkz_hdr::ac3FrameLengthFromCode(data[pos + 4]);
            } else {
                ASSERT_EQ(data[pos], 0xFF);
                length = qkz_hdr::mpaFrameLengthFromHeader(&data[pos + 1]);
            }
            ASSERT_EQ(std::to_string(length), line) << "at " << pos;
            pos += size_t(length);
        }
    }
}
