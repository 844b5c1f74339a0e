// Linked into every test program: each test starts with the main thread's error and warning
// stacks empty, so a record an earlier test left behind (a test that checks only its exit code,
// say) cannot show up in a later test's messages when a whole program runs in one process.
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

namespace {

class FreshRecords : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
};

const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRecords);
    return true;
}();

}  // namespace
