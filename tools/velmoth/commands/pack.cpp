// pack: files stored under their base names in a new archive.
#include <stdio.h>

#include <map>
#include <memory>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/file_args.h"
#include "names/entry_names.h"
#include "output/file_io.h"
#include "names/name_args.h"
#include "commands/pack_files.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

// `given` holds the arguments as typed; RunPack expands them into single files before it plans any
// entry.
struct PackOptions {
    std::string output;
    FileArgs given;  // FILEs, folders and lists, as given
    bool images = false;
    bool force = false;
    bool allow_case_clash = false;  // store names the module's case-blind lookup confuses
};

// Why the entry name `name` (bytes; `base` as text) of `file` cannot join
// the names taken so far, or an empty string. Equal bytes never can: a host
// reaches only the first. Names equal once the module folds them may with
// `allow_case_clash`, for hosts that look names up exactly.
std::string NameClash(std::map<std::string, std::string>& folded, std::map<std::string, std::string>& exact,
                      const std::string& name, const std::string& base, const std::string& file,
                      bool allow_case_clash) {
    const std::string shown = "entry name '" + ReadUtf8(base).Shown() + "' is already used by ";
    // Exact names come first because equal bytes also fold alike, and only the folded clash may be
    // allowed. For x/a.txt and y/a.txt the second is refused even with `allow_case_clash`; for
    // A.txt and a.txt this insertion succeeds both times and the folded one below finds the clash.
    auto [same, fresh] = exact.emplace(name, file);
    if (!fresh) return shown + same->second + ": a host can only ever reach the first of two equal names";
    auto [other, fresh_folded] = folded.emplace(FoldCase(name), file);
    if (fresh_folded || allow_case_clash) return std::string();
    // Folds the two names as text rather than as entry bytes. If they are equal that way, letter
    // case alone explains the clash; if not, as with 食.txt and 辛.txt in cp932, only the folding of
    // the bytes made them meet, and the message says so.
    const bool letters_only =
        FoldCase(ReadUtf8(base).Text("_")) == FoldCase(ReadUtf8(BaseName(other->second)).Text("_"));
    return shown + other->second + ": the module's lookup that ignores letter case " +
           (letters_only ? std::string("takes one for the other")
                         : std::string("also folds the second bytes of double-byte characters, "
                                       "and takes one for the other")) +
           ", so a host asking for one could be given the other (--allow-case-clash stores both, "
           "for hosts that look names up exactly)";
}

// Works in two stages: every file is named, planned and checked for clashes first, and the archive
// is written only if none failed.
ExitCode RunPack(Reporter& reporter, const NameCharset& charset, const PackOptions& options) {
    FirstFailure failures;
    // Shared by planning and writing, which both describe their failures as a PackFailure; the
    // exit code is derived from that failure.
    auto fail_pack = [&](const PackFailure& failure) {
        failures.Note(reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason));
    };

    // The parser does not require FILE, because --files-from can supply the names instead, so the
    // case of neither is caught here.
    if (!options.given.given())
        return reporter.Fail(kExitUsage, options.output,
                             "nothing to pack: name FILEs or folders, or --files-from a list of them");
    std::vector<std::string> files;
    std::string nothing;
    // The output path is passed along so that a folder holding the archive being written does not
    // contribute that archive as an entry.
    if (ExitCode status = ExpandFileArgs(reporter, options.given, charset, options.output, &files, &nothing);
        status != kExitOk)
        return status;
    // Arguments were given but stood for no file, such as an empty folder or an empty list;
    // `nothing` says which.
    if (files.empty()) return reporter.Fail(kExitUsage, options.output, "nothing to pack: " + nothing);

    std::vector<PackInput> inputs;
    inputs.reserve(files.size());
    std::map<std::string, std::string> taken;        // folded name -> file
    std::map<std::string, std::string> exact_names;  // name -> file
    size_t image_count = 0;
    for (const std::string& file : files) {
        PackInput input;
        PackFailure failure;
        std::string note;
        const std::string base = BaseName(file);
        std::string name, why;
        // A refused file does not end the loop: the remaining ones are still checked, so one run
        // tells of every file that has to change.
        if (!EntryNameBytes(charset, base, &name, &why)) {
            failures.Note(reporter.Fail(kExitRefused, file, why));
            continue;
        }
        // Planned before the name is claimed, so a file that fails here does not also make a later
        // file of the same name clash with it.
        if (!PlanPackInput(file, name, options.images, &input, &note, &failure)) {
            fail_pack(failure);
            continue;
        }
        // Lookups by name reach only the first of equal names. Ignoring
        // case, the module folds the bytes, second bytes of double-byte
        // characters included, so names that differ as text can clash too.
        const std::string why_not = NameClash(taken, exact_names, name, base, file, options.allow_case_clash);
        if (!why_not.empty()) {
            failures.Note(reporter.Fail(kExitRefused, file, why_not));
            continue;
        }
        // Held back until the file is accepted, so a file refused for its name gets the refusal
        // alone.
        if (!note.empty()) reporter.Report(file, note);
        image_count += input.image ? 1 : 0;
        inputs.push_back(input);
    }
    // Nothing has been written up to here: a single refused file means no archive, rather than one
    // that lacks an entry.
    if (failures.failed()) return failures.status();
    PackFailure failure;
    std::vector<std::string> notes;
    const bool written = WriteArchive(options.output, inputs, options.force, &failure, &notes);
    // Reported before `written` is looked at, so the notes are told even when writing failed.
    for (const std::string& note : notes) reporter.Report(options.output, note);
    if (!written) {
        fail_pack(failure);
        return failures.status();
    }
    // Three files of which one is stored as an image print "3 entries, 1 image" after the
    // archive's name.
    Print("%s: %zu %s, %zu %s\n", options.output.c_str(), inputs.size(),
          inputs.size() == 1 ? "entry" : "entries", image_count, image_count == 1 ? "image" : "images");
    return kExitOk;
}

}  // namespace

Command AddPack(CLI::App& app) {
    Command command;
    const auto options =
        Register<PackOptions>(app, &command, "pack", "write an archive of FILEs, named by their base names");
    CLI::App* pack = command.line;
    // Being required, a missing output is refused by the parser, and RunPack can rely on the
    // option having been given.
    pack->add_option("-o,--output", options->output, "the archive to write")
        ->type_name("ARCHIVE")
        ->required();
    AddFileArgs(pack, &options->given, "files to store");
    pack->add_flag("--images", options->images,
                   "store uncompressed 24-bit bitmaps (bottom-up or top-down) and PNGs as image\n"
                   "entries; a PNG that would lose something (translucent pixels, 16-bit samples\n"
                   "that do not reduce exactly) is refused");
    pack->add_flag("-f,--force", options->force, "overwrite an existing archive");
    pack->add_flag("--allow-case-clash", options->allow_case_clash,
                   "store names that the module's lookup ignoring letter case takes for one\n"
                   "another (A.txt and a.txt; in cp932 also 食.txt and 辛.txt), for hosts\n"
                   "that look names up exactly");
    pack->footer(
        "Entry names are the files' names written in --charset, at most 15 bytes, and\n"
        "must be plain file names. A folder stands for its regular files and links to\n"
        "them, dot files too, in the byte order of their entry names; subfolders and\n"
        "the tool's *.velmoth-partial-* files are skipped, with a note. The archive is\n"
        "written under a temporary name and renamed when complete.");
    command.writes_files = true;
    // Goes together with RunPack taking no module; a step that needed one would have to change
    // this as well.
    command.uses_module = false;  // it writes the format itself
    command.run = [options](const CommandContext& context) {
        return RunPack(context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
