/*
 * Loads the module and reads an archive's records through it, turning each failure into an exit
 * status by way of the reporter. ReadListing needs a Module that LoadModule has loaded; it checks
 * the file, calls the module and parses the block that comes back.
 */
#include "module_calls.h"

#include "file_io.h"
#include "host/block.h"
#include "host/listing.h"

namespace velmoth_tool {

ExitCode LoadModule(const std::string& option, velmoth_host::Module* module, std::string* path,
                    Reporter& reporter) {
    *path = option.empty() ? velmoth_host::DefaultModulePath() : option;
    std::string error;
    if (!module->Load(*path, &error))
        return reporter.Fail(kExitModule, *path, "cannot load the module: " + error);
    return kExitOk;
}

ExitCode ReadListing(velmoth_host::Module& module, const std::string& archive, Reporter& reporter,
                     std::vector<velmoth::EntryInfo>* records) {
    // Checked before the module is called, so an unreadable file ends as kExitFile with its own
    // reason.
    std::string unreadable = UnreadableReason(archive);
    if (!unreadable.empty()) return reporter.Fail(kExitFile, archive, unreadable);
    HGLOBAL handle = nullptr;
    int result = module.GetArchiveInfo(archive.c_str(), 0, 0, &handle);
    if (result != velmoth::kResultOk)
        return reporter.FailModuleResult(result, archive, kExitNotArchive, "not an archive of this format");
    velmoth_host::BlockView block(handle);
    if (!block.readable()) return reporter.Fail(kExitMemory, archive, "cannot lock the listing's block");
    velmoth_host::ListingRecords listing = velmoth_host::ParseListing(block.data(), block.size());
    *records = std::move(listing.records);
    // The records are already handed over here, so a caller must go by the status, as RunList
    // does, and not by whether it got records.
    if (!listing.terminated)
        return reporter.Fail(kExitModule, archive, "the module's listing lacks its terminating record");
    return kExitOk;
}

}  // namespace velmoth_tool
