// Damaged sources through whole edits: seeded copies of a one-second program stream and
// transport stream with flipped bytes, dropped packets or cut short, edited frame and GOP
// accurate into a program stream and a transport stream. Every run either succeeds with a
// committed output or fails with records, no output and no temporary file; none hangs.
//
// 200 copies in all: 50 for each pair of source container and edit mode (each pair a test of
// its own, so they run side by side), each edited into the other container's format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <utility>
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

// A source cut short while the edit reads it (another program truncating a file it is still
// writing, or a disk running out): after the 40th picture the copy is cut to a part of its
// size, ahead of the readers or behind them. Its pictures and its sound are read by readers of
// their own that share what they read, so the one behind may meet bytes the other read before
// the cut. The run ends either with a committed output that decodes cleanly or with records,
// no output and no temporary file; never a crash or a hang.
struct ShrinkCase {
    const char* source;
    int mode;
    double keep;  // the part of the file left
};

int32_t shrinkingCallback(void* arg, int32_t pictures) {
    auto* state = static_cast<std::pair<std::string, off_t>*>(arg);
    if (pictures >= 40 && state->second > 0) {
        EXPECT_EQ(::truncate(state->first.c_str(), state->second), 0);
        state->second = 0;
    }
    return 0;
}

TEST(EditorDamaged, SourceCutShortDuringTheEdit) {
    QKZ_IndexNavigator::setIndexFolder("NULL");
    TempDir dir("edshrink");
    for (const ShrinkCase& c : {ShrinkCase{"pic_mark25.mpg", 2, 0.5}, ShrinkCase{"pic_mark25.mpg", 1, 0.1},
                                ShrinkCase{"pic_mark25.ts", 2, 0.1}, ShrinkCase{"pic_mark25.ts", 1, 0.5}}) {
        SCOPED_TRACE(testing::Message() << c.source << " mode " << c.mode << " keep " << c.keep);
        const std::vector<uint8_t> clean = readFile(fixturePath(c.source));
        ASSERT_FALSE(clean.empty());
        const std::string ext = std::string(c.source).substr(std::string(c.source).rfind('.'));
        const std::string source = dir / ("src" + ext);
        {
            std::ofstream f(source, std::ios::binary);
            f.write(reinterpret_cast<const char*>(clean.data()), std::streamsize(clean.size()));
        }
        const std::string output = dir / "out.mpg";
        std::filesystem::remove(output);
        {
            std::ofstream f(dir / "list.edl", std::ios::binary);
            f << listText({{source, "0", "200"}});
        }
        drain(qkzErrors());
        drain(qkzWarnings());
        QKZ_EDL edl(true, true);
        std::ifstream in(dir / "list.edl", std::ios::binary);
        ASSERT_TRUE(edl.load(in));
        std::pair<std::string, off_t> state{source, off_t(double(clean.size()) * c.keep)};
        auto run = std::async(std::launch::async, [&] {
            QKZ_Editor editor(4);
            edl.setEditMode(c.mode);
            const bool ok = editor.generate(output, edl, shrinkingCallback, &state);
            editor.finish();
            return std::make_pair(ok, drain(qkzErrors()));
        });
        if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the edit hangs";
            std::abort();
        }
        const auto [ok, errors] = run.get();
        drain(qkzWarnings());
        EXPECT_EQ(state.second, 0) << "the source was never cut";
        std::cout << c.source << " cut to " << c.keep << " during a " << (c.mode == 1 ? "frame" : "GOP")
                  << "-accurate edit: " << (ok ? "edited" : "failed: " + (errors.empty() ? "" : errors.back().message))
                  << "\n";
        if (ok) {
            ASSERT_TRUE(exists(output));
            EXPECT_EQ(strictDecode(output), "");
        } else {
            EXPECT_FALSE(errors.empty());
            EXPECT_FALSE(exists(output));
        }
        EXPECT_TRUE(hiddenFiles(dir.path()).empty());
        std::filesystem::remove(source);
    }
}

}  // namespace
