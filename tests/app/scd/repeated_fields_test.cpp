// The header walk that tells whether a user's time codes can be placed on a source: the first
// picture that repeats a field, in display order, up to a frame.
#include "ScdSupport.h"
#include "app/scd/SceneChange.h"
#include "decode/mpeg/navigate/Navigator.h"
#include "decode/mpeg/navigate/NavigatorHndle.h"
#include "decode/mpeg/navigate/VidBSDecoder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace vantro::test;
using namespace vantro::test::scd;

namespace {

struct Walk {
    int32_t frame = -2;
    int64_t position = -2;
    std::vector<std::string> errors;
    int parsed = -1;
};

Walk walk(const std::string& path, int32_t through) {
    qkzErrors().truncate(0);
    Walk w;
    auto video = std::make_unique<QKZ_VidRdBS>(path, -0xE0);
    QKZ_NavigatorHndle navigator = QKZ_Navigator::getVidNavigatorHndle(video.get(), 0);
    EXPECT_TRUE(navigator.isValid());
    if (!navigator.isValid()) return w;
    QKZ_VidBSDecoder decoder(video.get(), navigator, 10);
    w.frame = qkz_scd::firstRepeatedField(decoder, through, w.position);
    w.errors = takeErrors();
    w.parsed = decoder.picturesParsed();
    return w;
}

}  // namespace

TEST(RepeatedFields, FirstPictureThatRepeatsAField) {
    TempDir dir("scd_rff");
    const std::string mid = dir / "hot_rffmid.mpg";
    std::filesystem::copy_file(fixturePath("hot_rffmid.mpg"), mid);
    long gopStart = 0, gopEnd = 0, gopsBefore = 0;
    std::istringstream(slurp(fixturePath("hot_rffmid.mpg.gop.txt"))) >> gopStart >> gopEnd >> gopsBefore;

    // Every other picture of the pulldown film repeats a field, the first one among them.
    Walk pd = walk(fixturePath("hot_pd.m2v"), 143);
    EXPECT_EQ(pd.frame, 0);
    const std::string bytes = slurp(fixturePath("hot_pd.m2v"));
    EXPECT_EQ(pd.position, static_cast<int64_t>(bytes.find(std::string("\x00\x00\x01\x00", 4)) + 3));
    EXPECT_TRUE(pd.errors.empty());

    // Repeated fields in one middle GOP only: a walk that stops before it finds none, and
    // reads no slice data; a walk past it names the GOP's first frame in display order.
    Walk all = walk(mid, 499);
    ASSERT_GE(all.frame, 0);
    EXPECT_GE(all.position, gopStart);
    EXPECT_LT(all.position, gopEnd);
    EXPECT_GT(all.frame, (gopsBefore - 1) * 12);
    EXPECT_LE(all.frame, gopsBefore * 12);
    Walk before = walk(mid, all.frame - 1);
    EXPECT_EQ(before.frame, -1);
    EXPECT_EQ(before.position, -1);
    EXPECT_EQ(before.parsed, 0);
    EXPECT_TRUE(before.errors.empty());
    EXPECT_EQ(walk(mid, all.frame).frame, all.frame);

    // Missing pictures are stepped over, their records dropped; a source without repeated
    // fields gives none through its last frame.
    Walk holes = walk(fixturePath("scd_holes10.m2v"), 362);
    EXPECT_EQ(holes.frame, -1);
    EXPECT_TRUE(holes.errors.empty()) << holes.errors.front();
}
