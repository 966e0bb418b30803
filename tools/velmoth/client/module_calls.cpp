#include "client/module_calls.h"

#include "output/file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "host/results.h"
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
    // When the buffer is too small the call returns the size it needs, not zero, so both cases are
    // tested; either one leaves the option as typed.
    const DWORD n = GetFullPathNameA(option.c_str(), sizeof full, full, nullptr);
    return n > 0 && n < sizeof full ? std::string(full) : option;
#else
    // "mod.so" becomes "./mod.so", while "lib/mod.so" has a slash already and stays as it is.
    return option.find('/') == std::string::npos ? "./" + option : option;
#endif
}

}  // namespace

Failure LoadModule(const std::string& option, velmoth_host::Module* module, std::string* path) {
    *path = option.empty() ? DefaultModuleLocation() : ModuleFilePath(option);
    std::string error;
    if (!module->Load(*path, &error)) return Failure{kExitModule, *path, "cannot load the module: " + error};
    return Failure();
}

namespace {

// A module result other than 0, as an exit status and a reason; -1 means
// what the caller says it means.
Failure ModuleResultFailure(int result, const std::string& file, ExitCode not_found_code,
                            const std::string& not_found_reason) {
    switch (velmoth_host::OutcomeOf(result)) {
        case velmoth_host::Outcome::kNotFound:
            return Failure{not_found_code, file, not_found_reason};
        case velmoth_host::Outcome::kMemory:
            return Failure{kExitMemory, file, "the module ran out of memory"};
        case velmoth_host::Outcome::kFile:
            return Failure{kExitFile, file, "file error while the module read the archive"};
        case velmoth_host::Outcome::kOk:  // not a failure: the caller asks only for others
        case velmoth_host::Outcome::kOutOfContract:
            break;
    }
    return Failure{kExitModule, file,
                   "the module answered " + std::to_string(result) + ", not a result code"};
}

// The listing's block, locked, once every check of it has passed.
Failure TakeListing(velmoth_host::Module& module, const std::string& archive, ArchiveWatch* watch,
                    std::unique_ptr<velmoth_host::BlockView>* listing) {
    std::string unreadable = UnreadableReason(archive);
    if (!unreadable.empty()) return Failure{kExitFile, archive, unreadable};
    if (FileError error = PrepareModulePath(archive)) return Failure{kExitFile, archive, error.Text()};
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
        return ModuleResultFailure(result, archive, kExitNotArchive, not_archive);
    }
    if (changed) {
        if (result == velmoth::kResultOk) GlobalFree(handle);
        return Failure{kExitFile, archive, kArchiveChangedText};
    }
    std::unique_ptr<velmoth_host::BlockView> block(new velmoth_host::BlockView(handle));
    if (!block->readable()) return Failure{kExitMemory, archive, "cannot lock the listing's block"};
    if (!velmoth_host::ListingIsTerminated(block->data(), block->size()))
        return Failure{kExitModule, archive, "the module's listing lacks its terminating record"};
    *listing = std::move(block);
    return Failure();
}

}  // namespace

Failure ForEachListedRecord(velmoth_host::Module& module, const std::string& archive, ListingVisitor& visitor,
                            ArchiveWatch* watch) {
    std::unique_ptr<velmoth_host::BlockView> block;
    if (Failure failure = TakeListing(module, archive, watch, &block)) return failure;
    visitor.Begin();
    velmoth_host::VisitListing(block->data(), block->size(),
                               [&visitor](const velmoth::EntryInfo& record) { visitor.Record(record); });
    visitor.End();
    return Failure();
}

Failure ReadListing(velmoth_host::Module& module, const std::string& archive, Listing* records,
                    ArchiveWatch* watch) {
    records->Clear();
    std::unique_ptr<velmoth_host::BlockView> block;
    if (Failure failure = TakeListing(module, archive, watch, &block)) return failure;
    size_t count = 0;
    velmoth_host::VisitListing(block->data(), block->size(),
                               [&count](const velmoth::EntryInfo&) { ++count; });
    records->Adopt(std::move(block), count);
    return Failure();
}

Failure FetchEntry(velmoth_host::Module& module, const std::string& archive, const velmoth::EntryInfo& record,
                   const std::string& entry, EntryData* out, ArchiveWatch* watch, ReadCheck check) {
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
        return ModuleResultFailure(result, archive, kExitNotFound,
                                   "no entry at position " + std::to_string(record.position));
    if (changed) {
        if (!failed) GlobalFree(handle);
        return Failure{kExitFile, archive, kArchiveChangedText};
    }
    out->block.emplace(handle);
    const velmoth_host::BlockView& block = *out->block;
    out->size = record.output_size;
    auto fail = [&](ExitCode code, const std::string& message) {
        out->block.reset();
        if (!checked && !watch->Unchanged()) return Failure{kExitFile, archive, kArchiveChangedText};
        return Failure{code, archive, message};
    };
    if (!block.readable()) return fail(kExitMemory, "cannot lock the block of '" + entry + "'");
    if (block.size() < record.output_size)
        return fail(kExitModule, "the module delivered " + std::to_string(block.size()) + " bytes for '" +
                                     entry + "', listed with " + std::to_string(record.output_size));
    return Failure();
}

}  // namespace velmoth_tool
