#include "mount/mount_ahead.h"

#include <new>

namespace velmoth_tool {

PagesAhead::PagesAhead(std::vector<size_t> sizes, Work work, size_t files_ahead, size_t bytes_ahead)
    : sizes_(std::move(sizes)),
      work_(std::move(work)),
      files_ahead_(files_ahead),
      bytes_ahead_(bytes_ahead),
      stored_(sizes_.size(), false) {}

PagesAhead::~PagesAhead() { Stop(); }

void PagesAhead::Start() {
    thread_ = std::thread([this] { Run(); });
}

void PagesAhead::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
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

void PagesAhead::Changed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_ = true;
    }
    wake_.notify_all();
}

size_t PagesAhead::stored() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_count_;
}

size_t PagesAhead::FilesAhead() const { return next_ > opened_end_ ? next_ - opened_end_ : 0; }

bool PagesAhead::WindowFull() const { return FilesAhead() >= files_ahead_ || ahead_bytes_ >= bytes_ahead_; }

bool PagesAhead::WindowHalfFree() const {
    return FilesAhead() <= files_ahead_ / 2 && ahead_bytes_ <= bytes_ahead_ / 2;
}

// A full window is filled again once half of it is free, not for every
// open: a wake costs the opener more than the one file it would store.
bool PagesAhead::MayStore() const {
    return !changed_ && next_ < listed_ && !WindowFull() && (!refill_at_half_ || WindowHalfFree());
}

void PagesAhead::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return stop_ || (!busy_ && !MayStore() && (!changed_ || dropped_)); });
}

void PagesAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (changed_ && !dropped_) {
            dropped_ = true;
            std::vector<size_t> given;
            for (size_t i = 0; i < stored_.size(); ++i)
                if (stored_[i]) given.push_back(i);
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
        if (sizes_[file] == 0 || stored_[file]) continue;
        busy_ = true;
        lock.unlock();
        bool stored = false;
        try {
            std::shared_ptr<const CachedBlock> block = work_.fetch(file);
            // A change noticed after the store is handled as one noticed
            // before it: whoever noticed it calls Changed(), and what is
            // marked stored below is dropped then.
            stored = block != nullptr && block->size == sizes_[file] && !work_.changed() &&
                     work_.store(file, block->data, block->size);
        } catch (const std::bad_alloc&) {
            // Memory short: the file is left to be read through the mount.
        }
        lock.lock();
        busy_ = false;
        if (!stored) continue;
        stored_[file] = true;
        ++stored_count_;
        if (file >= opened_end_) ahead_bytes_ += sizes_[file];
    }
    idle_.notify_all();
}

}  // namespace velmoth_tool
