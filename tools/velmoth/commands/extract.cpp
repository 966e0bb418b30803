// extract: the chosen entries written as files under the output folder.
#include <errno.h>
#include <string.h>

#include "commands/commands.h"
#include "names/entry_names.h"
#include "commands/extract_choice.h"
#include "commands/extract_plan.h"
#include "output/file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "output/partial_file.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// Whether `path` may receive an output: never the archive being read
// (whatever the name that reaches it), never a folder, and an existing file
// or link only with `force`, which replaces it and never writes through it.
ExitCode CheckTarget(Reporter& reporter, const std::string& path, const FileIdentity& archive, bool force) {
    if (NameIsFree(path)) return kExitOk;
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

}  // namespace

ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options) {
    std::vector<EntryInfo> records;
    ExitCode status = ReadListing(module, options.archive, reporter, &records);
    if (status != kExitOk) return status;

    FirstFailure failures;
    std::vector<size_t> chosen;
    status = ChooseEntries(module, reporter, options, records, &chosen, &failures);
    if (status != kExitOk) return status;
    std::string why;
    if (options.to_stdout) {
        status = ExtractToStdout(module, reporter, options, records, chosen);
        return failures.failed() ? failures.status() : status;
    }
    if (!chosen.empty() && !MakeDirectories(options.dir, &why))
        return reporter.Fail(kExitFile, options.dir, why);

    const FileIdentity archive = IdentityOf(options.archive);
    const std::vector<PlannedOutput> plan = PlanOutputs(records, chosen, options.allow_overlap, options.charset);
    std::vector<bool> written(plan.size(), false);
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
        const std::string path = JoinPath(options.dir, out.file_name);
        status = CheckTarget(reporter, path, archive, options.force);
        if (status != kExitOk) {
            report_notes();
            failures.Note(status);
            continue;
        }
        // The output's name is taken first: notes then tell of a file that
        // is being written, and a folder that refuses it costs no fetch.
        PartialFile file;
        const bool same = out.action == PlannedOutput::kSameAs && written[out.same_as];
        const std::string first_path = same ? JoinPath(options.dir, plan[out.same_as].file_name) : "";
        const bool linked = same && file.CreateAsLink(path, first_path);
        if (!linked && !file.Create(path)) {
            report_notes();
            failures.Note(reporter.Fail(kExitFile, path, ErrnoText()));
            continue;
        }
        report_notes();
        if (!linked) {
            status = same ? CopyInto(reporter, first_path, path, file)
                          : FetchEntry(module, reporter, options.archive, record, entry,
                                       [&](const unsigned char* data, size_t size) {
                                           return file.Write(data, size) ? kExitOk
                                                                         : reporter.Fail(kExitFile, path, ErrnoText());
                                       });
            if (status != kExitOk) {
                failures.Note(status);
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
    }
    reporter.EndProgress();
    return failures.status();
}

}  // namespace velmoth_tool
