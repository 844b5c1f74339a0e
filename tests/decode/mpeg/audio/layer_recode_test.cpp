// Re-coding Layer I and II frames: unchanged rewrites, CRC words added and removed, other bit
// rates, gains and fades, the preferred subband range, silent frames and refusals, judged by
// ffmpeg, ffprobe and mpg123 decoding what the coders wrote; the quantizers and the gain's
// scale-factor rule on their own.
#include "decode/mpeg/audio/AudioLayerI.h"
#include "decode/mpeg/audio/AudioLayerII.h"
#include "decode/mpeg/audio/layer_recode.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace vantro::test;

namespace {

// Wraps a string as one shell word. Single quotes cannot be escaped inside single quotes, so each
// one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a command through the shell and returns what it wrote to standard output; standard error is
// included only where the command redirects it. The exit status is not looked at, so callers judge
// by the text alone. A pipe that cannot be opened yields a non-empty message, which a comparison
// with "" then reports.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "cannot run " + command;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

bool isLayerI(const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".mp1"; }

// These are input options and have to stand before -i. The float decoders are named outright so
// that both sides of a comparison go through the same one.
std::string decoderArgs(const std::string& path) { return isLayerI(path) ? "-f mp3 -c:a mp1float" : "-c:a mp2float"; }

// The stream is closed by its destructor on return, so a peer program started afterwards finds the
// whole file.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What the peers say about a stream we wrote; empty when clean: ffmpeg with CRC checks and
// explode, mpg123's test mode, and ffprobe's packet sizes against the frames written.
std::string complaints(const std::string& path, const RecodedStream& s) {
    const std::string fmt = isLayerI(path) ? "-f mp3 " : "";
    std::string said = capture("ffmpeg -nostdin -v error -err_detect crccheck+explode " + fmt + "-i " + quoted(path) +
                               " -f null - 2>&1");
    // grep lets only notes, warnings and errors through, so a stream mpg123 accepts adds nothing
    // to the text.
    said += capture("mpg123 -t " + quoted(path) + " 2>&1 | grep -E '^Note:|^Warning:|error:|warning:'");
    std::istringstream sizes(capture("ffprobe -v error " + fmt + "-show_entries packet=size -of csv=p=0 " + quoted(path)));
    // Declared outside the loop because its final value, the number of packets matched, is
    // compared with the frame count below.
    size_t i = 0;
    for (std::string line; std::getline(sizes, line); ++i) {
        // Breaking here leaves i equal to the frame count, so an excess of packets is reported
        // once and the count check after the loop stays quiet. That check catches the opposite
        // case, too few packets.
        if (i >= s.frames.size()) {
            said += "ffprobe lists more packets than frames written\n";
            break;
        }
        // ffprobe prints one size per line, so the sizes are compared as decimal text without
        // parsing.
        if (std::to_string(s.frames[i].outLength) != line)
            said += "packet " + std::to_string(i) + " is " + line + " bytes, frame written " +
                    std::to_string(s.frames[i].outLength) + "\n";
    }
    if (i != s.frames.size()) said += "ffprobe lists " + std::to_string(i) + " packets\n";
    // The coders' own view of each frame: full length, no overflow and a return of 1 from both
    // writes. Only the first bad frame is named.
    for (size_t k = 0; k < s.frames.size(); ++k) {
        const RecodedFrame& f = s.frames[k];
        if (f.outLength != f.expectedLength || f.overflowed || f.sideWritten != 1 || f.mainWritten != 1) {
            said += "frame " + std::to_string(k) + " written " + std::to_string(f.outLength) + " of " +
                    std::to_string(f.expectedLength) + " bytes\n";
            break;
        }
    }
    return said;
}

// Decodes to interleaved 32-bit little-endian floats and copies the bytes straight into the
// vector, which presumes a little-endian host. Bytes short of a whole float are dropped.
std::vector<float> peerFloats(const std::string& path) {
    const std::string raw = capture("ffmpeg -nostdin -v error " + decoderArgs(path) + " -i " + quoted(path) + " -f f32le -");
    std::vector<float> v(raw.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
}

// Works like peerFloats, but leaves the choice of demuxer and decoder to ffmpeg, since the
// reference is not an MPEG stream.
std::vector<float> wavFloats(const std::string& path) {
    const std::string raw = capture("ffmpeg -nostdin -v error -i " + quoted(path) + " -f f32le -");
    std::vector<float> v(raw.size() / 4);
    if (!v.empty()) std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
}

double energy(const float* a, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += double(a[i]) * a[i];
    return e;
}

// SNR in dB of test against ref at test's best lag (in interleaved samples, a multiple of
// channels) up to maxLag, found on a window and measured on the whole overlap.
double alignedSnr(const std::vector<float>& ref, const std::vector<float>& test, int channels, size_t maxLag = 1200) {
    // Summed squared difference between ref[i] and test[i + lag], ending early where either vector
    // ends. A positive lag means that test is late against ref.
    auto noise = [&](size_t lag, size_t from, size_t n) {
        double e = 0;
        for (size_t i = from; i < from + n && i + lag < test.size() && i < ref.size(); ++i) {
            const double d = double(ref[i]) - test[i + lag];
            e += d * d;
        }
        return e;
    };
    // The search compares at most 20000 samples starting at index 10000, which keeps the opening
    // of the signal out of the choice and the search cheap. The final figure below uses the whole
    // overlap.
    const size_t window = std::min<size_t>(20000, ref.size() / 2);
    size_t best = 0;
    // A sum of squares cannot be negative, so -1 marks that no lag has been measured yet.
    double bestNoise = -1;
    // Stepping by channels keeps left against left. maxLag counts samples per channel: 1200 with
    // two channels searches up to index 2400, and 0 tries lag 0 alone.
    for (size_t lag = 0; lag <= maxLag * channels; lag += channels) {
        const double e = noise(lag, 10000, window);
        if (bestNoise < 0 || e < bestNoise) {
            bestNoise = e;
            best = lag;
        }
    }
    const size_t n = std::min(ref.size(), test.size() - best);
    // A ratio of energies, hence 10 and not 20 times the logarithm: noise at a hundredth of the
    // signal's energy gives 20 dB.
    return 10 * std::log10(energy(ref.data(), n) / noise(best, 0, n));
}

// Hashes the decoded samples, not the file, so two streams with different headers or ancillary
// bits still match when they decode to the same floats. md5sum reads standard input, so no path
// enters the result.
std::string md5(const std::string& path) {
    return capture("ffmpeg -nostdin -v error " + decoderArgs(path) + " -i " + quoted(path) + " -f f32le - | md5sum");
}

// Notes the error stack's size at the moment of construction, so it has to be declared before the
// call whose records are to be counted or truncated away.
struct Depth {
    int errors = qkzErrors().size();
};

// Bits b.. of a byte string, as a value of n bits.
uint32_t bitsAt(const uint8_t* p, size_t bit, int n) {
    // Reads the most significant bit of each byte first. For the byte 0xA5 (10100101), bit 1 and n
    // 3 pick 0, 1, 0 and give 2.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | ((p[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1u);
    return v;
}

// ---- the quantizers ---------------------------------------------------------------------------

TEST(LayerQuantizer, EveryLevelComesBackAsItsCode) {
    for (int a = 1; a <= 14; ++a) {
        // Allocation a uses codes of a + 1 bits without the all-ones pattern: a = 1 gives codes 0
        // to 2 and a = 14 gives 0 to 32766.
        const uint32_t top = (2u << a) - 2;
        for (uint32_t code = 0; code <= top; ++code) {
            const double v = QKZ_AudioLayerI::dequantize(a, code);
            // The tiny nudges stand for rounding in the arithmetic between reading and writing. A
            // value that has drifted by one part in 10^12 must still find its own code, or an
            // unchanged sample could move by a level.
            for (double rel : {0.0, 1e-12, -1e-12})
                ASSERT_EQ(QKZ_AudioLayerI::quantize(a, v + rel * std::fabs(v)), code) << "allocation " << a;
        }
        // Values beyond the outermost levels clamp to the end codes instead of wrapping or
        // reaching the all-ones pattern.
        EXPECT_EQ(QKZ_AudioLayerI::quantize(a, 1.5), top);
        EXPECT_EQ(QKZ_AudioLayerI::quantize(a, -1.5), 0u);
        // The decision point lies halfway between neighbouring levels. For allocation 1 the top
        // two are 0 and 2/3, so a value just above 1/3 becomes code 2 and one just below it code
        // 1.
        const double mid = 0.5 * (QKZ_AudioLayerI::dequantize(a, top - 1) + QKZ_AudioLayerI::dequantize(a, top));
        EXPECT_EQ(QKZ_AudioLayerI::quantize(a, mid + 1e-9), top);
        EXPECT_EQ(QKZ_AudioLayerI::quantize(a, mid - 1e-9), top - 1);
    }
    for (int k = 0; k < 17; ++k) {
        const uint32_t top = uint32_t(QKZ_AudioLayerII::kClasses[k].levels - 1);
        for (uint32_t code = 0; code <= top; ++code) {
            const double v = QKZ_AudioLayerII::dequantize(k, code);
            for (double rel : {0.0, 1e-12, -1e-12})
                ASSERT_EQ(QKZ_AudioLayerII::quantize(k, v + rel * std::fabs(v)), code) << "class " << k;
        }
        EXPECT_EQ(QKZ_AudioLayerII::quantize(k, 1.5), top);
        EXPECT_EQ(QKZ_AudioLayerII::quantize(k, -1.5), 0u);
        const double mid = 0.5 * (QKZ_AudioLayerII::dequantize(k, 0) + QKZ_AudioLayerII::dequantize(k, 1));
        EXPECT_EQ(QKZ_AudioLayerII::quantize(k, mid + 1e-9), 1u);
        EXPECT_EQ(QKZ_AudioLayerII::quantize(k, mid - 1e-9), 0u);
    }
    // Allocation 1 has the levels -2/3, 0 and +2/3 (codes 00, 01, 10): +0.6 is the last.
    EXPECT_EQ(QKZ_AudioLayerI::quantize(1, 0.6), 2u);
    EXPECT_EQ(QKZ_AudioLayerI::quantize(1, -0.6), 0u);
    // 0.2 is below the halfway point 1/3, so it falls to the middle level.
    EXPECT_EQ(QKZ_AudioLayerI::quantize(1, 0.2), 1u);
}

// ---- the gain's scale factors -------------------------------------------------------------------

TEST(LayerRecode, ScaleSamplesRepicksScaleFactors) {
    const std::vector<uint8_t> in = readFixture("a48.mp2");
    ASSERT_GT(in.size(), 1000u);
    QKZ_MpaFrame frame;
    QKZ_MemRdBS bs(in.data(), uint32_t(in.size()));
    ASSERT_GT(frame.read(bs), 0);
    auto layer = QKZ_AudioLayer::create(&frame);
    ASSERT_EQ(layer->readSideInfo(bs), 1);
    ASSERT_EQ(layer->readMainData(bs), 1);
    struct Case {
        double gain;
        uint16_t before, after;
    };
    // A higher index is a smaller scale factor, and three steps halve it: gain 0.5 takes 10 to 13
    // and 3 to 6. Gain 4 on 3 would need -3 and gain 2 on 1 would need -2; neither index exists,
    // and the old one is expected to stay, not 0. Index 63 becomes 62 even at gain 1, and gain 0
    // gives 62 as well.
    const Case cases[] = {{1.0, 0, 0}, {1.0, 10, 10}, {1.0, 62, 62}, {1.0, 63, 62}, {0.5, 10, 13},
                          {0.5, 3, 6},  {4.0, 3, 3},   {2.0, 1, 1},   {0.0, 20, 62}};
    for (const Case& c : cases) {
        // The layer is shared by all the cases, so each one sets its own starting index. The flag
        // is cleared too, to show that scaleSamples raises it even when a gain of 1 leaves the
        // index alone.
        layer->scaleFactor[0][1][5] = c.before;
        layer->recodeRequired = false;
        layer->scaleSamples(c.gain);
        EXPECT_EQ(layer->scaleFactor[0][1][5], c.after) << c.gain << " on " << c.before;
        EXPECT_TRUE(layer->recodeRequired);
        EXPECT_TRUE(layer->scaleFactorsFit);
        EXPECT_TRUE(layer->snrReady);
    }
}

// ---- whole streams ------------------------------------------------------------------------------

struct Recoded {
    RecodedStream stream;
    std::string path;
};

// GoogleTest builds a new fixture object for each test, so each has its own directory for the
// streams it hands to the peer programs.
class LayerRecodeStreams : public ::testing::Test {
protected:
    TempDir dir{"recode"};
    // Re-codes a fixture in memory and also saves it. The path is for the peer programs, while the
    // frames hold what the coders reported about the same bytes.
    Recoded recode(const std::string& name, const RecodeOptions& o, const std::string& outName) {
        Recoded r;
        r.stream = recodeStream(readFixture(name), o);
        r.path = dir / outName;
        writeFile(r.path, r.stream.bytes);
        return r;
    }
};

TEST_F(LayerRecodeStreams, UnchangedRewriteKeepsEveryCodedBit) {
    for (const char* name : {"a48.mp2", "an48.mp2", "tl_dual.mp2", "tl_mono.mp2", "a24_64.mp2"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> in = readFixture(name);
        const Recoded r = recode(name, RecodeOptions{}, std::string("same_") + name);
        // recodeStream stops without an error at the first position it cannot use, so a minimum
        // count keeps a run that ended early from passing.
        ASSERT_GT(r.stream.frames.size(), 10u);
        EXPECT_EQ(complaints(r.path, r.stream), "");
        EXPECT_EQ(md5(r.path), md5(fixturePath(name)));
        for (size_t k = 0; k < r.stream.frames.size(); ++k) {
            const RecodedFrame& f = r.stream.frames[k];
            ASSERT_FALSE(f.recoded);
            ASSERT_EQ(f.outLength, f.inLength);
            const uint8_t* a = in.data() + f.inOffset;
            const uint8_t* b = r.stream.bytes.data() + f.outOffset;
            // The low bit of the second header byte is the protection bit: set means a 4-byte
            // header alone, clear means that a 2-byte CRC word follows.
            const size_t head = (a[1] & 1) ? 4 : 6;
            // The body's bits are counted from behind the header and CRC word. With a 4-byte
            // header and 1000 bits read, coded is 1032: the loop compares 1024 bits in steps of 16
            // and the remaining 8 are compared afterwards. The CRC word, where there is one, is
            // part of the comparison.
            const size_t coded = 8 * head + size_t(f.bitsRead);
            size_t bit = 0;
            for (; bit + 16 <= coded; bit += 16) ASSERT_EQ(bitsAt(a, bit, 16), bitsAt(b, bit, 16)) << "frame " << k << " bit " << bit;
            if (coded > bit) {
                ASSERT_EQ(bitsAt(a, bit, int(coded - bit)), bitsAt(b, bit, int(coded - bit))) << "frame " << k;
            }
            // Whatever the input carried behind the coded data is not copied; the rest of the
            // frame must be zero bits.
            for (bit = coded; bit < 8 * f.outLength; ++bit) ASSERT_EQ(bitsAt(b, bit, 1), 0u) << "frame " << k << " bit " << bit;
        }
    }
}

TEST_F(LayerRecodeStreams, CrcWordsAddedAndRemoved) {
    {
        RecodeOptions o;
        o.protection = 1;
        const Recoded r = recode("tl_crc.mp2", o, "nocrc.mp2");
        for (const RecodedFrame& f : r.stream.frames) ASSERT_FALSE(f.recoded);
        EXPECT_EQ(r.stream.bytes[1] & 1, 1);
        EXPECT_EQ(complaints(r.path, r.stream), "");
        EXPECT_EQ(md5(r.path), md5(fixturePath("tl_crc.mp2")));
    }
    // Spare ancillary bits take the word; the energy levels twolame kept there become zeros.
    for (const char* name : {"tl_res.mp2", "tl_energy.mp2"}) {
        SCOPED_TRACE(name);
        RecodeOptions o;
        o.protection = 0;
        const Recoded r = recode(name, o, std::string("crc_") + name);
        for (const RecodedFrame& f : r.stream.frames) ASSERT_FALSE(f.recoded);
        EXPECT_EQ(r.stream.bytes[1] & 1, 0);
        EXPECT_EQ(complaints(r.path, r.stream), "");
        EXPECT_EQ(md5(r.path), md5(fixturePath(name)));
    }
    {
        RecodeOptions o;
        o.protection = 0;
        // This stream is expected to have no 16 spare bits, so making room for the word forces
        // every frame to be quantized again, and the decoded samples can no longer match exactly.
        const Recoded r = recode("an48.mp2", o, "an_crc.mp2");
        for (const RecodedFrame& f : r.stream.frames) ASSERT_TRUE(f.recoded);
        EXPECT_EQ(complaints(r.path, r.stream), "");
        // The scale factors derived from the samples put the levels on another grid, and the
        // greedy loop closes a cell for good when its next step does not fit: about 22.5 dB.
        const double snr = alignedSnr(peerFloats(fixturePath("an48.mp2")), peerFloats(r.path), 2, 0);
        EXPECT_GE(snr, 22.0);
    }
    for (const char* name : {"gl1_48_384_d.mp1", "gl1_48_384_m.mp1", "gl1_24_256_d.mp1", "gl1_44_448_m.mp1"}) {
        SCOPED_TRACE(name);
        RecodeOptions o;
        o.protection = 0;
        const Recoded r = recode(name, o, std::string("crc_") + name);
        EXPECT_EQ(complaints(r.path, r.stream), "");
    }
}

TEST_F(LayerRecodeStreams, FrameWithBadCrcComesOutSilent) {
    Depth depth;
    // No option is set, so the damaged frame is the only reason for any change.
    const Recoded r = recode("tl_crc_bad.mp2", RecodeOptions{}, "bad.mp2");
    ASSERT_GT(r.stream.frames.size(), 12u);
    EXPECT_EQ(r.stream.frames[10].mainRead, -1);
    EXPECT_GT(qkzErrors().size(), depth.errors);
    EXPECT_EQ(complaints(r.path, r.stream), "");
    // The silent frame writes only zero allocation fields (and the header and CRC word).
    const RecodedFrame& f = r.stream.frames[10];
    // The check starts at 6 to pass over the four header bytes and the two of the CRC word.
    for (size_t i = 6; i < f.outLength; ++i) ASSERT_EQ(r.stream.bytes[f.outOffset + i], 0) << i;
    // The records were provoked on purpose; the stack goes back to its size at the start of the
    // test.
    qkzErrors().truncate(depth.errors);
}

TEST_F(LayerRecodeStreams, OtherBitRates) {
    {
        RecodeOptions o;
        o.bitRate = 128000;
        const Recoded r = recode("an48.mp2", o, "an128.mp2");
        // 144 * 128000 / 48000 is exactly 384, so no frame needs a padding byte.
        for (const RecodedFrame& f : r.stream.frames) ASSERT_EQ(f.outLength, 384u);
        EXPECT_EQ(complaints(r.path, r.stream), "");
        EXPECT_NE(capture("ffprobe -v error -show_entries stream=bit_rate -of csv=p=0 " + quoted(r.path)).find("128000"),
                  std::string::npos);
        const std::vector<float> ref = wavFloats(fixturePath("an48.wav"));
        // Our stream is compared at lag 0, while the other two may be shifted by up to 1200
        // samples per channel, so that their encoders' delay does not count as noise.
        const double ours = alignedSnr(ref, peerFloats(r.path), 2, 0);
        const double ff = alignedSnr(ref, peerFloats(fixturePath("ff128.mp2")), 2);
        const double tl = alignedSnr(ref, peerFloats(fixturePath("tl128.mp2")), 2);
        // With 20 dB and 21 dB from the other encoders, ours has to reach 20 dB.
        EXPECT_GE(ours, std::max(ff, tl) - 1.0) << "ffmpeg " << ff << " twolame " << tl;
    }
    struct Case {
        const char* name;
        int rate;
    };
    for (const Case& c : {Case{"an48.mp2", 64000}, Case{"a24_64.mp2", 32000}, Case{"a44_128.mp2", 96000},
                          Case{"gl1_48_384_d.mp1", 192000}, Case{"gl1_48_384_m.mp1", 192000}, Case{"tl_js.mp2", 64000}}) {
        SCOPED_TRACE(c.name);
        RecodeOptions o;
        o.bitRate = c.rate;
        const Recoded r = recode(c.name, o, std::string("rate_") + c.name);
        ASSERT_GT(r.stream.frames.size(), 10u);
        EXPECT_EQ(complaints(r.path, r.stream), "");
    }
}

TEST_F(LayerRecodeStreams, SubbandRangeIsServedFirst) {
    RecodeOptions o;
    o.bitRate = 64000;
    o.firstSubband = 0;
    o.lastSubband = 3;
    const Recoded r = recode("an48.mp2", o, "range.mp2");
    EXPECT_EQ(complaints(r.path, r.stream), "");
    // Table c at 64 kbit/s: 4-bit fields in subbands 0-1, 3-bit in 2-3.
    auto sampleBits = [](int sb, int code) {
        const int k = QKZ_AudioLayerII::classOf(2, sb, code);
        const auto& q = QKZ_AudioLayerII::kClasses[k];
        // A subband has 36 samples in a frame, and a grouped codeword holds three of them.
        // Codewords of 5 bits thus cost 60 bits when grouped, and 16-bit ones cost 576 ungrouped.
        return (q.grouped ? 12 : 36) * q.codewordBits;
    };
    int served = 0;
    for (size_t k = 0; k < r.stream.frames.size(); ++k) {
        const RecodedFrame& f = r.stream.frames[k];
        bool outside = false;
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 4; sb < 32; ++sb) outside |= f.allocation[ch][sb] != 0;
        // Adds 0 or 1, so served counts the frames that gave bits to any subband outside the
        // range.
        served += outside;
        // No range cell could take its next step: each is at its top code, or the step costs
        // more than the bits the frame has left; so nothing went elsewhere before it.
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 4; ++sb) {
                const int a = f.allocation[ch][sb];
                if (a == (sb < 2 ? 15 : 7)) continue;
                // Scale factors sent for each scfsi value: 0 sends all three, 1 and 3 send two, 2
                // sends one.
                static constexpr int kSent[4] = {3, 2, 1, 2};
                // The cost of going from allocation a to a + 1. A subband that was off also has to
                // pay 2 bits of scfsi and 6 bits for each scale factor sent: with scfsi 0 that is
                // 20 bits, so a first step of 60 sample bits costs 80.
                const int step = sampleBits(sb, a + 1) - (a ? sampleBits(sb, a) : -(2 + 6 * kSent[f.scfsi[ch][sb] & 3]));
                // Strictly greater, because a step costing exactly the bits left over would still
                // have fitted.
                EXPECT_GT(step, f.ancillaryBits) << "frame " << k << " channel " << ch << " subband " << sb;
            }
    }
    // At 64 kbit/s the range takes every bit of this noise.
    EXPECT_EQ(served, 0);
}

TEST_F(LayerRecodeStreams, GainAndFade) {
    // The reference is the decoded input, not the source recording, so the first encoding's loss
    // does not enter the comparison.
    const std::vector<float> in = peerFloats(fixturePath("an48.mp2"));
    {
        RecodeOptions o;
        o.gain = [](size_t) { return 0.5; };
        const Recoded r = recode("an48.mp2", o, "half.mp2");
        EXPECT_EQ(complaints(r.path, r.stream), "");
        const std::vector<float> out = peerFloats(r.path);
        ASSERT_EQ(out.size(), in.size());
        const double db = 10 * std::log10(energy(out.data(), out.size()) / energy(in.data(), in.size()));
        // Half the amplitude is 20 * log10(0.5) = -6.02 dB; the tolerance leaves room for the new
        // quantization.
        EXPECT_NEAR(db, -6.02, 0.3);
    }
    {
        RecodeOptions o;
        // Falls by 0.02 a frame: 0.5 at frame 25, zero from frame 50 on.
        o.gain = [](size_t k) { return std::max(0.0, 1.0 - double(k) / 50.0); };
        const Recoded r = recode("an48.mp2", o, "fade.mp2");
        EXPECT_EQ(complaints(r.path, r.stream), "");
        const std::vector<float> out = peerFloats(r.path);
        ASSERT_EQ(out.size(), in.size());
        // Two interleaved channels of 1152 samples each, the length of a Layer II frame.
        const size_t frameSamples = 2 * 1152;
        for (size_t k = 0; k * frameSamples + frameSamples <= out.size(); ++k) {
            const double gain = std::max(0.0, 1.0 - double(k) / 50.0);
            const size_t at = k * frameSamples;
            // Levels are compared for frames 0 to 25 only, where the signal is still well above
            // the quantization error. Frames 26 to 51 are not judged.
            if (gain >= 0.5) {
                const double db = 10 * std::log10(energy(&out[at], frameSamples) / energy(&in[at], frameSamples));
                EXPECT_NEAR(db, 20 * std::log10(gain), 0.5) << "frame " << k;
            } else if (k >= 52) {
                // The gain is zero from frame 50, but the decoder's synthesis filter still holds
                // earlier samples, so exact silence is asked for two frames later.
                EXPECT_EQ(energy(&out[at], frameSamples), 0.0) << "frame " << k;
            }
        }
    }
}

TEST_F(LayerRecodeStreams, SilentFramesFromEveryTemplate) {
    for (const char* name : {"a48.mp2", "a44_128.mp2", "a24_64.mp2", "a16_32.mp2", "tl_crc.mp2", "tl_dual.mp2",
                             "tl_mono.mp2", "tl_js.mp2", "gl1_48_384_d.mp1", "gl1_48_384_m.mp1", "gl1_32_256_d.mp1"}) {
        SCOPED_TRACE(name);
        // The template's first frame, a hundred times.
        const std::vector<uint8_t> all = readFixture(name);
        QKZ_MpaFrame head;
        QKZ_MemRdBS hb(all.data(), uint32_t(all.size()));
        ASSERT_GT(head.read(hb), 0);
        std::vector<uint8_t> in;
        // Identical frames laid end to end meet recodeStream's need for a stream without gaps, and
        // any difference in length between the outputs comes from the silent padding alone.
        for (int i = 0; i < 100; ++i) in.insert(in.end(), all.begin(), all.begin() + head.dataLength());
        RecodeOptions o;
        // Padding is decided anew for each frame. In Layer II at 128000 bit/s and 44100 Hz the
        // product 18432000 leaves 42300: the first frame has 417 bytes, the second takes the
        // residue to -42300, gets a padding byte for 418 and carries 1800 on.
        o.silent = true;
        RecodedStream s = recodeStream(in, o);
        ASSERT_EQ(s.frames.size(), 100u);
        const std::string path = dir / (std::string("silent_") + name);
        writeFile(path, s.bytes);
        EXPECT_EQ(complaints(path, s), "");
        const std::vector<float> ff = peerFloats(path);
        // Without this an empty decode would pass the energy check, since the sum over nothing is
        // zero too. The size check on mpg123's output has the same purpose.
        EXPECT_GT(ff.size(), 0u);
        EXPECT_EQ(energy(ff.data(), ff.size()), 0.0);
        const std::string mp = capture("mpg123 -q -e f32 -s " + quoted(path));
        EXPECT_GT(mp.size(), 0u);
        // A float of +0.0 is four zero bytes, so silence means that no other byte turns up.
        EXPECT_EQ(mp.find_first_not_of('\0'), std::string::npos);

        // A protected frame's word covers the header and the zero allocation alone.
        if (head.protectionBit == 0) {
            QKZ_MpaFrame frame;
            QKZ_MemRdBS bs(s.bytes.data(), uint32_t(s.bytes.size()));
            ASSERT_GT(frame.read(bs), 0);
            // A new layer on the frame read back writes its silent side information into a scratch
            // block. computeCRC(true) must then agree with the word parsed from the stream, bytes
            // 4 and 5 behind the header, high byte first.
            auto layer = QKZ_AudioLayer::create(&frame);
            std::vector<uint8_t> block(2000);
            QKZ_MemWtBS w(block.data(), 2000);
            layer->writeSideInfo(w, true);
            EXPECT_EQ(frame.crc, layer->computeCRC(true));
            EXPECT_EQ(frame.crc, uint16_t(s.bytes[4] << 8 | s.bytes[5]));
        }
    }
}

// 192 to 64 kbit/s at 48 kHz moves from table a to c; the reference must still name the
// classes the codes had in table a.
TEST(LayerRecode, SnrReferenceUsesTheTableTheCodesWereReadWith) {
    const std::vector<uint8_t> in = readFixture("an48.mp2");
    QKZ_MpaFrame frame;
    QKZ_MemRdBS bs(in.data(), uint32_t(in.size()));
    ASSERT_GT(frame.read(bs), 0);
    QKZ_AudioLayerII layer(&frame);
    ASSERT_EQ(layer.readSideInfo(bs), 1);
    ASSERT_EQ(layer.readMainData(bs), 1);
    ASSERT_EQ(layer.tableNo, 0);
    double expected[2][32];
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) {
            const int a = layer.allocation[ch][sb];
            // Taken before the rate changes, because writing may replace both the allocation and
            // the table that the class is looked up in.
            expected[ch][sb] = a ? QKZ_AudioLayerII::kSnr[QKZ_AudioLayerII::classOf(0, sb, a)] : 0.0;
        }
    ASSERT_EQ(frame.setBitRate(64000), 64000);
    std::vector<uint8_t> block(2000);
    QKZ_MemWtBS w(block.data(), 2000);
    ASSERT_EQ(layer.writeSideInfo(w, false), 1);
    EXPECT_EQ(layer.tableNo, 2);
    // Exact equality is meant: the reference values are entries of kSnr and should come through
    // without arithmetic.
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) ASSERT_EQ(layer.subbandSnr[ch][sb], expected[ch][sb]) << ch << " " << sb;
}

