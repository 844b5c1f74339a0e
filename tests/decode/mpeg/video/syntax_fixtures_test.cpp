// The video syntax elements on streams made by ffmpeg and mpeg2enc: every header read and
// written back byte for byte, the values against ffprobe, the text form, and hostile bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/UserData.h"
#include "decode/mpeg/video/VidInfo.h"
#include "support/Fixtures.h"
#include "syntax_test_support.h"

using namespace syntax_test;
using vantro::test::readFixture;
using vantro::test::readFixtureLines;

namespace {

// Each name is both the file passed to readFixture and, with its extension cut off, the suffix of
// a test name, so two entries that differ only in extension would clash.
const char* const kStreams[] = {"vs_pal_il.m2v",  "vs_ntsc422.m2v",  "vs_m1.m1v", "vs_matrix.m2v",
                                "vs_r12.m2v",     "vs_mpeg2enc.m2v", "v_pal.m2v", "v_ntsc_df.m2v"};

// Cuts at the last dot, so "vs_m1.m1v" gives "vs_m1". A name without a dot comes back whole,
// because substr accepts npos as a length.
std::string baseName(const std::string& name) { return name.substr(0, name.rfind('.')); }

// One header of a stream as the independent scan sees it: from its start code up to the next
// start code that is not one of its own extensions (or user data, for a picture).
struct Element {
    // The value byte of the start code: 0xB3 for a sequence, 0xB8 for a GOP, 0x00 for a picture.
    int code;
    // Offset of the first byte of the 00 00 01 prefix, so the value byte sits at begin + 3.
    size_t begin;
    // One past the last byte: the prefix of the next start code that does not belong to this
    // header, or the size of the data for the last one.
    size_t end;
};

// Walks the scanned start codes and joins each header with the codes it owns. For the codes B3 B5
// B5 B8 00 B5 B2 01 it returns three elements: B3 up to B8, B8 up to 00, and 00 up to the slice
// 01. User data after a sequence or GOP header ends that element.
std::vector<Element> headersOf(const Bytes& data) {
    const std::vector<StartCode> codes = scanStartCodes(data);
    std::vector<Element> out;
    for (size_t i = 0; i < codes.size(); ++i) {
        const int code = codes[i].code;
        // Slices are dropped here, and so are the extensions and user data already absorbed by an
        // earlier header, which is why i need not jump ahead to j.
        if (code != 0xB3 && code != 0xB8 && code != 0x00) continue;
        size_t j = i + 1;
        while (j < codes.size() &&
               ((code == 0xB3 && codes[j].code == 0xB5) ||
                (code == 0x00 && (codes[j].code == 0xB5 || codes[j].code == 0xB2))))
            ++j;
        out.push_back({code, codes[i].pos, j < codes.size() ? codes[j].pos : data.size()});
    }
    return out;
}

// The bytes a picture header is expected to write: the source's, with chroma_420_type set by
// the rule (progressive_frame in a 4:2:0 sequence) in its coding extension.
Bytes expectedPictureBytes(const Bytes& source, const QKZ_Sequence* seq) {
    Bytes out = source;
    // The bound keeps e[4], which is out[i + 8], inside the buffer. A picture without a coding
    // extension, as in MPEG-1, never matches and is returned unchanged.
    for (size_t i = 0; i + 8 < out.size(); ++i) {
        if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && out[i + 3] == 0xB5 && (out[i + 4] >> 4) == 8) {
            uint8_t* e = &out[i + 4];
            const bool progressiveFrame = (e[4] & 0x80) != 0;
            const bool c420 = progressiveFrame && seq && seq->chroma_format == 1;
            // Only the lowest bit changes: 0x80 becomes 0x81 for a progressive frame in a 4:2:0
            // sequence, and 0x81 becomes 0x80 otherwise. A null seq counts as not 4:2:0.
            e[3] = static_cast<uint8_t>((e[3] & ~1) | (c420 ? 1 : 0));
            break;
        }
    }
    return out;
}

