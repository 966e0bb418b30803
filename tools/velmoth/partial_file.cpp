#include "partial_file.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

#include "name_text.h"
#else
#include <unistd.h>
#endif

namespace velmoth_tool {

namespace {

// The partial file an interrupt must remove, kept where a signal handler can
// read it without allocating.
char g_partial_path[4096];
volatile sig_atomic_t g_partial_pending = 0;

#ifdef _WIN32
// Console events arrive on a thread of their own: the lock keeps the handler
// from acting while the main thread registers, renames or removes the file.
SRWLOCK g_lock = SRWLOCK_INIT;
HANDLE g_partial_handle = nullptr;  // while open: deletion through the handle

class Guard {
public:
    Guard() { AcquireSRWLockExclusive(&g_lock); }
    ~Guard() { ReleaseSRWLockExclusive(&g_lock); }
};

BOOL WINAPI OnConsoleEvent(DWORD) {
    AcquireSRWLockExclusive(&g_lock);  // held to the end: the main thread stops at its next step
    if (g_partial_pending) {
        FILE_DISPOSITION_INFO dispose = {TRUE};
        if (g_partial_handle == nullptr ||
            !SetFileInformationByHandle(g_partial_handle, FileDispositionInfo, &dispose, sizeof dispose))
            DeleteFileW(WideFromUtf8(g_partial_path).c_str());
    }
    // Ends at once, as _exit() does: an orderly exit would flush the C
    // library's streams, whose locks the main thread may hold while blocked.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}
#else
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the interrupts back while the registration and the file change
// together, so that the handler never sees one without the other.
class Guard {
public:
    Guard() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kInterrupts) sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~Guard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

void OnSignal(int sig) {
    if (g_partial_pending) unlink(g_partial_path);
    // Ends by the signal itself, so that the caller sees what stopped the
    // tool (a shell reports 128 + the signal's number).
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

bool Register(const std::string& path) {
    if (path.size() >= sizeof g_partial_path) return false;
    memcpy(g_partial_path, path.c_str(), path.size() + 1);
    g_partial_pending = 1;
    return true;
}

}  // namespace

std::string PartialPath(const std::string& final_path) {
    return final_path + ".velmoth-partial-" + std::to_string(ProcessId());
}

void RemovePartialFilesOnInterrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    for (int sig : kInterrupts) {
        struct sigaction action;
        // A signal ignored at start (nohup) stays ignored.
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int other : kInterrupts) sigaddset(&action.sa_mask, other);
        sigaction(sig, &action, nullptr);
    }
#endif
}

bool PartialFile::Create(const std::string& final_path) {
    Discard();
    const std::string temp = PartialPath(final_path);
    Guard guard;
    if (!file_.Create(temp)) return false;
    if (!Register(temp)) {
        file_.Discard();
        errno = ENAMETOOLONG;
        return false;
    }
#ifdef _WIN32
    g_partial_handle = file_.os_handle();
#endif
    final_path_ = final_path;
    temp_path_ = temp;
    return true;
}

bool PartialFile::CreateAsLink(const std::string& final_path, const std::string& existing) {
    Discard();
    const std::string temp = PartialPath(final_path);
    Guard guard;
    if (!HardLink(existing, temp)) return false;
    if (!Register(temp)) {
        RemoveFile(temp);
        errno = ENAMETOOLONG;
        return false;
    }
    final_path_ = final_path;
    temp_path_ = temp;
    return true;
}

bool PartialFile::Commit(bool replace, std::string* why, bool* exists) {
    *exists = false;
    if (temp_path_.empty()) {
        *why = "nothing to rename";
        return false;
    }
    Guard guard;
#ifdef _WIN32
    g_partial_handle = nullptr;
#endif
    // A link made by CreateAsLink has no open file to finish.
    if (file_.is_open() && !file_.Finish()) {
        *why = ErrnoText();
        RemoveFile(temp_path_);
    } else if (RenameFile(temp_path_, final_path_, replace, why)) {
        g_partial_pending = 0;
        temp_path_.clear();
        return true;
    } else {
        *exists = why->rfind("exists", 0) == 0;
        RemoveFile(temp_path_);
    }
    g_partial_pending = 0;
    temp_path_.clear();
    return false;
}

void PartialFile::Discard() {
    if (temp_path_.empty()) return;
    const int saved = errno;
    Guard guard;
#ifdef _WIN32
    g_partial_handle = nullptr;
#endif
    if (file_.is_open()) file_.Discard();  // closes and removes
    else RemoveFile(temp_path_);
    g_partial_pending = 0;
    temp_path_.clear();
    errno = saved;
}

}  // namespace velmoth_tool
