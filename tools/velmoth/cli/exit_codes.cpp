/*
 * Builds the "Exit status:" section of the help text from one constant table that pairs each
 * status with its meaning and the subcommands that can give it. A call first picks the rows for
 * the subcommand asked about and measures their widest code, then prints them in table order with
 * the meanings aligned. Nothing is changed between calls, so the text depends on the argument
 * alone.
 */
#include "cli/exit_codes.h"

#include <algorithm>
#include <vector>

namespace velmoth_tool {

namespace {

struct ExitCodeMeaning {
    ExitCode code;
    const char* meaning;
    // The trailing space matters: the search looks for the name with a space on both sides, so a
    // last name without one would never match.
    const char* subcommands;  // the subcommands that can give it, each followed by a space
};

// The user's guide's table (docs/guide.md) and the man page's EXIT STATUS
// say the same (the guide with the module's result codes beside); the
// tool's tests hold the three together.
const ExitCodeMeaning kExitCodes[] = {
    {kExitOk, "success", "info check list extract pack update test mount serve "},
    {kExitSomeNotArchives, "check: at least one file is not an archive of this format (or cannot be read)",
     "check "},
    {kExitUsage, "usage error", "info check list extract pack update test mount serve "},
    {kExitModule, "the module cannot be loaded, or answered out of contract",
     "info check list extract update test mount serve "},
    {kExitMemory, "out of memory: the module's or the tool's own",
     "info check list extract pack update test mount serve "},
    {kExitNotArchive, "not an archive of this format", "list extract update test mount serve "},
    {kExitFile,
     "file error: a file cannot be opened, read or written, or the archive changed while it was read",
     "list extract pack update test mount serve "},
    {kExitNotFound, "no entry of that name in the archive", "extract update "},
    {kExitExists,
     "an output file exists (use --force to overwrite) or is the archive being read; update: the archive has "
     "other hard links (see --break-links)",
     "extract pack update "},
    {kExitRefused, "pack, update: an input the format cannot hold (name, count or size)", "pack update "},
    {kExitMountPoint, "mount: the folder is missing, not a folder or not empty", "mount "},
    {kExitCannotMount, "mount: FUSE cannot mount here (no /dev/fuse, no permission, refused)", "mount "},
    {kExitEntryRefused,
     "extract, test, update: an entry refused: it shares its position with one of other sizes, its data "
     "overlap another entry's, or they were delivered already and no link can be made (see --allow-overlap)",
     "extract test update "},
};

}  // namespace

// An empty name selects the whole table; a name found in no row yields just the heading and the
// closing sentence.
std::string ExitCodesHelp(const std::string& subcommand) {
    // Pointers into the static table, so no row is copied and none can dangle.
    std::vector<const ExitCodeMeaning*> rows;
    size_t width = 0;
    for (const ExitCodeMeaning& row : kExitCodes)
        if (subcommand.empty() ||
            (" " + std::string(row.subcommands)).find(" " + subcommand + " ") != std::string::npos) {
            rows.push_back(&row);
            // Measured over the chosen rows only: "check" has statuses 0 to 4 and gets width 1,
            // "mount" reaches 11 and gets 2.
            width = std::max(width, std::to_string(row.code).size());
        }
    // The meanings in one column, whatever the statuses' digits.
    std::string text = "Exit status:\n";
    for (const ExitCodeMeaning* row : rows) {
        const std::string code = std::to_string(row->code);
        // The subtraction is unsigned but cannot wrap, as width is the maximum over these same
        // rows. At width 2, status 0 gets one space of padding and 10 none.
        text += "  " + code + std::string(width - code.size(), ' ') + "  " + row->meaning + "\n";
    }
    return text + "When several entries fail, the status is that of the first failure.";
}

}  // namespace velmoth_tool
