// The host contract: information strings with their copy and truncation
// rule, and the flag bits every archive function checks first.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/listing.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// Calls the module's exports through TheModule() and checks both the return value and what reached
// the caller's memory. Buffers, records and handles are first filled with a known pattern, so a
// write the contract forbids shows up as a changed byte. The string tests need no archive. The
// others build one with ArchiveBuilder or MakeExpectedArchive and call the exports on its path,
// directly or through ListArchive and ExtractAt. The last test passes the listing on to the host's
// own parser.
const std::string kDescriptionPrefix = "MORNDALE ARC Archive Extractor ";

struct InfoCase {
    int index;
    int buffer_length;
    const char* expected;  // what lands in the buffer, terminator included
    // The return value counts the characters placed without the terminator, so it is one less than
    // the bytes written.
    int result;
};

TEST(GetPluginInfo, CopiesAndTruncatesByTheBufferLength) {
    // "*.arc" needs 6 bytes with its terminator. Length 6 therefore fits exactly and returns 5,
    // while length 5 copies five bytes, overwrites the last with the terminator and leaves "*.ar"
    // with result 4.
    const InfoCase cases[] = {
        {0, 5, "00AM", 4},
        {0, 4, "00A", 3},
        {0, 1, "", 0},
        {0, 100, "00AM", 4},
        {2, 100, "*.arc", 5},
        {2, 6, "*.arc", 5},
        {2, 5, "*.ar", 4},
        {3, 100, "MORNDALE ARC Archive", 20},
        {3, 21, "MORNDALE ARC Archive", 20},
        {3, 20, "MORNDALE ARC Archiv", 19},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " length " + std::to_string(c.buffer_length));
        char buffer[128];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(TheModule().GetPluginInfo(c.index, buffer, c.buffer_length), c.result);
        size_t placed = std::strlen(c.expected) + 1;
        // Both strings are built with an explicit length, so the terminating zero is compared too.
        EXPECT_EQ(std::string(buffer, placed), std::string(c.expected, placed));
        // Nothing past the first n bytes is written.
        for (size_t i = placed; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'x') << "byte " << i;
    }
}

TEST(GetPluginInfo, DescriptionIsTheExtractorNameAndANotice) {
    char buffer[256];
    int n = TheModule().GetPluginInfo(1, buffer, sizeof buffer);
    std::string text(buffer);
    EXPECT_EQ(n, static_cast<int>(text.size()));
    // Strictly greater: some notice must follow the prefix, but its wording is left open.
    EXPECT_GT(text.size(), kDescriptionPrefix.size());
    EXPECT_EQ(text.substr(0, kDescriptionPrefix.size()), kDescriptionPrefix);
}

TEST(GetPluginInfo, LengthWithTopBitSetCopiesWholeString) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // The length is negative as an int, but the module compares it as a DWORD, 2147483648, so the
    // 20 characters and terminator fill bytes 0 to 20 and byte 21 stays untouched.
    EXPECT_EQ(TheModule().GetPluginInfo(3, buffer, static_cast<int>(0x80000000u)), 20);
    EXPECT_STREQ(buffer, "MORNDALE ARC Archive");
    EXPECT_EQ(buffer[21], 'x');
}

TEST(GetPluginInfo, OutOfRangeIndexOrEmptyBufferWritesNothing) {
    // Negative indices turn into large DWORD values, so the module's single test against 3 refuses
    // them as well.
    const int indices[] = {4, 5, 1000, -1, static_cast<int>(0x80000000u)};
    for (int index : indices) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(TheModule().GetPluginInfo(index, buffer, sizeof buffer), 0) << index;
        for (char c : buffer) ASSERT_EQ(c, 'x') << index;
    }
    // A buffer length of 0 has no room for the terminator: nothing is
    // written, not even before the buffer.
    char guarded[8];
    std::memset(guarded, 'x', sizeof guarded);
    // Pointing into the middle of the array leaves watched bytes on both sides of the buffer.
    EXPECT_EQ(TheModule().GetPluginInfo(0, guarded + 4, 0), 0);
    for (char c : guarded) EXPECT_EQ(c, 'x');
}

