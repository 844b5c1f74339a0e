// Choice of kernels by processor and environment, aligned buffers and fills.
#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/Plane.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; runChild copies the parent's environment from it.
extern char** environ;

namespace {

// The same text serves as the expected value in the child and as the string the parent searches
// for, so a change of format must also be made in the literals below.
std::string capsLine(const QKZ_CpuCaps& c) {
    return "caps enabled=" + std::to_string(c.enabled) + " level=" + std::to_string(c.level) +
           " kernelLevel=" + std::to_string(c.kernelLevel);
}

// Also run in a child process by the test below, with a chosen environment.
TEST(PixelCpuCaps, RecordFollowsTheEnvironmentAndTheProcessor) {
    const QKZ_CpuCaps& c = qkzCpuCaps();
    // This goes to standard output because a parent process reads it through a pipe.
    std::printf("%s\n", capsLine(c).c_str());
    // Holds only while no level override is alive, since an override changes kernelLevel.
    EXPECT_EQ(c.level, c.kernelLevel);
    // The 512-bit kernels are chosen only beside the 256-bit ones.
    if (c.avx512) {
        EXPECT_TRUE(c.avx2);
    }
    // Presence alone counts, not the value: "no" turns the SIMD kernels off just as "1" does.
    if (std::getenv("QKZ_FORCE_NOMMX") != nullptr) {
        EXPECT_EQ(capsLine(c), "caps enabled=0 level=0 kernelLevel=0");
        EXPECT_EQ(c.avx512, 0);
    } else {
#if QKZ_X86_SIMD && defined(__x86_64__)
        EXPECT_EQ(capsLine(c), "caps enabled=1 level=2 kernelLevel=2");
#endif
    }
}

// Runs this test program on the test above with QKZ_FORCE_NOMMX set or removed; returns its output.
std::string runChild(const char* forceValue) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An inherited value of the variable would spoil the case where it must be unset. The
        // GTEST_ settings are dropped so that the parent's filter, sharding or report file does
        // not affect the child.
        if (entry.rfind("QKZ_FORCE_NOMMX=", 0) != 0 && entry.rfind("GTEST_", 0) != 0) env.push_back(entry);
    }
    if (forceValue) env.push_back(std::string("QKZ_FORCE_NOMMX=") + forceValue);
    std::vector<char*> envp;
    // These pointers refer to the strings in env, so env must be complete before this loop and
    // stay unchanged until the spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    char self[4096];
    // readlink does not add a terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "no self";
    self[n] = '\0';
    // Limiting the child to this one test also keeps it from running the tests that start children
    // of their own.
    std::string filter = "--gtest_filter=PixelCpuCaps.RecordFollowsTheEnvironmentAndTheProcessor";
    char* argv[] = {self, filter.data(), nullptr};

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the read end it inherits is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading, or the loop below would never see the
    // end of the data.
    close(pipeFds[1]);
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid, because a child blocked on a full pipe would not exit.
    for (ssize_t got; (got = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
    close(pipeFds[0]);
    // Checked only now so that both pipe ends are closed on this path too. After a failed spawn no
    // writer is left and the loop ends at once.
    if (rc != 0) return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed assertion in the child gives a non-zero exit status, which reaches the caller as
    // text it can search for.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild failed";
    return out;
}

TEST(PixelCpuCaps, ForceNoMmxWithAnyValueSelectsThePortableKernels) {
    for (const char* value : {"", "1", "no"}) {
        const std::string out = runChild(value);
        EXPECT_NE(out.find("caps enabled=0 level=0 kernelLevel=0"), std::string::npos) << value << ":\n" << out;
        EXPECT_EQ(out.find("child failed"), std::string::npos) << out;
    }
#if QKZ_X86_SIMD && defined(__x86_64__)
    // Null removes the variable, so this holds even if the parent itself runs with it set.
    const std::string out = runChild(nullptr);
    EXPECT_NE(out.find("caps enabled=1 level=2 kernelLevel=2"), std::string::npos) << out;
#endif
}

TEST(PixelCpuCaps, OverrideIsScoped) {
    const int before = qkzCpuCaps().kernelLevel;
    {
        QKZ_KernelLevelOverride a(0);
        EXPECT_EQ(qkzCpuCaps().kernelLevel, 0);
        EXPECT_FALSE(qkz_pixel::useSimd());
        // Overrides nest, and the newest one decides. They are destroyed in reverse order, b
        // before a, which brings back the level found at the start.
        QKZ_KernelLevelOverride b(2);
        EXPECT_EQ(qkzCpuCaps().kernelLevel, 2);
    }
    EXPECT_EQ(qkzCpuCaps().kernelLevel, before);
    EXPECT_TRUE(qkzInitPixelDispatch());
}

TEST(PixelMemory, AlignedBuffersAndInjectedFailures) {
    for (int64_t n : {int64_t(1), int64_t(31), int64_t(4096 + 31)}) {
        void* p = qkzAlignedMalloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        // Writing the last byte shows that the full length is usable, not just a rounded-down part
        // of it.
        static_cast<uint8_t*>(p)[n - 1] = 1;
        qkzAlignedFree(p);
    }
    EXPECT_EQ(qkzAlignedMalloc(0), nullptr);
    EXPECT_EQ(qkzAlignedMalloc(-5), nullptr);
    qkzAlignedFree(nullptr);

    // The count is used up by the next two requests, and the third succeeds.
    qkzFailNextAllocations(2);
    EXPECT_EQ(qkzAlignedMalloc(10), nullptr);
    EXPECT_EQ(qkzAlignedMalloc(10), nullptr);
    void* p = qkzAlignedMalloc(10);
    EXPECT_NE(p, nullptr);
    qkzAlignedFree(p);
    // A later call replaces the pending count, so 0 cancels the 3 failures before they take
    // effect.
    qkzFailNextAllocations(3);
    qkzFailNextAllocations(0);
    p = qkzAlignedMalloc(10);
    EXPECT_NE(p, nullptr);
    qkzAlignedFree(p);
}

TEST(PixelMemory, PlaneBuffersLargeOnesOnLargePageBoundaries) {
    // Below the threshold a plane is an ordinary aligned buffer; from it on it starts on a
    // 2 MiB boundary, whether it needs one unit or several.
    struct Case {
        int64_t length;
        uintptr_t alignment;
    };
    const int64_t large = kQkzLargePlaneBytes;
    // The lengths sit on both sides of the threshold. 1920 × 1088 + 31 is 2,088,991 bytes and fits
    // in one unit of 2,097,152, while one byte more than a unit needs a second.
    for (const Case& c : {Case{1, 64}, Case{large - 1, 64}, Case{large, uintptr_t(2) << 20},
                          Case{1920 * 1088 + 31, uintptr_t(2) << 20}, Case{(int64_t(2) << 20) + 1, uintptr_t(2) << 20}}) {
        SCOPED_TRACE(c.length);
        const int64_t before = qkzAlignedAllocationCount();
        auto* p = static_cast<uint8_t*>(qkzPlaneMalloc(c.length));
        ASSERT_NE(p, nullptr);
        // A plane counts as one allocation whichever alignment it gets, and both kinds are
        // released with qkzAlignedFree.
        EXPECT_EQ(qkzAlignedAllocationCount(), before + 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
        p[0] = 1;
        p[c.length - 1] = 2;
        qkzAlignedFree(p);
    }
    EXPECT_EQ(qkzPlaneMalloc(0), nullptr);
    EXPECT_EQ(qkzPlaneMalloc(-1), nullptr);
    // Injected failures must reach small and large planes alike, and a single one is spent after
    // one request.
    for (int64_t n : {int64_t(10), large}) {
        qkzFailNextAllocations(1);
        EXPECT_EQ(qkzPlaneMalloc(n), nullptr) << n;
        void* p = qkzPlaneMalloc(n);
        EXPECT_NE(p, nullptr) << n;
        qkzAlignedFree(p);
    }
}

TEST(PixelMemory, FillsWriteExactlyTheirBytes) {
    std::vector<uint8_t> buf(64, 7);
    fillBytes(buf.data() + 4, 0x1FF, 10);  // the value's low byte
    for (int i = 0; i < 64; ++i) EXPECT_EQ(buf[i], i >= 4 && i < 14 ? 0xFF : 7) << i;
    std::vector<uint8_t> before = buf;
    // A zero or negative count writes nothing.
    fillBytes(buf.data(), 1, 0);
    fillBytes(buf.data(), 1, -3);
    EXPECT_EQ(buf, before);
    // Rectangle fill: 3 rows of 5 bytes, 8 apart.
    std::vector<uint8_t> rect(32, 0);
    // The fill starts at offset 1, so it covers bytes 1 to 5 of rows 0 to 2: index 17 (row 2,
    // column 1) becomes 9, and index 25 (row 3) stays 0.
    qkzFillRect(9, rect.data() + 1, 8, 5, 3);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(rect[i], (i / 8 < 3 && i % 8 >= 1 && i % 8 < 6) ? 9 : 0) << i;
    // A zero width or height writes nothing; byte 0 lies outside the first rectangle, so it would
    // reveal a stray write.
    qkzFillRect(9, rect.data(), 8, 0, 3);
    qkzFillRect(9, rect.data(), 8, 3, 0);
    EXPECT_EQ(rect[0], 0);
}

}  // namespace
