#include "fixtures.h"

#include "archive/archive.h"
#include "image/gt_image.h"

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

using velmoth::StoreLE32;

constexpr uint32_t kHeaderSize = velmoth::ArcHeader::kSize;
constexpr uint32_t kRecordSize = velmoth::ArcDirEntry::kSize;

uint32_t Stride24(uint32_t width) { return velmoth::RowStride(width, 24); }

// Writes an archive front to back: header, data, directory at the end.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const std::string& path) : file_(fopen(path.c_str(), "wb")) {
        unsigned char header[kHeaderSize] = {'A', 'R', 'C', 0};
        ok_ = file_ != nullptr && fwrite(header, 1, sizeof header, file_) == sizeof header;
        offset_ = kHeaderSize;
    }
    ~ArchiveWriter() {
        if (file_ != nullptr) fclose(file_);
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    uint32_t offset() const { return offset_; }
    void Data(const void* bytes, size_t n) {
        ok_ = ok_ && fwrite(bytes, 1, n, file_) == n;
        offset_ += static_cast<uint32_t>(n);
    }
    // Data bytes of a repeating pattern, written a piece at a time.
    void Pattern(uint64_t n, uint32_t seed) {
        std::vector<unsigned char> piece(1u << 20);
        for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<unsigned char>(k * 7 + seed);
        while (n > 0 && ok_) {
            size_t now = n < piece.size() ? static_cast<size_t>(n) : piece.size();
            Data(piece.data(), now);
            n -= now;
        }
    }
    void Record(const char* name, uint32_t stored_size, uint32_t data_offset) {
        unsigned char r[kRecordSize] = {};
        memcpy(r, name, strnlen(name, 15));
        StoreLE32(r + 16, stored_size);
        StoreLE32(r + 20, data_offset);
        directory_.insert(directory_.end(), r, r + kRecordSize);
    }
    // Writes the directory and fixes the header; true when every byte landed.
    bool Finish(Fixture* out) {
        out->directory_offset = offset_;
        out->entry_count = static_cast<uint32_t>(directory_.size() / kRecordSize);
        Data(directory_.data(), directory_.size());
        unsigned char count[4], where[4];
        StoreLE32(count, out->entry_count);
        StoreLE32(where, out->directory_offset);
        ok_ = ok_ && fseek(file_, 4, SEEK_SET) == 0 && fwrite(count, 1, 4, file_) == 4 &&
              fseek(file_, 12, SEEK_SET) == 0 && fwrite(where, 1, 4, file_) == 4;
        ok_ = fclose(file_) == 0 && ok_;
        file_ = nullptr;
        return ok_;
    }

private:
    FILE* file_;
    bool ok_ = false;
    uint32_t offset_ = 0;
    std::vector<unsigned char> directory_;
};

}  // namespace

bool WriteOrdinaryArchive(const std::string& path, uint32_t size, Fixture* out) {
    ArchiveWriter w(path);
    out->path = path;
    out->position = out->read_offset = w.offset();
    out->read_size = out->output_size = size;
    out->last_name = "big.dat";
    w.Pattern(size, 1);
    w.Record("big.dat", size, out->position);
    return w.Finish(out);
}

bool WriteImageArchive(const std::string& path, uint16_t width, uint16_t height, Fixture* out) {
    ArchiveWriter w(path);
    unsigned char h[16];
    velmoth::WriteGtImageHeader(h, width, height);
    uint32_t pixels = Stride24(width) * height;
    out->path = path;
    out->position = w.offset();
    out->read_offset = out->position + 16;
    out->read_size = pixels;
    out->output_size = 54 + pixels;
    out->stride = Stride24(width);
    out->last_name = "image.gt";
    w.Data(h, sizeof h);
    w.Pattern(pixels, 3);
    w.Record("image.gt", 16 + pixels, out->position);
    return w.Finish(out);
}

bool WriteListingArchive(const std::string& path, uint32_t count, Fixture* out) {
    ArchiveWriter w(path);
    out->path = path;
    std::vector<unsigned char> data;
    char name[16];
    for (uint32_t i = 0; i < count; ++i) {
        data.assign(32, static_cast<unsigned char>(i));
        if (i % 8 == 7) {  // a 4 x 1 image: 16 header bytes and one 12-byte row
            data.resize(28);
            velmoth::WriteGtImageHeader(data.data(), 4, 1);
        }
        snprintf(name, sizeof name, "f%07u", static_cast<unsigned>(i));
        uint32_t at = w.offset();
        w.Data(data.data(), data.size());
        w.Record(name, static_cast<uint32_t>(data.size()), at);
        out->last_name = name;
        out->position = at;
    }
    out->read_offset = w.offset();
    out->read_size = count * kRecordSize;
    out->output_size = (count + 1) * 428;
    return w.Finish(out);
}

namespace {

bool MakeRunFolder(std::string* dir) {
#ifdef _WIN32
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) return false;
    *dir = std::string(temp) + "velmoth-bench-" + std::to_string(GetCurrentProcessId());
    return CreateDirectoryA(dir->c_str(), nullptr) != 0;
#else
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/velmoth-bench-XXXXXX";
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
    bool ok = WriteListingArchive(at + "other.arc", 1, &set->other) &&
              WriteOrdinaryArchive(at + "big.arc", 256u << 20, &set->big) &&
              WriteImageArchive(at + "square.arc", 4096, 4096, &set->square) &&
              WriteImageArchive(at + "tall.arc", 3, 65535, &set->tall) &&
              WriteListingArchive(at + "list1k.arc", 1000, &set->list_small) &&
              WriteListingArchive(at + "list100k.arc", 100000, &set->list_large);
    if (!ok) RemoveFixtureSet(*set, *dir);
    return ok;
}

void RemoveFixtureSet(const FixtureSet& set, const std::string& dir) {
    for (const Fixture* f : {&set.other, &set.big, &set.square, &set.tall, &set.list_small, &set.list_large})
        if (!f->path.empty()) remove(f->path.c_str());
#ifdef _WIN32
    RemoveDirectoryA(dir.c_str());
#else
    rmdir(dir.c_str());
#endif
}

double Median(double* values, int n) {
    std::sort(values, values + n);
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace velmoth_bench
