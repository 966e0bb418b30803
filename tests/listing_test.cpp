// Listing: the records GetArchiveInfo hands over, checked byte for byte
// against records built here, and the states of the directory cache that a
// host can see (the module is loaded once per process, so each test first
// brings the cache to the state it needs).
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

constexpr size_t kRecord = sizeof(EntryInfo);

int Extract(const std::string& path, uint32_t position) { return ExtractAt(path, position).result; }

// The empty path matches an Empty cache, which has no block: 4. Any other
// cache state makes it a load of "", which fails with 6 (and empties it).
bool CacheWasEmpty() { return LookUp("") == 4; }

// The listing block must be exactly the records, then 428 zero bytes.
void ExpectListing(const std::string& path, const std::vector<EntryInfo>& expected) {
    Listing l = ListArchive(path);
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.block.flags_at_handover & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(l.block.size, (expected.size() + 1) * kRecord);
    Bytes want;
    for (const EntryInfo& r : expected) {
        Bytes b = RecordBytes(r);
        want.insert(want.end(), b.begin(), b.end());
    }
    want.resize(want.size() + kRecord, 0);
    ASSERT_EQ(l.block.bytes.size(), want.size());
    for (size_t at = 0; at < want.size(); ++at)
        ASSERT_EQ(l.block.bytes[at], want[at]) << "record " << at / kRecord << " byte " << at % kRecord;
}

struct Entry {
    std::string name;
    Bytes data;
    bool image;
};

// Writes an archive of `entries` in order; `expected` receives the records
// its listing must hold, an image's output size being its stored size + 38.
std::string WriteArchive(const std::string& stem, const std::vector<Entry>& entries,
                         std::vector<EntryInfo>* expected) {
    ArchiveBuilder builder;
    for (const Entry& e : entries) builder.Add(e.name, e.data);
    std::string path = WriteFixture(stem, builder.Build());
    for (size_t i = 0; i < entries.size(); ++i) {
        uint32_t stored = static_cast<uint32_t>(entries[i].data.size());
        expected->push_back(ExpectedRecord(entries[i].name, builder.records()[i].data_offset, stored,
                                           entries[i].image ? stored + 38 : stored));
    }
    return path;
}

TEST(GetArchiveInfo, RecordsAreByteExactWithImageSizesAndNearMissesOrdinary) {
    const Bytes three_by_two = GtImage(3, 2);  // 40 bytes, a bitmap of 78
    Bytes long_by_one = three_by_two;
    long_by_one.push_back(0);
    Bytes short_by_one(three_by_two.begin(), three_by_two.end() - 1);
    Bytes pixel_size_off = three_by_two;
    PutLE32(pixel_size_off, 12, 23);
    Bytes header_size_off = three_by_two;
    PutLE32(header_size_off, 8, 17);
    // 65535 x 21846 has 4295098368 row bytes; cut to 32 bits they are the
    // 131072 these sizes claim.
    Bytes truncated_rows = GtHeader(65535, 21846, 131072);
    truncated_rows.resize(16 + 131072, 0x11);

    const std::vector<Entry> entries = {
        {"readme.txt", {'h', 'e', 'l', 'l', 'o'}, false},
        {"photo.txt", three_by_two, true},  // the name plays no part
        {"wide.bin", GtImage(5, 3, 9), true},
        {"no-rows.gt", GtImage(0, 0), true},
        {"no-height.gt", GtImage(7, 0), true},
        {"fits-one-row.gt", GtImage(1, 1), true},
        {"empty", {}, false},
        {"sixteen-chars.gt", three_by_two, true},  // no terminator in the record
        {"small-gt", With(three_by_two, 1, 't'), false},
        {"format-swapped", With(With(three_by_two, 2, 0x06), 3, 0x10), false},
        {"header-17", header_size_off, false},
        {"pixels-23", pixel_size_off, false},
        {"one-byte-long", long_by_one, false},
        {"one-byte-short", short_by_one, false},
        {"rows-past-2^32", truncated_rows, false},
        {"header-only", GtHeader(3, 2, 24), false},
        {"\xE9t\xE9.bmp", three_by_two, true},
    };
    std::vector<EntryInfo> expected;
    std::string path = WriteArchive("listing", entries, &expected);
    ExpectListing(path, expected);
    // Served from the cache, the same bytes again.
    ExpectListing(path, expected);
}

