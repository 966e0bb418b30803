/*
 * Bytes leave in one forward pass through the caller's write function, while the directory records
 * gather in memory until WriteDirectory sends them last. The running offset_ ties the methods
 * together: WriteData advances it, BeginEntry notes it, and EndEntry takes the difference as the
 * stored size. The calls go WriteHeader, then BeginEntry, WriteData and EndEntry for an entry,
 * then WriteDirectory, since the header has already promised where the directory lands.
 * CheckLayout tests such a plan from the entry sizes alone.
 */
#include "writer/archive_writer.h"

#include <algorithm>

#include "format/arc_layout.h"
#include "format/bounds.h"
#include "format/byte_order.h"

namespace velmoth_writer {

namespace {

using velmoth::ArcDirEntry;
using velmoth::ArcHeader;
using velmoth::StoreLE32;

constexpr uint64_t kSeekLimit = uint64_t{1} << 31;

}  // namespace

bool ArchiveWriter::WriteHeader(uint32_t entry_count, uint64_t data_size) {
    // data_size must count spans, not raw sizes: entries of 5 and 0 bytes take 6, which puts the
    // directory at 16 + 6 = 22.
    directory_offset_ = velmoth::EndOf(ArcHeader::kSize, data_size);
    unsigned char header[ArcHeader::kSize] = {};
    velmoth::CopyBytes(header + ArcHeader::kSignatureOffset, "ARC", ArcHeader::kSignatureSize);
    StoreLE32(header + ArcHeader::kEntryCountOffset, entry_count);
    StoreLE32(header + ArcHeader::kDirectoryOffsetOffset, static_cast<uint32_t>(directory_offset_));
    directory_.reserve(static_cast<size_t>(entry_count) * ArcDirEntry::kSize);
    return WriteData(header, sizeof header);
}

void ArchiveWriter::BeginEntry(const std::string& name) {
    name_ = name;
    entry_start_ = offset_;
}

bool ArchiveWriter::WriteData(const void* bytes, size_t n) {
    offset_ += n;
    return write_(bytes, n);
}

bool ArchiveWriter::EndEntry() {
    unsigned char record[ArcDirEntry::kSize] = {};
    // A longer name is cut to the field, and one that fills it has no terminating zero.
    const size_t name_size = name_.size() < ArcDirEntry::kNameSize ? name_.size() : ArcDirEntry::kNameSize;
    velmoth::CopyBytes(record + ArcDirEntry::kNameOffset, name_.data(), name_size);
    // Taken before the filler byte below goes out, so an empty entry still records a size of 0.
    StoreLE32(record + ArcDirEntry::kStoredSizeOffset, static_cast<uint32_t>(offset_ - entry_start_));
    StoreLE32(record + ArcDirEntry::kDataOffsetOffset, static_cast<uint32_t>(entry_start_));
    directory_.insert(directory_.end(), record, record + sizeof record);
    positions_.push_back(entry_start_);
    if (offset_ != entry_start_) return true;
    const unsigned char own_byte = 0;
    return WriteData(&own_byte, 1);
}

// Leaves positions_ alone, so a deliberately shared position passes the duplicate check in
// WriteDirectory.
void ArchiveWriter::AddRecordAt(const std::string& name, uint64_t position, uint64_t size) {
    unsigned char record[ArcDirEntry::kSize] = {};
    const size_t name_size = name.size() < ArcDirEntry::kNameSize ? name.size() : ArcDirEntry::kNameSize;
    velmoth::CopyBytes(record + ArcDirEntry::kNameOffset, name.data(), name_size);
    StoreLE32(record + ArcDirEntry::kStoredSizeOffset, static_cast<uint32_t>(size));
    StoreLE32(record + ArcDirEntry::kDataOffsetOffset, static_cast<uint32_t>(position));
    directory_.insert(directory_.end(), record, record + sizeof record);
}

bool ArchiveWriter::WriteDirectory() {
    std::vector<uint64_t> sorted = positions_;
    std::sort(sorted.begin(), sorted.end());
    shared_position_ = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    // Either failed check stops the chain before any directory byte is written.
    return !shared_position_ && offset_ == directory_offset_ &&
           WriteData(directory_.data(), directory_.size());
}

LayoutCheck CheckLayout(const std::vector<uint64_t>& entry_sizes) {
    LayoutCheck check;
    uint64_t offset = ArcHeader::kSize;
    for (size_t i = 0; i < entry_sizes.size(); ++i) {
        offset = velmoth::EndOf(offset, ArchiveWriter::SpanOf(entry_sizes[i]));
        // The directory follows the data, so it too must be reachable.
        if (offset >= kSeekLimit) {
            check.problem = LayoutCheck::kDataReachesSeekLimit;
            check.entry = i;
            return check;
        }
    }
    // The product is formed in 64 bits, so a large entry count does not wrap where size_t has 32.
    if (!velmoth::FitsWithin(offset, uint64_t{ArcDirEntry::kSize} * entry_sizes.size(), velmoth::kMax32)) {
        check.problem = LayoutCheck::kDirectoryPastSizeLimit;
        check.entry = entry_sizes.empty() ? 0 : entry_sizes.size() - 1;
    }
    return check;
}

}  // namespace velmoth_writer
