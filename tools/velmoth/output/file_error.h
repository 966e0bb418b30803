// Why a file operation failed, held by what failed until the command that
// asked reports it: nothing in between has to keep errno intact.
#pragma once

#include <errno.h>
#include <string.h>

#include <string>

namespace velmoth_tool {

struct FileError {
    // The C library's error number (errno's meaning on every OS; on
    // Windows mapped from the system's error), 0 where nothing failed.
    int number = 0;

    // The error that errno holds now: taken at the point of failure.
    static FileError Of(int number) {
        FileError error;
        error.number = number;
        return error;
    }
    static FileError FromErrno() { return Of(errno); }
    explicit operator bool() const { return number != 0; }
    // Of a disk or quota that is full: every later write fails the same way.
    bool NoSpace() const {
#ifdef EDQUOT
        if (number == EDQUOT) return true;
#endif
        return number == ENOSPC;
    }
    // Of a system or file system that cannot do what was asked at all.
    bool Unsupported() const { return number == EOPNOTSUPP; }
    std::string Text() const { return strerror(number); }
};

}  // namespace velmoth_tool
