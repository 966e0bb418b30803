// velmoth: a command-line host for the Velmoth module. It loads the module
// by path and calls its five exports the way any host program does, so what
// it shows is what a host sees; writing files is the tool's job alone. This
// file wires the command line to the commands.
#include <stdio.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "cli/exit_codes.h"
#include "client/module_calls.h"
#include "client/module_location.h"
#include "output/interrupt_cleanup.h"
#include "names/record_name.h"
#include "cli/reporter.h"
#include "output/std_streams.h"
#include "cli/usage.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "names/name_text.h"
#endif

namespace velmoth_tool {

namespace {

// The archives a subcommand that takes several reads.
void AddArchives(CLI::App* command, std::vector<std::string>& archives) {
    command->add_option("FILE", archives, "the archives ('-': read from standard input)")->required();
}

}  // namespace

int Main(int argc, char** argv) {
    CLI::App app{"velmoth: lists, checks, extracts and packs MORNDALE ARC archives (*.arc)\n"
                 "through the Velmoth module, loaded the way a host program loads it.",
                 "velmoth"};
    // Options are written with '-' on every target: an argument such as
    // /tmp/a.arc is a path, never a Windows-style option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "velmoth " VELMOTH_VERSION, "print the tool's version and exit");
    std::string module_option;
    app.add_option("-m,--module", module_option,
                   "the module to load (default: " + DefaultModuleText() + ")");
    std::string charset_name = kDefaultCharsetName;
    app.add_option("--charset", charset_name,
                   "the code page entry names are written in: cp932 (Shift_JIS as Windows has it,\n"
                   "the default), utf-8, latin1, cpNNN, or natively any name iconv knows")
        ->capture_default_str();

    CLI::App* info = app.add_subcommand("info", "show the module's information strings");

    CLI::App* check = app.add_subcommand(
        "check", "tell whether each FILE is an archive of this format");
    std::vector<std::string> check_files;
    bool quiet = false;
    check->add_option("FILE", check_files, "files to test ('-': read from standard input)")->required();
    check->add_flag("-q,--quiet", quiet, "print nothing; answer by the exit status alone");

    CLI::App* list = app.add_subcommand(
        "list", "list the entries of an archive in directory order: position, stored size,\n"
                "size delivered, type (image entries are delivered as bitmap files), name");
    ListOptions list_options;
    AddArchives(list, list_options.archives);
    list->add_flag("--json", list_options.json,
                   "machine-readable output: one JSON object per archive, each on one line");
    list->footer("Names are decoded with --charset NAME (a global option, see velmoth --help);\n"
                 "bytes not valid in it are shown as \\xHH (in JSON as U+FFFD, with the raw bytes\n"
                 "in name_bytes as hex). With several archives, each table is headed by the\n"
                 "archive's name.");

    CLI::App* test = app.add_subcommand(
        "test", "read every entry of each archive through the module and check what it delivers");
    TestOptions test_options;
    AddArchives(test, test_options.archives);
    test->add_flag("-v,--verbose", test_options.verbose, "one line per entry, not only the summary");
    test->footer("Each delivered block must have its listed size, and each image entry's must be\n"
                 "a well-formed 24-bit bitmap file. Nothing is written. Names are shown decoded\n"
                 "with --charset, as list shows them.");

    CLI::App* extract = app.add_subcommand(
        "extract", "write entries of an archive as files under DIR");
    ExtractOptions extract_options;
    extract->add_option("FILE", extract_options.archive, "the archive ('-': read from standard input)")
        ->required();
    extract->add_option("NAME", extract_options.names,
                        "entries to extract, by name or by pattern ('*' any characters, '?' one),\n"
                        "ignoring letter case; none: every entry, in directory order");
    CLI::Option* dir_option =
        extract->add_option("-d,-C,--dir", extract_options.dir, "output folder, created when missing")
            ->capture_default_str();
    extract->add_flag("-O,--stdout", extract_options.to_stdout,
                      "write the entries' bytes to standard output, one after another, in\n"
                      "directory order; messages stay on stderr")
        ->excludes(dir_option);
    extract->add_flag("--exact", extract_options.exact, "match NAMEs with their letter case");
    extract->add_flag("-f,--force", extract_options.force, "overwrite existing files");
    extract->add_flag("--allow-overlap", extract_options.allow_overlap,
                      "write entries whose data overlap another entry's (refused by default)");
    extract->footer(
        "Image entries are written as bitmap files, with .bmp appended to names that lack it.\n"
        "Names that are not plain file names (absolute, drive letters, '..', separators,\n"
        "colons, control characters, a trailing dot or space, device names such as NUL or\n"
        "COM1, empty) are written under a derived safe name. Names that are equal ignoring\n"
        "letter case, and records sharing a position, are written as NAME~2, NAME~3, ...\n"
        "Records sharing a position and sizes have the same data and are written as hard\n"
        "links of one file (copies where the file system has none); a record sharing a\n"
        "position with one of other sizes cannot be delivered and is not written. Entries\n"
        "whose data overlap another's are refused unless --allow-overlap is given. Each\n"
        "file is written as NAME.velmoth-partial-PID and renamed when complete. Nothing\n"
        "is written outside DIR, and never over the archive being read. Names are decoded\n"
        "with --charset, bytes not valid in it written as '_'; a NAME or pattern that\n"
        "finds no entry is an error.");

    CLI::App* pack = app.add_subcommand("pack", "write an archive of FILEs, named by their base names");
    PackOptions pack_options;
    pack->add_option("-o,--output", pack_options.output, "the archive to write")->required();
    pack->add_option("FILE", pack_options.files, "files to store")->required();
    pack->add_flag("--images", pack_options.images,
                   "store uncompressed 24-bit bitmaps (bottom-up or top-down) as image entries");
    pack->add_flag("-f,--force", pack_options.force, "overwrite an existing archive");
    pack->footer("Entry names are the files' names written in --charset, at most 15 bytes, and\n"
                 "must be plain file names. The archive is written under a temporary name and\n"
                 "renamed when complete."); 

#ifdef VELMOTH_HAVE_MOUNT
    CLI::App* mount = app.add_subcommand(
        "mount", "show the entries of an archive as the files of a read-only folder DIR (FUSE)");
    MountOptions mount_options;
    mount->add_option("FILE", mount_options.archive, "the archive")->required();
    mount->add_option("DIR", mount_options.dir, "an empty folder to mount on")->required();
    mount->add_flag("-f,--foreground", mount_options.foreground,
                    "stay in the foreground, messages on stderr, until unmounted or interrupted");
    mount->add_option("--cache-size", mount_options.cache_size,
                      "memory for the blocks of closed files kept for reuse (e.g. 64MiB; 0: none)")
        ->transform(CLI::AsSizeValue(false))
        ->default_str("256MiB");
    mount->footer("Files are named as extract names them; records sharing a position and sizes\n"
                  "are hard links of one file, and a record sharing a position with one of other\n"
                  "sizes is left out. Files are read-only (0444), read through the module when\n"
                  "first read. Unmount with fusermount3 -u DIR (or umount DIR as root); without\n"
                  "-f the tool returns once the folder is mounted and serves it in the background.");
#endif

    // Set after the subcommands are made, which would inherit it.
    app.footer(ExitCodesHelp());
    // Every subcommand's help ends with the exit statuses it can give.
    for (CLI::App* sub : app.get_subcommands({}))
        sub->footer(sub->get_footer() + (sub->get_footer().empty() ? "" : "\n\n") +
                    ExitCodesHelp(sub->get_name()));

    const std::string unknown = UnknownSubcommandMessage(app, argc, argv);
    if (!unknown.empty()) {
        fprintf(stderr, "velmoth: usage: %s (see velmoth --help)\n", unknown.c_str());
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
        fprintf(stderr, "velmoth: usage: %s (see velmoth --help)\n", e.what());
        return kExitUsage;
    }

    // Only the commands that write files take the interrupts: mount leaves
    // them to FUSE, which sets its own only where none is set.
    if (pack->parsed() || extract->parsed()) RemoveFilesOnInterrupt();
    Reporter reporter;
    NameCharset charset;
    std::string why;
    if (!charset.Open(charset_name, &why)) {
        fprintf(stderr, "velmoth: usage: --charset: %s (see velmoth --help)\n", why.c_str());
        return kExitUsage;
    }
    list_options.charset = test_options.charset = extract_options.charset = pack_options.charset = &charset;
#ifdef VELMOTH_HAVE_MOUNT
    mount_options.charset = &charset;
#endif
    if (pack->parsed()) return RunPack(reporter, pack_options);

    // '-' names standard input: the module opens archives by path, so it
    // is read into a temporary file first.
    std::vector<std::string*> archives;
    for (std::string& a : list_options.archives) archives.push_back(&a);
    for (std::string& a : test_options.archives) archives.push_back(&a);
    if (check->parsed())
        for (std::string& a : check_files) archives.push_back(&a);
    if (extract->parsed()) archives.push_back(&extract_options.archive);
    std::string stdin_copy;
    for (std::string* archive : archives) {
        if (*archive != "-") continue;
        if (!stdin_copy.empty()) {
            fprintf(stderr, "velmoth: usage: standard input ('-') can be read only once (see velmoth --help)\n");
            return kExitUsage;
        }
        if (!StdinToTempFile(&stdin_copy, &why)) return reporter.Fail(kExitFile, "-", why);
        reporter.ShowAs(stdin_copy, "-");
        *archive = stdin_copy;
    }

    velmoth_host::Module module;
    std::string module_path;
    ExitCode status = LoadModule(module_option, &module, &module_path, reporter);
    if (status != kExitOk) return status;
    if (info->parsed()) return RunInfo(module, module_path);
    if (check->parsed()) return RunCheck(module, reporter, check_files, quiet);
    if (list->parsed()) return RunList(module, reporter, list_options);
    if (test->parsed()) return RunTest(module, reporter, test_options);
#ifdef VELMOTH_HAVE_MOUNT
    if (mount->parsed()) return RunMount(module, reporter, mount_options);
#endif
    return RunExtract(module, reporter, extract_options);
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
    return velmoth_tool::Main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return velmoth_tool::Main(argc, argv); }
#endif
