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
    if (!file_.CreateUnnamed(final_path.substr(0, final_path.size() - base.size()))) return false;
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
    if (linked != NewFile::LinkResult::kDone) {
        *exists = linked == NewFile::LinkResult::kTargetExists;
        *why = *exists ? "exists (use --force to overwrite)" : ErrnoText();
        file_.Discard();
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
        file_.Discard();  // closing it is removing it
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
