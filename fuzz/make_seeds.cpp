// Writes the seed inputs of one fuzz target into the folder given, made
// with the tests' archive builder: ordinary and image entries, an empty
// archive, the edges of the container rules, hostile names, and bitmaps.
//
//   velmoth_fuzz_seeds <folder> [archive|extract|names|bitmap|png]
//
// archive (the default): the module target's control bytes, then an
// archive; extract: the extract target's option byte, then an archive;
// names: charset and image bytes, then a name; bitmap: a bitmap file;
// png: a PNG file.
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/archive_builder.h"
#include "support/png_builder.h"

using namespace velmoth_test;

namespace {

struct Seed {
    std::string name;
    Bytes bytes;
};

void Save(const std::string& dir, const std::string& name, const Bytes& prefix, const Bytes& bytes) {
    Bytes all = prefix;
    all.insert(all.end(), bytes.begin(), bytes.end());
    std::ofstream out(dir + "/seed-" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
}

std::vector<Seed> Archives() {
    std::vector<Seed> seeds;
    seeds.push_back({"empty", ArchiveBuilder().Build()});
    seeds.push_back({"one-entry", ArchiveBuilder().Add("a.txt", Text("hello")).Build()});
    seeds.push_back({"mixed", ArchiveBuilder()
                                  .Add("readme.txt", Text("plain bytes"))
                                  .Add("PIC.GT", GtImage(3, 2))
                                  .Add("pad.gt", GtImage(5, 1, 9))
                                  .Add("", Bytes{})
                                  .Build()});
    seeds.push_back({"same-names", ArchiveBuilder()
                                       .Add("A.BMP", Text("first"))
                                       .Add("a.bmp", Text("second"))
                                       .Add("A.BMP", Text("third"))
                                       .Build()});
    seeds.push_back(
        {"image-zero-sides",
         ArchiveBuilder().Add("w0", GtImage(0, 4)).Add("h0", GtImage(4, 0)).Trailer(Bytes{0}).Build()});
    // A header that fails the image test by one field each.
    Bytes bad_size = GtImage(2, 2);
    PutLE32(bad_size, 12, 99);
    Bytes reversed = GtHeader(1, 1, 4, 0x1006);
    reversed.resize(20, 0x33);
    seeds.push_back({"not-images", ArchiveBuilder().Add("size", bad_size).Add("format", reversed).Build()});
    // A 16-character name with no terminator, and a record shared by two names.
    DirRecord full;
    full.name = NameField("sixteen-chars-xx");
    full.stored_size = 3;
    full.data_offset = 16;
    DirRecord twin = full;
    twin.name = NameField("twin");
    seeds.push_back(
        {"names", ArchiveBuilder().Add("x", Text("abc")).AddRecord(full).AddRecord(twin).Build()});
    // Data in the directory's own bytes, and data that end one byte before
    // the end of the file, less than 16 bytes from it.
    seeds.push_back({"overlap", ArchiveBuilder().AddRecord(DirRecord{NameField("dir"), 8, 20}).Build()});
    seeds.push_back(
        {"near-end",
         ArchiveBuilder().AddRecord(DirRecord{NameField("late"), 2, 37}).Trailer(Bytes{0}).Build()});
    // Names that must not become paths as they stand.
    seeds.push_back({"hostile-names", ArchiveBuilder()
                                          .Add("../up", Text("1"))
                                          .Add("/abs", Text("2"))
                                          .Add("a\\b", Text("3"))
                                          .Add("C:x", Text("4"))
                                          .Add("CON", Text("5"))
                                          .Add("nul.txt", Text("6"))
                                          .Add("dot.", Text("7"))
                                          .Add("..", Text("8"))
                                          .Add("\x83\x65\x83\x58\x83\x67", Text("9"))
                                          .Build()});
    return seeds;
}

// Bitmaps as the module makes them of image entries: bottom-up 24-bit
// pictures, and the same rows stored top first.
std::vector<Seed> Bitmaps() {
    std::vector<Seed> seeds;
    const struct {
        const char* name;
        uint16_t width, height;
    } sizes[] = {{"3x2", 3, 2}, {"1x1", 1, 1}, {"5x1", 5, 1}, {"0x4", 0, 4}, {"4x0", 4, 0}, {"7x3", 7, 3}};
    for (const auto& s : sizes) {
        const Bytes bitmap = ExpectedBitmap(GtImage(s.width, s.height, 5));
        seeds.push_back({std::string("bottom-up-") + s.name, bitmap});
        Bytes top_down = bitmap;
        PutLE32(top_down, 22, static_cast<uint32_t>(-static_cast<int32_t>(s.height)));
        seeds.push_back({std::string("top-down-") + s.name, top_down});
    }
    // A later information header (108 bytes) ahead of the same rows.
    Bytes v4 = ExpectedBitmap(GtImage(3, 2, 5));
    v4.insert(v4.begin() + 54, 108 - 40, 0);
    PutLE32(v4, 14, 108);
    PutLE32(v4, 10, 14 + 108);
    PutLE32(v4, 2, static_cast<uint32_t>(v4.size()));
    seeds.push_back({"v4-header", v4});
    return seeds;
}

// PNGs of every colour type and bit depth, interlaced and not, with
// palettes and transparency, some that convert and some refused; one with
// its data deflated for real rather than stored.
std::vector<Seed> Pngs() {
    std::vector<Seed> seeds;
    const struct {
        const char* name;
        uint8_t colour_type, depth;
    } kinds[] = {{"grey1", 0, 1}, {"grey2", 0, 2},  {"grey4", 0, 4},    {"grey8", 0, 8},    {"grey16", 0, 16},
                 {"rgb8", 2, 8},  {"rgb16", 2, 16}, {"palette1", 3, 1}, {"palette8", 3, 8}, {"ga8", 4, 8},
                 {"ga16", 4, 16}, {"rgba8", 6, 8},  {"rgba16", 6, 16}};
    for (const auto& k : kinds)
        for (bool interlaced : {false, true}) {
            PngSpec spec;
            spec.width = 5;
            spec.height = 3;
            spec.bit_depth = k.depth;
            spec.colour_type = k.colour_type;
            spec.interlaced = interlaced;
            const int channels = PngChannels(k.colour_type);
            const uint32_t top = (1u << k.depth) - 1;
            for (uint32_t i = 0; i < spec.width * spec.height * channels; ++i) {
                const bool alpha = (channels == 2 || channels == 4) && i % channels == uint32_t(channels - 1);
                // 16-bit samples whose bytes repeat, so that most convert.
                const uint32_t v = k.depth == 16 ? (i * 37 % 256) * 257 : i * 37 % (top + 1);
                // Palette indices within its eight colours.
                spec.samples.push_back(static_cast<uint16_t>(alpha ? top : k.colour_type == 3 ? v % 8 : v));
            }
            if (k.colour_type == 3) spec.palette = Text("abcdefghijklmnopqrstuvwx");
            seeds.push_back({std::string(k.name) + (interlaced ? "-adam7" : ""), BuildPng(spec)});
        }
    PngSpec translucent;
    translucent.colour_type = 6;
    translucent.samples = {1, 2, 3, 0x80};
    seeds.push_back({"translucent", BuildPng(translucent)});
    PngSpec keyed;
    keyed.width = 2;
    keyed.colour_type = 2;
    keyed.samples = {1, 2, 3, 4, 5, 6};
    keyed.transparency = {0, 4, 0, 5, 0, 6};
    seeds.push_back({"rgb-key", BuildPng(keyed)});
    PngSpec wide;
    wide.bit_depth = 16;
    wide.colour_type = 0;
    wide.samples = {0x1234};
    seeds.push_back({"grey16-lossy", BuildPng(wide)});

    PngSpec deflated;
    deflated.width = 16;
    deflated.height = 8;
    for (uint32_t i = 0; i < 16 * 8 * 3; ++i) deflated.samples.push_back(static_cast<uint16_t>(i / 7 % 256));
    const Bytes raw = PngRawRows(deflated);
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(n);
    compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 9);
    z.resize(n);
    seeds.push_back({"deflated", PngFile({PngChunk("IHDR", PngHeaderData(16, 8, 8, 2, 0)),
                                          PngChunk("IDAT", z), PngChunk("IEND", {})})});
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string target = argc == 3 ? argv[2] : "archive";
    if (argc < 2 || argc > 3 ||
        (target != "archive" && target != "extract" && target != "names" && target != "bitmap" &&
         target != "png")) {
        fprintf(stderr, "usage: %s <folder> [archive|extract|names|bitmap|png]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    if (target == "archive") {
        for (const Seed& s : Archives()) Save(dir, s.name, {0, 0, 0, 0}, s.bytes);
        // The mixed archive with a fault of each kind somewhere in its calls:
        // control byte 1 to 6 picks the function, bit 7 makes it fail from then on.
        const Bytes mixed =
            ArchiveBuilder().Add("readme.txt", Text("plain bytes")).Add("PIC.GT", GtImage(3, 2)).Build();
        const char* kinds[] = {"alloc", "lock", "open", "size", "seek", "read"};
        for (uint8_t kind = 1; kind <= 6; ++kind) {
            Save(dir, std::string("fault-") + kinds[kind - 1], {kind, static_cast<uint8_t>(kind * 3), 0, 0},
                 mixed);
            Save(dir, std::string("fault-") + kinds[kind - 1] + "-on",
                 {static_cast<uint8_t>(kind | 0x80), 1, 0, 0}, mixed);
        }
        // The block with the index refused (control byte 3, bit 0): the
        // records alone, with and without a fault in the allocations after.
        Save(dir, "no-index", {0, 0, 0, 1}, mixed);
        Save(dir, "no-index-alloc", {1, 1, 0, 1}, mixed);
        Save(dir, "no-index-lock", {2, 0, 0, 1}, mixed);
    } else if (target == "extract") {
        // Option byte: the charset in bits 0-1 (cp932, utf-8, latin1), overlaps allowed in bit 2.
        for (const Seed& s : Archives()) Save(dir, s.name, {0}, s.bytes);
        for (const Seed& s : Archives())
            if (s.name == "overlap" || s.name == "hostile-names")
                Save(dir, s.name + "-utf8-overlap", {1 | 4}, s.bytes);
    } else if (target == "names") {
        // Charset byte (an index into the target's list: 0 cp932, 1 utf-8,
        // 2 latin1), image byte, then the name's bytes.
        const struct {
            const char* name;
            uint8_t charset, image;
            std::string bytes;
        } names[] = {
            {"plain", 0, 0, "readme.txt"},
            {"image", 0, 1, "PIC.GT"},
            {"parent", 0, 0, "../up"},
            {"dots", 1, 0, ".."},
            {"drive", 0, 0, "C:\\x"},
            {"device", 0, 0, "com1.log"},
            {"device-image", 0, 1, "CON"},
            {"trailing", 2, 0, "name. "},
            {"forbidden", 2, 0, "a<b>c|d?*"},
            {"cp932", 0, 0, "\x83\x65\x83\x58\x83\x67.txt"},
            {"cp932-backslash", 0, 0, "\x95\x5C.txt"},
            {"utf8-superscript", 1, 0, "LPT\xC2\xB9"},
            {"invalid-utf8", 1, 0, "\xC0\xAF..\xFF"},
            {"latin1-superscript", 2, 1, "com\xB9"},
            {"control", 1, 0, "tab\there"},
        };
        for (const auto& n : names)
            Save(dir, n.name, {n.charset, n.image}, Bytes(n.bytes.begin(), n.bytes.end()));
    } else if (target == "bitmap") {
        for (const Seed& s : Bitmaps()) Save(dir, s.name, {}, s.bytes);
    } else {
        for (const Seed& s : Pngs()) Save(dir, s.name, {}, s.bytes);
    }
    return 0;
}