// A frame with no table or length (the reserved sampling frequency), and one too short for
// even its zero allocation fields (two Layer I channels at 32 kbit/s), are refused with a
// record and nothing written after the header.
TEST(LayerRecode, RefusesFramesItCannotWrite) {
    struct Case {
        const char* name;
        bool reservedFrequency;
        int rate;
    };
    for (const Case& c : {Case{"tl_crc.mp2", true, -1}, Case{"gl1_48_384_d.mp1", false, 32000}}) {
        for (bool silent : {false, true}) {
            SCOPED_TRACE(c.name);
            const std::vector<uint8_t> in = readFixture(c.name);
            QKZ_MpaFrame frame;
            QKZ_MemRdBS bs(in.data(), uint32_t(in.size()));
            ASSERT_GT(frame.read(bs), 0);
            auto layer = QKZ_AudioLayer::create(&frame);
            ASSERT_EQ(layer->readSideInfo(bs), 1);
            ASSERT_EQ(layer->readMainData(bs), 1);
            // Sets both bits of the sampling frequency field, the reserved value 3.
            if (c.reservedFrequency) frame.headerBits |= 0x0C00;
            if (c.rate > 0) {
                ASSERT_EQ(frame.setBitRate(c.rate), c.rate);
            }
            Depth depth;
            // The block is far larger than the short frame, so the refusal has to come from the
            // frame's own length and not from a full writer.
            uint8_t block[600] = {};
            QKZ_MemWtBS w(block, sizeof block);
            EXPECT_EQ(layer->writeSideInfo(w, silent), -1);
            EXPECT_EQ(layer->writeMainData(w, silent), -1);
            w.alignByte();
            EXPECT_EQ(w.bytesWritten(), 0u);
            // Both writes return -1 but only one record is expected: writeMainData must not add
            // its own after writeSideInfo has failed.
            ASSERT_EQ(qkzErrors().size(), depth.errors + 1);
            QKZ_ErrorRecord record;
            // Taking the record off also leaves the stack as the next round expects it.
            qkzErrors().pop(record);
            EXPECT_EQ(record.message, "Broken MPEG.");
            EXPECT_EQ(record.operation, "writeSideInfo");
        }
    }
}

}  // namespace
