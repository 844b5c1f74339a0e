// Seeded mutations of a program and a transport stream opened by the navigator without index
// file (mode 2) and by the automatic choice (mode 0), with 20 lookups each: nothing may crash or
// hang, and every picture location given lies on a picture start code (in the file, or made again
// by the reader over a loss of transport packets that took it). Each file gets a time budget, so
// the test stays short.
#include "decode/mpeg/navigate/HotNavigator.h"
#include "decode/mpeg/navigate/navigator_support.h"
#include "decode/mpeg/systems/TSRepairs.h"

#include <chrono>
#include <random>

using namespace nav_test;

namespace {

class HotNavMutation : public NavTest {};

using Clock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::seconds(4);

void mutate(Bytes& d, std::mt19937& rng) {
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits && !d.empty(); ++e) {
        const size_t at = rng() % d.size();
        switch (rng() % 7) {
            case 0: d.resize(at + (d.size() - at) / 2); break;
            case 1: d.insert(d.begin() + long(at), uint8_t(rng())); break;
            case 2: d.erase(d.begin() + long(at)); break;
            case 3: {
                // A run of zeros, as damage or a splice leaves.
                const size_t n = std::min(d.size() - at, size_t(rng() % 5000));
                std::fill(d.begin() + long(at), d.begin() + long(at + n), uint8_t(0));
                break;
            }
            default: d[at] = uint8_t(rng()); break;
        }
    }
}

int lookups(QKZ_Navigator& nav, const Bytes& mpeg, const std::string& path, std::mt19937& rng) {
    int wrong = 0;
    const std::shared_ptr<QKZ_TSRepairs> repairs = QKZ_TSRepairs::forFile(path);
    const int last = std::max(1, std::min(nav.getLastFrame(), 5000));
    for (int i = 0; i < 20; ++i) {
        const int n = int(rng() % uint32_t(last + 3)) - 1;
        switch (i % 5) {
            case 0:
            case 1: {
                const QKZ_Offset loc = nav.getPictureLocation(n);
                if (!loc.isNull()) {
                    const int64_t p = loc.position();
                    const bool inFile =
                        p >= 3 && p < int64_t(mpeg.size()) && mpeg[size_t(p)] == 0 && mpeg[size_t(p - 1)] == 1;
                    if (!inFile && !(repairs && repairs->madePicture(p))) ++wrong;
                }
                break;
            }
            case 2: nav.getScannedGOP(n); break;
            case 3: nav.getFrameAtOffset(int64_t(rng() % (mpeg.size() + 1))); break;
            default: nav.getGOPFrameAtOffset(int64_t(rng() % (mpeg.size() + 1))); break;
        }
    }
    return wrong;
}

}  // namespace

TEST_F(HotNavMutation, MutatedSystemsStreams) {
    for (const char* name : {"vb_ps.mpg", "vb_ts.ts"}) {
        SCOPED_TRACE(name);
        const Bytes original = vantro::test::readFixture(name);
        std::mt19937 rng(20261215);
        const auto end = Clock::now() + kBudget;
        int runs = 0;
        while (Clock::now() < end) {
            Bytes d = original;
            mutate(d, rng);
            const std::string path = writeSource(std::to_string(runs) + "_" + name, d);
            for (int mode : {2, 0}) {
                Pushed pushed;
                Opened o = openNav(path, mode);
                if (!o.nav.isValid()) continue;
                EXPECT_EQ(lookups(*o.nav.getNavigator(), d, path, rng), 0) << "run " << runs << " mode " << mode;
            }
            ++runs;
        }
        EXPECT_GT(runs, 2);
    }
}
