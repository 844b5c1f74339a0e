// Coded AC-3 silence in the form of a stream's own frames. Streams coded by ffmpeg in several
// forms get a run of their frames replaced by silent frames shaped after each; ffmpeg's decoder,
// checking both CRC words, must take the stream without a word and give exact zeros for the
// silent frames' own blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/mpeg/AudioFrameLength.h"
#include "edit/audio/SilentAC3Frame.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

struct Ac3Form {
    const char* name;
    int rate;            // Hz
    const char* layout;  // channel layout the coder is given
    const char* bitRate;
};

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The frames of the stream, frames [first, last) replaced by silence.
std::vector<uint8_t> withSilence(const std::vector<uint8_t>& in, int first, int last, int& frames) {
    std::vector<uint8_t> out;
    frames = 0;
    for (size_t at = 0; at + 8 <= in.size(); ++frames) {
        const int length = qkz_hdr::ac3FrameLengthFromCode(in[at + 4]);
        if (length <= 0 || at + size_t(length) > in.size()) break;
        if (frames >= first && frames < last) {
            std::vector<uint8_t> silent(size_t(length) + 16);
            EXPECT_EQ(qkz_audio::silentAC3Frame(&in[at], 16, silent.data(), int32_t(silent.size())), length);
            out.insert(out.end(), silent.begin(), silent.begin() + length);
        } else {
            out.insert(out.end(), in.begin() + long(at), in.begin() + long(at) + length);
        }
        at += size_t(length);
    }
    return out;
}

TEST(SilentAC3Frame, DecodesToZerosWithBothChecksInEveryForm) {
    const Ac3Form forms[] = {
        {"mono_48k_32", 48000, "mono", "32k"},          // the smallest frame
        {"stereo_44k_192", 44100, "stereo", "192k"},    // frame sizes that alternate
        {"stereo_32k_96", 32000, "stereo", "96k"},
        {"lfe_48k_192", 48000, "2.1", "192k"},          // an LFE channel
        {"surround_48k_448", 48000, "5.1", "448k"},
    };
    TempDir dir("silent_ac3");
    for (const Ac3Form& f : forms) {
        SCOPED_TRACE(f.name);
        const std::string coded = dir / (std::string(f.name) + ".ac3"), joined = dir / (std::string(f.name) + "_s.ac3");
        run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=440:r=" + std::to_string(f.rate) +
            ":d=0.6' -af 'aformat=channel_layouts=" + f.layout + "' -c:a ac3 -b:a " + f.bitRate + " " + quote(coded));
        int frames = 0;
        const std::vector<uint8_t> out = withSilence(readAll(coded), 4, 9, frames);
        ASSERT_GT(frames, 12);
        std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), long(out.size()));
        EXPECT_EQ(run("ffmpeg -nostdin -v error -err_detect crccheck+explode -i " + quote(joined) + " -f null - 2>&1"), "");
        // Frames 5 to 8 are silence on both sides: their samples (behind the coder's delay of
        // 256) are exact zeros.
        const std::string pcm = run("ffmpeg -nostdin -v error -i " + quote(joined) + " -ac 1 -f s16le -");
        ASSERT_GE(pcm.size(), size_t(9 * 1536 * 2));
        bool zero = true;
        for (size_t i = 5 * 1536 * 2; i < 9 * 1536 * 2; ++i) zero = zero && pcm[i] == 0;
        EXPECT_TRUE(zero);
    }
}

// Headers this writer cannot follow give no frame.
TEST(SilentAC3Frame, RefusesWhatItCannotFollow) {
    const uint8_t good[16] = {0x0B, 0x77, 0, 0, 0x14, 0x40, 0x43, 0xE0};  // 48 kHz, 192k, stereo
    uint8_t out[4096];
    ASSERT_GT(qkz_audio::silentAC3Frame(good, 16, out, sizeof out), 0);
    struct Bad {
        const char* why;
        int byte;
        uint8_t value;
    };
    const Bad bad[] = {{"no sync word", 1, 0x78}, {"reserved sampling code", 4, 0xD4}, {"frame size code 38", 4, 0x26},
                       {"enhanced bit stream", 5, 0x80}};
    for (const Bad& b : bad) {
        uint8_t header[16];
        std::copy(good, good + 16, header);
        header[b.byte] = b.value;
        EXPECT_EQ(qkz_audio::silentAC3Frame(header, 16, out, sizeof out), 0) << b.why;
    }
    EXPECT_EQ(qkz_audio::silentAC3Frame(good, 7, out, sizeof out), 0) << "too few bytes";
    EXPECT_EQ(qkz_audio::silentAC3Frame(good, 16, out, 100), 0) << "no room";
}

}  // namespace
