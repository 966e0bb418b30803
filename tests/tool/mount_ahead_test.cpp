// The mount's pages ahead of the reader: what is stored, in which order,
// how far ahead of the opens, and what is given back when the archive
// changes. The kernel is replaced by a record of the calls.
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "mount/mount_ahead.h"
#include "owned_block.h"

namespace velmoth_tool {
namespace {

// Files whose bytes are their number; the kernel's side recorded.
class AheadTest : public ::testing::Test {
protected:
    std::unique_ptr<PagesAhead> Make(std::vector<size_t> sizes, size_t files, size_t bytes) {
        PagesAhead::Work work;
        work.fetch = [this](size_t file) -> std::shared_ptr<const CachedBlock> {
            std::lock_guard<std::mutex> lock(mutex);
            if (file == fetch_fails) return nullptr;
            if (file == fetch_throws) throw std::bad_alloc();
            return std::make_shared<OwnedBlock>(size_of[file], static_cast<unsigned char>(file));
        };
        work.store = [this](size_t file, const unsigned char* data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(size, size_of[file]);
            for (size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], file);
            stores.push_back(file);
            return file != store_refused;
        };
        work.drop = [this](size_t file) {
            std::lock_guard<std::mutex> lock(mutex);
            drops.insert(file);
        };
        work.changed = [this] { return changed.load(); };
        size_of = sizes;
        auto ahead = std::make_unique<PagesAhead>(std::move(sizes), std::move(work), files, bytes);
        ahead->Start();
        return ahead;
    }
    std::vector<size_t> Stores() {
        std::lock_guard<std::mutex> lock(mutex);
        return stores;
    }
    std::set<size_t> Drops() {
        std::lock_guard<std::mutex> lock(mutex);
        return drops;
    }

    std::mutex mutex;
    std::vector<size_t> size_of;
    std::vector<size_t> stores;
    std::set<size_t> drops;
    std::atomic<bool> changed{false};
    size_t fetch_fails = SIZE_MAX, fetch_throws = SIZE_MAX, store_refused = SIZE_MAX;
};

TEST_F(AheadTest, StoresInListingOrderOnlyAWindowAheadOfTheOpens) {
    // File 2 is not to be stored (empty or large); file 9 is not listed yet.
    auto ahead = Make({10, 10, 0, 10, 10, 10, 10, 10, 10, 10}, 3, SIZE_MAX);
    ahead->Listed(9);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1}));  // a listing alone: one window
    ahead->Opened(0);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1}));  // filled again at half, not per open
    ahead->Opened(1);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1, 3, 4}));
    // The reader jumps: what it passed is not stored, what it opens is.
    ahead->Opened(6);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1, 3, 4, 6, 7, 8}));
    ahead->Listed(10);  // the rest of the listing, within the window
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(ahead->stored(), 8u);
    EXPECT_EQ(Drops(), std::set<size_t>{});
}

TEST_F(AheadTest, BytesAheadAreBoundedAndFilesThatFailAreLeftToTheMount) {
    fetch_fails = 1;
    fetch_throws = 2;
    store_refused = 3;
    auto ahead = Make({100, 100, 100, 100, 100, 100, 100, 100}, 100, 250);
    ahead->Listed(8);
    ahead->WaitIdle();
    // 1 and 2 are not fetched, 3 is not taken: none counts against the bytes.
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 3, 4, 5}));
    EXPECT_EQ(ahead->stored(), 3u);
    ahead->Opened(4);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 3, 4, 5, 6, 7}));
}

TEST_F(AheadTest, AChangedArchiveGetsWhatWasStoredDroppedAndNothingMore) {
    store_refused = 1;
    auto ahead = Make({10, 10, 10, 10, 10, 10}, 2, SIZE_MAX);
    ahead->Listed(6);
    ahead->WaitIdle();
    ASSERT_EQ(Stores(), (std::vector<size_t>{0, 1}));
    changed = true;
    ahead->Changed();
    ahead->WaitIdle();
    EXPECT_EQ(Drops(), std::set<size_t>{0});  // 1 was not taken
    ahead->Opened(3);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1}));
}

}  // namespace
}  // namespace velmoth_tool
