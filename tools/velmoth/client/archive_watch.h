// Noticing that the archive being read was replaced or rewritten. The
// module keeps an archive's directory by its path and never reads it again,
// so after a change its listing and the data it delivers would belong to two
// different files: the host has to notice, and stop.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

namespace velmoth_tool {

// What tells one state of a file from another: its identity (device and
// inode natively, volume serial and file index on Windows), its size and
// its modification time.
struct FileStamp {
    bool known = false;  // false when the path names nothing that can be opened
    uint64_t volume = 0;
    uint64_t index = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // natively since 1970; on Windows the file time, in 100 ns
    bool operator==(const FileStamp& other) const {
        return known && other.known && volume == other.volume && index == other.index && size == other.size &&
               mtime_ns == other.mtime_ns;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
FileStamp StampOf(const std::string& path);

// The message of every command that stops on a change.
extern const char kArchiveChangedText[];

// The stamp of one archive, taken before its listing, and the checks that
// it still holds. Once a check has failed every later one fails too. Safe
// to check from several threads (the mount's).
class ArchiveWatch {
public:
    void Begin(const std::string& path);
    // Whether the archive is still the file that was listed. Called after
    // each read of it: a change before or during the read shows then.
    // `first_to_notice`, when given, is set on the one call that found the
    // change, so that it is told once.
    bool Unchanged(bool* first_to_notice = nullptr);
    bool changed() const { return changed_.load(); }

private:
    std::string path_;
    FileStamp stamp_;
    std::atomic<bool> changed_{false};
};

}  // namespace velmoth_tool
