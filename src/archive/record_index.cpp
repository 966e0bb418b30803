#include "archive/record_index.h"

#include <algorithm>

#include "format/ascii_case.h"
#include "format/byte_order.h"

namespace velmoth {

namespace {

enum IndexTable : DWORD { kByPosition = 1, kByName = 2, kByFoldedName = 4 };

// A name's 16 bytes, zero-padded, as a key.
void MakeNameKey(const unsigned char* name, bool fold, DWORD index, NameKey* key) {
    uint64_t words[2] = {0, 0};
    for (DWORD k = 0; k < ArcDirEntry::kNameSize; ++k) {
        const uint32_t c = fold ? FoldAsciiCase(name[k]) : name[k];
        words[k / 8] = (words[k / 8] << 8) | c;
    }
    key->high = words[0];
    key->low = words[1];
    key->index = index;
    key->unused = 0;
}

// A record's name as a key (the records are zero-filled, so the bytes after
// a shorter name are zero).
void NameKeyOf(const EntryInfo& record, bool fold, DWORD index, NameKey* key) {
    MakeNameKey(reinterpret_cast<const unsigned char*>(record.file_name), fold, index, key);
}

bool SameName(const NameKey& a, const NameKey& b) { return a.high == b.high && a.low == b.low; }

// Keys are ordered by value, then by directory order, so that the first of
// equal keys is the first record in the directory.
bool Less(const PositionKey& a, const PositionKey& b) {
    return a.position != b.position ? a.position < b.position : a.index < b.index;
}
bool Less(const NameKey& a, const NameKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.index < b.index;
}

// Introsort: in place, no allocation, and O(n log n) whatever the
// archive's keys are (it falls back to heapsort where partitions go badly),
// so that no hostile directory makes a lookup slow. Header-only: the DLL
// gains no library code from it.
template <typename Key>
void SortKeys(Key* keys, DWORD n) {
    std::sort(keys, keys + n, [](const Key& a, const Key& b) { return Less(a, b); });
}

// Where the index's tables lie in a block of `count` records.
DWORD PositionTableOffset(DWORD count) { return count * kEntryInfoSize; }
DWORD NameTablesOffset(DWORD count) {
    return (PositionTableOffset(count) + count * static_cast<DWORD>(sizeof(PositionKey)) + 7u) & ~7u;
}

PositionKey* PositionTable(const CachedRecords& cached) {
    return reinterpret_cast<PositionKey*>(reinterpret_cast<unsigned char*>(cached.records) +
                                          PositionTableOffset(cached.count));
}
NameKey* NameTable(const CachedRecords& cached, bool folded) {
    return reinterpret_cast<NameKey*>(reinterpret_cast<unsigned char*>(cached.records) +
                                      NameTablesOffset(cached.count)) +
           (folded ? cached.count : 0);
}

// Sorts a table the first time it is needed.
bool TableReady(const CachedRecords& cached, IndexTable table) {
    if (!cached.has_index) return false;
    if (*cached.sorted_tables & table) return true;
    if (table == kByPosition) {
        PositionKey* keys = PositionTable(cached);
        for (DWORD i = 0; i < cached.count; ++i) keys[i] = PositionKey{cached.records[i].position, i};
        SortKeys(keys, cached.count);
    } else {
        const bool fold = table == kByFoldedName;
        NameKey* keys = NameTable(cached, fold);
        for (DWORD i = 0; i < cached.count; ++i) NameKeyOf(cached.records[i], fold, i, &keys[i]);
        SortKeys(keys, cached.count);
    }
    *cached.sorted_tables |= table;
    return true;
}

// The first key not less than `wanted` (whose index is 0, before every
// record of the same value).
template <typename Key>
DWORD LowerBound(const Key* keys, DWORD n, const Key& wanted) {
    DWORD low = 0, high = n;
    while (low < high) {
        DWORD mid = low + (high - low) / 2;
        if (Less(keys[mid], wanted)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

}  // namespace

// Records, tables and up to 7 bytes of alignment between them.
uint64_t IndexedBlockBytes(DWORD count) {
    return static_cast<uint64_t>(count) * (kEntryInfoSize + sizeof(PositionKey) + 2 * sizeof(NameKey)) + 8;
}

const EntryInfo* FindRecordAtPosition(const CachedRecords& cached, DWORD position) {
    if (TableReady(cached, kByPosition)) {
        const PositionKey* keys = PositionTable(cached);
        DWORD at = LowerBound(keys, cached.count, PositionKey{position, 0});
        if (at == cached.count || keys[at].position != position) return nullptr;
        return &cached.records[keys[at].index];
    }
    for (DWORD i = 0; i < cached.count; ++i)
        if (cached.records[i].position == position) return &cached.records[i];
    return nullptr;
}

const EntryInfo* FindRecordByName(const CachedRecords& cached, const NameCopy& name, bool ignore_case) {
    if (!name.fits) return nullptr;
    NameKey wanted;
    MakeNameKey(name.bytes, ignore_case, 0, &wanted);
    if (TableReady(cached, ignore_case ? kByFoldedName : kByName)) {
        const NameKey* keys = NameTable(cached, ignore_case);
        DWORD at = LowerBound(keys, cached.count, wanted);
        if (at == cached.count || !SameName(keys[at], wanted)) return nullptr;
        return &cached.records[keys[at].index];
    }
    for (DWORD i = 0; i < cached.count; ++i) {
        NameKey key;
        NameKeyOf(cached.records[i], ignore_case, i, &key);
        if (SameName(key, wanted)) return &cached.records[i];
    }
    return nullptr;
}

}  // namespace velmoth
