#include "decode/pixel/Plane.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "decode/pixel/CpuCaps.h"
#include "decode/pixel/Memory.h"
#include "decode/pixel/PlaneKernels.h"
#include "kernel/ErrorStack.h"

// Resampling rules, first match:
//   - the destination size divides the source size: integer reduction (block mean or top-left);
//   - the source size divides the destination size: integer enlargement (pixel repetition);
//   - otherwise two passes, horizontal into a temporary of 32-bit (64-bit for huge widths)
//     values, then vertical into the destination. Smooth passes interpolate linearly when
//     enlarging and average areas when reducing; each pass hands a single-precision scale factor
//     to the final conversion. Positions run in double precision from single-precision steps
//     and every conversion to an integer truncates toward zero.
// With the SIMD kernels (kernelLevel 2) the smooth passes over 32-bit temporaries run in
// PlaneKernels.cpp: the vertical passes with SSE2 or AVX2, the horizontal linear pass and the
// horizontal area pass of one-byte planes with AVX2. They repeat this arithmetic exactly, in
// 32-bit lanes, and are taken only when the pass's largest sum fits them, so the bytes never
// depend on the path. A linear enlargement to the same height goes row by row.

namespace {

struct Src {
    const uint8_t* base;  // first pixel of the region
    int width, height;
    ptrdiff_t stride;  // bytes between rows
    const uint8_t* row(int r) const { return base + r * stride; }
};

struct Dst {
    uint8_t* base;
    int width, height;
    ptrdiff_t stride;
    uint8_t* row(int r) const { return base + r * stride; }
};

// Scratch buffers of the resampling passes, kept per thread between calls so that repeated
// copies of one geometry allocate nothing once it has been seen. A buffer above kKeptBytes is
// released as soon as its user is done.
constexpr int kScratchSlots = 8;
constexpr size_t kKeptBytes = size_t(64) << 20;

struct ScratchSlot {
    void* buffer = nullptr;
    size_t capacity = 0;
    bool busy = false;
};

struct ScratchSlots {
    ScratchSlot slot[kScratchSlots];
    ScratchSlots() = default;
    ScratchSlots(const ScratchSlots&) = delete;
    ScratchSlots& operator=(const ScratchSlots&) = delete;
    ~ScratchSlots() {
        for (ScratchSlot& s : slot) qkzAlignedFree(s.buffer);
    }
};

ScratchSlots& scratchSlots() {
    thread_local ScratchSlots slots;
    return slots;
}

// A temporary of count values: an idle scratch buffer of the thread (grown when too small), or
// a buffer of its own when all are busy. Reports "Out of memory." when it cannot be had.
template <typename T>
class Temp {
public:
    explicit Temp(size_t count) {
        const size_t bytes = count > static_cast<size_t>(INT64_MAX) / sizeof(T) ? 0 : count * sizeof(T);
        if (bytes > 0) take(bytes);
        if (!p_) qkzErrors().push("Out of memory.");
    }
    ~Temp() {
        if (!slot_) {
            qkzAlignedFree(p_);
            return;
        }
        slot_->busy = false;
        if (slot_->capacity > kKeptBytes) {
            qkzAlignedFree(slot_->buffer);
            slot_->buffer = nullptr;
            slot_->capacity = 0;
        }
    }
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_; }
    T& operator[](size_t i) const { return p_[i]; }

private:
    void take(size_t bytes) {
        ScratchSlot* fits = nullptr;      // the smallest idle buffer that is large enough
        ScratchSlot* smallest = nullptr;  // else the smallest idle one, grown
        for (ScratchSlot& s : scratchSlots().slot) {
            if (s.busy) continue;
            if (s.capacity >= bytes && (!fits || s.capacity < fits->capacity)) fits = &s;
            if (!smallest || s.capacity < smallest->capacity) smallest = &s;
        }
        if (fits) {
            // Reuse allocates nothing, but an injected failure still counts as this allocation.
            if (qkzTakeInjectedAllocationFailure()) return;
            slot_ = fits;
        } else if (smallest) {
            qkzAlignedFree(smallest->buffer);
            smallest->buffer = qkzAlignedMalloc(static_cast<int64_t>(bytes));
            smallest->capacity = smallest->buffer ? bytes : 0;
            if (!smallest->buffer) return;
            slot_ = smallest;
        } else {
            p_ = static_cast<T*>(qkzAlignedMalloc(static_cast<int64_t>(bytes)));
            return;
        }
        slot_->busy = true;
        p_ = static_cast<T*>(slot_->buffer);
    }