TEST(GetArchiveInfo, ManyEntriesAcrossDirectoryPiecesKeepTheirOrder) {
    // More records than one piece of the directory holds, with the entries
    // that get probed for a header between those that do not.
    std::vector<Entry> entries;
    for (int i = 0; i < 400; ++i) {
        std::string name = "entry-" + std::to_string(i);
        switch (i % 3) {
            case 0:
                entries.push_back(
                    {name, GtImage(static_cast<uint16_t>(i % 7), static_cast<uint16_t>(i % 5)), true});
                break;
            case 1:
                entries.push_back({name, Bytes(static_cast<size_t>(i % 16), 's'), false});
                break;
            default:
                entries.push_back({name, Bytes(16 + static_cast<size_t>(i % 9), 'o'), false});
                break;
        }
    }
    std::vector<EntryInfo> expected;
    std::string path = WriteArchive("many", entries, &expected);
    EmptyTheCache();
    ExpectListing(path, expected);
}

TEST(GetArchiveInfo, SixteenCharacterNameIsCopiedWithoutReadingOn) {
    // stored_size follows the name field; a copy that ran on would take its
    // first byte, 0x03, as a 17th character.
    ArchiveBuilder builder;
    builder.AddRecord({NameField("abcdefghijklmnop"), 3, 16});
    std::string path = WriteFixture("name16", builder.Build());
    EntryInfo want = ExpectedRecord("abcdefghijklmnop", 16, 3, 3);
    ASSERT_EQ(std::string(want.file_name), "abcdefghijklmnop");
    ExpectListing(path, {want});
    EntryInfo info;
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(TheModule().GetFileInfo(path.c_str(), 0, "abcdefghijklmnop", 0, &info), 0);
    EXPECT_EQ(RecordBytes(info), RecordBytes(want));
}

TEST(GetArchiveInfo, ShortLastEntryJustBeforeTheEndLists) {
    // Header, directory at 16 (two records), 20 bytes at 64, "hi!" at 84 and
    // one byte more: the last entry starts 4 bytes before the end, so no 16
    // bytes can be read there.
    ArchiveBuilder builder;
    builder.AddRecord({NameField("first"), 20, 64}).AddRecord({NameField("last"), 3, 84});
    Bytes tail(20, 'f');
    const Bytes last = {'h', 'i', '!', 0};
    tail.insert(tail.end(), last.begin(), last.end());
    builder.Trailer(tail);
    Bytes bytes = builder.Build();
    ASSERT_EQ(builder.directory_offset(), 16u);
    ASSERT_EQ(bytes.size(), 88u);
    std::string path = WriteFixture("short-last", bytes);
    ASSERT_EQ(TheModule().IsSupported(path.c_str(), 0), 1);
    ExpectListing(path, {ExpectedRecord("first", 64, 20, 20), ExpectedRecord("last", 84, 3, 3)});
    Extraction e = ExtractAt(path, 84);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, (Bytes{'h', 'i', '!'}));
}

TEST(GetArchiveInfo, EntryWhoseSixteenBytesPassTheEndFailsAndEmptiesTheCache) {
    // 16 or more bytes at an offset less than 16 before the end run past the
    // file: recognition refuses the archive, and so does a load.
    ArchiveBuilder builder;
    builder.AddRecord({NameField("tail"), 16, 40 + 4}).Trailer(Bytes(10, 'z'));
    std::string bad = WriteFixture("tail16", builder.Build());
    std::string good = WriteFixture("good", ArchiveBuilder().Add("a", Bytes(20, 1)).Build());

    ASSERT_EQ(ListArchive(good).result, 0);
    EXPECT_EQ(TheModule().IsSupported(bad.c_str(), 0), 0);
    const HGLOBAL sentinel = kUntouchedHandle;
    HGLOBAL h = sentinel;
    EXPECT_EQ(TheModule().GetArchiveInfo(bad.c_str(), 0, 0, &h), -1);
    EXPECT_EQ(h, sentinel);
    EXPECT_EQ(LookUp(bad, "tail"), 6);
    EXPECT_TRUE(CacheWasEmpty());
    ASSERT_EQ(ListArchive(good).result, 0);
    EXPECT_EQ(Extract(bad, 44), 6);
    EXPECT_TRUE(CacheWasEmpty());
}

