// Ring throughput against memcpy, and the live transports against their plain counterparts:
//
//   CircBufWriteRead   1 GiB written into a QKZ_CircBuf and read back, in 64 KiB pieces;
//   MemcpyTwice        the same bytes copied twice with memcpy (the target: ring >= 40%);
//   CatThroughFifo     cat FILE > FIFO with cat FIFO > /dev/null (the reference);
//   PipeSourceFromCat  cat FILE > our pipe source, read through a QKZ_StreamFiller;
//   PipeSinkToCat      our pipe sink, read by cat > /dev/null (both targets: >= 50% of cat);
//   UdpPaced80Mbit     10 s of our UDP sink paced at 80 Mbit/s into our UDP source on
//                      127.0.0.1: the counters give the measured rate and any loss.
//
// FILE is 1 GiB of ts_wrap.ts repeated, made once in the build tree (and page-cached by a
// first read).
#include "bench_support.h"
#include "kernel/CircBuf.h"
#include "kernel/ErrorStack.h"
#include "kernel/NamedPipe.h"
#include "kernel/StreamFiller.h"
#include "kernel/StreamFlusher.h"
#include "kernel/Transport.h"
#include "kernel/Udp.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A whole number of pieces, 1 GiB / 64 KiB = 16384, so the loops that step by kPiece land exactly
// on kGiB and need no short last piece; keep that true if either constant changes.
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int kPiece = 65536;