    T* p_ = nullptr;
    ScratchSlot* slot_ = nullptr;
};

inline uint8_t clampByte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Exact truncating division of block sums (at most 255 × n) by the block size n.
class Divider {
public:
    explicit Divider(uint64_t n) : n_(n) {
        useMultiply_ = n < 65536;
        if (useMultiply_) m_ = ((uint64_t(1) << 40) % n == 0) ? (uint64_t(1) << 40) / n : (uint64_t(1) << 40) / n + 1;
    }
    uint64_t operator()(uint64_t x) const { return useMultiply_ ? (x * m_) >> 40 : x / n_; }

private:
    uint64_t n_, m_ = 0;
    bool useMultiply_;
};

// Integer reduction by fx × fy: block mean (truncated) or the block's top-left pixel.
template <typename Sum>
bool reduceIntegerSmooth(const Src& s, const Dst& d, int bpp, int fx, int fy) {
    const size_t rowBytes = static_cast<size_t>(s.width) * bpp;
    Temp<Sum> sums(rowBytes);
    if (!sums) return false;
    const Divider divide(uint64_t(fx) * uint64_t(fy));
    for (int y = 0; y < d.height; ++y) {
        const uint8_t* first = s.row(y * fy);
        for (size_t i = 0; i < rowBytes; ++i) sums[i] = first[i];
        for (int k = 1; k < fy; ++k) {
            const uint8_t* row = s.row(y * fy + k);
            for (size_t i = 0; i < rowBytes; ++i) sums[i] += row[i];
        }
        uint8_t* out = d.row(y);
        if (fx == 1) {
            for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(divide(sums[i]));
            continue;
        }
        for (int x = 0; x < d.width; ++x) {
            const Sum* block = sums.get() + static_cast<size_t>(x) * fx * bpp;
            for (int b = 0; b < bpp; ++b) {
                uint64_t total = 0;
                for (int i = 0; i < fx; ++i) total += block[i * bpp + b];
                out[x * bpp + b] = static_cast<uint8_t>(divide(total));
            }
        }
    }
    return true;
}

bool reduceInteger(const Src& s, const Dst& d, int bpp, bool smooth) {
    const int fx = s.width / d.width, fy = s.height / d.height;
    if (!smooth) {
        for (int y = 0; y < d.height; ++y) {
            const uint8_t* in = s.row(y * fy);
            uint8_t* out = d.row(y);
            if (bpp == 1) {
                for (int x = 0; x < d.width; ++x) out[x] = in[static_cast<size_t>(x) * fx];
            } else {
                for (int x = 0; x < d.width; ++x)
                    std::memcpy(out + static_cast<size_t>(x) * bpp, in + static_cast<size_t>(x) * fx * bpp, bpp);
            }
        }
        return true;
    }
    if (uint64_t(fy) * 255 < (uint64_t(1) << 32)) return reduceIntegerSmooth<uint32_t>(s, d, bpp, fx, fy);
    return reduceIntegerSmooth<uint64_t>(s, d, bpp, fx, fy);
}

// Integer enlargement: every source pixel becomes an fx × fy square.
bool enlargeInteger(const Src& s, const Dst& d, int bpp) {
    const int fx = d.width / s.width, fy = d.height / s.height;
    const size_t rowBytes = static_cast<size_t>(d.width) * bpp;
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* in = s.row(y);
        uint8_t* out = d.row(y * fy);
        if (bpp == 1) {
            for (int x = 0; x < s.width; ++x) std::memset(out + static_cast<size_t>(x) * fx, in[x], fx);
        } else {
            for (int x = 0; x < s.width; ++x)
                for (int k = 0; k < fx; ++k)
                    std::memcpy(out + (static_cast<size_t>(x) * fx + k) * bpp, in + static_cast<size_t>(x) * bpp, bpp);
        }
        for (int k = 1; k < fy; ++k) std::memcpy(d.row(y * fy + k), out, rowBytes);
    }
    return true;
}

using qkz_pixel::AreaStep;

// Steps of an area-averaging pass from n source positions to count destination positions.
void planArea(AreaStep* steps, int count, int n, float ratio) {
    double position = 0;
    int j = 0;
    for (int x = 0; x < count; ++x) {
        position += ratio;
        AreaStep& st = steps[x];
        st.begin = j;
        while (j + 1 < position && j < n) ++j;
        st.end = std::min(j, n);
        if (j < n) {
            st.straddle = j;
            st.w = static_cast<float>((position - j) * 256);
        } else {
            st.straddle = -1;
            st.w = 0;
        }
        ++j;
    }
}