TEST(GetArchiveInfo, InvalidFileAnswersMinusOneWhileTheCacheUsersAnswerSix) {
    Bytes not_arc = ArchiveBuilder().Add("a", Bytes(4, 2)).Build();
    not_arc[2] = 'D';
    Bytes truncated = ArchiveBuilder().Add("a", Bytes(4, 2)).Build();
    truncated.pop_back();
    const std::string paths[] = {WriteFixture("not-arc", not_arc), WriteFixture("cut", truncated),
                                 WriteFixture("tiny", Bytes{'A', 'R', 'C'}), MissingPath("gone"),
                                 FixtureDir()};
    const HGLOBAL sentinel = kUntouchedHandle;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        HGLOBAL h = sentinel;
        EXPECT_EQ(TheModule().GetArchiveInfo(path.c_str(), 0, 0, &h), -1);
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(LookUp(path, "a"), 6);
        EXPECT_EQ(Extract(path, 16), 6);
    }
}

TEST(GetArchiveInfo, EmptyArchiveListsAsTheTerminatingRecordAlone) {
    Bytes bytes = ArchiveBuilder().Build();
    ASSERT_EQ(GetLE32(bytes, 4), 0u);
    std::string path = WriteFixture("no-entries", bytes);
    ASSERT_EQ(TheModule().IsSupported(path.c_str(), 0), 1);
    Listing l = ListArchive(path);
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.block.size, kRecord);
    EXPECT_EQ(l.block.flags_at_handover & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(l.block.bytes, Bytes(kRecord, 0));
    // Cached like any archive: found to hold nothing.
    EXPECT_EQ(LookUp(path, "a"), -1);
    EXPECT_EQ(LookUp(path, ""), -1);
    EXPECT_EQ(Extract(path, 16), -1);
    // A cached empty archive is not the Empty cache.
    EXPECT_FALSE(CacheWasEmpty());
    EXPECT_TRUE(CacheWasEmpty());
}

TEST(EmptyCache, EmptyPathAnswersFourAlsoAfterAnEmptyArchiveWasReplaced) {
    EmptyTheCache();
    EntryInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(TheModule().GetFileInfo("", 0, "", 0, &info), 4);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&info)[i], 0x5A);
    const HGLOBAL sentinel = kUntouchedHandle;
    HGLOBAL h = sentinel;
    EXPECT_EQ(TheModule().GetFile("", 0, &h, velmoth::kFlagToMemory, nullptr, 0), 4);
    EXPECT_EQ(h, sentinel);

    std::string empty = WriteFixture("no-entries", ArchiveBuilder().Build());
    ASSERT_EQ(ListArchive(empty).result, 0);
    EmptyTheCache();
    EXPECT_EQ(LookUp(""), 4);
    EXPECT_EQ(Extract("", 0), 4);
    ASSERT_EQ(ListArchive(empty).result, 0);
    std::string other = WriteFixture("other", ArchiveBuilder().Add("b", Bytes(3, 3)).Build());
    ASSERT_EQ(ListArchive(other).result, 0);
    EmptyTheCache();
    EXPECT_EQ(Extract("", 0), 4);
    EXPECT_EQ(LookUp(""), 4);
}

TEST(GetArchiveInfo, FailedLoadEmptiesTheCacheAndTheOldArchiveLoadsAgain) {
    Bytes a_bytes = ArchiveBuilder().Add("alpha", Bytes(9, 'a')).Build();
    std::string a = WriteFixture("a", a_bytes);
    std::vector<EntryInfo> a_records = {ExpectedRecord("alpha", 16, 9, 9)};
    ExpectListing(a, a_records);
    EXPECT_EQ(LookUp(MissingPath("b"), "alpha"), 6);
    EXPECT_TRUE(CacheWasEmpty());
    ExpectListing(a, a_records);
    EntryInfo info;
    ASSERT_EQ(TheModule().GetFileInfo(a.c_str(), 0, "alpha", 0, &info), 0);
    EXPECT_EQ(RecordBytes(info), RecordBytes(a_records[0]));
}