TEST(Flags, RefuseBitAndMissingMemoryBitAnswerMinusOneAndWriteNothing) {
    Bytes archive = ArchiveBuilder().Add("a.txt", Bytes{'h', 'e', 'l', 'l', 'o'}).Build();
    std::string path = WriteFixture("flags", archive);
    auto& m = TheModule();
    const HGLOBAL sentinel = kUntouchedHandle;

    HGLOBAL h = sentinel;
    EXPECT_EQ(m.GetArchiveInfo(path.c_str(), 0, velmoth::kFlagRefuse, &h), -1);
    EXPECT_EQ(h, sentinel);
    // The first value has the refuse bit, 0 and 0x80 only lack the memory bit, and 0xFEFF fails on
    // both counts.
    for (UINT flags : {velmoth::kFlagRefuse | velmoth::kFlagToMemory, 0u, 0x80u, 0xFEFFu}) {
        h = sentinel;
        // Position 16, right after the header, is the entry's real data offset, so only the flags
        // can cause the refusal.
        EXPECT_EQ(m.GetFile(path.c_str(), 16, &h, flags, nullptr, 0), -1) << std::hex << flags;
        EXPECT_EQ(h, sentinel);
    }
    EntryInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(m.GetFileInfo(path.c_str(), 0, "a.txt", velmoth::kFlagRefuse | 0x80, &info), -1);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&info)[i], 0x5A);

    // Every flag bit but the refuse bit leaves a listing and an extraction as they are.
    Listing plain = ListArchive(path, 0);
    // 0xFFFFFFFE sets every bit except the refuse bit, which includes the memory bit GetFile
    // requires.
    Listing noisy = ListArchive(path, 0xFFFFFFFEu);
    ASSERT_EQ(plain.result, 0);
    ASSERT_EQ(noisy.result, 0);
    EXPECT_EQ(plain.block.bytes, noisy.block.bytes);
    Extraction e = ExtractAt(path, 16, 0xFFFFFFFEu);
    ASSERT_EQ(e.result, 0);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(e.block.bytes, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Blocks, HandedOverWithLockCountZeroAndOneLockGivesTheAddress) {
    std::string path = WriteFixture("handover", ArchiveBuilder().Add("x", Bytes(10, 7)).Build());
    HGLOBAL h = nullptr;
    ASSERT_EQ(TheModule().GetArchiveInfo(path.c_str(), 0, 0, &h), 0);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    void* at = GlobalLock(h);
    EXPECT_NE(at, nullptr);
    // The handle names the block; only the lock gives its bytes.
    EXPECT_NE(at, static_cast<void*>(h));
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    // GlobalFree returns null on success, so this also shows the handle was still valid.
    EXPECT_EQ(GlobalFree(h), nullptr);

    ASSERT_EQ(TheModule().GetFile(path.c_str(), 16, &h, velmoth::kFlagToMemory, nullptr, 0), 0);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalSize(h), 10u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(Listing, HostsCountByTheTerminatingRecordNotByTheBlockSize) {
    ExpectedArchive a = MakeExpectedArchive("count", {{"one", Text("1")}, {"two", Text("22")}});
    Listing l = ListArchive(a.path);
    ASSERT_EQ(l.result, 0);
    ASSERT_EQ(l.block.bytes, a.listing);
    // A heap may give a block more bytes than asked: whatever follows the
    // terminating record is not a record.
    Bytes junk_record = a.listing;
    junk_record.resize(junk_record.size() + sizeof(EntryInfo), 0xA5);
    Bytes partial = a.listing;
    // 100 bytes is less than one 428-byte record, so this tail cannot be read as a whole record.
    partial.resize(partial.size() + 100, 0xA5);
    for (const Bytes& block : {a.listing, junk_record, partial}) {
        SCOPED_TRACE("block of " + std::to_string(block.size()) + " bytes");
        std::vector<EntryInfo> records = velmoth_host::ParseListing(block.data(), block.size());
        // Must stop the test on failure, since the lines below index both records.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(RecordBytes(records[0]), a.entries[0].record);
        EXPECT_EQ(RecordBytes(records[1]), a.entries[1].record);
        EXPECT_TRUE(velmoth_host::ListingIsTerminated(block.data(), block.size()));
    }
    // Without its terminating record a block is no listing.
    EXPECT_FALSE(velmoth_host::ListingIsTerminated(a.listing.data(), a.listing.size() - sizeof(EntryInfo)));
}

}  // namespace
}  // namespace velmoth_test
