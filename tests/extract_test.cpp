// Extraction by position: ordinary entries byte for byte, image entries as
// complete bottom-up bitmap files, in movable blocks of exactly the listed
// output size that reach the host unlocked, and only on success.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_fixture.h"
#ifndef _WIN32
#include "platform/posix/platform_test.h"
#endif

namespace velmoth_test {
namespace {

using velmoth::kFlagRefuse;
using velmoth::kFlagToMemory;

// Blocks alive in the platform layer; natively only, where it is ours.
long LiveBlocks() {
#ifndef _WIN32
    return static_cast<long>(VelmothLiveBlocks());
#else
    return 0;
#endif
}

// Extracts `record`'s entry and checks what the host receives: result 0, a
// block of exactly output_size bytes with lock count 0, holding `expected`.
void ExpectExtracts(const std::string& path, const EntryInfo& record, const Bytes& expected) {
    SCOPED_TRACE(std::string("entry ") + record.file_name);
    ASSERT_EQ(record.output_size, expected.size());
    Extraction e = ExtractAt(path, record.position);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.flags_at_handover & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(e.block.size, record.output_size);
    EXPECT_EQ(e.block.bytes, expected);
}

// GetFile that must fail: the host's variable keeps its value and, natively,
// no block outlives the call.
void ExpectFails(const std::string& path, uint32_t position, int result, UINT flags = kFlagToMemory) {
    long before = LiveBlocks();
    HGLOBAL h = kUntouchedHandle;
    EXPECT_EQ(TheModule().GetFile(path.c_str(), static_cast<LONG>(position), &h, flags, nullptr, 0), result);
    EXPECT_EQ(h, kUntouchedHandle);
    EXPECT_EQ(LiveBlocks(), before);
}

Listing MustList(const std::string& path) {
    Listing l = ListArchive(path);
    EXPECT_EQ(l.result, 0);
    return l;
}

// Overwrites bytes of a file in place, keeping its path (and so the cache).
void Patch(const std::string& path, uint32_t at, const Bytes& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

Bytes AllByteValues() {
    Bytes b(300);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

TEST(GetFile, OrdinaryEntriesComeBackByteForByte) {
    Bytes near_image = GtImage(2, 2);
    near_image[12] ^= 1;  // pixel_data_size off by one: not an image
    const std::vector<Bytes> entries = {AllByteValues(), Bytes{'x'}, near_image, Bytes(5000, 0)};
    ArchiveBuilder b;
    for (size_t i = 0; i < entries.size(); ++i) b.Add("e" + std::to_string(i), entries[i]);
    std::string path = WriteFixture("extract-plain", b.Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) ExpectExtracts(path, l.records[i], entries[i]);
}

TEST(GetFile, ThreeByTwoImageBecomesThisBitmap) {
    Bytes entry = GtImage(3, 2);
    ASSERT_EQ(entry.size(), 40u);
    const Bytes header = {0x47, 0x54, 0x10, 0x06, 0x03, 0, 0x02, 0, 0x10, 0, 0, 0, 0x18, 0, 0, 0};
    ASSERT_EQ(Bytes(entry.begin(), entry.begin() + 16), header);

    Bytes bmp = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,          // file header
                 40,  0,   0,  0, 3, 0, 0, 0, 2, 0, 0,  0, 1, 0, 24, 0};  // information header
    bmp.resize(54, 0);
    bmp.insert(bmp.end(), entry.begin() + 28, entry.end());         // bottom row at 54..65
    bmp.insert(bmp.end(), entry.begin() + 16, entry.begin() + 28);  // top row at 66..77
    ASSERT_EQ(bmp, ExpectedBitmap(entry));

    std::string path = WriteFixture("extract-3x2", ArchiveBuilder().Add("pic", entry).Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), 1u);
    EXPECT_EQ(l.records[0].output_size, 78u);
    ExpectExtracts(path, l.records[0], bmp);
}

TEST(GetFile, ImageEntriesBecomeBitmapFiles) {
    struct Size {
        uint16_t width, height;
    };
    // Empty pictures, every padding of 0 to 3 bytes, and one of 160 KiB.
    const Size sizes[] = {{0, 0}, {0, 5}, {6, 0}, {1, 1}, {1, 3},   {2, 4},
                          {3, 3}, {4, 2}, {5, 7}, {7, 5}, {640, 85}};
    ArchiveBuilder b;
    std::vector<Bytes> entries;
    for (const Size& s : sizes) {
        entries.push_back(GtImage(s.width, s.height, static_cast<uint8_t>(entries.size() * 31 + 3)));
        b.Add(std::to_string(s.width) + "x" + std::to_string(s.height), entries.back());
    }
    std::string path = WriteFixture("extract-images", b.Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Bytes expected = ExpectedBitmap(entries[i]);
        ASSERT_EQ(expected.size(), 54 + static_cast<size_t>(Stride24(sizes[i].width)) * sizes[i].height);
        ExpectExtracts(path, l.records[i], expected);
    }
}

TEST(GetFile, ProgressCallbackIsNeverCalled) {
    Bytes image = GtImage(5, 40);
    Bytes plain = AllByteValues();
    std::string path =
        WriteFixture("extract-progress", ArchiveBuilder().Add("i", image).Add("p", plain).Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), 2u);
    // Calling through either pointer would crash the test.
    for (void* callback : {reinterpret_cast<void*>(1), reinterpret_cast<void*>(~uintptr_t{0})}) {
        for (size_t i = 0; i < 2; ++i) {
            HGLOBAL h = nullptr;
            ASSERT_EQ(TheModule().GetFile(path.c_str(), static_cast<LONG>(l.records[i].position), &h,
                                          kFlagToMemory, callback, 0x7FFFFFFF),
                      0);
            CopyOfBlock got = TakeCopy(h);
            EXPECT_EQ(got.bytes, i == 0 ? ExpectedBitmap(image) : plain);
        }
    }
}

TEST(GetFile, PositionMustBeAnEntrysDataOffset) {
    Bytes image = GtImage(3, 4);
    ArchiveBuilder b;
    b.Add("plain", Bytes(20, 9)).Add("pic", image);
    std::string path = WriteFixture("extract-position", b.Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), 2u);
    const uint32_t plain = l.records[0].position, pic = l.records[1].position;
    for (uint32_t position :
         {plain + 1, plain + 19, pic + 1, pic + 16, b.directory_offset(), 0u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(position);
        ExpectFails(path, position, -1);
    }
}

TEST(GetFile, SamePositionTwiceUsesTheFirstRecord) {
    Bytes image = GtImage(3, 4);  // 16 + 4 x 12 bytes at offset 16
    DirRecord shorter;
    shorter.name = NameField("short");
    shorter.stored_size = 20;
    shorter.data_offset = 16;

    ArchiveBuilder image_first;
    image_first.Add("pic", image).AddRecord(shorter);
    std::string a = WriteFixture("extract-twice", image_first.Build());
    ASSERT_EQ(MustList(a).records.size(), 2u);
    Extraction e = ExtractAt(a, 16);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, ExpectedBitmap(image));

