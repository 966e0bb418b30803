#include "archive/archive.h"

namespace velmoth {

const unsigned char* DirectoryReader::Next() {
    if (in_chunk_ == chunk_used_) {
        DWORD left = entry_count_ - next_index_;
        DWORD records = left < kChunkRecords ? left : kChunkRecords;
        if (moved_) {
            uint64_t at = directory_offset_ + static_cast<uint64_t>(ArcDirEntry::kSize) * next_index_;
            if (at > 0xFFFFFFFFu || !file_.SeekTo(static_cast<DWORD>(at))) return nullptr;
            moved_ = false;
        }
        if (!file_.ReadExactly(chunk_, records * ArcDirEntry::kSize)) return nullptr;
        chunk_used_ = records;
        in_chunk_ = 0;
    }
    ++next_index_;
    return chunk_ + ArcDirEntry::kSize * in_chunk_++;
}

namespace {

// The checks themselves; the caller's guard closes the file.
int CheckArchive(FileGuard& file, LPCSTR archive_path, DWORD* count) {
    if (!file.Open(archive_path)) return kResultFile;
    // Sizes of 4 GiB and more do not fit the format's 32-bit arithmetic.
    DWORD size_high = 0;
    DWORD file_size = GetFileSize(file.get(), &size_high);
    if (file_size == INVALID_FILE_SIZE || size_high != 0) return kResultFile;

    unsigned char header[ArcHeader::kSize];
    if (!file.ReadExactly(header, ArcHeader::kSize)) return kResultFile;
    if (header[0] != 'A' || header[1] != 'R' || header[2] != 'C') return kResultFile;
    DWORD entry_count = LoadLE32(header + ArcHeader::kEntryCount);
    DWORD directory_offset = LoadLE32(header + ArcHeader::kDirectoryOffset);
    if (directory_offset + static_cast<uint64_t>(ArcDirEntry::kSize) * entry_count > file_size)
        return kResultFile;
    if (!file.SeekTo(directory_offset)) return kResultFile;

    DirectoryReader reader(file, directory_offset, entry_count);
    for (DWORD i = 0; i < entry_count; ++i) {
        const unsigned char* record = reader.Next();
        if (record == nullptr) return kResultFile;
        uint64_t data_end = static_cast<uint64_t>(LoadLE32(record + ArcDirEntry::kDataOffset)) +
                            LoadLE32(record + ArcDirEntry::kStoredSize);
        // At least one byte of the file must follow every entry's data.
        if (data_end >= file_size) return kResultFile;
    }
    *count = entry_count;
    return kResultOk;
}

}  // namespace

int ValidateArchive(LPCSTR archive_path, DWORD* count_out) {
    DWORD count = 0;
    int result;
    {
        FileGuard file;
        result = CheckArchive(file, archive_path, &count);
    }
    if (result == kResultOk && count_out != nullptr) *count_out = count;
    return result;
}

}  // namespace velmoth

VELMOTH_EXPORT int WINAPI IsSupported(LPCSTR archive_path, DWORD /*second*/) {
    return velmoth::ValidateArchive(archive_path, nullptr) == velmoth::kResultOk ? 1 : 0;
}
