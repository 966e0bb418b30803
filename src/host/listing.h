// The records of a listing block, read the one way every host reads them.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "abi/abi.h"

namespace velmoth_host {

// Hands each whole record of `bytes` to `visit`, in order, until one whose
// first byte is 0; true when that terminating record was there. Nothing is
// kept, so a listing of any size costs no memory beyond its block.
template <typename Visit>
bool VisitListing(const unsigned char* bytes, size_t size, Visit&& visit) {
    for (size_t at = 0; at + sizeof(velmoth::EntryInfo) <= size; at += sizeof(velmoth::EntryInfo)) {
        if (bytes[at] == 0) return true;
        velmoth::EntryInfo record;
        __builtin_memcpy(&record, bytes + at, sizeof record);
        visit(record);
    }
    return false;
}

// Whether whole records of `bytes` reach one whose first byte is 0.
bool ListingIsTerminated(const unsigned char* bytes, size_t size);

// The whole records of `bytes` up to, not including, one whose first byte
// is 0.
std::vector<velmoth::EntryInfo> ParseListing(const unsigned char* bytes, size_t size);

// The record's file name, which fills its field without a terminator at most.
std::string EntryName(const velmoth::EntryInfo& record);

// Whether the record is an image entry: those are delivered as bitmap
// files, larger than they are stored, and no other entry changes size.
inline bool IsImage(const velmoth::EntryInfo& record) { return record.output_size != record.stored_size; }

}  // namespace velmoth_host
