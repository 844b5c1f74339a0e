/*
 * Checks a reference-counted handle by watching when the object it shares is destroyed. Handles
 * are copied, assigned and deleted in different orders, and the share count is compared with the
 * number of destructor runs.
 */
#include "kernel/Handle.h"

#include <gtest/gtest.h>

namespace {

struct Counted {
    static int destroyed;
    virtual ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;

using CountedHndle = QKZ_Handle<Counted>;

class HandleTest : public ::testing::Test {
protected:
    // The counter is static and outlives a test, so it has to start from zero each time.
    void SetUp() override { Counted::destroyed = 0; }
};

TEST_F(HandleTest, LastOfThreeSharesDeletesOnce) {
    // Heap handles let the test choose the order of deletion: the first owner goes first and the
    // last copy keeps the object alive.
    auto* a = new CountedHndle(new Counted);
    auto* b = new CountedHndle(*a);
    auto* c = new CountedHndle(*b);
    EXPECT_EQ(a->useCount(), 3);
    delete a;
    delete b;
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(c->useCount(), 1);
    delete c;
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(HandleTest, SelfAndSameObjectAssignmentChangeNothing) {
    CountedHndle a(new Counted);
    CountedHndle b(a);
    // The reference makes this a true self-assignment. Taking a share without giving one up would
    // push the count above 2.
    CountedHndle& alias = a;
    a = alias;
    a = b;
    EXPECT_EQ(a.useCount(), 2);
    EXPECT_TRUE(a.isValid());
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(HandleTest, EmptyCopyMakesNoCounter) {
    CountedHndle empty;
    CountedHndle copy(empty);
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(copy.useCount(), 0);
    CountedHndle assigned;
    assigned = empty;
    EXPECT_FALSE(assigned.isValid());
}

TEST_F(HandleTest, EmptyAssignedToLastShareDeletesObject) {
    CountedHndle a(new Counted);
    a = CountedHndle();
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(a.useCount(), 0);
}

TEST_F(HandleTest, ReassignmentMovesShares) {
    CountedHndle a(new Counted);
    CountedHndle b(new Counted);
    CountedHndle c(a);
    c = b;  // a's object keeps one share, b's gains one
    EXPECT_EQ(a.useCount(), 1);
    EXPECT_EQ(b.useCount(), 2);
    a = b;  // a's object loses its last share
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(b.useCount(), 3);
}

}  // namespace
