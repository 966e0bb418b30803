// A failure as a value: what a step that fails hands back to the command
// that asked, which alone tells it (Reporter::Fail).
#pragma once

#include <string>

#include "cli/exit_codes.h"

namespace velmoth_tool {

struct Failure {
    ExitCode code = kExitOk;  // the run's status; kExitOk where nothing failed
    std::string file;         // what it is about, as the user gave it
    std::string reason;

    explicit operator bool() const { return code != kExitOk; }
};

}  // namespace velmoth_tool
