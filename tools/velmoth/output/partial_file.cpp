#include "output/partial_file.h"

#include <errno.h>
#include <string.h>

#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

std::string PartialPath(const std::string& final_path) {
    return final_path + ".velmoth-partial-" + std::to_string(ProcessId());
}

bool PartialFile::CreateUnnamed(const std::string& final_path) {
    Discard();
    const std::string base = BaseName(final_path);
    if (!CreateUnnamedIn(final_path.substr(0, final_path.size() - base.size()))) return false;
    final_path_ = final_path;
    return true;
}

bool PartialFile::Create(const std::string& final_path) {
    // Unnamed where the file system allows: then there is nothing to remove
    // on an interrupt, nor after a kill, and the final name comes in one step.
    if (CreateUnnamed(final_path)) return true;
    const std::string temp = PartialPath(final_path);
    InterruptsHeld held;
    if (!file_.Create(temp)) return false;
    if (!RegisterForRemoval(kPartialFileSlot, temp, file_.os_handle())) {
        file_.Discard();
        errno = ENAMETOOLONG;
        return false;
    }
    final_path_ = final_path;
    temp_path_ = temp;
    return true;
}

bool PartialFile::CreateUnnamedIn(const std::string& dir) {
#ifdef _WIN32
    // Made in the run's own folder: an interrupt removes it through its
    // handle until it has its name.
    InterruptsHeld held;
    if (!file_.CreateUnnamed(dir)) return false;
    if (!RegisterForRemoval(kPartialFileSlot, file_.hidden_path(), file_.os_handle())) {
        file_.Discard();
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
#else
    return file_.CreateUnnamed(dir);
#endif
}

void PartialFile::DiscardUnnamed() {
#ifdef _WIN32
    InterruptsHeld held;
    UnregisterForRemoval(kPartialFileSlot);  // before its handle is closed
#endif
    file_.Discard();
}

bool PartialFile::CreateAsLink(const std::string& final_path, const std::string& existing) {
    Discard();
    const std::string temp = PartialPath(final_path);
    InterruptsHeld held;
    if (!HardLink(existing, temp)) return false;
    if (!RegisterForRemoval(kPartialFileSlot, temp)) {
        RemoveFile(temp);
        errno = ENAMETOOLONG;
        return false;
    }
    final_path_ = final_path;
    temp_path_ = temp;
    return true;
}

bool PartialFile::CommitUnnamed(bool replace, std::string* why, bool* exists) {
#ifdef _WIN32
    // One rename of the open file, replacing only with `replace`.
    NewFile::LinkResult linked;
    {
        InterruptsHeld held;
        linked = file_.MoveAs(final_path_, replace);
        if (linked == NewFile::LinkResult::kDone) UnregisterForRemoval(kPartialFileSlot);
    }
    if (linked == NewFile::LinkResult::kFailed) {
        // Said of the final name, as a rename's failure is (see RenameFile).
        *why = (replace ? "cannot be replaced: " : "cannot be made: ") + ErrnoText();
        DiscardUnnamed();
        return false;
    }
#else
    NewFile::LinkResult linked = file_.LinkAs(final_path_);
    if (linked == NewFile::LinkResult::kTargetExists && replace) {
        // What has the name is replaced in one rename, never written through:
        // the file takes its temporary name first, as a file made named would.
        InterruptsHeld held;
        const std::string temp = PartialPath(final_path_);
        linked = file_.LinkAs(temp);
        if (linked == NewFile::LinkResult::kDone) {
            if (!RegisterForRemoval(kPartialFileSlot, temp)) {
                RemoveFile(temp);
                file_.Discard();
                *why = strerror(ENAMETOOLONG);
                return false;
            }
            const RenameResult renamed = RenameFile(temp, final_path_, true, why);
            if (renamed != RenameResult::kDone) RemoveFile(temp);
            UnregisterForRemoval(kPartialFileSlot);
            if (renamed != RenameResult::kDone) {
                file_.Discard();
                return false;
            }
        }
    }
#endif
    if (linked != NewFile::LinkResult::kDone) {
        *exists = linked == NewFile::LinkResult::kTargetExists;
        *why = *exists ? "exists (use --force to overwrite)" : ErrnoText();
        DiscardUnnamed();
        return false;
    }
    // The bytes were all written before the name was given; a close that
    // still fails takes the name back.
    if (!file_.Finish()) {
        *why = ErrnoText();
        RemoveFile(final_path_);
        return false;
    }
    return true;
}

bool PartialFile::Commit(bool replace, std::string* why, bool* exists) {
    *exists = false;
    if (file_.is_unnamed()) return CommitUnnamed(replace, why, exists);
    if (temp_path_.empty()) {
        *why = "nothing to rename";
        return false;
    }
    InterruptsHeld held;
    SetOpenHandle(kPartialFileSlot, nullptr);
    // A link made by CreateAsLink has no open file to finish.
    if (file_.is_open() && !file_.Finish()) {
        *why = ErrnoText();
        RemoveFile(temp_path_);
    } else {
        const RenameResult renamed = RenameFile(temp_path_, final_path_, replace, why);
        if (renamed == RenameResult::kDone) {
            UnregisterForRemoval(kPartialFileSlot);
            temp_path_.clear();
            return true;
        }
        *exists = renamed == RenameResult::kTargetExists;
        RemoveFile(temp_path_);
    }
    UnregisterForRemoval(kPartialFileSlot);
    temp_path_.clear();
    return false;
}

void PartialFile::Discard() {
    if (file_.is_unnamed()) {
        DiscardUnnamed();  // natively, closing it is removing it
        return;
    }
    if (temp_path_.empty()) return;
    const int saved = errno;
    InterruptsHeld held;
    SetOpenHandle(kPartialFileSlot, nullptr);
    if (file_.is_open())
        file_.Discard();  // closes and removes
    else
        RemoveFile(temp_path_);
    UnregisterForRemoval(kPartialFileSlot);
    temp_path_.clear();
    errno = saved;
}

}  // namespace velmoth_tool
