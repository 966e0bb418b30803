/*
 * Wraps the file, directory and path calls of Windows and POSIX behind one interface. Most
 * failures leave their cause in errno, which callers turn into text with ErrnoText before another
 * call changes it; RenameFile and MakeDirectories give the text through `why` instead. A new file
 * goes through Create, Write and Finish in that order, and until Finish has run, Discard closes
 * and deletes it.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmoth_tool {

// Links are followed, so on POSIX a link to a missing target counts as not existing. A failed stat
// leaves errno set, which UnreadableReason reads.
PathStatus StatPath(const std::string& path) {
    PathStatus status;
#ifdef _WIN32
    struct _stati64 st;
    if (_stati64(path.c_str(), &st) != 0) return status;
    status.is_directory = (st.st_mode & _S_IFDIR) != 0;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return status;
    status.is_directory = S_ISDIR(st.st_mode);
#endif
    status.exists = true;
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

std::string ErrnoText() { return strerror(errno); }

// An empty result means the file could be opened. The directory test comes first because fopen can
// succeed on a directory on some POSIX systems and only fail at the first read.
std::string UnreadableReason(const std::string& path) {
    PathStatus status = StatPath(path);
    if (!status.exists) return ErrnoText();
    if (status.is_directory) return "is a directory";
    InputFile probe;
    if (!probe.Open(path)) return ErrnoText();
    return std::string();
}

bool InputFile::Open(const std::string& path) {
    Close();
    file_ = fopen(path.c_str(), "rb");
    return file_ != nullptr;
}

bool InputFile::Seek(uint64_t offset) {
#ifdef _WIN32
    // Plain fseek takes a long, which is 32 bits on Windows and would cut offsets from 2 GiB up.
    return _fseeki64(file_, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

size_t InputFile::Read(void* buffer, size_t n) { return fread(buffer, 1, n, file_); }

void InputFile::Close() {
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
}

// Creation is exclusive: a taken name fails with EEXIST, which WriteOutput relies on to tell an
// existing file from other errors. An unfinished earlier file is discarded first.
bool NewFile::Create(const std::string& path) {
    Discard();
#ifdef _WIN32
    // Without _O_BINARY each LF byte written would become CR LF.
    fd_ = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
#endif
    if (fd_ >= 0) path_ = path;
    return fd_ >= 0;
}

bool NewFile::Write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked, so the loop advances by what was written. With n of
    // 2.5 GiB the chunks are at most 1, 1 and 0.5 GiB; n of 0 succeeds at once.
    while (n > 0) {
        // Chunks below 1 GiB keep the count within what every write() takes.
        unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
#ifdef _WIN32
        int written = _write(fd_, p, chunk);
#else
        ssize_t written = write(fd_, p, chunk);
#endif
        if (written <= 0) {
            // A signal interrupted the call before any byte was written, so the same chunk is
            // tried again.
            if (written < 0 && errno == EINTR) continue;
            // A write of zero bytes sets no errno, and the caller would otherwise report a stale
            // one.
            if (written == 0) errno = EIO;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

// The result of close counts because some file systems report a failed write only there. Resetting
// fd_ turns a later Discard into a no-op, so the finished file stays.
bool NewFile::Finish() {
    if (fd_ < 0) return false;
#ifdef _WIN32
    int rc = _close(fd_);
#else
    int rc = close(fd_);
#endif
    fd_ = -1;
    path_.clear();
    return rc == 0;
}

void NewFile::Discard() {
    if (fd_ < 0) return;
    // Closing and removing may change errno, and the caller may still have to report the failure
    // that led here.
    int saved = errno;
#ifdef _WIN32
    _close(fd_);
#else
    close(fd_);
#endif
    fd_ = -1;
    // Removal follows the close because Windows refuses to delete a file the runtime holds open.
    RemoveFile(path_);
    path_.clear();
    errno = saved;
}

bool RemoveFile(const std::string& path) { return remove(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to, bool replace, std::string* why) {
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
    DWORD error = GetLastError();
    *why = (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
               ? "exists (use --force to overwrite)"
               : "cannot rename " + from + " (error " + std::to_string(error) + ")";
    return false;
#else
    if (replace) {
        if (rename(from.c_str(), to.c_str()) == 0) return true;
        *why = ErrnoText();
        return false;
    }
    // A hard link fails when the name is taken, which rename() would replace.
    if (link(from.c_str(), to.c_str()) == 0) {
        // Both names now refer to the same file; dropping the old one completes the move.
        unlink(from.c_str());
        return true;
    }
    *why = errno == EEXIST ? "exists (use --force to overwrite)" : ErrnoText();
    return false;
#endif
}

// Parents are made first by recursion: for "a/b/c" with nothing there, "a", then "a/b", then the
// whole path. The test for cut > 0 stops at the root, as in "/out".
bool MakeDirectories(const std::string& path, std::string* why) {
    if (path.empty()) return true;
    PathStatus status = StatPath(path);
    if (status.exists) {
        if (status.is_directory) return true;
        *why = "exists and is not a directory";
        return false;
    }
    size_t cut = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        "/"
#endif
    );
    if (cut != std::string::npos && cut > 0 && !MakeDirectories(path.substr(0, cut), why))
        return false;
#ifdef _WIN32
    int rc = _mkdir(path.c_str());
#else
    int rc = mkdir(path.c_str(), 0777);
#endif
    // EEXIST is success here: for "out/" the recursion has already made "out", or another process
    // may have been quicker.
    if (rc == 0 || errno == EEXIST) return true;
    *why = ErrnoText();
    return false;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
#ifdef _WIN32
    if (last == '/' || last == '\\') return dir + name;
    return dir + "\\" + name;
#else
    if (last == '/') return dir + name;
    return dir + "/" + name;
#endif
}

// The colon covers drive-relative paths, so "C:x.bin" gives "x.bin". A path ending in a separator
// gives an empty name.
std::string BaseName(const std::string& path) {
#ifdef _WIN32
    size_t cut = path.find_last_of("/\\:");
#else
    size_t cut = path.find_last_of('/');
#endif
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

int ProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

}  // namespace velmoth_tool