    // The short record first: raw bytes, and only its 20 of them.
    ArchiveBuilder short_first;
    short_first.AddRecord(shorter).Add("pic", image);
    Bytes archive = short_first.Build();
    std::string b = WriteFixture("extract-twice", archive);
    ASSERT_EQ(short_first.records()[1].data_offset, 16u);
    ASSERT_EQ(MustList(b).records.size(), 2u);
    e = ExtractAt(b, 16);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.block.bytes, Bytes(archive.begin() + 16, archive.begin() + 36));
}

TEST(GetFile, FlagsRefusedWithNothingOpened) {
    std::string path = WriteFixture("extract-flags", ArchiveBuilder().Add("pic", GtImage(2, 2)).Build());
    MustList(path);
    for (UINT flags : {kFlagRefuse | kFlagToMemory, 0xFFFFFFFFu, kFlagRefuse, 0u, 0xFFFFFEFEu}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
#ifndef _WIN32
        VelmothResetCallCounts();
#endif
        ExpectFails(path, 16, -1, flags);
#ifndef _WIN32
        EXPECT_EQ(VelmothCallCount(kPfCreateFileA), 0u);
        EXPECT_EQ(VelmothCallCount(kPfGlobalAlloc), 0u);
#endif
    }
}

TEST(GetFile, InvalidOrMissingFileGivesFileError) {
    // A failed load frees the cache's block; fail one first so that the
    // block count below shows only what the calls themselves leave.
    EXPECT_EQ(ExtractAt(MissingPath("extract"), 16).result, 6);
    ExpectFails(MissingPath("extract"), 16, 6);
    ExpectFails(WriteFixture("extract-invalid", Bytes(64, 'A')), 16, 6);
    // An archive whose entry runs into the end of the file is invalid too.
    Bytes archive = ArchiveBuilder().Add("x", Bytes(4, 1)).Build();
    PutLE32(archive, archive.size() - 8, static_cast<uint32_t>(archive.size() - 16));
    ExpectFails(WriteFixture("extract-invalid", archive), 16, 6);
}

