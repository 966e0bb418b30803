// The few file operations the tool needs, the same on Linux and Windows:
// 64-bit sizes, exclusive creation (never follow or clobber what is there),
// rename without replacing, and whether stderr is a terminal.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "output/file_error.h"

namespace velmoth_tool {

// What the names of the tool's unfinished files hold: NAME.velmoth-partial-PID
// beside a final name, and the run's own folder .velmoth-partial-PID.
extern const char kPartialMark[];

std::string JoinPath(const std::string& dir, const std::string& name);
// The last component of `path` (after the last separator of the platform).
std::string BaseName(const std::string& path);

struct PathStatus {
    bool exists = false;
    bool is_directory = false;
    bool is_regular = false;  // a plain file, not a pipe, FIFO or device
    uint64_t size = 0;
    FileError error;  // why it cannot be looked at, where it does not exist
};
PathStatus StatPath(const std::string& path);

// Whether `path` is itself a symbolic link, whatever it points to.
bool IsLink(const std::string& path);
// Whether nothing at all, not even a link, has the name `path`; one lookup
// (each costs a scan of the folder under Wine, so callers ask this first).
bool NameIsFree(const std::string& path);

// What tells files apart, whatever names reach them: device and inode
// natively, volume serial and file index on Windows.
struct FileIdentity {
    bool known = false;  // false when the path names nothing that can be opened
    uint64_t volume = 0;
    uint64_t index = 0;
    bool Same(const FileIdentity& other) const {
        return known && other.known && volume == other.volume && index == other.index;
    }
};
FileIdentity IdentityOf(const std::string& path);

// A file's identity with its size and last change: what differs once the
// file a path names is replaced or rewritten.
struct FileState {
    FileIdentity identity;  // not known when the path names nothing that can be opened
    uint64_t size = 0;
    int64_t modified = 0;  // natively in ns since 1970; on Windows the file time, in 100 ns
    bool Same(const FileState& other) const {
        return identity.Same(other.identity) && size == other.size && modified == other.modified;
    }
};
FileState StateOf(const std::string& path);
// Whether `path` still names the file of `state` (taken by StateOf), in
// that state: what a check after every read asks. Natively the same as
// StateOf(path).Same(state); on Windows the volume is not asked again (see
// file_io_windows.cpp).
bool StillInState(const std::string& path, const FileState& state);

// A name in a folder and what it leads to, links followed.
struct FolderName {
    enum Kind {
        kFile,     // a regular file
        kFolder,   // a folder
        kSpecial,  // a FIFO, device or socket
        kNothing,  // a link that leads to nothing (or cannot be followed)
    };
    std::string name;  // a plain name within the folder
    Kind kind = kFile;
    // Natively the index (inode) of the file it leads to, links followed;
    // 0 where it is not known (on Windows).
    uint64_t index = 0;
};
// The names in the folder `path` ("." and ".." aside), in no set order;
// the error where it cannot be read.
FileError ListFolder(const std::string& path, std::vector<FolderName>* names);

// Why `path` cannot be read as a file, or an empty string when it can.
std::string UnreadableReason(const std::string& path);

// The text of the C library's last error, for the file operations
// themselves; callers report the FileError of what failed.
std::string ErrnoText();

class OutputFolder;

// A file opened for reading with 64-bit positions; error() says why its
// last Open, Seek or Read failed.
class InputFile {
public:
    ~InputFile() { Close(); }
    bool Open(const std::string& path);
    bool Seek(uint64_t offset);
    // Reads up to `n` bytes; returns how many arrived.
    size_t Read(void* buffer, size_t n);
    void Close();
    // The file `name` in the held folder `dir`, never through a link.
    bool Open(const OutputFolder& dir, const std::string& name);
    // The open file as a C stream, for reading alone.
    FILE* stream() const { return file_; }
    const FileError& error() const { return error_; }

private:
    bool Failed();

    FILE* file_ = nullptr;
    FileError error_;
};

// A folder opened once and held while a run writes into it: every file
// made, linked, renamed, removed or looked at in it is reached through the
// handle, so that a folder renamed, or swapped for a link, meanwhile sends
// nothing elsewhere; what it holds is the folder its path named when it was
// opened (links in the path followed then, once). Natively a descriptor,
// used with the *at calls. On Windows a handle that shares no right to
// delete, so that no Windows program can rename or remove the folder while
// it is held; files in it are reached by their path there. Names given to
// its functions are plain file names within it; messages show Shown(name),
// the path as the user gave it.
class OutputFolder {
public:
    OutputFolder() = default;
    ~OutputFolder() { Close(); }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // Opens the folder `path` ("" for the current one); false where it
    // cannot be opened as a folder, error() saying why.
    bool Open(const std::string& path);
    // The folder of the file `path` (the part before its base name).
    bool OpenParentOf(const std::string& path);
    void Close();
    bool is_open() const;
    const std::string& path() const { return path_; }
    std::string Shown(const std::string& name) const { return JoinPath(path_, name); }

