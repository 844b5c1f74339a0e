/*
 * Stores log texts and gives them back in the order written, through shared handles. A text passes
 * the verbosity test, goes to the named file if one is open, and then to a temporary file or to
 * memory. Readers take the temporary file first and memory second, so once a text is in memory no
 * later one may go to the file until the log is cleared. The log's mutex guards writing, clearing
 * and reading back; it is not recursive, so code that holds it must not call those methods.
 */
#include "kernel/Log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

const QKZ_LogRecord& qkz::defaultLogRecord() {
    static const QKZ_LogRecord record;
    return record;
}

QKZ_StackLog::QKZ_StackLog(const char* fileName) {
    if (fileName) {
        file_.open(fileName, std::ios::out | std::ios::trunc);
        // A file that cannot be opened is left out; the log still keeps its texts.
        fileOpen_ = file_.is_open();
    }
}

namespace {

// Unbuffered, so that a failed write is seen at the text it failed on.
std::FILE* openSpill() {
    std::FILE* f = std::tmpfile();
    // Without this, fwrite could report success for bytes still in a buffer and the failure would
    // show up at a later text.
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

QKZ_StackLog::~QKZ_StackLog() {
    if (spill_) std::fclose(spill_);
}

void QKZ_StackLog::write(const char* text, int level) {
    if (level > verbosity_) return;
    std::lock_guard<std::mutex> g(lock_);
    // A null text is logged as an empty one.
    const char* t = text ? text : "";
    if (fileOpen_) file_ << t << '\n' << std::flush;
    // Tested after the named file is written, so dropping affects just the texts kept for reading
    // back.
    if (drop_) return;
    // The empty test keeps the order: a text in the file is read back before those in memory.
    if (spill_ && !spillFailed_ && records_.empty()) {
        const size_t n = std::strlen(t) + 1;  // with its zero byte
        if (std::fwrite(t, 1, n, spill_) == n) {
            spillBytes_ += int64_t(n);
            return;
        }
        // Kept in memory from here on, after the texts the file took (a text written in part
        // lies past spillBytes_ and is not read back).
        spillFailed_ = true;
    }
    QKZ_LogRecord r;
    r.message = t;
    records_.push_back(std::move(r));
}

void QKZ_StackLog::clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
    if (spill_) {
        // Closing deletes the temporary file and its texts. If no new one can be made, spill_ is
        // null and later texts go to memory.
        std::fclose(spill_);
        spill_ = openSpill();
        spillFailed_ = false;
        spillBytes_ = 0;
    }
}

bool QKZ_StackLog::keepInFile() {
    std::lock_guard<std::mutex> g(lock_);
    if (!spill_) spill_ = openSpill();
    // After a failed write the file still holds the oldest texts, so it is kept and read, but not
    // written again.
    if (!spill_ || spillFailed_) return false;
    // The texts so far go first, so that the file holds the log from its start.
    size_t moved = 0;
    for (; moved < records_.size(); ++moved) {
        const std::string& m = records_[moved].message;
        // The extra byte is the terminating zero that separates texts: "abc" takes 4 bytes.
        if (std::fwrite(m.c_str(), 1, m.size() + 1, spill_) != m.size() + 1) break;
        spillBytes_ += int64_t(m.size() + 1);
    }
    // Nothing has left records_ yet, so the file can be thrown away without loss. It was made in
    // this call: with an older working file records_ is empty and this branch is not reached.
    if (moved < records_.size()) {
        std::fclose(spill_);
        spill_ = nullptr;
        spillBytes_ = 0;
        return false;
    }
    records_.clear();
    records_.shrink_to_fit();
    return true;
}

// The caller must hold lock_, since this moves the position of the shared file.
std::vector<QKZ_LogRecord> QKZ_StackLog::spilledRecords() {
    std::vector<QKZ_LogRecord> out;
    if (!spill_) return out;
    std::rewind(spill_);
    QKZ_LogRecord r;
    // A new record starts out as "unknown", which would otherwise begin the first text.
    r.message.clear();
    char buffer[16384];
    size_t n;
    int64_t left = spillBytes_;
    // Reading stops at spillBytes_, the end of the last whole text. The message lives outside the
    // loop, so a text that crosses two buffers is joined.
    while (left > 0 && (n = std::fread(buffer, 1, size_t(std::min<int64_t>(left, sizeof buffer)), spill_)) > 0) {
        left -= int64_t(n);
        for (size_t i = 0; i < n; ++i) {
            if (buffer[i] != '\0') {
                r.message += buffer[i];
                continue;
            }
            out.push_back(r);
            r.message.clear();
        }
    }
    // Back to the end, so that the next write appends; C also requires repositioning between
    // reading and writing.
    std::fseek(spill_, 0, SEEK_END);
    return out;
}

std::vector<QKZ_LogRecord> QKZ_StackLog::records() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<QKZ_LogRecord> out = spilledRecords();
    out.insert(out.end(), records_.begin(), records_.end());
    return out;
}

