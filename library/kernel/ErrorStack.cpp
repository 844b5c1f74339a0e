/*
 * Keeps a separate stack of records for each thread, all in one container behind one lock, so a
 * thread pushes, counts and pops its own records without meeting those of others. Methods named
 * Locked expect the lock to be held already, since it cannot be taken twice by one thread. Records
 * cross threads through popThread, which pops a given thread's stack, and moveFrom, which carries
 * another thread's records onto the caller's. Two process-wide instances hold errors and warnings,
 * and the print functions drain them for the calling thread.
 */
#include "kernel/ErrorStack.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

namespace {

const char kLimitMessage[] = "Stack size limit reached on error stack.";

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

QKZ_ErrorRecord noErrorRecord() {
    QKZ_ErrorRecord r;
    r.message = "No error";
    return r;
}

}  // namespace

QKZ_ErrorRecord::QKZ_ErrorRecord() : message("unknown") {}

QKZ_ErrorRecord::QKZ_ErrorRecord(const std::string& m, int l, const char* f)
    : message(m), file(text(f)), line(l) {}

QKZ_ErrorRecord::QKZ_ErrorRecord(const std::string& m, const char* c, const char* op, int l, const char* f)
    : message(m), file(text(f)), line(l), className(text(c)), operation(text(op)) {}

QKZ_ErrorRecord::QKZ_ErrorRecord(const std::string& m, const std::string& d, int l, const char* f)
    : message(m), detail(d), file(text(f)), line(l) {}

QKZ_ErrorRecord::QKZ_ErrorRecord(const std::string& m, const std::string& d, const char* c, const char* op,
                                 int l, const char* f)
    : message(m), detail(d), file(text(f)), line(l), className(text(c)), operation(text(op)) {}

void QKZ_ErrorRecord::printFull(std::ostream& out) const {
    out << message << '\n' << std::flush;
    if (!detail.empty()) out << detail << '\n' << std::flush;
    if (!className.empty())
        out << "    pushed by " << className << "::" << operation << "()\n" << std::flush;
    else if (!operation.empty())
        out << "    pushed by ::" << operation << "()\n" << std::flush;
    if (line != 0) out << "    at line " << line << " of " << file << '\n' << std::flush;
}

QKZ_ErrorStack::QKZ_ErrorStack(const char* logFileName) {
    if (logFileName) {
        log_.open(logFileName, std::ios::out | std::ios::trunc);
        logOpen_ = log_.is_open();
    }
}

QKZ_ErrorStack::~QKZ_ErrorStack() = default;

// Creates an empty stack for an id seen for the first time, so even a size query may change the
// container and needs the lock.
std::vector<QKZ_ErrorRecord>& QKZ_ErrorStack::stackOf(ThreadId id) { return threads_[id]; }

// The earliest kMaxPushed records survive: the next push leaves the limit message instead of its
// record, and later ones are dropped, so a stack holds at most kMaxPushed + 1 entries.
void QKZ_ErrorStack::pushLocked(const QKZ_ErrorRecord& record) {
    auto& s = stackOf(std::this_thread::get_id());
    const int c = static_cast<int>(s.size());
    if (c < kMaxPushed)
        s.push_back(record);
    else if (c == kMaxPushed)
        s.emplace_back(kLimitMessage, 0, "");
}

void QKZ_ErrorStack::push(const QKZ_ErrorRecord& record) {
    std::lock_guard<std::mutex> g(lock_);
    pushLocked(record);
}

void QKZ_ErrorStack::push(const std::string& message) { push(QKZ_ErrorRecord(message, 0, "")); }

void QKZ_ErrorStack::push(const std::string& message, const char* className, const char* operation, int line,
                          const char* file) {
    push(QKZ_ErrorRecord(message, className, operation, line, file));
}

void QKZ_ErrorStack::push(const std::string& message, const std::string& detail, const char* className,
                          const char* operation, int line, const char* file) {
    push(QKZ_ErrorRecord(message, detail, className, operation, line, file));
}

void QKZ_ErrorStack::push(const std::string& message, const std::string& detail) {
    push(QKZ_ErrorRecord(message, detail, 0, ""));
}