class StreamTest : public ::testing::TestWithParam<const char*> {};

// Compares the readers with headersOf, which finds the boundaries without them. Each header is
// read from its value byte, written out again and matched as hex against its source bytes.
TEST_P(StreamTest, EveryHeaderReadsAndWritesItsOwnBytes) {
    const Bytes data = readFixture(GetParam());
    const std::vector<Element> headers = headersOf(data);
    // The second pass repeats everything through ChunkRdBS, so a header split across windows must
    // give the same result as one read from contiguous memory.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "one window" : "small windows");
        std::unique_ptr<QKZ_RdBS> bs;
        if (pass == 0)
            bs = std::make_unique<QKZ_MemRdBS>(data.data(), static_cast<uint32_t>(data.size()));
        else
            bs = std::make_unique<ChunkRdBS>(data, 11, 700);
        // Holds the latest sequence header, which later pictures need for their chroma format. It
        // is declared inside the pass so that nothing carries over from the first pass to the
        // second.
        QKZ_Sequence seq;
        int counts[3] = {};
        int rewritten = 0;
        for (const Element& h : headers) {
            SCOPED_TRACE(testing::Message() << "start code " << std::hex << h.code << " at " << std::dec << h.begin);
            // Readers expect to stand on the value byte, just after the 00 00 01 prefix.
            bs->seek(static_cast<int64_t>(h.begin + 3));
            const Bytes source(data.begin() + static_cast<long>(h.begin), data.begin() + static_cast<long>(h.end));
            std::unique_ptr<QKZ_Layer> element;
            // A second, non-owning view of the object held by element, and null for the other
            // header kinds.
            QKZ_Picture* picture = nullptr;
            if (h.code == 0xB3) {
                element = std::make_unique<QKZ_Sequence>();
                ++counts[0];
            } else if (h.code == 0xB8) {
                element = std::make_unique<QKZ_GOP>();
                ++counts[1];
            } else {
                picture = new QKZ_Picture();
                element.reset(picture);
                ++counts[2];
            }
            // read counts from the value byte, so the three prefix bytes are left out: a header
            // spanning offsets 100 to 112 must return 9.
            ASSERT_EQ(element->read(*bs), static_cast<int>(h.end - h.begin - 3));
            // The start code that ended the header was put back for the caller.
            if (h.end < data.size()) {
                ASSERT_EQ(bs->nextStartCode(), data[h.end + 3]);
            }
            Bytes expected = source;
            if (picture) {
                // The sequence must be attached before writing, because chroma_420_type in the
                // output depends on its chroma format. It points at seq, which outlives the
                // element.
                picture->sequence = &seq;
                expected = expectedPictureBytes(source, &seq);
                rewritten += expected != source;
            }
            int n = 0;
            ASSERT_EQ(toHex(written(*element, &n)), toHex(expected));
            // Unlike the count from read, the written count includes the start code prefix, so it
            // equals the full source size.
            EXPECT_EQ(n, static_cast<int>(source.size()));
            // The cast holds because a 0xB3 header was created as a QKZ_Sequence above. The copy
            // is needed since element is destroyed at the end of this iteration.
            if (h.code == 0xB3) seq = *static_cast<QKZ_Sequence*>(element.get());
        }
        // Without these minimums, a scan that found no headers would let the loop pass without
        // checking anything.
        EXPECT_GT(counts[0], 0);
        EXPECT_GT(counts[1], 0);
        EXPECT_GT(counts[2], 10);
        if (pass == 0) RecordProperty("chroma_420_type_rewrites", rewritten);
    }
}

