#include "output/in_turn.h"

#include <chrono>
#include <thread>

namespace velmoth_tool {

namespace {

// A turn passes every few microseconds while files are made, and a thread
// put to sleep takes longer than that to wake: a waiter looks for up to
// this long before it sleeps (one that sleeps delays every later turn).
constexpr auto kLookingTime = std::chrono::microseconds(500);
// Looks that only pause the core; after them each look first gives the
// core away, to the thread whose turn it is if that one waits for a core
// (more threads than cores, or other programs running).
constexpr int kPausingLooks = 64;

void Breathe(int look) {
    if (look > kPausingLooks) {
        std::this_thread::yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

Turns::Waited Turns::Wait(size_t i, bool main) {
    // Sequentially consistent loads: see WakeSleepers.
    auto ended = [&]() -> bool {
        const size_t now = turn_.load();
        return now == i || stopped_.load() || (main && for_main_.load() == now);
    };
    auto why = [&] {
        if (stopped_.load(std::memory_order_acquire)) return Waited::kStopped;
        return turn_.load(std::memory_order_acquire) == i ? Waited::kMine : Waited::kForMain;
    };
    const auto until = std::chrono::steady_clock::now() + kLookingTime;
    for (int look = 1;; ++look) {
        if (ended()) return why();
        if (look % 16 == 0 && std::chrono::steady_clock::now() > until) break;
        Breathe(look);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!ended()) changed_.wait(lock);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return why();
}

void Turns::WakeSleepers() {
    // A sleeper counts itself before it looks at the turn, and the turn is
    // stored before the count is read: one of the two sees the other.
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

void Turns::Pass(size_t i) {
    turn_.store(i + 1, std::memory_order_seq_cst);
    WakeSleepers();
}

void Turns::HandToMain(size_t i) {
    for_main_.store(i, std::memory_order_seq_cst);
    WakeSleepers();
}

void Turns::Stop() {
    stopped_.store(true, std::memory_order_seq_cst);
    WakeSleepers();
}

}  // namespace velmoth_tool
