// Image entries as the module delivers them: the bitmap file made of an
// entry's header and rows. The one place that says how an image entry
// becomes a bitmap; pure functions on the layouts in format/gt_layout.h
// and format/bmp_layout.h, reading the rows through the caller.
#pragma once

#include <stdint.h>

#include "format/gt_layout.h"

namespace velmoth {

// Bitmap file size for an image of `width` x `height`, computed exactly:
// 54 + stride x height.
inline uint64_t BitmapFileSize(uint16_t width, uint16_t height) {
    return MakeGtGeometry(width, height).bitmap_size;
}

// Writes the 54 bytes of bitmap headers at the start of `out_block`.
void WriteBitmapHeaders(unsigned char* out_block, uint16_t width, uint16_t height);

// Reads the entry's next `size` bytes (one row) into `into`; false when
// they cannot all be read.
using ReadImageRow = bool (*)(void* context, unsigned char* into, uint32_t size);

// Writes the bitmap file of the image `image` into `out_block`, which holds
// image.bitmap_size bytes: the headers, then the rows as `read_row` gives
// them, top row first, each read straight into its place. False, with the
// block partly written, when a row cannot be read.
bool ConvertGtImage(const GtGeometry& image, unsigned char* out_block, ReadImageRow read_row, void* context);

}  // namespace velmoth
