// Preloaded into the mount by mount_test.py (LD_PRELOAD): no thread can be
// made, as in a process at its limit of threads, so that the mount's own
// thread must serve alone. Every pthread_create fails with EAGAIN.
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
    (void)thread;
    (void)attributes;
    (void)start;
    (void)argument;
    return EAGAIN;
}
