#include "kernel/Log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(LogTest, PushFormIsOneRecord) {
    QKZ_StackLogHndle log = QKZ_StackLogHndle::create();
    log.push("m", "VidRdBS", "commonInit", 0);
    log.push("n", nullptr, "op", 0);
    log.push("o", nullptr, nullptr, 0);
    auto records = log.stackLog()->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "msg: m\n    pushed by VidRdBS::commonInit()\n");
    EXPECT_EQ(records[1].message, "msg: n\n    pushed by ::op()\n");
    EXPECT_EQ(records[2].message, "msg: o\n");
    EXPECT_TRUE(records[0].detail.empty());
}

TEST(LogTest, LevelAboveVerbosityKeepsNothing) {
    QKZ_StackLogHndle log = QKZ_StackLogHndle::create();
    log.write("quiet", 1);
    log.push("quiet", "C", "op", 1);
    log.write(std::string("loud"), 0);
    auto records = log.stackLog()->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "loud");
}

TEST(LogTest, AppendCopiesOldestFirstAndPrintWritesOneLinePerRecord) {
    QKZ_StackLogHndle source = QKZ_StackLogHndle::create();
    source.write("A", 0);
    source.write("B", 0);
    QKZ_StackLogHndle target = QKZ_StackLogHndle::create();
    target.write("first", 0);
    target.append(source);
    target.append(QKZ_StackLogHndle());  // no log: nothing
    std::ostringstream out;
    out << target;
    EXPECT_EQ(out.str(), "first\nA\nB\n");
    std::ostringstream none;
    none << QKZ_StackLogHndle();
    EXPECT_EQ(none.str(), "");
    target.clear();
    EXPECT_TRUE(target.stackLog()->records().empty());
}

TEST(LogTest, CopiesShareOneLog) {
    QKZ_StackLogHndle a = QKZ_StackLogHndle::create();
    {
        QKZ_StackLogHndle b(a);
        QKZ_MyLogHndle base(b);
        base.write("via base", 0);
        EXPECT_EQ(a.useCount(), 3);
    }
    EXPECT_EQ(a.useCount(), 1);
    QKZ_StackLogHndle c;
    c = a;
    c.write("via c", 0);
    ASSERT_EQ(a.stackLog()->records().size(), 2u);
    EXPECT_EQ(qkz::defaultLogRecord().message, "unknown");
}

}  // namespace
