// Work on several threads whose outcomes are told in one order: each step
// is numbered, and the step whose turn it is runs alone, so that what it
// decides and tells is what one thread doing the steps in order would.
#pragma once

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velmoth_tool {

class Turns {
public:
    // Why a wait ended.
    enum class Waited {
        kMine,      // the turn is the step waited for
        kForMain,   // (the main thread only) the step now in turn was handed to it
        kStopped,   // no more steps are taken
    };

    // Blocks until step `i` is in turn or until Stop(). With `main`, also
    // returns when the step in turn was handed to the main thread (take it
    // with turn(), then Pass it).
    Waited Wait(size_t i, bool main);
    // The step in turn: only its holder calls Pass or HandToMain.
    size_t turn() const { return turn_.load(std::memory_order_acquire); }
    // Ends step `i`'s turn.
    void Pass(size_t i);
    // Leaves step `i` to the main thread, which passes it when done.
    void HandToMain(size_t i);
    // No step after the one in turn is taken; every waiter returns kStopped.
    void Stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

private:
    void WakeSleepers();

    std::atomic<size_t> turn_{0};
    std::atomic<size_t> for_main_{static_cast<size_t>(-1)};
    std::atomic<bool> stopped_{false};
    std::atomic<int> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace velmoth_tool
