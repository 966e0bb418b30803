// PNG files in and out of image entries. Out: the rows of a bitmap the
// module delivered, written as an 8-bit RGB PNG with exactly its pixels.
// In: a PNG file, untrusted, turned into an image entry's top-down rows of
// 24-bit pixels when, and only when, that loses nothing. Pure: the caller
// reads and writes the files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace velmoth_tool {

// The start of a PNG file: the signature and the image header chunk.
constexpr size_t kPngHeadSize = 8 + 8 + 13 + 4;

struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bit_depth = 0;
    uint8_t colour_type = 0;
    bool interlaced = false;
};

// Whether the first `n` bytes of a file begin a PNG whose header an image
// entry can hold (at most 65535 pixels a side). On false, `why` says why
// when the file is a PNG at all (its signature), and is empty otherwise.
bool ReadPngHeader(const unsigned char* head, size_t n, PngHeader* header, std::string* why);

// An image entry's pixels: `height` rows, top row first, each `stride`
// bytes of blue, green, red triples and zero padding to a multiple of 4.
struct EntryPixels {
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t stride = 0;
    std::vector<unsigned char> rows;
};

// Decodes the PNG file `data` of `size` bytes into `pixels`. Refused, with
// `why` saying why: what is not a PNG the decoder reads, images larger than
// 65535 pixels a side or of more than `max_pixels` pixels (checked before
// anything is decoded; no buffer grows past what the image's own size
// calls for), animations (their frames would be lost), translucent pixels,
// and 16-bit samples whose low byte is not their high byte (which would
// not come back the same). Grey, palette and RGB images, with or without
// alpha, convert where every pixel is opaque.
bool DecodePng(const unsigned char* data, size_t size, uint64_t max_pixels, EntryPixels* pixels,
               std::string* why);

// Encodes `width` x `height` pixels of blue, green, red triples as an
// 8-bit RGB PNG: row k (from the top) begins at `top_row` + k x
// `row_step` bytes (a negative step reads a bottom-up bitmap). Deflate at
// zlib's default level with a filter chosen per row. False, with `why`,
// for sizes the encoder cannot take or when memory runs out; a PNG cannot
// hold an image with no pixels, so width and height must not be 0.
bool EncodePng(const unsigned char* top_row, ptrdiff_t row_step, uint32_t width, uint32_t height,
               std::vector<unsigned char>* png, std::string* why);

// A bitmap file as the module delivers an image entry (54 header bytes,
// bottom-up rows of 24 bits) as EncodePng writes it. False, with `why`,
// when the block is not such a bitmap of its own size, or as EncodePng.
bool DeliveredBitmapToPng(const unsigned char* bitmap, size_t size, std::vector<unsigned char>* png,
                          std::string* why);

}  // namespace velmoth_tool
