#include "format/gt_layout.h"

namespace velmoth {

namespace {
inline uint32_t RoundTo4(uint32_t bytes) { return (bytes + 3u) & ~3u; }
}  // namespace

uint32_t RowStride(uint32_t width, uint32_t bit_depth) {
    switch (bit_depth & 0xFFFFu) {
        case 1:
        case 4:
            return RoundTo4((width * (bit_depth & 0xFFFFu) + 7u) >> 3);
        case 8:
            return RoundTo4(width);
        case 16:
            return RoundTo4(2u * width);
        case 24:
            return RoundTo4(3u * width);
        case 32:
            return 4u * width;
        default:
            return 0;
    }
}

GtGeometry MakeGtGeometry(uint16_t width, uint16_t height) {
    GtGeometry g;
    g.width = width;
    g.height = height;
    g.stride = RowStride(width, 24);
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
    if (stored_size != GtImageHeader::kSize +
                           static_cast<uint64_t>(LoadLE32(h + GtImageHeader::kPixelDataSizeOffset)))
        return false;
    if (!g.Fits32()) return false;
    *geometry = g;
    return true;
}

}  // namespace velmoth
