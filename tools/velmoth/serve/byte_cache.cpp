/*
 * Keeps a bounded cache of shared byte strings and a count of the bytes held by work in flight,
 * each under its own mutex. In the cache, the map finds a key's bytes and the list orders keys by
 * use; both change together, and held_ is the sum of the sizes kept.
 */
#include "serve/byte_cache.h"

#include <vector>

namespace velmoth_tool {

Bytes ByteCache::Get(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find(key);
    if (found == slots_.end()) return nullptr;
    // splice moves the node without invalidating iterators, so the slot's `place` stays right.
    recent_.splice(recent_.begin(), recent_, found->second.place);
    return found->second.bytes;
}

bool ByteCache::Put(const Key& key, Bytes bytes) {
    if (!bytes || bytes->size() > capacity_) return false;
    // Freed once the lock is let go.
    std::vector<Bytes> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slots_.find(key);
    if (found != slots_.end()) {
        held_ -= found->second.bytes->size();
        dropped.push_back(found->second.bytes);
        found->second.bytes = bytes;
        recent_.splice(recent_.begin(), recent_, found->second.place);
    } else {
        recent_.push_front(key);
        slots_[key] = Slot{bytes, recent_.begin()};
    }
    held_ += bytes->size();
    // The newest key is at the front and fits the bound alone, so the loop ends before reaching
    // it. With a bound of 100, adding 50 to 30 and 40 drops only the older one.
    while (held_ > capacity_ && !recent_.empty()) {
        auto oldest = slots_.find(recent_.back());
        held_ -= oldest->second.bytes->size();
        dropped.push_back(oldest->second.bytes);
        slots_.erase(oldest);
        recent_.pop_back();
    }
    return true;
}

void ByteCache::DropArchive(uint32_t archive) {
    std::vector<Bytes> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = recent_.begin(); it != recent_.end();) {
        if (it->archive != archive) {
            ++it;
            continue;
        }
        auto slot = slots_.find(*it);
        held_ -= slot->second.bytes->size();
        dropped.push_back(slot->second.bytes);
        slots_.erase(slot);
        it = recent_.erase(it);
    }
}

size_t ByteCache::held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::shared_ptr<void> MemoryBudget::Take(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Testing `bytes` against the bound first keeps the subtraction from wrapping. With a
        // bound of 100 and 70 held, 30 more pass and 31 do not.
        if (holders_ > 0 && (bytes > bound_ || held_ > bound_ - bytes)) return nullptr;
        held_ += bytes;
        ++holders_;
    }
    // Not null, so that a hold tests true; nothing is freed but the count.
    return std::shared_ptr<void>(static_cast<void*>(this), [this, bytes](void*) { Give(bytes); });
}

void MemoryBudget::Give(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
    --holders_;
}

size_t MemoryBudget::held_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(held_);
}

}  // namespace velmoth_tool
