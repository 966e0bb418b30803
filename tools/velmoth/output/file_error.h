// Why a file operation failed, held by what failed or returned by it until
// the command that asked reports it: nothing in between has to keep errno
// intact. The command names the file.
#pragma once

#include <errno.h>
#include <string.h>

#include <string>
#include <utility>

namespace velmoth_tool {

struct FileError {
    // The C library's error number (errno's meaning on every OS; on
    // Windows mapped from the system's error), 0 where nothing failed.
    int number = 0;
    // The tool's own words, where they say more than the number's text.
    std::string reason;

    static FileError Of(int number, std::string reason = std::string()) {
        FileError error;
        error.number = number;
        error.reason = std::move(reason);
        return error;
    }
    // The error that errno holds now: taken at the point of failure.
    static FileError FromErrno() { return Of(errno); }
    explicit operator bool() const { return number != 0; }
    // Of a name that something else has already.
    bool TargetExists() const { return number == EEXIST; }
    // Of a disk or quota that is full: every later write fails the same way.
    bool NoSpace() const {
#ifdef EDQUOT
        if (number == EDQUOT) return true;
#endif
        return number == ENOSPC;
    }
    // Of a system or file system that cannot do what was asked at all.
    bool Unsupported() const { return number == EOPNOTSUPP; }
    std::string Text() const { return reason.empty() ? strerror(number) : reason; }
};

}  // namespace velmoth_tool
