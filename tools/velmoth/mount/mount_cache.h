// The blocks a mounted archive serves reads from: fetched on the first read
// of an open file, held while any handle to it is open, then kept among the
// recently used until the bound on memory pushes them out, least recently
// used first. A block in use is never dropped, so an entry larger than the
// bound is still served; it is then the only block held.
//
// The blocks of open files have a bound of their own, checked when a file
// is opened: entries may overlap, so a small archive could otherwise have
// each of its opened files hold most of its size. One file alone may pass
// it, so that any entry can be read.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmoth_tool {

// One fetched entry's bytes; whatever owns them is released with it.
struct CachedBlock {
    virtual ~CachedBlock() = default;
    const unsigned char* data = nullptr;
    size_t size = 0;
};

class BlockCache {
public:
    // Fetches the block of `key`; null with `error` (an errno value) set
    // when it cannot be had. Called without the cache's lock held, from any
    // thread.
    using Fetch = std::function<std::shared_ptr<const CachedBlock>(size_t key, int* error)>;

    // `capacity`: bytes of blocks held in all; `open_bound`: bytes of the
    // blocks of open files.
    BlockCache(size_t capacity, size_t open_bound, Fetch fetch)
        : capacity_(capacity), open_bound_(open_bound), fetch_(std::move(fetch)) {}

    // A handle to `key`, whose block has `size` bytes, is opened. False, and
    // nothing changes, when that would take the open files' bytes past the
    // bound while another file is open; a file already open costs nothing.
    bool Open(size_t key, size_t size);
    // A handle opened is closed.
    void Close(size_t key);

    // The block of an open `key`, fetched if it is not held. Concurrent
    // callers for one key wait for the one fetch.
    std::shared_ptr<const CachedBlock> Get(size_t key, int* error);

    // A block of `key` made elsewhere (a PNG made to learn its size), kept
    // as a closed file's block is, so that the first read takes it instead
    // of fetching it again; dropped when the cache has a slot for `key`.
    void Offer(size_t key, std::shared_ptr<const CachedBlock> block);
    // The block held for `key`, or null; nothing is fetched, nothing moves.
    std::shared_ptr<const CachedBlock> Peek(size_t key) const;

    // Bytes held in blocks, open or kept.
    size_t held_bytes() const;
    // Bytes of the open files' blocks, fetched or not yet.
    size_t open_bytes() const;
    bool holds(size_t key) const;
    bool is_open(size_t key) const;

private:
    struct Slot {
        int opens = 0;
        size_t size = 0;  // counted in `open_bytes_` while open
        bool fetching = false;
        std::shared_ptr<const CachedBlock> block;
        bool kept = false;  // closed and in `recent_`
        std::list<size_t>::iterator place;
    };
    // Drops kept blocks, oldest first, until the bound holds; they are freed
    // by the caller once the lock is let go.
    void Trim(std::vector<std::shared_ptr<const CachedBlock>>* dropped);
    void Keep(size_t key, Slot& slot, std::vector<std::shared_ptr<const CachedBlock>>* dropped);

    const size_t capacity_;
    const size_t open_bound_;
    const Fetch fetch_;
    mutable std::mutex mutex_;
    std::condition_variable fetched_;
    std::unordered_map<size_t, Slot> slots_;
    std::list<size_t> recent_;  // kept keys, most recently closed first
    size_t held_ = 0;
    size_t open_bytes_ = 0;
};

}  // namespace velmoth_tool
