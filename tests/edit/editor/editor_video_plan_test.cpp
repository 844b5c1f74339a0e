// What every picture of an output says about itself, coded or copied alike: the field order of
// its copies, one profile and level in every sequence extension, a buffer the level allows, and
// no combination of picture coding flags the video syntax forbids. Read from the output's video
// elementary stream as ffmpeg extracts it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

struct PictureFlags {
    int structure = 3;
    int topFieldFirst = 0, framePredFrameDct = 0, repeatFirstField = 0, progressiveFrame = 0;
};

struct SequenceFacts {
    int profileAndLevel = -1;  // -1 for MPEG-1
    int progressiveSequence = 1;
    int vbvBufferSize = 0;     // all 18 bits, units of 2048 bytes
};

struct StreamFlags {
    std::vector<SequenceFacts> sequences;  // one per sequence header
    std::vector<PictureFlags> pictures;    // one per picture coding extension
    int pictureHeaders = 0;
};

StreamFlags streamFlags(const std::string& file) {
    const std::string es = run("ffmpeg -nostdin -v error -i " + quote(file) +
                               " -map 0:v:0 -c copy -f mpeg2video - 2>/dev/null");
    StreamFlags f;
    auto at = [&](size_t i) { return i < es.size() ? unsigned(uint8_t(es[i])) : 0u; };
    for (size_t i = 0; i + 12 < es.size(); ++i) {
        if (at(i) || at(i + 1) || at(i + 2) != 1) continue;
        const unsigned code = at(i + 3);
        if (code == 0xB3) {
            SequenceFacts s;
            s.vbvBufferSize = int(((at(i + 10) & 0x1F) << 5) | (at(i + 11) >> 3));
            f.sequences.push_back(s);
        } else if (code == 0x00) {
            ++f.pictureHeaders;
        } else if (code == 0xB5 && (at(i + 4) >> 4) == 1 && !f.sequences.empty()) {
            SequenceFacts& s = f.sequences.back();
            s.profileAndLevel = int(((at(i + 4) & 0x0F) << 4) | (at(i + 5) >> 4));
            s.progressiveSequence = int((at(i + 5) >> 3) & 1);
            s.vbvBufferSize |= int(at(i + 8)) << 10;
        } else if (code == 0xB5 && (at(i + 4) >> 4) == 8) {
            // 4 bits id, 16 f_code, 2 intra_dc_precision, then the flags.
            uint64_t bits = 0;
            for (int k = 0; k < 5; ++k) bits = (bits << 8) | at(i + 4 + size_t(k));
            auto bit = [&](int position) { return int((bits >> (39 - position)) & 1); };
            PictureFlags p;
            p.structure = int((bits >> 16) & 3);
            p.topFieldFirst = bit(24);
            p.framePredFrameDct = bit(25);
            p.repeatFirstField = bit(30);
            p.progressiveFrame = bit(32);
            f.pictures.push_back(p);
        }
        i += 2;
    }
    return f;
}

// The combinations the syntax forbids, "" when a picture has none.
std::string forbiddenFlags(const PictureFlags& p, int progressiveSequence) {
    if (progressiveSequence) {
        if (!p.progressiveFrame) return "progressive_frame 0 in a progressive sequence";
        if (p.structure != 3) return "a field picture in a progressive sequence";
        if (p.topFieldFirst && !p.repeatFirstField) return "top_field_first 1 without repeat_first_field";
    }
    if (!p.progressiveFrame && p.repeatFirstField) return "repeat_first_field in an interlaced frame";
    if (p.progressiveFrame && !p.framePredFrameDct) return "field prediction in a progressive frame";
    if (p.structure != 3 && (p.topFieldFirst || p.framePredFrameDct || p.progressiveFrame))
        return "frame flags in a field picture";
    return "";
}

std::string q(const std::string& name) { return "\"" + fixturePath(name) + "\""; }

struct OrderCase {
    const char* name;
    int format;
    std::string list;
    int pictures;
};

