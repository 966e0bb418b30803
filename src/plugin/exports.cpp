// The four archive exports: each checks its flag word and calls one
// operation, which hands its block or record over itself.

#include "abi/abi.h"
#include "archive/archive.h"

using namespace velmoth;

VELMOTH_EXPORT int WINAPI IsSupported(LPCSTR archive_path, DWORD /*second*/) {
    return ValidateArchive(archive_path, nullptr) == kResultOk ? 1 : 0;
}

VELMOTH_EXPORT int WINAPI GetArchiveInfo(LPCSTR archive_path, LONG /*second*/, UINT flags,
                                         HGLOBAL* handle_out) {
    if (flags & kFlagRefuse) return kResultNotFound;
    if (ValidateArchive(archive_path, nullptr) != kResultOk) return kResultNotFound;
    return CopyDirectory(archive_path, handle_out);
}

VELMOTH_EXPORT int WINAPI GetFileInfo(LPCSTR archive_path, LONG /*second*/, LPCSTR entry_name, UINT flags,
                                      void* info_out) {
    if (flags & kFlagRefuse) return kResultNotFound;
    return FindEntryByName(archive_path, entry_name, flags, static_cast<EntryInfo*>(info_out));
}

VELMOTH_EXPORT int WINAPI GetFile(LPCSTR archive_path, LONG position, HGLOBAL* handle_out, UINT flags,
                                  void* /*progress_callback*/, LONG /*user_data*/) {
    if ((flags & kFlagRefuse) || !(flags & kFlagToMemory)) return kResultNotFound;
    return ExtractEntry(archive_path, static_cast<DWORD>(position), handle_out);
}
