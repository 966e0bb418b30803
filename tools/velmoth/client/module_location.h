// Where the tool finds its module when no --module is given.
#pragma once

#include <string>

namespace velmoth_tool {

// Installed, the module is in lib/velmoth/ beside the tool's bin/; in a
// build folder (and on Windows) it is beside the tool. The first that
// exists, or the one beside the tool when neither does.
std::string DefaultModuleLocation();

// The same, as the help text states it.
std::string DefaultModuleText();

}  // namespace velmoth_tool
