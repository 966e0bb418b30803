// test: every entry of each archive read through the module into memory
// and checked, as `unzip -t` checks; nothing is written.
#include <stdio.h>

#include <memory>

#include "commands/bitmap_input.h"
#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/extract_plan.h"
#include "names/entry_names.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

struct TestOptions {
    std::vector<std::string> archives;
    bool verbose = false;
    bool allow_overlap = false;  // read entries whose data overlap others'
};

// Good reads of an archive checked at once against its state (one look at
// the file for so many reads, each of which the module opens it for).
constexpr size_t kReadsPerCheck = 64;

// Reads the entry of `record` and checks a delivered bitmap; `deferred`, a
// good read is not checked against the archive's state (see RunTest).
ExitCode CheckEntry(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                    const velmoth::EntryInfo& record, const std::string& entry, ArchiveWatch* watch,
                    bool deferred) {
    EntryData fetched;
    if (Failure failure = FetchEntry(module, archive, record, entry, &fetched, watch,
                                     deferred ? ReadCheck::kBeforeTelling : ReadCheck::kEveryRead))
        return reporter.Fail(failure);
    std::string why;
    const char* fault =
        velmoth_host::IsImage(record) ? DeliveredBitmapFault(fetched.data(), fetched.size, &why) : nullptr;
    if (fault == nullptr) return kExitOk;
    if (deferred && !watch->Unchanged()) return reporter.Fail(kExitFile, archive, kArchiveChangedText);
    return reporter.Fail(kExitModule, archive, "entry '" + entry + "': the delivered bitmap " + fault);
}

ExitCode RunTest(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                 const TestOptions& options) {
    FirstFailure failures;
    for (const std::string& archive : options.archives) {
        const std::string shown_archive = Printable(reporter.Shown(archive));
        Listing records;
        ArchiveWatch watch;
        if (Failure failure = ReadListing(module, archive, &records, &watch)) {
            failures.Note(reporter.Fail(failure));
            continue;
        }
        ExitCode status = kExitOk;
        if (options.verbose) Print("%s:\n", shown_archive.c_str());
        // Extract's plan: what extract refuses is refused here with the
        // same reason and status, and data that extract links are read once.
        std::vector<size_t> every(records.size());
        for (size_t i = 0; i < every.size(); ++i) every[i] = i;
        const std::vector<PlannedOutput> plan = PlanReads(records, every, options.allow_overlap, &charset);
        size_t bad = 0;
        // A good read tells nothing without -v, so its check of the archive
        // can wait: such reads are checked kReadsPerCheck at a time, and
        // before anything more is told (a refusal, a failure, the summary).
        // With -v every read is checked before its line.
        size_t unchecked = 0;  // good reads since the last check
        const auto changed_since = [&] {
            const bool changed = unchecked > 0 && !watch.Unchanged();
            unchecked = 0;
            if (changed) failures.Note(reporter.Fail(kExitFile, archive, kArchiveChangedText));
            return changed;
        };
        for (const PlannedOutput& out : plan) {
            const velmoth::EntryInfo& record = records[out.record];
            const std::string entry = ShownName(charset, velmoth_host::EntryName(record));
            if (out.action == PlannedOutput::kRefused) {
                if (changed_since()) break;
                status = reporter.Fail(kExitEntryRefused, archive,
                                       "entry '" + entry + "' refused: " + out.refusal);
            } else if (out.action == PlannedOutput::kSameAs) {
                status = kExitOk;  // the bytes of the output it shares, checked there
            } else {
                const bool deferred = !options.verbose && unchecked + 1 < kReadsPerCheck;
                status = CheckEntry(module, reporter, archive, record, entry, &watch, deferred);
                // A failure was checked before it was told, and so were the
                // reads before it.
                unchecked = deferred && status == kExitOk ? unchecked + 1 : 0;
            }
            failures.Note(status);
            if (watch.changed()) break;
            bad += status != kExitOk;
            if (options.verbose) Print("  %-4s %s\n", status == kExitOk ? "ok" : "BAD", entry.c_str());
        }
        if (!watch.changed()) changed_since();
        if (watch.changed())
            Print("%s: stopped, the archive changed while it was read\n", shown_archive.c_str());
        else if (bad == 0)
            Print("%s: %zu %s, all good\n", shown_archive.c_str(), records.size(),
                  records.size() == 1 ? "entry" : "entries");
        else
            Print("%s: %zu of %zu %s bad\n", shown_archive.c_str(), bad, records.size(),
                  records.size() == 1 ? "entry" : "entries");
        if (!FlushStdout()) {  // see list.cpp
            failures.Note(kExitFile);
            break;
        }
    }
    return failures.status();
}

}  // namespace

Command AddTest(CLI::App& app) {
    Command command;
    const auto options = Register<TestOptions>(
        app, &command, "test",
        "read every entry of each archive through the module and check what it delivers");
    CLI::App* test = command.line;
    AddArchives(test, options->archives);
    test->add_flag("-v,--verbose", options->verbose, "one line per entry, not only the summary");
    test->add_flag("--allow-overlap", options->allow_overlap,
                   "read entries whose data overlap another entry's (refused by default, as extract does)");
    test->footer(
        "Each delivered block must have its listed size, and each image entry's must be\n"
        "a well-formed 24-bit bitmap file. Entries extract refuses (a position shared\n"
        "with other sizes, overlapping data) are refused with the same status. Nothing\n"
        "is written. Names are shown decoded with --charset, as list shows them.");
    command.archives = ArchivesIn(options, &options->archives);
    command.run = [options](const CommandContext& context) {
        return RunTest(*context.module, context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