// The text form is the hex of the written bytes, start code included. Each header is serialized,
// parsed into a fresh object and written again, and the hex of that must equal the text.
TEST_P(StreamTest, TextFormRebuildsEveryHeader) {
    const Bytes data = readFixture(GetParam());
    QKZ_MemRdBS bs(data.data(), static_cast<uint32_t>(data.size()));
    QKZ_Sequence seq;
    for (const Element& h : headersOf(data)) {
        bs.seek(static_cast<int64_t>(h.begin + 3));
        std::string text;
        std::string again;
        if (h.code == 0xB3) {
            QKZ_Sequence s;
            s.read(bs);
            s.serialize(text);
            QKZ_Sequence back;
            ASSERT_GE(back.deserialize(text), 0);
            EXPECT_TRUE(back == s);
            EXPECT_EQ(back.stuffingCount, s.stuffingCount);
            again = toHex(written(back));
            // Kept for the pictures that follow, whose written form depends on their sequence.
            seq = s;
        } else if (h.code == 0xB8) {
            QKZ_GOP g;
            g.read(bs);
            g.serialize(text);
            QKZ_GOP back;
            ASSERT_GE(back.deserialize(text), 0);
            EXPECT_EQ(back.timeCode, g.timeCode);
            EXPECT_EQ(back.closed_gop, g.closed_gop);
            EXPECT_EQ(back.broken_link, g.broken_link);
            again = toHex(written(back));
        } else {
            QKZ_Picture p;
            p.read(bs);
            p.sequence = &seq;
            p.serialize(text);
            QKZ_Picture back;
            ASSERT_GE(back.deserialize(text), 0);
            // The text does not carry the sequence pointer, so it has to be attached again before
            // back is written, or chroma_420_type could differ from the text.
            back.sequence = &seq;
            EXPECT_EQ(back.temporal_reference, p.temporal_reference);
            EXPECT_EQ(back.picture_coding_type, p.picture_coding_type);
            EXPECT_EQ(back.f_codes, p.f_codes);
            again = toHex(written(back));
        }
        // Two empty strings would compare equal below, so an empty text is ruled out first.
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(again, text) << "start code " << std::hex << h.code << " at " << std::dec << h.begin;
    }
}

// The extension is removed because a test name may hold only letters, digits and underscores, not
// a dot.
INSTANTIATE_TEST_SUITE_P(Fixtures, StreamTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<const char*>& info) { return baseName(info.param); });

// ---------------------------------------------------------------------------------------------
// Values against ffprobe