using qkz_pixel::LinearStep;

void planLinear(LinearStep* steps, int count, int n, float step) {
    for (int x = 0; x < count; ++x) {
        const double p = x * static_cast<double>(step);
        int i = static_cast<int>(p);
        int f = static_cast<int>((p - i) * 256);
        if (i >= n - 1) {  // never read past the last sample
            i = n - 1;
            f = 0;
        }
        steps[x] = {i, f};
    }
}

// The horizontal area pass of R single-byte rows at once: each row's arithmetic exactly as one
// row at a time, the rows' independent sums interleaved.
template <typename T, int R>
void areaRowsOfBytes(const uint8_t* const* in, T* const* out, const AreaStep* steps, int count) {
    int64_t acc[R] = {};
    for (int x = 0; x < count; ++x) {
        const AreaStep st = steps[x];
        int64_t sum[R];
        for (int r = 0; r < R; ++r) sum[r] = acc[r];
        for (int j = st.begin; j < st.end; ++j)
            for (int r = 0; r < R; ++r) sum[r] += int64_t(in[r][j]) * 256;
        if (st.straddle >= 0) {
            for (int r = 0; r < R; ++r) {
                const int v = in[r][st.straddle];
                const int64_t part = static_cast<int64_t>(static_cast<float>(v) * st.w);
                out[r][x] = static_cast<T>(sum[r] + part);
                acc[r] = int64_t(v) * 256 - part;
            }
        } else {
            for (int r = 0; r < R; ++r) {
                out[r][x] = static_cast<T>(sum[r]);
                acc[r] = 0;
            }
        }
    }
}

// The last n positions of the horizontal area pass of one single-byte row, steps[0 .. n), into
// out[0 .. n), exactly as the whole row's pass makes them: before is the step of the position
// just before them (its straddle is their carry), null at the row's start.
template <typename T>
void areaTailOfBytes(const uint8_t* in, T* out, const AreaStep* before, const AreaStep* steps, int n) {
    int64_t acc = 0;
    if (before && before->straddle >= 0) {
        const int v = in[before->straddle];
        acc = int64_t(v) * 256 - static_cast<int64_t>(static_cast<float>(v) * before->w);
    }
    for (int x = 0; x < n; ++x) {
        const AreaStep st = steps[x];
        int64_t sum = acc;
        for (int j = st.begin; j < st.end; ++j) sum += int64_t(in[j]) * 256;
        if (st.straddle >= 0) {
            const int v = in[st.straddle];
            const int64_t part = static_cast<int64_t>(static_cast<float>(v) * st.w);
            out[x] = static_cast<T>(sum + part);
            acc = int64_t(v) * 256 - part;
        } else {
            out[x] = static_cast<T>(sum);
            acc = 0;
        }
    }
}

void planNearestEnlarge(int* picks, int count, int n, float step) {
    for (int x = 0; x < count; ++x) picks[x] = std::min(n - 1, static_cast<int>(x * static_cast<double>(step) + 0.5));
}

void planNearestReduce(int* picks, int count, int n, float ratio) {
    for (int x = 0; x < count; ++x) picks[x] = std::min(n - 1, static_cast<int>(x * static_cast<double>(ratio)));
}

// Plans the horizontal pass from `from` to `to` samples a row (linear steps to enlarge, area
// steps to reduce, picks without smoothing); the scale the vertical pass applies to its sums.
float planHorizontal(int from, int to, bool smooth, LinearStep* linear, AreaStep* area, int* picks) {
    if (from < to) {
        const float step = static_cast<float>(from - 1) / static_cast<float>(to - 1);
        if (!smooth) {
            planNearestEnlarge(picks, to, from, step);
            return 1.0f;
        }
        planLinear(linear, to, from, step);
        return 1.0f / 256;
    }
    const float ratio = static_cast<float>(from) / static_cast<float>(to);
    if (!smooth) {
        planNearestReduce(picks, to, from, ratio);
        return 1.0f;
    }
    planArea(area, to, from, ratio);
    return 1.0f / (256.0f * ratio);
}

