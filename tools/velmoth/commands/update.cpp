// update: an archive rewritten with some entries' data replaced, some
// entries added and some removed, everything else kept as it was: its name
// bytes, its place in the directory, its data bytes, and the one copy that
// records sharing a position share. The archive is written in the layout
// pack writes (the data in directory order behind the header, an empty
// entry's byte of its own, the directory at the end), so an archive pack
// wrote comes back byte for byte when nothing was changed. It is written
// beside the old one and put in its place when complete (archive_replace.h).
#include <stdio.h>

#include <string.h>

#include <functional>
#include <map>
#include <memory>

#include "client/archive_watch.h"
#include "client/module_calls.h"
#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/extract_choice.h"
#include "commands/extract_plan.h"
#include "commands/file_args.h"
#include "commands/pack_files.h"
#include "commands/update_plan.h"
#include "host/listing.h"
#include "names/entry_names.h"
#include "names/name_args.h"
#include "output/archive_replace.h"
#include "output/file_io.h"
#include "output/std_streams.h"
#include "writer/archive_writer.h"

namespace velmoth_tool {

namespace {

struct UpdateOptions {
    std::string archive;
    FileArgs given;                    // FILEs, folders and lists, as given
    std::vector<std::string> deletes;  // names and patterns of entries to remove
    bool exact = false;                // --delete NAMEs with their letter case
    bool dry_run = false;
    bool images = false;         // added bitmaps and PNGs become image entries
    bool allow_overlap = false;  // keep entries whose data overlap others', each its own copy
    bool break_links = false;    // an archive with other hard links rewritten under this name alone
};

using velmoth::EntryInfo;
using velmoth_writer::ArchiveWriter;

// What a record's data are: equal keys, equal bytes (as extract's plan has it).
using DataKey = std::tuple<uint32_t, uint32_t, uint32_t>;
DataKey KeyOf(const EntryInfo& r) { return DataKey(r.position, r.stored_size, r.output_size); }

// One record of the new archive, in directory order.
struct NewRecord {
    size_t record = 0;   // index into the listing; additions: none
    std::string name;    // the name bytes
    bool added = false;  // from `input`, a file that names no entry
    PackInput input;     // added: the file as pack plans it
    int data = -1;       // index into `datas` of the bytes it holds
};

// The bytes records hold, each written once: a run of the old archive, or
// new bytes a file gave.
struct HeldBytes {
    bool old = true;
    uint64_t offset = 0;  // old: where they lie in the old archive
    uint64_t size = 0;
    std::vector<unsigned char> bytes;  // new
};

// The old archive read in large pieces: entries are mostly read in the
// order they lie, and one call per small entry would cost more than the
// copy.
class OldArchive {
public:
    bool Open(const std::string& path) { return file_.Open(path); }
    void Close() { file_.Close(); }
    // Why the last Open or Read failed.
    const FileError& error() const { return file_.error(); }

