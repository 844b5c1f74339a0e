// The memory a list keeps its entries in: entries made in a row lie in a row on cache-line
// boundaries, copies keep every field, and freed slots are used again.
#include "edit/edl/EntryPool.h"

#include "edit/edl/EDL.h"
#include "edit/edl/facts_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace vantro::test;

TEST(EntryPool, EntriesInARowCopiesAndReuse) {
    const std::string file = fixturePath("ee_4m.mpg");
    const QKZ_FileInfo& facts = getFileInfo(file);
    Records records;
    const QKZ_TCFrameRate rate25(25.0f, false);
    qkz_edl::EntryPool pool;
    std::vector<qkz_edl::EntryPool::Ptr> cuts;
    for (int k = 0; k < 200; ++k)
        cuts.push_back(pool.make<QKZ_CutEntry>(file, QKZ_EDIT_VA, std::to_string(k), std::to_string(k + 5), "", "",
                                               &facts, &rate25));
    EXPECT_EQ(pool.liveCount(), 200u);
    std::vector<uintptr_t> at;
    for (const auto& c : cuts) at.push_back(reinterpret_cast<uintptr_t>(c.get()));
    const uintptr_t stride = at[1] - at[0];
    EXPECT_GE(stride, sizeof(QKZ_CutEntry));
    EXPECT_LT(stride, sizeof(QKZ_CutEntry) + 2 * 64);
    size_t inRow = 0;
    for (size_t k = 0; k < at.size(); ++k) {
        EXPECT_EQ(at[k] % 64, 0u) << k;
        if (k > 0 && at[k] - at[k - 1] == stride) ++inRow;
    }
    EXPECT_GE(inRow, at.size() - 8);  // a new block now and then

    // Copies of every kind the pool makes keep what the entry holds.
    QKZ_BlankEntry blank(QKZ_EDIT_V, 12, rate25);
    QKZ_TransitionEntry dissolve(QKZ_EDIT_VA, QKZ_TRANSITION_DISSOLVE, 0, 5, file, "0", file, "10", "20", "", "",
                                 &facts, &facts, &rate25);
    dissolve.setOverlay1("logo.bmp", QKZ_OverlayInfo(QKZ_OVERLAY_NE, 0.5f, -1, -1, -1));
    for (const QKZ_EDLEntry* original : {static_cast<const QKZ_EDLEntry*>(cuts[7].get()),
                                         static_cast<const QKZ_EDLEntry*>(&blank),
                                         static_cast<const QKZ_EDLEntry*>(&dissolve)}) {
        qkz_edl::EntryPool::Ptr copy = pool.clone(*original);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->getKind(), original->getKind());
        EXPECT_EQ(copy->write(true), original->write(true));
        EXPECT_EQ(copy->toString(), original->toString());
        EXPECT_EQ(copy->facts, original->facts);
    }
    EXPECT_EQ(pool.liveCount(), 200u);

    // A freed slot takes the next entry of its size; when none lives, the pool starts over.
    const uintptr_t freed = at[50];
    cuts[50].reset();
    cuts[50] = pool.clone(*cuts[49]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cuts[50].get()), freed);
    cuts.clear();
    EXPECT_EQ(pool.liveCount(), 0u);
    qkz_edl::EntryPool::Ptr again = pool.clone(blank);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again.get()), at[0]);
    records.take();
}

// The 2 MiB blocks of a pool that ends serve the next pool: its entries past the small first
// block are built in the memory the first pool's entries left.
TEST(EntryPool, BlocksOfAnEndedPoolServeTheNext) {
    const std::string file = fixturePath("ee_4m.mpg");
    const QKZ_FileInfo& facts = getFileInfo(file);
    Records records;
    const QKZ_TCFrameRate rate25(25.0f, false);
    auto fill = [&](qkz_edl::EntryPool& pool, std::vector<qkz_edl::EntryPool::Ptr>& cuts) {
        for (int k = 0; k < 200; ++k)
            cuts.push_back(pool.make<QKZ_CutEntry>(file, QKZ_EDIT_VA, std::to_string(k), std::to_string(k + 5), "",
                                                   "", &facts, &rate25));
    };
    uintptr_t lastOfFirst = 0;
    {
        qkz_edl::EntryPool pool;
        std::vector<qkz_edl::EntryPool::Ptr> cuts;
        fill(pool, cuts);
        lastOfFirst = reinterpret_cast<uintptr_t>(cuts.back().get());
        cuts.clear();
    }
    qkz_edl::EntryPool pool;
    std::vector<qkz_edl::EntryPool::Ptr> cuts;
    fill(pool, cuts);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cuts.back().get()), lastOfFirst);
    EXPECT_EQ(cuts[199]->srcInText, "199");
    records.take();
}
