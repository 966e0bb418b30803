// What serve keeps and what it holds in flight. The cache keeps made
// thumbnails and PNGs, least recently used dropped first, within its bound;
// the budget counts the bytes that requests being answered hold (the
// entries' blocks and what is made of them), as the mount's --open-memory
// counts open files: a request that would pass it is refused, unless no
// other holds any, so that every entry can be served once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmoth_tool {

using Bytes = std::shared_ptr<const std::string>;

class ByteCache {
public:
    // What is kept: archive `archive`'s entry `index`, made as `kind`.
    struct Key {
        uint32_t archive = 0;
        uint32_t index = 0;
        uint32_t kind = 0;
        bool operator==(const Key& o) const {
            return archive == o.archive && index == o.index && kind == o.kind;
        }
    };

    explicit ByteCache(size_t capacity) : capacity_(capacity) {}

    // The bytes kept for `key`, now the most recently used; null if none.
    Bytes Get(const Key& key);
    // Keeps `bytes` for `key`, dropping the least recently used past the
    // bound; bytes larger than the bound are not kept (false).
    bool Put(const Key& key, Bytes bytes);
    // Drops everything of `archive` (it changed).
    void DropArchive(uint32_t archive);
    size_t held_bytes() const;

private:
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return (static_cast<size_t>(k.archive) * 0x9E3779B1u) ^ (static_cast<size_t>(k.index) << 2) ^
                   k.kind;
        }
    };
    struct Slot {
        Bytes bytes;
        std::list<Key>::iterator place;
    };
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Slot, KeyHash> slots_;
    std::list<Key> recent_;  // most recently used first
    size_t held_ = 0;
};

class MemoryBudget {
public:
    explicit MemoryBudget(size_t bound) : bound_(bound) {}

    // A hold of `bytes`, given back when the last copy of it goes; null
    // when they would pass the bound while another request holds bytes.
    std::shared_ptr<void> Take(uint64_t bytes);
    size_t held_bytes() const;

private:
    void Give(uint64_t bytes);

    const size_t bound_;
    mutable std::mutex mutex_;
    uint64_t held_ = 0;
    size_t holders_ = 0;
};

}  // namespace velmoth_tool