    // Hands the `size` bytes at `offset` to `use` in pieces; false when
    // they cannot all be read or `use` fails.
    template <typename Use>
    bool Read(uint64_t offset, uint64_t size, Use use) {
        while (size > 0) {
            if (offset < start_ || offset >= start_ + buffer_.size()) {
                buffer_.resize(kPiece);
                if (!file_.Seek(offset)) return false;
                buffer_.resize(file_.Read(buffer_.data(), kPiece));
                start_ = offset;
                if (buffer_.empty()) return false;
            }
            const uint64_t in_buffer = start_ + buffer_.size() - offset;
            const size_t n = static_cast<size_t>(size < in_buffer ? size : in_buffer);
            if (!use(buffer_.data() + (offset - start_), n)) return false;
            offset += n;
            size -= n;
        }
        return true;
    }

private:
    static constexpr size_t kPiece = 1 << 20;
    InputFile file_;
    std::vector<unsigned char> buffer_;
    uint64_t start_ = 0;
};

ExitCode Refusal(Reporter& reporter, const ReplaceProblem& problem) {
    return reporter.Fail(problem.kind != ReplaceProblem::kFile ? kExitExists : kExitFile, problem.file,
                         problem.reason);
}

// What the new archive holds: its records in directory order, and the
// bytes they hold, each to be written once.
struct Contents {
    std::vector<NewRecord> kept;
    std::vector<HeldBytes> datas;
    size_t replaced = 0, unchanged = 0, removed = 0;
};

// Reads the FILEs that replace entries, as pack would store them, and
// decides what each record of the new archive holds: bytes equal to the
// old ones replace nothing, so that records sharing them go on sharing
// one copy. A dry run says what it finds.
ExitCode CollectContents(Reporter& reporter, const UpdateOptions& options, const NameCharset& charset,
                         const std::vector<std::string>& files, const Listing& records,
                         const std::vector<bool>& removed, const UpdatePlan& plan,
                         std::vector<NewRecord>& added, OldArchive& old,
                         const std::function<ExitCode(const std::string&)>& old_unreadable,
                         Contents* contents) {
    std::vector<HeldBytes>& datas = contents->datas;
    std::vector<NewRecord>& kept = contents->kept;
    std::map<DataKey, int> old_data;  // records' old bytes -> index into datas
    std::map<std::pair<DataKey, std::vector<unsigned char>>, int> new_data;
    size_t &replaced = contents->replaced, &unchanged = contents->unchanged,
           &removed_count = contents->removed;
    for (size_t i = 0; i < records.size(); ++i) {
        const EntryInfo& record = records[i];
        if (removed[i]) {
            ++removed_count;
            if (options.dry_run)
                Print("remove '%s'\n", ShownName(charset, velmoth_host::EntryName(record)).c_str());
            continue;
        }
        NewRecord k;
        k.record = i;
        k.name = velmoth_host::EntryName(record);
        const DataKey key = KeyOf(record);
        if (plan.replaced_by[i] >= 0) {
            const std::string& file = files[static_cast<size_t>(plan.replaced_by[i])];
            PackInput input;
            std::string note;
            PackFailure failure;
            // An image entry stays one: its file must be a bitmap or PNG
            // that converts; an ordinary entry takes the file's bytes.
            const bool image = velmoth_host::IsImage(record);
            if (!PlanFileInput(file, k.name, image, &input, &note, &failure))
                return reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason);
            if (image && !input.image)
                return reporter.Fail(kExitRefused, file,
                                     "replaces an image entry but is no bitmap or PNG that converts" +
                                         (note.empty() ? std::string() : ": " + note));
            std::vector<unsigned char> bytes;
            ArchiveWriter memory([&bytes](const void* data, size_t n) {
                bytes.insert(bytes.end(), static_cast<const unsigned char*>(data),
                             static_cast<const unsigned char*>(data) + n);
                return true;
            });
            // Held in memory: no write fails.
            if (!WriteEntryData(input, memory, options.archive, std::string(), &failure))
                return reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason);
            size_t compared = 0;
            bool same = bytes.size() == record.stored_size;
            if (same && !old.Read(record.position, record.stored_size, [&](const unsigned char* p, size_t n) {
                    same = same && memcmp(p, bytes.data() + compared, n) == 0;
                    compared += n;
                    return true;
                }))
                return old_unreadable(old.error().Text());
            if (!same) {
                ++replaced;
                if (options.dry_run)
                    Print("replace '%s' from %s\n", ShownName(charset, k.name).c_str(), file.c_str());
                auto [it, fresh] =
                    new_data.emplace(std::make_pair(key, bytes), static_cast<int>(datas.size()));
                if (fresh) {
                    HeldBytes d;
                    d.old = false;
                    d.size = bytes.size();
                    d.bytes = std::move(bytes);
                    datas.push_back(std::move(d));
                }
                k.data = it->second;
                kept.push_back(std::move(k));
                continue;
            }
            ++unchanged;
        }
        // Refused records (overlaps) keep their own bytes, as --allow-overlap
        // lets extract write them; the others share by key.
        auto [it, fresh] = old_data.emplace(key, static_cast<int>(datas.size()));
        if (fresh) {
            HeldBytes d;
            d.offset = record.position;
            d.size = record.stored_size;
            datas.push_back(std::move(d));
        }
        k.data = it->second;
        kept.push_back(std::move(k));
    }
    for (NewRecord& add : added) {
        if (options.dry_run)
            Print("add '%s' from %s\n", ShownName(charset, add.name).c_str(), add.input.path.c_str());
        HeldBytes d;
        d.old = false;
        d.size = add.input.entry_size;
        add.data = static_cast<int>(datas.size());
        datas.push_back(std::move(d));
        kept.push_back(std::move(add));
    }
    return kExitOk;
}

