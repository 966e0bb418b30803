#include "mount/mount_ahead.h"

#include <algorithm>
#include <new>

namespace velmoth_tool {

PagesAhead::PagesAhead(std::vector<size_t> sizes, Work work, Bounds bounds)
    : sizes_(std::move(sizes)),
      work_(std::move(work)),
      bounds_(bounds),
      stored_(sizes_.size(), false),
      large_stored_(sizes_.size(), false) {}

PagesAhead::~PagesAhead() { Stop(); }

// A thread that cannot be made (the process at its limit) stores nothing:
// without the first, nothing is stored ahead at all (it is the one that
// gives back what was stored once the archive changes); without some of
// the others, fewer store larger files. Every read is served all the same.
void PagesAhead::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        return;
    }
    for (size_t i = 0; i < bounds_.large_threads; ++i) {
        try {
            large_threads_.emplace_back([this] { RunLarge(); });
        } catch (...) {
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    large_running_ = large_threads_.size();
}

void PagesAhead::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    large_wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : large_threads_) t.join();
    large_threads_.clear();
    large_files_.clear();
}

void PagesAhead::Listed(size_t end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (end > sizes_.size()) end = sizes_.size();
        if (end <= listed_) return;
        listed_ = end;
        if (!MayStore()) return;
    }
    wake_.notify_all();
}

void PagesAhead::Opened(size_t file) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file >= sizes_.size() || file < opened_end_) return;
        // With opened_end_ at 3, opening file 5 takes the stored sizes among files 3, 4 and 5 out
        // of the window and moves its start to 6.
        for (size_t i = opened_end_; i <= file; ++i)
            if (stored_[i]) ahead_bytes_ -= sizes_[i];
        opened_end_ = file + 1;
        // What the reader has passed is no longer worth storing; the file
        // it opens may still be, if it is read again.
        if (next_ < file) next_ = file;
        if (!MayStore()) return;
    }
    wake_.notify_all();
}

void PagesAhead::Read(size_t file, std::shared_ptr<const CachedBlock> block, size_t end) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (changed_ || stop_ || large_running_ == 0 || file >= sizes_.size() || end >= block->size) return;
        const size_t limit = std::min(block->size, end + bounds_.large_ahead);
        LargeFileAhead* large = nullptr;
        for (LargeFileAhead& held : large_files_)
            if (held.file == file) large = &held;
        if (large == nullptr) {
            large_files_.push_back(LargeFileAhead{file, std::move(block), end, limit});
        } else {
            // A read past what was stored: the reader is there now.
            large->next = std::max(large->next, end);
            large->limit = std::max(large->limit, limit);
            if (large->next >= large->limit) return;
        }
    }
    large_wake_.notify_all();
}

void PagesAhead::Closed(size_t file) {
    std::shared_ptr<const CachedBlock> let_go;  // freed once the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < large_files_.size(); ++i)
        if (large_files_[i].file == file) {
            let_go = std::move(large_files_[i].block);
            large_files_.erase(large_files_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
}

void PagesAhead::Changed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_ = true;
    }
    wake_.notify_all();
    large_wake_.notify_all();
}

PagesAhead::LargeFileAhead* PagesAhead::LargeFileToStore() {
    for (LargeFileAhead& large : large_files_)
        if (large.next < large.limit) return &large;
    return nullptr;
}

void PagesAhead::RunLarge() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        LargeFileAhead* large = changed_ ? nullptr : LargeFileToStore();
        if (large == nullptr) {
            if (changed_) large_files_.clear();
            idle_.notify_all();
            large_wake_.wait(lock);
            continue;
        }
        const size_t file = large->file;
        const size_t at = large->next;
        const size_t size = std::min(bounds_.large_piece, large->limit - at);
        std::shared_ptr<const CachedBlock> block = large->block;
        large->next += size;
        if (large->next >= block->size)
            large_files_.erase(large_files_.begin() + (large - large_files_.data()));
        large_stored_[file] = true;  // dropped with the others if the archive changes
        ++large_busy_;
        lock.unlock();
        bool stored = false;
        try {
            stored = !work_.changed() && work_.is_open(file) && work_.store(file, at, block->data + at, size);
        } catch (const std::bad_alloc&) {}
        block.reset();
        lock.lock();
        --large_busy_;
        if (stored) continue;
        // Closed, refused or changed: nothing more of this file for now.
        for (size_t i = 0; i < large_files_.size(); ++i)
            if (large_files_[i].file == file) {
                large_files_.erase(large_files_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
}

size_t PagesAhead::stored() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_count_;
}

// Opened can leave next_ one behind opened_end_, where a plain subtraction would wrap.
size_t PagesAhead::FilesAhead() const { return next_ > opened_end_ ? next_ - opened_end_ : 0; }

// Tested before a file is taken, so the last one may overshoot: with bytes_ahead at 100 and 90
// stored, a file of 30 still goes in.
bool PagesAhead::WindowFull() const {
    return FilesAhead() >= bounds_.files_ahead || ahead_bytes_ >= bounds_.bytes_ahead;
}

bool PagesAhead::WindowHalfFree() const {
    return FilesAhead() <= bounds_.files_ahead / 2 && ahead_bytes_ <= bounds_.bytes_ahead / 2;
}

// A full window is filled again once half of it is free, not for every
// open: a wake costs the opener more than the one file it would store.
bool PagesAhead::MayStore() const {
    return !changed_ && next_ < listed_ && !WindowFull() && (!refill_at_half_ || WindowHalfFree());
}

void PagesAhead::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] {
        return stop_ || (!busy_ && !MayStore() && (!changed_ || dropped_) && large_busy_ == 0 &&
                         (changed_ || LargeFileToStore() == nullptr));
    });
}

void PagesAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (changed_ && !dropped_) {
            dropped_ = true;
            std::vector<size_t> given;
            for (size_t i = 0; i < stored_.size(); ++i)
                if (stored_[i] || large_stored_[i]) given.push_back(i);
            busy_ = true;
            lock.unlock();
            for (size_t file : given) work_.drop(file);
            lock.lock();
            busy_ = false;
            continue;
        }
        if (refill_at_half_ && WindowHalfFree()) refill_at_half_ = false;
        if (!MayStore()) {
            if (WindowFull()) refill_at_half_ = true;
            idle_.notify_all();
            wake_.wait(lock);
            continue;
        }
        const size_t file = next_++;
        const size_t size = sizes_[file] == kSizeLater ? work_.size_now(file) : sizes_[file];
        if (size == 0 || stored_[file]) continue;
        busy_ = true;
        lock.unlock();
        bool stored = false;
        try {
            std::shared_ptr<const CachedBlock> block = work_.fetch(file);
            // A change noticed after the store is handled as one noticed
            // before it: whoever noticed it calls Changed(), and what is
            // marked stored below is dropped then.
            stored = block != nullptr && block->size == size && !work_.changed() &&
                     work_.store(file, 0, block->data, block->size);
        } catch (const std::bad_alloc&) {
            // Memory short: the file is left to be read through the mount.
        }
        lock.lock();
        busy_ = false;
        if (!stored) continue;
        stored_[file] = true;
        sizes_[file] = size;
        ++stored_count_;
        if (file >= opened_end_) ahead_bytes_ += size;
    }
    idle_.notify_all();
}

}  // namespace velmoth_tool
