// libFuzzer target for the bitmaps `pack --images` reads: any bytes given
// as a file are either left an ordinary entry or become an image entry
// that the module, asked for it, gives back as a bitmap holding the same
// pixels. The pixels are read from both bitmaps here by the layout's own
// rules, not by the code under test.
//
// Input: the bitmap file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abi/abi.h"
#include "fuzz_scratch.h"
#include "host/block.h"
#include "commands/pack_files.h"
#include "platform/posix/platform_test.h"

using Bytes = std::vector<unsigned char>;

namespace {

using velmoth_fuzz::Le32;
using velmoth_fuzz::Require;
using Scratch = velmoth_fuzz::PackScratch;

Scratch& TheScratch() { return velmoth_fuzz::ThePackScratch("bitmap", "in.bmp"); }

// The pixels of a 24-bit bitmap, top row first, three bytes each, without
// the rows' padding: the height's sign says whether rows are stored top
// first, the stride is the row's bytes rounded up to four.
Bytes Pixels(const unsigned char* bmp, size_t size, uint32_t* width_out, uint32_t* height_out) {
    Require(size >= 54, "a bitmap holds its headers");
    const uint32_t offset = Le32(bmp + 10);
    const int32_t width = static_cast<int32_t>(Le32(bmp + 18));
    const int32_t height = static_cast<int32_t>(Le32(bmp + 22));
    Require(width >= 0, "width is not negative");
    Require(bmp[28] == 24 && bmp[29] == 0, "24 bits per pixel");
    const uint64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
    const uint64_t stride = (uint64_t{static_cast<uint32_t>(width)} * 3 + 3) & ~uint64_t{3};
    Require(offset + stride * rows <= size, "the rows lie within the file");
    Bytes pixels;
    pixels.reserve(static_cast<size_t>(rows * width * 3));
    for (uint64_t y = 0; y < rows; ++y) {
        const uint64_t stored = height < 0 ? y : rows - 1 - y;
        const unsigned char* row = bmp + offset + stored * stride;
        pixels.insert(pixels.end(), row, row + uint64_t{static_cast<uint32_t>(width)} * 3);
    }
    *width_out = static_cast<uint32_t>(width);
    *height_out = static_cast<uint32_t>(rows);
    return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& s = TheScratch();
    {
        std::ofstream out(s.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        Require(out.good(), "input written");
    }
    velmoth_tool::PackInput input;
    std::string note;
    velmoth_tool::PackFailure failure;
    const bool png = size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    Require(velmoth_tool::PlanInput(s.input, "p", true, &input, &note, &failure) ||
                (png && failure.kind == velmoth_tool::PackFailure::kRefused),
            "a readable file is planned (a PNG may be refused)");
    if (!input.image || png) return 0;  // refused: stored as it is; PNGs are the png target's

    // Packed, then asked of the module as a host would.
    static unsigned turn = 0;
    const std::string& archive = s.archive[turn++ & 1];
    Require(velmoth_tool::WriteArchive(archive, {input}, true, &failure), "the archive is written");
    HGLOBAL listing = nullptr;
    Require(GetArchiveInfo(archive.c_str(), 0, 0, &listing) == 0, "the packed archive lists");
    velmoth_host::CopyOfBlock records = velmoth_host::TakeCopy(listing);
    Require(records.bytes.size() == 2 * sizeof(velmoth::EntryInfo), "one record and the terminator");
    velmoth::EntryInfo record;
    memcpy(&record, records.bytes.data(), sizeof record);
    Require(record.output_size != record.stored_size, "the entry is an image entry");
    HGLOBAL block = nullptr;
    Require(GetFile(archive.c_str(), static_cast<LONG>(record.position), &block, velmoth::kFlagToMemory,
                    nullptr, 0) == 0,
            "the image entry is extracted");
    const Bytes bitmap = velmoth_host::TakeCopy(block).bytes;
    Require(bitmap.size() == record.output_size, "the bitmap has the listed size");

    uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
    const Bytes in_pixels = Pixels(data, size, &in_w, &in_h);
    const Bytes out_pixels = Pixels(bitmap.data(), bitmap.size(), &out_w, &out_h);
    Require(in_w == out_w && in_h == out_h, "the same width and height");
    Require(in_pixels == out_pixels, "the same pixels");
    Require(VelmothOpenFiles() == 0 && VelmothHeldLocks() == 0, "nothing left open or held");
    return 0;
}
