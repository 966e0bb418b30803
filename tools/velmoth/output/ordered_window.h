// Work made on several threads and used by one thread in a fixed order.
// Items numbered from 0 are made by any thread, in any order, and used by
// one thread, the user, strictly in their order. An item is claimed at most
// `width` items ahead of the one the user takes next, so a ring of `width`
// slots (SlotOf) holds whatever has been made. Every wait blocks on a
// condition variable: a maker while the window is full, the user while the
// item it needs is still being made elsewhere; nothing polls.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmoth_tool {

class OrderedWindow {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // `count` items, claimed at most `width` (at least 1) ahead of the
    // next one to use.
    OrderedWindow(size_t count, size_t width);
    OrderedWindow(const OrderedWindow&) = delete;
    OrderedWindow& operator=(const OrderedWindow&) = delete;

    size_t width() const { return width_; }
    // Where item `i` is kept in a ring of width() slots.
    size_t SlotOf(size_t i) const { return i % width_; }

    // For the makers: claims the next item and returns it, waiting while
    // the window is full; kNone once every item is claimed or the window
    // is closed.
    size_t Claim();
    // The maker of item `i` is done with it, made or not: its slot is the
    // user's from now on.
    void Made(size_t i);

    // For the user, `i` being the next item to use: true once item `i` is
    // made. Where it is not made yet and an item can be claimed at once
    // (`i` itself, or one after it within the window), false instead, with
    // that item claimed in `*claimed`: the user makes it, calls Made and
    // asks again. Otherwise waits until `i` is made.
    bool Await(size_t i, size_t* claimed);
    // The user is done with item `i`: its slot may be claimed again.
    void Used(size_t i);
    // No item is claimed any more: every Claim returns kNone.
    void Close();

private:
    const size_t count_;
    const size_t width_;
    std::mutex mutex_;
    std::condition_variable room_;       // makers wait here while the window is full
    std::condition_variable item_made_;  // the user waits here for its item
    size_t next_ = 0;                    // the next item to claim
    size_t in_use_ = 0;                  // the next item to use; those before it are used
    size_t awaited_ = kNone;             // the item the user waits for, while it waits
    size_t makers_waiting_ = 0;
    bool closed_ = false;
    std::vector<char> made_;  // by slot: whether its item is made
};

}  // namespace velmoth_tool
