// velmoth: a command-line host for the Velmoth module. It loads the module
// by path and calls its five exports the way any host program does, so what
// it shows is what a host sees; writing files is the tool's job alone. This
// file builds the command line (the global options here, each command's in
// its own file), parses it and runs the command given.
#include <stdio.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "cli/exit_codes.h"
#include "client/module_calls.h"
#include "client/module_location.h"
#include "output/file_io.h"
#include "output/interrupt_cleanup.h"
#include "names/record_name.h"
#include "cli/reporter.h"
#include "output/std_streams.h"
#include "cli/usage.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "names/wide_text.h"
#endif

namespace velmoth_tool {

namespace {

// CLI11's messages begin with a capital ("A subcommand is required", "The
// following argument was not expected"); the tool's own begin in lower
// case, and so do theirs as it prints them. A name that begins a message
// ("--output is required", "FILE is required") keeps its letters.
std::string LowerFirstWord(const std::string& message) {
    if (message.size() < 2 || message[0] < 'A' || message[0] > 'Z') return message;
    if (!(message[1] == ' ' || (message[1] >= 'a' && message[1] <= 'z'))) return message;
    return static_cast<char>(message[0] + ('a' - 'A')) + message.substr(1);
}

void UsageError(const std::string& message) {
    fprintf(stderr, "velmoth: usage: %s (see velmoth --help)\n", LowerFirstWord(message).c_str());
}

// The tool's memory can run short as the module's can: a listing of
// millions of entries in a 32-bit process, or a limit set on the process.
// That is status 4 and one line, never an abort. By the time the exception
// reaches here, what the work held is freed, so the line can be written.
template <typename Work, typename Shortage>
int UnlessMemoryRunsShort(Work work, Shortage shortage) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {  // a size no container can take
    }
    return shortage();
}

int RunCommandLine(int argc, char** argv) {
    CLI::App app{
#ifdef VELMOTH_HAVE_MOUNT
        "velmoth: lists, checks, tests, extracts, packs, updates and mounts MORNDALE ARC\n"
#else
        "velmoth: lists, checks, tests, extracts, packs and updates MORNDALE ARC\n"
#endif
        "archives (*.arc) through the Velmoth module, loaded the way a host program loads it.",
        "velmoth"};
    // Options are written with '-' on every target: an argument such as
    // /tmp/a.arc is a path, never a Windows-style option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.fallthrough();
    // Help lines begin in lower case, CLI11's own help flag's too; the
    // subcommands take it from here when they are made.
    app.set_help_flag("-h,--help", "print this help message and exit");
    app.set_version_flag("--version", "velmoth " VELMOTH_VERSION, "print the tool's version and exit");
    std::string module_option;
    app.add_option("-m,--module", module_option, "the module to load (default: " + DefaultModuleText() + ")")
        ->type_name("PATH");
    std::string charset_name = kDefaultCharsetName;
    app.add_option("--charset", charset_name,
                   "the code page entry names are written in: cp932 (Shift_JIS as Windows has it,\n"
                   "the default), utf-8, latin1, cpNNN, or natively any name iconv knows")
        ->type_name("NAME")
        ->capture_default_str();

    // Each command registers its own subcommand, options and help; the
    // help lists them in this order.
    std::vector<Command> commands = {AddInfo(app),    AddCheck(app), AddList(app),  AddTest(app),
                                     AddExtract(app), AddPack(app),  AddUpdate(app)};
#ifdef VELMOTH_HAVE_MOUNT
    commands.push_back(AddMount(app));
#endif
    commands.push_back(AddServe(app));

    // A positional's name is its value word (FILE, NAME, DIR), as the man
    // page writes it: CLI11's type word ("FILE TEXT") would only repeat it.
    for (CLI::App* sub : app.get_subcommands({}))
        for (CLI::Option* option : sub->get_options())
            if (option->get_positional()) option->type_name("");

    // Set after the subcommands are made, which would inherit it.
    app.footer(ExitCodesHelp());
    // Every subcommand's help ends with the exit statuses it can give.
    for (CLI::App* sub : app.get_subcommands({}))
        sub->footer(sub->get_footer() + (sub->get_footer().empty() ? "" : "\n\n") +
                    ExitCodesHelp(sub->get_name()));

    const std::string unknown = UnknownSubcommandMessage(app, argc, argv);
    if (!unknown.empty()) {
        UsageError(unknown);
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        UsageError(e.what());
        return kExitUsage;
    }
    // The parse requires exactly one subcommand.
    Command* command = nullptr;
    for (Command& c : commands)
        if (c.line->parsed()) command = &c;
    if (command == nullptr) {
        UsageError("a subcommand is required");
        return kExitUsage;
    }

    // Only the commands that write files take the interrupts: mount leaves
    // them to FUSE, which sets its own only where none is set.
    if (command->writes_files) RemoveFilesOnInterrupt();
    Reporter reporter;
    NameCharset charset;
    std::string why;
    if (!charset.Open(charset_name, &why)) {
        UsageError("--charset: " + why);
        return kExitUsage;
    }

    // '-' names standard input: the module opens archives by path, so it
    // is read into a temporary file first; so is a path that is not a
    // regular file (/dev/stdin, <(...), a FIFO), which the module would read
    // as it reads a file, by seeking, and take for no archive at all.
    std::string stdin_copy;
    for (std::string* archive : command->archives()) {
        const PathStatus status = *archive == "-" ? PathStatus() : StatPath(*archive);
        if (*archive != "-" && (!status.exists || status.is_directory || status.is_regular)) continue;
        if (!stdin_copy.empty()) {
            UsageError(
                "only one archive per run can come from standard input ('-') or a pipe "
                "(it is copied to a temporary file first)");
            return kExitUsage;
        }
        if (FileError error = StreamToTempFile(*archive, &stdin_copy))
            return reporter.Fail(kExitFile, *archive, error.Text());
        reporter.ShowAs(stdin_copy, *archive);
        *archive = stdin_copy;
    }

    velmoth_host::Module module;
    std::string module_path;
    if (command->uses_module) {
        if (Failure failure = LoadModule(module_option, &module, &module_path)) return reporter.Fail(failure);
    }
    const std::vector<std::string*> archives = command->archives();
    const std::string subject = archives.size() == 1 ? *archives[0] : command->line->get_name();
    return UnlessMemoryRunsShort(
        [&] {
            return command->run({reporter, charset, command->uses_module ? &module : nullptr, module_path});
        },
        [&] { return reporter.Fail(kExitMemory, subject, "out of memory"); });
}

}  // namespace

int Main(int argc, char** argv) {
    // Here even the message's own string may not be had: a fixed line.
    return UnlessMemoryRunsShort([&] { return RunCommandLine(argc, argv); },
                                 [] {
                                     fputs("velmoth: out of memory\n", stderr);
                                     return static_cast<int>(kExitMemory);
                                 });
}

}  // namespace velmoth_tool

#ifdef _WIN32
// The arguments as the system holds them, wide, in UTF-8 like every string
// of the tool: the ANSI ones would lose what the code page cannot spell.
int main() {
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(velmoth_tool::Utf8FromWide(wide[i]));
    LocalFree(wide);
    // Output is UTF-8; a console shows it so.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    velmoth_tool::GuardStandardStreams();
    return velmoth_tool::FinishStandardOutput(velmoth_tool::Main(argc, argv.data()), velmoth_tool::kExitFile);
}
#else
int main(int argc, char** argv) {
    // Before anything is opened: see GuardStandardStreams.
    velmoth_tool::GuardStandardStreams();
    // Whatever the command, what it wrote must have reached its destination.
    return velmoth_tool::FinishStandardOutput(velmoth_tool::Main(argc, argv), velmoth_tool::kExitFile);
}
#endif
