/*
 * Turns a 24-bit bottom-up bitmap into a PNG that fits a square of a given side. MakeThumbnail
 * checks the headers and the total size before it reads a pixel, and takes the output size from
 * ThumbnailSize. It then encodes the bitmap's own rows, or resampled ones when the size changes.
 * Both ways hand EncodePng the last stored row and a negative stride, so the PNG starts with the
 * top row.
 */
#include "serve/thumbnail.h"

#include "format/bmp_layout.h"
#include "format/byte_order.h"
#include "format/gt_layout.h"
#include "images/png_image.h"

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace velmoth_tool {

// Scales the longer side to `side` and the other in proportion, never enlarging: 1000 x 300 at 160
// gives 160 x 48, from (300 * 160 + 500) / 1000.
void ThumbnailSize(uint32_t width, uint32_t height, uint32_t side, uint32_t* out_width,
                   uint32_t* out_height) {
    if (width <= side && height <= side) {
        *out_width = width;
        *out_height = height;
        return;
    }
    // Rounded, in 64 bits: 65535 x 160 fits with room to spare.
    if (width >= height) {
        *out_width = side;
        *out_height = static_cast<uint32_t>((static_cast<uint64_t>(height) * side + width / 2) / width);
    } else {
        *out_height = side;
        *out_width = static_cast<uint32_t>((static_cast<uint64_t>(width) * side + height / 2) / height);
    }
    // A very flat image rounds to nothing: 2000 x 3 at 160 gives (480 + 1000) / 2000 = 0 rows.
    if (*out_width == 0) *out_width = 1;
    if (*out_height == 0) *out_height = 1;
}

bool MakeThumbnail(const unsigned char* bitmap, size_t size, uint32_t side, std::vector<unsigned char>* png,
                   std::string* why) {
    using velmoth::LoadLE16;
    using velmoth::LoadLE32;
    const uint32_t headers = velmoth::kBitmapHeadersSize;
    // The size is tested first, before any field is read. The 0xFFFF limits keep the casts to
    // uint16_t below exact, and also refuse top-down bitmaps, whose negative height reads as a
    // huge number.
    if (size < headers || bitmap[0] != 'B' || bitmap[1] != 'M' || LoadLE32(bitmap + 10) != headers ||
        LoadLE32(bitmap + 18) > 0xFFFF || LoadLE32(bitmap + 22) > 0xFFFF || LoadLE16(bitmap + 28) != 24) {
        *why = "the module delivered no 24-bit bottom-up bitmap for it";
        return false;
    }
    const uint32_t width = LoadLE32(bitmap + 18), height = LoadLE32(bitmap + 22);
    const velmoth::GtGeometry geometry =
        velmoth::MakeGtGeometry(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    if (headers + geometry.row_bytes != size) {
        *why = "the bitmap the module delivered for it is not of its own size";
        return false;
    }
    if (width == 0 || height == 0) {
        *why = "an image without pixels";
        return false;
    }
    uint32_t w = 0, h = 0;
    ThumbnailSize(width, height, side, &w, &h);
    const unsigned char* rows = bitmap + headers;  // bottom row first
    const ptrdiff_t stride = static_cast<ptrdiff_t>(geometry.stride);
    // With 3 rows and a stride of 12, encoding starts at offset 24 and steps back to 0.
    if (w == width && h == height)
        return EncodePng(rows + (static_cast<ptrdiff_t>(height) - 1) * stride, -stride, width, height, png,
                         why);
    // Scaled bottom row first too, then written top row first. Blue,
    // green, red are three channels like any other to the resampler.
    const ptrdiff_t out_stride = static_cast<ptrdiff_t>(w) * 3;
    // Scaled rows are packed without padding: 160 x 48 takes 480 * 48 = 23040 bytes.
    std::vector<unsigned char> scaled(static_cast<size_t>(out_stride) * h);
    if (!stbir_resize_uint8(rows, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride),
                            scaled.data(), static_cast<int>(w), static_cast<int>(h),
                            static_cast<int>(out_stride), 3)) {
        *why = "out of memory while scaling it";
        return false;
    }
    return EncodePng(scaled.data() + (static_cast<ptrdiff_t>(h) - 1) * out_stride, -out_stride, w, h, png,
                     why);
}

}  // namespace velmoth_tool
