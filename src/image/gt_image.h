// Image entries: a 16-byte "GT" header and top-down rows of 24-bit pixels,
// handed to hosts as bottom-up Windows bitmap files. Pure functions only.
#pragma once

#include <stdint.h>

#include "plugin/plugin.h"

namespace velmoth {

// Field offsets of the 16-byte image header at the start of an entry's data.
struct GtImageHeader {
    static constexpr uint32_t kSize = 16;
    static constexpr uint32_t kSignature = 0;        // "GT"
    static constexpr uint32_t kFormatCode = 2;       // LE16, must be 0x0610
    static constexpr uint32_t kWidth = 4;            // LE16
    static constexpr uint32_t kHeight = 6;           // LE16
    static constexpr uint32_t kHeaderSize = 8;       // LE32, must be 16
    static constexpr uint32_t kPixelDataSize = 12;   // LE32, stride x height
    static constexpr uint16_t kFormat24Bit = 0x0610;
};

// File header and information header together.
constexpr uint32_t kBitmapHeadersSize = 54;
// Output size minus stored size of every image entry.
constexpr uint32_t kImageSizeGrowth = kBitmapHeadersSize - GtImageHeader::kSize;

// Bytes of one pixel row of `width` pixels at `bit_depth` bits (low 16 bits
// count), rounded up to a multiple of 4; 0 for a depth without a layout.
uint32_t RowStride(uint32_t width, uint32_t bit_depth);

// Whether an entry whose data begin with `header_bytes` (16 bytes) and
// occupy `stored_size` bytes is an image entry whose bitmap fits 32 bits.
bool IsGtImage(const unsigned char* header_bytes, uint32_t stored_size);

// Bitmap file size for an image header that passed IsGtImage, computed
// exactly: 54 + stride x height.
uint64_t BitmapFileSize(uint16_t width, uint16_t height);

// Writes the 54 bytes of bitmap headers at the start of `out_block`.
void WriteBitmapHeaders(unsigned char* out_block, uint16_t width, uint16_t height);

// Writes the 16-byte image header of a `width` x `height` image, for the
// programs that make archives. Inline: the module itself only reads them.
inline void WriteGtImageHeader(unsigned char* out, uint16_t width, uint16_t height) {
    FillBytes(out, 0, GtImageHeader::kSize);
    out[0] = 'G';
    out[1] = 'T';
    StoreLE16(out + GtImageHeader::kFormatCode, GtImageHeader::kFormat24Bit);
    StoreLE16(out + GtImageHeader::kWidth, width);
    StoreLE16(out + GtImageHeader::kHeight, height);
    StoreLE32(out + GtImageHeader::kHeaderSize, GtImageHeader::kSize);
    // Wraps only for sizes the image test then refuses.
    StoreLE32(out + GtImageHeader::kPixelDataSize, RowStride(width, 24) * height);
}

}  // namespace velmoth
