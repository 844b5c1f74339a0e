/*
 * Runs pushes on several threads against one error stack, to show that each thread sees only its
 * own records until another thread moves them over by thread id.
 */
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ErrorStackThreads, WorkerRecordsAreInvisibleUntilMovedAndArriveReversed) {
    QKZ_ErrorStack stack;
    std::thread::id workerId;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        stack.push("A");
        stack.push("B");
        stack.push("C");
    });
    worker.join();
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(stack.size(), 0);
    EXPECT_TRUE(stack.sizeAtMost(0));
    // The records arrive as if popped from the worker's stack and pushed here, so the last one,
    // "C", ends up at the bottom.
    stack.moveFrom(workerId);
    auto records = stack.threadStack();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "C");
    EXPECT_EQ(records[1].message, "B");
    EXPECT_EQ(records[2].message, "A");
    QKZ_ErrorRecord r;
    EXPECT_EQ(stack.popThread(r, workerId).message, "No error");
}

TEST(ErrorStackThreads, ConcurrentPushersKeepTheirOwnStacks) {
    QKZ_ErrorStack stack;
    std::vector<std::thread> threads;
    std::vector<int> sizes(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // At most 13 pushes per thread, below the limit of 20 records.
            for (int i = 0; i < 10 + t; ++i) stack.push("x");
            sizes[t] = stack.size();
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(sizes[t], 10 + t);
    EXPECT_TRUE(stack.empty());
}
