// extract: the chosen entries written as files under the output folder.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/extract.h"
#include "names/entry_names.h"
#include "commands/extract_choice.h"
#include "commands/extract_plan.h"
#include "commands/usable_cores.h"
#include "output/file_io.h"
#include "output/interrupt_cleanup.h"
#include "output/ordered_window.h"
#include "host/block.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "output/partial_file.h"
#include "output/test_switches.h"
#include "images/png_image.h"
#include "output/written_files.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

constexpr size_t kFewOutputs = 256;  // fewer are extracted on one thread
// The main thread and two that make outputs ahead: more makers only queue
// at the module's lock (its calls are taken one at a time), each waiter
// put to sleep and woken, which costs CPU that wall time does not repay.
constexpr size_t kMostThreads = 3;

// Whether the file `name` of the output folder `dir` may receive an
// output: never the archive being read (whatever the name that reaches
// it), never a folder, and an existing file or link only with `force`,
// which replaces it and never writes through it. `name_free`: what
// dir.NameIsFree(name) said, asked once by the caller (each lookup costs a
// scan of the folder under Wine).
ExitCode CheckTarget(Reporter& reporter, const OutputFolder& dir, const std::string& name,
                     const FileIdentity& archive, bool force, bool name_free) {
    if (name_free) return kExitOk;
    const std::string path = dir.Shown(name);
    if (dir.IdentityOf(name).Same(archive))
        return reporter.Fail(kExitExists, path, "is the archive being read; it is never overwritten");
    PathStatus status = dir.Stat(name);
    if (status.is_directory) return reporter.Fail(kExitExists, path, "exists as a directory");
    if ((status.exists || dir.IsLink(name)) && !force)
        return reporter.Fail(kExitExists, path, "exists (use --force to overwrite)");
    return kExitOk;
}

// What tells a write that failed; the file's error() says why.
using WriteFailed = std::function<ExitCode()>;

// Fills `file` with a copy of the file `from` of `dir`.
ExitCode CopyInto(Reporter& reporter, const OutputFolder& dir, const std::string& from, PartialFile& file,
                  const WriteFailed& write_failed) {
    InputFile in;
    if (!in.Open(dir, from)) return reporter.Fail(kExitFile, dir.Shown(from), in.error().Text());
    std::vector<unsigned char> buffer(1 << 16);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
        if (!file.Write(buffer.data(), n)) return write_failed();
    // A read that failed ends the copy short: it is not given its name.
    if (in.error()) return reporter.Fail(kExitFile, dir.Shown(from), in.error().Text());
    return kExitOk;
}

// Fetches the entry of `record` into `file`, images converted as `images`
// asks; failures are told through `reporter`, a write's by `write_failed`.
ExitCode FetchInto(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                   const EntryInfo& record, const std::string& entry, ImageFiles images,
                   const WriteFailed& write_failed, PartialFile& file, ArchiveWatch* watch) {
    EntryData fetched;
    if (Failure failure = FetchEntry(module, archive, record, entry, &fetched, watch))
        return reporter.Fail(failure);
    const unsigned char* data = fetched.data();
    size_t size = fetched.size;
    std::vector<unsigned char> png;
    if (WrittenAsPng(record, images)) {
        std::string why;
        if (!DeliveredBitmapToPng(data, size, &png, &why))
            return reporter.Fail(kExitModule, archive, "entry '" + entry + "': " + why);
        data = png.data();
        size = png.size();
    }
    return file.Write(data, size) ? kExitOk : write_failed();
}

// Entries larger than this are fetched only in their turn: an output made
// ahead holds its entry's block while it is written, one for each thread.
constexpr uint64_t kAheadBytes = 1 << 20;
// How far ahead of the entry in turn outputs are made: one open file each.
constexpr size_t kWindowWidth = 64;

