// check: whether each file is an archive of this format.
#include <stdio.h>

#include "commands/commands.h"
#include "output/file_io.h"
#include "client/module_path.h"

namespace velmoth_tool {

ExitCode RunCheck(velmoth_host::Module& module, Reporter& reporter, const std::vector<std::string>& files,
                  bool quiet) {
    ExitCode status = kExitOk;
    for (const std::string& file : files) {
        std::string unreadable = UnreadableReason(file);
        if (!unreadable.empty()) {
            reporter.Report(file, unreadable);
            status = kExitSomeNotArchives;
            continue;
        }
        std::string why;
        if (!PrepareModulePath(file, &why)) {
            reporter.Report(file, why);
            status = kExitSomeNotArchives;
            continue;
        }
        bool yes = module.IsSupported(ForModule(file), 0) == 1;
        if (!yes) status = kExitSomeNotArchives;
        if (!quiet) printf("%s: %s\n", reporter.Shown(file).c_str(), yes ? "archive" : "not an archive");
    }
    return status;
}

}  // namespace velmoth_tool
