// extract: the chosen entries written as files under the output folder.
#include <errno.h>
#include <string.h>

#include <memory>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "names/entry_names.h"
#include "commands/extract_choice.h"
#include "commands/extract_plan.h"
#include "output/file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "output/partial_file.h"
#include "images/png_image.h"
#include "output/written_files.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// Whether `path` may receive an output: never the archive being read
// (whatever the name that reaches it), never a folder, and an existing file
// or link only with `force`, which replaces it and never writes through it.
// `name_free`: what NameIsFree(path) said, asked once by the caller (each
// lookup costs a scan of the folder under Wine).
ExitCode CheckTarget(Reporter& reporter, const std::string& path, const FileIdentity& archive, bool force,
                     bool name_free) {
    if (name_free) return kExitOk;
    if (IdentityOf(path).Same(archive))
        return reporter.Fail(kExitExists, path, "is the archive being read; it is never overwritten");
    PathStatus status = StatPath(path);
    if (status.is_directory) return reporter.Fail(kExitExists, path, "exists as a directory");
    if ((status.exists || IsLink(path)) && !force)
        return reporter.Fail(kExitExists, path, "exists (use --force to overwrite)");
    return kExitOk;
}

// Fills `file` with a copy of the file at `from`.
ExitCode CopyInto(Reporter& reporter, const std::string& from, const std::string& path, PartialFile& file) {
    InputFile in;
    if (!in.Open(from)) return reporter.Fail(kExitFile, from, ErrnoText());
    std::vector<unsigned char> buffer(1 << 16);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
        if (!file.Write(buffer.data(), n)) return reporter.Fail(kExitFile, path, ErrnoText());
    return kExitOk;
}

// Fetches the entry of `record` into `file`, images converted as `images`
// asks; failures are told through `reporter`.
ExitCode FetchInto(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                   const EntryInfo& record, const std::string& entry, ImageFiles images,
                   const std::string& path, PartialFile& file, ArchiveWatch* watch) {
    return FetchEntry(
        module, reporter, archive, record, entry,
        [&](const unsigned char* data, size_t size) {
            std::vector<unsigned char> png;
            if (WrittenAsPng(record, images)) {
                std::string why;
                if (!DeliveredBitmapToPng(data, size, &png, &why))
                    return reporter.Fail(kExitModule, archive, "entry '" + entry + "': " + why);
                data = png.data();
                size = png.size();
            }
            return file.Write(data, size) ? kExitOk : reporter.Fail(kExitFile, path, ErrnoText());
        },
        watch);
}

// The common case asks the folder about the output's name once, in the
// link that names the file: an output with no notes, nothing to replace,
// and a file that can be made unnamed (a link never replaces). True when
// the file has its name. On false nothing has been told and nothing is
// left: the output is to be made the careful way, which looks at the name
// first, so that whatever was in the way is told as it always is.
bool WriteAtOnce(velmoth_host::Module& module, const ExtractOptions& options, const EntryInfo& record,
                 const std::string& entry, ImageFiles images, const std::string& path, ArchiveWatch* watch) {
    PartialFile file;
    if (!file.CreateUnnamed(path)) return false;
    Reporter quiet{Reporter::Quiet{}};
    if (FetchInto(module, quiet, options.archive, record, entry, images, path, file, watch) != kExitOk)
        return false;
    std::string why;
    bool exists = false;
    return file.Commit(false, &why, &exists);
}

}  // namespace

ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options) {
    Listing records;
    ArchiveWatch watch;
    ExitCode status = ReadListing(module, options.archive, reporter, &records, &watch);
    if (status != kExitOk) return status;

    FirstFailure failures;
    std::vector<size_t> chosen;
    status = ChooseEntries(module, reporter, options, records, &chosen, &failures);
    if (status != kExitOk) return status;
    std::string why;
    if (options.to_stdout) {
        status = ExtractToStdout(module, reporter, options, records, chosen, &watch);
        return failures.failed() ? failures.status() : status;
    }
    if (!chosen.empty() && !MakeDirectories(options.dir, &why))
        return reporter.Fail(kExitFile, options.dir, why);

    const FileIdentity archive = IdentityOf(options.archive);
    NameAllocator names;
    const ImageFiles images = options.png ? ImageFiles::kPng : ImageFiles::kBitmap;
    const std::vector<PlannedOutput> plan =
        PlanOutputs(records, chosen, options.allow_overlap, options.charset, &names, images);
    std::vector<bool> written(plan.size(), false);
    std::vector<std::string> written_as(plan.size());  // the file name each output got
    WrittenFiles ours;
    reporter.BeginProgress(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedOutput& out = plan[i];
        const EntryInfo& record = records[out.record];
        const std::string entry = ShownName(*options.charset, velmoth_host::EntryName(record));
        reporter.ShowProgress(i + 1, entry);
        auto report_notes = [&] {
            for (const std::string& note : out.notes) reporter.Report(options.archive, note);
        };
        if (out.action == PlannedOutput::kRefused) {
            failures.Note(reporter.Fail(kExitEntryRefused, options.archive,
                                        "entry '" + entry + "' not written: " + out.refusal));
            continue;
        }
        std::string file_name = out.file_name;
        std::string path = JoinPath(options.dir, file_name);
        if (out.action == PlannedOutput::kWrite && out.notes.empty() && !options.force &&
            WriteAtOnce(module, options, record, entry, images, path, &watch)) {
            written[i] = true;
            written_as[i] = file_name;
            ours.Add(path);
            continue;
        }
        // A name the file system takes for a file this run has written
        // (whatever the tool's folding said) never replaces it, --force or
        // not: the output takes the next free number instead.
        std::string moved_note;
        bool name_free = NameIsFree(path);
        for (std::string holder; !name_free && !(holder = ours.Holding(path)).empty();
             name_free = NameIsFree(path)) {
            const std::string wanted = file_name;
            file_name = names.TakeNumbered(RecordFileName(*options.charset, record, images).name);
            path = JoinPath(options.dir, file_name);
            moved_note = "entry '" + entry + "' written as '" + Printable(file_name) +
                         "': the file system takes '" + Printable(wanted) + "' for '" +
                         Printable(BaseName(holder)) + "', written before";
        }
        if (!moved_note.empty()) reporter.Report(options.archive, moved_note);
        status = CheckTarget(reporter, path, archive, options.force, name_free);
        if (status != kExitOk) {
            report_notes();
            failures.Note(status);
            continue;
        }
        // The output's name is taken first: notes then tell of a file that
        // is being written, and a folder that refuses it costs no fetch.
        PartialFile file;
        const bool same = out.action == PlannedOutput::kSameAs && written[out.same_as];
        const std::string first_path = same ? JoinPath(options.dir, written_as[out.same_as]) : "";
        const bool linked = same && file.CreateAsLink(path, first_path);
        if (same && !linked && !options.allow_overlap) {
            const std::string why = "no link to it can be made here (" + ErrnoText() + ")";
            report_notes();
            failures.Note(reporter.Fail(kExitEntryRefused, options.archive,
                                        "entry '" + entry + "' not written: " +
                                            RepeatRefusal(*options.charset, records, plan, out, why)));
            continue;
        }
        if (!linked && !file.Create(path)) {
            report_notes();
            failures.Note(reporter.Fail(kExitFile, path, ErrnoText()));
            continue;
        }
        report_notes();
        if (!linked) {
            status = same ? CopyInto(reporter, first_path, path, file)
                          : FetchInto(module, reporter, options.archive, record, entry, images, path, file, &watch);
            if (status != kExitOk) {
                failures.Note(status);
                if (watch.changed()) break;  // what is complete stays; nothing more is read
                continue;
            }
        }
        std::string why;
        bool exists = false;
        if (!file.Commit(options.force, &why, &exists)) {
            failures.Note(reporter.Fail(exists ? kExitExists : kExitFile, path, why));
            continue;
        }
        written[i] = true;
        written_as[i] = file_name;
        ours.Add(path);
    }
    reporter.EndProgress();
    return failures.status();
}

