// Image entries: a 16-byte "GT" header and top-down rows of 24-bit pixels,
// delivered as bottom-up Windows bitmap files of 54 header bytes and the
// same rows. One parser of the header's geometry serves listing,
// extraction and the programs that write archives. Pure: no platform include.
#pragma once

#include <stdint.h>

#include "format/bmp_layout.h"
#include "format/byte_order.h"

namespace velmoth {

struct GtImageHeader {
    static constexpr uint32_t kSignatureOffset = 0;       // "GT"
    static constexpr uint32_t kFormatCodeOffset = 2;      // LE16, must be kFormat24Bit
    static constexpr uint32_t kWidthOffset = 4;           // LE16
    static constexpr uint32_t kHeightOffset = 6;          // LE16
    static constexpr uint32_t kHeaderSizeOffset = 8;      // LE32, must be kSize
    static constexpr uint32_t kPixelDataSizeOffset = 12;  // LE32, stride x height
    static constexpr uint32_t kSize = 16;
    static constexpr uint16_t kFormat24Bit = 0x0610;
};
static_assert(GtImageHeader::kPixelDataSizeOffset + 4 == GtImageHeader::kSize,
              "the pixel data size is the header's last field");

// Bytes of one row of `width` 24-bit pixels, rounded up to a multiple of 4,
// as both the image entry and the bitmap file store it (the only depth
// either holds). A 32-bit product: exact for the 16-bit widths of images.
uint32_t RowStride(uint32_t width);

// The sizes that follow from an image's width and height, formed exactly.
struct GtGeometry {
    uint16_t width;
    uint16_t height;
    uint32_t stride;       // bytes per 24-bit row, padding included
    uint64_t row_bytes;    // stride x height
    uint64_t stored_size;  // the entry in the archive: header and rows
    uint64_t bitmap_size;  // the bitmap file delivered for it
    // Whether the bitmap's size fits the 32-bit output size.
    bool Fits32() const { return bitmap_size <= 0xFFFFFFFFu; }
};
GtGeometry MakeGtGeometry(uint16_t width, uint16_t height);

// Whether an entry whose data begin with the 16 bytes `header` and occupy
// `stored_size` bytes is an image entry whose bitmap fits 32 bits; its
// geometry goes to `geometry` when it is.
bool ParseGtImage(const unsigned char* header, uint32_t stored_size, GtGeometry* geometry);

// The width and height a header claims, whatever else it holds.
inline GtGeometry GeometryOfHeader(const unsigned char* header) {
    return MakeGtGeometry(LoadLE16(header + GtImageHeader::kWidthOffset),
                          LoadLE16(header + GtImageHeader::kHeightOffset));
}

// Writes the 16-byte image header of a `width` x `height` image, for the
// programs that make archives. Inline: the module itself only reads them.
inline void WriteGtImageHeader(unsigned char* out, uint16_t width, uint16_t height) {
    FillBytes(out, 0, GtImageHeader::kSize);
    out[0] = 'G';
    out[1] = 'T';
    StoreLE16(out + GtImageHeader::kFormatCodeOffset, GtImageHeader::kFormat24Bit);
    StoreLE16(out + GtImageHeader::kWidthOffset, width);
    StoreLE16(out + GtImageHeader::kHeightOffset, height);
    StoreLE32(out + GtImageHeader::kHeaderSizeOffset, GtImageHeader::kSize);
    // Wraps only for sizes the image test then refuses.
    StoreLE32(out + GtImageHeader::kPixelDataSizeOffset,
              static_cast<uint32_t>(MakeGtGeometry(width, height).row_bytes));
}

}  // namespace velmoth
