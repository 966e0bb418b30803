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
// A name's 16 bytes, zero-padded (and folded for the case-blind table), as
// two big-endian numbers: their order is the bytes' order, at two compares.
struct alignas(8) NameKey {
    uint64_t high;
    uint64_t low;
    DWORD index;
    DWORD unused;
};
static_assert(sizeof(PositionKey) == 8 && sizeof(NameKey) == 24, "index tables are packed");

// Whether a cache block of `count` records has room for their index: the
// tables follow the records (the name tables at an offset aligned for their
// numbers), and records and tables together must fit 32 bits.
bool IndexFits(DWORD count);
// The bytes of the cache block for `count` records, whose own bytes fit 32
// bits: the records and, where it fits, the index. Never 0, so that even an
// archive of no entries gets a block that can be locked.
DWORD CacheBlockBytes(DWORD count);

// The cached records and where their index lies; the caller holds the
// cache's lock and has the block locked.
struct CachedRecords {
    EntryInfo* records;
    DWORD count;
};

const EntryInfo* FindRecordAtPosition(const CachedRecords& cached, DWORD position);
const EntryInfo* FindRecordByName(const CachedRecords& cached, const NameCopy& name, bool ignore_case);

}  // namespace velmoth
