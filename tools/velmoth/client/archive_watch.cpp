/*
 * Records one archive's file state and compares the file on disk with it on demand. The first
 * mismatch sets a flag that only Begin clears.
 */
#include "client/archive_watch.h"

namespace velmoth_tool {

const char kArchiveChangedText[] =
    "the archive changed while it was read (replaced or rewritten); what was read from it so far stays, "
    "nothing more is read";

void ArchiveWatch::Begin(const std::string& path) {
    path_ = path;
    state_ = StateOf(path);
    changed_.store(false);
}

bool ArchiveWatch::Unchanged(bool* first_to_notice) {
    if (first_to_notice != nullptr) *first_to_notice = false;
    if (changed_.load()) return false;
    if (StillInState(path_, state_)) return true;
    // Several threads may find the mismatch together; exchange hands the old false to just one.
    const bool before = changed_.exchange(true);
    if (first_to_notice != nullptr) *first_to_notice = !before;
    return false;
}

}  // namespace velmoth_tool