// One row of the portable horizontal pass: `width` samples of bpp bytes into T values (256 per
// unit of weight when smooth).
template <typename T>
void horizontalRow(const uint8_t* in, T* out, int width, int bpp, bool smooth, bool enlargeX, const int* picks,
                   const LinearStep* linear, const AreaStep* area) {
    if (!smooth) {
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bpp; ++b) out[x * bpp + b] = in[static_cast<size_t>(picks[x]) * bpp + b];
    } else if (enlargeX) {
        for (int x = 0; x < width; ++x) {
            const LinearStep st = linear[x];
            const uint8_t* p = in + static_cast<size_t>(st.i) * bpp;
            for (int b = 0; b < bpp; ++b)
                out[x * bpp + b] = st.f == 0 ? T(p[b]) * 256 : T(p[b]) * (256 - st.f) + T(p[b + bpp]) * st.f;
        }
    } else if (bpp == 1) {
        // The same sums as below with the carry kept in a register (picture planes).
        areaTailOfBytes(in, out, nullptr, area, width);
    } else {
        int64_t acc[4] = {0, 0, 0, 0};
        for (int x = 0; x < width; ++x) {
            const AreaStep st = area[x];
            for (int b = 0; b < bpp; ++b) {
                int64_t sum = acc[b];
                for (int j = st.begin; j < st.end; ++j) sum += int64_t(in[static_cast<size_t>(j) * bpp + b]) * 256;
                if (st.straddle >= 0) {
                    const int v = in[static_cast<size_t>(st.straddle) * bpp + b];
                    const int64_t part = static_cast<int64_t>(static_cast<float>(v) * st.w);
                    out[x * bpp + b] = static_cast<T>(sum + part);
                    acc[b] = int64_t(v) * 256 - part;
                } else {
                    out[x * bpp + b] = static_cast<T>(sum);
                    acc[b] = 0;
                }
            }
        }
    }
}

// The portable vertical passes over the temporary (rows of tempRow values): the picked rows
// as they are, ...
template <typename T>
void verticalNearest(const T* temp, size_t tempRow, const Dst& d, const int* picks) {
    for (int y = 0; y < d.height; ++y) {
        const T* in = temp + static_cast<size_t>(picks[y]) * tempRow;
        uint8_t* out = d.row(y);
        for (size_t i = 0; i < tempRow; ++i) out[i] = static_cast<uint8_t>(in[i]);
    }
}

// ... two rows weighted by each linear step, ...
template <typename T>
void verticalLinear(const T* temp, size_t tempRow, const Dst& d, const LinearStep* linear, double factor) {
    for (int y = 0; y < d.height; ++y) {
        const LinearStep st = linear[y];
        const T* a = temp + static_cast<size_t>(st.i) * tempRow;
        uint8_t* out = d.row(y);
        if (st.f == 0) {
            for (size_t i = 0; i < tempRow; ++i)
                out[i] = clampByte(static_cast<int64_t>(static_cast<double>(int64_t(a[i]) * 256) * factor));
        } else {
            const T* b = a + tempRow;
            for (size_t i = 0; i < tempRow; ++i) {
                const int64_t v = int64_t(a[i]) * (256 - st.f) + int64_t(b[i]) * st.f;
                out[i] = clampByte(static_cast<int64_t>(static_cast<double>(v) * factor));
            }
        }
    }
}

// ... and the area sums of each step, with the straddling row's rest carried in accRow (sumRow:
// scratch of tempRow sums).
template <typename T>
void verticalArea(const T* temp, size_t tempRow, const Dst& d, const AreaStep* area, double factor, int64_t* accRow,
                  int64_t* sumRow) {
    auto tRow = [&](int r) { return temp + static_cast<size_t>(r) * tempRow; };
    std::fill(accRow, accRow + tempRow, 0);
    for (int y = 0; y < d.height; ++y) {
        const AreaStep st = area[y];
        int64_t* sum = sumRow;
        std::copy(accRow, accRow + tempRow, sum);
        for (int j = st.begin; j < st.end; ++j) {
            const T* in = tRow(j);
            for (size_t i = 0; i < tempRow; ++i) sum[i] += int64_t(in[i]) * 256;
        }
        uint8_t* out = d.row(y);
        if (st.straddle >= 0) {
            const T* in = tRow(st.straddle);
            for (size_t i = 0; i < tempRow; ++i) {
                const int64_t part = static_cast<int64_t>(static_cast<float>(in[i]) * st.w);
                out[i] = clampByte(static_cast<int64_t>(static_cast<double>(sum[i] + part) * factor));
                accRow[i] = int64_t(in[i]) * 256 - part;
            }
        } else {
            for (size_t i = 0; i < tempRow; ++i) {
                out[i] = clampByte(static_cast<int64_t>(static_cast<double>(sum[i]) * factor));
                accRow[i] = 0;
            }
        }
    }
}

