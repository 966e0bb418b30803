// The tool's file operations on Windows. Paths are UTF-8 inside the tool;
// the wide functions take any name.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include <vector>

#include "names/wide_text.h"
#include "output/file_io.h"
#include "output/file_io_os.h"
#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

namespace {

// The run's own folder within the folder it writes into. Files are made
// there and renamed into place when complete: Wine looks for a name that
// does not exist yet by reading the whole folder, so a file made beside its
// final name would cost a read of the (growing) output folder more than its
// rename does. One at a time: a run writes into one folder after another.
struct PrivateFolder {
    std::string parent;  // the folder it is in
    std::string path;    // empty while none is made
    int refused = 0;     // the error number of a folder that cannot be made in `parent`
};
PrivateFolder g_private;

// Removes the run's folder if it is empty: what another program may have
// put into it stays, and the folder with it. Called with interrupts held.
void RemovePrivateFolderHeld() {
    if (g_private.path.empty()) return;
    RemoveDirectoryW(WideFromUtf8(g_private.path).c_str());
    UnregisterForRemoval(kPrivateFolderSlot);
    g_private.path.clear();
}

void RemovePrivateFolder() {
    InterruptsHeld held;
    RemovePrivateFolderHeld();
}

// The run's own folder within `dir`, made on the first call for `dir`;
// null, with `error` set, where it cannot be made. Called with interrupts
// held: an interrupt removes the folder from the moment it exists.
const std::string* PrivateFolderIn(const std::string& dir, FileError* error) {
    if (g_private.parent == dir && (g_private.refused != 0 || !g_private.path.empty())) {
        *error = FileError::Of(g_private.refused);
        return g_private.refused != 0 ? nullptr : &g_private.path;
    }
    RemovePrivateFolderHeld();  // the last file made in it has left
    g_private.parent = dir;
    g_private.refused = 0;
    const std::string path = JoinPath(dir, kPartialMark + std::to_string(ProcessId()));
    // Fails when anything has the name, a link included: the folder is new
    // and the run's own, never one that was there.
    if (!CreateDirectoryW(WideFromUtf8(path).c_str(), nullptr)) {
        g_private.refused = os::ErrnoFromWindows(GetLastError());
        *error = FileError::Of(g_private.refused);
        return nullptr;
    }
    if (!RegisterForRemoval(kPrivateFolderSlot, path)) {
        RemoveDirectoryW(WideFromUtf8(path).c_str());
        g_private.refused = ENAMETOOLONG;
        *error = FileError::Of(g_private.refused);
        return nullptr;
    }
    static const bool removed_at_exit = atexit(RemovePrivateFolder) == 0;
    (void)removed_at_exit;
    g_private.path = path;
    return &g_private.path;
}

}  // namespace

namespace os {

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(WideFromUtf8(path)); }

const char kDirectorySeparators[] = "/\\";

// The C library's meaning of the Windows errors the tool's file calls
// give, so that messages say what happened in the words they use natively
// (the C library's own mapping calls a full disk or a closed pipe an
// invalid argument).
int ErrnoFromWindows(unsigned long error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case 1295:  // ERROR_DISK_QUOTA_EXCEEDED (not in MinGW's headers); no EDQUOT here either
            return ENOSPC;
        case ERROR_TOO_MANY_LINKS:
            return EMLINK;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return EPIPE;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return EXDEV;
        default:
            return EIO;
    }
}

long WriteSome(int fd, const void* data, unsigned n, int* error) {
    // WriteFile itself, for its error: see ErrnoFromWindows.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD written = 0;
    if (h == INVALID_HANDLE_VALUE) {
        *error = EBADF;
        return -1;
    }
    if (!WriteFile(h, data, n, &written, nullptr)) {
        *error = os::ErrnoFromWindows(GetLastError());
        return -1;
    }
    return static_cast<long>(written);
}

int CloseDescriptor(int fd) { return _close(fd) == 0 ? 0 : errno; }

}  // namespace os