void QKZ_StackLog::print(std::ostream& out) {
    std::lock_guard<std::mutex> g(lock_);
    if (spill_) {
        // Read back a piece at a time: the texts never come back into memory whole.
        std::rewind(spill_);
        char buffer[16384];
        size_t n;
        int64_t left = spillBytes_;
        while (left > 0 &&
               (n = std::fread(buffer, 1, size_t(std::min<int64_t>(left, sizeof buffer)), spill_)) > 0) {
            left -= int64_t(n);
            size_t from = 0;
            for (size_t i = 0; i < n; ++i) {
                if (buffer[i] != '\0') continue;
                out.write(buffer + from, std::streamsize(i - from));
                out << std::endl;
                from = i + 1;
            }
            // The start of a text whose zero byte is in a later piece; its line end follows when
            // that byte is found.
            out.write(buffer + from, std::streamsize(n - from));
        }
        std::fseek(spill_, 0, SEEK_END);
    }
    for (const QKZ_LogRecord& r : records_) out << r.message << std::endl;
}

namespace {

// Message "m" with class "A" and operation "f" gives "msg: m", then an indented "pushed by
// A::f()". Without a class the name starts at "::"; without both there is no second line.
std::string pushForm(const std::string& message, const char* className, const char* operation) {
    std::string text = "msg: " + message + "\n";
    if (className)
        text += std::string("    pushed by ") + className + "::" + (operation ? operation : "") + "()\n";
    else if (operation)
        text += std::string("    pushed by ::") + operation + "()\n";
    return text;
}

void pushTo(QKZ_MyLog* log, const std::string& message, const char* className, const char* operation,
            int level) {
    if (!log || level > log->verbosity()) return;
    std::string text;
    {
        // The lock ends with this block, because write takes the same mutex and would deadlock.
        std::lock_guard<std::mutex> g(log->lock());
        text = pushForm(message, className, operation);
    }
    // The caller's level was tested above, so the text goes on at level 0.
    log->write(text.c_str(), 0);
}

}  // namespace

QKZ_MyLogHndle::QKZ_MyLogHndle(QKZ_MyLog* log) : log_(log) { adopt(log); }

QKZ_MyLogHndle::QKZ_MyLogHndle(const QKZ_MyLogHndle& other)
    : Hndle(other), log_(other.isValid() ? other.log_ : nullptr) {}

QKZ_MyLogHndle& QKZ_MyLogHndle::operator=(const QKZ_MyLogHndle& other) {
    // Equal pointers mean the share is already held, or both handles are empty.
    if (log_ == other.log_) return *this;
    Hndle::operator=(other);
    log_ = other.log_;
    return *this;
}

QKZ_MyLogHndle::~QKZ_MyLogHndle() = default;

void QKZ_MyLogHndle::write(const char* text, int level) {
    if (log_ && level <= log_->verbosity()) log_->write(text, level);
}

void QKZ_MyLogHndle::write(const std::string& text, int level) { write(text.c_str(), level); }

void QKZ_MyLogHndle::push(const std::string& message, const char* className, const char* operation, int level) {
    pushTo(log_, message, className, operation, level);
}

QKZ_StackLogHndle::QKZ_StackLogHndle(const QKZ_StackLogHndle& other) : QKZ_MyLogHndle(other) {
    if (other.isValid()) stackLog_ = other.stackLog_;
}

QKZ_StackLogHndle& QKZ_StackLogHndle::operator=(const QKZ_StackLogHndle& other) {
    QKZ_MyLogHndle::operator=(other);
    stackLog_ = log_ ? other.stackLog_ : nullptr;
    return *this;
}

QKZ_StackLogHndle::~QKZ_StackLogHndle() {
    stackLog_ = nullptr;
}

void QKZ_StackLogHndle::write(const char* text, int level) {
    if (stackLog_ && level <= stackLog_->verbosity()) stackLog_->write(text, level);
}

void QKZ_StackLogHndle::write(const std::string& text, int level) { write(text.c_str(), level); }

void QKZ_StackLogHndle::push(const std::string& message, const char* className, const char* operation,
                             int level) {
    pushTo(stackLog_, message, className, operation, level);
}

void QKZ_StackLogHndle::append(const QKZ_MyLogHndle& other) {
    if (!stackLog_) return;
    // Gives null for an empty handle or another kind of log, and then nothing is appended.
    auto* source = dynamic_cast<QKZ_StackLog*>(other.log());
    if (!source) return;
    // records() returns a copy and has released the lock by now, so a log can even be appended to
    // itself.
    for (const QKZ_LogRecord& r : source->records()) write(r.message, 0);
}

void QKZ_StackLogHndle::clear() {
    if (stackLog_) stackLog_->clear();
}

QKZ_StackLogHndle QKZ_StackLogHndle::create() {
    QKZ_StackLogHndle h;
    auto owned = std::make_unique<QKZ_StackLog>();
    QKZ_StackLog* log = owned.get();
    // Adopted as the base type, whose virtual destructor deletes the whole log. The typed pointers
    // set next do not own it.
    h.adopt<QKZ_MyLog>(owned.release());
    h.log_ = log;
    h.stackLog_ = log;
    return h;
}

std::ostream& operator<<(std::ostream& out, const QKZ_StackLogHndle& log) {
    if (log.stackLog()) log.stackLog()->print(out);
    return out;
}
