// The tool's file operations on Linux and other POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "output/file_io.h"
#include "output/file_io_os.h"
#include "output/test_switches.h"

namespace velmoth_tool {

namespace {
std::atomic<bool> g_unnamed_unsupported{false};
}  // namespace

namespace os {

// Paths are bytes here, whatever their encoding: passed through as they are.
std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(path); }

const char kDirectorySeparators[] = "/";

long WriteSome(int fd, const void* data, unsigned n, int* error) {
    const long written = static_cast<long>(write(fd, data, n));
    if (written < 0) *error = errno;
    return written;
}

int CloseDescriptor(int fd) { return close(fd) == 0 ? 0 : errno; }

}  // namespace os

PathStatus StatPath(const std::string& path) {
    PathStatus status;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        status.error = FileError::FromErrno();
        return status;
    }
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular = S_ISREG(st.st_mode);
    status.exists = true;
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool NameIsFree(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

FileState os::StateOfStat(const struct stat& st) {
    FileState state;
    state.identity.known = true;
    state.identity.volume = static_cast<uint64_t>(st.st_dev);
    state.identity.index = static_cast<uint64_t>(st.st_ino);
    state.size = static_cast<uint64_t>(st.st_size);
    state.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return state;
}

FileState StateOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? os::StateOfStat(st) : FileState();
}

bool StillInState(const std::string& path, const FileState& state) { return StateOf(path).Same(state); }

FileError ListFolder(const std::string& path, std::vector<FolderName>* names) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return FileError::FromErrno();
    names->clear();
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        uint64_t index = entry->d_ino;
        // The type comes with the name on most file systems; a link is
        // followed, and a file system that gives none is asked.
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st;
            type = DT_UNKNOWN;
            index = 0;
            if (fstatat(dirfd(dir), name, &st, 0) == 0) {
                type = static_cast<unsigned char>(IFTODT(st.st_mode));
                index = st.st_ino;
            }
        }
        FolderName found;
        found.index = index;
        found.name = name;
        found.kind = type == DT_REG       ? FolderName::kFile
                     : type == DT_DIR     ? FolderName::kFolder
                     : type == DT_UNKNOWN ? FolderName::kNothing
                                          : FolderName::kSpecial;
        names->push_back(std::move(found));
    }
    const FileError error = FileError::FromErrno();
    closedir(dir);
    return error;
}

bool InputFile::Open(const std::string& path) {
    Close();
    error_ = FileError();
    file_ = fopen(path.c_str(), "rb");
    return file_ != nullptr || Failed();
}

bool InputFile::Seek(uint64_t offset) {
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 || Failed();
}

bool InputFile::Open(const OutputFolder& dir, const std::string& name) {
    Close();
    error_ = FileError();
    const int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Failed();
    file_ = fdopen(fd, "rb");
    if (file_ != nullptr) return true;
    Failed();
    close(fd);
    return false;
}

bool OutputFolder::Open(const std::string& path) {
    Close();
    // O_PATH: a folder the user may write into but not list will do.
    fd_ = open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Failed();
    path_ = path;
    return true;
}

void OutputFolder::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
}

bool OutputFolder::is_open() const { return fd_ >= 0; }

PathStatus OutputFolder::Stat(const std::string& name) const {
    PathStatus status;
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, 0) != 0) return status;
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular = S_ISREG(st.st_mode);
    status.exists = true;
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

bool OutputFolder::IsLink(const std::string& name) const {
    struct stat st;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool OutputFolder::NameIsFree(const std::string& name) const {
    struct stat st;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

FileIdentity OutputFolder::IdentityOf(const std::string& name) const {
    FileIdentity identity;
    struct stat st;
    if (fstatat(fd_, name.c_str(), &st, 0) != 0) return identity;
    identity.known = true;
    identity.volume = static_cast<uint64_t>(st.st_dev);
    identity.index = static_cast<uint64_t>(st.st_ino);
    return identity;
}

bool OutputFolder::Remove(const std::string& name) const { return unlinkat(fd_, name.c_str(), 0) == 0; }

bool OutputFolder::HardLink(const std::string& existing, const std::string& link_name) const {
    return linkat(fd_, existing.c_str(), fd_, link_name.c_str(), 0) == 0 || Failed();
}

FileError OutputFolder::Rename(const std::string& from, const std::string& to, bool replace) const {
    if (replace)
        return renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? FileError() : FileError::FromErrno();
    // One step where the file system can rename without replacing; else a
    // hard link, which fails when the name is taken (rename() would replace).
    if (renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return FileError();
    if (errno == EEXIST) return FileError::Of(EEXIST, os::kTargetExistsText);
    if (linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) {
        unlinkat(fd_, from.c_str(), 0);
        return FileError();
    }
    if (errno == EEXIST) return FileError::Of(EEXIST, os::kTargetExistsText);
    return FileError::FromErrno();
}

bool NewFile::Create(const OutputFolder& dir, const std::string& name) {
    Discard();
    fd_ = openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return Failed();
    dir_ = &dir;
    name_ = name;
    return true;
}

// Whether unnamed files are to be tried: not once a file system has said it
// cannot make them (the folders of one run are on one file system as a
// rule; a refusal costs one more call where they are not), nor where the
// tests have the testing variant write every file under a temporary name,
// as on file systems without them (test_switches.h).
bool TryUnnamed() { return UnnamedFilesAllowed() && !g_unnamed_unsupported.load(std::memory_order_relaxed); }

bool NewFile::CreateUnnamed(const OutputFolder& dir) {
    Discard();
    if (!TryUnnamed()) {
        error_ = FileError::Of(EOPNOTSUPP);
        return false;
    }
    fd_ = openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        dir_ = &dir;
        return true;  // mode 0666 less the umask, as a named file's
    }
    Failed();
    // EISDIR: a kernel without O_TMPFILE takes it for O_DIRECTORY.
    const int error = error_.number;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        g_unnamed_unsupported.store(true, std::memory_order_relaxed);
    return false;
}

NewFile::LinkResult NewFile::LinkAs(const std::string& name) {
    // AT_EMPTY_PATH links the descriptor itself but needs a privilege; the
    // descriptor's /proc name does the same for anyone.
    int rc = linkat(fd_, "", dir_->fd(), name.c_str(), AT_EMPTY_PATH);
    if (rc != 0 && (errno == ENOENT || errno == EPERM)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        rc = linkat(AT_FDCWD, self.c_str(), dir_->fd(), name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) return LinkResult::kDone;
    Failed();
    return error_.number == EEXIST ? LinkResult::kTargetExists : LinkResult::kFailed;
}

bool NewFile::Sync() { return fsync(fd_) == 0 || Failed(); }

// A file is removed by its name here.
void* NewFile::os_handle() const { return nullptr; }

FileError HardLink(const std::string& existing, const std::string& link_path) {
    return link(existing.c_str(), link_path.c_str()) == 0 ? FileError() : FileError::FromErrno();
}

bool RemoveFile(const std::string& path) { return remove(path.c_str()) == 0; }

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string NameHint(const std::string&) { return std::string(); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

int ProcessId() {
    // Asked for every temporary name; it does not change while the tool runs.
    static const int id = static_cast<int>(getpid());
    return id;
}

}  // namespace velmoth_tool
