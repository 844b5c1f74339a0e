// Seeded random mutations of small program and transport streams through the video bit
// stream's parameter, time-stamp and counting operations: no crash, no hang, bounded time.
#include "vidrdbs_support.h"

#include <chrono>
#include <random>

using namespace vidrdbs_test;
using vantro::test::readFixture;

namespace {

// Works on a copy, so both bases stay intact between runs. The input must not be empty, since the
// position is drawn modulo its size.
Bytes mutate(const Bytes& base, std::mt19937& rng) {
    Bytes d = base;
    const int edits = 1 + int(rng() % 24);
    for (int i = 0; i < edits; ++i) {
        const size_t at = rng() % d.size();
        switch (rng() % 5) {
            case 0: d[at] = uint8_t(rng()); break;
            case 1: d[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 2: d[at] = 0; break;
            case 3:  // a start code of any kind
                // The bound keeps all four bytes inside the data; too near the end, the edit is
                // dropped.
                if (at + 4 < d.size()) {
                    d[at] = 0;
                    d[at + 1] = 0;
                    d[at + 2] = 1;
                    d[at + 3] = uint8_t(rng());
                }
                break;
            default: d[at] = 0xFF; break;
        }
    }
    // About one run in eight is also cut short, to at least one byte.
    if (rng() % 8 == 0) d.resize(1 + rng() % d.size());
    return d;
}

}  // namespace

TEST(VidRdBSMutation, MutatedStreamsNeverCrashOrHang) {
    // The first 96 KB of each container (whole transport packets).
    const Bytes ps = readFixture("vb_ps.mpg");
    const Bytes ts = readFixture("vb_ts.ts");
    // 523 packets of 188 bytes are 98324 bytes, the first whole packet count past 98304. Both
    // fixtures must be at least this long.
    const Bytes bases[2] = {Bytes(ps.begin(), ps.begin() + 98304), Bytes(ts.begin(), ts.begin() + 188 * 523)};
    const char* exts[2] = {"mpg", "ts"};
    // The fixed seed makes every execution repeat the same mutations.
    std::mt19937 rng(20261214);
    double slowest = 0;
    for (int run = 0; run < 1000; ++run) {
        const int k = run & 1;
        const Bytes d = mutate(bases[k], rng);
        const std::string path = writeScratch("mut", exts[k], d);
        const auto t0 = std::chrono::steady_clock::now();
        {
            // Declared before the stream, so the error stacks are cut back only after the stream
            // is destroyed.
            Pushed pushed;
            QKZ_VidRdBS bs(path, QKZ_STREAM_VIDEO);
            QKZ_VidInfo info;
            bs.getInfo(info, 0);
            bs.getFirstPTS(0);
            bs.getEOFInfo(0);
            const int n = bs.countPictures();
            EXPECT_GE(n, 0);
            // At most one picture per four bytes, the length of a start code.
            EXPECT_LE(n, int(d.size() / 4));
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        slowest = std::max(slowest, s);
        std::remove(path.c_str());
    }
    EXPECT_LT(slowest, 5.0);
}
