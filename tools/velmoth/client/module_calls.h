// The module as the tool's commands use it: loaded from the command line's
// path or from beside the tool, its listing read into records and its
// entries fetched, each failure handed back for the command to tell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "client/archive_watch.h"
#include "client/listing.h"
#include "host/block.h"
#include "host/module_host.h"

namespace velmoth_tool {

// Loads the module at `option`, or the one beside the tool when it is empty;
// `path` is the path tried.
Failure LoadModule(const std::string& option, velmoth_host::Module* module, std::string* path);

// What reads a listing record by record: Begin once the listing is had
// whole, Record for each record in directory order, End after the last.
class ListingVisitor {
public:
    virtual ~ListingVisitor() = default;
    virtual void Begin() {}
    virtual void Record(const velmoth::EntryInfo& record) = 0;
    virtual void End() {}
};

// The archive's records through GetArchiveInfo, up to the all-zero one,
// handed to `visitor` from the listing's block itself, so that a listing
// costs no memory beyond that block. Nothing is visited when the listing
// cannot be had or lacks its terminating record. With `watch`, the
// archive's stamp is taken before the listing and checked after it.
Failure ForEachListedRecord(velmoth_host::Module& module, const std::string& archive, ListingVisitor& visitor,
                            ArchiveWatch* watch = nullptr);

// The same records kept, for the commands that work on them afterwards:
// the listing's block itself, held by `records`.
Failure ReadListing(velmoth_host::Module& module, const std::string& archive, Listing* records,
                    ArchiveWatch* watch = nullptr);

// When FetchEntry checks the archive against its watch: after every read,
// or only before it tells a failure, for a caller that checks the reads it
// tells nothing of itself before it tells anything more.
enum class ReadCheck { kEveryRead, kBeforeTelling };

// An entry's bytes as the module delivered them, held in its block until
// this is dropped.
struct EntryData {
    std::optional<velmoth_host::BlockView> block;
    size_t size = 0;  // the bytes listed for the entry: the block may be longer

    const unsigned char* data() const { return block->data(); }
};

// Takes the data of `record` from the module into memory, into `out`; a
// block shorter than listed is the module's fault. `entry` names the
// record in messages. With `watch` (begun by the listing), an archive
// changed by the time the block is had is a file error (watch->changed()
// then tells it from others), and nothing is handed over; with
// ReadCheck::kBeforeTelling a good read is handed over unchecked, and the
// caller checks before it tells of it.
Failure FetchEntry(velmoth_host::Module& module, const std::string& archive, const velmoth::EntryInfo& record,
                   const std::string& entry, EntryData* out, ArchiveWatch* watch = nullptr,
                   ReadCheck check = ReadCheck::kEveryRead);

}  // namespace velmoth_tool
