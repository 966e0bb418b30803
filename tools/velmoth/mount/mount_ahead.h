// Pages ahead of the reader: once a listing of the folder has gone out, one
// thread of its own fetches the small files of that listing in order and
// hands their bytes to the kernel's page cache, so that a program reading
// the files one after the other finds them there and its reads cost no
// round trip to the mount. The bytes become the kernel's (evictable), not
// the process's: one block is held at a time, while it is stored.
//
// It goes ahead of the reader only: at most `files_ahead` files and
// `bytes_ahead` bytes past the furthest file opened, so a listing that no
// one follows with reads costs one window of fetches and no more. Nothing
// is stored once the archive is known to have changed, and what was stored
// is then given back, so that reads go to the mount (which fails them).
//
// A larger file's block is fetched by its first read, as before; the rest
// of it is then stored in pieces by a few threads of their own, at most
// `large_ahead` bytes past the furthest read that reached the mount, while
// the file is open: the reader's next miss asks for more. Its pages then
// fill at the speed of several copies instead of the kernel's read-ahead,
// one request at a time.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mount/mount_cache.h"

namespace velmoth_tool {

class PagesAhead {
public:
    struct Work {
        // The bytes of file `file`, or null when they cannot be had now.
        std::function<std::shared_ptr<const CachedBlock>(size_t file)> fetch;
        // Puts `size` bytes at `offset` of `file` into the kernel's cache;
        // false if it did not take them.
        std::function<bool(size_t file, size_t offset, const unsigned char* data, size_t size)> store;
        // Drops what the kernel holds of `file`.
        std::function<void(size_t file)> drop;
        // Whether the archive is known to have changed.
        std::function<bool()> changed;
        // Whether `file` has a handle open.
        std::function<bool(size_t file)> is_open;
        // For a file listed with kSizeLater: its bytes if they are known now,
        // else 0 (not stored). Called with the lock held: it must not wait.
        std::function<size_t(size_t file)> size_now;
    };
    // The size of a file known only once it has been listed (a PNG made
    // when its size is first asked for).
    static constexpr size_t kSizeLater = static_cast<size_t>(-1);

    struct Bounds {
        size_t files_ahead;    // small files past the furthest opened
        size_t bytes_ahead;    // their bytes
        size_t large_ahead;    // bytes of a larger file past its furthest read
        size_t large_piece;    // bytes stored at once
        size_t large_threads;  // threads storing larger files
    };

    // `sizes[file]`: the bytes of each file in listing order, 0 for one
    // not to be stored (empty, or too large to be worth it), or kSizeLater.
    PagesAhead(std::vector<size_t> sizes, Work work, Bounds bounds);
    ~PagesAhead();  // stops the threads

    void Start();
    void Stop();

    // Files [0, end) have been listed. Never waits for the thread.
    void Listed(size_t end);
    // File `file` is opened. Never waits for the thread.
    void Opened(size_t file);
    // A read of `file` that reached the mount ended at `end`, with the
    // file's whole `block` at hand: what follows is stored ahead of the
    // reader. Never waits for the threads.
    void Read(size_t file, std::shared_ptr<const CachedBlock> block, size_t end);
    // The last handle of `file` is closed: nothing more of it is stored,
    // and its block is let go.
    void Closed(size_t file);
    // The archive changed: nothing more is stored, what was is dropped.
    void Changed();

    // Files stored so far (for tests).
    size_t stored() const;
    // Waits until the thread has nothing it may do now (for tests).
    void WaitIdle();

private:
    void Run();
    void RunLarge();
    // A larger file read through the mount, whose next pieces are stored
    // ahead of its reads.
    struct LargeFileAhead {
        size_t file;
        std::shared_ptr<const CachedBlock> block;
        size_t next;   // the next byte to store
        size_t limit;  // stored up to here for now
    };
    // With the lock held: the first larger file with a piece to store, or null.
    LargeFileAhead* LargeFileToStore();
    // With the lock held:
    size_t FilesAhead() const;  // files considered past the furthest opened
    bool WindowFull() const;
    bool WindowHalfFree() const;
    bool MayStore() const;

    std::vector<size_t> sizes_;  // a stored file's, known, under the lock
    const Work work_;
    const Bounds bounds_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<bool> stored_;        // small files stored whole
    std::vector<bool> large_stored_;  // files with pieces stored after a read
    size_t stored_count_ = 0;
    size_t listed_ = 0;            // files listed
    size_t next_ = 0;              // the next file to consider (at most one behind opened_end_)
    size_t opened_end_ = 0;        // one past the furthest file opened
    size_t ahead_bytes_ = 0;       // bytes stored at or past opened_end_
    bool busy_ = false;            // a file is being fetched or stored
    bool refill_at_half_ = false;  // the window was full: wait for half of it
    bool changed_ = false;
    bool dropped_ = false;  // what was stored has been dropped
    bool stop_ = false;
    std::thread thread_;
    std::vector<LargeFileAhead> large_files_;
    size_t large_running_ = 0;  // threads storing larger files
    size_t large_busy_ = 0;     // pieces being stored
    std::condition_variable large_wake_;
    std::vector<std::thread> large_threads_;
};

}  // namespace velmoth_tool