// An output made unnamed, its bytes written, waiting for its name.
struct UnnamedOutput {
    PartialFile file;
    bool tried = false;     // made, or tried, before its turn
    bool written = false;   // made, fetched and written
    uint64_t tellings = 0;  // Extraction::tellings_ before its data were fetched

    void Clear() {
        file.Discard();
        tried = written = false;
    }
};

// Extracts the planned outputs in entry order, on several threads where
// that pays. Other threads only make outputs ahead: each takes the next
// entry of a window of kWindowWidth, makes its file unnamed, fetches its
// data and writes it, telling nothing. The main thread alone takes the
// entries in order: it checks each name, links the file to it, tells what
// there is to tell and does whatever needs a temporary name or a message
// (shared data, refused entries, files the folder cannot make unnamed, an
// attempt ahead that failed), so that names, numbering, messages and
// statuses are one thread's, and it alone takes interrupts. While the entry
// in turn is still being made, it makes the next one itself; it waits only
// when every entry of the window is under way. The module's calls take its
// own lock.
class Extraction {
public:
    Extraction(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
               const ExtractOptions& options, const OutputFolder& dir, const Listing& records,
               ArchiveWatch& watch, FirstFailure& failures)
        : module_(module),
          reporter_(reporter),
          charset_(charset),
          options_(options),
          dir_(dir),
          records_(records),
          watch_(watch),
          failures_(failures),
          images_(options.png ? ImageFiles::kPng : ImageFiles::kBitmap),
          ours_(dir) {}

    void Run(const std::vector<size_t>& chosen, size_t threads);

private:
    // Outputs made without looking at their name first: the link that
    // names the file fails when the name is taken, and the output is then
    // written after the checks of its name, which tell whatever is in the
    // way.
    bool LinkedWithoutNameCheck(const PlannedOutput& out) const {
        return out.action == PlannedOutput::kWrite && out.notes.empty() && !options_.force;
    }
    std::string EntryOf(size_t i) const {
        return ShownName(charset_, velmoth_host::EntryName(records_[plan_[i].record]));
    }
    UnnamedOutput& SlotOf(size_t i) { return slots_[window_->SlotOf(i)]; }
    void MakeBeforeTurn(size_t i, Reporter& quiet);
    void MakeUnnamed(size_t i, Reporter& quiet, UnnamedOutput& made);
    bool LinkUnnamed(size_t i, UnnamedOutput& made);
    bool WriteAfterNameChecks(size_t i, const std::string& entry);
    ExitCode FileFailed(size_t i, const std::string& path, const FileError& error);
    void MakeOutputs();
    void NameInTurn();

    velmoth_host::Module& module_;
    Reporter& reporter_;
    const NameCharset& charset_;
    const ExtractOptions& options_;
    const OutputFolder& dir_;  // held from the start: every file is made in it
    const Listing& records_;
    ArchiveWatch& watch_;
    FirstFailure& failures_;
    const ImageFiles images_;
    NameAllocator names_;
    FileIdentity archive_;
    std::vector<PlannedOutput> plan_;
    // The rest is the main thread's, but for the window and what it holds.
    std::vector<bool> written_;
    std::vector<std::string> written_as_;  // the file name each output got
    bool no_space_ = false;                // a full disk or quota stopped the run
    WrittenFiles ours_;
    std::unique_ptr<OrderedWindow> window_;
    std::unique_ptr<UnnamedOutput[]> slots_;  // by the window's slot
    std::atomic<bool> unnamed_made_{true};    // false once the folder makes no unnamed files
    // Grows after each step of the main thread that may have told
    // something: data fetched before it may come from an archive changed
    // by someone who saw the message.
    std::atomic<uint64_t> tellings_{0};
};

