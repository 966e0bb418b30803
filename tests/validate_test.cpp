// Recognition: the header, the directory's place and every entry's place
// against the file's size, with exact sums.
#include <string>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

int Supported(const Bytes& bytes, DWORD second = 0) {
    return TheModule().IsSupported(WriteFixture("validate", bytes).c_str(), second);
}

// The smallest archive with data, in bytes: 45 of them, one entry "a.txt"
// of 5 bytes behind the header and the directory at the end.
Bytes OneTextEntry() {
    Bytes b = {0x41, 0x52, 0x43, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x15, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    Bytes name = {0x61, 0x2E, 0x74, 0x78, 0x74};
    name.resize(16, 0);
    b.insert(b.end(), name.begin(), name.end());
    Bytes sizes = {0x05, 0, 0, 0, 0x10, 0, 0, 0};
    b.insert(b.end(), sizes.begin(), sizes.end());
    return b;
}

// One entry at `offset` of `size` bytes, directory at 16, in a file of
// `file_size` bytes.
Bytes OneEntry(uint32_t offset, uint32_t size, size_t file_size) {
    Bytes b = ArchiveHeader(1, 16);
    b.resize(file_size, 0);
    PutLE32(b, 16 + 16, size);
    PutLE32(b, 16 + 20, offset);
    return b;
}

TEST(IsSupported, OneTextEntryIsValid) {
    Bytes b = OneTextEntry();
    ASSERT_EQ(b.size(), 45u);
    EXPECT_EQ(Supported(b), 1);
    // The directory may end at the end of the file; one byte short fails.
    Bytes shorter(b.begin(), b.end() - 1);
    EXPECT_EQ(Supported(shorter), 0);
    // Whatever the second argument holds.
    EXPECT_EQ(Supported(b, 0xFFFFFFFFu), 1);
}

TEST(IsSupported, HeaderRules) {
    struct Case {
        const char* what;
        Bytes bytes;
        int expected;
    };
    Bytes lower = ArchiveHeader(0, 16);
    lower[0] = 'a';
    lower[1] = 'r';
    lower[2] = 'c';
    Bytes third = ArchiveHeader(0, 16);
    third[2] = 'D';
    Bytes ignored = ArchiveHeader(0, 16);
    PutLE32(ignored, 8, 0xDEADBEEF);
    Bytes dir_past_end = ArchiveHeader(0, 17);
    Bytes dir_at_end = ArchiveHeader(0, 16);
    Bytes fifteen = ArchiveHeader(0, 16);
    fifteen.pop_back();
    const Case cases[] = {
        {"smallest archive", ArchiveHeader(0, 16), 1},
        {"fourth byte 0x31", ArchiveHeader(0, 16, 0x31), 1},
        {"fourth byte 0xFF", ArchiveHeader(0, 16, 0xFF), 1},
        {"bytes 8 to 11 ignored", ignored, 1},
        {"small letters", lower, 0},
        {"other third byte", third, 0},
        {"empty file", Bytes{}, 0},
        {"15 bytes", fifteen, 0},
        {"no entries, directory at the end", dir_at_end, 1},
        {"no entries, directory one past the end", dir_past_end, 0},
        {"directory offset 2^31 fails its seek", ArchiveHeader(0, 0x80000000u), 0},
        {"directory reaches past 2^32", ArchiveHeader(0x0AAAAAABu, 16), 0},
        {"count whose 24-fold passes 2^32", ArchiveHeader(0xFFFFFFFFu, 16), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Supported(c.bytes), c.expected) << c.what;
}

TEST(IsSupported, EntryPlacementIsExact) {
    struct Case {
        const char* what;
        uint32_t offset, size;
        size_t file_size;
        int expected;
    };
    const Case cases[] = {
        {"data end one before the end", 40, 9, 50, 1},
        {"data end at the end", 40, 10, 50, 0},
        {"data end past the end", 40, 11, 50, 0},
        {"empty entry at the last byte", 49, 0, 50, 1},
        {"empty entry at the end", 50, 0, 50, 0},
        {"sum past 2^32", 16, 0xFFFFFFF8u, 60, 0},
        {"offset alone past 2^32 - 1", 0xFFFFFFFFu, 1, 60, 0},
        {"data overlapping the header", 0, 10, 50, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Supported(OneEntry(c.offset, c.size, c.file_size)), c.expected) << c.what;
}

TEST(IsSupported, NamesAreNotLookedAt) {
    ArchiveBuilder b;
    b.Add("", Bytes{1}).Add("twin", Bytes{2}).Add("twin", Bytes{3}).Add("fifteen-chars15", Bytes{4});
    DirRecord unterminated;
    unterminated.name = NameField("sixteen-chars-16");
    unterminated.stored_size = 1;
    unterminated.data_offset = 16;
    b.AddRecord(unterminated);
    EXPECT_EQ(Supported(b.Build()), 1);
}

TEST(IsSupported, BadRecordAfterGoodOnesFails) {
    ArchiveBuilder b;
    b.Add("a", Bytes(4, 1)).Add("b", Bytes(4, 2));
    DirRecord bad;
    bad.stored_size = 1000;
    bad.data_offset = 16;
    b.AddRecord(bad).Add("c", Bytes(4, 3));
    EXPECT_EQ(Supported(b.Build()), 0);
}

TEST(IsSupported, TruncatedDirectoryAndMissingFiles) {
    Bytes b = ArchiveBuilder().Add("a", Bytes(8, 1)).Add("b", Bytes(8, 2)).Build();
    // Every cut into the directory leaves it reaching past the end.
    for (size_t cut = 1; cut <= 48; ++cut) {
        Bytes t(b.begin(), b.end() - cut);
        ASSERT_EQ(Supported(t), 0) << "cut " << cut;
    }
    EXPECT_EQ(TheModule().IsSupported(MissingPath("validate").c_str(), 0), 0);
    EXPECT_EQ(TheModule().IsSupported(FixtureDir().c_str(), 0), 0);
    EXPECT_EQ(TheModule().IsSupported("", 0), 0);
}

}  // namespace
}  // namespace velmoth_test
