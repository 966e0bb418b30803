#include "image/gt_image.h"

#include "plugin/plugin.h"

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

uint64_t BitmapFileSize(uint16_t width, uint16_t height) {
    return kBitmapHeadersSize + static_cast<uint64_t>(RowStride(width, 24)) * height;
}

bool IsGtImage(const unsigned char* header_bytes, uint32_t stored_size) {
    const unsigned char* h = header_bytes;
    if (h[0] != 0x47) return false;
    if (h[1] != 0x54) return false;
    if (LoadLE16(h + GtImageHeader::kFormatCode) != GtImageHeader::kFormat24Bit) return false;
    if (LoadLE32(h + GtImageHeader::kHeaderSize) != GtImageHeader::kSize) return false;
    uint64_t row_bytes = static_cast<uint64_t>(RowStride(LoadLE16(h + GtImageHeader::kWidth), 24)) *
                         LoadLE16(h + GtImageHeader::kHeight);
    if (stored_size != GtImageHeader::kSize + row_bytes) return false;
    if (stored_size != GtImageHeader::kSize + static_cast<uint64_t>(LoadLE32(h + GtImageHeader::kPixelDataSize)))
        return false;
    // The bitmap must fit the 32-bit output size as well.
    return row_bytes + kBitmapHeadersSize <= 0xFFFFFFFFu;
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
