/*
 * Carries the tool's standard output and input over the C streams. Print, WriteStdout and
 * FlushStdout share one record of the first stdout failure: each gives up early once it is set,
 * and StdoutError, StdoutFailure and FinishStandardOutput read it. A second flag, set by
 * NoteStdoutReported, keeps the closing message from being said twice. StreamToTempFile copies a
 * source that can be read only once into a temporary file, and leaves its path for the exit
 * handler and the interrupt slot.
 */
#include "output/std_streams.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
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
#include <fcntl.h>
#include <unistd.h>
#endif

#include "output/file_io.h"
#include "output/file_io_os.h"
#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

namespace {

// Removed at exit; an interrupt removes it through its cleanup slot.
std::string g_stdin_copy;

// Runs through atexit, under a hold so that the file, its slot and the path change together.
// Clearing the path makes a second call skip the removal.
void RemoveStdinCopy() {
    InterruptsHeld held;
    if (!g_stdin_copy.empty()) RemoveFile(g_stdin_copy);
    UnregisterForRemoval(kStdinCopySlot);
    g_stdin_copy.clear();
}

}  // namespace

const char kStandardOutput[] = "standard output";

namespace {

// Doubles as the flag that stdout has failed: empty means not yet. StdoutFailed fills it once, so
// a later error cannot replace the first cause.
std::string g_stdout_failure;  // the first failure's reason
int g_stdout_errno = 0;

// Notes a failure of stdout, unless one is noted already; false.
bool StdoutFailed() {
    if (g_stdout_failure.empty()) {
#ifdef _WIN32
        // The C library calls a full disk or a closed pipe an invalid
        // argument; the system's own error, fresh, says which.
        const DWORD error = GetLastError();
        if (error != ERROR_SUCCESS) errno = os::ErrnoFromWindows(error);
#endif
        // The stream's error flag can be set while errno is still 0; EIO then stands in, so that a
        // noted failure has a nonzero number.
        g_stdout_errno = errno != 0 ? errno : EIO;
        g_stdout_failure = strerror(g_stdout_errno);
    }
    return false;
}

// Whether stdout has failed, noting the failure if it is new.
bool Failing() {
    if (!g_stdout_failure.empty()) return true;
    if (!ferror(stdout)) return false;
    StdoutFailed();
    return true;
}

}  // namespace

void GuardStandardStreams() {
#ifdef _WIN32
    // A closed standard handle leaves its descriptor free for the next file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1) continue;
        int stand_in = _open("NUL", fd == 2 ? _O_WRONLY : _O_RDONLY);
        if (stand_in >= 0 && stand_in != fd) {
            _dup2(stand_in, fd);
            _close(stand_in);
        }
    }
#else
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means closed. Going up from 0 matters: with 0 and 2 closed, the first pass
        // fills 0, 1 is already open, and the open for 2 can only land on 2.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number, which is `fd`: the lower ones are open.
        int stand_in = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (stand_in >= 0 && stand_in != fd) close(stand_in);
    }
#endif
}

void SetStdoutBinary() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void SetStdinBinary() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

bool Print(const char* format, ...) {
    if (Failing()) return false;
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    SetLastError(ERROR_SUCCESS);
#endif
    // A call that succeeds need not reset errno, so without this an error from earlier, unrelated
    // work could be noted as the reason this write failed.
    errno = 0;
    const int rc = vfprintf(stdout, format, args);
    va_end(args);
    return (rc < 0 || ferror(stdout)) ? StdoutFailed() : true;
}

bool WriteStdout(const void* data, size_t n) {
    if (Failing()) return false;
    if (n == 0) return true;
#ifdef _WIN32
    SetLastError(ERROR_SUCCESS);
#endif
    errno = 0;
    return fwrite(data, 1, n, stdout) == n && !ferror(stdout) ? true : StdoutFailed();
}

bool FlushStdout() {
    if (Failing()) return false;
#ifdef _WIN32
    SetLastError(ERROR_SUCCESS);
#endif
    errno = 0;
    // A full disk may show up only here, since earlier writes can have gone no further than the
    // stream's buffer.
    return fflush(stdout) == 0 && !ferror(stdout) ? true : StdoutFailed();
}

