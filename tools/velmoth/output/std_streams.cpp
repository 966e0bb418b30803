#include "output/std_streams.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "names/wide_text.h"
#else
#include <unistd.h>
#endif

#include "output/file_io.h"
#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

namespace {

// Removed at exit; an interrupt removes it through its cleanup slot.
std::string g_stdin_copy;

void RemoveStdinCopy() {
    InterruptsHeld held;
    if (!g_stdin_copy.empty()) RemoveFile(g_stdin_copy);
    UnregisterForRemoval(kStdinCopySlot);
    g_stdin_copy.clear();
}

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
    RemoveFilesOnInterrupt();
    FILE* out = nullptr;
    {
        InterruptsHeld held;
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, folder);
        if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"vmt", 0, name) == 0) {
            *why = "cannot make a temporary file (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        *path = Utf8FromWide(name);
        out = _wfopen(name, L"wb");
#else
        const char* tmp = getenv("TMPDIR");
        const std::string folder = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
        std::string pattern = folder + "/velmoth-stdin-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        int fd = mkstemp(name.data());
        if (fd < 0) {
            *why = "cannot make a temporary file in " + folder + ": " + ErrnoText();
            return false;
        }
        *path = name.data();
        out = fdopen(fd, "wb");
#endif
        if (!RegisterForRemoval(kStdinCopySlot, *path)) {
            if (out != nullptr) fclose(out);
            RemoveFile(*path);
            *why = "the temporary folder's path is too long";
            return false;
        }
        g_stdin_copy = *path;
        atexit(RemoveStdinCopy);
    }
    if (out == nullptr) {
        *why = "cannot write the temporary file " + *path + ": " + ErrnoText();
        return false;
    }
    char buffer[1 << 16];
    size_t got;
    bool ok = true;
    while (ok && (got = fread(buffer, 1, sizeof(buffer), stdin)) > 0) ok = fwrite(buffer, 1, got, out) == got;
    if (ferror(stdin)) {
        fclose(out);
        *why = "cannot read standard input: " + ErrnoText();
        return false;
    }
    if (fclose(out) != 0 || !ok) {
        *why = "cannot write the temporary file " + *path + ": " + ErrnoText();
        return false;
    }
    return true;
}

}  // namespace velmoth_tool
