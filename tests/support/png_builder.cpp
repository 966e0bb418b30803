/*
 * Builds PNG files from the samples of a PngSpec, without a compression library. BuildPng has the
 * samples packed into unfiltered rows, wraps these in a zlib stream of stored blocks and frames
 * the parts as chunks with checksums. The steps from rows to file are separate functions, so other
 * chunk sequences can be put together from them.
 */
#include "support/png_builder.h"

namespace velmoth_test {

namespace {

// Appends, unlike PutLE32, which overwrites; PNG and zlib store these numbers high byte first.
void PutBE32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// The CRC-32 that PNG uses, worked out bit by bit; the text "123456789" gives 0xCBF43926.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1) is all ones or zero, so the polynomial is mixed in only when the bit
        // shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Appends the samples of pixels x0, x0 + dx, ... below `width` of row `y`.
void PackRow(const PngSpec& spec, uint32_t y, uint32_t x0, uint32_t dx, Bytes* out) {
    const int channels = PngChannels(spec.colour_type);
    uint32_t bits = 0;
    int filled = 0;
    for (uint32_t x = x0; x < spec.width; x += dx)
        for (int c = 0; c < channels; ++c) {
            // Samples lie row by row with channels interleaved: width 5, 3 channels, y 1, x 2, c 1
            // is index (5 + 2) * 3 + 1 = 22.
            const uint16_t s = spec.samples[(static_cast<size_t>(y) * spec.width + x) * channels + c];
            if (spec.bit_depth == 16) {
                out->push_back(static_cast<uint8_t>(s >> 8));
                out->push_back(static_cast<uint8_t>(s));
                continue;
            }
            // The first sample ends up in the highest bits: 1, 2, 3, 0 at depth 2 make 0x6C. A
            // sample must fit its depth, as it is not masked and would spill into its neighbour.
            bits = (bits << spec.bit_depth) | s;
            filled += spec.bit_depth;
            // Depths 1, 2, 4 and 8 divide 8, so the count meets it exactly.
            if (filled == 8) {
                out->push_back(static_cast<uint8_t>(bits));
                bits = 0;
                filled = 0;
            }
        }
    // Rows end on a whole byte with the rest padded by zeros: 1, 0, 1 at depth 1 become 0xA0.
    if (filled > 0) out->push_back(static_cast<uint8_t>(bits << (8 - filled)));
}

}  // namespace

int PngChannels(uint8_t colour_type) {
    switch (colour_type) {
        case 0:
            return 1;
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
    }
    return 1;  // palette indices
}

Bytes PngRawRows(const PngSpec& spec) {
    Bytes raw;
    if (!spec.interlaced) {
        for (uint32_t y = 0; y < spec.height; ++y) {
            // Filter type 0: the row's bytes stand as they are.
            raw.push_back(0);
            PackRow(spec, y, 0, 1, &raw);
        }
        return raw;
    }
    // Adam7: seven passes, each a smaller image of every so many pixels;
    // passes without pixels have no rows at all.
    const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    const uint32_t y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
        // Without this a pass with no columns would still add a filter byte per row. At 3 by 3
        // pixels the second pass starts at x 4 and is skipped; the third starts at y 4, so its
        // loop adds nothing.
        if (x0[pass] >= spec.width) continue;
        for (uint32_t y = y0[pass]; y < spec.height; y += dy[pass]) {
            raw.push_back(0);
            PackRow(spec, y, x0[pass], dx[pass], &raw);
        }
    }
    return raw;
}

Bytes StoredZlib(const Bytes& raw) {
    Bytes z = {0x78, 0x01};
    size_t at = 0;
    // Runs at least once, so empty input still gets the final block a stream needs.
    do {
        // A stored block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465.
        const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        // The lowest bit marks the last block; the zero bits above it mean stored.
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length is repeated with its bits inverted, as the format demands.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    } while (at < raw.size());
    // Adler-32 of the raw bytes, not of the blocks; a single byte 1 gives 0x00020002.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(z, (b << 16) | a);
    return z;
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
    Bytes chunk;
    // Counts the data alone, without type or checksum.
    PutBE32(chunk, static_cast<uint32_t>(data.size()));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum covers type and data but not the length, hence the 4 bytes skipped.
    PutBE32(chunk, Crc32(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

Bytes PngHeaderData(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                    uint8_t interlace) {
    Bytes data;
    PutBE32(data, width);
    PutBE32(data, height);
    // The two zeros are the compression and filter methods, for which PNG defines no other value.
    data.insert(data.end(), {bit_depth, colour_type, 0, 0, interlace});
    return data;
}

Bytes PngFile(const std::vector<Bytes>& chunks) {
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

Bytes BuildPng(const PngSpec& spec) {
    std::vector<Bytes> chunks = {PngChunk("IHDR", PngHeaderData(spec.width, spec.height, spec.bit_depth,
                                                                spec.colour_type, spec.interlaced ? 1 : 0))};
    // The order matters: PNG wants the palette before the transparency, and both before the image
    // data.
    if (!spec.palette.empty()) chunks.push_back(PngChunk("PLTE", spec.palette));
    if (!spec.transparency.empty()) chunks.push_back(PngChunk("tRNS", spec.transparency));
    chunks.push_back(PngChunk("IDAT", StoredZlib(PngRawRows(spec))));
    chunks.push_back(PngChunk("IEND", {}));
    return PngFile(chunks);
}

}  // namespace velmoth_test