PathStatus StatPath(const std::string& path) {
    PathStatus status;
    struct _stati64 st;
    if (_wstati64(WideFromUtf8(path).c_str(), &st) != 0) {
        status.error = FileError::FromErrno();
        return status;
    }
    status.is_directory = (st.st_mode & _S_IFDIR) != 0;
    status.is_regular = (st.st_mode & _S_IFREG) != 0;
    status.exists = true;
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

bool IsLink(const std::string& path) {
    // Wine shows a Linux link to nothing as no file at all, and a rename
    // then replaces the link itself: nothing is written through it either way.
    DWORD attributes = GetFileAttributesW(WideFromUtf8(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool NameIsFree(const std::string& path) {
    if (GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

FileState StateOf(const std::string& path) {
    FileState state;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Backup semantics open folders too, whose identity extract compares.
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), 0, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return state;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        state.identity.known = true;
        state.identity.volume = info.dwVolumeSerialNumber;
        state.identity.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        state.modified = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                              info.ftLastWriteTime.dwLowDateTime);
    }
    CloseHandle(h);
    return state;
}

namespace {

// NtQueryInformationFile and the one class of it asked here: the file's
// index without its volume.
struct InternalInformation {
    LARGE_INTEGER index;
};
struct StatusBlock {
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
using QueryInformationFile = LONG(WINAPI*)(HANDLE, StatusBlock*, void*, ULONG, int);
constexpr int kFileInternalInformation = 6;

QueryInformationFile QueryFunction() {
    static const QueryInformationFile query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    return query;
}

}  // namespace

// The volume serial is taken once, by StateOf: Wine asks its mount manager,
// another process, for it, which cost a third of an extracted entry's time
// when asked after every read. What the path names is still compared by
// its file index, size and last-write time (to 100 ns); the volume could
// differ only for a file of another volume put at the path with the same
// index, size and time.
bool StillInState(const std::string& path, const FileState& state) {
    if (!state.identity.known) return false;
    const QueryInformationFile query = QueryFunction();
    if (query == nullptr) return StateOf(path).Same(state);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), 0, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    InternalInformation internal;
    StatusBlock io;
    const bool read = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                      GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
                      query(h, &io, &internal, sizeof internal, kFileInternalInformation) >= 0;
    CloseHandle(h);
    return read && static_cast<uint64_t>(internal.index.QuadPart) == state.identity.index &&
           static_cast<uint64_t>(standard.EndOfFile.QuadPart) == state.size &&
           basic.LastWriteTime.QuadPart == state.modified;
}

FileError ListFolder(const std::string& path, std::vector<FolderName>* names) {
    names->clear();
    WIN32_FIND_DATAW found;
    HANDLE h =
        FindFirstFileExW(WideFromUtf8(JoinPath(path.empty() ? "." : path, "*")).c_str(), FindExInfoBasic,
                         &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return FileError();  // not even "." (a drive's root)
        return FileError::Of(os::ErrnoFromWindows(error));
    }
    do {
        const std::wstring wide = found.cFileName;
        if (wide == L"." || wide == L"..") continue;
        FolderName name;
        name.name = Utf8FromWide(wide);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link, followed.
            const PathStatus status = StatPath(JoinPath(path, name.name));
            name.kind = !status.exists        ? FolderName::kNothing
                        : status.is_directory ? FolderName::kFolder
                        : status.is_regular   ? FolderName::kFile
                                              : FolderName::kSpecial;
        } else {
            name.kind = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderName::kFolder
                                                                                 : FolderName::kFile;
        }
        names->push_back(std::move(name));
    } while (FindNextFileW(h, &found));
    const DWORD error = GetLastError();
    FindClose(h);
    if (error == ERROR_NO_MORE_FILES) return FileError();
    return FileError::Of(os::ErrnoFromWindows(error));
}

bool InputFile::Open(const std::string& path) {
    Close();
    error_ = FileError();
    file_ = _wfopen(WideFromUtf8(path).c_str(), L"rb");
    return file_ != nullptr || Failed();
}

bool InputFile::Seek(uint64_t offset) {
    return _fseeki64(file_, static_cast<__int64>(offset), SEEK_SET) == 0 || Failed();
}

bool InputFile::Open(const OutputFolder& dir, const std::string& name) { return Open(dir.PathOf(name)); }

bool OutputFolder::Open(const std::string& path) {
    Close();
    // Some right to the folder's data, without which the share mode would
    // bind no one; no share of the right to delete, which renaming or
    // removing the folder takes.
    HANDLE h = CreateFileW(WideFromUtf8(path.empty() ? "." : path).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = FileError::Of(os::ErrnoFromWindows(GetLastError()));
        return false;
    }
    handle_ = h;
    path_ = path;
    return true;
}

void OutputFolder::Close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    path_.clear();
}

bool OutputFolder::is_open() const { return handle_ != nullptr; }

PathStatus OutputFolder::Stat(const std::string& name) const { return StatPath(PathOf(name)); }
bool OutputFolder::IsLink(const std::string& name) const { return velmoth_tool::IsLink(PathOf(name)); }
bool OutputFolder::NameIsFree(const std::string& name) const {
    return velmoth_tool::NameIsFree(PathOf(name));
}
FileIdentity OutputFolder::IdentityOf(const std::string& name) const {
    return velmoth_tool::IdentityOf(PathOf(name));
}
bool OutputFolder::Remove(const std::string& name) const { return RemoveFile(PathOf(name)); }
bool OutputFolder::HardLink(const std::string& existing, const std::string& link_name) const {
    error_ = velmoth_tool::HardLink(PathOf(existing), PathOf(link_name));
    return !error_;
}
FileError OutputFolder::Rename(const std::string& from, const std::string& to, bool replace) const {
    const std::string to_path = PathOf(to);
    const DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(WideFromUtf8(PathOf(from)).c_str(), WideFromUtf8(to_path).c_str(), flags))
        return FileError();
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return FileError::Of(EEXIST, os::kTargetExistsText);
    // Said of the final name, which the caller names: the temporary one is
    // the tool's business.
    const FileError failure = FileError::Of(os::ErrnoFromWindows(error));
    return FileError::Of(failure.number, (replace ? "cannot be replaced: " : "cannot be made: ") +
                                             failure.Text() + NameHint(to_path));
}