FileError StdoutError() { return FileError::Of(g_stdout_errno); }

FileError ReadWhole(FILE* in, std::string* text) {
    char buffer[1 << 16];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) text->append(buffer, n);
    return ferror(in) == 0 ? FileError() : FileError::FromErrno();
}

std::string StdoutFailure() {
    Failing();
    return g_stdout_failure;
}

namespace {
bool g_stdout_reported = false;
}  // namespace

void NoteStdoutReported() { g_stdout_reported = true; }

int FinishStandardOutput(int status, int failure_status) {
    // A failure noted by an earlier write also makes this false, so nothing is lost if the flush
    // itself has nothing to send. With failure_status 6, a status of 0 becomes 6, while a status
    // of 2 stays 2.
    if (FlushStdout()) return status;
    if (!g_stdout_reported) {
        fprintf(stderr, "velmoth: %s: %s\n", kStandardOutput, g_stdout_failure.c_str());
        g_stdout_reported = true;
    }
    return status == 0 ? failure_status : status;
}

FileError StreamToTempFile(const std::string& source, std::string* path) {
    const bool from_stdin = source == "-";
    InputFile opened;
    if (!from_stdin && !opened.Open(source)) return opened.error();
    FILE* in = from_stdin ? stdin : opened.stream();
    RemoveFilesOnInterrupt();
    FILE* out = nullptr;
    {
        // One hold spans making the file, registering it and setting up its removal at exit; the
        // long copy below runs outside it.
        InterruptsHeld held;
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, folder);
        // GetTempPathW returns 0 on failure and the length it needs when the buffer is too small,
        // so a value above MAX_PATH means `folder` was not filled.
        if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"vmt", 0, name) == 0) {
            const DWORD error = GetLastError();
            return FileError::Of(os::ErrnoFromWindows(error),
                                 "cannot make a temporary file (error " + std::to_string(error) + ")");
        }
        *path = Utf8FromWide(name);
        out = _wfopen(name, L"wb");
#else
        const char* tmp = getenv("TMPDIR");
        const std::string folder = tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp";
        std::string pattern = folder + "/velmoth-stdin-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        // mkstemp writes the chosen name over the X's in place, so it needs a writable buffer that
        // ends in a null.
        name.push_back(0);
        int fd = mkstemp(name.data());
        if (fd < 0) {
            const FileError error = FileError::FromErrno();
            return FileError::Of(error.number,
                                 "cannot make a temporary file in " + folder + ": " + error.Text());
        }
        *path = name.data();
        out = fdopen(fd, "wb");
#endif
        if (out == nullptr) {
            const FileError error = FileError::FromErrno();
            RemoveFile(*path);
            return FileError::Of(error.number,
                                 "cannot write the temporary file " + *path + ": " + error.Text());
        }
        if (!RegisterForRemoval(kStdinCopySlot, *path)) {
            fclose(out);
            RemoveFile(*path);
            return FileError::Of(ENAMETOOLONG, "the temporary folder's path is too long");
        }
        g_stdin_copy = *path;
        atexit(RemoveStdinCopy);
    }
    char buffer[1 << 16];
    size_t got;
    bool ok = true;
    while (ok && (got = fread(buffer, 1, sizeof(buffer), in)) > 0) ok = fwrite(buffer, 1, got, out) == got;
    // Each error is taken before the next call can change it.
    const FileError write_error = ok ? FileError() : FileError::FromErrno();
    // A failed write ends the loop before another read, so an error here comes from the source.
    // The partial copy stays registered and goes at exit.
    if (ferror(in)) {
        const FileError error = FileError::FromErrno();
        fclose(out);
        return from_stdin ? FileError::Of(error.number, "cannot read standard input: " + error.Text())
                          : error;
    }
    // fclose sends the last buffered bytes, so a write can still fail here. An earlier write error
    // is preferred below, being the first cause.
    const FileError close_error = fclose(out) != 0 ? FileError::FromErrno() : FileError();
    if (const FileError& error = write_error ? write_error : close_error)
        return FileError::Of(error.number, "cannot write the temporary file " + *path + ": " + error.Text());
    return FileError();
}

}  // namespace velmoth_tool
