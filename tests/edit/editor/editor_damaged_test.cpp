// Damaged sources through whole edits: seeded copies of a one-second program stream and
// transport stream with flipped bytes, dropped packets or cut short, edited frame and GOP
// accurate into a program stream and a transport stream. Every run either succeeds with a
// committed output or fails with records, no output and no temporary file; none hangs.
//
// 200 copies in all: 50 for each pair of source container and edit mode (each pair a test of
// its own, so they run side by side), each edited into the other container's format.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "decode/mpeg/navigate/IndexNavigator.h"
#include "edit/support/EditHarness.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

constexpr int kCopies = 50;

std::vector<uint8_t> damage(const std::vector<uint8_t>& clean, std::mt19937& random, size_t packet) {
    std::vector<uint8_t> d = clean;
    switch (random() % 3) {
        case 0: {  // flipped bytes
            const int n = 1 + int(random() % 24);
            for (int i = 0; i < n; ++i) d[random() % d.size()] ^= uint8_t(1 + random() % 255);
            break;
        }
        case 1: {  // dropped packets
            const int n = 1 + int(random() % 6);
            for (int i = 0; i < n && d.size() > 4 * packet; ++i) {
                const size_t at = (random() % (d.size() / packet)) * packet;
                d.erase(d.begin() + long(at), d.begin() + long(std::min(d.size(), at + packet)));
            }
            break;
        }
        default:  // cut short
            d.resize(d.size() / 10 + random() % (d.size() * 9 / 10));
            break;
    }
    return d;
}

struct DamageCase {
    const char* name;
    const char* source;
    int mode;
    int format;
    size_t packet;
    unsigned seed;
};

std::ostream& operator<<(std::ostream& o, const DamageCase& c) { return o << c.name; }

class EditorDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(EditorDamaged, RunsEndCleanly) {
    const DamageCase& c = GetParam();
    QKZ_IndexNavigator::setIndexFolder("NULL");
    TempDir dir(std::string("eddamage_") + c.name);
    const std::vector<uint8_t> clean = readFile(fixturePath(c.source));
    ASSERT_FALSE(clean.empty());
    std::mt19937 random(c.seed);
    const std::string ext = std::string(c.source).substr(std::string(c.source).rfind('.'));
    const std::string output = dir / "out.mpg";
    int succeeded = 0;
    for (int k = 0; k < kCopies; ++k) {
        SCOPED_TRACE(k);
        const std::string source = dir / ("src" + std::to_string(k) + ext);
        const std::vector<uint8_t> bytes = damage(clean, random, c.packet);
        {
            std::ofstream f(source, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        std::filesystem::remove(output);
        Settings s = settings(c.format, c.mode);
        const std::string list = listText({{source, "2", "20"}});
        // The run on a thread of its own, so that a hang is reported instead of stalling the suite.
        auto run = std::async(std::launch::async, [&] { return runEdit(dir, list, output, s); });
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "copy " << k << " hangs (seed " << c.seed << ")";
            std::abort();
        }
        const Result r = run.get();
        if (r.ok) {
            ++succeeded;
            EXPECT_TRUE(r.committed);
            EXPECT_TRUE(exists(output));
        } else {
            EXPECT_FALSE(r.errors.empty());
            EXPECT_FALSE(exists(output)) << r.errorText();
        }
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
        std::filesystem::remove(source);
    }
    std::cout << c.name << ": " << succeeded << " of " << kCopies << " damaged copies edited\n";
}

INSTANTIATE_TEST_SUITE_P(Seeded, EditorDamaged,
                         ::testing::Values(DamageCase{"ps_frame", "ed_short.mpg", 1, 5, 2048, 101},
                                           DamageCase{"ps_gop", "ed_short.mpg", 2, 5, 2048, 202},
                                           DamageCase{"ts_frame", "ed_short.ts", 1, 4, 188, 303},
                                           DamageCase{"ts_gop", "ed_short.ts", 2, 4, 188, 404}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
