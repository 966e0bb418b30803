#include "archive/archive.h"
#include "archive/directory_cache.h"
#include "format/byte_order.h"

namespace velmoth {

namespace {

// Only the 26 ASCII letters fold; bytes 0x80 to 0xFF stand for themselves.
inline unsigned char FoldLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

bool NamesMatch(const char* file_name, const char* wanted, bool ignore_case) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(file_name);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(wanted);
    // file_name is one of our records and always ends within its 200 bytes.
    for (DWORD k = 0; k < sizeof(EntryInfo::file_name); ++k) {
        unsigned char x = a[k], y = b[k];
        if (ignore_case ? FoldLetter(x) != FoldLetter(y) : x != y) return false;
        if (x == 0) return true;
    }
    return false;
}

}  // namespace

int FindEntryByName(LPCSTR archive_path, LPCSTR entry_name, UINT flags, EntryInfo* info_out) {
    const bool ignore_case = (flags & kFlagIgnoreCase) != 0;
    const unsigned char first = static_cast<unsigned char>(entry_name[0]);
    const unsigned char first_folded = FoldLetter(first);
    // The record is copied out under the lock, and the host's record written
    // only after the lock is released.
    EntryInfo found;
    int result = UseDirectoryCache(archive_path, [&](const EntryInfo* records, DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            unsigned char c = static_cast<unsigned char>(records[i].file_name[0]);
            if (ignore_case ? FoldLetter(c) != first_folded : c != first) continue;
            if (NamesMatch(records[i].file_name, entry_name, ignore_case)) {
                CopyBytes(&found, &records[i], kEntryInfoSize);
                return kResultOk;
            }
        }
        return kResultNotFound;
    });
    if (result == kResultOk) CopyBytes(info_out, &found, kEntryInfoSize);
    return result;
}

}  // namespace velmoth
