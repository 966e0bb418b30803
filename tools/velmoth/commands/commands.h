// The tool's commands, one file each; main.cpp wires them to the command
// line. Each returns the tool's exit status.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "host/module_host.h"
#include "names/name_text.h"
#include "cli/reporter.h"

namespace velmoth_tool {

ExitCode RunInfo(velmoth_host::Module& module, const std::string& module_path);

ExitCode RunCheck(velmoth_host::Module& module, Reporter& reporter, const std::vector<std::string>& files,
                  bool quiet);

struct ListOptions {
    std::vector<std::string> archives;
    bool json = false;
    const NameCharset* charset = nullptr;
};
ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const ListOptions& options);

struct TestOptions {
    std::vector<std::string> archives;
    bool verbose = false;
    const NameCharset* charset = nullptr;
};
ExitCode RunTest(velmoth_host::Module& module, Reporter& reporter, const TestOptions& options);

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string dir = ".";
    bool exact = false;
    bool force = false;
    bool allow_overlap = false;  // write entries whose data overlap others'
    bool to_stdout = false;  // the entries' bytes to stdout instead of files
    const NameCharset* charset = nullptr;
};
ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options);

struct PackOptions {
    std::string output;
    std::vector<std::string> files;
    bool images = false;
    bool force = false;
    const NameCharset* charset = nullptr;
};
ExitCode RunPack(Reporter& reporter, const PackOptions& options);

#ifdef VELMOTH_HAVE_MOUNT
struct MountOptions {
    std::string archive;
    std::string dir;
    bool foreground = false;
    size_t cache_size = 256u << 20;  // bytes of closed entries' blocks kept
    const NameCharset* charset = nullptr;
};
ExitCode RunMount(velmoth_host::Module& module, Reporter& reporter, const MountOptions& options);
#endif

}  // namespace velmoth_tool
