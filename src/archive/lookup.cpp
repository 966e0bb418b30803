#include "archive/archive.h"
#include "archive/directory_cache.h"
#include "format/byte_order.h"

namespace velmoth {

int FindEntryByName(LPCSTR archive_path, LPCSTR entry_name, UINT flags, EntryInfo* info_out) {
    const bool ignore_case = (flags & kFlagIgnoreCase) != 0;
    // The host's strings are copied before the lock is taken, the record is
    // copied out under it, and the host's record written only after it is
    // released.
    PathCopy path;
    CopyHostPath(archive_path, &path);
    NameCopy name;
    CopyHostName(entry_name, &name);
    EntryInfo found;
    int result = UseDirectoryCache(path, [&](const CachedRecords& cached) {
        const EntryInfo* record = FindRecordByName(cached, name, ignore_case);
        if (record == nullptr) return kResultNotFound;
        CopyBytes(&found, record, kEntryInfoSize);
        return kResultOk;
    });
    if (result == kResultOk) CopyBytes(info_out, &found, kEntryInfoSize);
    return result;
}

}  // namespace velmoth
