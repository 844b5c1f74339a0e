// Resources over long lists: every source the loop is done with lets go of its files, so a list
// of 300 cuts runs with 64 file descriptors, and the memory its allocations hold does not grow
// with the number of cuts.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count (g++ ships their library without the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "decode/image/ImageCommon.h"
#include "edit/support/EditHarness.h"
#include "kernel/SharedReads.h"

namespace {

using namespace vantro::test;
using namespace vantro::test::edit;

std::string cuts(int n, const std::string& source) {
    std::vector<Cut> list;
    for (int k = 0; k < n; ++k) list.push_back({source, std::to_string(k % 2 ? 12 : 0), std::to_string(k % 2 ? 20 : 8)});
    return listText(list);
}

// Runs the edit in a child process with at most `files` descriptors; the child's exit status (0
// when the edit succeeded) and its peak resident size in KiB.
int editInChild(const TempDir& dir, const std::string& list, int files, long& peakKiB) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (files > 0) {
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = rlim_t(files);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const Result r = runEdit(dir, list, dir / "out.mpg", settings(4, 2));
        ::_exit(r.ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EditorResources, ThreeHundredCutsWithSixtyFourFiles) {
    TempDir dir("edfiles");
    long peak = 0;
    EXPECT_EQ(editInChild(dir, cuts(300, fixturePath("ed_short.mpg")), 64, peak), 0);
    EXPECT_GT(frameCounts(dir / "out.mpg")["video"], 300 * 8);
}

// Bytes the program's live allocations hold: what the allocator handed out and has not had
// back (glibc's chunks in use, mapped ones included; the sanitizers' allocators count their own).
// The resident size would judge the allocator instead: its quarantine under the address
// sanitizer, its free lists and unreturned pages in an optimised build.
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

struct PeakProbe {
    size_t base = 0;
    size_t peak = 0;
    void sample() {
        const size_t now = liveHeapBytes();
        peak = std::max(peak, now - std::min(base, now));
    }
};

// Samples at every progress report (every tenth picture).
int32_t sampleHeap(void* arg, int32_t) {
    static_cast<PeakProbe*>(arg)->sample();
    return 0;
}

// Runs the edit in a child process and answers the most bytes its live allocations held above
// what they held before the list was loaded, sampled through the run; -1 when the edit failed.
long long peakLiveBytesInChild(const TempDir& dir, const std::string& list, int editMode) {
    int channel[2];
    if (::pipe(channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Planes and read buffers earlier tests of this process left for reuse would serve the
        // edit unseen: the child starts as a fresh program would.
        qkzFreeIdlePlanes();
        qkz::SharedReads::freeKept();
        PeakProbe probe;
        probe.base = liveHeapBytes();
        long long answer = -1;
        {
            std::istringstream in(list);
            QKZ_EDL edl(true, true);
            if (edl.load(in)) {
                QKZ_Editor editor(4);
                edl.setEditMode(editMode);
                const bool ok = editor.generate(dir / "out.mpg", edl, sampleHeap, &probe);
                probe.sample();
                editor.finish();
                if (ok) answer = static_cast<long long>(probe.peak);
            }
        }
        const bool written = ::write(channel[1], &answer, sizeof answer) == sizeof answer;
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    long long answer = -1;
    if (::read(channel[0], &answer, sizeof answer) != sizeof answer) answer = -1;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// Every source the loop is done with gives its memory back, no entry's sources are built before
// the loop reaches it, and nothing the run holds grows with the output's length (the output
// writer's buffers, say): a long list holds no more than three percent over six cuts (the fewest
// at which sources overlap as they do in any longer list), in either edit mode; what does grow
// is the edit log, by the lines of each cut. Both long lists write more than 8 MiB.
// Why 50 cuts copied by GOPs and 30 cut at frames, not 100 of each: the memory a list holds
// stops changing with the sixth cut and both long lists already write more than 8 MiB, so more
// cuts would show nothing the test does not see, while they cost: under AddressSanitizer
// the whole test took 10.3 s of CPU with 100 cuts in each mode against 4.3 to 5.6 s as it is
// (measured on 8 cores at a load of 8), beyond the few seconds a test may take in the suite.
TEST(EditorResources, MemoryDoesNotGrowWithTheCuts) {
    struct Case {
        const char* mode;
        int editMode;
        int cuts;
    };
    for (const Case& c : {Case{"GOP accurate", QKZ_EDL::kGOPAccurate, 50}, Case{"frame accurate", QKZ_EDL::kFrameAccurate, 30}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir("edmemory");
        const long long small = peakLiveBytesInChild(dir, cuts(6, fixturePath("ed_short.mpg")), c.editMode);
        const long long large = peakLiveBytesInChild(dir, cuts(c.cuts, fixturePath("ed_short.mpg")), c.editMode);
        ASSERT_GT(small, 0);
        ASSERT_GT(large, 0);
        EXPECT_LE(double(large), 1.03 * double(small))
            << "peak live bytes " << small << " for 6 cuts, " << large << " for " << c.cuts;
    }
}

}  // namespace
