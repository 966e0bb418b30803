// Preloaded into the tool by serve_test.py (LD_PRELOAD): memory that runs
// short for large requests alone, as in a process near the end of its
// address space. FAIL_ALLOC_FROM=N: every malloc, calloc and realloc of N
// bytes or more fails with ENOMEM. The module's blocks of that size are
// mapped, not allocated, and are still had: what fails is the tool's own
// memory made of them.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);

static int TooLarge(size_t n) {
    const char* setting = getenv("FAIL_ALLOC_FROM");
    if (setting == NULL || n < (size_t)strtoull(setting, NULL, 10)) return 0;
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t n) { return TooLarge(n) ? NULL : __libc_malloc(n); }

void* calloc(size_t count, size_t n) {
    return count != 0 && TooLarge(count * n) ? NULL : __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) { return TooLarge(n) ? NULL : __libc_realloc(p, n); }
