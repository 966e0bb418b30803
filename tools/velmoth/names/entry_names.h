// Entry names as file names. An archive is untrusted input: its names are
// never used as paths as they stand unless they are plain file names that
// mean the same thing on Linux and Windows.
#pragma once

#include <set>
#include <string>

namespace velmoth_tool {

// Why `name` cannot be used as a file name as it stands, or null when it can.
const char* UnsafeNameReason(const std::string& name);

// A file name derived from `name` that UnsafeNameReason accepts: offending
// characters become '_', a device name gets a leading '_', an empty name
// becomes "unnamed".
std::string SafeName(const std::string& name);

// `name` with the 26 ASCII small letters made capital, the way the module
// compares names when letter case is ignored.
std::string FoldCase(const std::string& name);

bool EndsWithCaseBlind(const std::string& name, const std::string& suffix);

// Hands out file names that are distinct even where letter case is not
// told apart: the first use of NAME is NAME, later ones NAME~2, NAME~3, ...
class NameAllocator {
public:
    std::string Take(const std::string& name);

private:
    std::set<std::string> used_;  // folded
};

// Shown in messages: control bytes and backslashes escaped as \xHH.
std::string Printable(const std::string& name);

}  // namespace velmoth_tool
