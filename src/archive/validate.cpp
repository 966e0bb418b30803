#include "archive/archive.h"
#include "archive/directory_reader.h"
#include "format/bounds.h"
#include "format/byte_order.h"

namespace velmoth {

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
    if (!HasArcSignature(header)) return kResultFile;
    DWORD entry_count = LoadLE32(header + ArcHeader::kEntryCountOffset);
    DWORD directory_offset = LoadLE32(header + ArcHeader::kDirectoryOffsetOffset);
    if (!FitsWithin(directory_offset, static_cast<uint64_t>(ArcDirEntry::kSize) * entry_count, file_size))
        return kResultFile;
    if (!file.SeekTo(directory_offset)) return kResultFile;

    DirectoryReader reader(file, directory_offset, entry_count);
    for (DWORD i = 0; i < entry_count; ++i) {
        const unsigned char* record = reader.Next();
        if (record == nullptr) return kResultFile;
        // At least one byte of the file must follow every entry's data.
        if (EndOf(LoadLE32(record + ArcDirEntry::kDataOffsetOffset),
                  LoadLE32(record + ArcDirEntry::kStoredSizeOffset)) >= file_size)
            return kResultFile;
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
