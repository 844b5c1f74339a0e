#include "kernel/Log.h"

#include <memory>

const QKZ_LogRecord& qkz::defaultLogRecord() {
    static const QKZ_LogRecord record;
    return record;
}

QKZ_StackLog::QKZ_StackLog(const char* fileName) {
    if (fileName) {
        file_.open(fileName, std::ios::out | std::ios::trunc);
        fileOpen_ = file_.is_open();
    }
}

void QKZ_StackLog::write(const char* text, int level) {
    if (level > verbosity_) return;
    std::lock_guard<std::mutex> g(lock_);
    const char* t = text ? text : "";
    if (fileOpen_) file_ << t << '\n' << std::flush;
    QKZ_LogRecord r;
    r.message = t;
    records_.push_back(std::move(r));
}

void QKZ_StackLog::clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

std::vector<QKZ_LogRecord> QKZ_StackLog::records() {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

namespace {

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
        std::lock_guard<std::mutex> g(log->lock());
        text = pushForm(message, className, operation);
    }
    log->write(text.c_str(), 0);
}

}  // namespace

QKZ_MyLogHndle::QKZ_MyLogHndle(QKZ_MyLog* log) : log_(log) { adopt(log); }

QKZ_MyLogHndle::QKZ_MyLogHndle(const QKZ_MyLogHndle& other)
    : Hndle(other), log_(other.isValid() ? other.log_ : nullptr) {}

QKZ_MyLogHndle& QKZ_MyLogHndle::operator=(const QKZ_MyLogHndle& other) {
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
    auto* source = dynamic_cast<QKZ_StackLog*>(other.log());
    if (!source) return;
    for (const QKZ_LogRecord& r : source->records()) write(r.message, 0);
}

void QKZ_StackLogHndle::clear() {
    if (stackLog_) stackLog_->clear();
}

QKZ_StackLogHndle QKZ_StackLogHndle::create() {
    QKZ_StackLogHndle h;
    auto owned = std::make_unique<QKZ_StackLog>();
    QKZ_StackLog* log = owned.get();
    h.adopt<QKZ_MyLog>(owned.release());
    h.log_ = log;
    h.stackLog_ = log;
    return h;
}

std::ostream& operator<<(std::ostream& out, const QKZ_StackLogHndle& log) {
    if (!log.stackLog()) return out;
    for (const QKZ_LogRecord& r : log.stackLog()->records()) out << r.message << std::endl;
    return out;
}
