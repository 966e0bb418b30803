/*
 * Builds the exit-status part of a help text from one table of codes and meanings, in the order of
 * its rows, so a new row appears there with no other change.
 */
#include "exit_codes.h"

namespace velmoth_tool {

namespace {

struct ExitCodeMeaning {
    ExitCode code;
    const char* meaning;
};

// The README's table says the same, with the module's result codes beside;
// the tool's tests hold the two together.
const ExitCodeMeaning kExitCodes[] = {
    {kExitOk, "success"},
    {kExitSomeNotArchives, "check: at least one file is not an archive of this format"},
    {kExitUsage, "usage error"},
    {kExitModule, "the module cannot be loaded, or answered out of contract"},
    {kExitMemory, "the module ran out of memory"},
    {kExitNotArchive, "not an archive of this format"},
    {kExitFile, "file error: a file cannot be opened, read or written"},
    {kExitNotFound, "no entry of that name in the archive"},
    {kExitExists, "an output file exists (use --force to overwrite)"},
    {kExitRefused, "pack: an input the format cannot hold (name, count or size)"},
};

}  // namespace

std::string ExitCodesHelp() {
    std::string text = "Exit status:\n";
    // The code is printed as its number without padding: a file error, 6, gives "  6  file error:
    // ...", and a two-digit code would shift its meaning one column right.
    for (const ExitCodeMeaning& row : kExitCodes)
        text += "  " + std::to_string(row.code) + "  " + row.meaning + "\n";
    // Unlike the rows, this last sentence has no newline after it.
    return text + "When several entries fail, the status is that of the first failure.";
}

}  // namespace velmoth_tool
