// Saturating conversions from floating point to integers, and saturating integer sums.
//
// A C++ conversion of a double outside the target's range is undefined behaviour; the models
// of the editor (rate control, VBV, time spans) meet such values at extreme rates. These
// helpers truncate toward zero like a cast, clamp to the target's range and give 0 for NaN.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace qkz_num {

// trunc(v) clamped to Int's range; NaN gives 0.
template <class Int>
constexpr Int saturateCast(double v) {
    static_assert(std::is_integral_v<Int>, "saturateCast converts to an integer type");
    if (v != v) return 0;
    // The bounds as doubles: the minimum is exact (a power of two), max + 1 is exact too.
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hiPlusOne = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hiPlusOne) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

inline int32_t toInt32(double v) { return saturateCast<int32_t>(v); }
inline int64_t toInt64(double v) { return saturateCast<int64_t>(v); }

// a + b and a - b clamped to the range of T instead of overflowing.
template <class T>
constexpr T saturatingAdd(T a, T b) {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <class T>
constexpr T saturatingSub(T a, T b) {
    T r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// An int64 clamped into the int32 range.
constexpr int32_t clampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace qkz_num
