// PNG in and out of image entries, on both targets: which PNGs convert to
// 24-bit rows without loss and which are refused, that a hostile file
// costs no more memory than its own image, and that what the encoder
// writes decodes to the same pixels. The files are built by the tests'
// own PNG builder; the tool's Python tests check the output with Pillow.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "images/png_image.h"
#include "support/png_builder.h"

namespace velmoth_tool {
namespace {

using velmoth_test::BuildPng;
using velmoth_test::Bytes;
using velmoth_test::PngChunk;
using velmoth_test::PngFile;
using velmoth_test::PngHeaderData;
using velmoth_test::PngSpec;

// A pixel limit that no permitted image reaches: 65535 x 65535 is 4294836225, just under 2^32.
// Tests that pass it see refusals for other reasons than the limit.
constexpr uint64_t kAnyPixels = uint64_t{1} << 32;

// An image entry's rows (blue, green, red, padded to 4) of `rgb` triples.
Bytes EntryRows(uint32_t width, const std::vector<uint32_t>& rgb) {
    // Rounds the row up to a multiple of 4: width 3 gives 9 bytes and a stride of 12, width 5
    // gives 15 and 16.
    const uint32_t stride = (width * 3 + 3) & ~3u;
    const size_t height = rgb.size() / width;
    // The padding stays zero, and the tests compare whole buffers, so the decoder has to write
    // zero padding too.
    Bytes rows(stride * height, 0);
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Triples are 0xRRGGBB, so the lowest byte is blue and goes first: 0x102030 is stored as
        // 30 20 10. `rgb` must hold whole rows and the width must not be 0, as it divides.
        uint8_t* p = rows.data() + (i / width) * stride + (i % width) * 3;
        p[0] = static_cast<uint8_t>(rgb[i]);
        p[1] = static_cast<uint8_t>(rgb[i] >> 8);
        p[2] = static_cast<uint8_t>(rgb[i] >> 16);
    }
    return rows;
}

// Samples are given pixel by pixel, one value for each channel, at the file's own depth. Palette,
// transparency and interlacing keep their defaults until a test sets them.
PngSpec Spec(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
             std::vector<uint16_t> samples) {
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bit_depth = depth;
    spec.colour_type = colour_type;
    spec.samples = std::move(samples);
    return spec;
}

TEST(PngInTest, ColourTypesThatMapToRgbWithoutLossConvert) {
    // The samples are palette indexes out of order, so the first pixel is the third colour, FF 00
    // 7F; a decoder that ignored the indexes would give 10 20 30.
    PngSpec palette = Spec(3, 1, 8, 3, {2, 0, 1});
    palette.palette = {0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0, 0xFF, 0x00, 0x7F};
    // Nine pixels of one bit take two bytes, so the last pixel is the top bit of the second byte.
    PngSpec palette_1bit = Spec(9, 1, 1, 3, {1, 0, 0, 0, 0, 0, 0, 0, 1});
    palette_1bit.palette = {1, 2, 3, 4, 5, 6};
    // Opaque tRNS entries, and a grey key no pixel has, take nothing away.
    PngSpec palette_opaque_trns = palette;
    // Two alpha values for three colours: PNG takes the colours without one as opaque.
    palette_opaque_trns.transparency = {0xFF, 0xFF};
    // Bytes after the end chunk are no chunk: here one whose length would
    // run far past the file.
    Bytes palette_trailer = BuildPng(palette);
    palette_trailer.insert(palette_trailer.end(), {0x7F, 0xFF, 0xFF, 0xFF, 'P', 'L', 'T', 'E', 0, 0, 0, 0});
    PngSpec grey_key_unused = Spec(2, 1, 8, 0, {5, 6});
    // The key is a 16-bit value even for 8-bit samples: here 7, while the pixels are 5 and 6.
    grey_key_unused.transparency = {0x00, 0x07};
    // Five pixels take 15 bytes, so each row also has one byte of padding. All 15 pixels differ,
    // so one put in the wrong place by the interlace passes shows up.
    PngSpec interlaced = Spec(5, 3, 8, 2, {});
    std::vector<uint32_t> interlaced_rgb;
    for (uint16_t i = 0; i < 15; ++i) {
        interlaced.samples.insert(interlaced.samples.end(),
                                  {uint16_t(i * 3), uint16_t(i * 5), uint16_t(255 - i)});
        interlaced_rgb.push_back(uint32_t(i * 3) << 16 | uint32_t(i * 5) << 8 | uint32_t(255 - i));
    }
    interlaced.interlaced = true;
    // Samples under 8 bits scale to the full range: 1 of 3 at two bits becomes 0x55, and 1 of 15
    // at four bits 0x11. A 16-bit sample converts when both its bytes are equal, as 0x1212 is 0x12
    // times 257.
    struct Case {
        const char* what;
        PngSpec spec;
        std::vector<uint32_t> rgb;  // expected, top row first
    } cases[] = {
        {"grey 8", Spec(2, 2, 8, 0, {0, 1, 0x80, 0xFF}), {0, 0x010101, 0x808080, 0xFFFFFF}},
        {"grey 1", Spec(3, 1, 1, 0, {1, 0, 1}), {0xFFFFFF, 0, 0xFFFFFF}},
        {"grey 2", Spec(4, 1, 2, 0, {0, 1, 2, 3}), {0, 0x555555, 0xAAAAAA, 0xFFFFFF}},
        {"grey 4", Spec(2, 1, 4, 0, {0xF, 0x1}), {0xFFFFFF, 0x111111}},
        {"grey 16 whose low bytes repeat the high",
         Spec(2, 1, 16, 0, {0x1212, 0xFEFE}),
         {0x121212, 0xFEFEFE}},
        {"grey and alpha, opaque", Spec(2, 1, 8, 4, {7, 255, 9, 255}), {0x070707, 0x090909}},
        {"grey and alpha 16, opaque", Spec(1, 1, 16, 4, {0x4141, 0xFFFF}), {0x414141}},
        {"RGB 8", Spec(2, 1, 8, 2, {1, 2, 3, 4, 5, 6}), {0x010203, 0x040506}},
        {"RGB 16", Spec(1, 1, 16, 2, {0x0101, 0x8080, 0xFFFF}), {0x0180FF}},
        {"RGBA, opaque", Spec(2, 1, 8, 6, {1, 2, 3, 255, 9, 8, 7, 255}), {0x010203, 0x090807}},
        {"RGBA 16, opaque", Spec(1, 1, 16, 6, {0, 0x2323, 0xFFFF, 0xFFFF}), {0x0023FF}},
        {"palette", palette, {0xFF007F, 0x102030, 0xA0B0C0}},
        {"palette of 1 bit",
         palette_1bit,
         {0x040506, 0x010203, 0x010203, 0x010203, 0x010203, 0x010203, 0x010203, 0x010203, 0x040506}},
        {"palette, bytes after the end (the file built above)",
         PngSpec{3, 1, 8, 3, false, {}, {}, {}},
         {0xFF007F, 0x102030, 0xA0B0C0}},
        {"palette with opaque tRNS", palette_opaque_trns, {0xFF007F, 0x102030, 0xA0B0C0}},
        {"grey with a key no pixel has", grey_key_unused, {0x050505, 0x060606}},
        {"interlaced RGB, 5 x 3 (padded rows)", interlaced, interlaced_rgb},
    };
    for (const Case& c : cases) {
        EntryPixels pixels;
        std::string why;
        // Empty samples mark the row whose file is palette_trailer, which a PngSpec cannot
        // describe; its spec still supplies the expected width and height.
        const Bytes png = c.spec.samples.empty() ? palette_trailer : BuildPng(c.spec);
        ASSERT_TRUE(DecodePng(png.data(), png.size(), kAnyPixels, &pixels, &why)) << c.what << ": " << why;
        EXPECT_EQ(pixels.width, c.spec.width) << c.what;
        EXPECT_EQ(pixels.height, c.spec.height) << c.what;
        EXPECT_EQ(pixels.stride, (c.spec.width * 3 + 3) & ~3u) << c.what;
        EXPECT_EQ(pixels.rows, EntryRows(c.spec.width, c.rgb)) << c.what;
    }
}

TEST(PngInTest, WhatWouldLoseSomethingOrCannotBeReadIsRefusedWithItsReason) {
    PngSpec palette_translucent = Spec(2, 1, 8, 3, {0, 1});
    palette_translucent.palette = {1, 2, 3, 4, 5, 6};
    // The second colour is half transparent and the second pixel uses it. Without that use the row
    // would not test a translucent pixel.
    palette_translucent.transparency = {0xFF, 0x80};
    // Index 5 points past a palette of two colours (six bytes).
    PngSpec palette_short = Spec(3, 1, 8, 3, {0, 1, 5});
    palette_short.palette = {1, 2, 3, 4, 5, 6};
    PngSpec grey_key_used = Spec(2, 1, 8, 0, {5, 7});
    grey_key_used.transparency = {0x00, 0x07};
    PngSpec rgb_key_used = Spec(1, 1, 8, 2, {1, 2, 3});
    // The key is three 16-bit values, 1, 2 and 3, which equal the single pixel.
    rgb_key_used.transparency = {0, 1, 0, 2, 0, 3};
    const Bytes good = BuildPng(Spec(2, 2, 8, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // From the end, IEND takes 12 bytes and the checksum of IDAT 4, so 20 back is the fourth last
    // byte of its data. The header offset is 8 for the signature, 8 for length and type, and 12 to
    // the interlace byte.
    const size_t in_data = good.size() - 20, in_header = 8 + 8 + 12;  // IDAT's data; IHDR's last byte
    const Bytes bad_crc = velmoth_test::With(good, in_data, static_cast<uint8_t>(good[in_data] ^ 1));
    // Flipping the low bit turns interlace method 0 into 1 or back, and PNG allows both, so the
    // checksum is what gives the damage away.
    const Bytes bad_header_crc =
        velmoth_test::With(good, in_header, static_cast<uint8_t>(good[in_header] ^ 1));
    // 78 01 is a valid zlib header, but the next byte selects a reserved block type. The chunk
    // itself is whole, so the fault surfaces in the decoder and not in the chunk checks.
    const Bytes bad_zlib = PngFile({PngChunk("IHDR", PngHeaderData(1, 1, 8, 2, 0)),
                                    PngChunk("IDAT", {0x78, 0x01, 0xFF, 0xFF}), PngChunk("IEND", {})});
    const Bytes no_data = PngFile({PngChunk("IHDR", PngHeaderData(1, 1, 8, 2, 0)), PngChunk("IEND", {})});
    const Bytes gama_first =
        PngFile({PngChunk("gAMA", {0, 0, 0, 1}), PngChunk("IHDR", PngHeaderData(1, 1, 8, 2, 0))});
    // This file and the next three end after the header, so their expected reasons must come from
    // the header, ahead of any complaint about missing data.
    const Bytes zero_width = PngFile({PngChunk("IHDR", PngHeaderData(0, 1, 8, 2, 0))});
    const Bytes wide = PngFile({PngChunk("IHDR", PngHeaderData(65536, 1, 8, 2, 0))});
    const Bytes rgb_4bit = PngFile({PngChunk("IHDR", PngHeaderData(1, 1, 4, 2, 0))});
    const Bytes filter_method_1 = PngFile({PngChunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 1, 0})});
    const Bytes bitmap = {'B', 'M', 0, 0, 0, 0};
    // 12 GiB of rows claimed, 14 bytes of data given.
    const Bytes huge = PngFile({PngChunk("IHDR", PngHeaderData(65535, 65535, 8, 2, 0)),
                                PngChunk("IDAT", velmoth_test::StoredZlib({0, 1, 2})), PngChunk("IEND", {})});
    struct Case {
        const char* what;
        Bytes png;
        const char* reason;  // a part of the message
    } cases[] = {
        {"grey and alpha, one pixel translucent", BuildPng(Spec(2, 1, 8, 4, {1, 255, 2, 254})),
         "translucent pixels, which an image entry cannot hold (the pixel at x 1, y 0)"},
        {"RGBA 16 at 0xFFFE alpha", BuildPng(Spec(1, 1, 16, 6, {0, 0, 0, 0xFFFE})), "translucent"},
        {"palette with a translucent entry in use", BuildPng(palette_translucent), "translucent"},
        {"a palette index past the palette's end", BuildPng(palette_short),
         "a colour index its palette does not have"},
        {"grey whose key a pixel has", BuildPng(grey_key_used), "translucent"},
        {"RGB whose key a pixel has", BuildPng(rgb_key_used), "translucent"},
        {"grey 16 whose low byte differs", BuildPng(Spec(2, 1, 16, 0, {0x1212, 0x1213})),
         "16-bit samples do not reduce to 8 bits without loss (the pixel at x 1, y 0)"},
        {"RGB 16 with a blue that does not reduce", BuildPng(Spec(1, 1, 16, 2, {0, 0, 0x00FF})), "16-bit"},
        {"a damaged data chunk", bad_crc, "its IDAT chunk is damaged"},
        {"a damaged header", bad_header_crc, "its IHDR chunk is damaged"},
        {"data that do not inflate", bad_zlib, "the decoder cannot read it"},
        {"no image data", no_data, "no image data"},
        {"another chunk first", gama_first, "first chunk is not the image header"},
        {"no pixels", zero_width, "no pixels"},
        {"65536 pixels wide", wide, "larger than the 65535 a side"},
        {"RGB at 4 bits", rgb_4bit, "colour type 2 at 4 bits"},
        {"filter method 1", filter_method_1, "compression, filter or interlace method"},
        {"far more pixels than its data can hold", huge,
         "its image data (14 bytes) are too few for 65535 x 65535"},
        {"a bitmap", bitmap, "not a PNG file"},
        {"nothing", Bytes{}, "not a PNG file"},
    };
    for (const Case& c : cases) {
        EntryPixels pixels;
        std::string why;
        EXPECT_FALSE(DecodePng(c.png.data(), c.png.size(), kAnyPixels, &pixels, &why)) << c.what;
        // Matching the reason matters as much as the refusal: many of these files could be refused
        // for something else, and the row would then no longer test its rule.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        // A refusal must leave no partly decoded rows for the caller to use.
        EXPECT_TRUE(pixels.rows.empty()) << c.what;
    }
}

TEST(PngInTest, EveryCutOfAFileIsRefused) {
    PngSpec spec = Spec(3, 2, 8, 6, {});
    // All alphas are 255, so the whole file is accepted; otherwise each cut could be refused for
    // its pixels and the loop would prove nothing.
    for (uint16_t i = 0; i < 6; ++i) spec.samples.insert(spec.samples.end(), {i, 1, 2, 255});
    const Bytes png = BuildPng(spec);
    EntryPixels pixels;
    std::string why;
    ASSERT_TRUE(DecodePng(png.data(), png.size(), kAnyPixels, &pixels, &why)) << why;
    // The cuts run from no bytes to all but the last one, so even a missing byte of the end
    // chunk's checksum must be noticed, although all the pixels are there by then.
    for (size_t n = 0; n < png.size(); ++n)
        EXPECT_FALSE(DecodePng(png.data(), n, kAnyPixels, &pixels, &why)) << "cut to " << n << " bytes";
}

TEST(PngInTest, AFileThatInflatesPastItsImageIsRefusedNotTaken) {
    // A 1 x 1 image whose data inflate to 64 MiB: the decoder may not grow
    // a buffer to hold them (it would, and then use the first row).
    Bytes raw(64u << 20, 0);
    // compress2 reads `n` as the room in `z` and sets it to the length written, so `z` starts at
    // the upper bound and is cut to size afterwards. Bytes left over would follow the zlib stream
    // inside IDAT.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(n);
    ASSERT_EQ(compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    z.resize(n);
    const Bytes bomb =
        PngFile({PngChunk("IHDR", PngHeaderData(1, 1, 8, 2, 0)), PngChunk("IDAT", z), PngChunk("IEND", {})});
    EntryPixels pixels;
    std::string why;
    EXPECT_FALSE(DecodePng(bomb.data(), bomb.size(), kAnyPixels, &pixels, &why));
    EXPECT_NE(why.find("the decoder cannot read it"), std::string::npos) << why;

    // The same pixels inflated to exactly their rows are taken.
    const Bytes exact = BuildPng(Spec(1, 1, 8, 2, {0, 0, 0}));
    EXPECT_TRUE(DecodePng(exact.data(), exact.size(), kAnyPixels, &pixels, &why)) << why;
}

TEST(PngInTest, ImagesOfMorePixelsThanAllowedAreRefusedBeforeDecoding) {
    // The header alone: nothing after it is read.
    const Bytes png = PngFile({PngChunk("IHDR", PngHeaderData(1000, 1000, 8, 2, 0))});
    EntryPixels pixels;
    std::string why;
    // The limit is one below 1000 x 1000. The file has no IDAT, so a decoder that looked for data
    // first would report that instead of the pixel count.
    EXPECT_FALSE(DecodePng(png.data(), png.size(), 999999, &pixels, &why));
    EXPECT_NE(why.find("1000000 pixels, more than the 999999"), std::string::npos) << why;
}

TEST(PngOutTest, EncodedImagesDecodeToTheSamePixels) {
    // Widths that pad their rows by 0 to 3 bytes, read bottom-up as the
    // module's bitmaps are (a negative step from the top row, last in
    // memory) and top-down.
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 64u}) {
        const uint32_t height = 3, stride = (width * 3 + 3) & ~3u;
        Bytes rows(stride * height, 0);
        // Only the pixel bytes are filled. The padding stays zero because the decoded rows,
        // padding included, are compared with this buffer.
        for (size_t k = 0; k < rows.size(); ++k)
            if (k % stride < width * 3) rows[k] = static_cast<uint8_t>(k * 29 + width);
        for (bool bottom_up : {false, true}) {
            Bytes stored = rows;  // as held in memory
            // Row y moves to height - 1 - y: with three rows the top one lands at offset 2 x
            // stride and the middle one stays.
            if (bottom_up)
                for (uint32_t y = 0; y < height; ++y)
                    memcpy(stored.data() + (height - 1 - y) * stride, rows.data() + y * stride, stride);
            const uint8_t* top = bottom_up ? stored.data() + (height - 1) * stride : stored.data();
            // The cast comes before the minus sign: negating the unsigned 32-bit stride 4 would
            // give 4294967292, a huge step forward where ptrdiff_t is 64 bits wide.
            const ptrdiff_t step = bottom_up ? -static_cast<ptrdiff_t>(stride) : stride;
            Bytes png;
            std::string why;
            ASSERT_TRUE(EncodePng(top, step, width, height, &png, &why)) << why;
            EntryPixels pixels;
            ASSERT_TRUE(DecodePng(png.data(), png.size(), kAnyPixels, &pixels, &why)) << width << ": " << why;
            // Both directions must give the same top-down rows, so the comparison is with `rows`
            // and not with `stored`.
            EXPECT_EQ(pixels.rows, rows) << "width " << width << (bottom_up ? ", bottom-up" : ", top-down");
        }
    }
    Bytes png;
    std::string why;
    // A valid pointer, so the refusal below rests on the zero width and not on a missing buffer.
    const uint8_t none[1] = {0};
    EXPECT_FALSE(EncodePng(none, 0, 0, 5, &png, &why));
    EXPECT_NE(why.find("without pixels"), std::string::npos) << why;
}

}  // namespace
}  // namespace velmoth_tool
