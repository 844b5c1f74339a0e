// The counted handles of the segment sources, over test-only kinds (run under ASan, which
// reports a double delete, a use after free or a leak).
#include <gtest/gtest.h>

#include <type_traits>

#include "edit/segment/segment_support.h"

namespace {

using vantro::test::TestKindHndle;
using vantro::test::TestKindSrc;
using vantro::test::TestLeafHndle;
using vantro::test::TestLeafSrc;

class SegSrcHandleTest : public ::testing::Test {
protected:
    void SetUp() override { TestLeafSrc::destroyed = 0; }
};

// A typed handle converts upwards only: no handle of a kind is made from its parent's handle.
static_assert(std::is_convertible_v<TestLeafHndle, TestKindHndle>);
static_assert(std::is_convertible_v<TestLeafHndle, QKZ_SegSrcHndle>);
static_assert(std::is_convertible_v<TestKindHndle, QKZ_SegSrcHndle>);
static_assert(!std::is_convertible_v<QKZ_SegSrcHndle, TestKindHndle>);
static_assert(!std::is_convertible_v<TestKindHndle, TestLeafHndle>);
static_assert(!std::is_assignable_v<TestLeafHndle&, const TestKindHndle&>);
static_assert(!std::is_assignable_v<TestKindHndle&, const QKZ_SegSrcHndle&>);

TEST_F(SegSrcHandleTest, CopiedEmptyHandleSharesNoCount) {
    const TestLeafHndle& none = TestLeafHndle::empty();
    TestLeafHndle leafCopy(none);
    TestKindHndle kindCopy(none);
    QKZ_SegSrcHndle baseCopy(none);
    QKZ_SegSrcHndle baseFromNull(nullptr);
    const QKZ_SegSrcHndle* all[] = {&leafCopy, &kindCopy, &baseCopy, &baseFromNull};
    for (const QKZ_SegSrcHndle* h : all) {
        EXPECT_FALSE(h->isValid());
        EXPECT_EQ(h->useCount(), 0);
        EXPECT_EQ(h->get(), nullptr);
    }
    EXPECT_EQ(leafCopy.get(), nullptr);
    EXPECT_FALSE(none.isValid());
}

TEST_F(SegSrcHandleTest, LastOfMixedCopiesDeletesOnceThroughTheVirtualDestructor) {
    auto* leaf = new TestLeafSrc;
    auto* typed = new TestLeafHndle(leaf);
    auto* kind = new TestKindHndle(*typed);
    auto* base = new QKZ_SegSrcHndle(*kind);
    auto* base2 = new QKZ_SegSrcHndle(*typed);
    EXPECT_EQ(typed->useCount(), 4);
    EXPECT_EQ(base->useCount(), 4);
    // Every view is the one object.
    EXPECT_EQ(typed->get(), leaf);
    EXPECT_EQ(kind->get(), static_cast<TestKindSrc*>(leaf));
    EXPECT_EQ(base->get(), static_cast<QKZ_SegmentSrc*>(leaf));
    EXPECT_EQ((*kind)->kindValue, 7);
    EXPECT_EQ((*typed)->leafValue, 11);

    delete typed;  // the typed handle goes first; the base handles keep the leaf alive
    delete kind;
    delete base2;
    EXPECT_EQ(TestLeafSrc::destroyed, 0);
    EXPECT_EQ(base->useCount(), 1);
    EXPECT_EQ(base->get()->segmentIndex, -1);
    delete base;  // the last, a base handle: deletes the leaf through QKZ_SegmentSrc's destructor
    EXPECT_EQ(TestLeafSrc::destroyed, 1);
}

TEST_F(SegSrcHandleTest, AssignmentsKeepCountsRight) {
    TestLeafHndle a(new TestLeafSrc);
    TestKindHndle b(a);
    QKZ_SegSrcHndle c(b);

    // Self-assignment, through each level.
    TestLeafHndle& aliasA = a;
    TestKindHndle& aliasB = b;
    QKZ_SegSrcHndle& aliasC = c;
    a = aliasA;
    EXPECT_EQ(a.useCount(), 3);
    b = aliasB;
    c = aliasC;
    EXPECT_EQ(a.useCount(), 3);

    // Assignment between handles of the same object changes nothing.
    c = a;
    b = a;
    EXPECT_EQ(a.useCount(), 3);
    EXPECT_EQ(TestLeafSrc::destroyed, 0);

    // An empty handle assigned to holders: the last one deletes, once.
    b = TestKindHndle::empty();
    EXPECT_FALSE(b.isValid());
    EXPECT_EQ(b.useCount(), 0);
    EXPECT_EQ(a.useCount(), 2);
    c = QKZ_SegSrcHndle::empty();
    EXPECT_EQ(a.useCount(), 1);
    a = TestLeafHndle();
    EXPECT_EQ(TestLeafSrc::destroyed, 1);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(a.get(), nullptr);

    // An empty handle assigned to an empty one stays empty and makes no count.
    a = TestLeafHndle::empty();
    EXPECT_EQ(a.useCount(), 0);

    // Reassignment moves the share and the typed view follows.
    TestLeafHndle first(new TestLeafSrc);
    TestLeafHndle second(new TestLeafSrc);
    TestKindHndle view(first);
    view = second;
    EXPECT_EQ(view.get(), static_cast<TestKindSrc*>(second.get()));
    EXPECT_EQ(first.useCount(), 1);
    EXPECT_EQ(second.useCount(), 2);
    first = second;
    EXPECT_EQ(TestLeafSrc::destroyed, 2);
    EXPECT_EQ(second.useCount(), 3);
}

// The empty handles are function-local statics: they are built on first use, hold nothing and
// are destroyed after main without a leak (ASan checks at exit). The kinds' handles over classes
// that are not built yet can be empty as well.
TEST_F(SegSrcHandleTest, EmptyHandlesAreStaticAndHoldNothing) {
    EXPECT_EQ(&QKZ_SegSrcHndle::empty(), &QKZ_SegSrcHndle::empty());
    EXPECT_EQ(&TestLeafHndle::empty(), &TestLeafHndle::empty());
    EXPECT_FALSE(QKZ_VidSegSrcHndle::empty().isValid());
    EXPECT_FALSE(QKZ_AudSegSrcHndle::empty().isValid());
    EXPECT_FALSE(PrvSegSrcHndle::empty().isValid());
    vantro::test::TestSegSrc source;
    EXPECT_TRUE(source.getFileName().empty());
    EXPECT_EQ(&source.getFileName(), &vantro::test::TestSegSrc().getFileName());
}

TEST(SegmentSrcTest, UnitBufferGrowsKeepingItsContent) {
    vantro::test::TestSegSrc source;
    EXPECT_TRUE(source.unitWanted);
    EXPECT_EQ(source.unitCapacity, 0);
    source.resizeUnitBuffer(4, false);
    for (int i = 0; i < 4; ++i) source.unitBuffer[i] = uint8_t(i + 1);
    source.resizeUnitBuffer(8, true);
    ASSERT_EQ(source.unitCapacity, 8);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(source.unitBuffer[i], i + 1);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(source.unitBuffer[i], 0);
    source.resizeUnitBuffer(2, true);
    EXPECT_EQ(source.unitBuffer[1], 2);
    source.resizeUnitBuffer(-5, false);
    EXPECT_EQ(source.unitCapacity, 1);
}

}  // namespace
