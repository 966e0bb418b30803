// The tool's exit statuses, in one table from which the help text is made.
#pragma once

#include <string>

namespace velmoth_tool {

enum ExitCode {
    kExitOk = 0,
    kExitSomeNotArchives = 1,  // check: some file is not an archive
    kExitUsage = 2,
    kExitModule = 3,  // the module cannot be loaded or answered out of contract
    kExitMemory = 4,  // the module or the tool ran out of memory
    kExitNotArchive = 5,
    kExitFile = 6,           // a file cannot be opened, read or written
    kExitNotFound = 7,       // no entry of that name
    kExitExists = 8,         // would overwrite a file without --force; an archive of many links
    kExitRefused = 9,        // pack, update: an input the format cannot hold
    kExitMountPoint = 10,    // mount: the folder is missing, not a folder or not empty
    kExitCannotMount = 11,   // mount: no /dev/fuse, no permission, FUSE refused
    kExitEntryRefused = 12,  // extract, test, update: an entry not delivered as listed, or overlapping
};

// The help text's "Exit status:" section: every status, or with
// `subcommand` only those that subcommand can give.
std::string ExitCodesHelp(const std::string& subcommand = std::string());

// Keeps the first failure of a run of steps that go on after one fails.
class FirstFailure {
public:
    void Note(ExitCode code) {
        if (status_ == kExitOk) status_ = code;
    }
    bool failed() const { return status_ != kExitOk; }
    ExitCode status() const { return status_; }

private:
    ExitCode status_ = kExitOk;
};

}  // namespace velmoth_tool
