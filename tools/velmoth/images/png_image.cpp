#include "images/png_image.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include "format/byte_order.h"
#include "format/gt_layout.h"

namespace {

// Every buffer the decoder makes is held to what the image being decoded
// calls for (set per call from its header), so a small file that claims to
// inflate to gigabytes fails instead of taking them. One decode at a time
// per thread.
thread_local size_t g_allocation_limit = 0;

void* LimitedMalloc(size_t n) { return n <= g_allocation_limit ? malloc(n) : nullptr; }
void* LimitedRealloc(void* p, size_t n) { return n <= g_allocation_limit ? realloc(p, n) : nullptr; }

// The writer's deflate: zlib's, at the level Pillow and libpng use by
// default (stb's own is slower and makes files half again as large).
constexpr int kDeflateLevel = 6;

unsigned char* ZlibCompress(unsigned char* data, int data_len, int* out_len, int /*quality*/) {
    uLongf n = compressBound(static_cast<uLong>(data_len));
    unsigned char* out = static_cast<unsigned char*>(malloc(n));
    if (out == nullptr) return nullptr;
    if (compress2(out, &n, data, static_cast<uLong>(data_len), kDeflateLevel) != Z_OK || n > INT_MAX) {
        free(out);
        return nullptr;
    }
    *out_len = static_cast<int>(n);
    return out;
}

}  // namespace

// The decoder reads PNG alone, from memory; the writer writes to memory.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 65535
#define STBI_MALLOC(n) LimitedMalloc(n)
#define STBI_REALLOC(p, n) LimitedRealloc(p, n)
#define STBI_FREE(p) free(p)
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS ZlibCompress
#include <stb/stb_image_write.h>

