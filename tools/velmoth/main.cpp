// velmoth: a command-line host for the Velmoth module. It loads the module
// by path and calls its five exports the way any host program does, so what
// it shows is what a host sees; writing files is the tool's job alone. This
// file wires the command line to the commands.
#include <stdio.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "exit_codes.h"
#include "module_calls.h"
#include "reporter.h"

namespace velmoth_tool {

int Main(int argc, char** argv) {
    CLI::App app{"velmoth: lists, checks, extracts and packs MORNDALE ARC archives (*.arc)\n"
                 "through the Velmoth module, loaded the way a host program loads it.",
                 "velmoth"};
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(ExitCodesHelp());
    std::string module_option;
    app.add_option("-m,--module", module_option,
                   "the module to load (default: " + std::string(velmoth_host::DefaultModuleName()) +
                       " beside this program)");

    CLI::App* info = app.add_subcommand("info", "show the module's information strings");

    CLI::App* check = app.add_subcommand(
        "check", "tell whether each FILE is an archive of this format");
    std::vector<std::string> check_files;
    bool quiet = false;
    check->add_option("FILE", check_files, "files to test")->required();
    check->add_flag("-q,--quiet", quiet, "print nothing; answer by the exit status alone");
    check->footer("Exit status: 0 every FILE is an archive, 1 some FILE is not (or cannot be\n"
                  "read), 2 usage error, 3 the module cannot be loaded.");

    CLI::App* list = app.add_subcommand(
        "list", "list the entries of an archive in directory order: position, stored size,\n"
                "size delivered, type (image entries are delivered as bitmap files), name");
    std::string list_archive;
    bool json = false;
    list->add_option("FILE", list_archive, "the archive")->required();
    list->add_flag("--json", json, "machine-readable output");

    CLI::App* extract = app.add_subcommand(
        "extract", "write entries of an archive as files under DIR");
    ExtractOptions extract_options;
    extract->add_option("FILE", extract_options.archive, "the archive")->required();
    extract->add_option("NAME", extract_options.names,
                        "entries to extract, found by name ignoring letter case; none: every "
                        "entry, by position");
    extract->add_option("-d,--dir", extract_options.dir, "output folder, created when missing")
        ->capture_default_str();
    extract->add_flag("--exact", extract_options.exact, "match NAMEs with their letter case");
    extract->add_flag("-f,--force", extract_options.force, "overwrite existing files");
    extract->footer(
        "Image entries are written as bitmap files, with .bmp appended to names that lack it.\n"
        "Names that are not plain file names (absolute, drive letters, '..', separators,\n"
        "colons, control characters, a trailing dot or space, device names such as NUL or\n"
        "COM1, empty) are written under a derived safe name. Names that are equal ignoring\n"
        "letter case, and records sharing a position, are written as NAME~2, NAME~3, ...\n"
        "Nothing is written outside DIR.");

    CLI::App* pack = app.add_subcommand("pack", "write an archive of FILEs, named by their base names");
    PackOptions pack_options;
    pack->add_option("-o,--output", pack_options.output, "the archive to write")->required();
    pack->add_option("FILE", pack_options.files, "files to store")->required();
    pack->add_flag("--images", pack_options.images,
                   "store uncompressed 24-bit bitmaps (bottom-up or top-down) as image entries");
    pack->add_flag("-f,--force", pack_options.force, "overwrite an existing archive");
    pack->footer("Entry names have at most 15 characters and must be plain file names. The\n"
                 "archive is written under a temporary name and renamed when complete.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "velmoth: usage: %s (see velmoth --help)\n", e.what());
        return kExitUsage;
    }

    Reporter reporter;
    if (pack->parsed()) return RunPack(reporter, pack_options);

    velmoth_host::Module module;
    std::string module_path;
    ExitCode status = LoadModule(module_option, &module, &module_path, reporter);
    if (status != kExitOk) return status;
    if (info->parsed()) return RunInfo(module, module_path);
    if (check->parsed()) return RunCheck(module, reporter, check_files, quiet);
    if (list->parsed()) return RunList(module, reporter, list_archive, json);
    return RunExtract(module, reporter, extract_options);
}

}  // namespace velmoth_tool

int main(int argc, char** argv) { return velmoth_tool::Main(argc, argv); }
