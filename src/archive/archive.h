// The archive operations the exports front: validation, listing, lookup by
// name and extraction by position, and the cache's set-up and release that
// the entry routine runs. Private to the module.
#pragma once

#include "abi/abi.h"
#include "platform/win32.h"

namespace velmoth {

// 0 when the file at `archive_path` is a valid archive (its entry count then
// goes to `count_out` when given), 6 otherwise.
int ValidateArchive(LPCSTR archive_path, DWORD* count_out);

void SetUpDirectoryCache();
void ReleaseDirectoryCache();

// Each hands its block, or its record, to the host's variable only on
// result 0 and only after the cache's lock is released.
int CopyDirectory(LPCSTR archive_path, HGLOBAL* handle_out);
int FindEntryByName(LPCSTR archive_path, LPCSTR entry_name, UINT flags, EntryInfo* info_out);
int ExtractEntry(LPCSTR archive_path, DWORD position, HGLOBAL* handle_out);

}  // namespace velmoth