// The short step that writes the plan: the records of `kept` with the
// bytes of `datas`, each written once, in a new file that then takes the
// old archive's place, provided that it is still the file read in `read`.
ExitCode WriteNewArchive(Reporter& reporter, const std::string& archive, ArchiveReplacement& rewrite,
                         OldArchive& old, std::vector<NewRecord>& kept, std::vector<HeldBytes>& datas,
                         const FileState& read,
                         const std::function<ExitCode(const std::string&)>& old_unreadable) {
    ReplaceProblem problem;
    if (!rewrite.Create(&problem)) return Refusal(reporter, problem);
    // Added streams are read now, once, with the new file made, as pack
    // reads them: an interrupt while one waits for its writer removes it.
    for (NewRecord& k : kept) {
        if (!k.added || !k.input.stream) continue;
        PackFailure failure;
        if (!ReadStreamInput(&k.input, &failure))
            return reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason);
        datas[k.data].size = k.input.entry_size;
    }
    // The layout's limits, as pack checks them: the data as written.
    std::vector<uint64_t> sizes;
    for (const HeldBytes& d : datas) sizes.push_back(d.size);
    const velmoth_writer::LayoutCheck check = velmoth_writer::CheckLayout(sizes);
    if (check.problem != velmoth_writer::LayoutCheck::kFits)
        return reporter.Fail(kExitRefused, archive,
                             check.problem == velmoth_writer::LayoutCheck::kDataReachesSeekLimit
                                 ? "the archive's data would reach 2 GiB, past what its offsets can address"
                                 : "too many entries: the directory would take the archive past 4 GiB");

    BufferedOut buffered(rewrite);
    ArchiveWriter out([&buffered](const void* data, size_t n) { return buffered.Write(data, n); });
    uint64_t data_size = 0;
    for (const HeldBytes& d : datas) data_size += ArchiveWriter::SpanOf(d.size);
    auto write_failed = [&] { return reporter.Fail(kExitFile, archive, rewrite.write_error()); };
    if (!out.WriteHeader(static_cast<uint32_t>(kept.size()), data_size)) return write_failed();
    std::vector<int64_t> written_at(datas.size(), -1);
    for (const NewRecord& k : kept) {
        const HeldBytes& d = datas[k.data];
        if (written_at[k.data] >= 0) {
            out.AddRecordAt(k.name, static_cast<uint64_t>(written_at[k.data]), d.size);
            continue;
        }
        written_at[k.data] = static_cast<int64_t>(out.offset());
        out.BeginEntry(k.name);
        PackFailure failure;
        if (k.added) {
            if (!WriteEntryData(k.input, out, archive, rewrite.write_error(), &failure))
                return reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason);
        } else if (d.old) {
            // A write that fails on the way is told as a read is, with its
            // own error.
            bool wrote = true;
            if (!old.Read(d.offset, d.size,
                          [&](const unsigned char* p, size_t n) { return wrote = out.WriteData(p, n); }))
                return old_unreadable(wrote ? old.error().Text() : rewrite.write_error());
        } else if (!out.WriteData(d.bytes.data(), d.bytes.size())) {
            return write_failed();
        }
        if (!out.EndEntry()) return write_failed();
    }
    if (!out.WriteDirectory() || !buffered.Flush()) return write_failed();
    old.Close();
    // What was read must still be the archive that is replaced: one
    // rewritten meanwhile would lose what was written to it.
    const size_t told = rewrite.notes().size();
    if (!rewrite.Commit(read, &problem)) return Refusal(reporter, problem);
    for (size_t i = told; i < rewrite.notes().size(); ++i) reporter.Report(archive, rewrite.notes()[i]);
    return kExitOk;
}

