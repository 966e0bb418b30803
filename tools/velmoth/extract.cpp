// extract: the chosen entries written as files under the output folder.
#include <errno.h>
#include <string.h>

#include "commands.h"
#include "entry_names.h"
#include "extract_plan.h"
#include "file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "module_calls.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// The records to extract, by index into the listing: the named ones (each
// once) or all of them in directory order. Names not found are noted in
// `failures`; the return is a failure that ends the extraction.
ExitCode ChooseRecords(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                       const std::vector<EntryInfo>& records, std::vector<size_t>* chosen,
                       FirstFailure* failures) {
    if (options.names.empty()) {
        for (size_t i = 0; i < records.size(); ++i) chosen->push_back(i);
        return kExitOk;
    }
    const UINT flags = options.exact ? 0 : velmoth::kFlagIgnoreCase;
    for (const std::string& name : options.names) {
        EntryInfo info;
        int result = module.GetFileInfo(options.archive.c_str(), 0, name.c_str(), flags, &info);
        if (result != velmoth::kResultOk) {
            failures->Note(reporter.FailModuleResult(result, options.archive, kExitNotFound,
                                                     "no entry named '" + Printable(name) + "'"));
            continue;
        }
        // The record found is the first in directory order that is equal
        // byte for byte.
        size_t index = records.size();
        for (size_t i = 0; i < records.size() && index == records.size(); ++i)
            if (memcmp(&records[i], &info, sizeof(info)) == 0) index = i;
        if (index == records.size())
            return reporter.Fail(kExitModule, options.archive,
                                 "the record found for '" + Printable(name) + "' is not in the listing");
        bool seen = false;
        for (size_t i : *chosen) seen = seen || i == index;
        if (!seen) chosen->push_back(index);
    }
    return kExitOk;
}

// Writes one delivered block as a new file; with `force` an existing file
// (or link) is removed first, so the write never goes through it.
ExitCode WriteOutput(Reporter& reporter, const std::string& path, const unsigned char* data, size_t size,
                     bool force) {
    NewFile out;
    if (!out.Create(path)) {
        const int error = errno;
        PathStatus status = StatPath(path);
        if (error != EEXIST && !status.exists) return reporter.Fail(kExitFile, path, strerror(error));
        if (!force || status.is_directory)
            return reporter.Fail(kExitExists, path,
                                 status.is_directory ? "exists as a directory"
                                                     : "exists (use --force to overwrite)");
        if (!RemoveFile(path) || !out.Create(path)) return reporter.Fail(kExitFile, path, ErrnoText());
    }
    if (!out.Write(data, size) || !out.Finish()) return reporter.Fail(kExitFile, path, ErrnoText());
    return kExitOk;
}

// Takes the data at `position` from the module and writes the `output_size`
// bytes listed for them to `path`.
ExitCode ExtractOne(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                    uint32_t position, uint32_t output_size, const std::string& entry,
                    const std::string& path) {
    const std::string& archive = options.archive;
    HGLOBAL handle = nullptr;
    int result = module.GetFile(archive.c_str(), static_cast<LONG>(position), &handle,
                                velmoth::kFlagToMemory, nullptr, 0);
    if (result != velmoth::kResultOk)
        return reporter.FailModuleResult(result, archive, kExitNotFound,
                                         "no entry at position " + std::to_string(position));
    velmoth_host::BlockView block(handle);
    if (!block.readable()) return reporter.Fail(kExitMemory, archive, "cannot lock the block of '" + entry + "'");
    if (block.size() < output_size)
        return reporter.Fail(kExitModule, archive,
                             "the module delivered " + std::to_string(block.size()) + " bytes for '" +
                                 entry + "', listed with " + std::to_string(output_size));
    return WriteOutput(reporter, path, block.data(), output_size, options.force);
}

}  // namespace

ExitCode RunExtract(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options) {
    std::vector<EntryInfo> records;
    ExitCode status = ReadListing(module, options.archive, reporter, &records);
    if (status != kExitOk) return status;

    FirstFailure failures;
    std::vector<size_t> chosen;
    status = ChooseRecords(module, reporter, options, records, &chosen, &failures);
    if (status != kExitOk) return status;
    std::string why;
    if (!chosen.empty() && !MakeDirectories(options.dir, &why))
        return reporter.Fail(kExitFile, options.dir, why);

    const std::vector<PlannedOutput> plan = PlanOutputs(records, chosen);
    reporter.BeginProgress(plan.size());
    size_t done = 0;
    for (const PlannedOutput& out : plan) {
        const EntryInfo& record = records[out.record];
        const EntryInfo& source = records[out.source];
        reporter.ShowProgress(++done, velmoth_host::EntryName(record));
        for (const std::string& note : out.notes) reporter.Report(options.archive, note);
        failures.Note(ExtractOne(module, reporter, options, record.position, source.output_size,
                                 Printable(velmoth_host::EntryName(record)),
                                 JoinPath(options.dir, out.file_name)));
    }
    reporter.EndProgress();
    return failures.status();
}

}  // namespace velmoth_tool
