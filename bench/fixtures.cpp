/*
 * Generates the benchmark archives and notes, while writing, the offsets and sizes that the timed
 * reads and checks later rely on. Data flows from the archive writer through a callback into a
 * stdio file, and one flag remembers whether any step failed. The order is fixed: header with the
 * totals, then the entries, then the directory, then Finish for the verdict. The whole set shares
 * one new folder, which is removed again if any archive fails.
 */
#include "fixtures.h"

#include "abi/abi.h"
#include "writer/archive_writer.h"
#include "format/arc_layout.h"
#include "format/gt_layout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <vector>

namespace velmoth_bench {

namespace {

constexpr uint32_t kRecordSize = velmoth::ArcDirEntry::kSize;

// The archive writer of the tool on a file of the run's folder, with data
// of a repeating pattern for the large entries.
class FixtureFile {
public:
    // The callback holds this object's address, so the object must stay where it is. A failed open
    // shows up later, as false from Finish.
    explicit FixtureFile(const std::string& path)
        : file_(fopen(path.c_str(), "wb")), writer_([this](const void* data, size_t n) {
              return file_ != nullptr && fwrite(data, 1, n, file_) == n;
          }) {}
    ~FixtureFile() {
        if (file_ != nullptr) fclose(file_);
    }
    FixtureFile(const FixtureFile&) = delete;
    FixtureFile& operator=(const FixtureFile&) = delete;

    velmoth_writer::ArchiveWriter& writer() { return writer_; }
    uint32_t offset() const { return static_cast<uint32_t>(writer_.offset()); }
    void Header(uint32_t entry_count, uint64_t data_size) {
        Note(writer_.WriteHeader(entry_count, data_size));
    }
    void Data(const void* bytes, size_t n) { Note(writer_.WriteData(bytes, n)); }
    // Each 1 MiB piece holds k * 7 + seed cut to a byte; that repeats every 256 bytes, so pieces
    // join without a break. The loop ends early once a write has failed.
    void Pattern(uint64_t n, uint32_t seed) {
        std::vector<unsigned char> piece(1u << 20);
        for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<unsigned char>(k * 7 + seed);
        while (n > 0 && ok_) {
            size_t now = n < piece.size() ? static_cast<size_t>(n) : piece.size();
            Data(piece.data(), now);
            n -= now;
        }
    }
    // Writes the directory; true when every byte landed.
    bool Finish(Fixture* out, uint32_t entry_count) {
        // Taken before WriteDirectory, which moves the offset on.
        out->directory_offset = offset();
        out->entry_count = entry_count;
        Note(writer_.WriteDirectory());
        // fclose stands before ok_ so that the file is closed even after a failed write. Its
        // result counts because buffered bytes may fail only then.
        ok_ = file_ != nullptr && fclose(file_) == 0 && ok_;
        file_ = nullptr;
        return ok_;
    }

private:
    void Note(bool ok) { ok_ = ok_ && ok; }

