#include "image/gt_image.h"

#include "format/bmp_layout.h"
#include "format/byte_order.h"

namespace velmoth {

void WriteBitmapHeaders(unsigned char* out_block, uint16_t width, uint16_t height) {
    unsigned char* p = out_block;
    FillBytes(p, 0, kBitmapHeadersSize);
    p[BitmapFileHeader::kTypeOffset] = 'B';
    p[BitmapFileHeader::kTypeOffset + 1] = 'M';
    StoreLE32(p + BitmapFileHeader::kFileSizeOffset, static_cast<uint32_t>(BitmapFileSize(width, height)));
    StoreLE32(p + BitmapFileHeader::kPixelOffsetOffset, kBitmapHeadersSize);
    StoreLE32(p + BitmapInfoHeader::kSizeOffset, BitmapInfoHeader::kSize);
    StoreLE32(p + BitmapInfoHeader::kWidthOffset, width);
    StoreLE32(p + BitmapInfoHeader::kHeightOffset, height);  // positive: bottom-up
    StoreLE16(p + BitmapInfoHeader::kPlanesOffset, BitmapInfoHeader::kPlanes);
    StoreLE16(p + BitmapInfoHeader::kBitCountOffset, 24);
    // No compression, no image size (allowed for uncompressed rows), no
    // resolution and no colour table: the zeros the block starts with.
}

bool ConvertGtImage(const GtGeometry& image, unsigned char* out_block, ReadImageRow read_row, void* context) {
    WriteBitmapHeaders(out_block, image.width, image.height);
    // Rows are stored top first; the bitmap wants them bottom first, so each
    // goes straight to its place from the end of the block backwards.
    unsigned char* slot = out_block + image.bitmap_size;
    for (uint32_t row = 0; row < image.height; ++row) {
        slot -= image.stride;
        if (!read_row(context, slot, image.stride)) return false;
    }
    return true;
}

}  // namespace velmoth
