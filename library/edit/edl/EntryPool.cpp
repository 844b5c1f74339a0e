#include "edit/edl/EntryPool.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <mutex>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QKZ_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QKZ_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QKZ_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QKZ_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qkz_edl {

namespace {

constexpr size_t kLine = 64;
constexpr size_t kFirstChunk = size_t(16) << 10;
constexpr size_t kBlock = size_t(2) << 20;  // one huge page
constexpr size_t kKeptBlocks = 8;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kGuard = kLine;
#else
constexpr size_t kGuard = 0;
#endif

size_t lines(size_t bytes) { return (bytes + kLine - 1) / kLine; }
size_t slotSize(size_t bytes) { return lines(bytes) * kLine + kGuard; }

// A block of `size` bytes (a multiple of 2 MiB) on a 2 MiB boundary, so that the kernel can back
// it with huge pages when `huge` asks for them; null when the address space is exhausted.
char* mapHuge(size_t size, bool huge) {
    const size_t span = size + kBlock;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kBlock - 1) & ~uintptr_t(kBlock - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t tail = aligned + size;
    if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
    char* base = reinterpret_cast<char*>(aligned);
    if (huge) madvise(base, size, MADV_HUGEPAGE);  // a hint: without it the block still works
    return base;
}

// The 2 MiB blocks that pools have given back, kept for the next pool of any list and thread. A
// block mapped anew costs a page fault and the clearing of its memory on first touch, and where
// the system runs in a virtual machine the hypervisor's mapping as well: more than building the
// entries that fill it. A list loaded after another (a run of lists, the editor's copies) then
// writes into memory that is mapped and mostly still in the cache. At most kKeptBlocks are kept;
// the others are unmapped. The store is never destroyed, so pools in static objects may give
// blocks back while the program ends.
class BlockStore {
public:
    char* take() {
        std::lock_guard<std::mutex> hold(lock);
        return count > 0 ? blocks[--count] : nullptr;
    }
    // False when the store is full and the caller must unmap the block.
    bool keep(char* block) {
        std::lock_guard<std::mutex> hold(lock);
        if (count == kKeptBlocks) return false;
        blocks[count++] = block;
        return true;
    }

private:
    std::mutex lock;
    char* blocks[kKeptBlocks] = {};
    size_t count = 0;
};

static_assert(std::is_trivially_destructible_v<BlockStore>);
constinit BlockStore blockStore;

}  // namespace

void EntryPool::Release::operator()(QKZ_EDLEntry* entry) const {
    if (!entry) return;
    const size_t bytes = objectSize(entry->getKind());
    entry->~QKZ_EDLEntry();
    pool->deallocate(entry, bytes);
}

EntryPool::~EntryPool() {
    assert(live == 0);
    for (const Chunk& c : chunks) release(c);
}

void EntryPool::release(const Chunk& c) {
    if (c.mapped && c.size == kBlock) {
        QKZ_POOL_POISON(c.base, c.size);
        if (blockStore.keep(c.base)) return;
    }
    QKZ_POOL_UNPOISON(c.base, c.size);
    if (c.mapped)
        munmap(c.base, c.size);
    else
        ::operator delete(c.base, std::align_val_t(kLine));
}

size_t EntryPool::objectSize(int kind) {
    switch (kind) {
        case QKZ_ENTRY_BASE: return sizeof(QKZ_EDLEntry);
        case QKZ_ENTRY_CUT: return sizeof(QKZ_CutEntry);
        case QKZ_ENTRY_TRANSITION: return sizeof(QKZ_TransitionEntry);
        case QKZ_ENTRY_MUX: return sizeof(QKZ_MuxEntry);
        case QKZ_ENTRY_BLANK: return sizeof(QKZ_BlankEntry);
        case QKZ_ENTRY_VIDEO: return sizeof(QKZ_VidSegSrcEntry);
        case QKZ_ENTRY_AUDIO: return sizeof(QKZ_AudSegSrcEntry);
        case QKZ_ENTRY_PRIVATE: return sizeof(PrvSegSrcEntry);
        default: return 0;
    }
}