// Creates the output unnamed, fetches its data and writes it, telling
// nothing: what fails is done again after the name checks, in its turn.
// (Names are shown in turn only: the charset's converter serves one thread.)
void Extraction::MakeUnnamed(size_t i, Reporter& quiet, UnnamedOutput& made) {
    made.tried = true;
    if (!made.file.CreateUnnamed(dir_, plan_[i].file_name)) {
        if (made.file.error().Unsupported()) unnamed_made_.store(false, std::memory_order_relaxed);
        return;
    }
    made.tellings = tellings_.load(std::memory_order_acquire);
    const WriteFailed failed = [] { return kExitFile; };  // told in its turn, if at all
    made.written = FetchInto(module_, quiet, options_.archive, records_[plan_[i].record], std::string(),
                             images_, failed, made.file, &watch_) == kExitOk;
    if (!made.written) made.file.Discard();
}

// Output `i`, claimed in the window: made now where it may be made ahead
// of its turn (those larger than kAheadBytes wait for it).
void Extraction::MakeBeforeTurn(size_t i, Reporter& quiet) {
    const PlannedOutput& out = plan_[i];
    if (LinkedWithoutNameCheck(out) && records_[out.record].output_size <= kAheadBytes &&
        unnamed_made_.load(std::memory_order_relaxed))
        MakeUnnamed(i, quiet, SlotOf(i));
}

// In its turn: links the output made unnamed to its name. False when it
// has not been named (nothing is then told or left).
bool Extraction::LinkUnnamed(size_t i, UnnamedOutput& made) {
    // Where something was told since the data were fetched (a message, a
    // progress line), someone may have changed the archive on seeing it,
    // before one thread would have fetched: it is checked again then.
    const bool told_since =
        made.tellings != tellings_.load(std::memory_order_relaxed) || reporter_.progress_on();
    if (told_since && !watch_.Unchanged()) return false;
    if (!made.file.Commit(false)) return false;
    const std::string& file_name = plan_[i].file_name;
    written_[i] = true;
    written_as_[i] = file_name;
    ours_.Add(file_name);
    return true;
}

// Tells that output `i` could not be written to `path`, `error` saying why.
// A disk or quota that is full stops the run, in one line for all that is
// left: what was fetched ahead is dropped, and every complete file stays.
ExitCode Extraction::FileFailed(size_t i, const std::string& path, const FileError& error) {
    if (!error.NoSpace()) return reporter_.Fail(kExitFile, path, error.Text());
    no_space_ = true;
    const size_t left = plan_.size() - i;
    return reporter_.Fail(kExitFile, path,
                          error.Text() + "; stopped: " + std::to_string(left) + " of " +
                              std::to_string(plan_.size()) + (plan_.size() == 1 ? " entry" : " entries") +
                              " not written (this one and those after it)");
}

