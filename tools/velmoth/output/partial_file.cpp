#include "output/partial_file.h"

#include <errno.h>
#include <string.h>

#include "output/file_io_os.h"
#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

std::string PartialPath(const std::string& final_path) {
    return final_path + kPartialMark + std::to_string(ProcessId());
}

// Names `name` in the held folder for an interrupt to remove: natively
// through the folder's descriptor, wherever the folder is by then.
bool PartialFile::Register(const std::string& name, void* open_handle) {
#ifdef _WIN32
    return RegisterForRemoval(kPartialFileSlot, dir_->PathOf(name), open_handle);
#else
    return RegisterForRemoval(kPartialFileSlot, name, open_handle, dir_->fd());
#endif
}

bool PartialFile::CreateUnnamed(const OutputFolder& dir, const std::string& name) {
    Discard();
    dir_ = &dir;
    if (!CreateUnnamedIn(dir)) return false;
    final_name_ = name;
    return true;
}

bool PartialFile::Create(const std::string& final_path) {
    Discard();
    if (!own_.OpenParentOf(final_path)) return Failed(own_.error());
    return Create(own_, BaseName(final_path));
}

bool PartialFile::Create(const OutputFolder& dir, const std::string& name) {
    // Unnamed where the file system allows: then there is nothing to remove
    // on an interrupt, nor after a kill, and the final name comes in one step.
    if (CreateUnnamed(dir, name)) return true;
    const std::string temp = PartialPath(name);
    InterruptsHeld held;
    if (!file_.Create(dir, temp)) return Failed(file_.error());
    if (!Register(temp, file_.os_handle())) {
        file_.Discard();
        return Failed(FileError::Of(ENAMETOOLONG));
    }
    final_name_ = name;
    temp_name_ = temp;
    return true;
}

bool PartialFile::CreateUnnamedIn(const OutputFolder& dir) {
#ifdef _WIN32
    // Made in the run's own folder: an interrupt removes it through its
    // handle until it has its name.
    InterruptsHeld held;
    if (!file_.CreateUnnamed(dir)) return Failed(file_.error());
    if (!RegisterForRemoval(kPartialFileSlot, file_.hidden_path(), file_.os_handle())) {
        file_.Discard();
        return Failed(FileError::Of(ENAMETOOLONG));
    }
    return true;
#else
    return file_.CreateUnnamed(dir) || Failed(file_.error());
#endif
}

void PartialFile::DiscardUnnamed() {
#ifdef _WIN32
    InterruptsHeld held;
    UnregisterForRemoval(kPartialFileSlot);  // before its handle is closed
#endif
    file_.Discard();
}

bool PartialFile::CreateAsLink(const OutputFolder& dir, const std::string& name,
                               const std::string& existing) {
    Discard();
    dir_ = &dir;
    const std::string temp = PartialPath(name);
    InterruptsHeld held;
    if (!dir.HardLink(existing, temp)) return Failed(dir.error());
    if (!Register(temp)) {
        dir.Remove(temp);
        return Failed(FileError::Of(ENAMETOOLONG));
    }
    final_name_ = name;
    temp_name_ = temp;
    return true;
}

bool PartialFile::CommitUnnamed(bool replace) {
    // Whether what had the name may be gone: then a close that fails does
    // not take the name back, which would lose both files.
    bool replaced = false;
#ifdef _WIN32
    // One rename of the open file, replacing only with `replace` (and then
    // what had the name, if anything did, is gone).
    NewFile::LinkResult linked;
    {
        InterruptsHeld held;
        linked = file_.MoveAs(final_name_, replace);
        if (linked == NewFile::LinkResult::kDone) UnregisterForRemoval(kPartialFileSlot);
    }
    replaced = replace;
    if (linked == NewFile::LinkResult::kFailed) {
        // Said of the final name, as a rename's failure is (see
        // OutputFolder::Rename).
        Failed(FileError::Of(file_.error().number, (replace ? "cannot be replaced: " : "cannot be made: ") +
                                                       file_.error().Text() + NameHint(final_name_)));
        DiscardUnnamed();
        return false;
    }
#else
    NewFile::LinkResult linked = file_.LinkAs(final_name_);
    if (linked == NewFile::LinkResult::kTargetExists && replace) {
        // What has the name is replaced in one rename, never written through:
        // the file takes its temporary name first, as a file made named would.
        InterruptsHeld held;
        const std::string temp = PartialPath(final_name_);
        linked = file_.LinkAs(temp);
        if (linked == NewFile::LinkResult::kDone) {
            if (!Register(temp)) {
                dir_->Remove(temp);
                file_.Discard();
                return Failed(FileError::Of(ENAMETOOLONG));
            }
            const FileError renamed = dir_->Rename(temp, final_name_, true);
            if (renamed) dir_->Remove(temp);
            UnregisterForRemoval(kPartialFileSlot);
            if (renamed) {
                file_.Discard();
                return Failed(renamed);
            }
            replaced = true;
        }
    }
#endif
    if (linked != NewFile::LinkResult::kDone) {
        Failed(linked == NewFile::LinkResult::kTargetExists ? FileError::Of(EEXIST, os::kTargetExistsText)
                                                            : file_.error());
        DiscardUnnamed();
        return false;
    }
    // The bytes were all written before the name was given; a close that
    // still fails takes a new file's name back.
    if (!file_.Finish()) {
        if (replaced)
            return Failed(FileError::Of(
                file_.error().number,
                file_.error().Text() + " (on closing the file, which has replaced the one of that name)"));
        dir_->Remove(final_name_);
        return Failed(file_.error());
    }
    return true;
}

// A folder opened for a path is held no longer than its file is made.
void PartialFile::ReleaseOwnFolder() {
    if (dir_ != &own_) return;
    dir_ = nullptr;
    own_.Close();
}

bool PartialFile::Commit(bool replace) {
    const bool committed = CommitInFolder(replace);
    ReleaseOwnFolder();
    return committed;
}

bool PartialFile::CommitInFolder(bool replace) {
    if (file_.is_unnamed()) return CommitUnnamed(replace);
    if (temp_name_.empty()) return Failed(FileError::Of(EINVAL, "nothing to rename"));
    InterruptsHeld held;
    SetOpenHandle(kPartialFileSlot, nullptr);
    // A link made by CreateAsLink has no open file to finish.
    if (file_.is_open() && !file_.Finish()) {
        Failed(file_.error());
        dir_->Remove(temp_name_);
    } else {
        const FileError renamed = dir_->Rename(temp_name_, final_name_, replace);
        if (!renamed) {
            UnregisterForRemoval(kPartialFileSlot);
            temp_name_.clear();
            return true;
        }
        Failed(renamed);
        dir_->Remove(temp_name_);
    }
    UnregisterForRemoval(kPartialFileSlot);
    temp_name_.clear();
    return false;
}

void PartialFile::Discard() {
    if (file_.is_unnamed()) {
        DiscardUnnamed();  // natively, closing it is removing it
        ReleaseOwnFolder();
        return;
    }
    if (temp_name_.empty()) {
        ReleaseOwnFolder();
        return;
    }
    InterruptsHeld held;
    SetOpenHandle(kPartialFileSlot, nullptr);
    if (file_.is_open())
        file_.Discard();  // closes and removes
    else
        dir_->Remove(temp_name_);
    UnregisterForRemoval(kPartialFileSlot);
    temp_name_.clear();
    ReleaseOwnFolder();
}

}  // namespace velmoth_tool
