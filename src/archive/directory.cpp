#include "archive/archive.h"
#include "image/gt_image.h"

namespace velmoth {

DirectoryCache g_directory_cache;

void SetUpDirectoryCache() {
    g_directory_cache.cached_path[0] = 0;
    g_directory_cache.records = nullptr;
    InitializeCriticalSection(&g_directory_cache.lock);
}

namespace {

// Frees the cache's block, if any, and makes the cache Empty.
void EmptyCache() {
    if (g_directory_cache.records != nullptr) {
        UnlockToZero(g_directory_cache.records);
        GlobalFree(g_directory_cache.records);
        g_directory_cache.records = nullptr;
    }
    g_directory_cache.cached_path[0] = 0;
}

// Length of `text`, counting no further than `limit`.
DWORD BoundedLength(const char* text, DWORD limit) {
    DWORD n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Fills one record, into bytes that are all zero.
void FillEntryInfo(EntryInfo* info, const unsigned char* dir_entry, DWORD output_size) {
    CopyBytes(info->method_tag, "Velmoth", 8);
    info->position = LoadLE32(dir_entry + ArcDirEntry::kDataOffset);
    info->stored_size = LoadLE32(dir_entry + ArcDirEntry::kStoredSize);
    info->output_size = output_size;
    info->path[0] = 0;
    // The name ends at its zero or after all 16 bytes; nothing past the
    // record is read, and the zero fill terminates a 16-character name.
    for (DWORD k = 0; k < ArcDirEntry::kNameSize && dir_entry[k] != 0; ++k)
        info->file_name[k] = static_cast<char>(dir_entry[k]);
}

// Allocates the cache's block and builds one record per directory entry.
// The records stay in g_directory_cache.records for the caller to keep or
// free; the archive is closed when this returns.
int BuildRecords(LPCSTR archive_path, DWORD count) {
    uint64_t bytes = static_cast<uint64_t>(kEntryInfoSize) * count;
    if (bytes > 0xFFFFFFFFu) return kResultMemory;
    // An empty archive still gets a lockable block, so that an Empty cache
    // (no block) is never mistaken for an archive of no entries.
    g_directory_cache.records =
        GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes != 0 ? static_cast<DWORD>(bytes) : 1);
    if (g_directory_cache.records == nullptr) return kResultMemory;
    EntryInfo* records = static_cast<EntryInfo*>(GlobalLock(g_directory_cache.records));
    if (records == nullptr) return kResultMemory;

    FileGuard file;
    if (!file.Open(archive_path)) return kResultFile;
    unsigned char header[ArcHeader::kSize];
    if (!file.ReadExactly(header, ArcHeader::kSize)) return kResultFile;
    DWORD directory_offset = LoadLE32(header + ArcHeader::kDirectoryOffset);
    if (!file.SeekTo(directory_offset)) return kResultFile;

    DirectoryReader reader(file, directory_offset, count);
    for (DWORD i = 0; i < count; ++i) {
        const unsigned char* dir_entry = reader.Next();
        if (dir_entry == nullptr) return kResultFile;
        DWORD stored_size = LoadLE32(dir_entry + ArcDirEntry::kStoredSize);
        DWORD output_size = stored_size;
        // Only an entry of 16 bytes or more can hold an image header.
        if (stored_size >= GtImageHeader::kSize) {
            reader.MarkMoved();
            unsigned char head[GtImageHeader::kSize];
            if (!file.SeekTo(LoadLE32(dir_entry + ArcDirEntry::kDataOffset)) ||
                !file.ReadExactly(head, GtImageHeader::kSize))
                return kResultFile;
            if (IsGtImage(head, stored_size))
                output_size = static_cast<DWORD>(BitmapFileSize(LoadLE16(head + GtImageHeader::kWidth),
                                                                LoadLE16(head + GtImageHeader::kHeight)));
        }
        FillEntryInfo(&records[i], dir_entry, output_size);
    }
    return kResultOk;
}

}  // namespace

void ReleaseDirectoryCache() {
    EmptyCache();
    DeleteCriticalSection(&g_directory_cache.lock);
}

int LoadDirectory(LPCSTR archive_path) {
    // The old archive goes first, so a failed load leaves the cache Empty.
    EmptyCache();
    // A path that would not fit cached_path is never cached.
    if (BoundedLength(archive_path, MAX_PATH) >= MAX_PATH) return kResultFile;
    DWORD count = 0;
    if (ValidateArchive(archive_path, &count) != kResultOk) return kResultFile;

    int result = BuildRecords(archive_path, count);
    if (g_directory_cache.records != nullptr) {
        UnlockToZero(g_directory_cache.records);
        if (result != kResultOk) {
            GlobalFree(g_directory_cache.records);
            g_directory_cache.records = nullptr;
        }
    }
    if (result == kResultOk) {
        lstrcpyA(g_directory_cache.cached_path, archive_path);
        g_directory_cache.entry_count = count;
    }
    return result;
}

int CopyDirectory(LPCSTR archive_path, HGLOBAL* handle_out) {
    int result = kResultNotFound;
    OwnedBlock listing(result, handle_out);
    result = UseDirectoryCache(archive_path, [&](const EntryInfo* records, DWORD count) {
        uint64_t bytes = static_cast<uint64_t>(kEntryInfoSize) * (count + static_cast<uint64_t>(1));
        if (bytes > 0xFFFFFFFFu) return kResultMemory;
        if (listing.Allocate(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<DWORD>(bytes)) == nullptr)
            return kResultMemory;
        unsigned char* out = static_cast<unsigned char*>(GlobalLock(listing.get()));
        if (out == nullptr) return kResultMemory;
        CopyBytes(out, records, static_cast<size_t>(kEntryInfoSize) * count);
        out[static_cast<size_t>(kEntryInfoSize) * count] = 0;  // the terminating record
        return kResultOk;
    });
    return result;
}

}  // namespace velmoth

VELMOTH_EXPORT int WINAPI GetArchiveInfo(LPCSTR archive_path, LONG /*second*/, UINT flags,
                                         HGLOBAL* handle_out) {
    using namespace velmoth;
    int result = kResultNotFound;
    HGLOBAL listing = nullptr;
    if (!(flags & kFlagRefuse) && ValidateArchive(archive_path, nullptr) == kResultOk)
        result = CopyDirectory(archive_path, &listing);
    HandOver(result, listing, handle_out);
    return result;
}
