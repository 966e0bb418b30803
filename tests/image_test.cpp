// The pure image functions, called directly: the row stride, the image
// test with exact arithmetic, the bitmap headers and the conversion.
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "image/gt_image.h"
#include "support/archive_builder.h"

namespace velmoth_test {
namespace {

// The only depth images and the bitmaps made of them hold: 24 bits.
TEST(RowStride, TwentyFourBitRowsPaddedToFour) {
    const struct {
        uint32_t width;
        uint32_t stride;
    } cases[] = {{0, 0}, {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {65535, 3u * 65535 + 3}};
    for (const auto& c : cases) EXPECT_EQ(velmoth::RowStride(c.width), c.stride) << "width " << c.width;
}

TEST(RowStride, TwentyFourBitsIsThreeBytesAPixelPaddedToFour) {
    for (uint32_t width = 0; width <= 65535; ++width) {
        uint32_t stride = velmoth::RowStride(width);
        ASSERT_EQ(stride % 4, 0u) << width;
        ASSERT_GE(stride, 3 * width) << width;
        ASSERT_LT(stride, 3 * width + 4) << width;
    }
}

// A 3 x 2 image's header: rows of 12 bytes (9 and 3 of padding), 24 in all.
Bytes ThreeByTwoHeader() {
    return Bytes{0x47, 0x54, 0x10, 0x06, 0x03, 0x00, 0x02, 0x00,
                 0x10, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00};
}

struct ImageCase {
    const char* what;
    Bytes header;
    uint32_t stored_size;
    bool image;
};

TEST(ParseGtImage, EachRuleAndItsNearMisses) {
    const Bytes three_by_two = ThreeByTwoHeader();
    const ImageCase cases[] = {
        {"3 x 2 with 40 bytes stored", three_by_two, 40, true},
        // The signature "GT", letter case included.
        {"byte 0 not G", With(three_by_two, 0, 0x48), 40, false},
        {"byte 0 small g", With(three_by_two, 0, 0x67), 40, false},
        {"byte 1 not T", With(three_by_two, 1, 0x55), 40, false},
        {"byte 1 small t", With(three_by_two, 1, 0x74), 40, false},
        {"signature gt", With(With(three_by_two, 0, 0x67), 1, 0x74), 40, false},
        {"signature TG", With(With(three_by_two, 0, 0x54), 1, 0x47), 40, false},
        // Format code 0x0610, little-endian.
        {"format bytes reversed", With(With(three_by_two, 2, 0x06), 3, 0x10), 40, false},
        {"format 0x0611", With(three_by_two, 2, 0x11), 40, false},
        {"format 0x0010", With(three_by_two, 3, 0x00), 40, false},
        // Header size 16 as a whole 32-bit value.
        {"header size 0", WithLE32(three_by_two, 8, 0), 40, false},
        {"header size 15", WithLE32(three_by_two, 8, 15), 40, false},
        {"header size 17", WithLE32(three_by_two, 8, 17), 40, false},
        {"header size 0x110", WithLE32(three_by_two, 8, 0x110), 40, false},
        {"header size 0x01000010", WithLE32(three_by_two, 8, 0x01000010), 40, false},
        // The stored size is 16 + stride x height exactly.
        {"stored one short", three_by_two, 39, false},
        {"stored one long", three_by_two, 41, false},
        {"stored without padding", WithLE32(three_by_two, 12, 18), 34, false},
        {"stored 16", three_by_two, 16, false},
        {"stored 0", three_by_two, 0, false},
        // The header's pixel data size agrees with it as well.
        {"pixel size one short", WithLE32(three_by_two, 12, 23), 40, false},
        {"pixel size one long", WithLE32(three_by_two, 12, 25), 40, false},
        {"pixel size 0", WithLE32(three_by_two, 12, 0), 40, false},
        {"pixel size 40", WithLE32(three_by_two, 12, 40), 40, false},
        // Padding makes width 4 take the same rows as width 3.
        {"width 4", With(three_by_two, 4, 4), 40, true},
        {"width 5", With(three_by_two, 4, 5), 40, false},
        // No rows: the bitmap is the headers alone.
        {"width 0", GtHeader(0, 2, 0), 16, true},
        {"height 0", GtHeader(3, 0, 0), 16, true},
        {"width and height 0", GtHeader(0, 0, 0), 16, true},
        {"width 0 with pixel bytes", GtHeader(0, 2, 4), 20, false},
        {"width 65535, one row", GtHeader(65535, 1, 196608), 16 + 196608, true},
        // 65535 x 21846 needs 196608 x 21846 = 4295098368 row bytes; cut to
        // 32 bits that is 131072, which these sizes claim.
        {"row bytes past 2^32, truncated sizes", GtHeader(65535, 21846, 131072), 16 + 131072, false},
        {"row bytes past 2^32, widest", GtHeader(65535, 65535, 4294770688u), 4294770704u, false},
        // 92060 x 46654 = 4294967240 row bytes: 54 more is 0xFFFFFFFE.
        {"largest bitmap that fits", GtHeader(30686, 46654, 4294967240u), 4294967256u, true},
        // 95268 x 45083 = 4294967244: the entry fits, its bitmap does not.
        {"bitmap one past 32 bits", GtHeader(31755, 45083, 4294967244u), 4294967260u, false},
    };
    for (const ImageCase& c : cases) {
        ASSERT_EQ(c.header.size(), 16u) << c.what;
        velmoth::GtGeometry geometry{};
        EXPECT_EQ(velmoth::ParseGtImage(c.header.data(), c.stored_size, &geometry), c.image) << c.what;
    }
}

TEST(ParseGtImage, LooksAtTheSixteenHeaderBytesOnly) {
    // A buffer of exactly 16 bytes: a read behind it shows in the sanitizer
    // builds. Whatever follows the header changes nothing.
    velmoth::GtGeometry geometry{};
    Bytes exact = ThreeByTwoHeader();
    EXPECT_TRUE(velmoth::ParseGtImage(exact.data(), 40, &geometry));
    Bytes longer = ThreeByTwoHeader();
    longer.resize(64, 0xFF);
    EXPECT_TRUE(velmoth::ParseGtImage(longer.data(), 40, &geometry));
    longer[3] = 0x07;
    EXPECT_FALSE(velmoth::ParseGtImage(longer.data(), 40, &geometry));
}

TEST(BitmapFileSize, IsHeadersPlusRowsExactly) {
    EXPECT_EQ(velmoth::BitmapFileSize(3, 2), 78u);
    EXPECT_EQ(velmoth::BitmapFileSize(0, 0), 54u);
    EXPECT_EQ(velmoth::BitmapFileSize(0, 65535), 54u);
    EXPECT_EQ(velmoth::BitmapFileSize(65535, 0), 54u);
    EXPECT_EQ(velmoth::BitmapFileSize(1, 1), 58u);
    EXPECT_EQ(velmoth::BitmapFileSize(30686, 46654), 4294967294u);
    // Computed in 64 bits, never cut to 32.
    EXPECT_EQ(velmoth::BitmapFileSize(65535, 65535), 54u + 196608ull * 65535u);
}

// The bitmap headers of a 3 x 2 image, field by field.
Bytes ThreeByTwoBitmapHeaders() {
    return Bytes{
        0x42, 0x4D,              // "BM"
        0x4E, 0x00, 0x00, 0x00,  // bfSize 78
        0x00, 0x00, 0x00, 0x00,  // reserved
        0x36, 0x00, 0x00, 0x00,  // bfOffBits 54
        0x28, 0x00, 0x00, 0x00,  // biSize 40
        0x03, 0x00, 0x00, 0x00,  // biWidth 3
        0x02, 0x00, 0x00, 0x00,  // biHeight 2, positive: bottom-up
        0x01, 0x00,              // biPlanes 1
        0x18, 0x00,              // biBitCount 24
        0x00, 0x00, 0x00, 0x00,  // biCompression BI_RGB
        0x00, 0x00, 0x00, 0x00,  // biSizeImage 0
        0x00, 0x00, 0x00, 0x00,  // biXPelsPerMeter
        0x00, 0x00, 0x00, 0x00,  // biYPelsPerMeter
        0x00, 0x00, 0x00, 0x00,  // biClrUsed
        0x00, 0x00, 0x00, 0x00,  // biClrImportant
    };
}

TEST(WriteBitmapHeaders, ThreeByTwoGivesTheFiftyFourBytes) {
    const Bytes expected = ThreeByTwoBitmapHeaders();
    uint8_t block[78];
    std::memset(block, 0xEE, sizeof block);
    velmoth::WriteBitmapHeaders(block, 3, 2);
    for (size_t i = 0; i < 54; ++i) EXPECT_EQ(block[i], expected[i]) << "offset " << i;
    // The rows are not the headers' business.
    for (size_t i = 54; i < sizeof block; ++i) EXPECT_EQ(block[i], 0xEE) << "offset " << i;
}

TEST(WriteBitmapHeaders, SizesAndDimensionsAcrossTheRange) {
    struct Case {
        uint16_t width, height;
        uint32_t file_size;
    };
    const Case cases[] = {
        {0, 0, 54}, {0, 7, 54}, {7, 0, 54}, {1, 1, 58}, {65535, 1, 54 + 196608}, {30686, 46654, 4294967294u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Bytes block(54, 0xEE);
        velmoth::WriteBitmapHeaders(block.data(), c.width, c.height);
        // Only the file size and the two sides differ from the 3 x 2 headers.
        Bytes expected = ThreeByTwoBitmapHeaders();
        PutLE32(expected, 2, c.file_size);
        PutLE32(expected, 18, c.width);
        PutLE32(expected, 22, c.height);
        EXPECT_EQ(block, expected);
    }
}

// Rows handed out one at a time from an entry's bytes, as extraction reads them.
struct RowSource {
    const Bytes* entry;
    size_t at;
    int rows_left;  // rows it gives before a read fails
    static bool Read(void* context, unsigned char* into, uint32_t size) {
        RowSource* source = static_cast<RowSource*>(context);
        if (source->rows_left-- == 0 || source->at + size > source->entry->size()) return false;
        std::memcpy(into, source->entry->data() + source->at, size);
        source->at += size;
        return true;
    }
};

TEST(ConvertGtImage, RowsGoBottomUpBehindTheHeaders) {
    const std::pair<uint16_t, uint16_t> sides[] = {{3, 2}, {1, 5}, {5, 1}, {0, 3}, {4, 0}};
    for (const auto& [width, height] : sides) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Bytes entry = GtImage(width, height);
        velmoth::GtGeometry image{};
        ASSERT_TRUE(velmoth::ParseGtImage(entry.data(), static_cast<uint32_t>(entry.size()), &image));
        Bytes block(image.bitmap_size, 0xEE);
        RowSource source{&entry, 16, -1};
        EXPECT_TRUE(velmoth::ConvertGtImage(image, block.data(), RowSource::Read, &source));
        EXPECT_EQ(block, ExpectedBitmap(entry));
        EXPECT_EQ(source.at, entry.size()) << "every row read once";
    }
}

TEST(ConvertGtImage, AFailedReadEndsTheConversion) {
    const Bytes entry = GtImage(3, 4);
    velmoth::GtGeometry image{};
    ASSERT_TRUE(velmoth::ParseGtImage(entry.data(), static_cast<uint32_t>(entry.size()), &image));
    for (int rows = 0; rows < 4; ++rows) {
        Bytes block(image.bitmap_size, 0xEE);
        RowSource source{&entry, 16, rows};
        EXPECT_FALSE(velmoth::ConvertGtImage(image, block.data(), RowSource::Read, &source)) << rows;
        EXPECT_EQ(source.at, 16 + rows * image.stride) << "no read after the failed one";
    }
}

}  // namespace
}  // namespace velmoth_test
