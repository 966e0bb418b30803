#include "output/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include "names/name_text.h"
#else
#include <unistd.h>
#endif

namespace velmoth_tool {

PathStatus StatPath(const std::string& path) {
    PathStatus status;
#ifdef _WIN32
    // Paths are UTF-8 inside the tool; the wide functions take any name.
    struct _stati64 st;
    if (_wstati64(WideFromUtf8(path).c_str(), &st) != 0) return status;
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

bool IsLink(const std::string& path) {
#ifdef _WIN32
    // Wine shows a Linux link to nothing as no file at all, and a rename
    // then replaces the link itself: nothing is written through it either way.
    DWORD attributes = GetFileAttributesW(WideFromUtf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

bool NameIsFree(const std::string& path) {
#ifdef _WIN32
    if (GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
#else
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
#endif
}

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity identity;
#ifdef _WIN32
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        identity.known = true;
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return identity;
    identity.known = true;
    identity.volume = static_cast<uint64_t>(st.st_dev);
    identity.index = static_cast<uint64_t>(st.st_ino);
#endif
    return identity;
}

std::string ErrnoText() { return strerror(errno); }

#ifdef _WIN32
namespace {

// The C library's meaning of the Windows errors file creation gives.
void SetErrnoFromWindows(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: errno = EACCES; break;
        case ERROR_DISK_FULL: errno = ENOSPC; break;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: errno = EXDEV; break;
        default: errno = EIO; break;
    }
}

}  // namespace
#endif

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
#ifdef _WIN32
    file_ = _wfopen(WideFromUtf8(path).c_str(), L"rb");
#else
    file_ = fopen(path.c_str(), "rb");
#endif
    return file_ != nullptr;
}

bool InputFile::Seek(uint64_t offset) {
#ifdef _WIN32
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

bool NewFile::Create(const std::string& path) {
    Discard();
#ifdef _WIN32
    // Opened with the right to delete, so that an interrupt can remove the
    // file while it is open (see partial_file.cpp).
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetErrnoFromWindows(GetLastError());
        return false;
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(h);
        DeleteFileW(WideFromUtf8(path).c_str());
        errno = EMFILE;
    }
#else
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
#endif
    if (fd_ >= 0) path_ = path;
    return fd_ >= 0;
}

bool NewFile::Write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Chunks below 1 GiB keep the count within what every write() takes.
        unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
#ifdef _WIN32
        int written = _write(fd_, p, chunk);
#else
        ssize_t written = write(fd_, p, chunk);
#endif
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            if (written == 0) errno = EIO;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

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
    int saved = errno;
#ifdef _WIN32
    _close(fd_);
#else
    close(fd_);
#endif
    fd_ = -1;
    RemoveFile(path_);
    path_.clear();
    errno = saved;
}

void* NewFile::os_handle() const {
#ifdef _WIN32
    return fd_ < 0 ? nullptr : reinterpret_cast<void*>(_get_osfhandle(fd_));
#else
    return nullptr;
#endif
}

bool HardLink(const std::string& existing, const std::string& link_path) {
#ifdef _WIN32
    if (CreateHardLinkW(WideFromUtf8(link_path).c_str(), WideFromUtf8(existing).c_str(), nullptr)) return true;
    SetErrnoFromWindows(GetLastError());
    return false;
#else
    return link(existing.c_str(), link_path.c_str()) == 0;
#endif
}

bool RemoveFile(const std::string& path) {
#ifdef _WIN32
    return _wremove(WideFromUtf8(path).c_str()) == 0;
#else
    return remove(path.c_str()) == 0;
#endif
}

bool RenameFile(const std::string& from, const std::string& to, bool replace, std::string* why) {
#ifdef _WIN32
    if (MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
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
    // One step where the file system can rename without replacing; else a
    // hard link, which fails when the name is taken (rename() would replace).
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) {
        *why = "exists (use --force to overwrite)";
        return false;
    }
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    *why = errno == EEXIST ? "exists (use --force to overwrite)" : ErrnoText();
    return false;
#endif
}

bool MakeDirectories(const std::string& path, std::string* why) {
    if (path.empty()) return true;
    PathStatus status = StatPath(path);
    if (status.exists || IsLink(path)) {
        if (status.is_directory) return true;
        *why = status.exists ? "exists and is not a directory" : "is a link to a folder that does not exist";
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
    int rc = _wmkdir(WideFromUtf8(path).c_str());
#else
    int rc = mkdir(path.c_str(), 0777);
#endif
    if (rc == 0) return true;
    const int error = errno;
    // Something has the name after all (a link that stat cannot follow, or
    // a folder made meanwhile): only a folder will do.
    if (error == EEXIST) {
        if (StatPath(path).is_directory) return true;
        *why = IsLink(path) ? "is a link to a folder that does not exist" : "exists and is not a directory";
        return false;
    }
    *why = strerror(error);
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
    // Asked for every temporary name; it does not change while the tool runs.
#ifdef _WIN32
    static const int id = _getpid();
#else
    static const int id = static_cast<int>(getpid());
#endif
    return id;
}

}  // namespace velmoth_tool
