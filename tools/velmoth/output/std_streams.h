// Standard output and input as the commands use them: entry bytes written
// to stdout in binary mode, and an archive read from stdin, which the
// module can only open by path, kept in a temporary file for the run.
#pragma once

#include <stddef.h>

#include <string>

namespace velmoth_tool {

// Puts stdout in binary mode (Windows would turn LF into CR LF).
void SetStdoutBinary();
// Writes all of `data`; false with errno set when stdout refuses.
bool WriteStdout(const void* data, size_t n);
bool FlushStdout();

// Copies stdin into a new temporary file and gives its path. The file is
// removed when the tool exits, and when it is stopped by SIGINT, SIGTERM
// or SIGHUP (Ctrl-C or a closed console on Windows). One per run.
bool StdinToTempFile(std::string* path, std::string* why);

}  // namespace velmoth_tool
