/*
 * Passes bytes to standard output and copies standard input into a temporary file that lasts for
 * the run. StdinToTempFile keeps the file's name in g_stdin_copy, and the exit handler and the
 * interrupt handlers both remove the file through RemoveStdinCopy, which reads that name. An empty
 * name means there is nothing to remove.
 */
#include "std_streams.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "name_text.h"
#else
#include <unistd.h>
#endif

#include "file_io.h"

namespace velmoth_tool {

namespace {

#ifdef _WIN32
wchar_t g_stdin_copy[MAX_PATH + 1];

void RemoveStdinCopy() {
    if (g_stdin_copy[0] != 0) DeleteFileW(g_stdin_copy);
    g_stdin_copy[0] = 0;
}

BOOL WINAPI OnConsoleStop(DWORD) {
    RemoveStdinCopy();
    return FALSE;  // and let the default handler end the process
}
#else
// Fixed storage: the signal handler may only read it and call unlink().
char g_stdin_copy[4096];
struct sigaction g_previous[3];
const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void RemoveStdinCopy() {
    if (g_stdin_copy[0] != 0) unlink(g_stdin_copy);
    g_stdin_copy[0] = 0;
}

void OnStopSignal(int sig) {
    RemoveStdinCopy();
    // Hand the signal on to whoever had it before, or die of it.
    for (int i = 0; i < 3; ++i) {
        if (kStopSignals[i] != sig) continue;
        // SIG_DFL and SIG_IGN are markers, not functions to call, and an SA_SIGINFO handler takes
        // three arguments. In those cases the loop runs out and the signal's default action
        // follows.
        if (g_previous[i].sa_handler != SIG_DFL && g_previous[i].sa_handler != SIG_IGN &&
            !(g_previous[i].sa_flags & SA_SIGINFO)) {
            g_previous[i].sa_handler(sig);
            return;
        }
    }
    // The default action must be back before raise(), or the signal would lead here again.
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

}  // namespace

void SetStdoutBinary() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

bool WriteStdout(const void* data, size_t n) {
    if (n == 0) return true;
    return fwrite(data, 1, n, stdout) == n;
}

bool FlushStdout() { return fflush(stdout) == 0; }

bool StdinToTempFile(std::string* path, std::string* why) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"vmt", 0, g_stdin_copy) == 0) {
        *why = "cannot make a temporary file (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    atexit(RemoveStdinCopy);
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
    *path = Utf8FromWide(g_stdin_copy);
    FILE* out = _wfopen(g_stdin_copy, L"wb");
#else
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/velmoth-stdin-XXXXXX";
    // The terminator needs a byte too: a pattern of 4095 characters fits the 4096-byte buffer, one
    // of 4096 is refused.
    if (pattern.size() >= sizeof(g_stdin_copy)) {
        *why = "TMPDIR is too long";
        return false;
    }
    memcpy(g_stdin_copy, pattern.c_str(), pattern.size() + 1);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) {
        // A signal ignored at start (nohup) stays ignored.
        if (sigaction(kStopSignals[i], nullptr, &g_previous[i]) == 0 && g_previous[i].sa_handler == SIG_IGN)
            continue;
        // The earlier action is kept at the same index as its signal, where OnStopSignal looks for
        // it.
        sigaction(kStopSignals[i], &action, &g_previous[i]);
    }
    // mkstemp fills in the name within g_stdin_copy itself, so the handlers installed above need
    // no further step to find the file.
    int fd = mkstemp(g_stdin_copy);
    if (fd < 0) {
        // Without this, the leftover pattern would pass for the name of a file to remove.
        g_stdin_copy[0] = 0;
        *why = "cannot make a temporary file in " + pattern.substr(0, pattern.rfind('/')) + ": " + ErrnoText();
        return false;
    }
    atexit(RemoveStdinCopy);
    *path = g_stdin_copy;
    FILE* out = fdopen(fd, "wb");
#endif
    if (out == nullptr) {
        *why = "cannot write the temporary file " + *path + ": " + ErrnoText();
        return false;
    }
    char buffer[1 << 16];
    size_t got;
    bool ok = true;
    while (ok && (got = fread(buffer, 1, sizeof(buffer), stdin)) > 0) ok = fwrite(buffer, 1, got, out) == got;
    // A return of 0 from fread means either the end of input or an error, so the flag decides.
    if (ferror(stdin)) {
        fclose(out);
        *why = "cannot read standard input: " + ErrnoText();
        return false;
    }
    // Closing comes first in the test: it must happen even after a short write, and it can itself
    // fail while sending on the last buffered bytes.
    if (fclose(out) != 0 || !ok) {
        *why = "cannot write the temporary file " + *path + ": " + ErrnoText();
        return false;
    }
    return true;
}

}  // namespace velmoth_tool