EntryPool::Ptr EntryPool::clone(const QKZ_EDLEntry& entry) {
    switch (entry.getKind()) {
        case QKZ_ENTRY_BASE: return make<QKZ_EDLEntry>(entry);
        case QKZ_ENTRY_CUT: return make<QKZ_CutEntry>(static_cast<const QKZ_CutEntry&>(entry));
        case QKZ_ENTRY_TRANSITION: return make<QKZ_TransitionEntry>(static_cast<const QKZ_TransitionEntry&>(entry));
        case QKZ_ENTRY_MUX: return make<QKZ_MuxEntry>(static_cast<const QKZ_MuxEntry&>(entry));
        case QKZ_ENTRY_BLANK: return make<QKZ_BlankEntry>(static_cast<const QKZ_BlankEntry&>(entry));
        case QKZ_ENTRY_VIDEO: return make<QKZ_VidSegSrcEntry>(static_cast<const QKZ_VidSegSrcEntry&>(entry));
        case QKZ_ENTRY_AUDIO: return make<QKZ_AudSegSrcEntry>(static_cast<const QKZ_AudSegSrcEntry&>(entry));
        case QKZ_ENTRY_PRIVATE: return make<PrvSegSrcEntry>(static_cast<const PrvSegSrcEntry&>(entry));
        default: return Ptr(nullptr, Release{this});
    }
}

void EntryPool::addChunk(size_t atLeast) {
    // A small first block for short lists, then 2 MiB blocks, kept ones first (a slot larger
    // than a block, which no entry kind needs, gets a block of its own).
    size_t size = kFirstChunk;
    Chunk chunk{nullptr, size, false};
    if (!chunks.empty() || atLeast > size) {
        size = (atLeast + kBlock - 1) & ~(kBlock - 1);
        char* base = size == kBlock ? blockStore.take() : nullptr;
        // The first block of a pool is backed page by page, as its entries reach them: a list
        // of a few hundred entries would otherwise make the whole 2 MiB resident at once, more
        // than the rest of a short edit's memory grows by. Lists long enough to need a second
        // block get huge pages from there on.
        if (!base) base = mapHuge(size, chunks.size() > 1 || size > kBlock);
        chunk = Chunk{base, size, base != nullptr};
    }
    if (!chunk.base) chunk = Chunk{static_cast<char*>(::operator new(size, std::align_val_t(kLine))), size, false};
    QKZ_POOL_POISON(chunk.base, chunk.size);
    chunks.push_back(chunk);
    next = chunk.base;
    end = chunk.base + chunk.size;
}

void* EntryPool::allocate(size_t bytes) {
    const size_t n = lines(bytes);
    const size_t slot = slotSize(bytes);
    void* p = nullptr;
    if (n < freeLists.size() && freeLists[n]) {
        p = freeLists[n];
        QKZ_POOL_UNPOISON(p, sizeof(void*));
        freeLists[n] = *static_cast<void**>(p);
    } else {
        if (size_t(end - next) < slot) addChunk(slot);
        p = next;
        next += slot;
    }
    QKZ_POOL_UNPOISON(p, bytes);
    ++live;
    return p;
}

void EntryPool::deallocate(void* slot, size_t bytes) {
    const size_t n = lines(bytes);
    if (freeLists.size() <= n) freeLists.resize(n + 1, nullptr);
    *static_cast<void**>(slot) = freeLists[n];
    freeLists[n] = slot;
    QKZ_POOL_POISON(slot, slotSize(bytes) - kGuard);
    --live;
    if (live == 0) reset();
}

void EntryPool::reset() {
    for (size_t i = 1; i < chunks.size(); ++i) release(chunks[i]);
    if (chunks.size() > 1) chunks.erase(chunks.begin() + 1, chunks.end());
    freeLists.clear();
    if (chunks.empty()) return;
    next = chunks[0].base;
    end = next + chunks[0].size;
    QKZ_POOL_POISON(chunks[0].base, chunks[0].size);
}

}  // namespace qkz_edl
