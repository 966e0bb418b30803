// velmoth: a command-line host for the Velmoth module. It loads the module
// by path and calls its five exports the way any host program does, so what
// it shows is what a host sees; writing files is the tool's job alone.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "archive_writer.h"
#include "entry_names.h"
#include "file_io.h"
#include "host/module_host.h"
#include "platform/win32.h"

namespace velmoth_tool {

namespace {

using velmoth_host::HostEntryInfo;

enum ExitCode {
    kExitOk = 0,
    kExitNotAllArchives = 1,  // check: some file is not an archive
    kExitUsage = 2,
    kExitModule = 3,      // the module cannot be loaded or answered out of contract
    kExitMemory = 4,      // the module ran out of memory
    kExitNotArchive = 5,
    kExitFile = 6,        // a file cannot be opened, read or written
    kExitNotFound = 7,    // no entry of that name
    kExitExists = 8,      // would overwrite a file without --force
    kExitRefused = 9,     // pack: an input the format cannot hold
};

const char kExitCodesHelp[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  check: at least one file is not an archive of this format\n"
    "  2  usage error\n"
    "  3  the module cannot be loaded, or answered out of contract\n"
    "  4  the module ran out of memory\n"
    "  5  not an archive of this format\n"
    "  6  file error: a file cannot be opened, read or written\n"
    "  7  no entry of that name in the archive\n"
    "  8  an output file exists (use --force to overwrite)\n"
    "  9  pack: an input the format cannot hold (name, count or size)\n"
    "When several entries fail, the status is that of the first failure.";

// Progress goes to a terminal only, on one line that messages first clear.
class Progress {
public:
    explicit Progress(size_t total) : on_(total > 1 && StderrIsTerminal()), total_(total) {}
    ~Progress() { Clear(); }
    void Show(size_t done, const std::string& name) {
        if (!on_) return;
        std::string line = "extracting " + std::to_string(done) + "/" + std::to_string(total_) +
                           ": " + Printable(name);
        Clear();
        fputs(line.c_str(), stderr);
        fflush(stderr);
        shown_ = line.size();
    }
    void Clear() {
        if (shown_ == 0) return;
        fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
        shown_ = 0;
    }

private:
    bool on_;
    size_t total_;
    size_t shown_ = 0;
};
Progress* g_progress = nullptr;

void Report(const std::string& file, const std::string& message) {
    if (g_progress != nullptr) g_progress->Clear();
    fprintf(stderr, "velmoth: %s: %s\n", file.c_str(), message.c_str());
}

int Fail(int code, const std::string& file, const std::string& reason) {
    Report(file, reason);
    return code;
}

// A module result other than 0, as a reason and an exit status; -1 means
// what the caller says it means.
int FailModuleResult(int result, const std::string& file, int refused_code,
                     const std::string& refused_reason) {
    switch (result) {
        case -1: return Fail(refused_code, file, refused_reason);
        case 4: return Fail(kExitMemory, file, "the module ran out of memory");
        case 6: return Fail(kExitFile, file, "file error while the module read the archive");
        default:
            return Fail(kExitModule, file,
                        "the module answered " + std::to_string(result) + ", not a result code");
    }
}

// A block the module handed over: the host locks it to read it and frees it.
class ReceivedBlock {
public:
    explicit ReceivedBlock(HGLOBAL block) : block_(block) {
        size_ = GlobalSize(block_);
        // A block of 0 bytes cannot be locked and holds nothing to read.
        if (size_ != 0) data_ = static_cast<const unsigned char*>(GlobalLock(block_));
    }
    ~ReceivedBlock() {
        if (data_ != nullptr) GlobalUnlock(block_);
        GlobalFree(block_);
    }
    ReceivedBlock(const ReceivedBlock&) = delete;
    ReceivedBlock& operator=(const ReceivedBlock&) = delete;
    bool readable() const { return size_ == 0 || data_ != nullptr; }
    size_t size() const { return size_; }
    const unsigned char* data() const { return data_; }

private:
    HGLOBAL block_;
    size_t size_ = 0;
    const unsigned char* data_ = nullptr;
};

std::string EntryName(const HostEntryInfo& record) {
    return std::string(record.file_name, strnlen(record.file_name, sizeof(record.file_name)));
}

bool IsImage(const HostEntryInfo& record) { return record.output_size != record.stored_size; }

std::string DefaultModulePath() {
    return velmoth_host::ExecutableDirectory() + velmoth_host::DefaultModuleName();
}

int LoadModule(const std::string& option, velmoth_host::Module* module, std::string* path) {
    *path = option.empty() ? DefaultModulePath() : option;
    std::string error;
    if (!module->Load(*path, &error)) return Fail(kExitModule, *path, "cannot load the module: " + error);
    return kExitOk;
}

// The archive's records through GetArchiveInfo, up to the all-zero one.
int ReadListing(velmoth_host::Module& module, const std::string& archive,
                std::vector<HostEntryInfo>* records) {
    std::string unreadable = UnreadableReason(archive);
    if (!unreadable.empty()) return Fail(kExitFile, archive, unreadable);
    HGLOBAL handle = nullptr;
    int result = module.GetArchiveInfo(archive.c_str(), 0, 0, &handle);
    if (result != 0)
        return FailModuleResult(result, archive, kExitNotArchive, "not an archive of this format");
    ReceivedBlock block(handle);
    if (!block.readable()) return Fail(kExitMemory, archive, "cannot lock the listing's block");
    records->clear();
    for (size_t at = 0; at + sizeof(HostEntryInfo) <= block.size(); at += sizeof(HostEntryInfo)) {
        if (block.data()[at] == 0) return kExitOk;
        HostEntryInfo record;
        memcpy(&record, block.data() + at, sizeof(record));
        records->push_back(record);
    }
    return Fail(kExitModule, archive, "the module's listing lacks its terminating record");
}

// --- info -------------------------------------------------------------------

std::string ModuleVersion(const std::string& path) {
#ifdef _WIN32
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return std::string();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
        return std::string();
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
#else
    (void)path;  // a shared library carries no version resource
    return std::string();
#endif
}

int RunInfo(velmoth_host::Module& module, const std::string& module_path) {
    static const char* const kLabels[] = {"kind", "description", "pattern", "file type"};
    printf("module: %s\n", module_path.c_str());
    for (int index = 0; index < 4; ++index) {
        char buffer[1024] = {};
        module.GetPluginInfo(index, buffer, sizeof(buffer));
        printf("%s: %s\n", kLabels[index], buffer);
    }
    std::string version = ModuleVersion(module_path);
    if (!version.empty()) printf("version: %s\n", version.c_str());
    return kExitOk;
}

// --- check ------------------------------------------------------------------

int RunCheck(velmoth_host::Module& module, const std::vector<std::string>& files, bool quiet) {
    int status = kExitOk;
    for (const std::string& file : files) {
        std::string unreadable = UnreadableReason(file);
        if (!unreadable.empty()) {
            Report(file, unreadable);
            status = kExitNotAllArchives;
            continue;
        }
        bool yes = module.IsSupported(file.c_str(), 0) == 1;
        if (!yes) status = kExitNotAllArchives;
        if (!quiet) printf("%s: %s\n", file.c_str(), yes ? "archive" : "not an archive");
    }
    return status;
}

// --- list -------------------------------------------------------------------

// Names are bytes; bytes above 0x7F appear as the code points of the same
// value, so that any name makes valid JSON.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int RunList(velmoth_host::Module& module, const std::string& archive, bool json) {
    std::vector<HostEntryInfo> records;
    int status = ReadListing(module, archive, &records);
    if (status != kExitOk) return status;
    if (json) {
        printf("{\"archive\": %s, \"entries\": [", JsonString(archive).c_str());
        for (size_t i = 0; i < records.size(); ++i) {
            const HostEntryInfo& r = records[i];
            printf("%s\n  {\"name\": %s, \"position\": %u, \"stored_size\": %u, "
                   "\"output_size\": %u, \"image\": %s}",
                   i == 0 ? "" : ",", JsonString(EntryName(r)).c_str(), r.position, r.stored_size,
                   r.output_size, IsImage(r) ? "true" : "false");
        }
        printf("%s]}\n", records.empty() ? "" : "\n");
        return kExitOk;
    }
    printf("%10s %10s %10s  %-5s  %s\n", "position", "stored", "output", "type", "name");
    for (const HostEntryInfo& r : records)
        printf("%10u %10u %10u  %-5s  %s\n", r.position, r.stored_size, r.output_size,
               IsImage(r) ? "image" : "file", Printable(EntryName(r)).c_str());
    return kExitOk;
}

// --- extract ----------------------------------------------------------------

struct ExtractOptions {
    std::string archive;
    std::vector<std::string> names;
    std::string dir = ".";
    bool exact = false;
    bool force = false;
};

// Writes one delivered block as a new file; with `force` an existing file
// (or link) is removed first, so the write never goes through it.
int WriteOutput(const std::string& path, const ReceivedBlock& block, size_t size, bool force) {
    NewFile out;
    if (!out.Create(path)) {
        const int error = errno;
        PathStatus status = StatPath(path);
        if (error != EEXIST && !status.exists) return Fail(kExitFile, path, strerror(error));
        if (!force || status.is_directory)
            return Fail(kExitExists, path,
                        status.is_directory ? "exists as a directory"
                                            : "exists (use --force to overwrite)");
        if (!RemoveFile(path) || !out.Create(path)) return Fail(kExitFile, path, ErrnoText());
    }
    if (!out.Write(block.data(), size) || !out.Finish()) return Fail(kExitFile, path, ErrnoText());
    return kExitOk;
}

// The records to extract, by index into the listing: the named ones (each
// once) or all of them in directory order.
int ChooseRecords(velmoth_host::Module& module, const ExtractOptions& options,
                  const std::vector<HostEntryInfo>& records, std::vector<size_t>* chosen,
                  int* first_error) {
    if (options.names.empty()) {
        for (size_t i = 0; i < records.size(); ++i) chosen->push_back(i);
        return kExitOk;
    }
    const UINT flags = options.exact ? 0 : velmoth_host::kFlagIgnoreCase;
    for (const std::string& name : options.names) {
        HostEntryInfo info;
        int result = module.GetFileInfo(options.archive.c_str(), 0, name.c_str(), flags, &info);
        if (result != 0) {
            int code = FailModuleResult(result, options.archive, kExitNotFound,
                                        "no entry named '" + Printable(name) + "'");
            if (*first_error == kExitOk) *first_error = code;
            continue;
        }
        // The record found is the first in directory order that is equal
        // byte for byte.
        size_t index = records.size();
        for (size_t i = 0; i < records.size() && index == records.size(); ++i)
            if (memcmp(&records[i], &info, sizeof(info)) == 0) index = i;
        if (index == records.size())
            return Fail(kExitModule, options.archive,
                        "the record found for '" + Printable(name) + "' is not in the listing");
        bool seen = false;
        for (size_t i : *chosen) seen = seen || i == index;
        if (!seen) chosen->push_back(index);
    }
    return kExitOk;
}

int RunExtract(velmoth_host::Module& module, const ExtractOptions& options) {
    const std::string& archive = options.archive;
    std::vector<HostEntryInfo> records;
    int status = ReadListing(module, archive, &records);
    if (status != kExitOk) return status;

    int first_error = kExitOk;
    std::vector<size_t> chosen;
    status = ChooseRecords(module, options, records, &chosen, &first_error);
    if (status != kExitOk) return status;
    std::string why;
    if (!chosen.empty() && !MakeDirectories(options.dir, &why))
        return Fail(kExitFile, options.dir, why);

    // GetFile finds data by position, so a record that shares its position
    // with an earlier one receives that one's data and is named after it.
    std::map<uint32_t, size_t> first_at_position;
    for (size_t i = 0; i < records.size(); ++i) first_at_position.emplace(records[i].position, i);

    Progress progress(chosen.size());
    g_progress = &progress;
    NameAllocator names;
    size_t done = 0;
    for (size_t index : chosen) {
        const HostEntryInfo& record = records[index];
        const HostEntryInfo& source = records[first_at_position[record.position]];
        const std::string entry = Printable(EntryName(record));
        progress.Show(++done, EntryName(record));
        if (&source != &record)
            Report(archive, "entry '" + entry + "' shares position " +
                                std::to_string(record.position) + " with '" +
                                Printable(EntryName(source)) + "' and receives its data");

        std::string base = EntryName(source);
        const char* unsafe = UnsafeNameReason(base);
        std::string file_name = unsafe != nullptr ? SafeName(base) : base;
        if (IsImage(source) && !EndsWithCaseBlind(file_name, ".bmp")) file_name += ".bmp";
        const std::string planned = file_name;
        file_name = names.Take(planned);
        if (unsafe != nullptr)
            Report(archive, "entry name '" + Printable(base) + "' " + unsafe + "; written as '" +
                                Printable(file_name) + "'");
        else if (file_name != planned)
            Report(archive, "entry '" + entry + "' written as '" + Printable(file_name) +
                                "': the name is already taken in this extraction");

        HGLOBAL handle = nullptr;
        int result = module.GetFile(archive.c_str(), static_cast<LONG>(record.position), &handle,
                                    velmoth_host::kFlagToMemory, nullptr, 0);
        int code = kExitOk;
        if (result != 0) {
            code = FailModuleResult(result, archive, kExitNotFound,
                                    "no entry at position " + std::to_string(record.position));
        } else {
            ReceivedBlock block(handle);
            if (!block.readable())
                code = Fail(kExitMemory, archive, "cannot lock the block of '" + entry + "'");
            else if (block.size() < source.output_size)
                code = Fail(kExitModule, archive,
                            "the module delivered " + std::to_string(block.size()) +
                                " bytes for '" + entry + "', listed with " +
                                std::to_string(source.output_size));
            else
                code = WriteOutput(JoinPath(options.dir, file_name), block, source.output_size,
                                   options.force);
        }
        if (first_error == kExitOk) first_error = code;
    }
    g_progress = nullptr;
    return first_error;
}

// --- pack -------------------------------------------------------------------

int RunPack(const std::string& output, const std::vector<std::string>& files, bool images,
            bool force) {
    int first_error = kExitOk;
    auto fail = [&](int code, const std::string& file, const std::string& reason) {
        Report(file, reason);
        if (first_error == kExitOk) first_error = code;
    };
    auto fail_pack = [&](const PackFailure& failure) {
        static const int kCodes[] = {kExitOk, kExitRefused, kExitFile, kExitExists};
        fail(kCodes[failure.kind], failure.file, failure.reason);
    };

    std::vector<PackInput> inputs;
    std::map<std::string, std::string> taken;  // folded name -> file
    size_t image_count = 0;
    for (const std::string& file : files) {
        PackInput input;
        PackFailure failure;
        std::string note;
        std::string name = BaseName(file);
        if (!PlanInput(file, name, images, &input, &note, &failure)) {
            fail_pack(failure);
            continue;
        }
        // Lookups by name reach only the first of equal names.
        auto [it, fresh] = taken.emplace(FoldCase(name), file);
        if (!fresh) {
            fail(kExitRefused, file, "entry name '" + Printable(name) + "' is already used by " +
                                         it->second);
            continue;
        }
        if (!note.empty()) Report(file, note);
        image_count += input.image ? 1 : 0;
        inputs.push_back(input);
    }
    if (first_error != kExitOk) return first_error;
    PackFailure failure;
    if (!WriteArchive(output, inputs, force, &failure)) {
        fail_pack(failure);
        return first_error;
    }
    printf("%s: %zu entries, %zu of them images\n", output.c_str(), inputs.size(), image_count);
    return kExitOk;
}

}  // namespace

int Main(int argc, char** argv) {
    CLI::App app{"velmoth: lists, checks, extracts and packs MORNDALE ARC archives (*.arc)\n"
                 "through the Velmoth module, loaded the way a host program loads it.",
                 "velmoth"};
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitCodesHelp);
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
    std::string pack_output;
    std::vector<std::string> pack_files;
    bool pack_images = false;
    bool pack_force = false;
    pack->add_option("-o,--output", pack_output, "the archive to write")->required();
    pack->add_option("FILE", pack_files, "files to store")->required();
    pack->add_flag("--images", pack_images,
                   "store uncompressed 24-bit bitmaps (bottom-up or top-down) as image entries");
    pack->add_flag("-f,--force", pack_force, "overwrite an existing archive");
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

    if (pack->parsed()) return RunPack(pack_output, pack_files, pack_images, pack_force);

    velmoth_host::Module module;
    std::string module_path;
    int status = LoadModule(module_option, &module, &module_path);
    if (status != kExitOk) return status;
    if (info->parsed()) return RunInfo(module, module_path);
    if (check->parsed()) return RunCheck(module, check_files, quiet);
    if (list->parsed()) return RunList(module, list_archive, json);
    return RunExtract(module, extract_options);
}

}  // namespace velmoth_tool

int main(int argc, char** argv) { return velmoth_tool::Main(argc, argv); }
