// The headers the encoder writes, as ffprobe, ffmpeg's header trace and our own readers see them.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "encoder_support.h"

using namespace vantro::test;
using namespace vantro::test::enc;

namespace {

struct Traced {
    std::vector<std::pair<std::string, int64_t>> fields;  // in stream order
    // Gives an empty list for a name that never occurs, so a loop over the result then checks
    // nothing.
    std::vector<int64_t> all(const std::string& name) const {
        std::vector<int64_t> out;
        for (const auto& f : fields)
            if (f.first == name) out.push_back(f.second);
        return out;
    }
};

// Copies the stream through ffmpeg's trace_headers filter and parses its log. The log goes to
// stderr, hence the 2>&1 in the command.
Traced trace(const std::string& file) {
    const std::string text =
        capture("ffmpeg -nostdin -hide_banner -i " + file + " -c:v copy -bsf:v trace_headers -f null - 2>&1");
    // Lines of the form "[trace_headers @ 0x...] 40  name  0101 = 5".
    Traced out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const size_t close = l.find("] ");
        const size_t eq = l.rfind(" = ");
        // rfind with position 0 matches only at the start of the line, which drops the rest of
        // ffmpeg's output.
        if (l.rfind("[trace_headers", 0) != 0 || close == std::string::npos || eq == std::string::npos) continue;
        std::istringstream parts(l.substr(close + 2, eq - close - 2));
        std::string position, name, bits;
        // A field line has a bit position, a name and its bits before the equals sign; lines with
        // fewer words are passed over.
        if (!(parts >> position >> name >> bits)) continue;
        out.fields.emplace_back(name, std::stoll(l.substr(eq + 3)));
    }
    return out;
}

