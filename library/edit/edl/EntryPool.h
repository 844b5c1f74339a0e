// The memory a list keeps its entries in: entries made one after another lie one after another,
// each on a 64-byte boundary, in a small first block and then in blocks of 2 MiB, all but the
// first of which the kernel is asked to back with huge pages. The 2 MiB blocks of a pool that
// empties or ends are kept for the next pool (up to 16 MiB for the whole program), so that
// loading list after list does not map, fault and clear new memory each time.
// A walk over a long list then reads memory in order, one cache line for what every walk reads
// of an entry (see QKZ_EDLEntry), and misses the address translation cache once per 2 MiB rather
// than once per 4 KiB (which costs most where the system runs in a virtual machine).
//
// Only the entry kinds QKZ_EDLEntry::clone knows are made here. A freed slot is reused by the
// next entry of its size. Under AddressSanitizer free slots are poisoned and every slot is
// followed by a poisoned guard, so that a read through a stale entry pointer is still caught.
#pragma once

#include "edit/edl/EDLEntry.h"

#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace qkz_edl {

class EntryPool {
public:
    // Destroys an entry made by the pool and gives its slot back.
    struct Release {
        EntryPool* pool = nullptr;
        void operator()(QKZ_EDLEntry* entry) const;
    };
    using Ptr = std::unique_ptr<QKZ_EDLEntry, Release>;

    EntryPool() = default;
    // Every entry made here must be gone first.
    ~EntryPool();
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    // A new entry of kind T built from the arguments.
    template <class T, class... Args>
    Ptr make(Args&&... args) {
        void* slot = allocate(sizeof(T));
        T* entry;
        try {
            entry = new (slot) T(std::forward<Args>(args)...);
        } catch (...) {
            deallocate(slot, sizeof(T));
            throw;
        }
        assert(objectSize(entry->getKind()) == sizeof(T));
        return Ptr(entry, Release{this});
    }
    // A copy of the entry (its copy constructor); null for a kind clone does not know.
    Ptr clone(const QKZ_EDLEntry& entry);

    // Entries made here and not yet destroyed.
    size_t liveCount() const { return live; }

private:
    void* allocate(size_t bytes);
    void deallocate(void* slot, size_t bytes);
    // The object size of an entry kind; 0 for a kind the pool does not make.
    static size_t objectSize(int kind);
    void addChunk(size_t atLeast);
    // Back to empty when no entry lives: the first block kept, the others returned.
    void reset();

    struct Chunk {
        char* base;
        size_t size;
        bool mapped;  // from mmap, else from operator new
    };
    // Gives a block back: a 2 MiB one to the store of kept blocks, any other to the system.
    static void release(const Chunk& chunk);
    std::vector<Chunk> chunks;
    char* next = nullptr;  // bump pointer in the newest block
    char* end = nullptr;
    std::vector<void*> freeLists;  // by slot size in cache lines
    size_t live = 0;
};

}  // namespace qkz_edl
