// Writes archives front to back: the 16-byte header, the entries' data back
// to back, and the directory of 24-byte records at the end, so every entry
// ends before the end of the file. The module finds data by position, so
// every entry gets one of its own: an empty entry takes one zero byte.
//
// The format-level core shared by the tool's pack command and the
// benchmarks' fixtures; where the bytes go is the caller's business.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace velmoth_writer {

// Writes `n` bytes somewhere; false when they did not all land.
using WriteBytes = std::function<bool(const void* data, size_t n)>;

class ArchiveWriter {
public:
    explicit ArchiveWriter(WriteBytes write) : write_(std::move(write)) {}

    // The bytes an entry of `size` bytes takes in the archive: empty ones
    // take one, so that no two entries start at the same position.
    static uint64_t SpanOf(uint64_t size) { return size == 0 ? 1 : size; }

    // The header of an archive of `entry_count` entries whose spans take
    // `data_size` bytes: the directory's offset follows from them.
    bool WriteHeader(uint32_t entry_count, uint64_t data_size);
    // The next entry's data start here; its record is made by EndEntry.
    void BeginEntry(const std::string& name);
    bool WriteData(const void* bytes, size_t n);
    // The record of the entry begun last: the bytes written since it began
    // (an empty entry's byte of its own is written here, outside it).
    bool EndEntry();
    // A record for data written already, by an entry whose record is at
    // `position` and `size` (update keeps records that shared their data
    // sharing one copy). Not counted as a position of its own.
    void AddRecordAt(const std::string& name, uint64_t position, uint64_t size);
    // The directory, after the last entry's data; false when it does not
    // land where the header said it would, or when two entries share a
    // position (then shared_position() is set), which would hide the later.
    bool WriteDirectory();

    bool shared_position() const { return shared_position_; }

    uint64_t offset() const { return offset_; }

private:
    WriteBytes write_;
    uint64_t offset_ = 0;
    uint64_t directory_offset_ = 0;
    std::string name_;
    uint64_t entry_start_ = 0;
    bool shared_position_ = false;
    std::vector<uint64_t> positions_;
    std::vector<unsigned char> directory_;
};

// Where a planned archive leaves what its format can address: every offset
// must be reachable by a seek, which takes a signed 32-bit distance, and
// the file's size must fit 32 bits.
struct LayoutCheck {
    enum Problem { kFits, kDataReachesSeekLimit, kDirectoryPastSizeLimit } problem = kFits;
    size_t entry = 0;  // the entry that crosses the limit (the last one for the directory)
};
LayoutCheck CheckLayout(const std::vector<uint64_t>& entry_sizes);

}  // namespace velmoth_writer