// The portable horizontal area pass of byte samples, four rows at a time from `firstRow`: the
// first row left for a pass of one row at a time.
template <typename T>
int areaRowsByFours(const Src& s, int firstRow, T* temp, size_t tempRow, const AreaStep* area, int width) {
    for (; firstRow + 4 <= s.height; firstRow += 4) {
        const uint8_t* in[4];
        T* out[4];
        for (int r = 0; r < 4; ++r) {
            in[r] = s.row(firstRow + r);
            out[r] = temp + static_cast<size_t>(firstRow + r) * tempRow;
        }
        areaRowsOfBytes<T, 4>(in, out, area, width);
    }
    return firstRow;
}

// The vector vertical passes over 32-bit temporaries; `produce(n)` makes rows below n of the
// temporary first where they are made on demand.
template <class Produce>
void linearColumnsSimd(const int32_t* temp, size_t tempRow, const Dst& d, const LinearStep* linear, double factor,
                       Produce& produce) {
    auto tRow = [&](int r) { return temp + static_cast<size_t>(r) * tempRow; };
    const bool avx2 = qkz_pixel::useAvx2();
    for (int y = 0; y < d.height; ++y) {
        const LinearStep st = linear[y];
        produce(st.i + 2);
        qkz_pixel::scaleLinearColumn(tRow(st.i), st.f == 0 ? nullptr : tRow(st.i + 1), st.f, d.row(y), tempRow, factor,
                                     true, avx2);
    }
}

template <class Produce>
void areaColumnsSimd(const int32_t* temp, size_t tempRow, const Dst& d, const AreaStep* area, double factor,
                     int32_t* carry, Produce& produce) {
    auto tRow = [&](int r) { return temp + static_cast<size_t>(r) * tempRow; };
    const bool avx2 = qkz_pixel::useAvx2();
    std::fill(carry, carry + tempRow, 0);
    for (int y = 0; y < d.height; ++y) {
        const AreaStep st = area[y];
        const int whole = st.end - st.begin;
        produce(std::max(st.end, st.straddle + 1));
        qkz_pixel::scaleAreaColumn(whole > 0 ? tRow(st.begin) : nullptr, tempRow, std::max(whole, 0),
                                   st.straddle >= 0 ? tRow(st.straddle) : nullptr, st.w, carry, d.row(y), tempRow,
                                   factor, true, avx2);
    }
}

// The AVX2 horizontal linear pass of byte samples into `temp` (rows of tempRow values); `row`
// holds one row. -1 when its plan cannot be had (no memory); 0 when the plan does not apply
// (the portable pass does the rows); 1 when every row is in `temp`; 2 when, at the same
// height, every row went straight on to `d` and the resampling is done.
int linearRowsAvx2(const Src& s, const Dst& d, int bpp, const LinearStep* linear, float scale, int32_t* temp,
                   size_t tempRow, int32_t* row) {
    const int blockCount = static_cast<int>(tempRow / 4);
    Temp<qkz_pixel::LinearBlock> blocks(static_cast<size_t>(blockCount) + 1);
    if (!blocks) return -1;
    if (!qkz_pixel::planLinearBlocks(linear, d.width, s.width, bpp, blocks.get())) return 0;
    // At the same height the vertical pass maps each row on its own (ratio 1: weight 256 for
    // the one straddling row, no carry, values below 2^24 exact in single precision), which is
    // the linear row with weight 0: rows go straight through.
    const bool sameHeight = s.height == d.height;
    const float rowRatio = static_cast<float>(s.height) / static_cast<float>(d.height);
    const double rowFactor = static_cast<float>(scale / (256.0f * rowRatio));
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* in = s.row(y);
        int32_t* out = sameHeight ? row : temp + static_cast<size_t>(y) * tempRow;
        qkz_pixel::linearRowOfBytesAvx2(in, out, blocks.get(), blockCount);
        for (size_t k = size_t(4) * blockCount; k < tempRow; ++k) {
            const LinearStep st = linear[k / bpp];
            const uint8_t* p = in + static_cast<size_t>(st.i) * bpp + k % bpp;
            out[k] = st.f == 0 ? int32_t(p[0]) * 256 : int32_t(p[0]) * (256 - st.f) + int32_t(p[bpp]) * st.f;
        }
        if (sameHeight) qkz_pixel::scaleLinearColumn(out, nullptr, 0, d.row(y), tempRow, rowFactor, true, true);
    }
    return sameHeight ? 2 : 1;
}

