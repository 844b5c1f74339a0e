// Edge cases of the video syntax elements on hand-made bytes: sequence, GOP and picture headers,
// user data, their text form, and the video-parameter record.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/mpeg/video/GOP.h"
#include "decode/mpeg/video/Picture.h"
#include "decode/mpeg/video/Sequence.h"
#include "decode/mpeg/video/UserData.h"
#include "decode/mpeg/video/VidInfo.h"
#include "syntax_test_support.h"

using namespace syntax_test;

namespace {

// MPEG-1 352x288 header, aspect 1, frame_rate_code 3, bit_rate 0x3FFFF, vbv 20, no matrices.
const char* const kSeqHeader = "B3 160120 13 FFFFE0A0";
// Sequence extension: main profile at main level, progressive, 4:2:0, no size or rate extension.
const char* const kSeqExt = "000001 B5 148A 0001 0000";
// Coding extension of a progressive frame picture, f_codes all 15, chroma_420_type 1.
const char* const kCodingExt = "000001 B5 8FFFF34180";

// Gives pictures a parent sequence that differs only in its chroma format; the other fields keep
// their defaults. The caller owns the result and must keep it alive while a picture points to it.
QKZ_Sequence sequenceWithChroma(int chroma) {
    QKZ_Sequence s;
    s.valid = true;
    s.mpeg2 = true;
    s.chroma_format = chroma;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing bytes: one table for the three headers.

enum class Kind { Sequence, GOP, Picture };

// One row of the byte table. Spaces and bars in the hex strings only group the digits. Input
// starts at the start-code value byte, where read expects to begin, while output includes the
// 000001 prefix that write adds.
struct ByteCase {
    const char* name;
    Kind kind;
    const char* input;   // from the start-code value byte on
    // Bytes consumed from the value byte up to the next prefix, stuffing included. B8 plus four
    // header bytes gives 5, and two stuffing bytes make it 7.
    int readResult;
    int nextCode;        // start code found after read (-1: end of data)
    int chroma;          // picture's sequence chroma_format, 0 for none
    const char* output;  // what write gives, nullptr to skip
    // Bytes written, prefix included, so a header that loses nothing writes 3 more than it read: 5
    // becomes 8. Rows whose extensions shrink to zero bytes break this relation, such as 16 read
    // and 14 written.
    int writeResult;
};

// Bytes that are not understood come back as zeros, not as read. For sequence extensions the start
// code and the first payload byte are dropped and the rest is zeroed: 512345 returns as two zero
// bytes, 1FFFFFFFFF as four. Pictures behave differently: they keep unknown extensions and user
// data whole, and zero only stray bytes outside a block.
const ByteCase kByteCases[] = {
    {"GOP followed directly by a picture", Kind::GOP, "B8 00080040 | 000001 00", 5, 0x00, 0,
     "000001B8 00080040", 8},
    {"GOP with two zero bytes of stuffing", Kind::GOP, "B8 00080000 0000 | 000001 00", 7, 0x00, 0,
     "000001B8 00080000 0000", 10},
    {"GOP marker bit forced", Kind::GOP, "B8 00000000 | 000001 00", 5, 0x00, 0, "000001B8 00080000", 8},
    {"GOP stray bytes become zero bytes", Kind::GOP, "B8 00080000 1234 | 000001 00", 7, 0x00, 0,
     "000001B8 00080000 0000", 10},
    {"GOP cut short by the end of data", Kind::GOP, "B8 0008", 3, -1, 0, nullptr, 0},
    {"GOP at the end of data counts the rest as stuffing", Kind::GOP, "B8 00080000 0000", 7, -1, 0,
     "000001B8 00080000 0000", 10},

    {"MPEG-1 sequence header", Kind::Sequence, "B3 160120 13 FFFFE0A0 | 000001 B8", 9, 0xB8, 0,
     "000001B3 160120 13 FFFFE0A0", 12},
    {"MPEG-2 sequence header with its extension", Kind::Sequence,
     "B3 160120 13 FFFFE0A0 | 000001 B5 148A 0001 0000 | 000001 B8", 19, 0xB8, 0,
     "000001B3 160120 13 FFFFE0A0 000001B5 148A00010000", 22},
    {"unparsed sequence extension becomes zero bytes", Kind::Sequence,
     "B3 160120 13 FFFFE0A0 | 000001 B5 512345 | 000001 B8", 16, 0xB8, 0, "000001B3 160120 13 FFFFE0A0 0000", 14},
    {"a repeated sequence extension is passed over", Kind::Sequence,
     "B3 160120 13 FFFFE0A0 | 000001 B5 148A 0001 0000 | 000001 B5 1FFFFFFFFF | 000001 B8", 28, 0xB8, 0,
     "000001B3 160120 13 FFFFE0A0 000001B5 148A00010000 00000000", 26},
    {"sequence header cut short by the end of data", Kind::Sequence, "B3 1601", 3, -1, 0, nullptr, 0},

    {"MPEG-1 I picture followed by a slice", Kind::Picture, "00 000FFFF8 | 000001 01", 5, 0x01, 0,
     "000001 00 000FFFF8", 8},
    {"MPEG-2 I picture in a 4:2:0 sequence", Kind::Picture, "00 000FFFF8 | 000001 B5 8FFFF34180 | 000001 01", 14,
     0x01, 1, "000001 00 000FFFF8 000001B5 8FFFF34180", 17},
    {"MPEG-2 P picture in a 4:2:2 sequence loses chroma_420_type", Kind::Picture,
     "00 0057FFFB80 | 000001 B5 811FF34180 | 000001 01", 15, 0x01, 2, "000001 00 0057FFFB80 000001B5 811FF34080",
     18},
    {"progressive frame without a sequence writes chroma_420_type 0", Kind::Picture,
     "00 000FFFF8 | 000001 B5 8FFFF34180 | 000001 01", 14, 0x01, 0, "000001 00 000FFFF8 000001B5 8FFFF34080",
     17},
    {"two user-data blocks: both counted, both kept", Kind::Picture,
     "00 000FFFF8 | 000001 B2 4142 | 000001 B2 43 | 000001 01", 16, 0x01, 0,
     "000001 00 000FFFF8 000001B2 4142 000001B2 43", 19},
    {"zero stuffing before the coding extension stays in place", Kind::Picture,
     "00 000FFFF8 00 | 000001 B5 8FFFF34180 | 000001 01", 15, 0x01, 1,
     "000001 00 000FFFF8 00 000001B5 8FFFF34180", 18},
    {"other extensions are kept as read", Kind::Picture,
     "00 000FFFF8 | 000001 B5 8FFFF34180 | 000001 B5 7123456780 | 000001 B5 3800 | 000001 01", 29, 0x01, 1,
     "000001 00 000FFFF8 000001B5 8FFFF34180 000001B5 7123456780 000001B5 3800", 32},
    {"stray byte after the header becomes a zero byte", Kind::Picture, "00 000FFFF8 12 | 000001 01", 6, 0x01, 0,
     "000001 00 000FFFF8 00", 9},
    {"picture header at the end of data", Kind::Picture, "00 000FFFF8", 5, -1, 0, "000001 00 000FFFF8", 8},
};

class ByteCaseTest : public ::testing::TestWithParam<ByteCase> {};

// Reads a row's bytes, checks where the stream was left, then writes the element back. One element
// serves both passes, so blocks or stuffing left over from the first read would show as extra
// bytes in the second output.
TEST_P(ByteCaseTest, ReadsAndWritesTheExpectedBytes) {
    const ByteCase& c = GetParam();
    const Bytes input = hex(c.input);
    const QKZ_Sequence seq = sequenceWithChroma(c.chroma);
    std::unique_ptr<QKZ_Layer> element;
    // Second, non-owning view of the element, needed because only pictures have a sequence to
    // attach. It stays null for the other kinds, and line-up with element's lifetime keeps it
    // usable through the loop.
    QKZ_Picture* picture = nullptr;
    switch (c.kind) {
        case Kind::Sequence: element = std::make_unique<QKZ_Sequence>(); break;
        case Kind::GOP: element = std::make_unique<QKZ_GOP>(); break;
        case Kind::Picture:
            picture = new QKZ_Picture();
            element.reset(picture);
            break;
    }
    // The same bytes through one window and through windows of a few bytes.
    for (int pass = 0; pass < 2; ++pass) {
        // Windows smaller than a header force fields and start codes to straddle a refill, so both
        // passes must agree for the reader to be independent of buffering.
        SCOPED_TRACE(pass == 0 ? "one window" : "small windows");
        std::unique_ptr<QKZ_RdBS> bs;
        if (pass == 0)
            bs = std::make_unique<QKZ_MemRdBS>(input.data(), static_cast<uint32_t>(input.size()));
        else
            bs = std::make_unique<ChunkRdBS>(input, 7, 3);
        EXPECT_EQ(element->read(*bs), c.readResult);
        // Holds for the truncated rows as well: a header cut off by the end of data is still
        // marked valid, so this flag alone does not prove that all fields were present.
        EXPECT_TRUE(element->valid);
        // Proves that read stops in front of the next prefix and does not swallow it. A reader
        // that consumed one byte too many would miss the code here.
        EXPECT_EQ(bs->nextStartCode(), c.nextCode);
        // Writing depends on this link: chroma_420_type survives only with a 4:2:0 sequence
        // attached. With 4:2:2, or with no sequence, the extension byte 41 is written as 40. Rows
        // with chroma 0 leave the pointer unset.
        if (picture && c.chroma) picture->sequence = &seq;
        if (c.output) {
            int n = 0;
            // The expected text goes through hex and toHex to lose its spaces and bars, so both
            // sides compare in the same form and a failure prints readable hex.
            EXPECT_EQ(toHex(written(*element, &n)), toHex(hex(c.output)));
            EXPECT_EQ(n, c.writeResult);
        }
    }
}

// Test names may hold only letters, digits and underscores, so other characters become
// underscores: "GOP marker bit forced" runs as GOP_marker_bit_forced. Row names must stay distinct
// after this replacement, because GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Headers, ByteCaseTest, ::testing::ValuesIn(kByteCases),
                         [](const ::testing::TestParamInfo<ByteCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---------------------------------------------------------------------------------------------
// Sequence header

TEST(SequenceTest, ReadsTheFieldsOfAnMpeg2Header) {
    // The closing GOP start code gives read something to stop at, and shows that neither header
    // nor extension is followed by stuffing.
    const Bytes input = hex(std::string(kSeqHeader) + kSeqExt + "000001B8");
    QKZ_MemRdBS bs(input.data(), static_cast<uint32_t>(input.size()));
    QKZ_Sequence s;
    s.read(bs);
    // The three bytes 160120 hold two 12-bit sizes: 0x160 is 352 and 0x120 is 288. The next byte,
    // 13, splits into aspect 1 and rate code 3.
    EXPECT_EQ(s.horizontal_size, 352);
    EXPECT_EQ(s.vertical_size, 288);
    EXPECT_EQ(s.aspect_ratio_information, 1);
    EXPECT_EQ(s.frame_rate_code, 3);
    EXPECT_EQ(s.bit_rate, 0x3FFFF);
    EXPECT_EQ(s.vbv_buffer_size, 20);
    EXPECT_TRUE(s.mpeg2);
    // The extension bytes 148A split into identifier 1, profile and level 48, then the bits 1 for
    // progressive and 01 for 4:2:0.
    EXPECT_EQ(s.profile_and_level_indication, 0x48);
    EXPECT_TRUE(s.progressive_sequence);
    EXPECT_EQ(s.chroma_format, 1);
    EXPECT_FALSE(s.hasDisplayExtension);
    EXPECT_EQ(s.stuffingCount, 0);
    EXPECT_EQ(s.getFrameRate(), 25.0);
    // The 18-bit marker is not variable rate once the header is MPEG-2.
    EXPECT_EQ(s.getBitRate(), 0x3FFFF * 400);
}

// Rates are stored in units of 400 bit/s. 15000000 gives 37500, which fits the header's 18 bits;
// 200000000 gives 500000, above 262143, so its upper bits must travel in the sequence extension.
// Reading back 500000 proves both parts are joined again.
TEST(SequenceTest, BitRatesAndTheVariableRateMarker) {
    struct Case {
        int bitsPerSecond;
        bool mpeg2;
    };
    for (const Case c : {Case{15000000, true}, Case{200000000, true}, Case{1150000, false}}) {
        SCOPED_TRACE(c.bitsPerSecond);
        QKZ_Sequence s;
        s.valid = true;
        s.mpeg2 = c.mpeg2;
        s.horizontal_size = 720;
        s.vertical_size = 576;
        // The setter takes units of 400 bit/s, but getBitRate answers in bits per second. Passing
        // the plain rate here would store a value 400 times too large.
        s.setBitRate(c.bitsPerSecond / 400);
        EXPECT_EQ(s.getBitRate(), c.bitsPerSecond);
        const Bytes bytes = written(s);
        QKZ_MemRdBS bs(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Written bytes start with the 000001 prefix, while read expects the value byte first, so
        // the three prefix bytes have to be skipped.
        bs.skipBytes(3);
        QKZ_Sequence back;
        back.read(bs);
        EXPECT_EQ(back.bit_rate, c.bitsPerSecond / 400);
        EXPECT_EQ(toHex(written(back)), toHex(bytes));
    }
    QKZ_Sequence m1;
    // All ones means variable rate, reported as 0, but the width of the marker depends on the
    // flag: 18 bits for MPEG-1, 30 bits for MPEG-2. The same 0x3FFFF therefore turns into an
    // ordinary rate once mpeg2 is set.
    m1.bit_rate = 0x3FFFF;
    EXPECT_EQ(m1.getBitRate(), 0);
    m1.mpeg2 = true;
    EXPECT_EQ(m1.getBitRate(), 0x3FFFF * 400);
    m1.bit_rate = 0x3FFFFFFF;
    EXPECT_EQ(m1.getBitRate(), 0);
}

// A zero rate is not stored as given. The setter logs an error and leaves the variable-rate marker
// that suits the mpeg2 flag, so the flag must be set before the call.
TEST(SequenceTest, ZeroBitRateIsRefusedAndStoresTheMarker) {
    for (bool mpeg2 : {false, true}) {
        // Built anew in the loop so that it sees just the records of this pass; the count of 1
        // below relies on that.
        ErrorsSince errors;
        QKZ_Sequence s;
        s.mpeg2 = mpeg2;
        s.setBitRate(0);
        // An assertion, not an expectation, because the lines below index the first record and
        // must not run on an empty list.
        ASSERT_EQ(errors.records().size(), 1u);
        EXPECT_EQ(errors.records()[0].message, "Can't set Video bitrate to be 0");
        EXPECT_EQ(errors.records()[0].className, "Sequence");
        EXPECT_EQ(errors.records()[0].operation, "setBitRate");
        EXPECT_EQ(s.bit_rate, mpeg2 ? 0x3FFFFFFF : 0x3FFFF);
        EXPECT_EQ(s.getBitRate(), 0);
    }
}

TEST(SequenceTest, FrameRateCodesFromRates) {
    struct Case {
        float rate;
        bool mpeg2;
        int code, n, d;
        double back;
    };
    // The resulting rate is the table rate of the code times (n + 1) / (d + 1). For 12.5 that is
    // 25 × 1 / 2, and for 500 the closest reach is 60 × 4 = 240. Without MPEG-2 rates only the
    // plain table is open: 27.48 lies 2.48 from 25 and about 2.49 from 29.97, so 25 wins.
    const Case cases[] = {
        {29.97f, true, 4, 0, 0, 30000.0 / 1001.0},
        {12.5f, true, 3, 0, 1, 12.5},
        {12.0f, true, 2, 0, 1, 12.0},
        {23.5f, false, 1, 0, 0, 24000.0 / 1001.0},
        {27.48f, false, 3, 0, 0, 25.0},
        {75.0f, false, 8, 0, 0, 60.0},
        {500.0f, true, 8, 3, 0, 240.0},
        {10.0f, false, 1, 0, 0, 24000.0 / 1001.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        QKZ_Sequence s;
        // A leftover value of 2 would triple the resulting rate, so this proves that the setter
        // rewrites the extension field in both modes.
        s.frame_rate_extension_n = 2;  // dropped when not asked for MPEG-2 rates
        s.setFrameRate(c.rate, c.mpeg2);
        EXPECT_EQ(s.frame_rate_code, c.code);
        EXPECT_EQ(s.frame_rate_extension_n, c.n);
        EXPECT_EQ(s.frame_rate_extension_d, c.d);
        EXPECT_NEAR(s.getFrameRate(), c.back, 1e-4);
        // Asking for MPEG-2 rates does not turn the sequence into an MPEG-2 one; the caller has to
        // set that flag. getFrameRate applies the extension fields even while it is off, as the
        // 12.5 row shows.
        EXPECT_FALSE(s.mpeg2);
    }
    QKZ_Sequence bad;
    // Rate code 0 names no rate, so getFrameRate falls back on the picture height: 576 lines give
    // 25 and 480 lines give 29.97.
    bad.frame_rate_code = 0;
    bad.vertical_size = 576;
    EXPECT_EQ(bad.getFrameRate(), 25.0);
    bad.vertical_size = 480;
    // The exact comparison works because the expected value is narrowed to float first. The plain
    // double 30000/1001 would differ in its last digits.
    EXPECT_EQ(bad.getFrameRate(), static_cast<double>(static_cast<float>(30000.0 / 1001.0)));
}

// With no display size set, the writer fills in the coded size, so a reader gets 720 by 576 and
// not zeros.
TEST(SequenceTest, DisplayExtensionWithoutSizesWritesThePictureSize) {
    QKZ_Sequence s;
    s.valid = true;
    s.mpeg2 = true;
    s.horizontal_size = 720;
    s.vertical_size = 576;
    s.hasDisplayExtension = true;
    s.colour_description = false;
    s.video_format = 1;
    const Bytes bytes = written(s);
    // Twelve bytes of header, ten of sequence extension and nine of display extension. Without a
    // colour description the last one is a four-byte start code and five bytes of fields.
    ASSERT_EQ(bytes.size(), 12u + 10u + 9u);
    QKZ_MemRdBS bs(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bs.skipBytes(3);
    QKZ_Sequence back;
    back.read(bs);
    EXPECT_TRUE(back.hasDisplayExtension);
    EXPECT_EQ(back.video_format, 1);
    EXPECT_EQ(back.display_horizontal_size, 720);
    EXPECT_EQ(back.display_vertical_size, 576);
}

// The total is 12 header bytes, 2 × 64 matrix bytes, 10 for the sequence extension and 12 for the
// display extension with its three colour bytes, 162 in all. Any buffer meant for a whole header
// needs at least this much.
TEST(SequenceTest, LargestHeaderWrites162BytesAndSerializesWhole) {
    QKZ_Sequence s;
    s.valid = true;
    s.mpeg2 = true;
    s.horizontal_size = 1920;
    s.vertical_size = 1080;
    s.load_intra_quantiser_matrix = true;
    s.load_non_intra_quantiser_matrix = true;
    for (int i = 0; i < 64; ++i) {
        // Values rise within a matrix and the two matrices start at different numbers, so a
        // swapped matrix, a shifted start or a changed coefficient order cannot pass unnoticed.
        s.intra_quantiser_matrix[i] = static_cast<uint8_t>(8 + i);
        s.non_intra_quantiser_matrix[i] = static_cast<uint8_t>(16 + i);
    }
    s.hasDisplayExtension = true;
    s.colour_description = true;
    s.colour_primaries = s.transfer_characteristics = s.matrix_coefficients = 1;
    s.display_horizontal_size = 1920;
    s.display_vertical_size = 1080;
    int n = 0;
    const Bytes bytes = written(s, &n);
    EXPECT_EQ(n, 162);
    EXPECT_EQ(bytes.size(), 162u);

    std::string text;
    // The text form is the hex of what write produces, prefix included, so deserialize takes it as
    // it is, without the three-byte skip that read needs.
    s.serialize(text);
    EXPECT_EQ(text, toHex(bytes));
    QKZ_Sequence back;
    EXPECT_GE(back.deserialize(text), 0);
    EXPECT_TRUE(back == s);
    EXPECT_EQ(toHex(written(back)), text);
}

// Text lengths are twice the byte counts: 12 header bytes give 24 characters, and two matrices of
// 64 bytes raise that to 280. The refusals below show that deserialize checks the start code
// before it touches the element.
TEST(SequenceTest, TextLengthsAndDeserializeFailures) {
    QKZ_Sequence s;
    s.valid = true;
    std::string text;
    s.serialize(text);
    EXPECT_EQ(text.size(), 24u);
    s.load_intra_quantiser_matrix = s.load_non_intra_quantiser_matrix = true;
    // The same string is reused with no clearing; 280 rather than 304 characters shows that
    // serialize replaces its content.
    s.serialize(text);
    EXPECT_EQ(text.size(), 280u);

    struct Case {
        QKZ_Layer* element;
        const char* message;
    };
    QKZ_Sequence seq;
    QKZ_GOP gop;
    QKZ_Picture pic;
    seq.horizontal_size = 99;
    for (const Case& c : {Case{&seq, "String to deserialize from does not start with a sequence start code."},
                          Case{&gop, "String to deserialize from does not start with a GOP start code."},
                          Case{&pic, "String to deserialize from does not start with a Picture start code."}}) {
        // Three ways to fail the start-code check: no text, a prefix with no value byte, and a
        // complete start code of another kind.
        for (const std::string& bad : {std::string(), std::string("000001"), std::string("000001B7")}) {
            ErrorsSince errors;
            EXPECT_EQ(c.element->deserialize(bad), -1);
            ASSERT_EQ(errors.records().size(), 1u);
            EXPECT_EQ(errors.records()[0].message, c.message);
            EXPECT_EQ(errors.records()[0].detail, "");
            EXPECT_EQ(errors.records()[0].className, "");
            EXPECT_EQ(errors.records()[0].operation, "");
            EXPECT_FALSE(c.element->valid);
        }
    }
    // Set before the refused calls, so a deserialize that cleared the element before checking its
    // input would be caught.
    EXPECT_EQ(seq.horizontal_size, 99);  // left as it was
    // Without the check, an empty text runs read on an empty stream.
    ErrorsSince errors;
    // This call skips the start-code check: an empty text reads 0 bytes, logs nothing and still
    // marks the GOP valid. Callers that need a refusal have to go through deserialize.
    EXPECT_EQ(gop.readFromHexString(""), 0);
    EXPECT_TRUE(gop.valid);
    EXPECT_TRUE(errors.records().empty());
}

// Equality is not symmetric. The left operand decides which fields count, so swapping the operands
// can change the answer when just one of them is MPEG-2.
TEST(SequenceTest, EqualityFollowsTheLeftOperandsFlags) {
    QKZ_Sequence a;
    a.valid = true;
    a.horizontal_size = 720;
    QKZ_Sequence b(a);
    EXPECT_TRUE(a == b);
    b.frame_rate_extension_n = 1;
    EXPECT_TRUE(a == b);  // not compared
    b.mpeg2 = true;
    b.chroma_format = 2;
    EXPECT_TRUE(a == b);   // the MPEG-1 side compares the basic fields only
    EXPECT_FALSE(b == a);  // the MPEG-2 side also compares chroma_format
    a.load_intra_quantiser_matrix = true;
    // sameParameters passes over the matrix load flags that the equality operator takes into
    // account, so the two give different answers for the same pair.
    EXPECT_TRUE(a.sameParameters(b));
    EXPECT_FALSE(a == b);  // load flags differ
    QKZ_Sequence invalid;
    // Validity comes first: a sequence that is not valid does not even equal itself.
    EXPECT_FALSE(invalid == invalid);

    // Copies of an MPEG-1 header take the extension defaults; assignment leaves them alone.
    QKZ_Sequence m2;
    m2.mpeg2 = true;
    m2.low_delay = true;
    m2.stuffingCount = 3;
    QKZ_Sequence m1;
    m1.valid = true;
    // Assigning an MPEG-1 header clears mpeg2 but leaves low_delay and the stuffing count of the
    // target. Code that reuses a sequence object this way still carries those old values.
    m2 = m1;
    EXPECT_FALSE(m2.mpeg2);
    EXPECT_TRUE(m2.low_delay);
    EXPECT_EQ(m2.stuffingCount, 3);
    QKZ_Sequence copy(m1);
    EXPECT_FALSE(copy.low_delay);
}

TEST(SequenceTest, DisplaySizesAndNames) {
    struct Case {
        int width, height, aspect;
        bool keep;
        float zoom;
        int w, h;
    };
    // To reach the display shape, one side grows and neither shrinks. For 720x576 at 4:3 the width
    // becomes 576 × 4 / 3 = 768. For 352x240 that width would be 320, below 352, so the height
    // becomes 352 × 3 / 4 = 264. At 2.21, 480 lines give 1060.8, rounded to 1061.
    const Case cases[] = {
        {720, 576, 2, true, 1.0f, 768, 576},    // widened to 4:3
        {720, 576, 3, true, 1.0f, 1024, 576},   // widened to 16:9
        {720, 576, 3, false, 1.0f, 720, 576},   // the flag off keeps the coded shape
        {352, 240, 2, true, 1.0f, 352, 264},    // heightened to 4:3
        {720, 576, 1, true, 0.5f, 360, 288},    // square pixels: zoom only
        {720, 480, 4, true, 1.0f, 1061, 480},   // 2.21
        {720, 576, 5, true, 1.0f, 720, 576},
        {720, 576, 1, false, 1e30f, INT_MAX, INT_MAX},  // an absurd zoom saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " aspect " << c.aspect);
        EXPECT_EQ(computeDisplayWidth(c.width, c.height, c.aspect, c.keep, c.zoom), c.w);
        EXPECT_EQ(computeDisplayHeight(c.width, c.height, c.aspect, c.keep, c.zoom), c.h);
    }
    EXPECT_STREQ(chromaFormatName(2), "4:2:2");
    EXPECT_STREQ(chromaFormatName(0), "UNKNOWN");
    // The second argument selects the MPEG-2 meaning of the code. There it names the display
    // shape, written height over width; for MPEG-1 the same code names a pixel aspect ratio.
    EXPECT_EQ(aspectRatioName(3, true), "9/16");
    EXPECT_EQ(aspectRatioName(3, false), "0.7031 16:9 625 line");
    EXPECT_EQ(aspectRatioName(5, true), "Reserved 0x5");
    EXPECT_EQ(aspectRatioName(15, false), "Reserved 0xf");
    EXPECT_STREQ(QKZ_Sequence::videoFormatName(6), "Reserved");
    EXPECT_STREQ(QKZ_Sequence::colourPrimariesName(5), "ITU-R BT.470-2 System B, G");
    EXPECT_STREQ(QKZ_Sequence::matrixCoefficientsName(4), "FCC");
    EXPECT_STREQ(QKZ_Sequence::transferCharacteristicsName(8), "Reserved");
}

// Sizes round up to whole macroblocks. The width 714 becomes 720. The height 486 becomes 31 × 16 =
// 496 when progressive; an interlaced sequence needs a whole number of macroblock rows per field,
// so it rounds to a multiple of 32, giving 512.
TEST(SequenceTest, CodedSizeOfPicturesFollowsTheScan) {
    QKZ_Sequence s;
    s.horizontal_size = 714;
    s.vertical_size = 486;
    s.mpeg2 = true;
    s.progressive_sequence = true;
    EXPECT_EQ(s.codedHeight(), 496);
    s.progressive_sequence = false;
    EXPECT_EQ(s.codedHeight(), 512);
    QKZ_Picture p;
    // setSequence does more than store the pointer: it also derives the coded sizes. Assigning the
    // sequence member directly, as other tests do for writing, does not go through this step.
    p.setSequence(&s);
    EXPECT_EQ(p.sequence, &s);
    EXPECT_EQ(p.codedWidth, 720);
    EXPECT_EQ(p.codedHeight, 512);
}

// ---------------------------------------------------------------------------------------------
// GOP header

TEST(GOPTest, DefaultAndFoldedTimeCodes) {
    QKZ_GOP gop;
    EXPECT_EQ(gop.number, 0);
    EXPECT_EQ(gop.subNumber, -1);
    EXPECT_FALSE(gop.valid);
    // Even an all-zero time code writes 08 in its second byte, because the marker bit inside the
    // time code has to be set.
    EXPECT_EQ(toHex(written(gop)), "000001B800080000");

    // Hour 25 does not fit a day and comes back from the header as 01, while minutes, seconds and
    // pictures are unchanged. The semicolon in the text marks drop-frame counting.
    gop.timeCode = TimeCode(true, 25, 1, 2, 3);
    gop.closed_gop = true;
    const Bytes bytes = written(gop);
    QKZ_MemRdBS bs(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bs.skipBytes(3);
    QKZ_GOP back;
    EXPECT_EQ(back.read(bs), 5);
    EXPECT_STREQ(back.timeCode.toString(), "01:01:02;03");
    EXPECT_TRUE(back.closed_gop);
    EXPECT_FALSE(back.broken_link);

    // Copies carry the fields the header does not hold.
    QKZ_Sequence seq;
    // These three fields are not part of the written header, so a copy is the only way they can
    // reach another GOP. The sequence is copied as a pointer, so both objects refer to the same
    // one.
    gop.sequence = &seq;
    gop.timeCodeSet = true;
    gop.spare = 4;
    QKZ_GOP copy(gop);
    QKZ_GOP assigned;
    assigned = gop;
    for (const QKZ_GOP* g : {&copy, &assigned}) {
        EXPECT_EQ(g->sequence, &seq);
        EXPECT_TRUE(g->timeCodeSet);
        EXPECT_EQ(g->spare, 4);
        EXPECT_EQ(g->timeCode, gop.timeCode);
    }
}

// ---------------------------------------------------------------------------------------------
// User data

TEST(UserDataTest, BlocksEndAtTheNextStartCode) {
    {
        const Bytes input = hex("B2 4142 000001 00");
        QKZ_MemRdBS bs(input.data(), static_cast<uint32_t>(input.size()));
        QKZ_UserData ud;
        // Unlike the header classes, user data returns its payload length alone and does not count
        // the B2 byte: 41 42 gives 2.
        EXPECT_EQ(ud.read(bs), 2);
        EXPECT_EQ(ud.position, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ud.data()), 2), "AB");
        EXPECT_EQ(bs.nextStartCode(), 0x00);
        EXPECT_EQ(toHex(written(ud)), "000001B24142");
    }
    {
        // A start-code prefix is just the last three bytes 000001, so of the three zeros before
        // the 01 the first still belongs to the block. The leading 12 is there to move the block,
        // which shows that position is the stream offset of the B2 byte.
        const Bytes input = hex("12 B2 4142 00000001 B5");
        QKZ_MemRdBS bs(input.data(), static_cast<uint32_t>(input.size()));
        bs.skipBytes(1);
        QKZ_UserData ud;
        EXPECT_EQ(ud.read(bs), 3);  // one zero byte stays at its end
        EXPECT_EQ(ud.position, 1u);
        EXPECT_EQ(ud.data()[2], 0);
        EXPECT_EQ(bs.nextStartCode(), 0xB5);
    }
    {
        Bytes input = {0xB2};
        // Values run from 0x20 to 0x51 and include no zero, so no start code can appear by chance
        // and the block ends only with the data.
        for (int i = 0; i < 300; ++i) input.push_back(static_cast<uint8_t>(0x20 + i % 50));
        QKZ_UserData ud;
        EXPECT_EQ(ud.capacity(), 256);
        ChunkRdBS bs(input, 3);
        EXPECT_EQ(ud.read(bs), 300);  // ends with the data
        // The initial 256 bytes cannot hold 300, so the buffer has doubled once while reading.
        EXPECT_EQ(ud.capacity(), 512);
    }
    QKZ_UserData empty;
    int n = 0;
    // Written on its own, an empty block still produces its start code. A picture instead leaves
    // an emptied block out.
    EXPECT_EQ(toHex(written(empty, &n)), "000001B2");
    EXPECT_EQ(n, 4);

    QKZ_UserData small(1);
    const uint8_t bytes[] = {1, 2, 3};
    small.assign(bytes, 3);
    // assign grows the buffer to the exact length; doubling from 1 would have given 4.
    EXPECT_EQ(small.capacity(), 3);
    EXPECT_EQ(small.length, 3);
}

// ---------------------------------------------------------------------------------------------
// Picture header

Bytes readAndWrite(QKZ_Picture& p, const std::string& input) {
    const Bytes bytes = hex(input);
    QKZ_MemRdBS bs(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The input bytes live only until this function returns, so whatever the picture needs for
    // later writes must be its own copy. Several callers ignore the returned bytes and use the
    // call just to fill the picture.
    p.read(bs);
    return written(p);
}

// userData mirrors just the last user-data block, while the kept blocks preserve the order of
// everything after the header. On writing, the current userData goes into the slot of that last
// block; the earlier block 41 42 cannot be changed through it.
TEST(PictureTest, ReplacedUserDataStandsWhereTheLastBlockStood) {
    QKZ_Picture p;
    readAndWrite(p, "00 000FFFF8 | 000001 B2 4142 | 000001 B5 7123456780 | 000001 B2 43 | 000001 B5 3800 | 000001 01");
    EXPECT_EQ(p.userData.length, 1);
    EXPECT_EQ(p.userData.data()[0], 0x43);
    const uint8_t replacement[] = {0x58, 0x59};
    p.userData.assign(replacement, 2);
    EXPECT_EQ(toHex(written(p)),
              toHex(hex("000001 00 000FFFF8 000001B2 4142 000001B5 7123456780 000001B2 5859 000001B5 3800")));
    // Length 0 means the slot is skipped entirely, start code included, and the blocks on either
    // side close up.
    p.userData.length = 0;  // emptied: that block goes, the others stay
    EXPECT_EQ(toHex(written(p)), toHex(hex("000001 00 000FFFF8 000001B2 4142 000001B5 7123456780 000001B5 3800")));

    // A copy writes the same; clear forgets the kept blocks.
    p.userData.assign(replacement, 2);
    QKZ_Picture copy(p, false);
    EXPECT_EQ(toHex(written(copy)), toHex(written(p)));
    p.clear();
    EXPECT_FALSE(p.valid);
    EXPECT_TRUE(p.headerBlocks().empty());
    EXPECT_EQ(p.temporal_reference, -1);
    EXPECT_EQ(p.f_codes, 0xFFFF);
    EXPECT_EQ(p.codingFlags, 0x0F02);
}

// The text form must carry the coding extension, both user-data blocks and the unknown extension
// in their original order, which makes the four kept blocks counted below.
TEST(PictureTest, SerializeKeepsEveryBlock) {
    QKZ_Picture p;
    QKZ_Sequence seq = sequenceWithChroma(1);
    const Bytes bytes = readAndWrite(
        p, std::string("00 0057FFFB80") + kCodingExt + "000001 B2 4142 | 000001 B5 7123456780 | 000001 B2 434445 | 000001 01");
    p.sequence = &seq;
    std::string text;
    p.serialize(text);
    EXPECT_EQ(text, toHex(written(p)));
    QKZ_Picture back;
    EXPECT_GE(back.deserialize(text), 0);
    // The text holds no sequence, so the link has to be restored by hand. Without it
    // chroma_420_type would be written as 0 and the texts would differ.
    back.sequence = &seq;
    EXPECT_EQ(toHex(written(back)), text);
    EXPECT_EQ(back.temporal_reference, 1);
    EXPECT_EQ(back.picture_coding_type, 2);
    EXPECT_TRUE(back.mpeg2);
    EXPECT_EQ(back.headerBlocks().size(), 4u);
    EXPECT_TRUE(back.userData == p.userData);
}

TEST(PictureTest, HeaderFieldsAndMotionRanges) {
    QKZ_Picture p;
    readAndWrite(p, "00 0057FFFB80 | 000001 B5 8123F34180 | 000001 01");
    EXPECT_EQ(p.temporal_reference, 1);
    EXPECT_EQ(p.picture_coding_type, 2);
    EXPECT_EQ(p.vbv_delay, 0xFFFF);
    EXPECT_EQ(p.forward_f_code, 7);
    // The four hex digits are, from the left, forward horizontal, forward vertical, backward
    // horizontal and backward vertical, and fCode(direction, component) picks one of them.
    EXPECT_EQ(p.f_codes, 0x123F);
    EXPECT_EQ(p.fCode(0, 0), 1);
    EXPECT_EQ(p.fCode(0, 1), 2);
    EXPECT_EQ(p.fCode(1, 0), 3);
    EXPECT_EQ(p.fCode(1, 1), 15);
    // Both arrays derive from the f_codes in that same order: r_size is the code minus 1, and f is
    // 1 shifted left by r_size. Code 2 gives size 1, and code 3 gives 1 << 2 = 4.
    EXPECT_EQ(p.r_size[1], 1);
    EXPECT_EQ(p.f[2], 4);
    EXPECT_EQ(p.pictureStructure(), 3);
    EXPECT_TRUE(p.isProgressiveFrame());
    // Counted from the value byte: 6 bytes of picture header and 9 of coding extension with its
    // start code, 15 bytes in bits.
    EXPECT_EQ(p.headerBits, 15 * 8);

    // MPEG-1: the f_codes take the header's codes twice each.
    QKZ_Picture b;
    readAndWrite(b, "00 005FFFF9A8 | 000001 01");  // B picture, forward code 3, backward code 5
    EXPECT_EQ(b.picture_coding_type, 3);
    EXPECT_EQ(b.forward_f_code, 3);
    EXPECT_EQ(b.backward_f_code, 5);
    EXPECT_EQ(b.f_codes, 0x3355);

    // Coding types outside 1..4 are stored as 0.
    QKZ_Picture bad;
    readAndWrite(bad, "00 003FFFF8 | 000001 01");
    EXPECT_EQ(bad.picture_coding_type, 0);
}

// writeHeader makes a header for repeating a reference: types 1 and 2 come out as P, types 3 and 5
// as B. The source is a top-field B picture, so the frame structure and the type checked below
// must come from writeHeader, not from the source.
TEST(PictureTest, WriteHeaderRepeatsAReferenceAsAFramePicture) {
    struct Case {
        int type;
        int expectedType;
        int bytes;
        // Directions in use get code 1 for zero motion, unused ones get 15. P uses only the
        // forward pair, hence 11FF, and B uses both, hence 1111.
        uint32_t fCodes;
    };
    // Coding extension with picture_structure 1 (top field) and composite display.
    const std::string ext = "000001 B5 8FFFF141C48D14";
    for (const Case& c : {Case{1, 2, 9 + 11, 0x11FF}, Case{2, 2, 9 + 11, 0x11FF}, Case{3, 3, 9 + 11, 0x1111},
                          Case{5, 3, 9 + 11, 0x1111}}) {
        SCOPED_TRACE(c.type);
        QKZ_Picture p;
        readAndWrite(p, "00 005FFFF9A8" + ext + "000001 01");  // a B picture, TR 1
        ASSERT_EQ(p.compositeDisplay, 0x12345);
        Bytes block(64);
        QKZ_MemWtBS bs(block.data(), static_cast<uint32_t>(block.size()));
        // Nine bytes of picture header plus eleven of coding extension, which is two bytes longer
        // than usual because of the composite display fields. The last argument of 0 leaves the
        // picture's own temporal reference 1 in place.
        EXPECT_EQ(p.writeHeader(bs, c.type, 0), c.bytes);  // no sequence: chroma_420_type 0
        block.resize(bs.bytesWritten());
        QKZ_MemRdBS rd(block.data(), static_cast<uint32_t>(block.size()));
        rd.skipBytes(3);
        QKZ_Picture back;
        back.read(rd);
        EXPECT_EQ(back.picture_coding_type, c.expectedType);
        EXPECT_EQ(back.temporal_reference, 1);
        EXPECT_EQ(back.forward_f_code, 7);
        EXPECT_EQ(back.f_codes, c.fCodes);
        EXPECT_EQ(back.pictureStructure(), 3);
        EXPECT_FALSE(back.hasFlag(QKZ_Picture::kChroma420Type));
        EXPECT_EQ(back.compositeDisplay, 0x12345);
    }
    QKZ_Picture m1;
    readAndWrite(m1, "00 000FFFF8 | 000001 01");
    Bytes block(64);
    QKZ_MemWtBS bs(block.data(), static_cast<uint32_t>(block.size()));
    // An MPEG-1 picture gets no coding extension, so only the nine header bytes appear, and the
    // motion codes sit in the header itself. With 7 as the last argument, a picture whose temporal
    // reference is 0 is written with 7.
    EXPECT_EQ(m1.writeHeader(bs, 3, 7), 9);
    block.resize(bs.bytesWritten());
    EXPECT_EQ(toHex(block), toHex(hex("000001 00 01DFFFFBB8")));  // TR 7, B, f_codes 7
}

TEST(PictureTest, WriteCompletesAPendingByte) {
    QKZ_Picture p;
    readAndWrite(p, "00 000FFFF8 | 000001 01");
    Bytes block(64);
    QKZ_MemWtBS bs(block.data(), static_cast<uint32_t>(block.size()));
    // Leaves the writer in the middle of a byte: value 5 in three bits is 101. The header must
    // begin on a byte boundary, so write fills the rest with zeros, giving A0, and counts that
    // byte: 1 + 8 = 9.
    bs.putBits(3, 5);
    EXPECT_EQ(p.write(bs), 9);
    block.resize(bs.bytesWritten());
    EXPECT_EQ(toHex(block), toHex(hex("A0 000001 00 000FFFF8")));
}

// ---------------------------------------------------------------------------------------------
// Video parameters

QKZ_VidInfo info(int version, int chroma = 1, bool progressive = true) {
    QKZ_VidInfo v;
    QKZ_Sequence s;
    s.valid = true;
    s.mpeg2 = version == 2;
    s.horizontal_size = 720;
    s.vertical_size = 576;
    s.aspect_ratio_information = 2;
    s.frame_rate_code = 3;
    // In units of 400 bit/s, so this is the 8000000 bps seen in the expected texts.
    s.bit_rate = 20000;
    s.chroma_format = chroma;
    s.progressive_sequence = progressive;
    // Copies the parameters into the record's own fields as well as its sequence. Tests that later
    // change v.sequence do not update those fields.
    v.setFromSequence(s);
    return v;
}

TEST(VidInfoTest, DescribeAndCompare) {
    QKZ_VidInfo a = info(2, 1, false);
    a.sequence.hasDisplayExtension = true;
    a.sequence.colour_primaries = 1;
    // The leading character shows that describe appends to the text it is given, so a caller
    // reusing a string must clear it first.
    std::string text = ">";
    a.describe(text);
    EXPECT_EQ(text,
              ">MPEG-2; 720*576; asp_ratio=3/4; 25.00 fps; 8000000 bps; interlaced; 4:2:0; vid_fmt=Unspecified; "
              "col_prm=ITU-R BT.709; txf_char=Unspecified; mtx_coef=Unspecified");
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.frameRate, 25.0f);
    EXPECT_EQ(a.bitRate, 8000000);
    EXPECT_FALSE(a.progressive);

    QKZ_VidInfo vbr = info(1);
    // Changed after the record was filled, yet the text says VBR: describe takes the rate from the
    // sequence, not from the bitRate field.
    vbr.sequence.bit_rate = 0x3FFFF;
    text.clear();
    vbr.describe(text);
    EXPECT_EQ(text, "MPEG-1; 720*576; asp_ratio=0.6735; 25.00 fps; VBR");

    struct Case {
        const char* name;
        QKZ_VidInfo a, b;
        int count;
        const char* textA;
        const char* textB;
    };
    QKZ_VidInfo m1 = info(1), m2 = info(2);
    QKZ_VidInfo otherVbr = info(1);
    // Zero and the 18-bit marker are both read as a variable rate, so the comparison with vbr
    // below must find no difference.
    otherVbr.sequence.bit_rate = 0;
    QKZ_VidInfo ntsc1 = info(1), ntsc2 = info(1);
    ntsc1.sequence.frame_rate_code = 4;
    ntsc2.sequence.frame_rate_code = 4;
    // Differs from m2 in size, bit rate, scan, chroma format and video format, which makes the
    // five items counted in the last row. Only this side has a display extension, and that is
    // enough for the video format to be compared.
    QKZ_VidInfo big = info(2, 2, false);
    big.sequence.horizontal_size = 1920;
    big.sequence.hasDisplayExtension = true;
    big.sequence.video_format = 1;
    big.sequence.bit_rate = 10000;
    const Case cases[] = {
        {"versions differ: one item only", m1, big, 1, "MPEG-1", "MPEG-2"},
        {"MPEG-1 ignores chroma and scan", info(1, 1, true), info(1, 2, false), 0, "", ""},
        {"29.97 equals 29.97", ntsc1, ntsc2, 0, "", ""},
        {"variable rates are equal", vbr, otherVbr, 0, "", ""},
        {"every MPEG-2 parameter", m2, big, 5, "720*576; 8000000 bps; progressive; 4:2:0; vid_fmt=Unspecified",
         "1920*576; 4000000 bps; interlaced; 4:2:2; vid_fmt=PAL"},
    };
    // Each row gives the number of differing items, and the two texts list only those items, one
    // side per string. When the versions differ the comparison stops at that item, as the first
    // row shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ta, tb;
        EXPECT_EQ(diffVidInfo(c.a, c.b, ta, tb, true, true, true), c.count);
        EXPECT_EQ(ta, c.textA);
        EXPECT_EQ(tb, c.textB);
    }
    std::string ta, tb;
    // With the three switches off, bit rate, chroma format and video format drop out of the count;
    // size and scan are compared regardless.
    EXPECT_EQ(diffVidInfo(m2, big, ta, tb, false, false, false), 2);
    EXPECT_EQ(ta, "720*576; progressive");
    EXPECT_TRUE(m2.sameFormat(info(2)));
    EXPECT_FALSE(m2.sameFormat(m1));
}

TEST(VidInfoTest, ApplyToSequenceAndValidity) {
    QKZ_VidInfo v = info(2);
    v.sequence.hasDisplayExtension = true;
    // From here the record's own fields are the source, and applyToSequence pushes them into the
    // sequence, the reverse of setFromSequence. Until that call the two sides disagree.
    v.width = 352;
    v.height = 288;
    v.frameRate = 29.97f;
    v.bitRate = 3000000;
    v.progressive = false;
    v.chromaFormat = 2;
    EXPECT_EQ(v.applyToSequence(), 0);
    // Applying new parameters drops the display extension, so display sizes and colour data set
    // earlier are no longer written.
    EXPECT_FALSE(v.sequence.hasDisplayExtension);
    EXPECT_EQ(v.sequence.horizontal_size, 352);
    EXPECT_EQ(v.sequence.frame_rate_code, 4);
    // 3000000 / 400 = 7500.
    EXPECT_EQ(v.sequence.bit_rate, 7500);
    EXPECT_FALSE(v.sequence.progressive_sequence);
    EXPECT_EQ(v.sequence.chroma_format, 2);
    // Profile and level are worked out again rather than kept: with 4:2:2 chroma the result is the
    // 4:2:2 profile at main level.
    EXPECT_EQ(v.sequence.profile_and_level_indication, 0x85);

    ErrorsSince errors;
    // One below the unit of 400, so the integer division gives 0. The setter then refuses it with
    // an error, and the sequence ends up with a variable rate.
    v.bitRate = 399;
    v.applyToSequence();
    EXPECT_EQ(errors.messages(), std::vector<std::string>{"Can't set Video bitrate to be 0"});
    EXPECT_EQ(v.sequence.getBitRate(), 0);

    QKZ_VidInfo ok = info(1);
    // Returns 0 for valid and -1 for not valid, so the result must not be used as a boolean.
    EXPECT_EQ(ok.isValid(), 0);
    // Above the plain table's top of 60 yet still accepted, even for an MPEG-1 record; a rate of 0
    // is refused.
    ok.frameRate = 240.0f;
    EXPECT_EQ(ok.isValid(), 0);
    ok.frameRate = 0.0f;
    EXPECT_EQ(ok.isValid(), -1);
    QKZ_VidInfo fresh;
    EXPECT_EQ(fresh.isValid(), -1);
    EXPECT_EQ(fresh.gop0TimeCode.getValue(), 4096u);
}

}  // namespace
