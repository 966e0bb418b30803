// Noticing that the archive being read was replaced or rewritten. The
// module keeps an archive's directory by its path and never reads it again,
// so after a change its listing and the data it delivers would belong to two
// different files: the host has to notice, and stop.
#pragma once

#include <atomic>
#include <string>

#include "output/file_io.h"

namespace velmoth_tool {

// The message of every command that stops on a change.
extern const char kArchiveChangedText[];

// The state of one archive (identity, size, last change), taken before its
// listing, and the checks that it still holds. Once a check has failed
// every later one fails too. Safe to check from several threads (the
// mount's).
class ArchiveWatch {
public:
    void Begin(const std::string& path);
    // Whether the archive is still the file that was listed. Called after
    // each read of it: a change before or during the read shows then.
    // `first_to_notice`, when given, is set on the one call that found the
    // change, so that it is told once.
    bool Unchanged(bool* first_to_notice = nullptr);
    bool changed() const { return changed_.load(); }
    // The archive's state as it was listed.
    const FileState& state() const { return state_; }

private:
    std::string path_;
    FileState state_;
    std::atomic<bool> changed_{false};
};

}  // namespace velmoth_tool
