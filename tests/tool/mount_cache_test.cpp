// The mount's block cache: a block is fetched once per stay in memory,
// held while open, and closed blocks are dropped oldest first to keep
// within the bound, never one that is open.
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount/mount_cache.h"
#include "owned_block.h"

namespace velmoth_tool {
namespace {

// Blocks of `sizes[key]` bytes filled with the key; counts fetches.
class CacheTest : public ::testing::Test {
protected:
    BlockCache Make(size_t capacity, size_t open_bound = SIZE_MAX) {
        return BlockCache(
            capacity, open_bound, [this](size_t key, int* error) -> std::shared_ptr<const CachedBlock> {
                ++fetches[key];
                if (key == kFailing) {
                    *error = EIO;
                    return nullptr;
                }
                return std::make_shared<OwnedBlock>(sizes[key], static_cast<unsigned char>(key));
            });
    }
    // Opens, reads and closes `key`, checking the bytes.
    void ReadOnce(BlockCache& cache, size_t key) {
        ASSERT_TRUE(cache.Open(key, sizes[key]));
        int error = 0;
        std::shared_ptr<const CachedBlock> block = cache.Get(key, &error);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(block->size, sizes[key]);
        for (size_t i = 0; i < block->size; ++i) ASSERT_EQ(block->data[i], key);
        cache.Close(key);
    }

    static constexpr size_t kFailing = 9;
    std::vector<size_t> sizes = {100, 100, 100, 250, 0, 0, 0, 0, 0, 1};
    std::atomic<int> fetches[10] = {};
};

TEST_F(CacheTest, ClosedBlocksStayWithinTheBoundLeastRecentlyUsedFirst) {
    BlockCache cache = Make(200);
    ReadOnce(cache, 0);
    ReadOnce(cache, 1);
    EXPECT_EQ(cache.held_bytes(), 200u);
    ReadOnce(cache, 0);  // kept: no second fetch, and now the most recent
    EXPECT_EQ(fetches[0], 1);
    ReadOnce(cache, 2);  // pushes out 1, the least recently used
    EXPECT_TRUE(cache.holds(0));
    EXPECT_FALSE(cache.holds(1));
    EXPECT_TRUE(cache.holds(2));
    EXPECT_EQ(cache.held_bytes(), 200u);
    ReadOnce(cache, 1);
    EXPECT_EQ(fetches[1], 2);
}

TEST_F(CacheTest, AnOpenBlockLargerThanTheBoundIsServedAndIsAllThatIsHeld) {
    BlockCache cache = Make(200);
    ReadOnce(cache, 0);
    ASSERT_TRUE(cache.Open(3, sizes[3]));
    int error = 0;
    std::shared_ptr<const CachedBlock> big = cache.Get(3, &error);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, 250u);
    EXPECT_FALSE(cache.holds(0));
    EXPECT_EQ(cache.held_bytes(), 250u);
    // Reads of an open block never fetch again, whatever the bound.
    EXPECT_EQ(cache.Get(3, &error), big);
    EXPECT_EQ(fetches[3], 1);
    cache.Close(3);
    EXPECT_EQ(cache.held_bytes(), 0u);
}

TEST_F(CacheTest, WithNoRoomABlockIsFreedWhenItsLastHandleCloses) {
    BlockCache cache = Make(0);
    ASSERT_TRUE(cache.Open(0, sizes[0]));
    ASSERT_TRUE(cache.Open(0, sizes[0]));
    int error = 0;
    ASSERT_NE(cache.Get(0, &error), nullptr);
    cache.Close(0);
    EXPECT_TRUE(cache.holds(0));  // one handle is still open
    cache.Close(0);
    EXPECT_FALSE(cache.holds(0));
    EXPECT_EQ(cache.held_bytes(), 0u);
}

TEST_F(CacheTest, AFailedFetchIsReportedAndTriedAgainOnTheNextRead) {
    BlockCache cache = Make(1000);
    ASSERT_TRUE(cache.Open(kFailing, sizes[kFailing]));
    int error = 0;
    EXPECT_EQ(cache.Get(kFailing, &error), nullptr);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(cache.Get(kFailing, &error), nullptr);
    EXPECT_EQ(fetches[kFailing], 2);
    cache.Close(kFailing);
    EXPECT_EQ(cache.held_bytes(), 0u);
}

// Memory short inside a fetch reaches the caller (the mount answers that
// read ENOMEM); the file is fetched again on its next read, not left
// waiting for a fetch that ended.
TEST_F(CacheTest, AFetchThatRunsOutOfMemoryIsTriedAgainOnTheNextRead) {
    int calls = 0;
    BlockCache cache(1000, SIZE_MAX, [&](size_t, int*) -> std::shared_ptr<const CachedBlock> {
        if (++calls == 1) throw std::bad_alloc();
        return std::make_shared<OwnedBlock>(10, 7);
    });
    ASSERT_TRUE(cache.Open(0, 10));
    int error = 0;
    EXPECT_THROW(cache.Get(0, &error), std::bad_alloc);
    std::shared_ptr<const CachedBlock> block = cache.Get(0, &error);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->data[9], 7);
    EXPECT_EQ(calls, 2);
    cache.Close(0);
    EXPECT_EQ(cache.held_bytes(), 10u);
}