Command AddExtract(CLI::App& app) {
    auto options = std::make_shared<ExtractOptions>();
    Command command;
    CLI::App* extract = command.line =
        app.add_subcommand("extract", "write entries of an archive as files under DIR");
    extract->add_option("FILE", options->archive, "the archive ('-': read from standard input)")->required();
    extract->add_option("NAME", options->names,
                        "entries to extract, by name or by pattern ('*' any characters, '?' one;\n"
                        "\\*, \\? and \\\\ a literal *, ? and \\), as list shows them, ignoring letter\n"
                        "case; none: every entry, in directory order");
    CLI::Option* dir_option =
        extract->add_option("-d,-C,--dir", options->dir, "output folder, created when missing")
            ->capture_default_str();
    extract
        ->add_flag("-O,--stdout", options->to_stdout,
                   "write the entries' bytes to standard output, one after another, in\n"
                   "directory order; messages stay on stderr")
        ->excludes(dir_option);
    extract
        ->add_flag("--png", options->png,
                   "write image entries as PNG files of the same pixels, with .png appended\n"
                   "to names that lack it (images without pixels stay bitmaps)")
        ->excludes("--stdout");
    extract->add_flag("--exact", options->exact, "match NAMEs with their letter case");
    extract->add_flag("-f,--force", options->force, "overwrite existing files");
    extract->add_flag("--allow-overlap", options->allow_overlap,
                      "write entries whose data overlap another entry's, and copies of data\n"
                      "already written where no link can be made (refused by default)");
    extract->footer(
        "Image entries are written as bitmap files, with .bmp appended to names that lack it.\n"
        "Names that are not plain file names (absolute, drive letters, '..', separators,\n"
        "colons, control characters, a trailing dot or space, device names such as NUL or\n"
        "COM1, empty) are written under a derived safe name. Names that are equal ignoring\n"
        "letter case are numbered before the extension: README.txt, Readme~2.TXT, NAME~3.\n"
        "Records sharing a position and sizes have the same data and are written as hard\n"
        "links of one file (refused where no link can be made); a record sharing a\n"
        "position with one of other sizes cannot be delivered and is not written. Entries\n"
        "whose data overlap another's are refused unless --allow-overlap is given. Each\n"
        "file gets its name only when complete: natively it is made unnamed in DIR and\n"
        "linked to NAME; on Windows it is written in the run's own folder\n"
        "DIR\\.velmoth-partial-PID, removed at the end, and renamed to NAME; where neither\n"
        "can be done, it is written as NAME.velmoth-partial-PID and renamed. Nothing is\n"
        "written outside DIR, and never over the archive being read. Names are decoded\n"
        "with --charset, bytes not valid in it written as '_'; a NAME or pattern that\n"
        "finds no entry is an error.");
    command.writes_files = true;
    command.archives = [options] { return std::vector<std::string*>{&options->archive}; };
    command.run = [options](const CommandContext& context) {
        options->charset = &context.charset;
        return RunExtract(*context.module, context.reporter, *options);
    };
    return command;
}

}  // namespace velmoth_tool