    FILE* file_;
    velmoth_writer::ArchiveWriter writer_;
    bool ok_ = true;
};

}  // namespace

bool WriteOrdinaryArchive(const std::string& path, uint32_t size, Fixture* out) {
    FixtureFile w(path);
    w.Header(1, size);
    out->path = path;
    out->position = out->read_offset = w.offset();
    out->read_size = out->output_size = size;
    out->last_name = "big.dat";
    w.writer().BeginEntry("big.dat");
    w.Pattern(size, 1);
    w.writer().EndEntry();
    return w.Finish(out, 1);
}

bool WriteImageArchive(const std::string& path, uint16_t width, uint16_t height, Fixture* out) {
    const velmoth::GtGeometry geometry = velmoth::MakeGtGeometry(width, height);
    // row_bytes covers all pixel rows, not one: a 4 x 1 image is stored as 16 + 12 bytes and
    // handed over as 54 + 12.
    const uint32_t pixels = static_cast<uint32_t>(geometry.row_bytes);
    FixtureFile w(path);
    w.Header(1, geometry.stored_size);
    unsigned char h[velmoth::GtImageHeader::kSize];
    velmoth::WriteGtImageHeader(h, width, height);
    out->path = path;
    out->position = w.offset();
    out->read_offset = out->position + velmoth::GtImageHeader::kSize;
    out->read_size = pixels;
    out->output_size = static_cast<uint32_t>(geometry.bitmap_size);
    out->stride = geometry.stride;
    out->last_name = "image.gt";
    w.writer().BeginEntry("image.gt");
    w.Data(h, sizeof h);
    w.Pattern(pixels, 3);
    w.writer().EndEntry();
    return w.Finish(out, 1);
}

bool WriteListingArchive(const std::string& path, uint32_t count, Fixture* out) {
    // Every eighth entry is a 4 x 1 image: 16 header bytes and one 12-byte
    // row; the others are 32 bytes.
    const uint32_t image_size = static_cast<uint32_t>(velmoth::MakeGtGeometry(4, 1).stored_size);
    auto size_of = [image_size](uint32_t i) { return i % 8 == 7 ? image_size : 32u; };
    // The header goes out first and needs the total: 10 entries are nine of 32 bytes and one image
    // of 28, so 316.
    uint64_t data_size = 0;
    for (uint32_t i = 0; i < count; ++i) data_size += size_of(i);

    FixtureFile w(path);
    w.Header(count, data_size);
    out->path = path;
    std::vector<unsigned char> data;
    char name[16];
    for (uint32_t i = 0; i < count; ++i) {
        data.assign(size_of(i), static_cast<unsigned char>(i));
        if (i % 8 == 7) velmoth::WriteGtImageHeader(data.data(), 4, 1);
        snprintf(name, sizeof name, "f%07u", static_cast<unsigned>(i));
        out->last_name = name;
        // Overwritten on each pass, so the last entry's position remains.
        out->position = w.offset();
        w.writer().BeginEntry(name);
        w.Data(data.data(), data.size());
        w.writer().EndEntry();
    }
    // The plain read of a listing takes the directory, which starts where the data ends. The
    // output has one record more, the zero one that CopyRecords also adds.
    out->read_offset = w.offset();
    out->read_size = count * kRecordSize;
    out->output_size = (count + 1) * static_cast<uint32_t>(sizeof(velmoth::EntryInfo));
    return w.Finish(out, count);
}

namespace {

bool MakeRunFolder(std::string* dir) {
#ifdef _WIN32
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    // For a buffer that is too small the call returns the size it needs, hence the upper test.
    if (n == 0 || n >= sizeof temp) return false;
    *dir = std::string(temp) + "velmoth-bench-" + std::to_string(GetCurrentProcessId());
    return CreateDirectoryA(dir->c_str(), nullptr) != 0;
#else
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/velmoth-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated array.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (mkdtemp(name.data()) == nullptr) return false;
    *dir = name.data();
    return true;
#endif
}

}  // namespace

bool WriteFixtureSet(FixtureSet* set, std::string* dir) {
    if (!MakeRunFolder(dir)) return false;
    const std::string at = *dir + "/";
    // The chain stops at the first failure. Each writer sets its path before writing entry data,
    // so the cleanup also finds a half-written file.
    bool ok = WriteListingArchive(at + "other.arc", 1, &set->other) &&
              WriteOrdinaryArchive(at + "big.arc", 256u << 20, &set->big) &&
              WriteImageArchive(at + "square.arc", 4096, 4096, &set->square) &&
              WriteImageArchive(at + "tall.arc", 3, 65535, &set->tall) &&
              WriteListingArchive(at + "list1k.arc", 1000, &set->list_small) &&
              WriteListingArchive(at + "list100k.arc", 100000, &set->list_large);
    if (!ok) RemoveFixtureSet(*set, *dir);
    return ok;
}

// Fixtures that were not begun have an empty path and are skipped. The files go first, since only
// an empty folder can be removed.
void RemoveFixtureSet(const FixtureSet& set, const std::string& dir) {
    for (const Fixture* f : {&set.other, &set.big, &set.square, &set.tall, &set.list_small, &set.list_large})
        if (!f->path.empty()) remove(f->path.c_str());
#ifdef _WIN32
    RemoveDirectoryA(dir.c_str());
#else
    rmdir(dir.c_str());
#endif
}

// Needs n of at least 1. The values 4, 1, 3, 2 give 2.5, and 3, 1, 2 give 2.
double Median(double* values, int n) {
    std::sort(values, values + n);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace velmoth_bench