TEST(LongPath, OneShortOfMaxPathWorksLikeAShortOne) {
    Bytes bytes = ArchiveBuilder().Add("inside", Bytes(6, 'i')).Build();
    std::string path = FixtureWithPathLength(bytes, MAX_PATH - 1);
    if (path.empty() || !std::ifstream(path))
        GTEST_SKIP() << "this system opens no path of " << MAX_PATH - 1 << " characters";
    ASSERT_EQ(path.size(), static_cast<size_t>(MAX_PATH - 1));
    EmptyTheCache();
    ExpectListing(path, {ExpectedRecord("inside", 16, 6, 6)});
    Extraction e = ExtractAt(path, 16);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, Bytes(6, 'i'));
    EntryInfo info;
    EXPECT_EQ(TheModule().GetFileInfo(path.c_str(), 0, "inside", 0, &info), 0);
}

TEST(LongPath, MaxPathCharactersOrMoreAreRefusedAndLeaveTheCacheEmpty) {
    Bytes bytes = ArchiveBuilder().Add("inside", Bytes(6, 'i')).Build();
    std::string good = WriteFixture("good", bytes);
    for (size_t length : {static_cast<size_t>(MAX_PATH), static_cast<size_t>(MAX_PATH) + 1,
                          static_cast<size_t>(MAX_PATH) * 2}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // A long spelling of an existing archive: only its length is wrong.
        std::string path = FixtureWithPathLength(bytes, length);
        ASSERT_EQ(path.size(), length);

        ASSERT_EQ(ListArchive(good).result, 0);
        EXPECT_EQ(LookUp(path, "inside"), 6);
        EXPECT_TRUE(CacheWasEmpty());
        ASSERT_EQ(ListArchive(good).result, 0);
        EXPECT_EQ(Extract(path, 16), 6);
        EXPECT_TRUE(CacheWasEmpty());
        const HGLOBAL sentinel = kUntouchedHandle;
        // Refused by the file system (-1) or by the load (6), never listed.
        HGLOBAL h = sentinel;
        EXPECT_NE(TheModule().GetArchiveInfo(path.c_str(), 0, 0, &h), 0);
        EXPECT_EQ(h, sentinel);
    }
}

Bytes ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CachedPath, PathsThatDifferBySoftHyphenAreDifferentArchives) {
    // Compared by a locale's collation, a soft hyphen (0xAD) can vanish and
    // the second archive would get the first one's records.
    const std::string dir = FixtureDir() + kSeparator;
    const std::string plain = dir + "shy-ab.arc";
    const std::string hyphened = dir +
                                 "shy-a\xAD"
                                 "b.arc";
    Bytes plain_bytes = ArchiveBuilder().Add("plain", Bytes(5, 'p')).Build();
    Bytes hyphened_bytes =
        ArchiveBuilder().Add("hyphened", Bytes(7, 'h')).Add("second", Bytes(2, 's')).Build();
    if (!WriteFixtureAt(plain, plain_bytes) || !WriteFixtureAt(hyphened, hyphened_bytes) ||
        ReadWhole(plain) != plain_bytes || ReadWhole(hyphened) != hyphened_bytes)
        GTEST_SKIP() << "the file system cannot hold both names (under Wine: the Unix locale has no charset "
                        "for byte 0xAD; scripts/wine-run.sh sets a UTF-8 one)";

    const std::vector<EntryInfo> plain_records = {ExpectedRecord("plain", 16, 5, 5)};
    const std::vector<EntryInfo> hyphened_records = {ExpectedRecord("hyphened", 16, 7, 7),
                                                     ExpectedRecord("second", 23, 2, 2)};
    ExpectListing(plain, plain_records);
    ExpectListing(hyphened, hyphened_records);
    ExpectListing(plain, plain_records);
    EXPECT_EQ(LookUp(hyphened, "plain"), -1);
    EXPECT_EQ(LookUp(hyphened, "second"), 0);
    EXPECT_EQ(LookUp(plain, "second"), -1);
    Extraction e = ExtractAt(hyphened, 16);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, Bytes(7, 'h'));
}

}  // namespace
}  // namespace velmoth_test
