// Writes the seed inputs of one fuzz target into the folder given, made
// with the tests' archive builder: ordinary and image entries, an empty
// archive, the edges of the container rules, hostile names, and bitmaps.
//
//   velmoth_fuzz_seeds <folder> [archive|extract|names|bitmap]
//
// archive (the default): the module target's control bytes, then an
// archive; extract: the extract target's option byte, then an archive;
// names: charset and image bytes, then a name; bitmap: a bitmap file.
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"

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
    seeds.push_back({"image-zero-sides",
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
    seeds.push_back({"names", ArchiveBuilder().Add("x", Text("abc")).AddRecord(full).AddRecord(twin).Build()});
    // Data in the directory's own bytes, and data that end one byte before
    // the end of the file, less than 16 bytes from it.
    seeds.push_back({"overlap", ArchiveBuilder().AddRecord(DirRecord{NameField("dir"), 8, 20}).Build()});
    seeds.push_back(
        {"near-end", ArchiveBuilder().AddRecord(DirRecord{NameField("late"), 2, 37}).Trailer(Bytes{0}).Build()});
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

}  // namespace

int main(int argc, char** argv) {
    const std::string target = argc == 3 ? argv[2] : "archive";
    if (argc < 2 || argc > 3 ||
        (target != "archive" && target != "extract" && target != "names" && target != "bitmap")) {
        fprintf(stderr, "usage: %s <folder> [archive|extract|names|bitmap]\n", argv[0]);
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
            Save(dir, std::string("fault-") + kinds[kind - 1], {kind, static_cast<uint8_t>(kind * 3), 0, 0}, mixed);
            Save(dir, std::string("fault-") + kinds[kind - 1] + "-on", {static_cast<uint8_t>(kind | 0x80), 1, 0, 0},
                 mixed);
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
            if (s.name == "overlap" || s.name == "hostile-names") Save(dir, s.name + "-utf8-overlap", {1 | 4}, s.bytes);
    } else if (target == "names") {
        // Charset byte (an index into the target's list: 0 cp932, 1 utf-8,
        // 2 latin1), image byte, then the name's bytes.
        const struct {
            const char* name;
            uint8_t charset, image;
            std::string bytes;
        } names[] = {
            {"plain", 0, 0, "readme.txt"},      {"image", 0, 1, "PIC.GT"},          {"parent", 0, 0, "../up"},
            {"dots", 1, 0, ".."},               {"drive", 0, 0, "C:\\x"},           {"device", 0, 0, "com1.log"},
            {"device-image", 0, 1, "CON"},      {"trailing", 2, 0, "name. "},       {"forbidden", 2, 0, "a<b>c|d?*"},
            {"cp932", 0, 0, "\x83\x65\x83\x58\x83\x67.txt"}, {"cp932-backslash", 0, 0, "\x95\x5C.txt"},
            {"utf8-superscript", 1, 0, "LPT\xC2\xB9"},       {"invalid-utf8", 1, 0, "\xC0\xAF..\xFF"},
            {"latin1-superscript", 2, 1, "com\xB9"},         {"control", 1, 0, "tab\there"},
        };
        for (const auto& n : names)
            Save(dir, n.name, {n.charset, n.image}, Bytes(n.bytes.begin(), n.bytes.end()));
    } else {
        for (const Seed& s : Bitmaps()) Save(dir, s.name, {}, s.bytes);
    }
    return 0;
}
