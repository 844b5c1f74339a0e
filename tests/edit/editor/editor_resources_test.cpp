// Resources over long lists: every source the loop is done with lets go of its files, so a list
// of 300 cuts runs with 64 file descriptors, and memory does not grow with the number of cuts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "edit/support/EditHarness.h"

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

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address sanitizer keeps freed memory in quarantine, so resident sizes say nothing there.
TEST(EditorResources, MemoryDoesNotGrowWithTheCuts) {
    TempDir dir("edmemory");
    long small = 0, large = 0;
    ASSERT_EQ(editInChild(dir, cuts(2, fixturePath("ed_short.mpg")), 0, small), 0);
    ASSERT_EQ(editInChild(dir, cuts(100, fixturePath("ed_short.mpg")), 0, large), 0);
    EXPECT_LE(double(large), 1.2 * double(small));
}
#endif

}  // namespace
