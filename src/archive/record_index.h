// An index of the cached records, kept in the cache's own block after the
// records, so that lookups by position and by name cost O(log n) and need
// no allocation of their own. Each of its three tables is sorted on first
// use; a cache whose block has no room for them is searched front to back,
// with the same answers: the first record in directory order wins.
#pragma once

#include "abi/abi.h"
#include "archive/host_text.h"
#include "platform/win32.h"

namespace velmoth {

struct PositionKey {
    DWORD position;
    DWORD index;
};
struct NameKey {
    unsigned char name[ArcDirEntry::kNameSize];  // zero-padded, folded for the case-blind table
    DWORD index;
};
static_assert(sizeof(PositionKey) == 8 && sizeof(NameKey) == 20, "index tables are packed");

constexpr uint64_t kIndexBytesPerRecord = sizeof(PositionKey) + 2 * sizeof(NameKey);

// The cached records and where their index lies; the caller holds the
// cache's lock and has the block locked.
struct CachedRecords {
    EntryInfo* records;
    DWORD count;
};

const EntryInfo* FindRecordAtPosition(const CachedRecords& cached, DWORD position);
const EntryInfo* FindRecordByName(const CachedRecords& cached, const NameCopy& name, bool ignore_case);

}  // namespace velmoth
