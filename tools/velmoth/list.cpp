// list: the archive's records in directory order, as a table or as JSON.
#include <stdio.h>

#include "commands.h"
#include "entry_names.h"
#include "host/listing.h"
#include "module_calls.h"
#include "name_text.h"

namespace velmoth_tool {

namespace {

// `text` as a JSON string: UTF-8 as it is (anything else as U+FFFD, so the
// output is always valid UTF-8), quotes, backslashes and control
// characters escaped.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : ReadUtf8(text).Text(kReplacementCharacter)) {
        // Plain char may be signed: a UTF-8 byte such as 0xE3 would then be negative, pass the
        // test below 0x20 and be escaped as a control character.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One archive's object on one line (JSON Lines: one line per archive).
void PrintJson(const NameCharset& charset, const std::string& archive,
               const std::vector<velmoth::EntryInfo>& records) {
    printf("{\"archive\": %s, \"entries\": [", JsonString(archive).c_str());
    for (size_t i = 0; i < records.size(); ++i) {
        const velmoth::EntryInfo& r = records[i];
        const std::string name = velmoth_host::EntryName(r);
        // Decoding can lose bytes to U+FFFD, so name_bytes carries the name's bytes in hex as
        // well. The separator goes before every object but the first, so there is no trailing
        // comma and an empty archive gives [].
        printf("%s{\"name\": %s, \"name_bytes\": \"%s\", \"position\": %u, \"stored_size\": %u, "
               "\"output_size\": %u, \"image\": %s}",
               i == 0 ? "" : ", ", JsonString(charset.Decode(name).Text(kReplacementCharacter)).c_str(),
               HexBytes(name).c_str(), r.position, r.stored_size, r.output_size, IsImage(r) ? "true" : "false");
    }
    printf("]}\n");
}

void PrintTable(const NameCharset& charset, const std::vector<velmoth::EntryInfo>& records) {
    // Ten columns hold the largest 32-bit number, 4294967295, so the numbers stay aligned.
    printf("%10s %10s %10s  %-5s  %s\n", "position", "stored", "output", "type", "name");
    for (const velmoth::EntryInfo& r : records)
        printf("%10u %10u %10u  %-5s  %s\n", r.position, r.stored_size, r.output_size,
               IsImage(r) ? "image" : "file", ShownName(charset, velmoth_host::EntryName(r)).c_str());
}

}  // namespace

// An archive that cannot be read is noted in failures and skipped, and the rest are still listed.
// With JSON it gets no line, so there can be fewer lines than archives.
ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const ListOptions& options) {
    FirstFailure failures;
    // A JSON line names its archive itself, so only tables need headings.
    const bool headed = options.archives.size() > 1 && !options.json;
    bool first = true;
    for (const std::string& archive : options.archives) {
        std::vector<velmoth::EntryInfo> records;
        ExitCode status = ReadListing(module, archive, reporter, &records);
        failures.Note(status);
        if (status != kExitOk) continue;
        if (headed) printf("%s%s:\n", first ? "" : "\n", Printable(reporter.Shown(archive)).c_str());
        // Cleared only after a listing succeeded, so archives that failed before the first table
        // cause no leading blank line.
        first = false;
        if (options.json)
            PrintJson(*options.charset, reporter.Shown(archive), records);
        else
            PrintTable(*options.charset, records);
        fflush(stdout);
    }
    return failures.status();
}

}  // namespace velmoth_tool
