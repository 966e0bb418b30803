// Writes the fuzzer's seed archives into the folder given as the argument,
// made with the tests' archive builder: ordinary and image entries, an empty
// archive, and the edges of the container rules.
//
//   velmoth_fuzz_seeds fuzz/corpus
#include <stdio.h>

#include <fstream>
#include <string>

#include "support/archive_builder.h"

using namespace velmoth_test;

namespace {

// Each seed is the fuzzer's four control bytes, then the archive; `fault`
// is the first of them (0: no fault), `nth` the second.
void Write(const std::string& dir, const std::string& name, const Bytes& archive, uint8_t fault = 0,
           uint8_t nth = 0) {
    Bytes bytes{fault, nth, 0, 0};
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    std::ofstream out(dir + "/seed-" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    Write(dir, "empty", ArchiveBuilder().Build());
    Write(dir, "one-entry", ArchiveBuilder().Add("a.txt", Text("hello")).Build());
    Write(dir, "mixed", ArchiveBuilder()
                            .Add("readme.txt", Text("plain bytes"))
                            .Add("PIC.GT", GtImage(3, 2))
                            .Add("pad.gt", GtImage(5, 1, 9))
                            .Add("", Bytes{})
                            .Build());
    Write(dir, "same-names", ArchiveBuilder()
                                 .Add("A.BMP", Text("first"))
                                 .Add("a.bmp", Text("second"))
                                 .Add("A.BMP", Text("third"))
                                 .Build());
    Write(dir, "image-zero-sides",
          ArchiveBuilder().Add("w0", GtImage(0, 4)).Add("h0", GtImage(4, 0)).Trailer(Bytes{0}).Build());
    // A header that fails the image test by one field each.
    Bytes bad_size = GtImage(2, 2);
    PutLE32(bad_size, 12, 99);
    Bytes reversed = GtHeader(1, 1, 4, 0x1006);
    reversed.resize(20, 0x33);
    Write(dir, "not-images", ArchiveBuilder().Add("size", bad_size).Add("format", reversed).Build());
    // A 16-character name with no terminator, and a record shared by two names.
    DirRecord full;
    full.name = NameField("sixteen-chars-xx");
    full.stored_size = 3;
    full.data_offset = 16;
    DirRecord twin = full;
    twin.name = NameField("twin");
    Write(dir, "names", ArchiveBuilder().Add("x", Text("abc")).AddRecord(full).AddRecord(twin).Build());
    // Data in the directory's own bytes, and data that end one byte before
    // the end of the file, less than 16 bytes from it.
    Write(dir, "overlap", ArchiveBuilder().AddRecord(DirRecord{NameField("dir"), 8, 20}).Build());
    Write(dir, "near-end", ArchiveBuilder().AddRecord(DirRecord{NameField("late"), 2, 37}).Trailer(Bytes{0}).Build());
    // The mixed archive with a fault of each kind somewhere in its calls:
    // control byte 1 to 6 picks the function, bit 7 makes it fail from then on.
    const Bytes mixed = ArchiveBuilder().Add("readme.txt", Text("plain bytes")).Add("PIC.GT", GtImage(3, 2)).Build();
    const char* kinds[] = {"alloc", "lock", "open", "size", "seek", "read"};
    for (uint8_t kind = 1; kind <= 6; ++kind) {
        Write(dir, std::string("fault-") + kinds[kind - 1], mixed, kind, static_cast<uint8_t>(kind * 3));
        Write(dir, std::string("fault-") + kinds[kind - 1] + "-on", mixed, static_cast<uint8_t>(kind | 0x80), 1);
    }
    return 0;
}