ExitCode RunUpdate(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                   const UpdateOptions& options) {
    if (options.archive == "-")
        return reporter.Fail(kExitUsage, options.archive,
                             "update rewrites its archive in place, which standard input cannot be: name the "
                             "archive's file");
    if (!options.given.given() && options.deletes.empty())
        return reporter.Fail(kExitUsage, options.archive,
                             "nothing to do: name FILEs or folders to replace or add entries, --files-from a "
                             "list of them, or --delete NAMEs");
    // Refused before it is read, as the run that takes it refuses it: a
    // FIFO's open would wait for a writer.
    const PathStatus archive_status = StatPath(options.archive);
    if (archive_status.exists && !archive_status.is_regular)
        return reporter.Fail(kExitFile, options.archive, kNotRegularText);
    // The files the FILEs, folders and lists stand for: each replaces the
    // entry it is named after, or is added.
    std::vector<std::string> files;
    std::string nothing;
    ExitCode status = ExpandFileArgs(reporter, options.given, charset, options.archive, &files, &nothing);
    if (status != kExitOk) return status;
    if (files.empty() && options.deletes.empty())
        return reporter.Fail(kExitUsage, options.archive, "nothing to do: " + nothing);

    // The listing is read, and the plan made, without taking the archive:
    // a run that changes nothing leaves it alone. One that changes
    // something takes it before it writes, and then makes sure that it
    // still is the file listed.
    Listing records;
    ArchiveWatch watch;
    if (Failure failure = ReadListing(module, options.archive, &records, &watch))
        return reporter.Fail(failure);

    FirstFailure failures;
    // The entries to remove, chosen as extract chooses its NAMEs.
    std::vector<bool> removed(records.size(), false);
    if (!options.deletes.empty()) {
        const ChosenEntries chosen =
            ChooseEntries(charset, EntryChoice{options.deletes, options.exact}, records);
        for (const std::string& why : chosen.unmatched)
            failures.Note(reporter.Fail(kExitNotFound, options.archive, why));
        for (size_t i : chosen.records) removed[i] = true;
    }

    const UpdatePlan plan = PlanUpdate(records, removed, files, charset, options.allow_overlap);
    for (const auto& [record, why] : plan.refused_entries)
        failures.Note(reporter.Fail(kExitEntryRefused, options.archive,
                                    "entry '" + ShownName(charset, velmoth_host::EntryName(records[record])) +
                                        "' cannot be kept: " + why));
    // The FILEs the plan adds, described as pack describes its inputs.
    std::vector<NewRecord> added;
    for (size_t f = 0; f < plan.files.size(); ++f) {
        const UpdateFile& planned = plan.files[f];
        const std::string& file = files[f];
        if (planned.kind == UpdateFile::kRefused) {
            failures.Note(reporter.Fail(planned.status, file, planned.reason));
            continue;
        }
        if (planned.kind != UpdateFile::kAdds) continue;
        NewRecord add;
        add.added = true;
        add.name = planned.name;
        std::string note;
        PackFailure failure;
        if (!PlanPackInput(file, add.name, options.images, &add.input, &note, &failure)) {
            failures.Note(reporter.Fail(ExitCodeOf(failure), failure.file, failure.reason));
            continue;
        }
        if (!note.empty()) reporter.Report(file, note);
        added.push_back(std::move(add));
    }
    if (failures.failed()) return failures.status();

    // The new data of each replaced entry, as pack would store the file;
    // bytes equal to the old ones replace nothing, so that records sharing
    // them go on sharing one copy.
    OldArchive old;
    if (!old.Open(options.archive)) return reporter.Fail(kExitFile, options.archive, old.error().Text());
    // A read that fails because the archive changed says so.
    auto old_unreadable = [&](const std::string& error) {
        const std::string why = "cannot read an entry's data: " + error;
        return reporter.Fail(kExitFile, options.archive, watch.Unchanged() ? why : kArchiveChangedText);
    };
    Contents contents;
    status = CollectContents(reporter, options, charset, files, records, removed, plan, added, old,
                             old_unreadable, &contents);
    if (status != kExitOk) return status;
    std::vector<NewRecord>& kept = contents.kept;
    std::vector<HeldBytes>& datas = contents.datas;
    const size_t replaced = contents.replaced, unchanged = contents.unchanged,
                 removed_count = contents.removed;
    const std::string summary = options.archive + ": " + std::to_string(replaced) + " replaced, " +
                                std::to_string(added.size()) + " added, " + std::to_string(removed_count) +
                                " removed, " + std::to_string(unchanged) + " unchanged";
    if (options.dry_run) {
        Print("%s (dry run: nothing written)\n", summary.c_str());
        return kExitOk;
    }
    if (replaced == 0 && added.empty() && removed_count == 0) {
        // What was compared must have been the archive listed.
        if (!watch.Unchanged()) return reporter.Fail(kExitFile, options.archive, kArchiveChangedText);
        Print("%s (nothing to change: the archive is left as it was)\n", summary.c_str());
        return kExitOk;
    }

    // The archive is taken for the run before it is written: another run
    // updating it meanwhile would lose this run's changes or its own. What
    // was read must be the archive taken: a run that replaced it between
    // the listing and now would lose its changes to this one.
    ArchiveReplacement rewrite;
    ReplaceProblem problem;
    if (!rewrite.Begin(options.archive, /*must_exist=*/true, options.break_links, &problem))
        return Refusal(reporter, problem);
    for (const std::string& note : rewrite.notes()) reporter.Report(options.archive, note);
    if (!watch.state().identity.Same(rewrite.taken()) || !watch.Unchanged())
        return reporter.Fail(kExitFile, options.archive, kArchiveChangedText);

    status =
        WriteNewArchive(reporter, options.archive, rewrite, old, kept, datas, watch.state(), old_unreadable);
    if (status != kExitOk) return status;
    Print("%s\n", summary.c_str());
    return kExitOk;
}

}  // namespace

