// Archive paths as the module takes them. The module's exports take single-byte
// strings, which Windows reads in the system's ANSI code page, while the
// tool holds paths as UTF-8; natively the two are the same string.
#pragma once

#include <string>

#include "output/file_error.h"

namespace velmoth_tool {

// Makes sure `path` can be handed to the module: on Windows a path the ANSI
// code page cannot spell goes by its short (8.3) name where the file
// system has one; the error when neither works.
FileError PrepareModulePath(const std::string& path);

// `path` as the module is given it (after PrepareModulePath; the string
// lives as long as the process).
const char* ForModule(const std::string& path);

}  // namespace velmoth_tool