// Keeps the key=value lines of ffprobe. A repeated key keeps its last value, which is enough for
// files of one stream.
std::map<std::string, std::string> probe(const std::string& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(capture("ffprobe -v error -show_streams " + file));
    for (std::string l; std::getline(in, l);) {
        const size_t eq = l.find('=');
        if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return out;
}

// Counts the byte pattern 00 00 01 code at any offset. Writing the bound as i + 3 < size avoids
// the unsigned wrap that size - 3 would have on a short buffer.
int startCodes(const Bytes& b, int code) {
    int n = 0;
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (!b[i] && !b[i + 1] && b[i + 2] == 1 && b[i + 3] == code) ++n;
    return n;
}

EncodedRun sif(const Config& c, int frames) {
    return encodeAll(rawSource(fixturePath("enc_sif.yuv"), 352, 288, 1, frames), c, false);
}

TEST(EncoderHeaders, CodingOrderGroupsAndPictureFlags) {
    Config c;
    c.bitRate = 3000000;
    const EncodedRun run = sif(c, 30);
    ASSERT_EQ(run.pictureBytes.size(), 30u);
    TempDir dir;
    const std::string file = dir.file("gop.m2v");
    writeBytes(file, withEndCode(run.stream));
    const Traced t = trace(file);

    // Display numbers in coding order: each reference goes before the two B pictures shown ahead
    // of it, as 3 before 1 and 2. At the end only 28 is left to go between 27 and 29.
    const std::vector<int64_t> display = {0,  3,  1,  2,  6,  4,  5,  9,  7,  8,  12, 10, 11, 15, 13,
                                          14, 18, 16, 17, 21, 19, 20, 24, 22, 23, 27, 25, 26, 29, 28};
    std::vector<int64_t> temporal, types;
    for (size_t i = 0; i < display.size(); ++i) {
        // The first displayed picture of the group, from which temporal_reference counts. Groups
        // start at 0, 10 and 22: picture 24 gives (24 - 10) / 12 * 12 + 10 = 22, so its reference
        // is 2.
        const int64_t f0 = display[i] < 10 ? 0 : (display[i] - 10) / 12 * 12 + 10;
        temporal.push_back(display[i] - f0);
        // Coding position 0 stands alone; after it comes a reference, then two B pictures, and so
        // on. Types are 1 for I, 2 for P and 3 for B.
        const bool reference = i == 0 || (i - 1) % 3 == 0;
        types.push_back(!reference ? 3 : (i == 0 || i == 10 || i == 22) ? 1 : 2);
    }
    EXPECT_EQ(t.all("temporal_reference"), temporal);
    EXPECT_EQ(t.all("picture_coding_type"), types);
    EXPECT_EQ(t.all("closed_gop"), (std::vector<int64_t>{1, 0, 0}));
    // Time codes 00:00:00:00, 00:00:00:10 and 00:00:00:22 (the marker bit included).
    EXPECT_EQ(t.all("time_code"), (std::vector<int64_t>{4096, 4096 + 10, 4096 + 22}));
    EXPECT_EQ(startCodes(run.stream, 0xB3), 3);

    // I pictures: q_scale_type and intra_vlc_format 1; P and B: f_codes of ranges 31 and 15.
    const auto qscale = t.all("q_scale_type"), vlc = t.all("intra_vlc_format");
    const auto f00 = t.all("f_code[0][0]"), f10 = t.all("f_code[1][0]");
    ASSERT_EQ(qscale.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(qscale[i], 1);
        EXPECT_EQ(vlc[i], types[i] == 1 ? 1 : 0);
        // An f_code of 3 spans -64 to 63 half samples, enough for a range of 31; 2 spans -32 to
        // 31, enough for 15. The value 15 marks a direction the picture does not use.
        EXPECT_EQ(f00[i], types[i] == 1 ? 15 : types[i] == 2 ? 3 : 2) << i;
        EXPECT_EQ(f10[i], types[i] == 3 ? 2 : 15) << i;
    }
    for (int64_t v : t.all("top_field_first")) EXPECT_EQ(v, 1);
    for (int64_t v : t.all("chroma_420_type")) EXPECT_EQ(v, 0);  // progressive_frame is 0
    const auto rate = t.all("bit_rate_value");
    ASSERT_FALSE(rate.empty());
    // The header counts in units of 400 bits a second: 3000000 / 400 = 7500.
    EXPECT_EQ(rate[0], 7500);
    // In units of 16384 bits: 112 * 16384 = 1835008 bits.
    EXPECT_EQ(t.all("vbv_buffer_size_value")[0], 112);

    const auto p = probe(file);
    EXPECT_EQ(p.at("codec_name"), "mpeg2video");
    EXPECT_EQ(p.at("profile"), "Main");
    EXPECT_EQ(p.at("level"), "8");
    EXPECT_EQ(p.at("width"), "352");
    EXPECT_EQ(p.at("height"), "288");
    EXPECT_EQ(p.at("r_frame_rate"), "25/1");
    EXPECT_EQ(p.at("display_aspect_ratio"), "4:3");
    EXPECT_EQ(p.at("bit_rate"), "3000000");

    // Our readers see the same headers.
    QKZ_MemRdBS bs(run.stream.data(), uint32_t(run.stream.size()));
    int pictures = 0, groups = 0;
    for (;;) {
        const int code = bs.nextStartCode();
        if (code < 0) break;
        if (code == 0xB3) {
            // nextStartCode has already consumed the code byte; it is put back so that read()
            // starts from it. The other two branches do the same.
            bs.ungetByte(code);
            QKZ_Sequence s;
            ASSERT_GT(s.read(bs), 0);
            EXPECT_EQ(s.horizontal_size, 352);
            EXPECT_EQ(s.vertical_size, 288);
            EXPECT_EQ(s.bit_rate, 7500);
            EXPECT_EQ(s.vbv_buffer_size, 112);
            EXPECT_TRUE(s.mpeg2);
            EXPECT_FALSE(s.progressive_sequence);
            EXPECT_EQ(s.chroma_format, 1);
            // The high digit 4 is Main Profile and the low digit 8 is Main Level, the 8 that
            // ffprobe reports above.
            EXPECT_EQ(s.profile_and_level_indication, 0x48);
            EXPECT_EQ(s.display_horizontal_size, 352);
        } else if (code == 0xB8) {
            bs.ungetByte(code);
            QKZ_GOP g;
            ASSERT_GT(g.read(bs), 0);
            EXPECT_EQ(g.closed_gop, groups == 0);
            ++groups;
        } else if (code == 0x00) {
            bs.ungetByte(code);
            QKZ_Picture pic;
            ASSERT_GT(pic.read(bs), 0);
            // The expected lists are in coding order, as is the stream, so the running picture
            // count indexes them directly.
            EXPECT_EQ(pic.temporal_reference, temporal[size_t(pictures)]);
            EXPECT_EQ(pic.picture_coding_type, types[size_t(pictures)]);
            EXPECT_EQ(pic.hasFlag(QKZ_Picture::kTopFieldFirst), true);
            ++pictures;
        }
    }
    // The checks inside the loop pass if no header is found; these totals make sure that all of
    // them were met.
    EXPECT_EQ(pictures, 30);
    EXPECT_EQ(groups, 3);
}

TEST(EncoderHeaders, SequenceHeaderRepetitionAndMpeg1) {
    Config once;
    once.repeatSequenceHeader = false;
    // The same 30 pictures as above, whose three groups would otherwise bring three sequence
    // headers.
    EXPECT_EQ(startCodes(sif(once, 30).stream, 0xB3), 1);

    Config mpeg1;
    mpeg1.format = 1;
    mpeg1.bitRate = 1150000;
    mpeg1.M = 1;
    const EncodedRun run = sif(mpeg1, 13);
    TempDir dir;
    const std::string file = dir.file("m1.m1v");
    writeBytes(file, withEndCode(run.stream));
    // ffmpeg's header trace does not take MPEG-1: our reader tells the types and f_codes.
    std::vector<int> types;
    QKZ_MemRdBS bs(run.stream.data(), uint32_t(run.stream.size()));
    for (int code; (code = bs.nextStartCode()) >= 0;) {
        EXPECT_NE(code, 0xB5);  // no extensions in MPEG-1
        if (code != 0x00) continue;
        bs.ungetByte(code);
        QKZ_Picture pic;
        ASSERT_GT(pic.read(bs), 0);
        types.push_back(pic.picture_coding_type);
        if (pic.picture_coding_type == 2) {
            // The same code as for the P pictures of the MPEG-2 run, but MPEG-1 holds it in the
            // picture header itself.
            EXPECT_EQ(pic.forward_f_code, 3);
        }
    }
    EXPECT_EQ(types, (std::vector<int>{1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}));
    const auto p = probe(file);
    EXPECT_EQ(p.at("codec_name"), "mpeg1video");
    EXPECT_EQ(p.at("bit_rate"), "1150000");
}

TEST(EncoderHeaders, Profile422AtMainLevel) {
    Config c;
    c.bitRate = 15000000;
    c.N = c.M = 1;
    c.chroma = 2;
    const EncodedRun run = encodeAll(rawSource(fixturePath("enc_422.yuv"), 720, 576, 2, 3), c, false);
    TempDir dir;
    const std::string file = dir.file("422.m2v");
    writeBytes(file, withEndCode(run.stream));
    const auto p = probe(file);
    EXPECT_EQ(p.at("profile"), "4:2:2");
    EXPECT_EQ(p.at("pix_fmt"), "yuv422p");
    EXPECT_EQ(p.at("level"), "5");  // Main Level within the 4:2:2 escape 0x85
    const Traced t = trace(file);
    // The flag may be 1 only in 4:2:0 streams, so 4:2:2 requires 0.
    for (int64_t v : t.all("chroma_420_type")) EXPECT_EQ(v, 0);
}

}  // namespace