bool NewFile::Create(const OutputFolder& dir, const std::string& name) {
    Discard();
    if (!CreateAt(dir.PathOf(name))) return false;
    dir_ = &dir;
    name_ = name;
    return true;
}

bool NewFile::CreateAt(const std::string& path) {
    // Opened with the right to delete, so that an interrupt can remove the
    // file while it is open (see partial_file.cpp).
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = FileError::Of(os::ErrnoFromWindows(GetLastError()));
        return false;
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(h);
        DeleteFileW(WideFromUtf8(path).c_str());
        error_ = FileError::Of(EMFILE);
    }
    return fd_ >= 0;
}

// Made in the run's own folder (see PrivateFolderIn), under a name of its
// own there: the folder holds one file at a time.
bool NewFile::CreateUnnamed(const OutputFolder& dir) {
    Discard();
    const std::string* folder = PrivateFolderIn(dir.path(), &error_);
    if (folder == nullptr) return false;
    const std::string path = JoinPath(*folder, "partial");
    if (!CreateAt(path)) return false;
    dir_ = &dir;
    hidden_path_ = path;
    return true;
}

NewFile::LinkResult NewFile::LinkAs(const std::string& name) { return MoveAs(name, false); }

NewFile::LinkResult NewFile::MoveAs(const std::string& file_name, bool replace) {
    // Renamed through its handle, still open: the name is looked up once,
    // and the file is complete since every write went to the system.
    const std::wstring name = WideFromUtf8(dir_->PathOf(file_name));
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    memcpy(info->FileName, name.c_str(), info->FileNameLength);
    if (SetFileInformationByHandle(reinterpret_cast<HANDLE>(os_handle()), FileRenameInfo, info,
                                   static_cast<DWORD>(buffer.size()))) {
        hidden_path_.clear();
        return LinkResult::kDone;
    }
    const DWORD error = GetLastError();
    error_ = FileError::Of(os::ErrnoFromWindows(error));
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        return LinkResult::kTargetExists;
    return LinkResult::kFailed;
}

bool NewFile::Sync() {
    if (FlushFileBuffers(reinterpret_cast<HANDLE>(os_handle()))) return true;
    error_ = FileError::Of(os::ErrnoFromWindows(GetLastError()));
    return false;
}

void* NewFile::os_handle() const { return fd_ < 0 ? nullptr : reinterpret_cast<void*>(_get_osfhandle(fd_)); }

FileError HardLink(const std::string& existing, const std::string& link_path) {
    if (CreateHardLinkW(WideFromUtf8(link_path).c_str(), WideFromUtf8(existing).c_str(), nullptr))
        return FileError();
    return FileError::Of(os::ErrnoFromWindows(GetLastError()));
}

bool RemoveFile(const std::string& path) { return _wremove(WideFromUtf8(path).c_str()) == 0; }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "\\" + name;
}

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Wine is told by the function its ntdll has and Windows' has not; its
// Unix locale by the variables Wine passes on from the Unix environment.
std::string NameHint(const std::string& path) {
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    bool past_ascii = false;
    for (unsigned char c : path) past_ascii = past_ascii || c >= 0x80;
    if (!wine || !past_ascii) return std::string();
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    std::string folded;
    for (char c : locale) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (folded.find("utf-8") != std::string::npos || folded.find("utf8") != std::string::npos)
        return std::string();
    return " (Wine makes Unix file names in its locale's charset, and the locale '" +
           (locale.empty() ? std::string("C") : locale) +
           "' has no characters for this name: run it with LC_ALL=C.UTF-8)";
}

// A console only: the C library takes every character device for a
// terminal, NUL too (and under Wine /dev/null), where progress lines would
// cost a write for each character and show nowhere.
bool StderrIsTerminal() {
    DWORD mode = 0;
    return _isatty(_fileno(stderr)) != 0 && GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int ProcessId() {
    // Asked for every temporary name; it does not change while the tool runs.
    static const int id = _getpid();
    return id;
}

}  // namespace velmoth_tool
