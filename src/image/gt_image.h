// Image entries as the module serves them: the recognition test and the
// bitmap headers written in front of the rows. Pure functions on the
// layout in format/gt_layout.h.
#pragma once

#include <stdint.h>

#include "format/gt_layout.h"

namespace velmoth {

// Whether an entry whose data begin with `header_bytes` (16 bytes) and
// occupy `stored_size` bytes is an image entry whose bitmap fits 32 bits.
bool IsGtImage(const unsigned char* header_bytes, uint32_t stored_size);

// Bitmap file size for an image of `width` x `height`, computed exactly:
// 54 + stride x height.
inline uint64_t BitmapFileSize(uint16_t width, uint16_t height) {
    return MakeGtGeometry(width, height).bitmap_size;
}

// Writes the 54 bytes of bitmap headers at the start of `out_block`.
void WriteBitmapHeaders(unsigned char* out_block, uint16_t width, uint16_t height);

}  // namespace velmoth
