// Standard output and input as the commands use them: entry bytes written
// to stdout in binary mode, and an archive read from stdin, which the
// module can only open by path, kept in a temporary file for the run.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "output/file_error.h"

namespace velmoth_tool {

// How messages name standard output.
extern const char kStandardOutput[];

// Gives the standard descriptors that are closed (a caller's ">&-") a
// stand-in, so that no file the tool opens takes their numbers: messages or
// listings would go into it. Standard output's stand-in refuses writes, so
// they fail as they would have. Call first thing.
void GuardStandardStreams();

// Puts stdout in binary mode (Windows would turn LF into CR LF).
void SetStdoutBinary();
// Puts stdin in binary mode (Windows would end it at a Ctrl-Z).
void SetStdinBinary();

// Everything the tool writes to stdout goes through these, which check
// each write and keep the first failure's reason; the tool then ends with
// status 6 and one message naming standard output (see StdoutFailure).
// printf to stdout; false once stdout has failed.
bool Print(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))  // the C++ library's printf takes %zu
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Writes all of `data`; false when stdout refuses (StdoutError says why).
bool WriteStdout(const void* data, size_t n);
// Sends what is buffered on; false once stdout has failed.
bool FlushStdout();
// Why stdout failed first; no error while it has not.
FileError StdoutError();
// Why stdout failed, or an empty string while it has not.
std::string StdoutFailure();
// Told by the reporter when a message about standard output went out.
void NoteStdoutReported();
// At the end of a run: flushes stdout and, where it failed and no message
// said so yet, says so on stderr; returns `status`, or `failure_status`
// where stdout failed and `status` is success.
int FinishStandardOutput(int status, int failure_status);

// Reads `in` (stdin, or an InputFile's stream) to its end into `text`;
// the error where a read failed.
FileError ReadWhole(FILE* in, std::string* text);

// Copies `source` into a new temporary file and gives its path: standard
// input ("-"), or a path that is not a regular file (a pipe such as
// /dev/stdin or <(...), a FIFO), which the module could not read by path.
// It is read once, front to back. The file is removed when the tool exits,
// and when it is stopped by SIGINT, SIGTERM or SIGHUP (Ctrl-C or a closed
// console on Windows). One such copy per run.
FileError StreamToTempFile(const std::string& source, std::string* path);

}  // namespace velmoth_tool
