// Builds archives and image entries byte by byte for the tests, and writes
// each fixture to a file of its own (the module caches by path).
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace velmoth_test {

using Bytes = std::vector<uint8_t>;

void PutLE16(Bytes& b, size_t at, uint16_t v);
void PutLE32(Bytes& b, size_t at, uint32_t v);
uint32_t GetLE32(const Bytes& b, size_t at);

// The bytes of a text.
Bytes Text(const std::string& s);
// `b` with the byte at `at`, or the 32-bit field there, changed.
Bytes With(Bytes b, size_t at, uint8_t value);
Bytes WithLE32(Bytes b, size_t at, uint32_t value);

// A container header: "ARC", the fourth byte, the count at 4 and the
// directory's offset at 12.
Bytes ArchiveHeader(uint32_t count, uint32_t directory_offset, uint8_t fourth = 0);
// A 24-byte directory record: the name field, the stored size at 16 and the
// data offset at 20.
Bytes DirectoryRecord(const std::array<uint8_t, 16>& name, uint32_t stored_size, uint32_t data_offset);
Bytes DirectoryRecord(const std::string& name, uint32_t stored_size, uint32_t data_offset);

// One directory record as it will be written.
struct DirRecord {
    std::array<uint8_t, 16> name{};  // zero-padded; may hold 16 characters
    uint32_t stored_size = 0;
    uint32_t data_offset = 0;
};

std::array<uint8_t, 16> NameField(const std::string& name);

// Header, then every entry's data back to back, then the directory: the
// layout the packer writes. Records can be altered before Build().
class ArchiveBuilder {
public:
    // Adds an entry whose record points at `data`.
    ArchiveBuilder& Add(const std::string& name, const Bytes& data);
    // Adds a record that points wherever the caller says, with no data.
    ArchiveBuilder& AddRecord(const DirRecord& record);
    // Bytes appended after the directory (the default layout needs none:
    // the directory follows the data, so every entry ends before the end).
    ArchiveBuilder& Trailer(const Bytes& bytes);

    Bytes Build() const;
    // Offsets valid after Build(): where the directory and each entry lie.
    uint32_t directory_offset() const { return directory_offset_; }
    const std::vector<DirRecord>& records() const { return records_; }

private:
    struct Pending {
        DirRecord record;
        Bytes data;
        bool has_data;
    };
    std::vector<Pending> pending_;
    Bytes trailer_;
    mutable std::vector<DirRecord> records_;
    mutable uint32_t directory_offset_ = 0;
};

// A 16-byte image header followed by `height` rows of the stride at 24 bits;
// pixel byte k of the rows holds (k * 7 + seed) & 0xFF.
Bytes GtImage(uint16_t width, uint16_t height, uint8_t seed = 1);
// The 16-byte header alone with the given fields.
Bytes GtHeader(uint16_t width, uint16_t height, uint32_t pixel_data_size, uint16_t format = 0x0610,
               uint32_t header_size = 16);
uint32_t Stride24(uint32_t width);

// The bitmap file a module must make of GtImage-style bytes, built here by
// the rules of the format and independently of the module's code.
Bytes ExpectedBitmap(const Bytes& image_entry);

// A folder of this test process's own for fixtures.
std::string FixtureDir();
// Writes `bytes` to a new file whose name starts with `stem`; returns its path.
std::string WriteFixture(const std::string& stem, const Bytes& bytes);
// Writes `bytes` to the file at `path`, replacing it; false when it cannot.
bool WriteFixtureAt(const std::string& path, const Bytes& bytes);
// What the file at `path` holds; "" when it cannot be read.
std::string FileContents(const std::string& path);
// A path of exactly `length` characters to a new fixture that holds
// `bytes`: the fixture folder, "." segments, a name. "" when it cannot be
// written; whether the system opens so long a path is for the caller to try.
std::string FixtureWithPathLength(const Bytes& bytes, size_t length);
// A path that names no file, unique within the process.
std::string MissingPath(const std::string& stem);

}  // namespace velmoth_test
