// The Windows bitmap file: a 14-byte file header, an information header of
// at least 40 bytes, then the pixel rows. The module writes the 40-byte
// form in front of an image entry's rows; the tool reads any version of it
// back when it packs a bitmap. Offsets count from the start of the file;
// every field is little-endian.
#pragma once

#include <stdint.h>

namespace velmoth {

struct BitmapFileHeader {
    static constexpr uint32_t kTypeOffset = 0;          // "BM"
    static constexpr uint32_t kFileSizeOffset = 2;      // LE32, the whole file
    static constexpr uint32_t kReservedOffset = 6;      // two LE16, 0
    static constexpr uint32_t kPixelOffsetOffset = 10;  // LE32, where the rows begin
    static constexpr uint32_t kSize = 14;
};
static_assert(BitmapFileHeader::kPixelOffsetOffset + 4 == BitmapFileHeader::kSize,
              "the pixel offset is the file header's last field");

struct BitmapInfoHeader {
    static constexpr uint32_t kSizeOffset = 14;         // LE32, this header's own size
    static constexpr uint32_t kWidthOffset = 18;        // LE32, signed
    static constexpr uint32_t kHeightOffset = 22;       // LE32, signed: > 0 bottom-up, < 0 top-down
    static constexpr uint32_t kPlanesOffset = 26;       // LE16, 1
    static constexpr uint32_t kBitCountOffset = 28;     // LE16, bits per pixel
    static constexpr uint32_t kCompressionOffset = 30;  // LE32
    static constexpr uint32_t kImageSizeOffset = 34;    // LE32, 0 allowed for uncompressed rows
    // Pixels per metre across and down, colours used and important: LE32 each.
    static constexpr uint32_t kClrImportantOffset = 50;
    static constexpr uint32_t kSize = 40;
    // The longest later version (the fifth), which starts with these fields.
    static constexpr uint32_t kLargestSize = 124;
    static constexpr uint32_t kCompressionNone = 0;  // BI_RGB
    static constexpr uint16_t kPlanes = 1;
};
static_assert(BitmapInfoHeader::kSizeOffset == BitmapFileHeader::kSize,
              "the information header follows the file header");
static_assert(BitmapInfoHeader::kClrImportantOffset + 4 ==
                  BitmapInfoHeader::kSizeOffset + BitmapInfoHeader::kSize,
              "the important colours are the 40-byte header's last field");

// The two headers as the module writes them; its rows follow at once.
constexpr uint32_t kBitmapHeadersSize = BitmapFileHeader::kSize + BitmapInfoHeader::kSize;
static_assert(kBitmapHeadersSize == 54, "a bitmap's rows start 54 bytes in");

}  // namespace velmoth
