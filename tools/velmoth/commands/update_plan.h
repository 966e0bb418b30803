// What update does with each FILE and each entry, decided before any file
// is read: pure, no module call and no I/O, as extract's plan is. The
// command then reads the FILEs the plan takes and writes the archive.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "client/listing.h"
#include "names/name_text.h"

namespace velmoth_tool {

struct UpdateFile {
    enum Kind {
        kReplaces,  // its base name is the name extract gives `record`
        kAdds,      // a new entry named `name`
        kRefused,   // `status` and `reason` say why
    } kind = kRefused;
    size_t record = 0;  // kReplaces
    std::string name;   // kAdds: the new entry's name bytes
    ExitCode status = kExitOk;
    std::string reason;
};

struct UpdatePlan {
    // Entries that are neither removed nor can be kept (overlapping data,
    // as extract refuses them), with the reason, in directory order.
    std::vector<std::pair<size_t, std::string>> refused_entries;
    std::vector<UpdateFile> files;  // one for each FILE, in the order given
    std::vector<int> replaced_by;   // for each record: the FILE that replaces it, or -1
};

// Plans the FILEs (paths; only their base names count) against `records`,
// of which those `removed` marks go. A FILE replaces the entry that
// extract writes under its base name (as a bitmap or, --png, as a PNG);
// any other is added under its base name in `charset`, unless that name
// is taken ignoring letter case by a kept entry or an earlier addition.
// Names that two entries are extracted under, names of removed entries
// and two FILEs of one base name are refused.
UpdatePlan PlanUpdate(const RecordSpan& records, const std::vector<bool>& removed,
                      const std::vector<std::string>& files, const NameCharset& charset, bool allow_overlap);

}  // namespace velmoth_tool