// A bottom-field-first source with a dissolve, a wipe, a roll, fades and black between its
// copies: every picture of the output shows its bottom field first, as the copies do.
TEST(EditorVideoPlan, CodedSpansShowTheCopiesFieldOrder) {
    const std::string bff = q("fo_bff.mpg");
    const std::string header = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    const std::vector<OrderCase> cases = {
        {"dissolve (PS)", 4,
         bff + " VA C 00:00:00:00 00:00:01:00\n" + bff + " VA C 00:00:01:00 00:00:01:00\n" + bff +
             " VA D 8 00:00:00:00 00:00:01:00\n",
         50},
        {"wipe (TS)", 5,
         bff + " VA C 00:00:00:00 00:00:01:00\n" + bff + " VA C 00:00:01:00 00:00:01:00\n" + bff +
             " VA W0 8 00:00:00:12 00:00:01:12\n",
         50},
        {"roll (ES)", 2,
         bff + " V C 00:00:00:00 00:00:01:00\n" + bff + " V C 00:00:01:00 00:00:01:00\n" + bff +
             " V W1 8 00:00:00:00 00:00:01:00\n",
         50},
        {"fades (PS)", 4,
         bff + " VA FI 00:00:00:00 00:00:00:08\n" + bff + " VA C 00:00:00:08 00:00:01:12\n" + bff +
             " VA FO 00:00:01:12 00:00:02:00\n",
         50},
        {"black between copies (PS)", 4,
         bff + " V C 00:00:00:00 00:00:00:12 00:00:00:00 00:00:00:12\n" + bff +
             " V C 00:00:01:00 00:00:02:00 00:00:01:00 00:00:02:00\n" + bff +
             " A C 00:00:00:00 00:00:02:00 00:00:00:00 00:00:02:00\n",
         50},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("plan_field_order");
        const std::string out = dir / (c.format == 5 ? "out.ts" : c.format == 2 ? "out.m2v" : "out.mpg");
        const Result r = runEdit(dir, header + c.list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        const StreamFlags f = streamFlags(out);
        ASSERT_EQ(int(f.pictures.size()), c.pictures);
        ASSERT_FALSE(f.sequences.empty());
        EXPECT_EQ(f.sequences[0].progressiveSequence, 0);
        std::string flips;
        for (size_t k = 0; k < f.pictures.size(); ++k) {
            if (f.pictures[k].topFieldFirst != 0) flips += " " + std::to_string(k);
            EXPECT_EQ(forbiddenFlags(f.pictures[k], f.sequences[0].progressiveSequence), "") << k;
        }
        EXPECT_EQ(flips, "") << "pictures (coding order) shown top field first";
    }
}

struct LevelCase {
    const char* name;
    int format;
    std::string list;
    int indication;  // the source's profile_and_level_indication
    int mostUnits;   // the level's largest vbv_buffer_size
};

// Coded spans inside copies of a High Level file name High Level, as the copies do; a 9 Mbit/s
// Main Level file's outputs declare at most Main Level's buffer (the rate's own size, 137
// units, is more). Black in a progressive output says top_field_first 0. Every picture's flags
// form a combination the syntax allows.
TEST(EditorVideoPlan, OneProfileAndLevelAndABufferTheLevelAllows) {
    const std::string hl = q("fo_hl.ts"), m9 = q("fo_9m.mpg");
    const std::string header = "# TYPE=EDL\n# VERSION=3.0.0\n# TCC FRAME RATE = 25\n";
    const std::vector<LevelCase> cases = {
        {"High Level dissolve (TS)", 5,
         hl + " VA C 00:00:00:00 00:00:01:00\n" + hl + " VA C 00:00:01:00 00:00:01:00\n" + hl +
             " VA D 8 00:00:00:00 00:00:01:00\n",
         0x44, 597},
        {"High Level black between copies (PS)", 4,
         hl + " V C 00:00:00:00 00:00:00:12 00:00:00:00 00:00:00:12\n" + hl +
             " V C 00:00:01:00 00:00:02:00 00:00:01:00 00:00:02:00\n",
         0x44, 597},
        {"9 Mbit/s dissolve (PS)", 4,
         m9 + " VA C 00:00:00:00 00:00:01:00\n" + m9 + " VA C 00:00:01:00 00:00:01:00\n" + m9 +
             " VA D 8 00:00:00:00 00:00:01:00\n",
         0x48, 112},
        {"9 Mbit/s copies only (ES)", 2, m9 + " V C 00:00:00:05 00:00:01:20\n", 0x48, 112},
        {"9 Mbit/s black between copies (PS)", 4,
         m9 + " V C 00:00:00:00 00:00:00:12 00:00:00:00 00:00:00:12\n" + m9 +
             " V C 00:00:01:00 00:00:02:00 00:00:01:00 00:00:02:00\n",
         0x48, 112},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("plan_level");
        const std::string out = dir / (c.format == 5 ? "out.ts" : c.format == 2 ? "out.m2v" : "out.mpg");
        const Result r = runEdit(dir, header + c.list, out, settings(c.format, QKZ_EDL::kFrameAccurate));
        ASSERT_TRUE(r.ok) << r.errorText() << r.logText();
        EXPECT_EQ(strictDecode(out), "");
        EXPECT_FALSE(r.logHas("exceeds")) << r.logText();
        const StreamFlags f = streamFlags(out);
        ASSERT_FALSE(f.sequences.empty());
        ASSERT_EQ(int(f.pictures.size()), f.pictureHeaders);
        for (size_t k = 0; k < f.sequences.size(); ++k) {
            EXPECT_EQ(f.sequences[k].profileAndLevel, c.indication) << "sequence " << k;
            EXPECT_EQ(f.sequences[k].progressiveSequence, f.sequences[0].progressiveSequence) << "sequence " << k;
            EXPECT_LE(f.sequences[k].vbvBufferSize, c.mostUnits) << "sequence " << k;
            EXPECT_EQ(f.sequences[k].vbvBufferSize, f.sequences[0].vbvBufferSize) << "sequence " << k;
        }
        for (size_t k = 0; k < f.pictures.size(); ++k)
            EXPECT_EQ(forbiddenFlags(f.pictures[k], f.sequences[0].progressiveSequence), "") << k;
    }
}

}  // namespace