// Two-pass resampling through a temporary of T values (source height × destination row bytes).
template <typename T>
bool twoPass(const Src& s, const Dst& d, int bpp, bool smooth) {
    const size_t tempRow = static_cast<size_t>(d.width) * bpp;
    const int planCount = std::max(d.width, d.height);
    Temp<T> temp(tempRow * s.height);
    if (!temp) return false;
    Temp<AreaStep> area(planCount);
    if (!area) return false;
    Temp<LinearStep> linear(planCount);
    if (!linear) return false;
    Temp<int> picks(planCount);
    if (!picks) return false;
    Temp<int64_t> accRow(tempRow), sumRow(tempRow);
    if (!accRow || !sumRow) return false;

    // Horizontal pass.
    const bool enlargeX = s.width < d.width;
    const float scale = planHorizontal(s.width, d.width, smooth, linear.get(), area.get(), picks.get());
    // The largest temporary value: 256 per unit of weight, the carry and the straddling part each
    // below one unit, the whole positions at most the ratio plus one.
    const int64_t largestTemp =
        !smooth ? 255
        : enlargeX ? 255 * 256
                   : int64_t(255) * 256 * (int64_t(static_cast<float>(s.width) / static_cast<float>(d.width)) + 4);
    // The AVX2 horizontal area pass of one-byte rows: made on demand, rows [produced, upTo).
    // The plan's last steps are kept apart, as the vertical pass plans into the same buffer.
    std::optional<Temp<qkz_pixel::AreaBlock>> areaBlocks;
    const int areaBlockCount = d.width / 4, areaTail = d.width - 4 * areaBlockCount;
    AreaStep tailSteps[4] = {}, beforeTail = {};
    int areaWhole = 0, produced = s.height;
    auto produce = [&](int upTo) {
        if constexpr (std::is_same_v<T, int32_t>) {
            upTo = std::min(upTo, s.height);
            for (; produced < upTo;) {
                const int rows = std::min(4, s.height - produced);
                const uint8_t* ins[4];
                T* outs[4];
                for (int r = 0; r < rows; ++r) {
                    ins[r] = s.row(produced + r);
                    outs[r] = temp.get() + static_cast<size_t>(produced + r) * tempRow;
                }
                qkz_pixel::areaRowsOfBytesAvx2(ins, outs, rows, areaBlocks->get(), areaBlockCount, areaWhole);
                for (int r = 0; r < rows; ++r)
                    areaTailOfBytes(ins[r], outs[r] + 4 * areaBlockCount, areaBlockCount > 0 ? &beforeTail : nullptr,
                                    tailSteps, areaTail);
                produced += rows;
            }
        } else {
            (void)upTo;
        }
    };
    int firstRow = 0;
    if constexpr (std::is_same_v<T, int32_t>) {
        if (smooth && enlargeX && qkz_pixel::useAvx2()) {
            const int done = linearRowsAvx2(s, d, bpp, linear.get(), scale, temp.get(), tempRow,
                                            reinterpret_cast<int32_t*>(accRow.get()));
            if (done < 0) return false;
            if (done == 2) return true;
            if (done == 1) firstRow = s.height;
        }
        if (smooth && !enlargeX && bpp == 1 && qkz_pixel::useAvx2()) {
            areaBlocks.emplace(static_cast<size_t>(areaBlockCount) + 1);
            if (!*areaBlocks) return false;
            areaWhole = qkz_pixel::planAreaBlocks(area.get(), d.width, s.width, areaBlocks->get());
            if (areaWhole > 0) {
                std::copy(area.get() + 4 * areaBlockCount, area.get() + d.width, tailSteps);
                if (areaBlockCount > 0) beforeTail = area[4 * areaBlockCount - 1];
                // Rows are made as the vertical pass first needs them, while they are in cache.
                produced = 0;
                firstRow = s.height;
            }
        }
    }
    if (smooth && !enlargeX && bpp == 1)
        firstRow = areaRowsByFours(s, firstRow, temp.get(), tempRow, area.get(), d.width);
    for (int y = firstRow; y < s.height; ++y)
        horizontalRow(s.row(y), temp.get() + static_cast<size_t>(y) * tempRow, d.width, bpp, smooth, enlargeX,
                      picks.get(), linear.get(), area.get());

    // Vertical pass, a whole row at a time.
    const bool enlargeY = s.height < d.height;
    if (!smooth) {
        const float step = enlargeY ? static_cast<float>(s.height - 1) / static_cast<float>(d.height - 1)
                                    : static_cast<float>(s.height) / static_cast<float>(d.height);
        if (enlargeY)
            planNearestEnlarge(picks.get(), d.height, s.height, step);
        else
            planNearestReduce(picks.get(), d.height, s.height, step);
        produce(s.height);
        verticalNearest(temp.get(), tempRow, d, picks.get());
    } else if (enlargeY) {
        const float step = static_cast<float>(s.height - 1) / static_cast<float>(d.height - 1);
        planLinear(linear.get(), d.height, s.height, step);
        const double factor = static_cast<float>(scale / 256.0f);
        if constexpr (std::is_same_v<T, int32_t>) {
            if (qkz_pixel::useSimd() && largestTemp * 256 <= qkz_pixel::kAreaSumLimit) {
                linearColumnsSimd(temp.get(), tempRow, d, linear.get(), factor, produce);
                return true;
            }
        }
        produce(s.height);
        verticalLinear(temp.get(), tempRow, d, linear.get(), factor);
    } else {
        const float ratio = static_cast<float>(s.height) / static_cast<float>(d.height);
        planArea(area.get(), d.height, s.height, ratio);
        const double factor = static_cast<float>(scale / (256.0f * ratio));
        if constexpr (std::is_same_v<T, int32_t>) {
            // Every sum: the carry, at most ratio + 2 whole rows and the straddling part.
            if (qkz_pixel::useSimd() &&
                largestTemp * 256 * (int64_t(ratio) + 4) <= qkz_pixel::kAreaSumLimit) {
                areaColumnsSimd(temp.get(), tempRow, d, area.get(), factor, reinterpret_cast<int32_t*>(accRow.get()),
                                produce);
                return true;
            }
        }
        produce(s.height);
        verticalArea(temp.get(), tempRow, d, area.get(), factor, accRow.get(), sumRow.get());
    }
    return true;
}

