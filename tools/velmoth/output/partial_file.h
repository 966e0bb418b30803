// Files that appear complete or not at all. Natively each is made unnamed in
// its final folder (O_TMPFILE) and linked to its final name when complete,
// a link never replacing what has the name: a kill leaves nothing at all.
// On Windows each is made in a folder of the run's own within its final
// folder, .velmoth-partial-PID, and renamed into place when complete; the
// folder is removed when the tool ends. Where neither can be done, a file is
// written under a temporary name beside its final one,
// NAME.velmoth-partial-PID, and renamed into place. An interrupt (SIGINT,
// SIGTERM or SIGHUP; Ctrl-C or closing the console on Windows) removes the
// file being written, and the run's folder, before the tool ends; after a
// kill that cannot be caught, only a file or folder of that telling name
// can remain (the folder holding at most one file, cut off).
#pragma once

#include <string>

#include "output/file_io.h"

namespace velmoth_tool {

// The temporary name of `final_path` (a path or a name), in the same folder.
std::string PartialPath(const std::string& final_path);

// One file on its way to its final name, in a held folder (see
// OutputFolder): every step is taken in the folder held, never by finding
// its path again. Several may be under way at once, made unnamed; only one
// at a time may have a temporary name (or, on Windows, be in the run's own
// folder), since an interrupt removes the one file of kPartialFileSlot.
// error() says why its last step failed.
class PartialFile {
public:
    PartialFile() = default;
    ~PartialFile() { Discard(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Creates the temporary file of `name` in `dir` (which outlives the
    // file), empty, for Write.
    bool Create(const OutputFolder& dir, const std::string& name);
    // The same for the file `final_path`: its folder is opened now and held
    // by this file until it is committed or discarded.
    bool Create(const std::string& final_path);
    // The same where the file can be made unnamed; false where it cannot
    // (nothing is then made: Create would name it).
    bool CreateUnnamed(const OutputFolder& dir, const std::string& name);
    // Makes the temporary name a hard link to `existing` in `dir`; false
    // where the file system has no such links.
    bool CreateAsLink(const OutputFolder& dir, const std::string& name, const std::string& existing);
    bool Write(const void* data, size_t n) { return file_.Write(data, n) || Failed(file_.error()); }
    // Writes the file out to its disk (before it is given its name).
    bool Sync() { return file_.Sync() || Failed(file_.error()); }
    // Closes the file and renames it to its final name, replacing a file or
    // link that has the name (never what a link points to) only with
    // `replace`. On false, error() says why (TargetExists() where the final
    // name was taken); the temporary file is gone either way. A close that
    // fails once the file has its name takes the name back where it was
    // free; a file that replaced another keeps it, the old one being gone
    // already.
    bool Commit(bool replace);
    // Removes the temporary file, if any.
    void Discard();
    const FileError& error() const { return error_; }

private:
    bool Failed(const FileError& error) {
        error_ = error;
        return false;
    }
    bool CreateUnnamedIn(const OutputFolder& dir);
    bool CommitInFolder(bool replace);
    bool CommitUnnamed(bool replace);
    void ReleaseOwnFolder();
    void DiscardUnnamed();
    bool Register(const std::string& name, void* open_handle = nullptr);

    OutputFolder own_;  // the folder of a file made by its path; before file_, which it outlives
    const OutputFolder* dir_ = nullptr;
    NewFile file_;
    std::string final_name_;
    std::string temp_name_;
    FileError error_;
};

}  // namespace velmoth_tool