void QKZ_ErrorStack::pushLogged(const QKZ_ErrorRecord& record) {
    std::lock_guard<std::mutex> g(lock_);
    pushLocked(record);
    // The log gets the record even when the full stack has just dropped it.
    if (logOpen_) record.printFull(log_);
}

bool QKZ_ErrorStack::empty() { return size() == 0; }

int QKZ_ErrorStack::size() {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(stackOf(std::this_thread::get_id()).size());
}

bool QKZ_ErrorStack::sizeAtMost(int n) { return size() <= n; }

void QKZ_ErrorStack::truncate(int n) {
    std::lock_guard<std::mutex> g(lock_);
    auto& s = stackOf(std::this_thread::get_id());
    // Drops the newest records: n = 2 on a stack of 5 removes the last three. A negative n, or one
    // not below the size, changes nothing.
    if (n >= 0 && static_cast<size_t>(n) < s.size()) s.resize(static_cast<size_t>(n));
}

std::vector<QKZ_ErrorRecord> QKZ_ErrorStack::threadStack() {
    std::lock_guard<std::mutex> g(lock_);
    return stackOf(std::this_thread::get_id());
}

QKZ_ErrorRecord& QKZ_ErrorStack::popLocked(QKZ_ErrorRecord& out, ThreadId id) {
    static const QKZ_ErrorRecord none = noErrorRecord();
    auto& s = stackOf(id);
    if (s.empty()) {
        // An empty stack is no failure: the caller receives the "No error" record.
        out = none;
    } else {
        out = s.back();
        s.pop_back();
    }
    return out;
}

QKZ_ErrorRecord& QKZ_ErrorStack::pop(QKZ_ErrorRecord& out) {
    std::lock_guard<std::mutex> g(lock_);
    return popLocked(out, std::this_thread::get_id());
}

QKZ_ErrorRecord& QKZ_ErrorStack::popThread(QKZ_ErrorRecord& out, ThreadId thread) {
    std::lock_guard<std::mutex> g(lock_);
    return popLocked(out, thread);
}

void QKZ_ErrorStack::popAndPrint(std::ostream& out) {
    QKZ_ErrorRecord r;
    pop(r);
    out << r.message << std::endl;
}

// Moves from the top down, so the order turns round: a worker's A, B, C arrive as C, B, A, and the
// caller then pops A first. The worker must not be the calling thread, or each record would return
// to the stack being emptied and the loop would not end.
void QKZ_ErrorStack::moveFrom(ThreadId worker) {
    for (;;) {
        QKZ_ErrorRecord r;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto& s = stackOf(worker);
            if (s.empty()) return;
            popLocked(r, worker);
        }
        // Runs after the inner block has released the lock, because pushLogged takes it again.
        pushLogged(r);
    }
}

QKZ_ErrorStack& qkzErrors() {
    static QKZ_ErrorStack stack;
    return stack;
}

QKZ_ErrorStack& qkzWarnings() {
    static QKZ_ErrorStack stack;
    return stack;
}

void printErrors(std::ostream& out) {
    while (!qkzErrors().empty()) qkzErrors().popAndPrint(out);
}

void printWarnings(std::ostream& out) {
    while (!qkzWarnings().empty()) qkzWarnings().popAndPrint(out);
}

const char* qkzSourceName(const char* path) {
    // Interned so the returned text lives as long as the program.
    static std::mutex m;
    static std::set<std::string, std::less<>> names;
    if (!path) return "";
    std::string_view p(path);
    size_t slash = p.find_last_of("/\\");
    if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
    // Searched after the directories are gone, so a dot in a folder name cannot cut the result:
    // "a.b/Ring.cpp" gives "Ring".
    size_t dot = p.find_last_of('.');
    if (dot != std::string_view::npos) p = p.substr(0, dot);
    std::lock_guard<std::mutex> g(m);
    auto it = names.find(p);
    if (it == names.end()) it = names.emplace(p).first;
    // Set nodes stay in place as names are added, so pointers handed out earlier remain valid.
    return it->c_str();
}
