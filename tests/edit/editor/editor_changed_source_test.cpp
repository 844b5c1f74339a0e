// Facts about a source are kept for the process, for the next cut of the same file; a file that
// changed since (rewritten in place or replaced under its name) is read as it is now.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;
namespace fs = std::filesystem;

TEST(EditorChangedSource, AChangedFileIsReadAsItIsNow) {
    struct Case {
        const char* name;
        int mode;
        bool inPlace;
    };
    const Case cases[] = {
        {"GOP accurate, rewritten in place", QKZ_EDL::kGOPAccurate, true},
        {"GOP accurate, replaced", QKZ_EDL::kGOPAccurate, false},
        {"frame accurate, rewritten in place", QKZ_EDL::kFrameAccurate, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("edchanged");
        const std::string src = dir / "src.mpg";
        fs::copy_file(fixturePath("pic_mark25.mpg"), src);
        const auto cut = [&](const std::string& file) { return listText({{file, "14", "40"}, {file, "52", "70"}}); };
        // The first edit keeps what it found in the file.
        const Result first = runEdit(dir, cut(src), dir / "first.mpg", settings(4, c.mode));
        ASSERT_TRUE(first.ok) << first.errorText();
        // Another stream (another frame rate, other stamps and length) under the same name.
        if (c.inPlace) {
            fs::copy_file(fixturePath("pic_mark30.mpg"), src, fs::copy_options::overwrite_existing);
        } else {
            fs::copy_file(fixturePath("pic_mark30.mpg"), dir / "next.mpg");
            fs::rename(dir / "next.mpg", src);
        }
        const Result again = runEdit(dir, cut(src), dir / "again.mpg", settings(4, c.mode));
        ASSERT_TRUE(again.ok) << again.errorText();
        // The same stream under a name this process never read.
        fs::copy_file(fixturePath("pic_mark30.mpg"), dir / "fresh.mpg");
        const Result fresh = runEdit(dir, cut(dir / "fresh.mpg"), dir / "fresh_out.mpg", settings(4, c.mode));
        ASSERT_TRUE(fresh.ok) << fresh.errorText();
        EXPECT_EQ(readFile(dir / "again.mpg"), readFile(dir / "fresh_out.mpg"));
        EXPECT_NE(readFile(dir / "again.mpg"), readFile(dir / "first.mpg"));
        EXPECT_EQ(strictDecode(dir / "again.mpg"), "");
    }
}

}  // namespace
