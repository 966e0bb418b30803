// The file operations that read the same on every OS; the rest, and the
// primitives these use, are in file_io_posix.cpp and file_io_windows.cpp.
#include "output/file_io.h"

#include <errno.h>
#include <string.h>

#include <system_error>

#include "output/file_io_os.h"

namespace velmoth_tool {

const char os::kTargetExistsText[] = "exists (use --force to overwrite)";
const char kPartialMark[] = ".velmoth-partial-";

std::string ErrnoText() { return strerror(errno); }

FileIdentity IdentityOf(const std::string& path) { return StateOf(path).identity; }

std::string UnreadableReason(const std::string& path) {
    PathStatus status = StatPath(path);
    if (!status.exists) return status.error.Text();
    if (status.is_directory) return "is a directory";
    InputFile probe;
    if (!probe.Open(path)) return probe.error().Text();
    return std::string();
}

bool InputFile::Failed() {
    error_ = FileError::FromErrno();
    return false;
}

size_t InputFile::Read(void* buffer, size_t n) {
    const size_t got = fread(buffer, 1, n, file_);
    if (got < n && ferror(file_)) Failed();
    return got;
}

bool OutputFolder::Failed() const {
    error_ = FileError::FromErrno();
    return false;
}

bool NewFile::Failed() {
    error_ = FileError::FromErrno();
    return false;
}

void InputFile::Close() {
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
}

bool NewFile::Write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Chunks below 1 GiB keep the count within what every write() takes.
        unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
        int error = 0;
        long written = os::WriteSome(fd_, p, chunk, &error);
        if (written <= 0) {
            if (written < 0 && error == EINTR) continue;
            error_ = FileError::Of(written == 0 ? EIO : error);
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

bool NewFile::Finish() {
    if (fd_ < 0) return false;
    const int error = os::CloseDescriptor(fd_);
    if (error != 0) error_ = FileError::Of(error);
    fd_ = -1;
    name_.clear();
    hidden_path_.clear();
    return error == 0;
}

void NewFile::Discard() {
    if (fd_ < 0) return;
    os::CloseDescriptor(fd_);
    fd_ = -1;
    // An unnamed file is gone once closed, except where it has a name in the
    // run's own folder.
    if (!name_.empty())
        dir_->Remove(name_);
    else if (!hidden_path_.empty())
        RemoveFile(hidden_path_);
    name_.clear();
    hidden_path_.clear();
}

bool OutputFolder::OpenParentOf(const std::string& path) {
    return Open(path.substr(0, path.size() - BaseName(path).size()));
}

FileError MakeDirectories(const std::string& path) {
    static const char kNotFolder[] = "exists and is not a directory";
    static const char kLinkToNothing[] = "is a link to a folder that does not exist";
    if (path.empty()) return FileError();
    PathStatus status = StatPath(path);
    if (status.exists || IsLink(path)) {
        if (status.is_directory) return FileError();
        return status.exists ? FileError::Of(ENOTDIR, kNotFolder) : FileError::Of(ENOENT, kLinkToNothing);
    }
    size_t cut = path.find_last_of(os::kDirectorySeparators);
    if (cut != std::string::npos && cut > 0)
        if (FileError parent = MakeDirectories(path.substr(0, cut))) return parent;
    // False without an error when a folder has the name already (made
    // meanwhile): that will do.
    std::error_code error;
    std::filesystem::create_directory(os::FsPath(path), error);
    if (!error) return FileError();
    // Something else has the name after all (a link that stat cannot
    // follow, or a file made meanwhile): only a folder will do.
    if (error == std::errc::file_exists) {
        const PathStatus now = StatPath(path);
        if (now.is_directory) return FileError();
        // A name that is taken yet leads to nothing is a link to nothing,
        // also where the system does not show links (Wine shows none).
        return IsLink(path) || !now.exists ? FileError::Of(ENOENT, kLinkToNothing)
                                           : FileError::Of(ENOTDIR, kNotFolder);
    }
    const int number = error.category() == std::generic_category() ? error.value() : EIO;
    return FileError::Of(number != 0 ? number : EIO, error.message());
}

}  // namespace velmoth_tool
