// Preloaded into the mount by mount_test.py (LD_PRELOAD): holds one open
// of a file inside the tool until the test lets it go, so that a request
// can be kept in the middle of its fetch for as long as a test needs,
// with no timing deciding anything. HOLD_AT_OPEN is TEXT:ARMED:GATE: the
// first open of a path containing TEXT made while the file ARMED exists
// removes ARMED (so that one open only is held, and the test sees that it
// is) and waits until a byte can be read from GATE (a FIFO).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "open_mode.h"

typedef int (*OpenFn)(const char*, int, ...);

static OpenFn RealOpen(void) { return (OpenFn)dlsym(RTLD_NEXT, "open"); }

static void HoldIfArmed(const char* path) {
    const char* setting = getenv("HOLD_AT_OPEN");
    char text[1024], armed[1024], gate[1024];
    if (setting == NULL || path == NULL ||
        sscanf(setting, "%1023[^:]:%1023[^:]:%1023[^:]", text, armed, gate) != 3 ||
        strstr(path, text) == NULL || unlink(armed) != 0)
        return;
    const int fd = RealOpen()(gate, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) continue;
    close(fd);
}

int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    HoldIfArmed(path);
    return RealOpen()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    HoldIfArmed(path);
    return ((OpenFn)dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}
