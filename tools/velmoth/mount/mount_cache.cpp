/*
 * Keeps fetched blocks in slots guarded by one mutex. Open counts a handle and charges the file's
 * size, Get fetches on demand, and the last Close lists the block in recent_, where Trim can drop
 * it. open_bytes_ sums the files with handles, fetched or not, while held_ sums the blocks
 * present, so the two move separately.
 */
#include "mount/mount_cache.h"

#include <vector>

namespace velmoth_tool {

using Dropped = std::vector<std::shared_ptr<const CachedBlock>>;

bool BlockCache::Open(size_t key, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    Slot* slot = it == slots_.end() ? nullptr : &it->second;
    if (slot == nullptr || slot->opens == 0) {
        // open_bytes_ + size > open_bound_, formed so that it cannot wrap.
        const bool past_bound = size > open_bound_ || open_bytes_ > open_bound_ - size;
        // With a bound of 100 and 70 bytes open, a file of 40 is refused, since 70 > 100 - 40.
        // With nothing open, even one of 400 passes.
        if (size > 0 && open_bytes_ > 0 && past_bound) return false;
        if (slot == nullptr) slot = &slots_[key];
        // Out of recent_, the block is beyond Trim's reach while handles use it. held_ stays as it
        // is, since the block never left memory.
        if (slot->kept) {
            recent_.erase(slot->place);
            slot->kept = false;
        }
        slot->size = size;
        open_bytes_ += size;
    }
    ++slot->opens;
    return true;
}

void BlockCache::Close(size_t key) {
    Dropped dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end() || it->second.opens == 0) return;
        Slot& slot = it->second;
        if (--slot.opens > 0) return;
        open_bytes_ -= slot.size;
        if (slot.fetching) return;  // a fetch in flight keeps it on arrival
        if (slot.block == nullptr)
            slots_.erase(it);
        else
            Keep(key, slot, &dropped);
    }
}

std::shared_ptr<const CachedBlock> BlockCache::Get(size_t key, int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[key];
    // After a failed fetch a waiter finds no block and fetches itself. The reference to the slot
    // outlasts the unlock below, as inserting into an unordered_map does not move its elements.
    fetched_.wait(lock, [&] { return !slot.fetching; });
    if (slot.block != nullptr) return slot.block;

    slot.fetching = true;
    lock.unlock();
    std::shared_ptr<const CachedBlock> block;
    try {
        block = fetch_(key, error);
    } catch (...) {
        // Memory short in the fetch: the slot is left as a failed fetch
        // leaves it, so that the next read fetches again, and the caller
        // answers this one.
        lock.lock();
        slot.fetching = false;
        fetched_.notify_all();
        throw;
    }
    Dropped dropped;
    lock.lock();
    slot.fetching = false;
    fetched_.notify_all();
    // A failed fetch leaves the slot to its handles (others may be waiting
    // on it); the last Close removes it.
    if (block == nullptr) return nullptr;
    slot.block = block;
    held_ += block->size;
    if (slot.opens == 0)
        Keep(key, slot, &dropped);  // every handle closed while it was fetched
    else
        Trim(&dropped);
    // Left to its destructor, the lock would outlive dropped, declared after it, and the blocks
    // would be freed under the mutex.
    lock.unlock();
    return block;
}

void BlockCache::Offer(size_t key, std::shared_ptr<const CachedBlock> block) {
    Dropped dropped;
    dropped.push_back(std::move(block));
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped.back() == nullptr || slots_.count(key) != 0) return;
    Slot& slot = slots_[key];
    slot.block = std::move(dropped.back());
    dropped.pop_back();
    held_ += slot.block->size;
    Keep(key, slot, &dropped);
}

std::shared_ptr<const CachedBlock> BlockCache::Peek(size_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : it->second.block;
}

// Trim may erase this very slot if its block does not fit, so callers must not touch it
// afterwards.
void BlockCache::Keep(size_t key, Slot& slot, Dropped* dropped) {
    recent_.push_front(key);
    slot.place = recent_.begin();
    slot.kept = true;
    Trim(dropped);
}

void BlockCache::Trim(Dropped* dropped) {
    // With capacity_ 100, held_ 130 and kept blocks of 20 and 30 at the back, both go: 110, then
    // 80. Once recent_ is empty, open blocks may leave held_ above capacity_.
    while (held_ > capacity_ && !recent_.empty()) {
        auto it = slots_.find(recent_.back());
        recent_.pop_back();
        held_ -= it->second.block->size;
        dropped->push_back(std::move(it->second.block));
        slots_.erase(it);
    }
}

size_t BlockCache::held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

size_t BlockCache::open_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_bytes_;
}

// False during a key's first fetch, though its slot exists.
bool BlockCache::holds(size_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    return it != slots_.end() && it->second.block != nullptr;
}

bool BlockCache::is_open(size_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    return it != slots_.end() && it->second.opens > 0;
}

}  // namespace velmoth_tool
