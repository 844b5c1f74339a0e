#include "kernel/SharedReads.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <map>
#include <new>
#include <tuple>
#include <utility>

namespace qkz {

namespace {

// Buffers a record keeps out of its ring at most.
constexpr size_t kPoolSize = 4 * SharedReads::kBlocks;

using Key = std::tuple<dev_t, ino_t, int64_t, int64_t>;

std::mutex& registryLock() {
    static std::mutex m;
    return m;
}

std::map<Key, std::weak_ptr<SharedReads>>& registry() {
    static std::map<Key, std::weak_ptr<SharedReads>> r;
    return r;
}

// The large buffers let go of, with their sizes. Made once and never destroyed: buffers may
// be let go of while the program ends.
struct Kept {
    std::mutex lock;
    std::vector<std::pair<int64_t, std::unique_ptr<unsigned char[]>>> buffers;
};

Kept& kept() {
    static Kept* k = new Kept;
    return *k;
}

// The deleter of a large buffer: back to the list while it has room.
struct GiveBack {
    int64_t capacity;
    void operator()(unsigned char* data) const {
        std::unique_ptr<unsigned char[]> owned(data);
        Kept& k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.buffers.size() < SharedReads::kKeptBuffers) k.buffers.emplace_back(capacity, std::move(owned));
    }
};

}  // namespace

SharedReads::Buffer SharedReads::makeBuffer(int64_t capacity) {
    if (capacity <= kSpareSize) return Buffer(std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size_t(capacity)]));
    Kept& k = kept();
    {
        std::lock_guard<std::mutex> guard(k.lock);
        for (size_t i = 0; i < k.buffers.size(); ++i) {
            if (k.buffers[i].first != capacity) continue;
            unsigned char* data = k.buffers[i].second.release();
            k.buffers[i] = std::move(k.buffers.back());
            k.buffers.pop_back();
            return Buffer(data, GiveBack{capacity});
        }
    }
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size_t(capacity)]);
    if (!data) return nullptr;
    return Buffer(data.release(), GiveBack{capacity});
}

size_t SharedReads::keptBuffers() {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    return k.buffers.size();
}

void SharedReads::freeKept() {
    std::vector<std::pair<int64_t, std::unique_ptr<unsigned char[]>>> buffers;
    {
        Kept& k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        buffers.swap(k.buffers);
    }
}

std::shared_ptr<SharedReads> SharedReads::join(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // A file changed between two opens gets a record of its own: the blocks read before the
    // change are not shown to a reader that opened after it.
    const Key key{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
    std::shared_ptr<SharedReads> record;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        auto& r = registry();
        for (auto it = r.begin(); it != r.end();) it = it->second.expired() ? r.erase(it) : std::next(it);
        std::weak_ptr<SharedReads>& slot = r[key];
        record = slot.lock();
        if (!record) {
            record.reset(new (std::nothrow) SharedReads);
            if (!record) {
                r.erase(key);
                return nullptr;
            }
            slot = record;
        }
    }
    std::lock_guard<std::mutex> guard(record->lock);
    if (++record->members == 2 && record->pool.empty()) {
        // Made now, at an open, so that reading on allocates nothing.
        record->pool.reserve(kPoolSize);
        for (int i = 0; i < kBlocks; ++i) {
            Block b;
            b.data = makeBuffer(record->spareSize);
            if (!b.data) break;
            b.capacity = record->spareSize;
            record->pool.push_back(std::move(b));
        }
    }
    return record;
}

SharedReads::Stamp SharedReads::stampOf(int fd) {
    struct stat st {};
    Stamp s;
    if (fd < 0 || ::fstat(fd, &st) != 0) return s;
    s.size = int64_t(st.st_size);
    s.seconds = int64_t(st.st_mtim.tv_sec);
    s.nanoseconds = int64_t(st.st_mtim.tv_nsec);
    return s;
}

void SharedReads::leave() {
    std::lock_guard<std::mutex> guard(lock);
    if (--members < 2) {
        // A lone reader finds nothing here (a reader never takes its own blocks back).
        for (Block& b : blocks) b = Block{};
        next = 0;
        pool.clear();
    }
}

bool SharedReads::find(int64_t position, uint64_t reader, Block& block, int64_t& nextStart) {
    nextStart = INT64_MAX;
    std::lock_guard<std::mutex> guard(lock);
    const Block* best = nullptr;
    for (const Block& b : blocks) {
        if (!b.data || b.reader == reader) continue;
        if (b.position <= position && position < b.position + b.length) {
            if (!best || b.position + b.length > best->position + best->length) best = &b;
        } else if (b.position > position && b.position < nextStart) {
            nextStart = b.position;
        }
    }
    if (!best) return false;
    block = *best;
    return true;
}

SharedReads::Buffer SharedReads::take(int64_t capacity) {
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < pool.size(); ++i) {
            if (pool[i].capacity >= capacity && pool[i].data.use_count() == 1) {
                Buffer data = std::move(pool[i].data);
                pool[i] = std::move(pool.back());
                pool.pop_back();
                return data;
            }
        }
        // Oldest first. A count of one read under the lock stays one: the record is the only
        // place another member could copy the buffer from.
        for (int i = 0; i < kBlocks; ++i) {
            Block& b = blocks[size_t((next + i) % kBlocks)];
            if (b.data && b.capacity >= capacity && b.data.use_count() == 1) {
                Buffer data = std::move(b.data);
                b = Block{};
                return data;
            }
        }
    }
    return makeBuffer(capacity);
}

bool SharedReads::growSpares(int64_t capacity) {
    std::lock_guard<std::mutex> guard(lock);
    if (capacity <= spareSize) return true;
    // Made first: a failure leaves the spares as they were.
    std::vector<Buffer> fresh;
    for (const Block& b : pool) {
        if (b.capacity >= capacity || b.data.use_count() != 1) continue;
        fresh.push_back(makeBuffer(capacity));
        if (!fresh.back()) return false;
    }
    spareSize = capacity;
    for (Block& b : pool) {
        if (b.capacity >= capacity || b.data.use_count() != 1) continue;
        b.data = std::move(fresh.back());
        b.capacity = capacity;
        fresh.pop_back();
    }
    return true;
}

void SharedReads::publish(const Block& block) {
    if (!block.data || block.length <= 0) return;
    std::lock_guard<std::mutex> guard(lock);
    if (members < 2) return;
    Block& slot = blocks[size_t(next)];
    // Within the room reserved at the join: beyond it a block let go of is freed.
    if (slot.data && pool.size() < pool.capacity()) pool.push_back(std::move(slot));
    slot = block;
    next = (next + 1) % kBlocks;
}

uint64_t SharedReads::newReader() {
    static std::atomic<uint64_t> count{0};
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace qkz
