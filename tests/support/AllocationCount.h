// The switch and the count of the counting allocator that a test program may install (one
// definition of the global operator new per program counts into these while the switch is on).
#pragma once

#include <atomic>

namespace vantro::test {

inline std::atomic<bool> gCountAllocations{false};
inline std::atomic<long> gAllocations{0};

}  // namespace vantro::test