bool resample(const Src& s, const Dst& d, int bpp, bool smooth) {
    if (s.width % d.width == 0 && s.height % d.height == 0) return reduceInteger(s, d, bpp, smooth);
    if (d.width % s.width == 0 && d.height % s.height == 0) return enlargeInteger(s, d, bpp);
    // 32-bit temporaries hold any horizontal sum of a row narrower than 32768 pixels.
    if (s.width < 32768) return twoPass<int32_t>(s, d, bpp, smooth);
    return twoPass<int64_t>(s, d, bpp, smooth);
}

bool usable(const Src& s, const Dst& d, int bpp) {
    return s.base && d.base && s.width >= 1 && s.height >= 1 && d.width >= 1 && d.height >= 1 && bpp >= 1 &&
           bpp <= 4;
}

bool contiguous(const Src& s, int bpp) { return s.stride == ptrdiff_t(s.width) * bpp; }
bool contiguous(const Dst& d, int bpp) { return d.stride == ptrdiff_t(d.width) * bpp; }

// copyImagePlane on byte regions.
bool copyRegion(const Src& s, const Dst& d, int bpp, int smooth) {
    if (!usable(s, d, bpp)) return true;
    if (contiguous(s, bpp) && contiguous(d, bpp)) {
        if (s.width == d.width && s.height == d.height) {
            std::memmove(d.base, s.base, static_cast<size_t>(s.width) * s.height * bpp);
            return true;
        }
        return resample(s, d, bpp, smooth != 0);
    }
    if (bpp == 1) return resample(s, d, 1, smooth == 1);
    return resample(s, d, bpp, smooth != 0);
}

Src srcRegion(const uint8_t* base, int width, int height, int offset, int stride, int bpp) {
    return {base ? base + static_cast<size_t>(offset) * static_cast<size_t>(bpp) : nullptr, width, height,
            static_cast<ptrdiff_t>(stride) * bpp};
}

Dst dstRegion(uint8_t* base, int width, int height, int offset, int stride, int bpp) {
    return {base ? base + static_cast<size_t>(offset) * static_cast<size_t>(bpp) : nullptr, width, height,
            static_cast<ptrdiff_t>(stride) * bpp};
}

// Field `bottom` (rows 1, 3, ... when true, else rows 0, 2, ...) of a region.
Src fieldOf(const Src& r, bool bottom) {
    return {bottom ? r.base + r.stride : r.base, r.width, bottom ? r.height / 2 : (r.height + 1) / 2, 2 * r.stride};
}

Dst fieldOf(const Dst& r, bool bottom) {
    return {bottom ? r.base + r.stride : r.base, r.width, bottom ? r.height / 2 : (r.height + 1) / 2, 2 * r.stride};
}

}  // namespace

