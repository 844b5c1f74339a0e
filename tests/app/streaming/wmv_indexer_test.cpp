// The indexer: progress and notices from the surface's thread, its interface answers, and
// failures that reach the calling thread's error stack.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "StreamingTestUtil.h"
#include "app/streaming/StreamEncoder.h"
#include "app/streaming/WMSdk.h"
#include "app/streaming/WmvIndexer.h"
#include "kernel/ErrorStack.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

using namespace vantro::streaming_test;

namespace {

// Each test here encodes a small ASF file or damages a copy of one, runs the indexer over it, and
// checks what comes back through the progress callback and the two error stacks. The callback
// appends to a list shared by the whole program, so the mutex guards it against a report from
// another thread. Hooks, stacks and list outlive a test, so a Clean object has to be built before
// the indexer starts.
std::mutex gLock;
std::vector<int> gPercents;

void record(int percent) {
    std::lock_guard<std::mutex> hold(gLock);
    gPercents.push_back(percent);
}

// Copies the texts and leaves the records in place, so a test that compares twice has to truncate
// the stack in between.
std::vector<std::string> messages(QKZ_ErrorStack& stack) {
    std::vector<std::string> out;
    for (const auto& r : stack.threadStack()) out.push_back(r.message);
    return out;
}

// A short ASF file made by the encoding layer.
std::string makeAsf(const std::string& path) {
    auto enc = createFFmpegStreamEncoder();
    EXPECT_EQ(enc->open(path, qkz_stream::Container::kASF), 0);
    qkz_stream::VideoSpec v;
    v.width = v.inputWidth = 160;
    v.height = v.inputHeight = 120;
    v.bitRate = 500000;
    v.keyIntervalMs = 200;
    EXPECT_EQ(enc->addVideoStream(v), 0);
    EXPECT_EQ(enc->begin(), 0);
    // Fifty frames 400000 units of 100 ns apart are 40 ms steps, so the last starts at 1.96 s.
    // With the 200 ms key interval above, that asks for a key picture about every fifth frame.
    for (int f = 0; f < 50; ++f) {
        const std::vector<uint8_t> bu = testBarsBottomUp(160, 120, f);
        EXPECT_EQ(enc->writeVideo(0, bu.data(), int64_t(bu.size()), int64_t(f) * 400000), 0);
    }
    EXPECT_EQ(enc->finish(), 0);
    return path;
}

struct Clean {
    Clean() {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        gPercents.clear();
    }
    ~Clean() {
        // An injected status left in the hooks would reach the indexer of the next test.
        qkz_wm::facadeHooks() = qkz_wm::FacadeHooks{};
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
};

TEST(WmvIndexer, ReportsProgressFromZeroToAHundred) {
    Clean clean;
    vantro::test::TempDir dir("wmv_index");
    const std::string file = makeAsf(dir.path() + "/a.wmv");
    QKZ_WmvIndexer indexer(record);
    ASSERT_TRUE(indexer.makeIndex(file));
    std::lock_guard<std::mutex> hold(gLock);
    // Two reports at least, so that the first and the last are different entries. Equal neighbours
    // are allowed below, but not a step back.
    ASSERT_GE(gPercents.size(), 2u);
    EXPECT_EQ(gPercents.front(), 0);
    EXPECT_EQ(gPercents.back(), 100);
    for (size_t i = 1; i < gPercents.size(); ++i) EXPECT_GE(gPercents[i], gPercents[i - 1]);
    EXPECT_TRUE(qkzErrors().empty());
    EXPECT_TRUE(qkzWarnings().empty());
}

TEST(WmvIndexer, UnknownNoticesWarnOnceOnTheCallingThread) {
    Clean clean;
    vantro::test::TempDir dir("wmv_index");
    const std::string file = makeAsf(dir.path() + "/a.wmv");
    qkz_wm::facadeHooks().injectIndexStatus = 42;  // reported twice
    QKZ_WmvIndexer indexer(nullptr);
    EXPECT_TRUE(indexer.makeIndex(file));
    EXPECT_EQ(messages(qkzWarnings()), std::vector<std::string>{"WMFSDK encountered unknown state while indexing video!"});
}

TEST(WmvIndexer, InterfaceAnswers) {
    Clean clean;
    QKZ_WmvIndexer indexer(nullptr);
    // Starts non-null so that the check below proves a refused query clears the pointer.
    void* out = &indexer;
    EXPECT_EQ(indexer.QueryInterface(qkz_wm::kIID_IUnknown, &out), qkz_wm::kENoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(indexer.QueryInterface(qkz_wm::kIID_IWMStatusCallback, nullptr), qkz_wm::kEPointer);
    EXPECT_EQ(indexer.QueryInterface(qkz_wm::kIID_IWMStatusCallback, &out), 0);
    EXPECT_EQ(out, static_cast<IWMStatusCallback*>(&indexer));
    // Both calls answer 1, so the count does not govern the lifetime; the object lives on the
    // stack and ends with its scope.
    EXPECT_EQ(indexer.AddRef(), 1u);
    EXPECT_EQ(indexer.Release(), 1u);
}

TEST(WmvIndexer, FailuresReachTheCallingThread) {
    Clean clean;
    vantro::test::TempDir dir("wmv_index");
    {
        QKZ_WmvIndexer indexer(nullptr);
        // An empty name fails at the start with a status of zero, unlike the damaged files below.
        EXPECT_FALSE(indexer.makeIndex(""));
        EXPECT_EQ(messages(qkzErrors()),
                  std::vector<std::string>{
                      "WmvIndexer::makeIndex() - couldn't start indexing Windows Media video, WMFSDK status 0x00000000"});
        qkzErrors().truncate(0);
    }
    const std::string file = makeAsf(dir.path() + "/a.wmv");
    const std::vector<uint8_t> bytes = vantro::test::readFile(file);
    struct Case {
        const char* name;
        size_t keep;  // bytes of the good file kept
    } cases[] = {{"cut.wmv", bytes.size() - 100}, {"half.wmv", bytes.size() / 2}, {"none.wmv", 0}};
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/" + c.name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the indexer opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(c.keep));
        QKZ_WmvIndexer indexer(nullptr);
        EXPECT_FALSE(indexer.makeIndex(path)) << c.name;
        EXPECT_EQ(messages(qkzErrors()),
                  std::vector<std::string>{"WmvIndexer::OnStatus() - couldn't create Windows Media video indexer or "
                                           "associated event, WMFSDK status 0x80004005"})
            << c.name;
        // The comparison is with the whole stack, so a record left here would fail the next case.
        qkzErrors().truncate(0);
    }
}

}  // namespace
