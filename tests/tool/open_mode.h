// The mode argument of open() and openat(), read only where the flags say
// the caller passed one (a file created, or made unnamed).
#ifndef VELMOTH_TESTS_TOOL_OPEN_MODE_H
#define VELMOTH_TESTS_TOOL_OPEN_MODE_H

#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#define MODE_ARGUMENT(flags, last)           \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list args;                        \
        va_start(args, last);                \
        mode = (mode_t)va_arg(args, int);    \
        va_end(args);                        \
    }

#endif
