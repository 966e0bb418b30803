/*
 * Reads bitmap headers field by field and accepts only pictures whose rows can be taken as they
 * are stored. ParseConvertibleBitmap does the work on the start of a file; DeliveredBitmapFault
 * runs it on a whole block in memory, then adds stricter size checks.
 */
#include "commands/bitmap_input.h"

#include "format/bmp_layout.h"
#include "format/gt_layout.h"

namespace velmoth_tool {

namespace {

using velmoth::BitmapFileHeader;
using velmoth::BitmapInfoHeader;

bool Refuse(std::string* why, const char* reason) {
    *why = reason;
    return false;
}

}  // namespace

bool ParseConvertibleBitmap(const unsigned char* head, size_t n, uint64_t file_size, BitmapRows* rows,
                            std::string* why) {
    // An empty `why` on a false return means "not a bitmap", so text from an earlier call must not
    // linger.
    why->clear();
    if (n < 2 || head[BitmapFileHeader::kTypeOffset] != 'B' || head[BitmapFileHeader::kTypeOffset + 1] != 'M')
        return false;
    if (n < velmoth::kBitmapHeadersSize)
        return Refuse(why, "the file is too short for a bitmap with an information header");
    const uint32_t info_size = velmoth::LoadLE32(head + BitmapInfoHeader::kSizeOffset);
    // 12-byte core headers lay their fields out differently; every later
    // version starts with the 40-byte information header.
    if (info_size < BitmapInfoHeader::kSize || info_size > BitmapInfoHeader::kLargestSize)
        return Refuse(why, "its information header is not a Windows one");
    const int32_t width = static_cast<int32_t>(velmoth::LoadLE32(head + BitmapInfoHeader::kWidthOffset));
    const int32_t height = static_cast<int32_t>(velmoth::LoadLE32(head + BitmapInfoHeader::kHeightOffset));
    if (velmoth::LoadLE16(head + BitmapInfoHeader::kPlanesOffset) != BitmapInfoHeader::kPlanes)
        return Refuse(why, "it has more than one plane");
    if (velmoth::LoadLE16(head + BitmapInfoHeader::kBitCountOffset) != 24)
        return Refuse(why, "it is not 24 bits per pixel");
    if (velmoth::LoadLE32(head + BitmapInfoHeader::kCompressionOffset) != BitmapInfoHeader::kCompressionNone)
        return Refuse(why, "it is compressed");
    // Widened before the sign is changed: -2147483648 has no positive counterpart in 32 bits.
    const int64_t rows_count = height < 0 ? -static_cast<int64_t>(height) : height;
    if (width < 0 || width > 0xFFFF || rows_count > 0xFFFF)
        return Refuse(why, "it is larger than 65535 pixels a side");
    const uint64_t offset = velmoth::LoadLE32(head + BitmapFileHeader::kPixelOffsetOffset);
    if (offset < BitmapFileHeader::kSize + static_cast<uint64_t>(info_size))
        return Refuse(why, "its pixel data overlap its headers");
    const uint32_t stride = velmoth::RowStride(static_cast<uint32_t>(width));
    // Summed in 64 bits, since 65535 rows of 196608 bytes come to 12884705280. Bytes after the
    // last row are accepted here.
    if (offset + static_cast<uint64_t>(stride) * static_cast<uint64_t>(rows_count) > file_size)
        return Refuse(why, "its pixel rows run past the end of the file");
    rows->width = static_cast<uint16_t>(width);
    rows->height = static_cast<uint16_t>(rows_count);
    rows->stride = stride;
    rows->pixel_offset = offset;
    rows->top_down = height < 0;
    return true;
}

const char* DeliveredBitmapFault(const unsigned char* data, size_t size, std::string* why) {
    BitmapRows rows;
    // An empty reason means the "BM" mark was missing, so a text is supplied for it.
    if (!ParseConvertibleBitmap(data, size < kBitmapProbeSize ? size : kBitmapProbeSize, size, &rows, why))
        return why->empty() ? "is not a bitmap file" : why->c_str();
    // The parse succeeded, so the block holds at least the headers and this read stays inside it.
    if (velmoth::LoadLE32(data + BitmapFileHeader::kFileSizeOffset) != size)
        return "has a file header size other than its listed size";
    // Must match exactly, where the parse only set an upper limit: 3 by 2 pixels with rows at
    // offset 54 take 54 + 2 * 12 = 78 bytes, and a block of 80 is refused.
    if (rows.pixel_offset + uint64_t{rows.stride} * rows.height != size)
        return "has pixel rows that do not fill its listed size";
    return nullptr;
}

}  // namespace velmoth_tool
