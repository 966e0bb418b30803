// The module opens archives with FILE_SHARE_READ alone: a file that another
// handle holds open for writing cannot be opened, and is refused until that
// handle is closed. Linux has no share modes, so this runs on Windows only.
#include <windows.h>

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

}  // namespace
}  // namespace velmoth_test
