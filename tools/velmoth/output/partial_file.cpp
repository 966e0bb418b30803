#include "output/partial_file.h"

#include <errno.h>

#include "output/interrupt_cleanup.h"

namespace velmoth_tool {

std::string PartialPath(const std::string& final_path) {
    return final_path + ".velmoth-partial-" + std::to_string(ProcessId());
}

bool PartialFile::Create(const std::string& final_path) {
    Discard();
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

bool PartialFile::Commit(bool replace, std::string* why, bool* exists) {
    *exists = false;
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
    if (temp_path_.empty()) return;
    const int saved = errno;
    InterruptsHeld held;
    SetOpenHandle(kPartialFileSlot, nullptr);
    if (file_.is_open()) file_.Discard();  // closes and removes
    else RemoveFile(temp_path_);
    UnregisterForRemoval(kPartialFileSlot);
    temp_path_.clear();
    errno = saved;
}

}  // namespace velmoth_tool
