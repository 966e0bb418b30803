// libFuzzer target for the PNGs `pack --images` and `update` read: any
// bytes given as a file are refused with a reason, or become an image
// entry that the module, asked for it, gives back as a bitmap of the
// pixels the decoder read; that bitmap, written as a PNG as `extract
// --png` writes it, decodes to the same pixels again.
//
// Input: the PNG file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "abi/abi.h"
#include "commands/pack_files.h"
#include "fuzz_scratch.h"
#include "host/block.h"
#include "images/png_image.h"
#include "output/file_io.h"
#include "output/partial_file.h"
#include "platform/posix/platform_test.h"

using Bytes = std::vector<unsigned char>;

namespace {

using velmoth_fuzz::Le32;
using velmoth_fuzz::Require;
using Scratch = velmoth_fuzz::PackScratch;

Scratch& TheScratch() { return velmoth_fuzz::ThePackScratch("png", "in.png"); }

// Images this large take a second each and test nothing smaller ones do.
constexpr uint64_t kPixelsWorthATry = uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& s = TheScratch();
    velmoth_tool::PngHeader header;
    std::string why;
    if (velmoth_tool::ReadPngHeader(data, size, &header, &why) &&
        uint64_t{header.width} * header.height > kPixelsWorthATry)
        return 0;
    {
        std::ofstream out(s.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        Require(out.good(), "input written");
    }
    velmoth_tool::PackInput input;
    std::string note;
    velmoth_tool::PackFailure failure;
    if (!velmoth_tool::PlanInput(s.input, "p", true, &input, &note, &failure)) {
        Require(failure.kind == velmoth_tool::PackFailure::kRefused && !failure.reason.empty(),
                "a PNG not planned is refused with a reason");
        return 0;
    }
    if (!input.png) return 0;  // a bitmap's or a file's path, fuzzed by the bitmap target

    // The module keeps the directory of the path it read last: each
    // archive written goes to the other path.
    static unsigned turn = 0;
    const std::string& archive = s.archive[turn & 1];
    if (!velmoth_tool::WriteArchive(archive, {input}, true, &failure)) {
        if (failure.kind != velmoth_tool::PackFailure::kRefused)
            fprintf(stderr, "%s: %s\n", failure.file.c_str(), failure.reason.c_str());
        Require(failure.kind == velmoth_tool::PackFailure::kRefused && !failure.reason.empty(),
                "a PNG not packed is refused with a reason");
        Require(!velmoth_tool::StatPath(velmoth_tool::PartialPath(archive)).exists,
                "a failed pack leaves no partial file");
        return 0;
    }
    ++turn;

    // What the decoder makes of the file, independently of the archive.
    velmoth_tool::EntryPixels decoded;
    Require(velmoth_tool::DecodePng(data, size, kPixelsWorthATry, &decoded, &why), "a packed PNG decodes");

    HGLOBAL listing = nullptr;
    Require(GetArchiveInfo(archive.c_str(), 0, 0, &listing) == 0, "the packed archive lists");
    velmoth_host::CopyOfBlock records = velmoth_host::TakeCopy(listing);
    Require(records.bytes.size() == 2 * sizeof(velmoth::EntryInfo), "one record and the terminator");
    velmoth::EntryInfo record;
    memcpy(&record, records.bytes.data(), sizeof record);
    Require(record.output_size == record.stored_size + 38, "the entry is an image entry");
    HGLOBAL block = nullptr;
    Require(GetFile(archive.c_str(), static_cast<LONG>(record.position), &block, velmoth::kFlagToMemory,
                    nullptr, 0) == 0,
            "the image entry is extracted");
    const Bytes bitmap = velmoth_host::TakeCopy(block).bytes;
    Require(bitmap.size() == record.output_size, "the bitmap has the listed size");
    Require(Le32(bitmap.data() + 18) == decoded.width && Le32(bitmap.data() + 22) == decoded.height,
            "the same width and height");
    // The bitmap's rows are the entry's bottom row first.
    const size_t stride = decoded.stride;
    for (size_t y = 0; y < decoded.height; ++y)
        Require(memcmp(bitmap.data() + 54 + (decoded.height - 1 - y) * stride,
                       decoded.rows.data() + y * stride, stride) == 0,
                "the same pixels");
    Require(VelmothOpenFiles() == 0 && VelmothHeldLocks() == 0, "nothing left open or held");

    // Out again as extract --png writes it, and in once more.
    Bytes png;
    Require(
        velmoth_tool::EncodePng(bitmap.data() + 54 + (decoded.height - 1) * stride,
                                -static_cast<ptrdiff_t>(stride), decoded.width, decoded.height, &png, &why),
        "the bitmap encodes");
    velmoth_tool::EntryPixels again;
    Require(velmoth_tool::DecodePng(png.data(), png.size(), kPixelsWorthATry, &again, &why),
            "the PNG written decodes");
    Require(again.rows == decoded.rows, "the PNG written has the same pixels");
    return 0;
}
