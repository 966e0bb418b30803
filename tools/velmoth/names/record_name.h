// The file name an entry is written under, decided in one place for every
// command that names files after entries (extract, mount). Pure.
#pragma once

#include <string>

#include "abi/abi.h"
#include "names/name_text.h"

namespace velmoth_tool {

// The file name of one record before names are made distinct within an
// extraction: its name decoded in `charset` with invalid bytes as '_', made
// safe by the rules of entry_names.h (applied to the decoded name, which is
// what a file system sees), ".bmp" appended to images.
struct RecordFile {
    std::string name;
    std::string renamed_because;  // why the name does not stand as it is; empty when it does
};
RecordFile RecordFileName(const NameCharset& charset, const velmoth::EntryInfo& record);

// The charset entry names are read in when none is chosen: cp932, the code
// page of the module's Japanese hosts.
const NameCharset& DefaultCharset();
constexpr const char kDefaultCharsetName[] = "cp932";

}  // namespace velmoth_tool
