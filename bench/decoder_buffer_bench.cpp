// The decoder-buffer model on its hot path, against a bare std::deque:
//
//   DecoderBuffer/10, /10000  10^7 units through push, add and removeUntil while the multiplex
//                             clock lags 10 (or 10,000) units behind, so that many stay pending;
//   DequePeer/10, /10000      the same units pushed and popped through a std::deque.
//
// Targets: the time per unit with 10,000 pending within 1.5x of that with 10 (a removal does not
// move the list), and the model's throughput at least 50 % of the deque's.
#include "edit/segment/DecoderBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

constexpr int64_t kUnits = 10000000;

// Unit sizes from 1,000 to 21,000 bytes, a fixed pattern: 10 pending units stay below the
// 229,376-byte video buffer (as the packetizers keep them, writing below 80 %), 10,000 stay
// far above it.
const std::vector<int32_t>& unitSizes() {
    static const std::vector<int32_t> sizes = [] {
        std::vector<int32_t> v(4096);
        uint32_t x = 2024;
        for (auto& s : v) {
            x = x * 1664525u + 1013904223u;
            s = int32_t(1000 + (x >> 8) % 20000);
        }
        return v;
    }();
    return sizes;
}

void DecoderBuffer(benchmark::State& state) {
    const int64_t lag = state.range(0);
    const std::vector<int32_t>& sizes = unitSizes();
    for (auto _ : state) {
        QKZ_DecoderBuffer buffer(229376);
        for (int64_t i = 0; i < kUnits + lag; ++i) {
            const int32_t bytes = sizes[size_t(i) & 4095];
            buffer.push(i * 3600, bytes);
            buffer.add(bytes);
            if (i >= lag) buffer.removeUntil((i - lag) * 3600);
        }
        benchmark::DoNotOptimize(buffer.fullness);
        benchmark::DoNotOptimize(buffer.maxUnderflow);
        if (buffer.pendingCount() != size_t(lag)) state.SkipWithError("pending count is off");
    }
    state.SetItemsProcessed(state.iterations() * kUnits);
}

void DequePeer(benchmark::State& state) {
    struct Entry {
        int64_t time;
        int32_t bytes;
    };
    const int64_t lag = state.range(0);
    const std::vector<int32_t>& sizes = unitSizes();
    for (auto _ : state) {
        std::deque<Entry> pending;
        int64_t fullness = 0;
        for (int64_t i = 0; i < kUnits + lag; ++i) {
            const int32_t bytes = sizes[size_t(i) & 4095];
            pending.push_back({i * 3600, bytes});
            fullness += bytes;
            if (i >= lag) {
                const int64_t now = (i - lag) * 3600;
                while (!pending.empty() && pending.front().time <= now) {
                    fullness -= pending.front().bytes;
                    pending.pop_front();
                }
            }
        }
        benchmark::DoNotOptimize(fullness);
        if (pending.size() != size_t(lag)) state.SkipWithError("pending count is off");
    }
    state.SetItemsProcessed(state.iterations() * kUnits);
}

BENCHMARK(DecoderBuffer)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(DequePeer)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
