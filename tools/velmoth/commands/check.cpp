// check: whether each file is an archive of this format.
#include <stdio.h>

#include <memory>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "output/file_io.h"
#include "client/archive_path_for_module.h"
#include "client/damaged_archive.h"
#include "output/std_streams.h"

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
        if (FileError error = PrepareModulePath(file)) {
            reporter.Report(file, error.Text());
            status = kExitSomeNotArchives;
            continue;
        }
        bool yes = module.IsSupported(ForModule(file), 0) == 1;
        if (!yes) status = kExitSomeNotArchives;
        if (quiet) continue;
        std::string verdict = "archive";
        if (!yes) {
            // One that starts as an archive says why it is none.
            const std::string damaged = DamagedArchiveReason(file);
            verdict = damaged.empty() ? "not an archive" : "not an archive (" + damaged + ")";
        }
        Print("%s: %s\n", reporter.Shown(file).c_str(), verdict.c_str());
    }
    return status;
}

Command AddCheck(CLI::App& app) {
    struct CheckOptions {
        std::vector<std::string> files;
        bool quiet = false;
    };
    Command command;
    const auto options =
        Register<CheckOptions>(app, &command, "check", "tell whether each FILE is an archive of this format");
    CLI::App* check = command.line;
    check->add_option("FILE", options->files, "files to test ('-': read from standard input)")->required();
    check->add_flag("-q,--quiet", options->quiet, "print nothing; answer by the exit status alone");
    command.archives = ArchivesIn(options, &options->files);
    command.run = [options](const CommandContext& context) {
        return RunCheck(*context.module, context.reporter, options->files, options->quiet);
    };
    return command;
}

}  // namespace velmoth_tool
