// A picture header whose coding type is the forbidden 0 (damage in the header itself): damage
// costs pictures, never the edit. The copy and the re-coding paths leave that picture out with a
// warning, and the pictures that predict from it up to the next I picture; the output never leads
// with a picture that lacks the sequence and GOP headers, and decodes strictly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

// Offset of the code byte of picture `index` (in stream order), or 0 when there is none.
size_t pictureCode(const std::vector<uint8_t>& d, int index) {
    for (size_t i = 0; i + 8 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0 && index-- == 0) return i + 3;
    }
    return 0;
}

TEST(ForbiddenPictureType, EditLeavesThePictureOutWithAWarning) {
    QKZ_IndexNavigator::setIndexFolder("NULL");
    TempDir dir("forbidden_type");
    const std::vector<uint8_t> clean = readFile(fixturePath("vs_m1.m1v"));
    ASSERT_FALSE(clean.empty());
    struct Case {
        int picture;  // in stream order
        int mode;
    };
    for (const Case c : {Case{0, QKZ_EDL::kFrameAccurate}, Case{0, QKZ_EDL::kGOPAccurate},
                         Case{4, QKZ_EDL::kFrameAccurate}, Case{4, QKZ_EDL::kGOPAccurate}}) {
        SCOPED_TRACE("picture " + std::to_string(c.picture) + ", mode " + std::to_string(c.mode));
        std::vector<uint8_t> d = clean;
        const size_t code = pictureCode(d, c.picture);
        ASSERT_GT(code, 0u);
        d[code + 2] &= uint8_t(~0x38);  // picture_coding_type: bits 10..12 after the code byte
        const std::string source = dir / ("src" + std::to_string(c.picture) + "_" + std::to_string(c.mode) + ".m1v");
        {
            std::ofstream f(source, std::ios::binary);
            f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        }
        const std::string output = dir / "out.mpg";
        std::filesystem::remove(output);
        const Result r = runEdit(dir, listText({{source, "0", "25", "V"}}), output, settings(4, c.mode));
        ASSERT_TRUE(r.ok) << r.errorText();
        EXPECT_TRUE(r.warningsHave("reads as no picture (a forbidden coding type)")) << r.logText();
        EXPECT_EQ(strictDecode(output), "");
        EXPECT_LT(frameCounts(output)["video"], 25);
    }
}

}  // namespace
