// Which entries extract takes, and extract to standard output.
#pragma once

#include <vector>

#include "client/archive_watch.h"
#include "client/listing.h"
#include "commands/commands.h"

namespace velmoth_tool {

// The records the NAMEs of `options` choose, by index into the listing, in
// listing order, each once; every record when there are no NAMEs. A
// literal NAME is encoded in the charset and looked up by the module; a
// pattern is matched against the decoded names. A NAME that finds nothing
// is noted in `failures`; the return is a failure that ends the run.
ExitCode ChooseEntries(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                       const RecordSpan& records, std::vector<size_t>* chosen, FirstFailure* failures);

// Writes the bytes of the `chosen` records to stdout, one after another;
// nothing else goes there. Data another chosen record has delivered are
// refused unless --allow-overlap; a change of the archive (`watch`, begun by
// the listing) stops it.
ExitCode ExtractToStdout(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                         const RecordSpan& records, const std::vector<size_t>& chosen, ArchiveWatch* watch);

}  // namespace velmoth_tool
