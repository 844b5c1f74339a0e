// A pool of preallocated elements shared by the frame decoders: pictures for the video frame
// decoder, audio frames for the audio one. The pool hands out the least recently taken element
// that nobody holds and grows by one block when every element is held.
//
// An element is a QKZ_CacheItem: `key` and `subKey` are the owner's lookup keys (-1 none; a free
// element has key < 0), `useCount` counts its holders (only an element with useCount < 1 may be
// handed out again). The owner sets the three itself after taking an element and looks elements
// up by walking them (forEach).
//
// Elements live in blocks that never move while the pool lives (growing adds a block), so an
// owner may keep raw pointers to them; only a shrinking resize deletes elements (those of the
// dropped blocks). A pool belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

class QKZ_CacheItem {
public:
    QKZ_CacheItem() = default;
    virtual ~QKZ_CacheItem() = default;
    // Clears the element's content when the pool hands it out again or takes it back.
    virtual void recycle() {}

    int key = -1;
    int subKey = -1;
    int useCount = 0;
};

template <class T>
class QKZ_Cache {
public:
    // itemsPerBlock x blockCount default-constructed elements, listed block by block.
    QKZ_Cache(int itemsPerBlock, int blockCount) : itemsPerBlock(std::max(1, itemsPerBlock)) {
        resize(std::max(1, blockCount));
    }
    ~QKZ_Cache() {
        useOrder.clear();
        blocks.clear();
    }
    QKZ_Cache(const QKZ_Cache&) = delete;
    QKZ_Cache& operator=(const QKZ_Cache&) = delete;

    // The first free element in use order; else the first one nobody holds, its keys cleared;
    // else the pool grows by a block and tries again, up to 10 passes. The element handed out
    // is recycled and moves to the back of the use order. Null when every element stayed held.
    T* getFreeItem() {
        for (int pass = 0; pass < 10; ++pass) {
            auto found = useOrder.end();
            for (auto it = useOrder.begin(); it != useOrder.end(); ++it)
                if ((*it)->key < 0 && (*it)->useCount < 1) {
                    found = it;
                    break;
                }
            if (found == useOrder.end())
                for (auto it = useOrder.begin(); it != useOrder.end(); ++it)
                    if ((*it)->useCount < 1) {
                        found = it;
                        break;
                    }
            if (found != useOrder.end()) {
                T* item = *found;
                item->key = item->subKey = -1;
                item->useCount = 0;
                item->recycle();
                useOrder.splice(useOrder.end(), useOrder, found);
                return item;
            }
            resize(blockCount() + 1);
        }
        return nullptr;
    }

    // Gives an element back: keys -1, useCount 0, recycled, moved to the back of the use
    // order. An element this pool does not hold is ignored.
    void releaseItem(T* item) {
        auto it = std::find(useOrder.begin(), useOrder.end(), item);
        if (it == useOrder.end()) return;
        item->key = item->subKey = -1;
        item->useCount = 0;
        item->recycle();
        useOrder.splice(useOrder.end(), useOrder, it);
    }

    // Keeps the first min(old, n) blocks, adds or deletes blocks up to n, then lists every
    // element again block by block (the use order is lost).
    void resize(int n) {
        if (n < 0) n = 0;
        while (int(blocks.size()) > n) blocks.pop_back();
        while (int(blocks.size()) < n) blocks.push_back(std::make_unique<T[]>(size_t(itemsPerBlock)));
        useOrder.clear();
        for (auto& block : blocks)
            for (int i = 0; i < itemsPerBlock; ++i) useOrder.push_back(&block[i]);
    }

    int blockCount() const { return int(blocks.size()); }
    int itemCount() const { return blockCount() * itemsPerBlock; }
    // Element i of block b (no check).
    T* item(int b, int i) const { return &blocks[size_t(b)][size_t(i)]; }
    // Calls f(T&) on every element, blocks and items in order, until f returns true; returns
    // that element or null.
    template <class F>
    T* findIf(F f) const {
        for (const auto& block : blocks)
            for (int i = 0; i < itemsPerBlock; ++i)
                if (f(block[i])) return &block[i];
        return nullptr;
    }
    // The use order, front taken longest ago.
    const std::list<T*>& getUseOrder() const { return useOrder; }

private:
    int itemsPerBlock;
    std::vector<std::unique_ptr<T[]>> blocks;
    std::list<T*> useOrder;
};