namespace velmoth_tool {

namespace {

using velmoth::LoadLE16;
using velmoth::LoadLE32;

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool Refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
}

// PNG's numbers are big-endian.
uint32_t LoadBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool ValidDepth(uint8_t colour_type, uint8_t depth) {
    switch (colour_type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
    }
    return false;
}

// Walks the chunks of a whole file: each lies within it and has its CRC,
// the header comes first, no chunk belongs to an animation, and the image
// data come before the end chunk.
// The decoder checks none of this itself. `data_size`: the bytes of image
// data (IDAT) in all.
bool CheckChunks(const unsigned char* data, size_t size, uint64_t* data_size, std::string* why) {
    size_t at = sizeof kSignature;
    bool seen_data = false;
    for (bool first = true;; first = false) {
        if (size - at < 12) return Refuse(why, "the file ends before its end chunk (IEND)");
        const uint32_t length = LoadBE32(data + at);
        if (length > 0x7FFFFFFFu || length > size - at - 12)
            return Refuse(why, "a chunk runs past the end of the file");
        const unsigned char* type = data + at + 4;
        const unsigned char* stored_crc = type + 4 + length;
        const uLong crc = crc32(crc32(0, nullptr, 0), type, 4 + length);
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (crc != LoadBE32(stored_crc))
            return Refuse(why, "its " + name + " chunk is damaged (its CRC does not match)");
        if (first && name != "IHDR") return Refuse(why, "its first chunk is not the image header (IHDR)");
        // The decoder shows an animation's default image and drops the
        // frames: storing that would lose them.
        if (name == "acTL" || name == "fcTL" || name == "fdAT")
            return Refuse(why, "it is animated (it has an " + name +
                                   " chunk), and an image entry holds one still image: only its first "
                                   "frame could be stored");
        if (name == "IDAT") {
            seen_data = true;
            *data_size += length;
        }
        if (name == "IEND") return seen_data ? true : Refuse(why, "it has no image data (IDAT)");
        at += 12 + length;
    }
}

// The decoder's pixels (`channels` samples each, 8 or 16 bits, grey or
// RGB, alpha last) as an image entry's rows, or false where that would
// lose something.
template <typename Sample>
bool Convert(const Sample* decoded, int channels, EntryPixels* pixels, std::string* why) {
    constexpr bool wide = sizeof(Sample) == 2;
    auto reduce = [](Sample s, unsigned char* out) {
        if (!wide) {
            *out = static_cast<unsigned char>(s);
            return true;
        }
        *out = static_cast<unsigned char>(s >> 8);
        return (s & 0xFF) == (s >> 8);
    };
    const Sample opaque = wide ? 0xFFFF : 0xFF;
    const bool has_alpha = channels == 2 || channels == 4;
    const int colours = has_alpha ? channels - 1 : channels;
    for (uint32_t y = 0; y < pixels->height; ++y) {
        unsigned char* row = pixels->rows.data() + uint64_t{y} * pixels->stride;
        for (uint32_t x = 0; x < pixels->width; ++x) {
            const Sample* p = decoded + (uint64_t{y} * pixels->width + x) * channels;
            auto where = [x, y] {
                return " (the pixel at x " + std::to_string(x) + ", y " + std::to_string(y) + ")";
            };
            if (has_alpha && p[colours] != opaque)
                return Refuse(why, "it has translucent pixels, which an image entry cannot hold" + where());
            unsigned char rgb[3];
            for (int c = 0; c < 3; ++c)
                if (!reduce(p[colours == 1 ? 0 : c], &rgb[c]))
                    return Refuse(why, "its 16-bit samples do not reduce to 8 bits without loss" + where());
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
    }
    return true;
}

// The decoder's allocation limit while it lives.
class AllocationLimit {
public:
    explicit AllocationLimit(size_t limit) { g_allocation_limit = limit; }
    ~AllocationLimit() { g_allocation_limit = 0; }
};

// One image as the decoder gives it, freed with it.
struct Decoded {
    void* samples = nullptr;
    int width = 0, height = 0, channels = 0;
    bool wide = false;

    ~Decoded() { stbi_image_free(samples); }
    bool Decode(const unsigned char* data, size_t size, bool wide_samples, std::string* why) {
        wide = wide_samples;
        const int n = static_cast<int>(size);
        samples = wide ? static_cast<void*>(stbi_load_16_from_memory(data, n, &width, &height, &channels, 0))
                       : static_cast<void*>(stbi_load_from_memory(data, n, &width, &height, &channels, 0));
        if (samples != nullptr) return true;
        const char* reason = stbi_failure_reason();
        return Refuse(why,
                      std::string("the decoder cannot read it (") + (reason ? reason : "damaged data") + ")");
    }
    size_t SampleBytes() const {
        return static_cast<size_t>(width) * static_cast<size_t>(height) * channels * (wide ? 2 : 1);
    }
};

// A copy of a file whose chunks CheckChunks passed, its palette (PLTE)
// made 256 entries long with the entries it lacks all of one `fill`.
std::vector<unsigned char> WithFullPalette(const unsigned char* data, size_t size, unsigned char fill) {
    std::vector<unsigned char> out(data, data + sizeof kSignature);
    // Up to the end chunk: what follows it CheckChunks never looked at.
    for (size_t at = sizeof kSignature; size - at >= 12 && LoadBE32(data + at) <= size - at - 12;) {
        const uint32_t length = LoadBE32(data + at);
        const unsigned char* chunk = data + at;
        at += 12 + length;
        if (memcmp(chunk + 4, "PLTE", 4) != 0 || length >= 768 || length % 3 != 0) {
            out.insert(out.end(), chunk, chunk + 12 + length);
            if (memcmp(chunk + 4, "IEND", 4) == 0) break;
            continue;
        }
        std::vector<unsigned char> full(4 + 4 + 768 + 4, fill);
        full[0] = 0;
        full[1] = 0;
        full[2] = 768 >> 8;
        full[3] = 768 & 0xFF;
        memcpy(&full[4], chunk + 4, 4 + length);
        const uLong crc = crc32(crc32(0, nullptr, 0), &full[4], 4 + 768);
        for (int k = 0; k < 4; ++k) full[8 + 768 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
        out.insert(out.end(), full.begin(), full.end());
    }
    return out;
}

}  // namespace

bool ReadPngHeader(const unsigned char* head, size_t n, PngHeader* header, std::string* why) {
    why->clear();
    if (n < sizeof kSignature || memcmp(head, kSignature, sizeof kSignature) != 0) return false;
    if (n < kPngHeadSize || LoadBE32(head + 8) != 13 || memcmp(head + 12, "IHDR", 4) != 0)
        return Refuse(why, "its first chunk is not the image header (IHDR)");
    const unsigned char* f = head + 16;
    const uint32_t width = LoadBE32(f), height = LoadBE32(f + 4);
    const uint8_t depth = f[8], colour_type = f[9];
    if (width == 0 || height == 0) return Refuse(why, "its header gives it no pixels");
    if (!ValidDepth(colour_type, depth))
        return Refuse(why, "its header has colour type " + std::to_string(colour_type) + " at " +
                               std::to_string(depth) + " bits, which is not a PNG one");
    if (f[10] != 0 || f[11] != 0 || f[12] > 1)
        return Refuse(why, "its header names a compression, filter or interlace method PNG does not have");
    if (width > 0xFFFF || height > 0xFFFF)
        return Refuse(why, "it is " + std::to_string(width) + " x " + std::to_string(height) +
                               " pixels, larger than the 65535 a side an image entry holds");
    header->width = width;
    header->height = height;
    header->bit_depth = depth;
    header->colour_type = colour_type;
    header->interlaced = f[12] == 1;
    return true;
}

bool DecodePng(const unsigned char* data, size_t size, uint64_t max_pixels, EntryPixels* pixels,
               std::string* why) {
    PngHeader header;
    if (!ReadPngHeader(data, size, &header, why))
        return why->empty() ? Refuse(why, "it is not a PNG file") : false;
    const uint64_t count = uint64_t{header.width} * header.height;
    if (count > max_pixels)
        return Refuse(why, "it has " + std::to_string(count) + " pixels, more than the " +
                               std::to_string(max_pixels) + " taken here");
    if (size > INT_MAX) return Refuse(why, "the file is larger than the decoder reads (2 GiB)");
    uint64_t data_size = 0;
    if (!CheckChunks(data, size, &data_size, why)) return false;
    // Deflate makes at most 1032 bytes of 2 bits (a match of 258 bytes in
    // two codes of one bit): data too short to fill the image cannot be
    // right, and are refused before any buffer of the image's size is made.
    static const uint8_t kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
    const uint64_t image_bits = count * kSamples[header.colour_type] * header.bit_depth;
    if (image_bits / 8 > data_size * 1032 + 1024)
        return Refuse(why, "its image data (" + std::to_string(data_size) + " bytes) are too few for " +
                               std::to_string(header.width) + " x " + std::to_string(header.height) +
                               " pixels");

    // The largest buffer decoding needs: the file's image data gathered,
    // or the rows inflated (at most 8 bytes a pixel and a filter byte a
    // row); twice that, for buffers that grow by doubling.
    uint64_t needed = count * 8 + header.height;
    if (needed < size) needed = size;
    const uint64_t limit = 2 * needed + 65536;
    const AllocationLimit held(limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit));

    const bool wide = header.bit_depth == 16;
    Decoded decoded;
    if (header.colour_type != 3) {
        if (!decoded.Decode(data, size, wide, why)) return false;
    } else {
        // The decoder reads an index past the palette's end from memory it
        // never set; with the palette filled out twice, in two colours, a
        // pixel that uses such an index differs between the two.
        Decoded other;
        const std::vector<unsigned char> dark = WithFullPalette(data, size, 0x00);
        const std::vector<unsigned char> light = WithFullPalette(data, size, 0xFF);
        if (!decoded.Decode(dark.data(), dark.size(), wide, why) ||
            !other.Decode(light.data(), light.size(), wide, why))
            return false;
        if (decoded.SampleBytes() != other.SampleBytes() ||
            memcmp(decoded.samples, other.samples, decoded.SampleBytes()) != 0)
            return Refuse(why, "some of its pixels have a colour index its palette does not have");
    }
    if (static_cast<uint32_t>(decoded.width) != header.width ||
        static_cast<uint32_t>(decoded.height) != header.height || decoded.channels < 1 ||
        decoded.channels > 4)
        return Refuse(why, "the decoder gave another size than its header");

    const velmoth::GtGeometry geometry =
        velmoth::MakeGtGeometry(static_cast<uint16_t>(header.width), static_cast<uint16_t>(header.height));
    pixels->width = geometry.width;
    pixels->height = geometry.height;
    pixels->stride = geometry.stride;
    pixels->rows.assign(static_cast<size_t>(geometry.row_bytes), 0);
    const bool converted =
        wide ? Convert(static_cast<const uint16_t*>(decoded.samples), decoded.channels, pixels, why)
             : Convert(static_cast<const unsigned char*>(decoded.samples), decoded.channels, pixels, why);
    if (!converted) pixels->rows.clear();
    return converted;
}

bool EncodePng(const unsigned char* top_row, ptrdiff_t row_step, uint32_t width, uint32_t height,
               std::vector<unsigned char>* png, std::string* why) {
    if (width == 0 || height == 0) return Refuse(why, "a PNG cannot hold an image without pixels");
    // The writer counts the filtered rows' bytes in an int.
    if (uint64_t{height} * (uint64_t{width} * 3 + 1) > INT_MAX)
        return Refuse(why, "the image is larger than the PNG writer takes (2 GiB of rows)");
    std::vector<unsigned char> rgb(static_cast<size_t>(uint64_t{width} * 3 * height));
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* in = top_row + static_cast<ptrdiff_t>(y) * row_step;
        unsigned char* out = rgb.data() + uint64_t{y} * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
    }
    png->clear();
    auto append = [](void* context, void* bytes, int n) {
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(bytes), static_cast<unsigned char*>(bytes) + n);
    };
    if (!stbi_write_png_to_func(append, png, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(),
                                static_cast<int>(width * 3)))
        return Refuse(why, "out of memory while encoding the PNG");
    return true;
}

bool DeliveredBitmapToPng(const unsigned char* bitmap, size_t size, std::vector<unsigned char>* png,
                          std::string* why) {
    const uint32_t headers = velmoth::kBitmapHeadersSize;
    if (size < headers || bitmap[0] != 'B' || bitmap[1] != 'M' || LoadLE32(bitmap + 10) != headers ||
        LoadLE32(bitmap + 18) > 0xFFFF || LoadLE32(bitmap + 22) > 0xFFFF || LoadLE16(bitmap + 28) != 24)
        return Refuse(why, "the module delivered no 24-bit bottom-up bitmap for it");
    const uint32_t width = LoadLE32(bitmap + 18), height = LoadLE32(bitmap + 22);
    const velmoth::GtGeometry geometry =
        velmoth::MakeGtGeometry(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    if (headers + geometry.row_bytes != size)
        return Refuse(why, "the bitmap the module delivered for it is not of its own size");
    const ptrdiff_t stride = static_cast<ptrdiff_t>(geometry.stride);
    return EncodePng(bitmap + headers + (static_cast<ptrdiff_t>(height) - 1) * stride, -stride, width, height,
                     png, why);
}

}  // namespace velmoth_tool
