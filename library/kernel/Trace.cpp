/*
 * Keeps one process-wide flag, initially on, that threads set and read without locking.
 */
#include "kernel/Trace.h"

#include <atomic>

namespace qkz {

namespace {
std::atomic<bool> shown{true};
}  // namespace

void setTraceLines(bool on) { shown.store(on, std::memory_order_relaxed); }
bool traceLines() { return shown.load(std::memory_order_relaxed); }

}  // namespace qkz
