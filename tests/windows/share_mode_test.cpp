// The module opens archives with FILE_SHARE_READ alone: a file that another
// handle holds open for writing cannot be opened, and is refused until that
// handle is closed. Linux has no share modes, so this runs on Windows only.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

struct HolderRow {
    const char* context;
    DWORD access;
    DWORD share;
    bool blocks;  // whether the module is kept out while the holder is open
};

TEST(ShareMode, AFileHeldOpenForWritingIsRefusedUntilClosed) {
    const HolderRow rows[] = {
        {"writer that lets others read and write", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"reader and writer", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"reader that lets others read", GENERIC_READ, FILE_SHARE_READ, false},
    };
    const Bytes archive = ArchiveBuilder().Add("held.txt", Bytes{'h', 'e', 'l', 'd'}).Build();
    for (const HolderRow& row : rows) {
        SCOPED_TRACE(row.context);
        const std::string path = WriteFixture("share", archive);
        HANDLE holder = CreateFileA(path.c_str(), row.access, row.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);

        EXPECT_EQ(TheModule().IsSupported(path.c_str(), 0), row.blocks ? 0 : 1);
        HGLOBAL h = kUntouchedHandle;
        int held_result = TheModule().GetArchiveInfo(path.c_str(), 0, 0, &h);
        EXPECT_EQ(held_result, row.blocks ? -1 : 0);
        if (held_result == 0) {
            EXPECT_EQ(TakeCopy(h).size, 2 * sizeof(EntryInfo));
        } else {
            EXPECT_EQ(h, kUntouchedHandle);
        }
        ASSERT_NE(CloseHandle(holder), FALSE);

        // Once the holder is gone the same path opens: the refusal was not
        // remembered.
        EXPECT_EQ(TheModule().IsSupported(path.c_str(), 0), 1);
        Listing listing = ListArchive(path);
        EXPECT_EQ(listing.result, 0);
        ASSERT_EQ(listing.records.size(), 1u);
        EXPECT_EQ(std::string(listing.records[0].file_name), "held.txt");
    }
}

// Every call opens the archive again, except a lookup in the archive the
// cache holds: while a writer holds the file, that lookup still answers, an
// extraction (which reads the entry's bytes) cannot, and neither can a
// lookup in an archive the cache does not hold.
TEST(ShareMode, WhileHeldForWritingOnlyLookupsInTheCachedArchiveAnswer) {
    ExpectedArchive held = MakeExpectedArchive("share-cached", {{"held.txt", Text("held")}});
    ExpectedArchive other = MakeExpectedArchive("share-other", {{"other.txt", Text("other")}});
    ASSERT_EQ(ListArchive(held.path).result, 0);  // the cache now holds it
    HANDLE holder = CreateFileA(held.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HANDLE other_holder = CreateFileA(other.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other_holder, INVALID_HANDLE_VALUE);

    EXPECT_EQ(TheModule().IsSupported(held.path.c_str(), 0), 0);
    EntryInfo info;
    ASSERT_EQ(LookUp(held.path, "held.txt", &info), 0);
    EXPECT_EQ(RecordBytes(info), held.entries[0].record);
    HGLOBAL h = kUntouchedHandle;
    EXPECT_EQ(TheModule().GetFile(held.path.c_str(), static_cast<LONG>(held.entries[0].position), &h,
                                  velmoth::kFlagToMemory, nullptr, 0),
              6);
    EXPECT_EQ(h, kUntouchedHandle);
    // The other archive is not cached: its lookup must open it, and cannot.
    EXPECT_EQ(LookUp(other.path, "other.txt", &info), 6);

    ASSERT_NE(CloseHandle(holder), FALSE);
    ASSERT_NE(CloseHandle(other_holder), FALSE);
    Extraction e = ExtractAt(held.path, held.entries[0].position);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, held.entries[0].output);
    ASSERT_EQ(LookUp(other.path, "other.txt", &info), 0);
    EXPECT_EQ(RecordBytes(info), other.entries[0].record);
}

}  // namespace
}  // namespace velmoth_test
