// The records of a listing block, read the one way every host reads them.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "abi/abi.h"

namespace velmoth_host {

struct ListingRecords {
    std::vector<velmoth::EntryInfo> records;  // up to, not including, the all-zero one
    bool terminated = false;                  // whether the all-zero record was there
};

// Reads whole records from `bytes` until one whose first byte is 0.
ListingRecords ParseListing(const unsigned char* bytes, size_t size);

// The record's file name, which fills its field without a terminator at most.
std::string EntryName(const velmoth::EntryInfo& record);

}  // namespace velmoth_host
