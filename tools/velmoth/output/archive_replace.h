// An archive that a run rewrites as a whole (update, pack --force): the
// regular file its path leads to, taken for the run so that no other run
// rewrites it meanwhile, and replaced in one step by a new file written
// beside it, which keeps the old one's permissions. What was read is never
// lost: an archive replaced or rewritten from outside during the run is
// not overwritten.
//
// Natively the run holds an flock on the archive (another run taking it
// fails at once), writes the new file unnamed in the archive's folder,
// which it holds open, and gives it its place with an exchange of the two
// names, after which the file taken out must be the one that was read. A
// temporary name, ARCHIVE.velmoth-partial-PID, exists only for the moment
// between the link and the exchange, and its file is flocked by its writer
// while it lives: a later run removes such a file that nobody holds. On
// Windows the new file is written in the run's own folder, as every file
// the tool writes, and renamed over the archive, which Windows refuses
// while another run has it open.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "output/file_io.h"

namespace velmoth_tool {

// What is said of an archive that someone else replaced or rewrote while
// this run read it (update and pack -o alike).
inline constexpr char kReplacedMeanwhileText[] =
    "was replaced or rewritten by someone else meanwhile: it is left as they made it, and nothing of this run "
    "is written";

// Why a replacement cannot be made.
struct ReplaceProblem {
    enum Kind {
        kNone,
        kFile,    // a file error, a refused kind of file, another run, a change
        kLinked,  // the archive has other hard links (--break-links)
        kExists,  // a name that must not be written over
    } kind = kNone;
    std::string file;  // the path the reason is about, as the user gave it
    std::string reason;

    // Fills in the problem; false, for `return problem->Set(...)`.
    bool Set(Kind problem_kind, const std::string& about, const std::string& why) {
        kind = problem_kind;
        file = about;
        reason = why;
        return false;
    }
};

// What a replacement found and tells, the same on every OS.
struct ReplacementFacts {
    std::string target;
    FileIdentity taken;
    std::vector<std::string> notes;
    std::string write_error;
};

// Why an archive that is no regular file (a folder, device or FIFO) is
// not rewritten.
inline constexpr char kNotRegularText[] =
    "is not a regular file (a folder, device or FIFO): only a file can be rewritten";

class ArchiveReplacement {
public:
    ArchiveReplacement();
    ~ArchiveReplacement();
    ArchiveReplacement(const ArchiveReplacement&) = delete;
    ArchiveReplacement& operator=(const ArchiveReplacement&) = delete;

    // Takes the archive `path` for this run: finds the regular file it
    // leads to through any links, refuses what is not one (a device, a
    // FIFO, a descriptor's name under /proc such as /dev/stdin), an archive
    // another run has taken, and, unless `break_links`, one with other hard
    // links (whose names would keep the old archive). `must_exist`: false
    // for pack, whose archive may be new. Removes leftovers of earlier runs
    // that nobody holds, which notes() then tells of.
    bool Begin(const std::string& path, bool must_exist, bool break_links, ReplaceProblem* problem);
    // The path of the file the archive's path leads to (the archive's own
    // path natively when no link is on the way).
    const std::string& target() const { return facts_->target; }
    // What the identity of the archive is, as taken (not known when new).
    const FileIdentity& taken() const { return facts_->taken; }

    // Makes the new file, empty.
    bool Create(ReplaceProblem* problem);
    // Appends to the new file; false when the write fails (write_error()
    // says why).
    bool Write(const void* data, size_t n);
    const std::string& write_error() const { return facts_->write_error; }

    // Makes the new file the archive, synced first and its folder after,
    // provided that the archive's path still names the file that was read
    // in the state `read` (a new archive: that it names nothing). On false
    // the archive is as it was, and the new file gone.
    bool Commit(const FileState& read, ReplaceProblem* problem);

    // Things to tell the user: leftovers removed, an owner not kept.
    const std::vector<std::string>& notes() const { return facts_->notes; }

    struct State;  // a ReplacementFacts, with what the OS needs

private:
    std::unique_ptr<State> state_;
    ReplacementFacts* facts_;  // of state_
};

}  // namespace velmoth_tool
