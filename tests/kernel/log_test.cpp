/*
 * Checks a log reached through shared handles: how a pushed message is laid out as text, which
 * levels are kept, and how logs are appended, printed and cleared. Handles copied from one another
 * write to the same log, so a text written through one is read through another. The later tests
 * move a log's texts to a file or drop them, and compare the result with a log in memory or with
 * an empty one.
 */
#include "kernel/Log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(LogTest, PushFormIsOneRecord) {
    QKZ_StackLogHndle log = QKZ_StackLogHndle::create();
    log.push("m", "VidRdBS", "commonInit", 0);
    // A null class name leaves nothing before the colons, while a null operation, as in the next
    // call, removes the whole "pushed by" line.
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
    // Level 1 is above the verbosity of a newly created log, so neither write nor push leaves a
    // record; level 0 gets through.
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
    // Printing ends each record with a newline, and the appended records follow the target's own.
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
        // A handle of the other log type joins the same count, so a, b and base make 3. When the
        // block ends, only a is left.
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

namespace {

// The same writes to a log kept in memory and to one moved to a temporary file, at the point
// each row names, read back as records and printed: both must agree text for text.
TEST(LogTest, LogKeptInFileReadsBackAsInMemory) {
    // The texts are chosen to upset a file format that marks records by line: line breaks inside
    // and at the end, an empty text, and one of more than 20000 characters.
    const std::vector<std::string> texts = {"*pre-processing cut\n  \"a.mpg\" VA C 0 9", "", "msg: m\n",
                                            std::string(20000, 'x') + "\nend", "last"};
    struct Row {
        const char* name;
        size_t movedAfter;  // texts written before keepInFile
        bool clearFirst;    // clear, then write them all again
    };
    const Row rows[] = {
        {"moved before any text", 0, false},
        {"texts written so far go first", 2, false},
        {"moved after every text", 5, false},
        {"cleared after the move", 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QKZ_StackLogHndle memory = QKZ_StackLogHndle::create();
        QKZ_StackLogHndle kept = QKZ_StackLogHndle::create();
        for (size_t i = 0; i < texts.size(); ++i) {
            // The move happens before text i is written: with movedAfter 2, texts 0 and 1 are
            // already in memory and must come first in the file.
            if (i == row.movedAfter) {
                ASSERT_TRUE(kept.stackLog()->keepInFile());
            }
            memory.write(texts[i], 0);
            kept.write(texts[i], 0);
        }
        // The loop ends at index 4, so a move after all five texts has to be made here.
        if (row.movedAfter == texts.size()) {
            ASSERT_TRUE(kept.stackLog()->keepInFile());
        }
        // Clearing must also empty the file: the three texts stored before the move and the two
        // after it may not reappear ahead of the second round.
        if (row.clearFirst) {
            memory.clear();
            kept.clear();
            for (const std::string& t : texts) {
                memory.write(t, 0);
                kept.write(t, 0);
            }
        }
        std::ostringstream a, b;
        a << memory;
        b << kept;
        EXPECT_EQ(b.str(), a.str());
        const auto want = memory.stackLog()->records();
        const auto got = kept.stackLog()->records();
        // Equal sizes are required before the loop below indexes both lists.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].message, want[i].message) << i;
        // Reading back does not end the file: later texts still follow in order.
        kept.write("after", 0);
        memory.write("after", 0);
        std::ostringstream c, d;
        c << memory;
        d << kept;
        EXPECT_EQ(d.str(), c.str());
    }
}

TEST(LogTest, DroppedTextsLeaveTheLogEmpty) {
    QKZ_StackLogHndle log = QKZ_StackLogHndle::create();
    // From here on texts are discarded even at level 0, which a new log would otherwise keep, and
    // the log can still be read and printed as empty.
    log.stackLog()->dropTexts();
    log.write("gone", 0);
    log.push("gone too", "C", "op", 0);
    EXPECT_TRUE(log.stackLog()->records().empty());
    std::ostringstream out;
    out << log;
    EXPECT_EQ(out.str(), "");
}

}  // namespace
