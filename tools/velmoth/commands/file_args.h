// The FILEs of pack and update as the user gives them: names on the
// command line, lists of names (--files-from, for more files than a
// command line holds), and folders, each standing for its files.
#pragma once

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/reporter.h"
#include "names/name_text.h"

namespace CLI {
class App;
}

namespace velmoth_tool {

struct FileArgs {
    std::vector<std::string> files;  // the FILE arguments
    std::vector<std::string> lists;  // --files-from, in order; "-" is standard input
    bool null = false;               // --null: the lists' names end in NUL, not in a line end
    // Whether anything at all was given.
    bool given() const { return !files.empty() || !lists.empty(); }
};

// Registers FILE (described by `what`), --files-from and --null on `command`.
void AddFileArgs(CLI::App* command, FileArgs* args, const std::string& what);

// The files `args` stand for, in order: the FILE arguments, then the names
// of each list. A list is UTF-8 (a leading byte-order mark skipped), one
// name a line ending in LF or CR LF, or with `null` each name ending in
// NUL; empty names are skipped. A folder stands for its regular files and
// links to regular files, dot files too, not recursing, in the byte order
// of their names in `charset` (the entry names they get), so that every
// system gives them in one order; what it skips is told, one note for
// each kind, and so does the file `archive` (the one the command writes)
// where a folder holds it. When `files` comes out empty, `nothing` says
// what was given that held no file. A list or folder that cannot be read
// fails (status 6).
ExitCode ExpandFileArgs(Reporter& reporter, const FileArgs& args, const NameCharset& charset,
                        const std::string& archive, std::vector<std::string>* files, std::string* nothing);

}  // namespace velmoth_tool
