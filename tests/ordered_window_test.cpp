// Items made on several threads and used on one in their order, on both
// targets: every item reaches its user in order, whoever made it, and a
// thread asleep in a wait is woken when what it waits for comes, however
// that falls against its going to sleep. A wake-up lost there leaves the
// user waiting for an item that is made, or a maker waiting for room that
// is free, and the run hangs: a watchdog reports that as a failure and
// ends the waits instead of hanging the suite.
#include <stddef.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/ordered_window.h"

namespace velmoth_tool {
namespace {

// Far more than any step takes: no move for this long is a waiter asleep
// with what it waits for there.
constexpr auto kStuck = std::chrono::seconds(10);

// Waits until `done`; false once `moves` has not changed for kStuck.
bool MovesUntilDone(const std::atomic<size_t>& moves, const std::atomic<bool>& done) {
    size_t seen = moves.load();
    auto last_move = std::chrono::steady_clock::now();
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = moves.load();
        if (now != seen) {
            seen = now;
            last_move = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_move > kStuck) {
            return false;
        }
    }
    return true;
}

// Joins the threads of a run that ended; leaves those of one stuck asleep
// to sleep on, detached, holding what they use (shared), so that the
// failure is told and the suite goes on.
void JoinOrLeave(std::vector<std::thread>& threads, bool ended) {
    for (std::thread& thread : threads) {
        if (ended)
            thread.join();
        else
            thread.detach();
    }
}

// Three makers and the user on a narrow window, with items of every length:
// some long (the user then waits for them, asleep), runs of the user held
// (the makers then wait for room, asleep), most very short, so that makes,
// uses and claims fall on every moment of the others' waits. Each slot is
// written by the item's maker and read by the user without a lock of its
// own: only the window orders them.
TEST(OrderedWindowTest, EveryItemIsUsedInOrderAndNoWaiterSleepsThroughIt) {
#ifdef _WIN32
    constexpr size_t kCount = 20000;  // each wait costs far more under Wine
#else
    constexpr size_t kCount = 200000;
#endif
    constexpr size_t kMakers = 3;
    struct Run {
        OrderedWindow window{kCount, 8};
        std::vector<size_t> slots = std::vector<size_t>(window.width(), OrderedWindow::kNone);
        std::atomic<size_t> used{0};
        std::atomic<size_t> by_makers{0};
        std::atomic<size_t> out_of_order{0};
        std::atomic<bool> done{false};
        void Make(size_t i) {
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            slots[window.SlotOf(i)] = i;
            window.Made(i);
        }
    };
    auto run = std::make_shared<Run>();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < kMakers; ++k)
        threads.emplace_back([run] {
            for (size_t i; (i = run->window.Claim()) != OrderedWindow::kNone;) {
                run->Make(i);
                run->by_makers.fetch_add(1);
            }
        });
    threads.emplace_back([run] {
        for (size_t i = 0; i < kCount; ++i) {
            for (size_t claimed; !run->window.Await(i, &claimed);) run->Make(claimed);
            if (run->slots[run->window.SlotOf(i)] != i) run->out_of_order.fetch_add(1);
            run->slots[run->window.SlotOf(i)] = OrderedWindow::kNone;
            if (i % 1009 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            run->window.Used(i);
            run->used.store(i + 1);
        }
        run->window.Close();
        run->done.store(true);
    });
    const bool ended = MovesUntilDone(run->used, run->done);
    JoinOrLeave(threads, ended);
    ASSERT_TRUE(ended) << "item " << run->used.load() << " was in turn, and a waiter slept on";
    EXPECT_EQ(run->out_of_order.load(), 0u);
    EXPECT_GT(run->by_makers.load(), 0u);
}

// A maker that found the window full sleeps until the user has freed half
// of it, and Close wakes it for good.
TEST(OrderedWindowTest, AMakerWaitingForRoomIsWokenByTheUserAndByClose) {
    struct Run {
        OrderedWindow window{100, 4};
        std::atomic<size_t> claims{0};
        std::atomic<bool> done{false};
        std::vector<size_t> got;
    };
    auto run = std::make_shared<Run>();
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(run->window.Claim(), i);
        run->window.Made(i);
    }
    std::vector<std::thread> threads;
    threads.emplace_back([run] {
        for (int k = 0; k < 3; ++k) {  // the first and the third find the window full
            run->got.push_back(run->window.Claim());
            run->claims.fetch_add(1);
        }
        run->done.store(true);
    });
    // Asleep by then, mostly (otherwise it finds the room at once).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t claimed = OrderedWindow::kNone;
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(run->window.Await(i, &claimed));
        run->window.Used(i);
    }
    std::atomic<bool> two{false};
    std::thread until_two([&] {
        while (run->claims.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        two.store(true);
    });
    const bool woken = MovesUntilDone(run->claims, two);
    run->window.Close();
    until_two.join();
    const bool ended = MovesUntilDone(run->claims, run->done);
    JoinOrLeave(threads, ended);
    EXPECT_TRUE(woken) << "a maker slept on with half the window free";
    ASSERT_TRUE(ended) << "a maker slept on after Close";
    ASSERT_EQ(run->got.size(), 3u);
    if (woken) {
        EXPECT_EQ(run->got[0], 4u);
        EXPECT_EQ(run->got[1], 5u);
    }
    EXPECT_EQ(run->got[2], OrderedWindow::kNone);
}

}  // namespace
}  // namespace velmoth_tool
