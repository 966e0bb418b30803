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
    std::unique_ptr<PagesAhead> Make(std::vector<size_t> sizes, size_t files, size_t bytes,
                                     size_t large = 10) {
        PagesAhead::Work work;
        work.fetch = [this](size_t file) -> std::shared_ptr<const CachedBlock> {
            std::lock_guard<std::mutex> lock(mutex);
            if (file == fetch_fails) return nullptr;
            if (file == fetch_throws) throw std::bad_alloc();
            return std::make_shared<OwnedBlock>(size_of[file], static_cast<unsigned char>(file));
        };
        work.store = [this](size_t file, size_t offset, const unsigned char* data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex);
            if (size_of[file] == 0) {  // a piece of a larger file's block
                for (size_t i = 0; i < size; ++i) EXPECT_EQ(data[i], Patterned(offset + i));
                pieces.insert({file, offset, size});
                return true;
            }
            EXPECT_EQ(offset, 0u);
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
        work.is_open = [this](size_t file) {
            std::lock_guard<std::mutex> lock(mutex);
            return open.count(file) != 0;
        };
        size_of = sizes;
        const PagesAhead::Bounds bounds = {files, bytes, large, 4, 2};
        auto ahead = std::make_unique<PagesAhead>(std::move(sizes), std::move(work), bounds);
        ahead->Start();
        return ahead;
    }
    std::vector<size_t> Stores() {
        std::lock_guard<std::mutex> lock(mutex);
        return stores;
    }
    static unsigned char Patterned(size_t at) { return static_cast<unsigned char>(at % 251); }
    static std::shared_ptr<const CachedBlock> PatternedBlock(size_t size) {
        auto block = std::make_shared<OwnedBlock>(size, 0);
        for (size_t i = 0; i < size; ++i) block->bytes[i] = Patterned(i);
        return block;
    }
    std::set<std::vector<size_t>> Pieces() {
        std::lock_guard<std::mutex> lock(mutex);
        return pieces;
    }
    std::set<size_t> Drops() {
        std::lock_guard<std::mutex> lock(mutex);
        return drops;
    }

    std::mutex mutex;
    std::vector<size_t> size_of;
    std::vector<size_t> stores;
    std::set<size_t> drops;
    std::set<std::vector<size_t>> pieces;  // {file, offset, size}
    std::set<size_t> open;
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
    open = {6};
    auto ahead = Make({10, 10, 10, 10, 10, 10, 0}, 2, SIZE_MAX);
    ahead->Listed(6);
    ahead->Read(6, PatternedBlock(20), 4);  // a larger file: pieces of it
    ahead->WaitIdle();
    ASSERT_EQ(Stores(), (std::vector<size_t>{0, 1}));
    ASSERT_EQ(Pieces().size(), 3u);
    changed = true;
    ahead->Changed();
    ahead->WaitIdle();
    EXPECT_EQ(Drops(), (std::set<size_t>{0, 6}));  // 1 was not taken
    ahead->Opened(3);
    ahead->Read(6, PatternedBlock(20), 14);
    ahead->WaitIdle();
    EXPECT_EQ(Stores(), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(Pieces().size(), 3u);
}

TEST_F(AheadTest, ALargerFileIsStoredInPiecesAheadOfItsReadsWhileOpen) {
    open = {0};
    auto ahead = Make({0, 0}, 1, 1, /*large=*/10);
    std::shared_ptr<const CachedBlock> block = PatternedBlock(30);
    ahead->Read(0, block, 6);
    ahead->WaitIdle();
    // 10 bytes past the read, in pieces of 4, each its own bytes.
    using Pieces = std::set<std::vector<size_t>>;
    EXPECT_EQ(this->Pieces(), (Pieces{{0, 6, 4}, {0, 10, 4}, {0, 14, 2}}));
    // A read reaches the mount further on: the reader is there.
    ahead->Read(0, block, 20);
    ahead->WaitIdle();
    EXPECT_EQ(this->Pieces(),
              (Pieces{{0, 6, 4}, {0, 10, 4}, {0, 14, 2}, {0, 20, 4}, {0, 24, 4}, {0, 28, 2}}));
    EXPECT_EQ(block.use_count(), 1);  // all stored: the block is let go
    // A file closed gets nothing stored, and its block is let go.
    std::shared_ptr<const CachedBlock> closed = PatternedBlock(30);
    ahead->Read(1, closed, 0);
    ahead->WaitIdle();
    EXPECT_EQ(this->Pieces().size(), 6u);
    EXPECT_EQ(closed.use_count(), 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open.insert(1);
    }
    ahead->Read(1, closed, 26);
    ahead->Closed(1);
    ahead->WaitIdle();
    EXPECT_EQ(closed.use_count(), 1);
    EXPECT_EQ(Drops(), std::set<size_t>{});
}

}  // namespace
}  // namespace velmoth_tool