std::map<std::string, std::string> probeFacts(const std::string& stream) {
    std::map<std::string, std::string> facts;
    for (const std::string& line : readFixtureLines(baseName(stream) + ".streams.txt")) {
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // ignored, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

// Turns "30000/1001" into about 29.97 and "16:9" into about 1.778 when given the matching
// separator. Text without the separator is read as a plain number.
double ratio(const std::string& text, char sep) {
    const size_t at = text.find(sep);
    if (at == std::string::npos) return std::atof(text.c_str());
    return std::atof(text.substr(0, at).c_str()) / std::atof(text.substr(at + 1).c_str());
}

// ffprobe's names of the colour codes of a sequence display extension.
std::string primariesName(int code) {
    static const std::map<int, std::string> names = {{1, "bt709"},   {2, "unknown"},   {4, "bt470m"},
                                                     {5, "bt470bg"}, {6, "smpte170m"}, {7, "smpte240m"}};
    // A code outside the table yields "?", which makes the comparison with ffprobe's name fail
    // instead of passing unnoticed.
    auto it = names.find(code);
    return it == names.end() ? "?" : it->second;
}
std::string transferName(int code) {
    static const std::map<int, std::string> names = {{1, "bt709"},   {2, "unknown"},   {4, "bt470m"},
                                                     {5, "bt470bg"}, {6, "smpte170m"}, {7, "smpte240m"}};
    auto it = names.find(code);
    return it == names.end() ? "?" : it->second;
}
std::string matrixName(int code) {
    // Differs from the two tables above at code 4, which is "fcc" here and "bt470m" there.
    static const std::map<int, std::string> names = {{1, "bt709"},   {2, "unknown"},   {4, "fcc"},
                                                     {5, "bt470bg"}, {6, "smpte170m"}, {7, "smpte240m"}};
    auto it = names.find(code);
    return it == names.end() ? "?" : it->second;
}

// Each stream listed here needs two more fixtures under its base name, .streams.txt and
// .gop_tc.txt. That is why this list is separate from kStreams and shorter.
const char* const kProbedStreams[] = {"vs_pal_il.m2v", "vs_ntsc422.m2v", "vs_m1.m1v",
                                      "vs_matrix.m2v", "vs_r12.m2v",     "vs_mpeg2enc.m2v"};

class ProbeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProbeTest, SequenceAndGOPHeadersAgreeWithFfprobe) {
    const std::string name = GetParam();
    const Bytes data = readFixture(name);
    auto facts = probeFacts(name);
    QKZ_MemRdBS bs(data.data(), static_cast<uint32_t>(data.size()));
    QKZ_Sequence s;
    std::vector<std::string> timeCodes;
    for (const Element& h : headersOf(data)) {
        bs.seek(static_cast<int64_t>(h.begin + 3));
        // Only the first sequence header is read: once s is valid, repeats are skipped, while the
        // time code of every GOP is collected.
        if (h.code == 0xB3 && !s.valid) s.read(bs);
        if (h.code == 0xB8) {
            QKZ_GOP g;
            g.read(bs);
            timeCodes.push_back(g.timeCode.toString());
        }
    }
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(std::to_string(s.horizontal_size), facts["width"]);
    EXPECT_EQ(std::to_string(s.vertical_size), facts["height"]);
    EXPECT_NEAR(s.getFrameRate(), ratio(facts["r_frame_rate"], '/'), 1e-4);
    if (facts["bit_rate"] != "N/A") {
        // The header stores the rate in units of 400 bits per second, so 20000 means 8000000. The
        // product is widened first because a large field value times 400 would not fit in an int.
        EXPECT_EQ(std::to_string(static_cast<long long>(s.bit_rate) * 400), facts["bit_rate"]);
    }
    // Any other field order that ffprobe reports is left unchecked.
    const std::string order = facts["field_order"];
    if (order == "progressive") {
        EXPECT_TRUE(s.isProgressive());
    } else if (order == "tt" || order == "bb") {
        EXPECT_FALSE(s.isProgressive());
    }
    EXPECT_EQ(s.chroma_format == 2 ? "yuv422p" : s.chroma_format == 1 ? "yuv420p" : "?", facts["pix_fmt"]);
    // The colour codes count only when the display extension is present and carries a colour
    // description. Otherwise ffprobe is expected to say "unknown" for all three.
    const bool colour = s.hasDisplayExtension && s.colour_description;
    EXPECT_EQ(colour ? primariesName(s.colour_primaries) : "unknown", facts["color_primaries"]);
    EXPECT_EQ(colour ? transferName(s.transfer_characteristics) : "unknown", facts["color_transfer"]);
    EXPECT_EQ(colour ? matrixName(s.matrix_coefficients) : "unknown", facts["color_space"]);
    const int w = computeDisplayWidth(s.horizontal_size, s.vertical_size, s.aspect_ratio_information, s.mpeg2, 1.0f);
    const int ht = computeDisplayHeight(s.horizontal_size, s.vertical_size, s.aspect_ratio_information, s.mpeg2, 1.0f);
    // The sizes are whole pixels, so the ratio can be slightly off and gets a tolerance. The cast
    // avoids integer division, which would turn 1024 / 576 into 1.
    EXPECT_NEAR(static_cast<double>(w) / ht, ratio(facts["display_aspect_ratio"], ':'), 0.01);

    // Comparing whole lists checks the number and order of the GOP headers as well as each time
    // code.
    EXPECT_EQ(timeCodes, readFixtureLines(baseName(name) + ".gop_tc.txt"));

    QKZ_VidInfo info;
    info.setFromSequence(s);
    // The expected result for a stream that was read properly is 0, so this must not be taken as a
    // true/false answer.
    EXPECT_EQ(info.isValid(), 0);
    EXPECT_TRUE(info.sameFormat(info));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProbeTest, ::testing::ValuesIn(kProbedStreams),
                         [](const ::testing::TestParamInfo<const char*>& info) { return baseName(info.param); });

// A plain TEST that runs once, for facts that hold for one named stream and would not fit the
// parameterised checks.
TEST(ProbeTest, ParticularStreams) {
    auto firstSequence = [](const std::string& name) {
        const Bytes data = readFixture(name);
        QKZ_MemRdBS bs(data.data(), static_cast<uint32_t>(data.size()));
        // These streams open with a sequence header at offset 0, so skipping the prefix puts the
        // reader on its value byte.
        bs.skipBytes(3);
        QKZ_Sequence s;
        s.read(bs);
        return s;
    };
    // 12 frames per second: code 2 (24) halved by the extension.
    const QKZ_Sequence r12 = firstSequence("vs_r12.m2v");
    EXPECT_EQ(r12.frame_rate_code, 2);
    // The extension scales the rate by (n + 1) / (d + 1), here 24 * 1 / 2 = 12.
    EXPECT_EQ(r12.frame_rate_extension_n, 0);
    EXPECT_EQ(r12.frame_rate_extension_d, 1);

    // Both matrices, the extension and colour: 162 bytes, 324 characters of text.
    QKZ_Sequence m = firstSequence("vs_matrix.m2v");
    EXPECT_TRUE(m.load_intra_quantiser_matrix);
    EXPECT_TRUE(m.load_non_intra_quantiser_matrix);
    // The sum is 140 for the header (4 start code, 8 fixed fields, 64 for each matrix), 10 for the
    // sequence extension and 12 for the display extension with colour.
    EXPECT_EQ(m.writtenSize(), 162);
    std::string text;
    m.serialize(text);
    EXPECT_EQ(text.size(), 324u);

    QKZ_VidInfo info;
    info.setFromSequence(firstSequence("vs_pal_il.m2v"));
    std::string line;
    info.describe(line);
    // rfind with position 0 can match only at the start, so this is a prefix test and the text
    // after "vid_fmt=" is left open.
    EXPECT_EQ(line.rfind("MPEG-2; 720*576; asp_ratio=9/16; 25.00 fps; 8000000 bps; interlaced; 4:2:0; vid_fmt=", 0),
              0u)
        << line;
    QKZ_VidInfo ntsc;
    ntsc.setFromSequence(firstSequence("vs_ntsc422.m2v"));
    std::string a, b;
    // The five differences are the five items in each string: size, aspect ratio, frame rate, scan
    // type and chroma format.
    EXPECT_EQ(diffVidInfo(info, ntsc, a, b, false, true, false), 5);
    EXPECT_EQ(a, "720*576; asp_ratio=9/16; 25.00 fps; interlaced; 4:2:0");
    EXPECT_EQ(b, "352*240; asp_ratio=3/4; 29.97 fps; progressive; 4:2:2");
}

// ---------------------------------------------------------------------------------------------
// Hostile bytes

// Mutated header regions through every reader of this layer, read and written again: no
// crash, no hang, results within the bytes given. A fixed seed keeps failures reproducible.
TEST(HostileInputTest, MutatedHeadersReadAndWriteSafely) {
    std::vector<Bytes> streams;
    // Runs parallel to streams: starts[k] holds the start codes of streams[k], so one index must
    // select from both.
    std::vector<std::vector<StartCode>> starts;
    for (const char* name : {"vs_pal_il.m2v", "vs_matrix.m2v", "vs_mpeg2enc.m2v", "vs_m1.m1v"}) {
        streams.push_back(readFixture(name));
        starts.push_back(scanStartCodes(streams.back()));
        // The loop below takes a random number modulo this size, which must not be zero.
        ASSERT_FALSE(starts.back().empty());
    }
    // Every choice comes from this one generator, so adding, removing or reordering a call to
    // rng() changes all the cases after it.
    std::mt19937 rng(20240611);
    for (int runs = 0; runs < 1000; ++runs) {
        const size_t which = rng() % streams.size();
        const Bytes& data = streams[which];
        const StartCode& at = starts[which][rng() % starts[which].size()];
        const size_t length = 1 + rng() % 400;
        // The piece starts at the value byte, where the readers expect to stand, and is clamped to
        // the end of the stream. Position 1000 with length 50 takes offsets 1003 to 1052.
        Bytes piece(data.begin() + static_cast<long>(at.pos + 3),
                    data.begin() + static_cast<long>(std::min(data.size(), at.pos + 3 + length)));
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The index is drawn again for each edit because the size may have grown. No edit
            // shortens the piece, so it cannot become empty here.
            const size_t i = rng() % piece.size();
            switch (rng() % 4) {
                case 0: piece[i] = static_cast<uint8_t>(rng()); break;
                case 1: piece[i] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 2:  // a start code in the middle of things
                    for (uint8_t b : {0, 0, 1}) piece.insert(piece.begin() + static_cast<long>(i), b);
                    break;
                default: piece[i] = 0; break;
            }
        }
        // The value byte decides nothing here: every element reads every piece.
        for (int kind = 0; kind < 4; ++kind) {
            for (int reader = 0; reader < 2; ++reader) {
                std::unique_ptr<QKZ_RdBS> bs;
                if (reader == 0)
                    bs = std::make_unique<QKZ_MemRdBS>(piece.data(), static_cast<uint32_t>(piece.size()));
                else
                    bs = std::make_unique<ChunkRdBS>(piece, static_cast<uint32_t>(runs), 5);
                int n = 0;
                std::string text;
                Bytes out;
                if (kind == 0) {
                    QKZ_Sequence s;
                    n = s.read(*bs);
                    out = written(s);
                    // The size announced by writtenSize must match the bytes produced even when
                    // the fields came from damaged input.
                    EXPECT_EQ(out.size(), static_cast<size_t>(s.writtenSize()));
                    s.serialize(text);
                } else if (kind == 1) {
                    QKZ_GOP g;
                    n = g.read(*bs);
                    out = written(g);
                    g.serialize(text);
                } else if (kind == 2) {
                    QKZ_Picture p;
                    n = p.read(*bs);
                    // No sequence is attached to this picture, so it is written without the one
                    // that the stream tests supply.
                    out = written(p);
                    EXPECT_EQ(out.size(), static_cast<size_t>(p.writtenSize()));
                    p.serialize(text);
                    QKZ_Picture back;
                    // Whatever serialize produces from a damaged picture must still be accepted by
                    // deserialize.
                    EXPECT_GE(back.deserialize(text), 0);
                } else {
                    // User data is only read here; the other three kinds are also written and
                    // serialized.
                    QKZ_UserData u;
                    n = u.read(*bs);
                }
                ASSERT_GE(n, 0);
                // A reader may not claim more bytes than the piece holds, whichever bit stream
                // class supplied them.
                ASSERT_LE(n, static_cast<int>(piece.size()));
            }
        }
        // Arbitrary text for deserialize.
        std::string junk(rng() % 64, ' ');
        // The set has 24 characters, matching the modulus. Digits found in start codes appear more
        // than once, and x and z are there because they are not hex.
        for (char& c : junk) c = "0123456789ABCDEF01B3B8xz"[rng() % 24];
        // About half of the strings get a sequence or picture start code in front, so that parsing
        // can get beyond the start code before it meets the junk.
        if (rng() % 2) junk = "000001" + std::string(rng() % 2 ? "B3" : "00") + junk;
        ErrorsSince errors;
        QKZ_Sequence s;
        QKZ_GOP g;
        QKZ_Picture p;
        // The results are not checked, since junk may or may not parse; the calls only have to
        // return.
        s.deserialize(junk);
        g.deserialize(junk);
        p.deserialize(junk);
    }
}

}  // namespace
