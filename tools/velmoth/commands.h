// The tool's commands, one file each; main.cpp wires them to the command
// line. Each returns the tool's exit status.
#pragma once

#include <string>
#include <vector>

#include "exit_codes.h"
#include "host/module_host.h"
#include "reporter.h"

namespace velmoth_tool {

ExitCode RunInfo(velmoth_host::Module& module, const std::string& module_path);

ExitCode RunCheck(velmoth_host::Module& module, Reporter& reporter, const std::vector<std::string>& files,
                  bool quiet);

ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const std::string& archive, bool json);

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string dir = ".";
    bool exact = false;
    bool force = false;
};
ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options);

struct PackOptions {
    std::string output;
    std::vector<std::string> files;
    bool images = false;
    bool force = false;
};
ExitCode RunPack(Reporter& reporter, const PackOptions& options);

}  // namespace velmoth_tool
