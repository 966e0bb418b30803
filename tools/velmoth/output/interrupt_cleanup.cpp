#include "output/interrupt_cleanup.h"

#include <signal.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include "names/wide_text.h"
#else
#include <unistd.h>
#endif

namespace velmoth_tool {

namespace {

char g_paths[kCleanupSlots][4096];
volatile sig_atomic_t g_pending[kCleanupSlots];
int g_dirs[kCleanupSlots];  // natively: the folder a slot's name is in, or -1

#ifdef _WIN32
// Console events arrive on a thread of their own: the lock keeps the handler
// from acting while the main thread registers, renames or removes a file.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_handles[kCleanupSlots];

BOOL WINAPI OnConsoleEvent(DWORD) {
    AcquireSRWLockExclusive(&g_lock);  // held to the end: the main thread stops at its next step
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        if (!g_pending[slot]) continue;
        if (slot == kPrivateFolderSlot) {
            RemoveDirectoryW(WideFromUtf8(g_paths[slot]).c_str());
            continue;
        }
        FILE_DISPOSITION_INFO dispose = {TRUE};
        if (g_handles[slot] == nullptr ||
            !SetFileInformationByHandle(g_handles[slot], FileDispositionInfo, &dispose, sizeof dispose))
            DeleteFileW(WideFromUtf8(g_paths[slot]).c_str());
        // An open file goes when its last handle is closed: now, so that
        // the folder it is in can go too.
        else
            CloseHandle(g_handles[slot]);
    }
    // Ends at once, as _exit() does: an orderly exit would flush the C
    // library's streams, whose locks the main thread may hold while blocked.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}
#else
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int sig) {
    for (int slot = 0; slot < kCleanupSlots; ++slot)
        if (g_pending[slot]) {
            if (g_dirs[slot] >= 0)
                unlinkat(g_dirs[slot], g_paths[slot], 0);
            else
                unlink(g_paths[slot]);
        }
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

}  // namespace

void RemoveFilesOnInterrupt() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    for (int sig : kInterrupts) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int other : kInterrupts) sigaddset(&action.sa_mask, other);
        sigaction(sig, &action, nullptr);
    }
#endif
}

InterruptsHeld::InterruptsHeld() {
#ifdef _WIN32
    AcquireSRWLockExclusive(&g_lock);
#else
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
#endif
}

InterruptsHeld::~InterruptsHeld() {
#ifdef _WIN32
    ReleaseSRWLockExclusive(&g_lock);
#else
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
#endif
}

bool RegisterForRemoval(CleanupSlot slot, const std::string& path, void* open_handle, int dir_fd) {
    if (path.size() >= sizeof g_paths[slot]) return false;
    memcpy(g_paths[slot], path.c_str(), path.size() + 1);
    g_dirs[slot] = dir_fd;
    SetOpenHandle(slot, open_handle);
    g_pending[slot] = 1;
    return true;
}

void SetOpenHandle(CleanupSlot slot, void* open_handle) {
#ifdef _WIN32
    g_handles[slot] = static_cast<HANDLE>(open_handle);
#else
    (void)slot;
    (void)open_handle;
#endif
}

void UnregisterForRemoval(CleanupSlot slot) {
    g_pending[slot] = 0;
    SetOpenHandle(slot, nullptr);
}

}  // namespace velmoth_tool
