// Per-thread stacks of error and warning records.
//
// No operation raises an exception across a subsystem: a failing operation pushes a
// QKZ_ErrorRecord onto the calling thread's stack and returns a failure value. A caller that
// must know whether a step failed takes a QKZ_ErrorMark before it, asks failed() after it, and
// discard()s what a recovered attempt pushed.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

struct QKZ_ErrorRecord {
    std::string message;
    std::string detail;
    std::string file;
    int line = 0;
    std::string className;
    std::string operation;

    QKZ_ErrorRecord();
    QKZ_ErrorRecord(const std::string& message, int line, const char* file);
    QKZ_ErrorRecord(const std::string& message, const char* className, const char* operation, int line,
                    const char* file);
    QKZ_ErrorRecord(const std::string& message, const std::string& detail, int line, const char* file);
    QKZ_ErrorRecord(const std::string& message, const std::string& detail, const char* className,
                    const char* operation, int line, const char* file);

    // Full form: message, detail, "    pushed by C::op()", "    at line N of F", one line each.
    void printFull(std::ostream& out) const;
};

class QKZ_ErrorStack {
public:
    using ThreadId = std::thread::id;
    static constexpr int kMaxPushed = 19;

    explicit QKZ_ErrorStack(const char* logFileName = nullptr);
    virtual ~QKZ_ErrorStack();
    QKZ_ErrorStack(const QKZ_ErrorStack&) = delete;
    QKZ_ErrorStack& operator=(const QKZ_ErrorStack&) = delete;

    void push(const QKZ_ErrorRecord& record);
    void push(const std::string& message);
    void push(const std::string& message, const char* className, const char* operation, int line,
              const char* file);
    void push(const std::string& message, const std::string& detail, const char* className,
              const char* operation, int line, const char* file);
    void push(const std::string& message, const std::string& detail);
    void pushLogged(const QKZ_ErrorRecord& record);

    bool empty();
    int size();
    bool sizeAtMost(int n);
    void truncate(int n);
    // The calling thread's records, oldest first (a snapshot).
    std::vector<QKZ_ErrorRecord> threadStack();
    QKZ_ErrorRecord& pop(QKZ_ErrorRecord& out);
    QKZ_ErrorRecord& popThread(QKZ_ErrorRecord& out, ThreadId thread);
    void popAndPrint(std::ostream& out);

    // Moves every record of another thread onto the calling thread's stack, top first.
    void moveFrom(ThreadId worker);

private:
    std::vector<QKZ_ErrorRecord>& stackOf(ThreadId id);  // lock held
    void pushLocked(const QKZ_ErrorRecord& record);      // lock held
    QKZ_ErrorRecord& popLocked(QKZ_ErrorRecord& out, ThreadId id);

    std::mutex lock_;
    std::map<ThreadId, std::vector<QKZ_ErrorRecord>> threads_;
    bool logOpen_ = false;
    std::ofstream log_;
};

// The two program-wide stacks, usable from the constructors of other globals.
QKZ_ErrorStack& qkzErrors();
QKZ_ErrorStack& qkzWarnings();

// Remembers the depth of the calling thread's records on one stack (the error stack unless
// given) when made. failed() says whether records were pushed since; discard() drops them and
// keeps the mark. The mark drops nothing by itself: records nobody discards stay for the caller.
// A stack already at its limit does not grow, so a mark taken there sees no new failure.
class QKZ_ErrorMark {
public:
    explicit QKZ_ErrorMark(QKZ_ErrorStack& stack = qkzErrors()) : stack_(stack), depth_(stack.size()) {}
    QKZ_ErrorMark(const QKZ_ErrorMark&) = delete;
    QKZ_ErrorMark& operator=(const QKZ_ErrorMark&) = delete;

    bool failed() { return !stack_.sizeAtMost(depth_); }
    void discard() { stack_.truncate(depth_); }

private:
    QKZ_ErrorStack& stack_;
    int depth_;
};

void printErrors(std::ostream& out);
void printWarnings(std::ostream& out);

// Base name of a source path without folder and extension ("PktBS" for ".../PktBS.cpp").
const char* qkzSourceName(const char* path);

// Push helpers that record the pushing source file and line.
#define QKZ_HERE __LINE__, qkzSourceName(__FILE__)
// message, class, operation
#define QKZ_PUSH_ERROR(message, cls, op) qkzErrors().push((message), (cls), (op), QKZ_HERE)
// message, detail, class, operation
#define QKZ_PUSH_ERROR_DETAIL(message, detail, cls, op) \
    qkzErrors().push((message), (detail), (cls), (op), QKZ_HERE)
#define QKZ_PUSH_WARNING(message, cls, op) qkzWarnings().push((message), (cls), (op), QKZ_HERE)
#define QKZ_PUSH_WARNING_DETAIL(message, detail, cls, op) \
    qkzWarnings().push((message), (detail), (cls), (op), QKZ_HERE)
