// The process-wide directory cache and the sequence by which every reader
// of it takes the lock, loads, locks the records and lets everything go.
// Private to the module.
#pragma once

#include "abi/abi.h"
#include "archive/guards.h"
#include "archive/host_text.h"
#include "archive/record_index.h"
#include "platform/win32.h"

namespace velmoth {

// The one cache of the process, zero-initialised at load.
struct DirectoryCache {
    HGLOBAL records;
    DWORD entry_count;
    DWORD sorted_tables;  // which of the index's tables are sorted, when the block has them
    char cached_path[MAX_PATH];
    CRITICAL_SECTION lock;
};
extern DirectoryCache g_directory_cache;

// Fills the cache with the archive at `archive_path`; the caller holds the
// lock. 0 on success; 4 or 6 with the cache left Empty.
int LoadDirectory(const PathCopy& archive_path);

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
// and release everything in a fixed order whatever `work` answers. The path
// is the call's own copy: no host memory is read under the lock.
template <typename Work>
int UseDirectoryCache(const PathCopy& archive_path, Work&& work) {
    CacheSession session;
    if (!archive_path.fits || !SameText(g_directory_cache.cached_path, archive_path.text)) {
        int loaded = LoadDirectory(archive_path);
        if (loaded != kResultOk) return loaded;
    }
    if (g_directory_cache.records == nullptr) return kResultMemory;
    EntryInfo* records = static_cast<EntryInfo*>(GlobalLock(g_directory_cache.records));
    if (records == nullptr) return kResultMemory;
    const DWORD count = g_directory_cache.entry_count;
    // The block itself says whether the index's tables follow the records:
    // it is that large only when it was made with them (a heap rounds a
    // size up by a few bytes, never by the tables' 56 a record).
    const bool has_index = GlobalSize(g_directory_cache.records) >= IndexedBlockBytes(count);
    return work(CachedRecords{records, count, has_index, &g_directory_cache.sorted_tables});
}

}  // namespace velmoth
