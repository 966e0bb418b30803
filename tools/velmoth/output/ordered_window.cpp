#include "output/ordered_window.h"

#include <algorithm>

namespace velmoth_tool {

OrderedWindow::OrderedWindow(size_t count, size_t width)
    : count_(count), width_(std::max<size_t>(1, width)), made_(width_, 0) {}

size_t OrderedWindow::Claim() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_ && next_ < count_ && next_ >= in_use_ + width_) {
        ++makers_waiting_;
        room_.wait(lock);
        --makers_waiting_;
    }
    if (closed_ || next_ >= count_) return kNone;
    return next_++;
}

void OrderedWindow::Made(size_t i) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        made_[SlotOf(i)] = 1;
        wake = awaited_ == i;
    }
    if (wake) item_made_.notify_one();
}

bool OrderedWindow::Await(size_t i, size_t* claimed) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Items before `i` are used, so its slot holds `i` once it is claimed.
    if (i < next_ && made_[SlotOf(i)]) return true;
    if (next_ < count_ && next_ < in_use_ + width_) {
        *claimed = next_++;
        return false;
    }
    // Every item of the window is claimed, `i` among them, and the window
    // moves only when the user uses `i`: its maker is at work on it.
    awaited_ = i;
    while (!made_[SlotOf(i)]) item_made_.wait(lock);
    awaited_ = kNone;
    return true;
}

void OrderedWindow::Used(size_t i) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        made_[SlotOf(i)] = 0;
        in_use_ = i + 1;
        // Makers are woken once half the window is free, not for each
        // slot: each then claims several items for one wake-up.
        const size_t room = in_use_ + width_ - next_;
        wake = makers_waiting_ > 0 && room >= std::max<size_t>(1, width_ / 2);
    }
    if (wake) room_.notify_all();
}

void OrderedWindow::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

}  // namespace velmoth_tool
