// Preloaded into the tool by interrupt_window_test.py (LD_PRELOAD): raises
// a signal at the one moment a test names, right after a file call returns,
// so that no timing decides where an interrupt lands. SIGNAL_AT_CALL says
// where, as KIND:TEXT:N:SIGNAL: the Nth successful call of KIND on a path
// that contains TEXT raises SIGNAL (a number) before it returns. A path
// taken in a folder's descriptor (the *at calls) is matched as the folder's
// path joined with it. A matching call made on a thread other than the
// main one ends the process at once with status 97, whatever N.
//   name    a name made: open/openat with O_CREAT, mkstemp (the name made),
//           link/linkat (the new name)
//   rename  rename/renameat/renameat2 (the old name)
//   sync    fsync/fdatasync (the path of the file or folder synced, as
//           /proc/self/fd names it)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "open_mode.h"

enum { kOtherThreadStatus = 97 };

static char g_kind[16];
static char g_text[256];
static int g_nth;
static int g_signal;
static int g_seen;

static void ReadSetting(void) {
    static int read;
    if (read) return;
    read = 1;
    const char* setting = getenv("SIGNAL_AT_CALL");
    if (setting == NULL || sscanf(setting, "%15[^:]:%255[^:]:%d:%d", g_kind, g_text, &g_nth, &g_signal) != 4)
        g_nth = 0;
}

static void Returning(const char* kind, const char* path, int succeeded) {
    if (!succeeded || path == NULL) return;
    const int saved = errno;
    ReadSetting();
    const int matches = g_nth > 0 && strcmp(kind, g_kind) == 0 && strstr(path, g_text) != NULL;
    if (matches && syscall(SYS_gettid) != getpid()) {
        // The tool makes and renames names on its main thread alone, where
        // it takes interrupts: a call on another thread ends it at once,
        // with a status no test expects.
        static const char note[] = "signal_at_call: a name made or renamed on a thread other than the main one\n";
        const ssize_t told = write(2, note, sizeof note - 1);
        (void)told;
        _exit(kOtherThreadStatus);
    }
    if (matches && __atomic_add_fetch(&g_seen, 1, __ATOMIC_SEQ_CST) == g_nth) {
        // To the process, as an interrupt from outside comes: the tool
        // decides which of its threads takes it.
        kill(getpid(), g_signal);
        // Held back here, it would be taken at once by another thread that
        // does not hold it back: a moment for that to show.
        sigset_t held;
        if (pthread_sigmask(SIG_BLOCK, NULL, &held) == 0 && sigismember(&held, g_signal)) {
            const struct timespec moment = {0, 50 * 1000 * 1000};
            nanosleep(&moment, NULL);
        }
    }
    errno = saved;
}

// `path` in the folder `dir` (an *at call's), as one path.
static void ReturningAt(const char* kind, int dir, const char* path, int succeeded) {
    if (!succeeded || path == NULL) return;
    if (dir == AT_FDCWD || path[0] == '/') {
        Returning(kind, path, succeeded);
        return;
    }
    const int saved = errno;
    char link[64], joined[8192];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, joined, 4096);
    errno = saved;
    if (n <= 0) {
        Returning(kind, path, succeeded);
        return;
    }
    snprintf(joined + n, sizeof joined - (size_t)n, "/%s", path);
    Returning(kind, joined, succeeded);
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    const int fd = ((OpenFn)Next("open"))(path, flags, mode);
    Returning("name", path, fd >= 0 && (flags & O_CREAT));
    return fd;
}

int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    const int fd = ((OpenFn)Next("open64"))(path, flags, mode);
    Returning("name", path, fd >= 0 && (flags & O_CREAT));
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    const int fd = ((OpenAtFn)Next("openat"))(dir, path, flags, mode);
    ReturningAt("name", dir, path, fd >= 0 && (flags & O_CREAT));
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags);
    const int fd = ((OpenAtFn)Next("openat64"))(dir, path, flags, mode);
    ReturningAt("name", dir, path, fd >= 0 && (flags & O_CREAT));
    return fd;
}

int mkstemp(char* pattern) {
    const int fd = ((int (*)(char*))Next("mkstemp"))(pattern);
    Returning("name", pattern, fd >= 0);
    return fd;
}

int mkstemp64(char* pattern) {
    const int fd = ((int (*)(char*))Next("mkstemp64"))(pattern);
    Returning("name", pattern, fd >= 0);
    return fd;
}

int link(const char* existing, const char* made) {
    const int rc = ((int (*)(const char*, const char*))Next("link"))(existing, made);
    Returning("name", made, rc == 0);
    return rc;
}

int linkat(int existing_dir, const char* existing, int made_dir, const char* made, int flags) {
    const int rc = ((int (*)(int, const char*, int, const char*, int))Next("linkat"))(existing_dir, existing,
                                                                                      made_dir, made, flags);
    ReturningAt("name", made_dir, made, rc == 0);
    return rc;
}

int rename(const char* from, const char* to) {
    const int rc = ((int (*)(const char*, const char*))Next("rename"))(from, to);
    Returning("rename", from, rc == 0);
    return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    const int rc =
        ((int (*)(int, const char*, int, const char*))Next("renameat"))(from_dir, from, to_dir, to);
    ReturningAt("rename", from_dir, from, rc == 0);
    return rc;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    const int rc = ((int (*)(int, const char*, int, const char*, unsigned int))Next("renameat2"))(
        from_dir, from, to_dir, to, flags);
    ReturningAt("rename", from_dir, from, rc == 0);
    return rc;
}

// The path /proc/self/fd gives the descriptor (an unnamed file's ends in
// " (deleted)"), or NULL.
static const char* PathOf(int fd, char* buffer, size_t size) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(self, buffer, size - 1);
    if (n < 0) return NULL;
    buffer[n] = '\0';
    return buffer;
}

int fsync(int fd) {
    const int rc = ((int (*)(int))Next("fsync"))(fd);
    char buffer[4096];
    Returning("sync", PathOf(fd, buffer, sizeof buffer), rc == 0);
    return rc;
}

int fdatasync(int fd) {
    const int rc = ((int (*)(int))Next("fdatasync"))(fd);
    char buffer[4096];
    Returning("sync", PathOf(fd, buffer, sizeof buffer), rc == 0);
    return rc;
}
