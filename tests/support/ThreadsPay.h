// A fixture for the tests of the kernel's threads that read ahead and write behind: threads are
// taken to pay whatever CPUs the test may run on, except where a case says not, and the error
// records a test leaves are dropped.
#pragma once

#include <gtest/gtest.h>

#include "kernel/ErrorStack.h"
#include "kernel/Worker.h"

namespace vantro::test {

class ThreadsPayTest : public ::testing::Test {
protected:
    void SetUp() override {
        depth = qkzErrors().size();
        QKZ_Worker::forcePays(1);
    }
    void TearDown() override {
        QKZ_Worker::forcePays(-1);
        qkzErrors().truncate(depth);
    }
    int depth = 0;
};

}  // namespace vantro::test
