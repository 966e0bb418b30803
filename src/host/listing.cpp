/*
 * Turns a listing block's bytes into records and names, without relying on a terminating record
 * being there.
 */
#include "host/listing.h"

#include <string.h>

namespace velmoth_host {

std::vector<velmoth::EntryInfo> ParseListing(const unsigned char* bytes, size_t size) {
    std::vector<velmoth::EntryInfo> records;
    VisitListing(bytes, size, [&](const velmoth::EntryInfo& record) { records.push_back(record); });
    return records;
}

bool ListingIsTerminated(const unsigned char* bytes, size_t size) {
    for (size_t at = 0; at + sizeof(velmoth::EntryInfo) <= size; at += sizeof(velmoth::EntryInfo))
        if (bytes[at] == 0) return true;
    return false;
}

std::string EntryName(const velmoth::EntryInfo& record) {
    // The length is bounded by the field, so a name that fills it does not run on into the next
    // field.
    return std::string(record.file_name, strnlen(record.file_name, sizeof(record.file_name)));
}

}  // namespace velmoth_host
