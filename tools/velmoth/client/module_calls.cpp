#include "client/module_calls.h"

#include "output/file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "client/module_location.h"
#include "client/archive_path_for_module.h"
#include "client/damaged_archive.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmoth_tool {

namespace {

// A module option is a path, relative to the current folder: the loaders
// would look a bare name up on their library search path instead.
std::string ModuleFilePath(const std::string& option) {
#ifdef _WIN32
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(option.c_str(), sizeof full, full, nullptr);
    return n > 0 && n < sizeof full ? std::string(full) : option;
#else
    return option.find('/') == std::string::npos ? "./" + option : option;
#endif
}

}  // namespace

ExitCode LoadModule(const std::string& option, velmoth_host::Module* module, std::string* path,
                    Reporter& reporter) {
    *path = option.empty() ? DefaultModuleLocation() : ModuleFilePath(option);
    std::string error;
    if (!module->Load(*path, &error))
        return reporter.Fail(kExitModule, *path, "cannot load the module: " + error);
    return kExitOk;
}

namespace {

// The listing's block, locked, once every check of it has passed.
ExitCode TakeListing(velmoth_host::Module& module, const std::string& archive, Reporter& reporter,
                     ArchiveWatch* watch, std::unique_ptr<velmoth_host::BlockView>* listing) {
    std::string unreadable = UnreadableReason(archive);
    if (!unreadable.empty()) return reporter.Fail(kExitFile, archive, unreadable);
    if (FileError error = PrepareModulePath(archive)) return reporter.Fail(kExitFile, archive, error.Text());
    if (watch != nullptr) watch->Begin(archive);
    HGLOBAL handle = nullptr;
    int result = module.GetArchiveInfo(ForModule(archive), 0, 0, &handle);
    // A change during the listing shows after it, whatever the module said.
    const bool changed = watch != nullptr && !watch->Unchanged();
    if (result != velmoth::kResultOk && !changed) {
        // No archive to the module; one that starts as an archive is told
        // as damaged, with what its header claims.
        std::string not_archive = result == velmoth::kResultNotFound ? DamagedArchiveReason(archive) : "";
        if (not_archive.empty()) not_archive = "not an archive of this format";
        return reporter.FailModuleResult(result, archive, kExitNotArchive, not_archive);
    }
    if (changed) {
        if (result == velmoth::kResultOk) GlobalFree(handle);
        return reporter.Fail(kExitFile, archive, kArchiveChangedText);
    }
    std::unique_ptr<velmoth_host::BlockView> block(new velmoth_host::BlockView(handle));
    if (!block->readable()) return reporter.Fail(kExitMemory, archive, "cannot lock the listing's block");
    if (!velmoth_host::ListingIsTerminated(block->data(), block->size()))
        return reporter.Fail(kExitModule, archive, "the module's listing lacks its terminating record");
    *listing = std::move(block);
    return kExitOk;
}

}  // namespace

ExitCode ForEachListedRecord(velmoth_host::Module& module, const std::string& archive, Reporter& reporter,
                             ListingVisitor& visitor, ArchiveWatch* watch) {
    std::unique_ptr<velmoth_host::BlockView> block;
    ExitCode status = TakeListing(module, archive, reporter, watch, &block);
    if (status != kExitOk) return status;
    visitor.Begin();
    velmoth_host::VisitListing(block->data(), block->size(),
                               [&visitor](const velmoth::EntryInfo& record) { visitor.Record(record); });
    visitor.End();
    return kExitOk;
}

ExitCode ReadListing(velmoth_host::Module& module, const std::string& archive, Reporter& reporter,
                     Listing* records, ArchiveWatch* watch) {
    records->Clear();
    std::unique_ptr<velmoth_host::BlockView> block;
    ExitCode status = TakeListing(module, archive, reporter, watch, &block);
    if (status != kExitOk) return status;
    size_t count = 0;
    velmoth_host::VisitListing(block->data(), block->size(),
                               [&count](const velmoth::EntryInfo&) { ++count; });
    records->Adopt(std::move(block), count);
    return kExitOk;
}

ExitCode FetchEntry(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                    const velmoth::EntryInfo& record, const std::string& entry,
                    const std::function<ExitCode(const unsigned char* data, size_t size)>& use,
                    ArchiveWatch* watch, ReadCheck check) {
    HGLOBAL handle = nullptr;
    int result = module.GetFile(ForModule(archive), static_cast<LONG>(record.position), &handle,
                                velmoth::kFlagToMemory, nullptr, 0);
    // Checked after the read: a change before it or during it shows now,
    // before any byte of it is used, or at the latest before a failure of
    // it is told.
    const bool failed = result != velmoth::kResultOk;
    const bool checked = watch == nullptr || failed || check == ReadCheck::kEveryRead;
    const bool changed = watch != nullptr && checked && !watch->Unchanged();
    if (failed && !changed)
        return reporter.FailModuleResult(result, archive, kExitNotFound,
                                         "no entry at position " + std::to_string(record.position));
    if (changed) {
        if (!failed) GlobalFree(handle);
        return reporter.Fail(kExitFile, archive, kArchiveChangedText);
    }
    velmoth_host::BlockView block(handle);
    auto fail = [&](ExitCode code, const std::string& message) {
        if (!checked && !watch->Unchanged()) return reporter.Fail(kExitFile, archive, kArchiveChangedText);
        return reporter.Fail(code, archive, message);
    };
    if (!block.readable()) return fail(kExitMemory, "cannot lock the block of '" + entry + "'");
    if (block.size() < record.output_size)
        return fail(kExitModule, "the module delivered " + std::to_string(block.size()) + " bytes for '" +
                                     entry + "', listed with " + std::to_string(record.output_size));
    return use(block.data(), record.output_size);
}

}  // namespace velmoth_tool