// In its turn, on the main thread: the output made looking at its name
// first. False when nothing more is read.
bool Extraction::WriteAfterNameChecks(size_t i, const std::string& entry) {
    const PlannedOutput& out = plan_[i];
    const EntryInfo& record = records_[out.record];
    Reporter& reporter = reporter_;
    auto report_notes = [&] {
        for (const std::string& note : out.notes) reporter.Report(options_.archive, note);
    };
    if (out.action == PlannedOutput::kRefused) {
        failures_.Note(reporter.Fail(kExitEntryRefused, options_.archive,
                                     "entry '" + entry + "' not written: " + out.refusal));
        return true;
    }
    std::string file_name = out.file_name;
    std::string path = dir_.Shown(file_name);
    // A name the file system takes for a file this run has written
    // (whatever the tool's folding said) never replaces it, --force or
    // not: the output takes the next free number instead.
    std::string moved_note;
    bool name_free = dir_.NameIsFree(file_name);
    for (std::string holder; !name_free && !(holder = ours_.Holding(file_name)).empty();
         name_free = dir_.NameIsFree(file_name)) {
        const std::string wanted = file_name;
        file_name = names_.TakeNumbered(RecordFileName(charset_, record, images_).name);
        path = dir_.Shown(file_name);
        moved_note = "entry '" + entry + "' written as '" + Printable(file_name) +
                     "': the file system takes '" + Printable(wanted) + "' for '" + Printable(holder) +
                     "', written before";
    }
    if (!moved_note.empty()) reporter.Report(options_.archive, moved_note);
    ExitCode status = CheckTarget(reporter, dir_, file_name, archive_, options_.force, name_free);
    if (status != kExitOk) {
        report_notes();
        failures_.Note(status);
        return true;
    }
    // The output's name is taken first: notes then tell of a file that
    // is being written, and a folder that refuses it costs no fetch.
    PartialFile file;
    const bool same = out.action == PlannedOutput::kSameAs && written_[out.same_as];
    const std::string first_name = same ? written_as_[out.same_as] : "";
    const bool linked = same && file.CreateAsLink(dir_, file_name, first_name);
    if (same && !linked && !options_.allow_overlap) {
        const std::string why = "no link to it can be made here (" + file.error().Text() + ")";
        report_notes();
        failures_.Note(reporter.Fail(
            kExitEntryRefused, options_.archive,
            "entry '" + entry + "' not written: " + RepeatRefusal(charset_, records_, plan_, out, why)));
        return true;
    }
    if (!linked && !file.Create(dir_, file_name)) {
        report_notes();
        failures_.Note(FileFailed(i, path, file.error()));
        return !no_space_;
    }
    report_notes();
    if (!linked) {
        const WriteFailed write_failed = [&] { return FileFailed(i, path, file.error()); };
        status = same ? CopyInto(reporter, dir_, first_name, file, write_failed)
                      : FetchInto(module_, reporter, options_.archive, record, entry, images_, write_failed,
                                  file, &watch_);
        if (status != kExitOk) {
            failures_.Note(status);
            // What is complete stays; nothing more is read.
            return !watch_.changed() && !no_space_;
        }
    }
    if (!file.Commit(options_.force)) {
        const FileError& error = file.error();
        if (error.NoSpace()) {
            failures_.Note(FileFailed(i, path, error));
            return false;
        }
        failures_.Note(reporter.Fail(error.TargetExists() ? kExitExists : kExitFile, path, error.Text()));
        return true;
    }
    written_[i] = true;
    written_as_[i] = file_name;
    ours_.Add(file_name);
    return true;
}

// Another thread's share: it makes the outputs it claims in the window
// ahead of their turn, until none is left to claim.
void Extraction::MakeOutputs() {
    Reporter quiet{Reporter::Quiet{}};
    for (size_t i; (i = window_->Claim()) != OrderedWindow::kNone;) {
        MakeBeforeTurn(i, quiet);
        window_->Made(i);
        // Where the folder makes no unnamed files, every output is written
        // in its turn, under a temporary name.
        if (!unnamed_made_.load(std::memory_order_relaxed)) break;
    }
}

// The main thread's share: every output in its turn.
void Extraction::NameInTurn() {
    Reporter quiet{Reporter::Quiet{}};
    for (size_t i = 0; i < plan_.size(); ++i) {
        std::string entry;  // its shown name, made only where it is shown
        if (reporter_.progress_on()) {
            entry = EntryOf(i);
            reporter_.ShowProgress(i + 1, entry);
        }
        for (size_t claimed; !window_->Await(i, &claimed);) {
            MakeBeforeTurn(claimed, quiet);
            window_->Made(claimed);
        }
        UnnamedOutput& made = SlotOf(i);
        bool named = false;
        if (LinkedWithoutNameCheck(plan_[i])) {
            if (!made.tried) MakeUnnamed(i, quiet, made);  // large: fetched now, in its turn
            named = made.written && LinkUnnamed(i, made);
        }
        made.Clear();
        window_->Used(i);
        if (named) continue;
        if (!reporter_.progress_on()) entry = EntryOf(i);
        const bool go_on = WriteAfterNameChecks(i, entry);
        tellings_.fetch_add(1, std::memory_order_release);
        if (!go_on) break;
    }
    window_->Close();
}

