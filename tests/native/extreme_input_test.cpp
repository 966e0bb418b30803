// Input that small fixtures and the fuzzer do not reach: offsets at and past
// 2^31 in sparse archives of a few GiB, a directory whose records would need
// a block past 4 GiB, files of more than 4 GiB, and an archive replaced on
// disk by another valid one while its stale records are still cached.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/platform_test.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct Piece {
    uint64_t at;
    Bytes bytes;
};

// A file of `size` bytes holding `pieces` and holes elsewhere; removed when
// the test is done. ok() is false where the file system cannot hold it
// sparsely (or at all).
class SparseFile {
public:
    SparseFile(uint64_t size, const std::vector<Piece>& pieces) {
        static std::atomic<unsigned> counter{0};
        path_ = FixtureDir() + "/sparse-" + std::to_string(counter++) + ".arc";
        int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
        uint64_t written = 0;
        for (const Piece& p : pieces) {
            ok = ok && pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)) ==
                           static_cast<ssize_t>(p.bytes.size());
            written += p.bytes.size();
        }
        struct stat st;
        // Holes must stay holes: allow a few MiB of blocks beyond what was written.
        ok = ok && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size &&
             static_cast<uint64_t>(st.st_blocks) * 512 < written + (8u << 20);
        close(fd);
        ok_ = ok;
    }
    ~SparseFile() { unlink(path_.c_str()); }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

#define SKIP_UNLESS_SPARSE(file, size)                                                                  \
    if (!(file).ok())                                                                                   \
    GTEST_SKIP() << "the file system at " << FixtureDir() << " cannot hold a sparse file of " << (size) \
                 << " bytes"

void ExpectNothingHeld(DWORD cache_blocks) {
    EXPECT_EQ(VelmothLiveBlocks(), cache_blocks);
    EXPECT_EQ(VelmothOpenFiles(), 0u);
    EXPECT_EQ(VelmothHeldLocks(), 0u);
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u);
}

