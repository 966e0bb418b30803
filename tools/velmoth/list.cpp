// list: the archive's records in directory order, as a table or as JSON.
#include <stdio.h>

#include "commands.h"
#include "entry_names.h"
#include "host/listing.h"
#include "module_calls.h"

namespace velmoth_tool {

namespace {

// Names are bytes; bytes above 0x7F appear as the code points of the same
// value, so that any name makes valid JSON.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void PrintJson(const std::string& archive, const std::vector<velmoth::EntryInfo>& records) {
    printf("{\"archive\": %s, \"entries\": [", JsonString(archive).c_str());
    for (size_t i = 0; i < records.size(); ++i) {
        const velmoth::EntryInfo& r = records[i];
        printf("%s\n  {\"name\": %s, \"position\": %u, \"stored_size\": %u, "
               "\"output_size\": %u, \"image\": %s}",
               i == 0 ? "" : ",", JsonString(velmoth_host::EntryName(r)).c_str(), r.position,
               r.stored_size, r.output_size, IsImage(r) ? "true" : "false");
    }
    printf("%s]}\n", records.empty() ? "" : "\n");
}

void PrintTable(const std::vector<velmoth::EntryInfo>& records) {
    printf("%10s %10s %10s  %-5s  %s\n", "position", "stored", "output", "type", "name");
    for (const velmoth::EntryInfo& r : records)
        printf("%10u %10u %10u  %-5s  %s\n", r.position, r.stored_size, r.output_size,
               IsImage(r) ? "image" : "file", Printable(velmoth_host::EntryName(r)).c_str());
}

}  // namespace

ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const std::string& archive, bool json) {
    std::vector<velmoth::EntryInfo> records;
    ExitCode status = ReadListing(module, archive, reporter, &records);
    if (status != kExitOk) return status;
    if (json)
        PrintJson(archive, records);
    else
        PrintTable(records);
    return kExitOk;
}

}  // namespace velmoth_tool
