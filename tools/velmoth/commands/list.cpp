// list: the archive's records in directory order, as a table or as JSON.
#include <stdio.h>

#include <memory>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "names/entry_names.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "names/name_text.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

// Fields that AddList binds to the command line; RunList reads them and changes none.
struct ListOptions {
    std::vector<std::string> archives;
    bool json = false;
};

// One archive's object on one line (JSON Lines: one line per archive),
// printed record by record as the listing is read.
class JsonPrinter : public ListingVisitor {
public:
    // The archive name is copied, but the charset is kept as a reference and must outlive the
    // printer.
    JsonPrinter(const NameCharset& charset, const std::string& archive)
        : charset_(charset), archive_(archive) {}
    // The brackets opened here are closed by End, so the line is valid JSON only once Begin, the
    // Record calls and End have run in that order.
    void Begin() override { Print("{\"archive\": %s, \"entries\": [", JsonString(archive_).c_str()); }
    // The name is given twice because decoding can lose information: bytes the charset cannot
    // decode become the replacement character in "name", while "name_bytes" keeps every byte as
    // hex.
    void Record(const velmoth::EntryInfo& r) override {
        const std::string name = velmoth_host::EntryName(r);
        Print(
            "%s{\"name\": %s, \"name_bytes\": \"%s\", \"position\": %u, \"stored_size\": %u, "
            "\"output_size\": %u, \"image\": %s}",
            first_ ? "" : ", ", JsonString(charset_.Decode(name).Text(kReplacementCharacter)).c_str(),
            HexBytes(name).c_str(), r.position, r.stored_size, r.output_size,
            velmoth_host::IsImage(r) ? "true" : "false");
        // The separator goes before each record rather than after it, since a record cannot know
        // whether another follows. Two records print as {...}, {...} and an empty archive as [].
        first_ = false;
    }
    void End() override { Print("]}\n"); }

private:
    const NameCharset& charset_;
    const std::string archive_;
    bool first_ = true;
};

// The table, headed by the archive's name when `heading` is not empty.
class TablePrinter : public ListingVisitor {
public:
    TablePrinter(const NameCharset& charset, const std::string& heading)
        : charset_(charset), heading_(heading) {}
    // Printing the heading here, not in RunList, ties it to the start of the listing: it appears
    // together with the column titles or not at all.
    void Begin() override {
        if (!heading_.empty()) Print("%s", heading_.c_str());
        Print("%10s %10s %10s  %-5s  %s\n", "position", "stored", "output", "type", "name");
    }
    // The widths repeat those of the title line in Begin and must change with them. Ten columns
    // hold the largest 32-bit value, 4294967295, and the name comes last because its length
    // varies.
    void Record(const velmoth::EntryInfo& r) override {
        Print("%10u %10u %10u  %-5s  %s\n", r.position, r.stored_size, r.output_size,
              velmoth_host::IsImage(r) ? "image" : "file",
              ShownName(charset_, velmoth_host::EntryName(r)).c_str());
    }

private:
    const NameCharset& charset_;
    const std::string heading_;
};

// Lists the archives in the order given. One that fails is reported and the loop goes on to the
// next, so the status can be a failure although other listings were printed.
ExitCode RunList(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                 const ListOptions& options) {
    FirstFailure failures;
    const bool headed = options.archives.size() > 1 && !options.json;
    bool first = true;
    for (const std::string& archive : options.archives) {
        Failure failure;
        if (options.json) {
            JsonPrinter json(charset, reporter.Shown(archive));
            failure = ForEachListedRecord(module, archive, json);
        } else {
            // The blank line separates a table from the one before it, so the first heading goes
            // without. With archives A and B both listed, the headings are "A:\n" and "\nB:\n".
            const std::string heading =
                headed ? (first ? "" : "\n") + Printable(reporter.Shown(archive)) + ":\n" : std::string();
            TablePrinter table(charset, heading);
            failure = ForEachListedRecord(module, archive, table);
        }
        if (failure) failures.Note(reporter.Fail(failure));
        // Each archive's listing must reach its destination; once stdout
        // fails, nothing more can (the message is the tool's at its end).
        if (!FlushStdout()) {
            failures.Note(kExitFile);
            break;
        }
        // Tested after the flush, so that whatever a failed listing printed is sent out too.
        // `first` stays true until a listing succeeds.
        if (failure) continue;
        first = false;
    }
    return failures.status();
}

}  // namespace

Command AddList(CLI::App& app) {
    Command command;
    const auto options =
        Register<ListOptions>(app, &command, "list",
                              "list the entries of an archive in directory order: position, stored size,\n"
                              "size delivered, type (image entries are delivered as bitmap files), name");
    CLI::App* list = command.line;
    AddArchives(list, options->archives);
    list->add_flag("--json", options->json,
                   "machine-readable output: one JSON object per archive, each on one line");
    list->footer(
        "Names are decoded with --charset NAME (a global option, see velmoth --help);\n"
        "bytes not valid in it are shown as \\xHH (in JSON as U+FFFD, with the raw bytes\n"
        "in name_bytes as hex). With several archives, each table is headed by the\n"
        "archive's name.");
    command.archives = ArchivesIn(options, &options->archives);
    // The parser fills the fields behind `options` later, so they are read when the command runs,
    // not when it is registered.
    command.run = [options](const CommandContext& context) {
        return RunList(*context.module, context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
