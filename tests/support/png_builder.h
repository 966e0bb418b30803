// Builds PNG files byte by byte for the tests and the fuzzers' seeds: any
// colour type and bit depth, palettes and transparency chunks, Adam7
// interlacing, and the chunks alone for corruptions. The image data are
// deflated as stored blocks and the checksums computed here, with no
// library, so that the files do not come from the code they test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"

namespace velmoth_test {

struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t bit_depth = 8;
    uint8_t colour_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool interlaced = false;
    // width x height x channels samples, top row first, each below 2^bit_depth
    // (palette images: one index a pixel).
    std::vector<uint16_t> samples;
    Bytes palette;       // PLTE's data: RGB triples
    Bytes transparency;  // tRNS's data, when not empty
};

// Samples a pixel of the colour type.
int PngChannels(uint8_t colour_type);

// The image data of `spec` before deflating: each row (each pass's rows
// when interlaced) its filter byte 0 and its samples packed big-endian.
Bytes PngRawRows(const PngSpec& spec);
// A zlib stream of `raw` in stored blocks.
Bytes StoredZlib(const Bytes& raw);
// One chunk: length, type, data, CRC.
Bytes PngChunk(const std::string& type, const Bytes& data);
// The 13 bytes of an IHDR chunk's data.
Bytes PngHeaderData(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type,
                    uint8_t interlace);
// The whole file: signature, IHDR, PLTE and tRNS when given, one IDAT, IEND.
Bytes BuildPng(const PngSpec& spec);
// The signature followed by `chunks` as they are.
Bytes PngFile(const std::vector<Bytes>& chunks);

}  // namespace velmoth_test
