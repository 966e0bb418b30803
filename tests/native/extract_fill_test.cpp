// Output blocks are not zero-filled, so every byte handed over must have
// been written: with blocks prefilled once with 0x00 and once with 0xFF, a
// byte left unwritten differs from the expected bytes in one of the runs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/platform_test.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

struct FillGuard {
    explicit FillGuard(int byte) { VelmothSetAllocFill(byte); }
    ~FillGuard() { VelmothSetAllocFill(-1); }
};

TEST(GetFileFill, EveryByteOfTheBlockIsWritten) {
    std::vector<Bytes> entries;
    std::vector<Bytes> expected;
    for (uint16_t width : {0, 1, 2, 3, 4, 5, 7}) {
        entries.push_back(GtImage(width, 3, static_cast<uint8_t>(width)));
        expected.push_back(ExpectedBitmap(entries.back()));
    }
    Bytes plain(777);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    entries.push_back(plain);
    expected.push_back(plain);

    ArchiveBuilder b;
    for (size_t i = 0; i < entries.size(); ++i) b.Add("e" + std::to_string(i), entries[i]);
    std::string path = WriteFixture("fill", b.Build());
    Listing l = ListArchive(path);
    ASSERT_EQ(l.result, 0);
    ASSERT_EQ(l.records.size(), entries.size());

    for (int fill : {0x00, 0xFF}) {
        FillGuard guard(fill);
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "fill " << fill << ", entry " << i);
            Extraction e = ExtractAt(path, l.records[i].position);
            ASSERT_EQ(e.result, 0);
            EXPECT_EQ(e.block.bytes, expected[i]);
        }
    }
}

}  // namespace
}  // namespace velmoth_test
