// An index of the cached records, kept in the cache's own block after the
// records, so that lookups by position and by name cost O(log n) and need
// no allocation of their own. Each of its three tables is sorted on first
// use; a cache whose block has no room for them (the block with tables
// could not be had) is searched front to back, with the same answers: the
// first record in directory order wins. It knows nothing of the cache
// itself: the cache hands it the records and where to note sorted tables.
#pragma once

#include "abi/abi.h"
#include "archive/host_text.h"
#include "platform/win32.h"

namespace velmoth {

struct PositionKey {
    DWORD position;
    DWORD index;
};
// A name's 16 bytes, zero-padded (and folded for the case-blind table), as
// two big-endian numbers: their order is the bytes' order, at two compares.
struct alignas(8) NameKey {
    uint64_t high;
    uint64_t low;
    DWORD index;
    DWORD unused;
};
static_assert(sizeof(PositionKey) == 8 && sizeof(NameKey) == 24, "index tables are packed");

// The bytes of a cache block for `count` records with their index behind
// them: the tables follow the records, the name tables at an offset aligned
// for their numbers. Formed exactly; past 32 bits no such block can be had.
uint64_t IndexedBlockBytes(DWORD count);

// The cached records, whether their block holds the tables, and the
// cache's note of which tables are sorted; the caller holds the cache's
// lock and has the block locked.
struct CachedRecords {
    EntryInfo* records;
    DWORD count;
    bool has_index;
    DWORD* sorted_tables;
};

const EntryInfo* FindRecordAtPosition(const CachedRecords& cached, DWORD position);
const EntryInfo* FindRecordByName(const CachedRecords& cached, const NameCopy& name, bool ignore_case);

}  // namespace velmoth