TEST(ExtremeInput, OffsetsAtAndPastTwoGiBInASparseArchive) {
    constexpr uint64_t kSize = 3 * kGiB;
    const Bytes image = GtImage(3, 2);
    const Bytes text{'f', 'a', 'r', '!', '!'};
    struct Case {
        const char* what;
        uint32_t directory_offset;
        uint32_t data_offset;
        Bytes data;
        int supported, listed, extracted;  // extracted only when listed is 0
    };
    const Case cases[] = {
        // The load seeks to every entry of 16 bytes or more to test for an image.
        {"image at 2^31", 16, 0x80000000u, image, 1, 6, 0},
        {"short entry past 2^31", 16, 0x80000010u, text, 1, 0, 6},
        {"short entry at 2^31 - 1", 16, 0x7FFFFFFFu, text, 1, 0, 0},
        {"image below 2^31 whose rows pass it", 16, 0x7FFFFFF0u, image, 1, 0, 0},
        {"directory at 2^31", 0x80000000u, 64, text, 0, -1, 0},
        {"directory ending at 2^31", 0x80000000u - 24, 64, text, 1, 0, 0},
        {"short entry near the end of 3 GiB", 16, static_cast<uint32_t>(kSize - 8), text, 1, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t stored = static_cast<uint32_t>(c.data.size());
        SparseFile file(kSize, {{0, ArchiveHeader(1, c.directory_offset)},
                                {c.directory_offset, DirectoryRecord("far", stored, c.data_offset)},
                                {c.data_offset, c.data}});
        SKIP_UNLESS_SPARSE(file, kSize);
        const char* path = file.path().c_str();
        EXPECT_EQ(TheModule().IsSupported(path, 0), c.supported);

        Listing l = ListArchive(file.path());
        ASSERT_EQ(l.result, c.listed);
        EntryInfo info;
        if (c.listed != 0) {
            // The cache users load the archive themselves and fail the same way.
            EXPECT_EQ(LookUp(file.path(), "far", &info), 6);
            ExpectNothingHeld(0);
            continue;
        }
        const bool is_image = c.data == image;
        const Bytes out = is_image ? ExpectedBitmap(image) : c.data;
        ASSERT_EQ(l.records.size(), 1u);
        EXPECT_EQ(RecordBytes(l.records[0]), RecordBytes(ExpectedRecord("far", c.data_offset, stored,
                                                                        static_cast<uint32_t>(out.size()))));
        EXPECT_EQ(LookUp(file.path(), "far", &info), 0);

        HGLOBAL h = kUntouchedHandle;
        ASSERT_EQ(TheModule().GetFile(path, static_cast<LONG>(c.data_offset), &h, 0x100, nullptr, 0),
                  c.extracted);
        if (c.extracted == 0) {
            EXPECT_EQ(TakeCopy(h).bytes, out);
        } else {
            EXPECT_EQ(h, kUntouchedHandle);
        }
        ExpectNothingHeld(1);
    }
}

// Every directory record must be reachable by a seek, wherever the reader's
// pieces happen to start: a record at 2^31 or beyond refuses the load, while
// validation, which reads the directory in one pass, still accepts it.
TEST(ExtremeInput, DirectoryRecordsAtTwoGiBRefuseTheLoadWhateverTheChunking) {
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t directory_offset;
        uint32_t stored_size;  // of every entry, all at offset 16
    };
    const Case cases[] = {
        {"second of two records at 2^31", 2, 0x80000000u - 24, 0},
        {"record 170 at 2^31 after a piece of 16-byte entries", 171, 0x80000000u - 170 * 24, 16},
        {"record 170 at 2^31 after a piece of empty entries", 171, 0x80000000u - 170 * 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes directory;
        for (uint32_t i = 0; i < c.count; ++i) {
            Bytes r = DirectoryRecord("e" + std::to_string(i), c.stored_size, 16);
            directory.insert(directory.end(), r.begin(), r.end());
        }
        const uint64_t size = uint64_t{c.directory_offset} + directory.size() + 64;
        SparseFile file(size, {{0, ArchiveHeader(c.count, c.directory_offset)},
                               {16, GtImage(3, 2)},
                               {c.directory_offset, directory}});
        SKIP_UNLESS_SPARSE(file, size);
        EXPECT_EQ(TheModule().IsSupported(file.path().c_str(), 0), 1);
        EXPECT_EQ(ListArchive(file.path()).result, 6);
        EntryInfo info;
        EXPECT_EQ(LookUp(file.path(), "e0", &info), 6);
        ExpectNothingHeld(0);
    }
}

// A file in memory of `size` bytes that holds `head` and reads as zeros
// past it, as a sparse file does: the platform reports the size, high part
// and all, whatever the file system could hold. Removed when the test is done.
class MemoryFileOfSize {
public:
    MemoryFileOfSize(const std::string& stem, uint64_t size, const Bytes& head)
        : path_(FixtureDir() + "/in-memory-" + stem) {
        VelmothPutMemoryFile(path_.c_str(), head.data(), head.size());
        VelmothSetMemoryFileSize(path_.c_str(), static_cast<DWORD>(size >> 32), static_cast<DWORD>(size));
    }
    ~MemoryFileOfSize() { VelmothRemoveMemoryFile(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// 428 x 10,100,000 passes 2^32 - 1; the directory of zero records (empty
// names, empty entries at offset 0) takes 242 MB of holes.
constexpr uint32_t kCountPastFourGiB = 10100000;
constexpr uint64_t kSizePastFourGiB = 16 + 24ull * kCountPastFourGiB + 1;

void ExpectBlockPastFourGiBRefused(const std::string& file) {
    const char* path = file.c_str();
    EXPECT_EQ(TheModule().IsSupported(path, 0), 1);
    Listing l = ListArchive(file);
    EXPECT_EQ(l.result, 4);
    ExpectNothingHeld(0);
    HGLOBAL h = kUntouchedHandle;
    EXPECT_EQ(TheModule().GetFile(path, 0, &h, 0x100, nullptr, 0), 4);
    EXPECT_EQ(h, kUntouchedHandle);
    ExpectNothingHeld(0);
}

// Through the platform seam, so that it runs on every file system.
TEST(ExtremeInput, RecordsThatWouldNeedABlockPastFourGiBInMemoryAreAMemoryFailure) {
    MemoryFileOfSize file("past-four-gib", kSizePastFourGiB, ArchiveHeader(kCountPastFourGiB, 16));
    ExpectBlockPastFourGiBRefused(file.path());
}

TEST(ExtremeInput, RecordsThatWouldNeedABlockPastFourGiBAreAMemoryFailure) {
    constexpr uint32_t kCount = kCountPastFourGiB;
    const uint64_t size = kSizePastFourGiB;
    SparseFile file(size, {{0, ArchiveHeader(kCount, 16)}});
    SKIP_UNLESS_SPARSE(file, size);
    ExpectBlockPastFourGiBRefused(file.path());
}

// The first 64 bytes are a valid archive of 64 bytes: only the size's high
// part tells files of 4 GiB and more that begin with them apart from it.
Bytes SmallArchiveOf64Bytes() {
    Bytes small = ArchiveHeader(1, 16);
    Bytes record = DirectoryRecord("low", 3, 40);
    small.insert(small.end(), record.begin(), record.end());
    small.resize(64, 'x');
    return small;
}

constexpr uint64_t kSizesOfFourGiBAndMore[] = {4 * kGiB, 4 * kGiB + 64, 8 * kGiB + 64};

void ExpectNotAnArchive(const std::string& file) {
    const char* path = file.c_str();
    EXPECT_EQ(TheModule().IsSupported(path, 0), 0);
    HGLOBAL h = kUntouchedHandle;
    EXPECT_EQ(TheModule().GetArchiveInfo(path, 0, 0, &h), -1);
    EntryInfo info;
    EXPECT_EQ(LookUp(file, "low", &info), 6);
    EXPECT_EQ(TheModule().GetFile(path, 40, &h, 0x100, nullptr, 0), 6);
    EXPECT_EQ(h, kUntouchedHandle);
    ExpectNothingHeld(0);
}

TEST(ExtremeInput, FilesOfFourGiBAndMoreInMemoryAreNotArchives) {
    const Bytes small = SmallArchiveOf64Bytes();
    {
        MemoryFileOfSize control("four-gib-control", small.size(), small);
        ASSERT_EQ(TheModule().IsSupported(control.path().c_str(), 0), 1);
    }
    for (uint64_t size : kSizesOfFourGiBAndMore) {
        SCOPED_TRACE("size " + std::to_string(size));
        MemoryFileOfSize file("four-gib", size, small);
        ExpectNotAnArchive(file.path());
    }
}

TEST(ExtremeInput, FilesOfFourGiBAndMoreAreNotArchives) {
    const Bytes small = SmallArchiveOf64Bytes();
    std::string control = WriteFixture("four-gib-control", small);
    ASSERT_EQ(TheModule().IsSupported(control.c_str(), 0), 1);
    for (uint64_t size : kSizesOfFourGiBAndMore) {
        SCOPED_TRACE("size " + std::to_string(size));
        SparseFile file(size, {{0, small}});
        SKIP_UNLESS_SPARSE(file, size);
        ExpectNotAnArchive(file.path());
    }
}

void Overwrite(const std::string& path, const Bytes& bytes, bool by_rename) {
    const std::string target = by_rename ? path + ".new" : path;
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (by_rename) std::filesystem::rename(target, path);
}

TEST(ExtremeInput, ArchiveReplacedOnDiskIsServedFromStaleRecordsWithinTheirBlocks) {
    // The cached archive: an image of 4 x 4 (stride 12) at 16, then text.
    const Bytes image = GtImage(4, 4, 3);
    const Bytes text(100, 't');
    ArchiveBuilder original;
    original.Add("pic", image).Add("text", text);
    const Bytes before = original.Build();
    const uint32_t pic_at = original.records()[0].data_offset;
    const uint32_t text_at = original.records()[1].data_offset;

    // Another valid archive under the same path; what it holds at the cached
    // positions decides each answer, never the size of the cached block.
    auto Holding = [](uint32_t at, const Bytes& data) {
        Bytes out = ArchiveHeader(1, 0);
        out.resize(at, 0);
        out.insert(out.end(), data.begin(), data.end());
        PutLE32(out, 12, static_cast<uint32_t>(out.size()));
        Bytes record = DirectoryRecord("x", static_cast<uint32_t>(data.size()), at);
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };
    Bytes bigger_image = GtImage(40, 40, 9);
    Bytes same_shape = GtImage(4, 4, 77);
    Bytes other_text(100, 'n');
    struct Case {
        const char* what;
        Bytes replacement;
        int pic, txt;  // GetFile answers at the two cached positions
        Bytes pic_out, txt_out;
    };
    const Case cases[] = {
        {"a much smaller archive", ArchiveBuilder().Add("s", Bytes{1, 2, 3}).Build(), 6, 6, {}, {}},
        {"a larger image where the image was",
         Holding(pic_at, bigger_image),
         6,
         0,
         {},
         Bytes(bigger_image.begin() + (text_at - pic_at), bigger_image.begin() + (text_at - pic_at) + 100)},
        {"ordinary bytes where the image was", Holding(pic_at, Bytes(200, 0x11)), 6, 0, {}, Bytes(100, 0x11)},
        {"an image of the same shape", Holding(pic_at, same_shape), 0, 6, ExpectedBitmap(same_shape), {}},
        {"an image where the text was",
         Holding(text_at, bigger_image),
         6,
         0,
         {},
         Bytes(bigger_image.begin(), bigger_image.begin() + 100)},
        {"other text in the same places",
         ArchiveBuilder().Add("pic", same_shape).Add("text", other_text).Build(), 0, 0,
         ExpectedBitmap(same_shape), other_text},
    };
    const std::string path = WriteFixture("replaced", before);
    const std::string elsewhere = WriteFixture("replaced-other", ArchiveBuilder().Add("o", Bytes{1}).Build());
    bool by_rename = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Overwrite(path, before, false);
        ASSERT_EQ(ListArchive(elsewhere).result, 0);
        Listing cached = ListArchive(path);
        ASSERT_EQ(cached.result, 0);

        Overwrite(path, c.replacement, by_rename = !by_rename);
        ASSERT_EQ(TheModule().IsSupported(path.c_str(), 0), 1);
        // Still valid, so listed again from the records made before.
        EXPECT_EQ(ListArchive(path).block.bytes, cached.block.bytes);
        HGLOBAL h = kUntouchedHandle;
        EXPECT_EQ(TheModule().GetFile(path.c_str(), static_cast<LONG>(pic_at), &h, 0x100, nullptr, 0), c.pic);
        if (c.pic == 0) {
            EXPECT_EQ(TakeCopy(h).bytes, c.pic_out);
        }
        if (c.pic != 0) {
            EXPECT_EQ(h, kUntouchedHandle);
        }
        h = kUntouchedHandle;
        EXPECT_EQ(TheModule().GetFile(path.c_str(), static_cast<LONG>(text_at), &h, 0x100, nullptr, 0),
                  c.txt);
        if (c.txt == 0) {
            EXPECT_EQ(TakeCopy(h).bytes, c.txt_out);
        }
        if (c.txt != 0) {
            EXPECT_EQ(h, kUntouchedHandle);
        }
        ExpectNothingHeld(1);
    }
}

}  // namespace
}  // namespace velmoth_test
