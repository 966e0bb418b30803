// Recognises the bitmap files that pack can turn into image entries:
// uncompressed 24-bit pictures, bottom-up or top-down, within the 16-bit
// sizes of an image entry.
#pragma once

#include <stdint.h>

#include <string>

#include "format/bmp_layout.h"

namespace velmoth_tool {

struct BitmapRows {
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t stride = 0;        // bytes per row, padding included
    uint64_t pixel_offset = 0;  // first stored row in the file
    bool top_down = false;      // rows stored top first (negative height)
};

// Enough of the file's start to hold the file header and every version of
// the information header.
constexpr size_t kBitmapProbeSize =
    velmoth::BitmapFileHeader::kSize + velmoth::BitmapInfoHeader::kLargestSize;

// Whether the first `n` bytes of a file of `file_size` bytes begin a bitmap
// that converts. On false, `why` says why not when the file is a bitmap at
// all ("BM"), and is left empty otherwise.
bool ParseConvertibleBitmap(const unsigned char* head, size_t n, uint64_t file_size, BitmapRows* rows,
                            std::string* why);

// Why a block the module delivered for an image entry is not the bitmap
// file it is listed as (24 bits, uncompressed, its rows filling exactly its
// `size`), or null when it is one; `why` holds the text it points to.
const char* DeliveredBitmapFault(const unsigned char* data, size_t size, std::string* why);

}  // namespace velmoth_tool
