#include "support/archive_builder.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#define VELMOTH_GETPID _getpid
#else
#include <unistd.h>
#define VELMOTH_GETPID getpid
#endif

namespace velmoth_test {

void PutLE16(Bytes& b, size_t at, uint16_t v) {
    // at() throws when the field does not fit; the vector is not grown, so callers size it first.
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

void PutLE32(Bytes& b, size_t at, uint32_t v) {
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    // Runs from the highest byte down, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
    return v;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Works on its own copy, so one good archive can seed many altered ones.
Bytes With(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

Bytes WithLE32(Bytes b, size_t at, uint32_t value) {
    PutLE32(b, at, value);
    return b;
}

// Bytes 8 to 11 stay zero.
Bytes ArchiveHeader(uint32_t count, uint32_t directory_offset, uint8_t fourth) {
    Bytes h(16, 0);
    h[0] = 'A';
    h[1] = 'R';
    h[2] = 'C';
    h[3] = fourth;
    PutLE32(h, 4, count);
    PutLE32(h, 12, directory_offset);
    return h;
}

Bytes DirectoryRecord(const std::array<uint8_t, 16>& name, uint32_t stored_size, uint32_t data_offset) {
    Bytes r(24, 0);
    for (size_t i = 0; i < name.size(); ++i) r[i] = name[i];
    PutLE32(r, 16, stored_size);
    PutLE32(r, 20, data_offset);
    return r;
}

Bytes DirectoryRecord(const std::string& name, uint32_t stored_size, uint32_t data_offset) {
    return DirectoryRecord(NameField(name), stored_size, data_offset);
}

std::array<uint8_t, 16> NameField(const std::string& name) {
    std::array<uint8_t, 16> field{};
    // Longer names are cut at 16 characters, and a name of exactly 16 leaves no terminating zero.
    for (size_t i = 0; i < name.size() && i < field.size(); ++i) field[i] = static_cast<uint8_t>(name[i]);
    return field;
}

ArchiveBuilder& ArchiveBuilder::Add(const std::string& name, const Bytes& data) {
    Pending p;
    p.record.name = NameField(name);
    // The record's data offset stays 0 here; Build() knows it only once the data before it is laid
    // out.
    p.record.stored_size = static_cast<uint32_t>(data.size());
    p.data = data;
    p.has_data = true;
    pending_.push_back(p);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::AddRecord(const DirRecord& record) {
    // With has_data false, Build() keeps the caller's offset as it stands.
    pending_.push_back(Pending{record, {}, false});
    return *this;
}

ArchiveBuilder& ArchiveBuilder::Trailer(const Bytes& bytes) {
    trailer_ = bytes;
    return *this;
}

Bytes ArchiveBuilder::Build() const {
    // Holds the header's place, since the directory offset is known only after the data. Entries
    // of 5 and 3 bytes land at 16 and 21, and the directory at 24.
    Bytes out(16, 0);
    // Starting afresh lets Build() be called again, also after more entries were added.
    records_.clear();
    for (const Pending& p : pending_) {
        DirRecord r = p.record;
        if (p.has_data) {
            r.data_offset = static_cast<uint32_t>(out.size());
            out.insert(out.end(), p.data.begin(), p.data.end());
        }
        records_.push_back(r);
    }
    directory_offset_ = static_cast<uint32_t>(out.size());
    // The count includes records added without data.
    const Bytes header = ArchiveHeader(static_cast<uint32_t>(records_.size()), directory_offset_);
    std::copy(header.begin(), header.end(), out.begin());
    for (const DirRecord& r : records_) {
        const Bytes record = DirectoryRecord(r.name, r.stored_size, r.data_offset);
        out.insert(out.end(), record.begin(), record.end());
    }
    out.insert(out.end(), trailer_.begin(), trailer_.end());
    return out;
}

// Rounds the 3 * width bytes of a row up to a multiple of 4: width 5 gives 18 & ~3 = 16, width 4
// stays at 12.
uint32_t Stride24(uint32_t width) { return (3 * width + 3) & ~3u; }

// Fields are written as given and not checked against each other, so a test can make a header that
// contradicts its rows.
Bytes GtHeader(uint16_t width, uint16_t height, uint32_t pixel_data_size, uint16_t format,
               uint32_t header_size) {
    Bytes h(16, 0);
    h[0] = 'G';
    h[1] = 'T';
    PutLE16(h, 2, format);
    PutLE16(h, 4, width);
    PutLE16(h, 6, height);
    PutLE32(h, 8, header_size);
    PutLE32(h, 12, pixel_data_size);
    return h;
}

Bytes GtImage(uint16_t width, uint16_t height, uint8_t seed) {
    uint32_t rows = Stride24(width) * height;
    Bytes b = GtHeader(width, height, rows);
    b.resize(16 + static_cast<size_t>(rows));
    // 7 shares no factor with 256, so the pattern repeats only after 256 bytes; seed 1 starts 1,
    // 8, 15.
    for (uint32_t k = 0; k < rows; ++k) b[16 + k] = static_cast<uint8_t>(k * 7 + seed);
    return b;
}

// Takes the dimensions from the entry's header and ignores its size fields, so the entry must hold
// `height` full rows after byte 16.
Bytes ExpectedBitmap(const Bytes& entry) {
    uint32_t width = entry[4] | (entry[5] << 8);
    uint32_t height = entry[6] | (entry[7] << 8);
    uint32_t stride = Stride24(width);
    // 54 is the 14-byte file header plus the 40-byte info header; fields not set below stay zero.
    Bytes bmp(54 + static_cast<size_t>(stride) * height, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLE32(bmp, 2, static_cast<uint32_t>(bmp.size()));
    PutLE32(bmp, 10, 54);
    PutLE32(bmp, 14, 40);
    PutLE32(bmp, 18, width);
    // A positive height marks the rows as stored bottom-up, which is why the loop below reverses
    // them.
    PutLE32(bmp, 22, height);
    PutLE16(bmp, 26, 1);
    PutLE16(bmp, 28, 24);
    for (uint32_t k = 0; k < height; ++k) {
        const uint8_t* src = entry.data() + 16 + static_cast<size_t>(k) * stride;
        // With height 3, source row 0 goes to row 2 of the file and source row 2 to row 0.
        uint8_t* dst = bmp.data() + 54 + static_cast<size_t>(height - 1 - k) * stride;
        std::copy(src, src + stride, dst);
    }
    return bmp;
}

std::string FixtureDir() {
    // Worked out on the first call only; the process id keeps test processes running side by side
    // apart.
    static const std::string dir = [] {
        auto p =
            std::filesystem::temp_directory_path() / ("velmoth-test-" + std::to_string(VELMOTH_GETPID()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return dir;
}

namespace {
std::string UniqueName(const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    // The folder is removed after each round of tests; a repeated run
    // makes it again.
    std::error_code ignored;
    std::filesystem::create_directories(FixtureDir(), ignored);
    // The counter is shared by all stems: "a" then "b" give a-0.arc and b-1.arc.
    return (std::filesystem::path(FixtureDir()) / (stem + "-" + std::to_string(counter++) + ".arc")).string();
}
}  // namespace

bool WriteFixtureAt(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so a write that fails only then still turns the result
    // false.
    out.close();
    return static_cast<bool>(out);
}

std::string FileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WriteFixture(const std::string& stem, const Bytes& bytes) {
    std::string path = UniqueName(stem);
    if (!WriteFixtureAt(path, bytes)) throw std::runtime_error("cannot write fixture " + path);
    return path;
}

std::string FixtureWithPathLength(const Bytes& bytes, size_t length) {
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    const std::string head = FixtureDir() + separator;
    // Each "." segment adds two characters; the names differ by one.
    for (std::string name : {"long.arc", "long-.arc"}) {
        // The length test must come first because the subtraction is unsigned. The names have 8
        // and 9 characters, so one of them leaves an even rest: head 20 and length 33 leave 5 for
        // the first, 4 for the second, hence two segments.
        if (head.size() + name.size() > length || (length - head.size() - name.size()) % 2 != 0) continue;
        if (!WriteFixtureAt(head + name, bytes)) return "";
        std::string path = head;
        for (size_t k = (length - head.size() - name.size()) / 2; k != 0; --k) {
            path += '.';
            path += separator;
        }
        return path + name;
    }
    // Reached when `length` is too short for the folder and a name of the right parity.
    return "";
}

std::string MissingPath(const std::string& stem) { return UniqueName(stem + "-missing"); }

}  // namespace velmoth_test