void copyImagePlane(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset, int sourceStride,
                    uint8_t* destination, int destinationWidth, int destinationHeight, int destinationOffset,
                    int destinationStride, int bytesPerPixel, int smooth) {
    const Src s = srcRegion(source, sourceWidth, sourceHeight, sourceOffset, sourceStride, bytesPerPixel);
    const Dst d = dstRegion(destination, destinationWidth, destinationHeight, destinationOffset, destinationStride,
                            bytesPerPixel);
    copyRegion(s, d, bytesPerPixel, smooth);
}

void copyImagePlanes(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset, int sourceStride,
                     uint8_t* destination, int destinationWidth, int destinationHeight, int destinationOffset,
                     int destinationStride, int bytesPerPixel, int smooth, int fieldMode) {
    const int bpp = bytesPerPixel;
    const Src s = srcRegion(source, sourceWidth, sourceHeight, sourceOffset, sourceStride, bpp);
    const Dst d = dstRegion(destination, destinationWidth, destinationHeight, destinationOffset, destinationStride, bpp);
    if ((fieldMode != kQkzTopField && fieldMode != kQkzBottomField) || sourceHeight < 2 || destinationHeight < 2) {
        copyRegion(s, d, bpp, smooth);
        return;
    }
    if (!usable(s, d, bpp)) return;
    const bool bottom = fieldMode == kQkzBottomField;
    const Src sourceField = fieldOf(s, bottom);
    if (int64_t(s.height) >= 2 * int64_t(d.height)) {
        copyRegion(sourceField, d, bpp, smooth);
        return;
    }
    if (!copyRegion(sourceField, fieldOf(d, bottom), bpp, smooth)) return;

    // Rebuild the rows of the other field from the written ones.
    const size_t rowBytes = static_cast<size_t>(d.width) * bpp;
    int start = 0, n = d.height;
    if (bottom) {
        std::memcpy(d.row(0), d.row(1), rowBytes);
        start = 1;
        n = d.height - 1;
    }
    if (!smooth) {
        for (int k = 0; k < n / 2; ++k) std::memcpy(d.row(start + 2 * k + 1), d.row(start + 2 * k), rowBytes);
        return;
    }
    for (int k = 0; k < (n + 1) / 2 - 1; ++k) {
        const uint8_t* above = d.row(start + 2 * k);
        const uint8_t* below = d.row(start + 2 * k + 2);
        uint8_t* out = d.row(start + 2 * k + 1);
        for (size_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>((above[i] + below[i]) >> 1);
    }
    if (n % 2 == 0) std::memcpy(d.row(start + n - 1), d.row(start + n - 2), rowBytes);
}

void copyImagePlaneInterlaced(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceOffset,
                              int sourceStride, uint8_t* destination, int destinationWidth,
                              int destinationHeight, int destinationOffset, int destinationStride,
                              int bytesPerPixel, int smooth) {
    const int bpp = bytesPerPixel;
    const Src s = srcRegion(source, sourceWidth, sourceHeight, sourceOffset, sourceStride, bpp);
    const Dst d = dstRegion(destination, destinationWidth, destinationHeight, destinationOffset, destinationStride, bpp);
    if (!copyRegion(fieldOf(s, false), fieldOf(d, false), bpp, smooth)) return;
    copyRegion(fieldOf(s, true), fieldOf(d, true), bpp, smooth);
}

void scalePlane(const uint8_t* source, int sourceWidth, int sourceHeight, uint8_t* destination,
                int destinationWidth, int destinationHeight, int bytesPerPixel, int smooth) {
    const int bpp = bytesPerPixel;
    const Src s{source, sourceWidth, sourceHeight, static_cast<ptrdiff_t>(sourceWidth) * bpp};
    const Dst d{destination, destinationWidth, destinationHeight, static_cast<ptrdiff_t>(destinationWidth) * bpp};
    if (!usable(s, d, bpp)) return;
    if (s.width == d.width && s.height == d.height) {
        std::memmove(destination, source, static_cast<size_t>(s.width) * s.height * bpp);
        return;
    }
    resample(s, d, bpp, smooth != 0);
}

void fillBytes(void* destination, int value, int count) {
    if (count < 1) return;
    qkzFillRect(static_cast<uint8_t>(value), static_cast<uint8_t*>(destination), count, count, 1);
}

void qkzResizePlane(const uint8_t* source, int sourceWidth, int sourceHeight, int sourceStep, uint8_t* destination,
                    int destinationStep, int destinationWidth, int destinationHeight, int interpolation) {
    const Src s{source, sourceWidth, sourceHeight, sourceStep};
    const Dst d{destination, destinationWidth, destinationHeight, destinationStep};
    if (!usable(s, d, 1)) return;
    resample(s, d, 1, interpolation == 2);
}
