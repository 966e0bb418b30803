// The few switches the tool's tests set, which the shipped tool does not
// have. Both builds of the tool link test_switches.cpp, compiled once as
// shipped (each function a constant) and once with VELMOTH_TOOL_TESTING for
// the testing variant, velmoth-testing, which is built beside the tool for
// the tests alone and takes the switches from its environment. The rest of
// the tool asks these functions, never the environment.
#pragma once

#include <stddef.h>

namespace velmoth_tool {

// The number of threads extract is to use, or 0 to choose it itself.
size_t ExtractThreadsOverride();

// Whether files may be made unnamed (O_TMPFILE) where the file system can:
// the testing variant can be told not to, so as to take the path of the
// file systems that cannot.
bool UnnamedFilesAllowed();

}  // namespace velmoth_tool
