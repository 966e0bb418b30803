/*
 * Copies an archive's cached records, loaded on demand, into a new block for the host.
 */
#include "archive/archive.h"
#include "archive/directory_cache.h"
#include "format/bounds.h"
#include "format/byte_order.h"

namespace velmoth {

int CopyDirectory(LPCSTR archive_path, HGLOBAL* handle_out) {
    PathCopy path;
    CopyHostPath(archive_path, &path);
    int result = kResultNotFound;
    // Holds `result` by reference and outlives the cache session, so its destructor acts on the
    // final code after the lock is released.
    OwnedBlock listing(result, handle_out);
    result = UseDirectoryCache(path, [&](const CachedRecords& cached) {
        const DWORD count = cached.count;
        // The records and one all-zero terminating record, which the zero
        // fill provides.
        if (!RecordsFit32(count, kEntryInfoSize, 1)) return kResultMemory;
        // Two entries take 3 * 428 = 1284 bytes; none still takes 428.
        if (listing.Allocate(GMEM_MOVEABLE | GMEM_ZEROINIT, (count + 1) * kEntryInfoSize) == nullptr)
            return kResultMemory;
        void* out = GlobalLock(listing.get());
        if (out == nullptr) return kResultMemory;
        CopyBytes(out, cached.records, static_cast<size_t>(kEntryInfoSize) * count);
        return kResultOk;
    });
    return result;
}

}  // namespace velmoth