TEST_F(CacheTest, ConcurrentReadersOfOneFileShareOneFetch) {
    BlockCache cache = Make(0);
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) ASSERT_TRUE(cache.Open(t % 2, sizes[t % 2]));
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                int error = 0;
                std::shared_ptr<const CachedBlock> block = cache.Get(t % 2, &error);
                if (block == nullptr || block->size != 100 || block->data[99] != t % 2) ++wrong;
            }
        });
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(fetches[0], 1);
    EXPECT_EQ(fetches[1], 1);
    for (int t = 0; t < 4; ++t) cache.Close(t % 2);
    EXPECT_EQ(cache.held_bytes(), 0u);
}

// A block made elsewhere (the PNG made for a file's size) is kept as a
// closed file's block, so that the file's first read takes it; it never
// takes the place of a block the cache has, and stays within the bound.
TEST_F(CacheTest, AnOfferedBlockIsKeptAndServedWithoutAFetch) {
    BlockCache cache = Make(250);
    auto offered = std::make_shared<OwnedBlock>(100, 0);
    cache.Offer(0, offered);
    EXPECT_EQ(cache.Peek(0), offered);
    EXPECT_EQ(cache.held_bytes(), 100u);
    ASSERT_TRUE(cache.Open(0, 100));
    int error = 0;
    EXPECT_EQ(cache.Get(0, &error), offered);
    EXPECT_EQ(fetches[0], 0);
    cache.Offer(0, std::make_shared<OwnedBlock>(100, 0));  // open and held: not replaced
    EXPECT_EQ(cache.Get(0, &error), offered);
    cache.Close(0);
    ASSERT_TRUE(cache.Open(1, 100));  // open, not fetched yet: its read fetches
    cache.Offer(1, std::make_shared<OwnedBlock>(100, 1));
    EXPECT_EQ(cache.Peek(1), nullptr);
    cache.Close(1);
    cache.Offer(3, std::make_shared<OwnedBlock>(250, 3));  // pushes out 0, kept before it
    EXPECT_EQ(cache.Peek(0), nullptr);
    EXPECT_EQ(cache.held_bytes(), 250u);
    ReadOnce(cache, 3);
    EXPECT_EQ(fetches[3], 0);
}

