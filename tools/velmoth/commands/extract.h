// extract: the chosen entries written as files under the output folder,
// or their bytes to standard output. Its options are declared here, not
// in the command's file alone, for the fuzzer that runs it in-process.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "host/module_host.h"
#include "names/name_text.h"

namespace velmoth_tool {

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string dir = ".";
    bool exact = false;
    bool force = false;
    bool allow_overlap = false;  // write entries whose data overlap others'
    bool to_stdout = false;      // the entries' bytes to stdout instead of files
    bool png = false;            // image entries as PNG files
};

// Names are shown, decoded and made file names in `charset`.
ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                    const ExtractOptions& options);

}  // namespace velmoth_tool
