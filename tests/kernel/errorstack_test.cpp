/*
 * Pins down the error stack: its limit of 20 records, what popping and printing give, and how
 * marks detect and discard records pushed after them. Fixture tests each get a stack of their own,
 * while the tests of the push macros use the shared error and warning stacks and remove what they
 * added. Records belong to the thread that pushed them, so a mark ignores those of other threads.
 */
#include "kernel/ErrorStack.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

class ErrorStackTest : public ::testing::Test {
protected:
    QKZ_ErrorStack stack;
};

TEST_F(ErrorStackTest, LimitRecordReplacesTheTwentiethPushAndLaterPushesAreDropped) {
    for (int i = 0; i < 19; ++i) {
        std::string message = "e";
        message += std::to_string(i);
        stack.push(message);
    }
    EXPECT_EQ(stack.size(), 19);
    stack.push("twentieth");
    ASSERT_EQ(stack.size(), 20);
    QKZ_ErrorRecord top = stack.threadStack().back();
    EXPECT_EQ(top.message, "Stack size limit reached on error stack.");
    EXPECT_EQ(top.line, 0);
    EXPECT_TRUE(top.file.empty());
    stack.push("twenty-first");
    auto records = stack.threadStack();
    ASSERT_EQ(records.size(), 20u);
    EXPECT_EQ(records.back().message, "Stack size limit reached on error stack.");
    EXPECT_EQ(records.front().message, "e0");
}

TEST_F(ErrorStackTest, PopOnEmptyGivesNoErrorAndPopAndPrintWritesIt) {
    // Every field starts with a non-default value, so the checks below show that pop overwrites
    // the record even when the stack is empty.
    QKZ_ErrorRecord r("x", "d", "C", "op", 7, "F");
    stack.pop(r);
    EXPECT_EQ(r.message, "No error");
    EXPECT_EQ(r.line, 0);
    EXPECT_TRUE(r.detail.empty());
    EXPECT_TRUE(r.className.empty());
    std::ostringstream out;
    stack.popAndPrint(out);
    EXPECT_EQ(out.str(), "No error\n");
}

TEST_F(ErrorStackTest, TruncateKeepsTheOldestAndSizeAtMostCompares) {
    stack.push("a");
    stack.push("b");
    stack.push("c");
    // Truncating to the current size removes nothing.
    stack.truncate(3);
    EXPECT_EQ(stack.size(), 3);
    EXPECT_TRUE(stack.sizeAtMost(3));
    EXPECT_FALSE(stack.sizeAtMost(2));
    EXPECT_FALSE(stack.sizeAtMost(-1));
    stack.truncate(1);
    ASSERT_EQ(stack.size(), 1);
    EXPECT_EQ(stack.threadStack()[0].message, "a");
    stack.truncate(0);
    EXPECT_TRUE(stack.empty());
}

TEST_F(ErrorStackTest, PopAndPrintGivesMostRecentFirst) {
    stack.push("first", "detail");
    stack.push("second", "Cls", "op", 12, "File");
    std::ostringstream out;
    stack.popAndPrint(out);
    stack.popAndPrint(out);
    // Only the messages are printed; detail, class and line are left out, unlike in printFull.
    EXPECT_EQ(out.str(), "second\nfirst\n");
    EXPECT_TRUE(stack.empty());
}

TEST(ErrorRecordTest, FullPrintForms) {
    // Empty parts drop their whole line: no detail, no "pushed by" without an operation, and no
    // "at line" when line and file are unset. An empty class still leaves the "::" before the
    // operation.
    struct Case {
        QKZ_ErrorRecord record;
        const char* expected;
    } cases[] = {
        {QKZ_ErrorRecord("m", "d", "VidRdBS", "commonInit", 42, "VidBS"),
         "m\nd\n    pushed by VidRdBS::commonInit()\n    at line 42 of VidBS\n"},
        {QKZ_ErrorRecord("m", "", "op", 0, ""), "m\n    pushed by ::op()\n"},
        {QKZ_ErrorRecord("m", "", "", 0, ""), "m\n"},
        {QKZ_ErrorRecord(), "unknown\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        c.record.printFull(out);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST_F(ErrorStackTest, MarkSeesOnlyWhatWasPushedSinceAndDiscardsOnlyThat) {
    stack.push("older");
    // The outer mark sits at depth 1 and the inner one at depth 2. With "second" on top the depth
    // is 3; inner.discard() brings it back to 2 and outer.discard() to 1, which leaves "older" in
    // place.
    QKZ_ErrorMark outer(stack);
    EXPECT_FALSE(outer.failed());
    stack.push("first");
    QKZ_ErrorMark inner(stack);
    EXPECT_TRUE(outer.failed());
    EXPECT_FALSE(inner.failed());
    stack.push("second");
    EXPECT_TRUE(inner.failed());
    inner.discard();
    EXPECT_FALSE(inner.failed());
    EXPECT_TRUE(outer.failed());  // the inner mark kept what came before it
    outer.discard();
    ASSERT_EQ(stack.size(), 1);
    EXPECT_EQ(stack.threadStack().back().message, "older");
    outer.discard();  // nothing left above the mark: a second discard changes nothing
    EXPECT_EQ(stack.size(), 1);

    // Another thread's records are not this thread's failure.
    QKZ_ErrorMark mark(stack);
    // The join makes sure the worker has pushed before the mark is asked.
    std::thread([this] { stack.push("worker"); }).join();
    EXPECT_FALSE(mark.failed());
}

TEST(ErrorRecordTest, MarkWatchesTheErrorStackUnlessGivenAnother) {
    QKZ_ErrorMark errors;
    QKZ_ErrorMark warnings(qkzWarnings());
    QKZ_PUSH_WARNING("w", "C", "op");
    EXPECT_FALSE(errors.failed());
    EXPECT_TRUE(warnings.failed());
    warnings.discard();
    EXPECT_FALSE(warnings.failed());
}

TEST(ErrorRecordTest, PushHelperRecordsSourceNameWithoutFolderOrExtension) {
    QKZ_ErrorStack& errors = qkzErrors();
    // The stack is shared with other code on this thread, so the test counts from the depth it
    // finds and truncates back to it.
    int depth = errors.size();
    QKZ_PUSH_ERROR_DETAIL("Broken MPEG.", "why", "PktRdBS", "seek");
    auto records = errors.threadStack();
    ASSERT_EQ(static_cast<int>(records.size()), depth + 1);
    EXPECT_EQ(records.back().file, "errorstack_test");
    EXPECT_GT(records.back().line, 0);
    EXPECT_EQ(records.back().className, "PktRdBS");
    errors.truncate(depth);
    std::ostringstream out;
    printErrors(out);
    // printErrors is expected to write nothing here, whereas popAndPrint on an empty stack writes
    // "No error".
    EXPECT_EQ(out.str(), "");
}

}  // namespace
