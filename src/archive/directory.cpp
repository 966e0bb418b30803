#include "archive/archive.h"
#include "archive/directory_cache.h"
#include "archive/directory_reader.h"
#include "format/bounds.h"
#include "format/byte_order.h"
#include "format/gt_layout.h"

namespace velmoth {

DirectoryCache g_directory_cache;

void SetUpDirectoryCache() {
    g_directory_cache.cached_path[0] = 0;
    g_directory_cache.records = nullptr;
    g_directory_cache.sorted_tables = 0;
    InitializeCriticalSection(&g_directory_cache.lock);
}

namespace {

// The cache's one release path: frees its block, if any, and makes the
// cache Empty.
void EmptyCache() {
    if (g_directory_cache.records != nullptr) {
        UnlockToZero(g_directory_cache.records);
        GlobalFree(g_directory_cache.records);
        g_directory_cache.records = nullptr;
    }
    g_directory_cache.sorted_tables = 0;
    g_directory_cache.cached_path[0] = 0;
}

// Fills one record, into bytes that are all zero.
void FillEntryInfo(EntryInfo* info, const unsigned char* dir_entry, DWORD output_size) {
    CopyBytes(info->method_tag, "Velmoth", 8);
    info->position = LoadLE32(dir_entry + ArcDirEntry::kDataOffsetOffset);
    info->stored_size = LoadLE32(dir_entry + ArcDirEntry::kStoredSizeOffset);
    info->output_size = output_size;
    // The name ends at its zero or after all 16 bytes; nothing past the
    // record is read, and the zero fill terminates a 16-character name.
    const unsigned char* name = dir_entry + ArcDirEntry::kNameOffset;
    for (DWORD k = 0; k < ArcDirEntry::kNameSize && name[k] != 0; ++k)
        info->file_name[k] = static_cast<char>(name[k]);
}

// The size an entry is delivered with: its bitmap's for an image entry,
// its stored size otherwise. Reads the entry's first bytes when it is
// large enough to hold an image header.
int OutputSize(FileGuard& file, DirectoryReader& reader, const unsigned char* dir_entry, DWORD* output_size) {
    DWORD stored_size = LoadLE32(dir_entry + ArcDirEntry::kStoredSizeOffset);
    *output_size = stored_size;
    if (stored_size < GtImageHeader::kSize) return kResultOk;
    reader.MarkMoved();
    unsigned char head[GtImageHeader::kSize];
    if (!file.SeekTo(LoadLE32(dir_entry + ArcDirEntry::kDataOffsetOffset)) ||
        !file.ReadExactly(head, GtImageHeader::kSize))
        return kResultFile;
    GtGeometry geometry;
    if (ParseGtImage(head, stored_size, &geometry)) *output_size = static_cast<DWORD>(geometry.bitmap_size);
    return kResultOk;
}

// Allocates the cache's block and builds one record per directory entry.
// The block stays in g_directory_cache.records for the caller to keep or
// empty; the archive is closed when this returns.
int BuildRecords(LPCSTR archive_path, DWORD count) {
    if (!RecordsFit32(count, kEntryInfoSize)) return kResultMemory;
    // The index's tables share the block where a block that large can be
    // had; where it cannot, the records alone are enough, searched front to
    // back: an archive whose records fit is served either way. An empty
    // archive still gets a lockable block, so that an Empty cache (no
    // block) is never mistaken for an archive of no entries.
    const uint64_t with_index = IndexedBlockBytes(count);
    if (with_index <= kMax32)
        g_directory_cache.records =
            GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<DWORD>(with_index));
    if (g_directory_cache.records == nullptr)
        g_directory_cache.records =
            GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, count != 0 ? count * kEntryInfoSize : 1);
    if (g_directory_cache.records == nullptr) return kResultMemory;
    EntryInfo* records = static_cast<EntryInfo*>(GlobalLock(g_directory_cache.records));
    if (records == nullptr) return kResultMemory;

    FileGuard file;
    if (!file.Open(archive_path)) return kResultFile;
    unsigned char header[ArcHeader::kSize];
    if (!file.ReadExactly(header, ArcHeader::kSize)) return kResultFile;
    DWORD directory_offset = LoadLE32(header + ArcHeader::kDirectoryOffsetOffset);
    if (!file.SeekTo(directory_offset)) return kResultFile;
    // Every record must be reachable by a seek, whichever of them the reader
    // happens to seek to: the last one must start below 2^31.
    if (count != 0 &&
        EndOf(directory_offset, static_cast<uint64_t>(ArcDirEntry::kSize) * (count - 1)) >= 0x80000000u)
        return kResultFile;

    DirectoryReader reader(file, directory_offset, count);
    for (DWORD i = 0; i < count; ++i) {
        const unsigned char* dir_entry = reader.Next();
        if (dir_entry == nullptr) return kResultFile;
        DWORD output_size = 0;
        int result = OutputSize(file, reader, dir_entry, &output_size);
        if (result != kResultOk) return result;
        FillEntryInfo(&records[i], dir_entry, output_size);
    }
    return kResultOk;
}

}  // namespace

void ReleaseDirectoryCache() {
    EmptyCache();
    DeleteCriticalSection(&g_directory_cache.lock);
}

int LoadDirectory(const PathCopy& archive_path) {
    // The old archive goes first, so a failed load leaves the cache Empty.
    EmptyCache();
    // A path that would not fit cached_path is never cached.
    if (!archive_path.fits) return kResultFile;
    DWORD count = 0;
    if (ValidateArchive(archive_path.text, &count) != kResultOk) return kResultFile;

    int result = BuildRecords(archive_path.text, count);
    if (result != kResultOk) {
        EmptyCache();
        return result;
    }
    UnlockToZero(g_directory_cache.records);
    lstrcpyA(g_directory_cache.cached_path, archive_path.text);
    g_directory_cache.entry_count = count;
    return kResultOk;
}

}  // namespace velmoth
