// Steps taken in turn on several threads, on both targets: a thread that
// sleeps while it waits for its step is woken when the step comes, however
// the pass falls against its going back to sleep. A wake-up lost there
// leaves the step in turn with nobody taking it, and the run hangs: a
// watchdog reports that as a failure instead of hanging the suite.
#include <stddef.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/in_turn.h"

namespace velmoth_tool {
namespace {

// Rounds of one step held a while, so that every other thread falls
// asleep waiting, then one step on each of those threads, each passed at
// once. Every pass wakes all sleepers, and each that finds it is not yet
// its turn goes back to sleep: the next pass falls while they do, the
// moment between a sleeper's look at the turn and its sleep included.
TEST(TurnsTest, NoWaiterSleepsThroughItsTurn) {
    constexpr size_t kSleepers = 16;
    constexpr size_t kRound = kSleepers + 1;
#ifdef _WIN32
    // Each round costs several times as much under Wine, where a lost
    // wake-up shows within the first rounds.
    constexpr size_t kRounds = 200;
#else
    constexpr size_t kRounds = 1000;
#endif
    constexpr size_t kSteps = kRound * kRounds;
    // Far more than any step takes: a run that moves no step for this long
    // has a waiter asleep in its turn.
    constexpr auto kStuck = std::chrono::seconds(10);

    Turns turns;
    std::atomic<size_t> taken{0};  // steps taken so far, by all threads
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kRound; ++k)
        threads.emplace_back([&, k] {
            for (size_t i = k; i < kSteps; i += kRound) {
                if (turns.Wait(i, false) != Turns::Waited::kMine) return;
                if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                taken.fetch_add(1);
                turns.Pass(i);
            }
        });

    size_t seen = 0;
    auto last_move = std::chrono::steady_clock::now();
    while (taken.load() < kSteps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = taken.load();
        if (now != seen) {
            seen = now;
            last_move = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_move > kStuck) {
            break;
        }
    }
    const size_t stuck_at = turns.turn();
    const bool finished = taken.load() == kSteps;
    turns.Stop();  // wakes a waiter that slept through its turn, so that all end
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(finished) << "step " << stuck_at << " was in turn, and its waiter slept on";
}

}  // namespace
}  // namespace velmoth_tool
