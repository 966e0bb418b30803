/*
 * Derives an image's sizes from its width and height in one place, and accepts a header only when
 * the sizes it states agree with them.
 */
#include "format/gt_layout.h"

namespace velmoth {

// Width 5 gives 15 + 3 = 18, cut to 16; width 4 gives 15, cut to 12.
uint32_t RowStride(uint32_t width) { return (3u * width + 3u) & ~3u; }

GtGeometry MakeGtGeometry(uint16_t width, uint16_t height) {
    GtGeometry g;
    g.width = width;
    g.height = height;
    g.stride = RowStride(width);
    g.row_bytes = static_cast<uint64_t>(g.stride) * height;
    g.stored_size = GtImageHeader::kSize + g.row_bytes;
    g.bitmap_size = kBitmapHeadersSize + g.row_bytes;
    return g;
}

bool ParseGtImage(const unsigned char* header, uint32_t stored_size, GtGeometry* geometry) {
    const unsigned char* h = header;
    if (h[0] != 'G' || h[1] != 'T') return false;
    if (LoadLE16(h + GtImageHeader::kFormatCodeOffset) != GtImageHeader::kFormat24Bit) return false;
    if (LoadLE32(h + GtImageHeader::kHeaderSizeOffset) != GtImageHeader::kSize) return false;
    const GtGeometry g = GeometryOfHeader(h);
    if (stored_size != g.stored_size) return false;
    if (stored_size !=
        GtImageHeader::kSize + static_cast<uint64_t>(LoadLE32(h + GtImageHeader::kPixelDataSizeOffset)))
        return false;
    // The bitmap is 38 bytes longer than the entry (54 header bytes against 16), so an entry near
    // the 32-bit limit can still fail here.
    if (!g.Fits32()) return false;
    *geometry = g;
    return true;
}

}  // namespace velmoth