// A close while a file's first fetch is in flight leaves the slot to the
// fetch, which keeps the block on arrival (the kernel sends no release
// before reads end, but a read interrupted on the reader's side may).
// Erasing the slot would leave the fetch writing into freed memory, and the
// block would be fetched again; a failed fetch is tried again, as ever.
TEST(CacheCloseTest, AClosedFileKeepsTheBlockItsFetchBringsLater) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed fetch" : "fetch");
        std::mutex mutex;
        std::condition_variable changed;
        bool in_fetch = false, go_on = false;
        int fetches = 0;
        BlockCache cache(1000, SIZE_MAX, [&](size_t, int* error) -> std::shared_ptr<const CachedBlock> {
            std::unique_lock<std::mutex> lock(mutex);
            const bool first = ++fetches == 1;
            if (first) {
                in_fetch = true;
                changed.notify_all();
                changed.wait(lock, [&] { return go_on; });
            }
            if (first && fails) {
                *error = EIO;
                return nullptr;
            }
            return std::make_shared<OwnedBlock>(10, 7);
        });
        ASSERT_TRUE(cache.Open(0, 10));
        std::shared_ptr<const CachedBlock> first;
        std::thread reader([&] {
            int error = 0;
            first = cache.Get(0, &error);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return in_fetch; });
        }
        cache.Close(0);
        EXPECT_FALSE(cache.is_open(0));
        EXPECT_EQ(cache.open_bytes(), 0u);
        {
            std::lock_guard<std::mutex> lock(mutex);
            go_on = true;
        }
        changed.notify_all();
        reader.join();
        EXPECT_EQ(first == nullptr, fails);
        EXPECT_EQ(cache.holds(0), !fails);
        EXPECT_EQ(cache.held_bytes(), fails ? 0u : 10u);

        ASSERT_TRUE(cache.Open(0, 10));
        int error = 0;
        std::shared_ptr<const CachedBlock> again = cache.Get(0, &error);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->data[9], 7);
        if (!fails) {
            EXPECT_EQ(again, first);
        }
        EXPECT_EQ(fetches, fails ? 2 : 1);
        cache.Close(0);
        EXPECT_EQ(cache.held_bytes(), 10u);
    }
}

TEST_F(CacheTest, OpensPastTheBoundOnOpenFilesAreRefusedUnlessNothingElseIsOpen) {
    BlockCache cache = Make(1000, 200);
    ASSERT_TRUE(cache.Open(0, sizes[0]));
    ASSERT_TRUE(cache.Open(1, sizes[1]));  // 200: at the bound, not past it
    EXPECT_FALSE(cache.Open(2, sizes[2]));
    EXPECT_TRUE(cache.Open(0, sizes[0]));  // open already: costs nothing
    EXPECT_TRUE(cache.Open(4, sizes[4]));  // empty: holds nothing
    EXPECT_EQ(cache.open_bytes(), 200u);
    int error = 0;
    ASSERT_NE(cache.Get(1, &error), nullptr);
    cache.Close(1);  // kept, no longer open
    EXPECT_EQ(cache.open_bytes(), 200u - sizes[1]);
    EXPECT_TRUE(cache.Open(2, sizes[2]));
    EXPECT_FALSE(cache.Open(1, sizes[1]));  // kept, but opening it would hold it for an open file
    EXPECT_TRUE(cache.holds(1));
    EXPECT_EQ(fetches[2], 0);  // a refused or unread open fetches nothing
    for (size_t key : {0, 0, 2, 4}) cache.Close(key);
    EXPECT_EQ(cache.open_bytes(), 0u);

    // One file larger than the bound is served when it is the only one open.
    ASSERT_TRUE(cache.Open(3, sizes[3]));
    EXPECT_FALSE(cache.Open(9, sizes[9]));  // one byte more
    EXPECT_TRUE(cache.Open(4, sizes[4]));   // empty: adds nothing to what is open
    cache.Close(4);
    ASSERT_NE(cache.Get(3, &error), nullptr);
    cache.Close(3);
    EXPECT_TRUE(cache.Open(9, sizes[9]));
    cache.Close(9);
}

TEST_F(CacheTest, TheBoundHoldsUnderConcurrentOpensAndCloses) {
    BlockCache cache = Make(0, 250);
    std::atomic<bool> past{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t)
        openers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const size_t key = static_cast<size_t>((t + i) % 3);  // 100 bytes each
                if (!cache.Open(key, sizes[key])) continue;
                if (cache.open_bytes() > 250) past = true;
                int error = 0;
                if (cache.Get(key, &error) == nullptr) past = true;
                cache.Close(key);
            }
        });
    for (std::thread& t : openers) t.join();
    EXPECT_FALSE(past);
    EXPECT_EQ(cache.open_bytes(), 0u);
    EXPECT_EQ(cache.held_bytes(), 0u);
}

}  // namespace
}  // namespace velmoth_tool