Command AddUpdate(CLI::App& app) {
    Command command;
    const auto options = Register<UpdateOptions>(
        app, &command, "update", "replace, add and remove entries of an archive, keeping the rest");
    CLI::App* update = command.line;
    update->add_option("ARCHIVE", options->archive, "the archive to change")->required();
    AddFileArgs(update, &options->given,
                "files: one named as extract names an entry replaces its data; any other\n"
                "is added at the end, named by its base name as pack names it");
    // One NAME each: `--delete a.txt b.txt` removes a.txt and adds b.txt.
    AddRepeatedOption(update, "--delete", options->deletes,
                      "remove the entries NAME finds (a name or a pattern, as extract takes them);\n"
                      "repeatable",
                      "NAME");
    update->add_flag("--exact", options->exact, "match --delete NAMEs with their letter case");
    update->add_flag("-n,--dry-run", options->dry_run,
                     "print what would be replaced, added and removed, and change nothing");
    update->add_flag("--images", options->images,
                     "add bitmaps and PNGs as image entries, as pack --images does");
    update->add_flag("--break-links", options->break_links,
                     "rewrite an archive that has other hard links under this name alone (the\n"
                     "other names keep the old archive); refused by default");
    update->add_flag("--allow-overlap", options->allow_overlap,
                     "keep entries whose data overlap another entry's, each with its own copy\n"
                     "(refused by default, as extract refuses them)");
    update->footer(
        "A FILE's base name is matched against the names extract gives the entries (decoded,\n"
        "safe, numbered, .bmp or .png for images), so 'extract ARC -d DIR' and then\n"
        "'update ARC DIR' puts edited files back (a folder stands for its files, as in\n"
        "pack). An image entry is replaced from a bitmap or PNG and stays an image.\n"
        "Entries not replaced or removed keep their name bytes, place and data; records\n"
        "that shared a position share one copy. Both runs and dry runs end with a line of\n"
        "how many entries were replaced, added, removed and found unchanged. When\n"
        "nothing is replaced, added or removed, the archive is left as it was. Otherwise\n"
        "it is written beside the old one, synced, and put in its place when complete;\n"
        "an archive changed meanwhile is not replaced. An archive named through links\n"
        "is rewritten where they lead, the links kept; it keeps its permissions (and its\n"
        "owner, where this process may give it). With no FILE, list or --delete there\n"
        "is nothing to do (a usage error). One that another run is updating, one\n"
        "that is no regular file, and standard input ('-': the new archive would have\n"
        "nowhere to go) are refused.");
    command.writes_files = true;
    command.run = [options](const CommandContext& context) {
        return RunUpdate(*context.module, context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
