// Archive access: the container format, its validation, the process-wide
// directory cache, lookup by name and extraction by position.
#pragma once

#include "plugin/plugin.h"

namespace velmoth {

// Field offsets of the 16-byte file header.
struct ArcHeader {
    static constexpr DWORD kSize = 16;
    static constexpr DWORD kSignature = 0;        // "ARC", letter case matters
    static constexpr DWORD kEntryCount = 4;       // LE32
    static constexpr DWORD kDirectoryOffset = 12; // LE32
};

// Field offsets of one 24-byte directory record.
struct ArcDirEntry {
    static constexpr DWORD kSize = 24;
    static constexpr DWORD kName = 0;  // 16 bytes, zero-terminated when shorter
    static constexpr DWORD kNameSize = 16;
    static constexpr DWORD kStoredSize = 16;  // LE32
    static constexpr DWORD kDataOffset = 20;  // LE32
};

// Reads directory records front to back in pieces of a few KiB, never past
// the records the directory holds. When the caller has moved the file
// pointer elsewhere it says so, and the next piece is sought again.
class DirectoryReader {
public:
    static constexpr DWORD kChunkRecords = 170;  // 4080 bytes on the stack

    DirectoryReader(FileGuard& file, DWORD directory_offset, DWORD entry_count)
        : file_(file), directory_offset_(directory_offset), entry_count_(entry_count) {}

    // The next record's 24 bytes, or null when its piece cannot be read.
    const unsigned char* Next();
    void MarkMoved() { moved_ = true; }

private:
    FileGuard& file_;
    DWORD directory_offset_;
    DWORD entry_count_;
    DWORD next_index_ = 0;
    DWORD in_chunk_ = 0;
    DWORD chunk_used_ = 0;
    bool moved_ = false;
    unsigned char chunk_[kChunkRecords * ArcDirEntry::kSize];
};

// 0 when the file at `archive_path` is a valid archive (its entry count then
// goes to `count_out` when given), 6 otherwise.
int ValidateArchive(LPCSTR archive_path, DWORD* count_out);

// The one cache of the process, zero-initialised at load.
struct DirectoryCache {
    HGLOBAL records;
    DWORD entry_count;
    char cached_path[MAX_PATH];
    CRITICAL_SECTION lock;
};
extern DirectoryCache g_directory_cache;

void SetUpDirectoryCache();
void ReleaseDirectoryCache();

// Fills the cache with the archive at `archive_path`; the caller holds the
// lock. 0 on success; 4 or 6 with the cache left Empty.
int LoadDirectory(LPCSTR archive_path);

// Byte-for-byte equality of two zero-terminated strings.
inline bool SameText(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

// Holds the cache's lock for one operation; on leaving, the cache's block is
// unlocked to zero and then the lock released.
class CacheSession {
public:
    CacheSession() { EnterCriticalSection(&g_directory_cache.lock); }
    ~CacheSession() {
        if (g_directory_cache.records != nullptr) UnlockToZero(g_directory_cache.records);
        LeaveCriticalSection(&g_directory_cache.lock);
    }
    CacheSession(const CacheSession&) = delete;
    CacheSession& operator=(const CacheSession&) = delete;
};

// The cache-use sequence every reader of the cache follows: take the lock,
// load when the cached path differs, lock the records, run `work` on them,
// and release everything in a fixed order whatever `work` answers.
template <typename Work>
int UseDirectoryCache(LPCSTR archive_path, Work&& work) {
    CacheSession session;
    if (!SameText(g_directory_cache.cached_path, archive_path)) {
        int loaded = LoadDirectory(archive_path);
        if (loaded != kResultOk) return loaded;
    }
    if (g_directory_cache.records == nullptr) return kResultMemory;
    const EntryInfo* records = static_cast<const EntryInfo*>(GlobalLock(g_directory_cache.records));
    if (records == nullptr) return kResultMemory;
    return work(records, g_directory_cache.entry_count);
}

int CopyDirectory(LPCSTR archive_path, HGLOBAL* handle_out);
int FindEntryByName(LPCSTR archive_path, LPCSTR entry_name, UINT flags, EntryInfo* info_out);
int ExtractEntry(LPCSTR archive_path, DWORD position, HGLOBAL* handle_out);

}  // namespace velmoth