TEST(GetFile, EmptyEntryGivesAnEmptyMovableBlock) {
    // Added last, the empty entry's offset is the directory's: no other
    // entry has that position.
    ArchiveBuilder b;
    b.Add("x", Bytes(8, 3)).Add("empty", Bytes{});
    std::string path = WriteFixture("extract-empty", b.Build());
    Listing l = MustList(path);
    ASSERT_EQ(l.records.size(), 2u);
    ASSERT_EQ(l.records[1].stored_size, 0u);
    ASSERT_EQ(l.records[1].output_size, 0u);
    ASSERT_EQ(l.records[1].position, b.directory_offset());

    HGLOBAL h = nullptr;
    ASSERT_EQ(TheModule().GetFile(path.c_str(), static_cast<LONG>(b.directory_offset()), &h, kFlagToMemory,
                                  nullptr, 0),
              0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    UINT flags = GlobalFlags(h);
    EXPECT_NE(flags & GMEM_DISCARDED, 0u);
    EXPECT_EQ(flags & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GetFile, EmptyEntryStillNeedsItsFile) {
    ArchiveBuilder b;
    b.Add("x", Bytes(8, 3)).Add("empty", Bytes{});
    std::string path = WriteFixture("extract-vanished", b.Build());
    MustList(path);
    ASSERT_TRUE(std::filesystem::remove(path));
    ExpectFails(path, b.directory_offset(), 6);
}

TEST(GetFile, FileCutShortAfterListingGivesFileError) {
    Bytes image = GtImage(5, 6);  // stride 16
    Bytes plain = AllByteValues();
    struct Cut {
        const char* what;
        int entry;      // 0 the image, 1 the ordinary entry
        uint32_t keep;  // bytes of that entry's data left in the file
    };
    const Cut cuts[] = {
        {"inside the third row", 0, 16 + 2 * 16 + 5},
        {"at a row boundary", 0, 16 + 3 * 16},
        {"one byte short of the last row", 0, static_cast<uint32_t>(image.size() - 1)},
        {"inside the image header", 0, 10},
        {"at the image data", 0, 0},
        {"inside an ordinary entry", 1, 299},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        // Header, directory, then the entry's data last, so that cutting
        // them leaves the header and directory whole.
        const Bytes& data = c.entry == 0 ? image : plain;
        DirRecord record;
        record.name = NameField("cut");
        record.stored_size = static_cast<uint32_t>(data.size());
        record.data_offset = 16 + 24;
        Bytes archive = ArchiveBuilder().AddRecord(record).Build();
        archive.insert(archive.end(), data.begin(), data.end());
        archive.push_back(0);  // data must end before the end of the file
        std::string path = WriteFixture("extract-cut", archive);
        Listing l = MustList(path);
        ASSERT_EQ(l.records.size(), 1u);
        ASSERT_EQ(l.records[0].output_size, c.entry == 0 ? ExpectedBitmap(image).size() : plain.size());
        std::filesystem::resize_file(path, record.data_offset + c.keep);
        ExpectFails(path, record.data_offset, 6);
    }
}

TEST(GetFile, ImageHeaderChangedAfterListingGivesFileError) {
    // 85 pixels make a stride of 256 with no padding; 512 rows make 128 KiB.
    Bytes image = GtImage(85, 512);
    struct Change {
        const char* what;
        uint16_t width, height;
    };
    const Change changes[] = {
        {"one row more", 85, 513},
        {"one row fewer", 85, 511},
        {"wider stride", 86, 512},
        {"narrower stride", 84, 512},
        {"no rows", 85, 0},
        // 196608 x 21846 + 54 is 2^32 more than the listed 131126: equal
        // only when the size is cut to 32 bits.
        {"equal modulo 2^32", 65535, 21846},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::string path = WriteFixture("extract-changed", ArchiveBuilder().Add("pic", image).Build());
        Listing l = MustList(path);
        ASSERT_EQ(l.records.size(), 1u);
        ASSERT_EQ(l.records[0].output_size, 54u + 256u * 512u);
        Patch(path, 16 + 4,
              Bytes{static_cast<uint8_t>(c.width), static_cast<uint8_t>(c.width >> 8),
                    static_cast<uint8_t>(c.height), static_cast<uint8_t>(c.height >> 8)});
        ExpectFails(path, 16, 6);
    }
    // A change that keeps stride x height goes through, with the header now
    // on disk: 2 x 3 at stride 8 holds as many bytes as 1 x 6 at stride 4.
    std::string path = WriteFixture("extract-changed", ArchiveBuilder().Add("pic", GtImage(2, 3)).Build());
    MustList(path);
    Patch(path, 16 + 4, Bytes{1, 0, 6, 0});
    Extraction e = ExtractAt(path, 16);
    ASSERT_EQ(e.result, 0);
    Bytes now = GtImage(2, 3);
    PutLE16(now, 4, 1);
    PutLE16(now, 6, 6);
    EXPECT_EQ(e.block.bytes, ExpectedBitmap(now));
}

}  // namespace
}  // namespace velmoth_test
