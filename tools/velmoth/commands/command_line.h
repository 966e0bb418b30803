// What the commands' Add functions share in registering their options.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velmoth_tool {

// The archives a subcommand that takes several reads.
inline void AddArchives(CLI::App* command, std::vector<std::string>& archives) {
    command->add_option("FILE", archives, "the archives ('-': read from standard input)")->required();
}

}  // namespace velmoth_tool
