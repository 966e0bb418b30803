#include "archive/record_index.h"

#include "archive/directory_cache.h"
#include "format/byte_order.h"

namespace velmoth {

namespace {

enum IndexTable : DWORD { kByPosition = 1, kByName = 2, kByFoldedName = 4 };

// Only the 26 ASCII letters fold; bytes 0x80 to 0xFF stand for themselves.
inline unsigned char FoldLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

// A record's name as a key: its 16 bytes, zero-padded (the records are
// zero-filled, so the bytes after a shorter name are zero).
void NameKeyOf(const EntryInfo& record, bool fold, unsigned char* key) {
    for (DWORD k = 0; k < ArcDirEntry::kNameSize; ++k) {
        unsigned char c = static_cast<unsigned char>(record.file_name[k]);
        key[k] = fold ? FoldLetter(c) : c;
    }
}

int CompareNames(const unsigned char* a, const unsigned char* b) {
    for (DWORD k = 0; k < ArcDirEntry::kNameSize; ++k)
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    return 0;
}

// Keys are ordered by value, then by directory order, so that the first of
// equal keys is the first record in the directory.
bool Less(const PositionKey& a, const PositionKey& b) {
    return a.position != b.position ? a.position < b.position : a.index < b.index;
}
bool Less(const NameKey& a, const NameKey& b) {
    int c = CompareNames(a.name, b.name);
    return c != 0 ? c < 0 : a.index < b.index;
}

// Heapsort: in place, no allocation, and O(n log n) whatever the archive's
// keys are, so that no hostile directory makes a lookup slow.
template <typename Key>
void SiftDown(Key* keys, DWORD root, DWORD n) {
    for (;;) {
        DWORD child = 2 * root + 1;
        if (child >= n || child < root) return;
        if (child + 1 < n && Less(keys[child], keys[child + 1])) ++child;
        if (!Less(keys[root], keys[child])) return;
        Key t = keys[root];
        keys[root] = keys[child];
        keys[child] = t;
        root = child;
    }
}

template <typename Key>
void HeapSort(Key* keys, DWORD n) {
    if (n < 2) return;
    for (DWORD i = n / 2; i-- > 0;) SiftDown(keys, i, n);
    for (DWORD end = n - 1; end > 0; --end) {
        Key t = keys[0];
        keys[0] = keys[end];
        keys[end] = t;
        SiftDown(keys, 0, end);
    }
}

// The index's tables, after the records in the cache's block.
PositionKey* PositionTable(const CachedRecords& cached) {
    return reinterpret_cast<PositionKey*>(cached.records + cached.count);
}
NameKey* NameTable(const CachedRecords& cached, bool folded) {
    return reinterpret_cast<NameKey*>(PositionTable(cached) + cached.count) + (folded ? cached.count : 0);
}

// Sorts a table the first time it is needed.
bool TableReady(const CachedRecords& cached, IndexTable table) {
    if (!g_directory_cache.indexed) return false;
    if (g_directory_cache.index_built & table) return true;
    if (table == kByPosition) {
        PositionKey* keys = PositionTable(cached);
        for (DWORD i = 0; i < cached.count; ++i) keys[i] = PositionKey{cached.records[i].position, i};
        HeapSort(keys, cached.count);
    } else {
        const bool fold = table == kByFoldedName;
        NameKey* keys = NameTable(cached, fold);
        for (DWORD i = 0; i < cached.count; ++i) {
            NameKeyOf(cached.records[i], fold, keys[i].name);
            keys[i].index = i;
        }
        HeapSort(keys, cached.count);
    }
    g_directory_cache.index_built |= table;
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
    for (DWORD k = 0; k < ArcDirEntry::kNameSize; ++k)
        wanted.name[k] = ignore_case ? FoldLetter(name.bytes[k]) : name.bytes[k];
    wanted.index = 0;
    if (TableReady(cached, ignore_case ? kByFoldedName : kByName)) {
        const NameKey* keys = NameTable(cached, ignore_case);
        DWORD at = LowerBound(keys, cached.count, wanted);
        if (at == cached.count || CompareNames(keys[at].name, wanted.name) != 0) return nullptr;
        return &cached.records[keys[at].index];
    }
    for (DWORD i = 0; i < cached.count; ++i) {
        unsigned char key[ArcDirEntry::kNameSize];
        NameKeyOf(cached.records[i], ignore_case, key);
        if (CompareNames(key, wanted.name) == 0) return &cached.records[i];
    }
    return nullptr;
}

}  // namespace velmoth