    // What StatPath, IsLink, NameIsFree and IdentityOf say of `name` in
    // the folder (Stat and IdentityOf follow a link that has the name).
    PathStatus Stat(const std::string& name) const;
    bool IsLink(const std::string& name) const;
    bool NameIsFree(const std::string& name) const;
    FileIdentity IdentityOf(const std::string& name) const;
    bool Remove(const std::string& name) const;
    // Makes `link_name` a second name of the file `existing`, both in the
    // folder; false, error() saying why, where the file system has no such
    // links.
    bool HardLink(const std::string& existing, const std::string& link_name) const;
    // Moves `from` to `to` within the folder; with `replace` false it fails
    // when `to` exists (TargetExists()).
    FileError Rename(const std::string& from, const std::string& to, bool replace) const;
    // Why the last Open or HardLink failed. Those calls set it
    // although the folder is const to them: a run makes them on one thread.
    const FileError& error() const { return error_; }

#ifdef _WIN32
    std::string PathOf(const std::string& name) const { return JoinPath(path_, name); }
#else
    int fd() const { return fd_; }
#endif

private:
    bool Failed() const;

    std::string path_;
    mutable FileError error_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// A new file in a held folder: creation fails when anything already has
// the name, so an existing file or link is never followed or truncated.
// The folder outlives the file. error() says why its last step failed.
class NewFile {
public:
    ~NewFile() { Discard(); }
    bool Create(const OutputFolder& dir, const std::string& name);
    // Creates a file with no name in the folder `dir` (O_TMPFILE natively):
    // nothing of it is left if the tool dies. False where the system or
    // the file system cannot make one (EOPNOTSUPP where it makes none). Windows has no such
    // files: there the file is made in a folder of the run's own within
    // `dir` (see hidden_path), which is left nearly empty, and its name in
    // `dir` comes in one rename.
    bool CreateUnnamed(const OutputFolder& dir);
    // Gives the unnamed file the name `name` in its folder in one step that
    // never replaces (a link, which neither follows nor overwrites what has
    // the name; on Windows a rename of the open file that does not replace).
    enum class LinkResult { kDone, kTargetExists, kFailed };
    LinkResult LinkAs(const std::string& name);
#ifdef _WIN32
    // The same, replacing a file or link that has the name (never what a
    // link points to) with `replace`; what cannot be replaced is kFailed.
    LinkResult MoveAs(const std::string& name, bool replace);
#endif
    bool is_unnamed() const { return fd_ >= 0 && name_.empty(); }
    // Where an unnamed file is while it has no name in its folder, for an
    // interrupt to remove it: empty natively; on Windows its path in the
    // run's own folder.
    const std::string& hidden_path() const { return hidden_path_; }
    bool Write(const void* data, size_t n);
    // Writes what the system holds of the file out to its disk.
    bool Sync();
    // Closes the file; false when the last writes failed.
    bool Finish();
    // Closes and removes an unfinished file.
    void Discard();
    bool is_open() const { return fd_ >= 0; }
    // The open file's Windows handle (opened with the right to delete it);
    // null natively, where a file is removed by its name.
    void* os_handle() const;
    const FileError& error() const { return error_; }

private:
    bool Failed();
#ifdef _WIN32
    bool CreateAt(const std::string& path);
#endif
    int fd_ = -1;
    const OutputFolder* dir_ = nullptr;
    std::string name_;  // its name in dir_, while it has one
    std::string hidden_path_;
    FileError error_;
};

bool RemoveFile(const std::string& path);
// Makes `link_path` a second name of the file `existing`; the error where
// the file system has no such links.
FileError HardLink(const std::string& existing, const std::string& link_path);
// Creates `path` and its missing parents.
FileError MakeDirectories(const std::string& path);

// What more can be said of why the name `path` could not be made, after
// its error, or nothing: under Wine, a name past ASCII that Wine's Unix
// locale has no characters for (Wine makes Unix names through it).
std::string NameHint(const std::string& path);

bool StderrIsTerminal();
int ProcessId();

}  // namespace velmoth_tool
