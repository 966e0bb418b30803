// What the portable part of the tool's file operations (file_io.cpp) takes
// from the file of its OS (file_io_posix.cpp natively, file_io_windows.cpp).
#pragma once

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "output/file_io.h"

namespace velmoth_tool {
#ifndef _WIN32
// Whether files are to be made unnamed (O_TMPFILE) where the file system can.
bool TryUnnamed();
#endif
}  // namespace velmoth_tool

namespace velmoth_tool::os {

// `path` (UTF-8, like every path in the tool) as std::filesystem takes it.
std::filesystem::path FsPath(const std::string& path);

// Why a rename without replacing did not happen when the name is taken.
extern const char kTargetExistsText[];

// The characters that end a folder's name in a path.
extern const char kDirectorySeparators[];

// Writes at most `n` bytes to `fd`: how many it wrote, or -1 with the
// error number in `error`.
long WriteSome(int fd, const void* data, unsigned n, int* error);
// Closes `fd`: 0, or the error number.
int CloseDescriptor(int fd);

#ifdef _WIN32
// The C library's error number for the Windows error `error`.
int ErrnoFromWindows(unsigned long error);
#else
// The identity, size and last change of the file `st` describes.
FileState StateOfStat(const struct stat& st);
#endif

}  // namespace velmoth_tool::os
