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

struct ListOptions {
    std::vector<std::string> archives;
    bool json = false;
    const NameCharset* charset = nullptr;
};
ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const ListOptions& options);

struct TestOptions {
    std::vector<std::string> archives;
    bool verbose = false;
    bool allow_overlap = false;  // read entries whose data overlap others'
    const NameCharset* charset = nullptr;
};
ExitCode RunTest(velmoth_host::Module& module, Reporter& reporter, const TestOptions& options);

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string dir = ".";
    bool exact = false;
    bool force = false;
    bool allow_overlap = false;  // write entries whose data overlap others'
    bool to_stdout = false;      // the entries' bytes to stdout instead of files
    bool png = false;            // image entries as PNG files
    const NameCharset* charset = nullptr;
};
ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options);

struct PackOptions {
    std::string output;
    std::vector<std::string> files;
    bool images = false;
    bool force = false;
    bool allow_case_clash = false;  // store names the module's case-blind lookup confuses
    const NameCharset* charset = nullptr;
};
ExitCode RunPack(Reporter& reporter, const PackOptions& options);

struct UpdateOptions {
    std::string archive;
    std::vector<std::string> files;    // replace the entries they are named after, or are added
    std::vector<std::string> deletes;  // names and patterns of entries to remove
    bool exact = false;                // --delete NAMEs with their letter case
    bool dry_run = false;
    bool images = false;         // added bitmaps and PNGs become image entries
    bool allow_overlap = false;  // keep entries whose data overlap others', each its own copy
    bool break_links = false;    // an archive with other hard links rewritten under this name alone
    const NameCharset* charset = nullptr;
};
ExitCode RunUpdate(velmoth_host::Module& module, Reporter& reporter, const UpdateOptions& options);

#ifdef VELMOTH_HAVE_MOUNT
struct MountOptions {
    std::string archive;
    std::string dir;
    bool foreground = false;
    size_t cache_size = 256u << 20;        // bytes of closed entries' blocks kept
    size_t open_memory = size_t{1} << 30;  // bytes of open entries' blocks, one entry alone aside
    bool png = false;                      // image entries served as PNG files
    const NameCharset* charset = nullptr;
};
ExitCode RunMount(velmoth_host::Module& module, Reporter& reporter, const MountOptions& options);
#endif

}  // namespace velmoth_tool
