// Logs: text sinks with a verbosity threshold. QKZ_StackLog keeps every text in memory so it
// can be printed later or appended to another log.
#pragma once

#include "kernel/Handle.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct QKZ_LogRecord {
    std::string message = "unknown";
    std::string detail;
    std::string className;
    std::string operation;
};

// The program-wide default record (message "unknown").
namespace qkz {
const QKZ_LogRecord& defaultLogRecord();
}  // namespace qkz

class QKZ_MyLog {
public:
    QKZ_MyLog() = default;
    virtual void write(const char* text, int level) = 0;
    virtual ~QKZ_MyLog() = default;
    virtual void clear() {}

    int verbosity() const { return verbosity_; }
    std::mutex& lock() { return lock_; }

protected:
    std::mutex lock_;
    int verbosity_ = 0;
};

class QKZ_StackLog : public QKZ_MyLog {
public:
    explicit QKZ_StackLog(const char* fileName = nullptr);
    void write(const char* text, int level) override;
    ~QKZ_StackLog() override;
    void clear() override;

    // Snapshot of the records, oldest first.
    std::vector<QKZ_LogRecord> records();

    // The texts written from now on go to an unnamed temporary file instead of memory, so that
    // a long run's log costs no memory; records() and printing read them back in order. False
    // (texts stay in memory) when no such file can be made.
    bool keepInFile();
    // The texts written from now on are dropped, for a run whose log nobody reads.
    void dropTexts() { drop_ = true; }
    // Writes every text, oldest first, each followed by a line end.
    void print(std::ostream& out);

private:
    // Texts kept in the temporary file, each ended by a zero byte (a text never holds one).
    std::vector<QKZ_LogRecord> spilledRecords();

    std::vector<QKZ_LogRecord> records_;
    bool fileOpen_ = false;
    std::ofstream file_;
    std::FILE* spill_ = nullptr;
    int64_t spillBytes_ = 0;  // of whole texts in the file
    bool spillFailed_ = false;
    bool drop_ = false;
};

class QKZ_MyLogHndle : public Hndle {
public:
    QKZ_MyLogHndle() = default;
    explicit QKZ_MyLogHndle(QKZ_MyLog* log);
    QKZ_MyLogHndle(const QKZ_MyLogHndle& other);
    QKZ_MyLogHndle& operator=(const QKZ_MyLogHndle& other);
    ~QKZ_MyLogHndle() override;
    bool isValid() const override { return log_ != nullptr && count != nullptr; }

    virtual void write(const char* text, int level);
    virtual void write(const std::string& text, int level);
    // Writes "msg: " + message and, when a class or operation is given, the "pushed by" line.
    virtual void push(const std::string& message, const char* className, const char* operation, int level);

    QKZ_MyLog* log() const { return log_; }

protected:
    QKZ_MyLog* log_ = nullptr;
};

class QKZ_StackLogHndle : public QKZ_MyLogHndle {
public:
    QKZ_StackLogHndle() = default;
    QKZ_StackLogHndle(const QKZ_StackLogHndle& other);
    QKZ_StackLogHndle& operator=(const QKZ_StackLogHndle& other);
    ~QKZ_StackLogHndle() override;
    bool isValid() const override { return stackLog_ != nullptr && count != nullptr; }

    void write(const char* text, int level) override;
    void write(const std::string& text, int level) override;
    void push(const std::string& message, const char* className, const char* operation, int level) override;
    // Writes the messages of the other log, oldest first, at level 0.
    virtual void append(const QKZ_MyLogHndle& other);
    void clear();

    static QKZ_StackLogHndle create();

    QKZ_StackLog* stackLog() const { return stackLog_; }

private:
    QKZ_StackLog* stackLog_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const QKZ_StackLogHndle& log);
