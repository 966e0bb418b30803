// The tool's commands, one file each. Each registers its own subcommand,
// options and help with an Add function, which gives main.cpp what it needs
// to dispatch; each Run function returns the tool's exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "host/module_host.h"
#include "names/name_text.h"
#include "cli/reporter.h"

namespace CLI {
class App;
}

namespace velmoth_tool {

// What a command is handed when it runs, made by Main after the parse.
struct CommandContext {
    Reporter& reporter;
    const NameCharset& charset;
    velmoth_host::Module* module;  // loaded, unless the command does without
    const std::string& module_path;
};

// A command as Main sees it: its subcommand, with the options and help its
// Add function registered, what must be done before it runs, and the run.
// The options the parse fills live with the functions.
struct Command {
    CLI::App* line = nullptr;
    bool writes_files = false;  // its partial files are removed on an interrupt
    bool uses_module = true;    // false: it runs without loading the module
    // After the parse, its archive arguments: '-' (standard input) is read
    // into a temporary file, whose path replaces it, before the run.
    std::function<std::vector<std::string*>()> archives = [] { return std::vector<std::string*>(); };
    std::function<ExitCode(const CommandContext&)> run;
};

// Each adds its subcommand to `app`.
Command AddInfo(CLI::App& app);
Command AddCheck(CLI::App& app);
Command AddList(CLI::App& app);
Command AddTest(CLI::App& app);
Command AddExtract(CLI::App& app);
Command AddPack(CLI::App& app);
Command AddUpdate(CLI::App& app);
Command AddServe(CLI::App& app);
#ifdef VELMOTH_HAVE_MOUNT
Command AddMount(CLI::App& app);
#endif

ExitCode RunInfo(velmoth_host::Module& module, const std::string& module_path);

ExitCode RunCheck(velmoth_host::Module& module, Reporter& reporter, const std::vector<std::string>& files,
                  bool quiet);

}  // namespace velmoth_tool
