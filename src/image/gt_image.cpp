#include "image/gt_image.h"

#include "format/byte_order.h"

namespace velmoth {

bool IsGtImage(const unsigned char* header_bytes, uint32_t stored_size) {
    GtGeometry ignored;
    return ParseGtImage(header_bytes, stored_size, &ignored);
}

void WriteBitmapHeaders(unsigned char* out_block, uint16_t width, uint16_t height) {
    unsigned char* p = out_block;
    FillBytes(p, 0, kBitmapHeadersSize);
    p[0] = 'B';
    p[1] = 'M';
    StoreLE32(p + 2, static_cast<uint32_t>(BitmapFileSize(width, height)));  // bfSize
    StoreLE32(p + 10, kBitmapHeadersSize);                                   // bfOffBits
    StoreLE32(p + 14, 40);                                                   // biSize
    StoreLE32(p + 18, width);                                                // biWidth
    StoreLE32(p + 22, height);                                               // biHeight, bottom-up
    StoreLE16(p + 26, 1);                                                    // biPlanes
    StoreLE16(p + 28, 24);                                                   // biBitCount
    // biCompression (BI_RGB), biSizeImage and the rest stay 0.
}

}  // namespace velmoth
