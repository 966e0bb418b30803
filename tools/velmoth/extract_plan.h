// What extract writes where, decided before any file is touched: which
// entries, the data each receives, and a file name for each that is safe
// and distinct within the extraction. Pure: no module call, no I/O.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "abi/abi.h"

namespace velmoth_tool {

struct PlannedOutput {
    size_t record;  // index into the listing
    // The record whose data GetFile delivers: it finds data by position, so
    // a record sharing its position with an earlier one receives that one's.
    size_t source;
    std::string file_name;
    std::vector<std::string> notes;  // what the user is told about the archive
};

// Plans the `chosen` records of `records`, in the order given.
std::vector<PlannedOutput> PlanOutputs(const std::vector<velmoth::EntryInfo>& records,
                                       const std::vector<size_t>& chosen);

}  // namespace velmoth_tool