// A linear congruential generator whose arithmetic wraps at 32 bits. The seed is fixed, so equal
// sizes give equal bytes in each run. The first step gives x = 87628868, whose top byte is 5; the
// top byte is used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> patternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// Writer and reader are the same thread in lockstep: each piece is read back before the next is
// written, so this measures copying and bookkeeping, not waiting between threads.
void CircBufWriteRead(benchmark::State& state) {
    QKZ_CircBuf ring(4 << 20);
    std::vector<uint8_t> in = patternBytes(kPiece), out(kPiece);
    for (auto _ : state) {
        // The ring outlives the iterations and its offsets count from the first byte ever written,
        // so each pass starts reading where the earlier ones stopped writing; starting at 0 would
        // ask for old data on the second pass.
        int64_t offset = ring.getTotalWritten();
        for (int64_t done = 0; done < kGiB; done += kPiece) {
            ring.write(in.data(), kPiece);
            ring.read(offset, out.data(), kPiece);
            offset += kPiece;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Each byte is counted once although it is copied in and out; MemcpyTwice counts the same way,
    // which keeps the two rates comparable.
    state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(CircBufWriteRead)->Unit(benchmark::kMillisecond);

void MemcpyTwice(benchmark::State& state) {
    // Copied into and out of a buffer as large as the ring, at the same moving position.
    std::vector<uint8_t> in = patternBytes(kPiece), mid(4 << 20), out(kPiece);
    for (auto _ : state) {
        size_t at = 0;
        for (int64_t done = 0; done < kGiB; done += kPiece) {
            std::memcpy(mid.data() + at, in.data(), kPiece);
            std::memcpy(out.data(), mid.data() + at, kPiece);
            // 4 MiB is exactly 64 pieces, so after the piece at 63 * 65536 the position becomes 0
            // and no copy runs past the end of mid.
            at = (at + kPiece) % mid.size();
        }
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as observed; without it the repeated copies of
        // the same input could be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(MemcpyTwice)->Unit(benchmark::kMillisecond);

// ---- pipes ----

std::string benchDir() {
    // Falls back to /tmp, not to build/fixtures as qkz_bench::fixtures() does, so without the
    // variable ts_wrap.ts is looked for in /tmp.
    const char* f = std::getenv("VANTRO_FIXTURES");
    return f ? std::string(f) : std::string("/tmp");
}

// 1 GiB of the fixture repeated, read once so that it is page-cached.
const std::string& bigFile() {
    static std::string path = [] {
        std::string src = benchDir() + "/ts_wrap.ts";
        std::string p = benchDir() + "/live_bench_1g.ts";
        struct stat st;
        // A file of at least 1 GiB is reused as it stands, so a changed ts_wrap.ts has no effect
        // until the big file is removed.
        if (stat(p.c_str(), &st) != 0 || st.st_size < kGiB) {
            const std::vector<char> block = qkz_bench::readAll(src);
            // Written under a temporary name and renamed once closed, so a run stopped midway
            // leaves no partial file under the final name.
            std::ofstream out(p + ".tmp", std::ios::binary);
            // The test for an empty block matters: n grows by the block's size, so with an
            // unreadable fixture the loop would never end.
            for (int64_t n = 0; n < kGiB && !block.empty(); n += static_cast<int64_t>(block.size()))
                out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), kGiB - n)));
            out.close();
            std::rename((p + ".tmp").c_str(), p.c_str());
        }
        std::system(("cat '" + p + "' > /dev/null").c_str());
        return p;
    }();
    return path;
}

// Points XDG_RUNTIME_DIR at a folder of the benchmark's own, for the whole process and the
// commands it starts later. The pipe benchmarks call it before they ask for a pipe path. A folder
// left by an earlier run is simply used again.
std::string setUpRuntime() {
    std::string dir = benchDir() + "/live_bench_runtime";
    mkdir(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    return dir;
}

void CatThroughFifo(benchmark::State& state) {
    const std::string& file = bigFile();
    std::string fifo = setUpRuntime() + "/plain.fifo";
    // mkfifo fails on an existing name, so a leftover from an interrupted run is removed first.
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0600);
    for (auto _ : state) {
        // The writer runs in the background because opening a FIFO blocks until the other end is
        // opened too; the final wait keeps the shell from returning before the writer has
        // finished.
        std::system(("cat '" + file + "' > '" + fifo + "' & cat '" + fifo + "' > /dev/null; wait").c_str());
    }
    unlink(fifo.c_str());
    state.SetBytesProcessed(state.iterations() * kGiB);
}
// Wall time is what counts here, since the copying happens in child processes whose CPU time is
// not this process's own.
BENCHMARK(CatThroughFifo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void PipeSourceFromCat(benchmark::State& state) {
    const std::string& file = bigFile();
    setUpRuntime();
    const std::string name = "\\\\.\\pipe\\bench_in";
    std::vector<uint8_t> buf(kPiece);
    int64_t total = 0;
    for (auto _ : state) {
        // Created before the client starts: if nothing existed at path, the shell's > would make
        // an ordinary file there instead of opening a pipe.
        std::unique_ptr<QKZ_BufferFiller> filler(QKZ_BufferFiller::create(name, 2097152, 10));
        std::string path;
        qkz::pipePathFor(name, path);
        std::thread client([&] { std::system(("cat '" + file + "' > '" + path + "'").c_str()); });
        for (;;) {
            int n = filler->read(buf.data(), kPiece);
            if (n <= 0) break;
            total += n;
        }
        client.join();
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
    }
    // Uses the bytes that really arrived, so a pass that ends early does not inflate the rate.
    state.SetBytesProcessed(total);
}
BENCHMARK(PipeSourceFromCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void PipeSinkToCat(benchmark::State& state) {
    setUpRuntime();
    const std::string name = "\\\\.\\pipe\\bench_out";
    std::string path;
    qkz::pipePathFor(name, path);
    std::vector<uint8_t> in = patternBytes(kPiece);
    for (auto _ : state) {
        unlink(path.c_str());
        mkfifo(path.c_str(), 0600);
        std::thread reader([&] { std::system(("cat '" + path + "' > /dev/null").c_str()); });
        std::unique_ptr<QKZ_BufferFlusher> sink;
        // The cat in the other thread may not have opened the FIFO yet, so creation is retried, up
        // to 500 times with 10 ms between failures, about 5 s.
        for (int i = 0; i < 500 && !sink; ++i) {
            int depth = qkzErrors().size();
            sink = QKZ_DataSink::create(name, 131072, 10);
            // An attempt counts as failed when it left new entries on the error stack. Only those
            // above depth are removed, so earlier errors survive.
            if (!qkzErrors().sizeAtMost(depth)) {
                qkzErrors().truncate(depth);
                sink.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!sink) {
            state.SkipWithError("no reader on the FIFO");
            reader.join();
            break;
        }
        for (int64_t done = 0; done < kGiB; done += kPiece) sink->write(in.data(), kPiece);
        // The sink must go before the join: cat ends only when the write end is closed, and join()
        // waits for cat.
        sink.reset();
        reader.join();
    }
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(PipeSinkToCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- UDP ----

void UdpPaced80Mbit(benchmark::State& state) {
    const int rate = 80000000;
    // 80000000 / 8 * 10 = 100000000 bytes. That is 1525 full pieces and one of 57600 bytes, hence
    // the std::min in the send loop.
    const int64_t total = int64_t(rate) / 8 * 10;  // 10 seconds of data
    std::vector<uint8_t> data = patternBytes(static_cast<size_t>(total));
    for (auto _ : state) {
        // Finds a free port: binding with port 0 lets the kernel choose, getsockname tells which,
        // and closing the socket frees it for the source.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        qkzErrors().truncate(0);
        qkzWarnings().truncate(0);
        // Built before the sink sends anything, because UDP does not keep datagrams for a port
        // that nobody has bound.
        QKZ_UDPSourceCircBuf src(addr, 2097152);
        src.setTimeout(3);
        std::vector<uint8_t> got;
        // Reserved up front so that growing the vector does not reallocate and copy up to 100 MB
        // while data is arriving.
        got.reserve(static_cast<size_t>(total));
        std::thread consumer([&] {
            std::vector<uint8_t> buf(kPiece);
            int64_t offset = 0;
            while (static_cast<int64_t>(got.size()) < total) {
                int n = src.read(offset, buf.data(), kPiece);
                // Lost datagrams can keep got below total for good, so a read that returns 0 or
                // less must end the loop too.
                if (n <= 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
                offset += n;
            }
        });
        // The clock also covers creating and destroying the sink, which the inner block ends
        // before the time is taken. 100000000 bytes in 10 s gives 80 Mbit/s.
        auto t0 = std::chrono::steady_clock::now();
        {
            std::unique_ptr<QKZ_BufferFlusher> sink(QKZ_DataSink::create(addr, 131072, 10));
            sink->setRate(rate);
            for (int64_t at = 0; at < total; at += kPiece)
                sink->write(data.data() + at, static_cast<int>(std::min<int64_t>(kPiece, total - at)));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // got is shared without a lock, so it may be read only after this join.
        consumer.join();
        bool lost = false;
        for (const auto& r : qkzWarnings().threadStack())
            if (r.message.rfind("Data has been lost", 0) == 0) lost = true;
        state.counters["Mbit_per_s"] = double(total) * 8 / seconds / 1e6;
        state.counters["bytes_missing"] = double(total - static_cast<int64_t>(got.size()));
        // Compares contents as well as length, since a right byte count alone would not show
        // damaged or reordered data.
        state.counters["intact"] = (!lost && got.size() == data.size() && got == data) ? 1 : 0;
    }
}
BENCHMARK(UdpPaced80Mbit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
