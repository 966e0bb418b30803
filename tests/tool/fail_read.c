// Preloaded into the tool by read_failure_test.py (LD_PRELOAD): reads that
// fail as they do on a failing disk, which no file of a test can make.
//   FAIL_READ=TEXT:N  the Nth fread of a stream whose file's path contains
//                   TEXT fails with EIO, and ferror then says so; the reads
//                   before and after it succeed.
//   FAIL_LINK=1     every link/linkat fails with EMLINK, as on a file at
//                   its file system's most links, so that shared data are
//                   copied (run it with unnamed files switched off: an
//                   unnamed file gets its name by a link).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMostFailed = 64 };
static FILE* g_failed[kMostFailed];

static int Failed(FILE* stream) {
    for (int i = 0; i < kMostFailed; ++i)
        if (g_failed[i] == stream) return 1;
    return 0;
}

static int g_matched;

static int Matches(FILE* stream) {
    const char* setting = getenv("FAIL_READ");
    char text[256];
    int nth = 0;
    if (setting == NULL || sscanf(setting, "%255[^:]:%d", text, &nth) != 2) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    return strstr(path, text) != NULL && ++g_matched == nth;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    if (Matches(stream)) {
        for (int i = 0; i < kMostFailed && !Failed(stream); ++i)
            if (g_failed[i] == NULL) g_failed[i] = stream;
        errno = EIO;
        return 0;
    }
    size_t (*real)(void*, size_t, size_t, FILE*) = dlsym(RTLD_NEXT, "fread");
    return real(buffer, size, count, stream);
}

int ferror(FILE* stream) {
    if (Failed(stream)) return 1;
    int (*real)(FILE*) = dlsym(RTLD_NEXT, "ferror");
    return real(stream);
}

int fclose(FILE* stream) {
    for (int i = 0; i < kMostFailed; ++i)
        if (g_failed[i] == stream) g_failed[i] = NULL;
    int (*real)(FILE*) = dlsym(RTLD_NEXT, "fclose");
    return real(stream);
}

static int LinksFail(void) {
    const char* setting = getenv("FAIL_LINK");
    return setting != NULL && strcmp(setting, "1") == 0;
}

int link(const char* from, const char* to) {
    if (LinksFail()) {
        errno = EMLINK;
        return -1;
    }
    int (*real)(const char*, const char*) = dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (LinksFail()) {
        errno = EMLINK;
        return -1;
    }
    int (*real)(int, const char*, int, const char*, int) = dlsym(RTLD_NEXT, "linkat");
    return real(from_dir, from, to_dir, to, flags);
}