void Extraction::Run(const std::vector<size_t>& chosen, size_t threads) {
    archive_ = IdentityOf(options_.archive);
    plan_ = PlanOutputs(records_, chosen, options_.allow_overlap, &charset_, &names_, images_);
    written_.assign(plan_.size(), false);
    written_as_.assign(plan_.size(), std::string());
    window_ = std::make_unique<OrderedWindow>(plan_.size(), threads > 1 ? kWindowWidth : 1);
    slots_ = std::make_unique<UnnamedOutput[]>(window_->width());
    reporter_.BeginProgress(plan_.size());
    std::vector<std::thread> others;
    if (threads > 1) {
        // A thread starts with the signals its maker holds back, and these
        // are never let through: an interrupt waits for the main thread.
        InterruptsHeld held;
        for (size_t t = 1; t < threads; ++t) {
            try {
                others.emplace_back([this] { MakeOutputs(); });
            } catch (...) {
                break;  // fewer threads then
            }
        }
    }
    NameInTurn();
    for (std::thread& other : others) other.join();
    reporter_.EndProgress();
}

// How many threads extract `outputs` files. Natively, a few, never more
// than the cores the process may use (the main thread, which names every
// file, must not wait for a core): the work is the folder's and the
// module's, each taken one at a time, and what overlaps around them is
// done by a few threads. One for few files, with
// --force (every name looked at first), and on Windows (no unnamed
// files). The testing variant can be given the number, for the tests and
// the benchmarks (test_switches.h).
size_t ThreadsFor(size_t outputs, const ExtractOptions& options) {
#ifdef _WIN32
    (void)outputs;
    (void)options;
    return 1;
#else
    if (options.force) return 1;
    if (const size_t set = ExtractThreadsOverride()) return set;
    if (outputs < kFewOutputs) return 1;
    return std::min(kMostThreads, UsableCores());
#endif
}

}  // namespace

ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                    const ExtractOptions& options) {
    Listing records;
    ArchiveWatch watch;
    if (Failure failure = ReadListing(module, options.archive, &records, &watch))
        return reporter.Fail(failure);

    FirstFailure failures;
    const ChosenEntries found = ChooseEntries(charset, EntryChoice{options.names, options.exact}, records);
    for (const std::string& why : found.unmatched)
        failures.Note(reporter.Fail(kExitNotFound, options.archive, why));
    const std::vector<size_t>& chosen = found.records;
    if (options.to_stdout) {
        const ExitCode status = ExtractToStdout(module, reporter, options.archive, charset,
                                                options.allow_overlap, records, chosen, &watch);
        return failures.failed() ? failures.status() : status;
    }
    // The folder is made, then held: every file of the run goes into the
    // folder its path named now, whatever is done to the path meanwhile.
    OutputFolder dir;
    if (!chosen.empty()) {
        if (FileError error = MakeDirectories(options.dir))
            return reporter.Fail(kExitFile, options.dir, error.Text());
        if (!dir.Open(options.dir)) return reporter.Fail(kExitFile, options.dir, dir.error().Text());
    }

    Extraction extraction(module, reporter, charset, options, dir, records, watch, failures);
    extraction.Run(chosen, ThreadsFor(chosen.size(), options));
    return failures.status();
}

Command AddExtract(CLI::App& app) {
    Command command;
    const auto options =
        Register<ExtractOptions>(app, &command, "extract", "write entries of an archive as files under DIR");
    CLI::App* extract = command.line;
    extract->add_option("FILE", options->archive, "the archive ('-': read from standard input)")->required();
    extract->add_option("NAME", options->names,
                        "entries to extract, by name or by pattern ('*' any characters, '?' one;\n"
                        "\\*, \\? and \\\\ a literal *, ? and \\), as list shows them, ignoring letter\n"
                        "case; none: every entry, in directory order");
    CLI::Option* dir_option =
        extract->add_option("-d,-C,--dir", options->dir, "output folder, created when missing")
            ->type_name("DIR")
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
        return RunExtract(*context.module, context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
