// Which entries extract takes, and extract to standard output.
#pragma once

#include <vector>

#include <string>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "client/archive_watch.h"
#include "client/listing.h"
#include "host/module_host.h"
#include "names/name_text.h"

namespace velmoth_tool {

// What chooses entries by name, as extract's NAMEs and update's --delete do.
struct EntryChoice {
    const std::vector<std::string>& names;  // names and patterns; none: every entry
    bool exact = false;                     // letter case counts
};

// What `choice` chose from a listing.
struct ChosenEntries {
    std::vector<size_t> records;         // by index, in listing order, each once
    std::vector<std::string> unmatched;  // why each NAME that found nothing did not
};

// The records `choice` chooses in a listing; every record when there are
// no names. Names and patterns are matched against the names decoded in
// `charset`, as list shows them. Pure: the caller tells what found nothing.
ChosenEntries ChooseEntries(const NameCharset& charset, const EntryChoice& choice, const RecordSpan& records);

// Writes the bytes of the `chosen` records to stdout, one after another;
// nothing else goes there. Data another chosen record has delivered are
// refused unless `allow_overlap`; a change of the archive (`watch`, begun by
// the listing) stops it.
ExitCode ExtractToStdout(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                         const NameCharset& charset, bool allow_overlap, const RecordSpan& records,
                         const std::vector<size_t>& chosen, ArchiveWatch* watch);

}  // namespace velmoth_tool
