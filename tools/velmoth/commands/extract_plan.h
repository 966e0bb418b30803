// What extract writes where, decided before any file is touched: which
// entries, the data each receives, and a file name for each that is safe
// and distinct within the extraction. Pure: no module call, no I/O.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "abi/abi.h"
#include "client/listing.h"
#include "names/entry_names.h"
#include "names/name_text.h"
#include "names/record_name.h"

namespace velmoth_tool {

struct PlannedOutput {
    size_t record;  // index into the listing
    enum Action {
        kWrite,    // the data GetFile delivers at the record's position
        kSameAs,   // the data of an earlier output: a link to it (a copy only where allowed)
        kRefused,  // nothing written; `refusal` says why
    } action = kWrite;
    size_t same_as = 0;     // kSameAs: index into the plan of the output with the same data
    std::string file_name;  // refused outputs keep theirs too, unused
    std::string refusal;
    std::vector<std::string> notes;  // what the user is told about the archive
};

// Plans the `chosen` records of `records`, in the order given. GetFile
// finds data by position and delivers the first record's at it, so a
// record sharing its position with an earlier one of the same sizes has the
// same data, and one of other sizes cannot be delivered. Records whose data
// overlap otherwise are refused unless `allow_overlap`: one archive of a few
// bytes could else fill the disk. File names come from RecordFileName in
// `charset` (null: DefaultCharset()), made distinct by `names` (null: an
// allocator of the plan's own); a caller that keeps `names` asks it for
// the next free name when an output's name proves taken after all
// (names->TakeNumbered(file_name)). Image entries are named as `images`
// are written.
std::vector<PlannedOutput> PlanOutputs(const RecordSpan& records, const std::vector<size_t>& chosen,
                                       bool allow_overlap, const NameCharset* charset = nullptr,
                                       NameAllocator* names = nullptr,
                                       ImageFiles images = ImageFiles::kBitmap);

// The same plan without file names or notes, for the commands that read
// entries and write no file of them (test, extract to standard output):
// the same refusals, with the same reasons, and the same outputs of equal
// data.
std::vector<PlannedOutput> PlanReads(const RecordSpan& records, const std::vector<size_t>& chosen,
                                     bool allow_overlap, const NameCharset* charset = nullptr);

// Why the output `out` of `plan` (kSameAs), whose data another output has
// delivered, is not delivered again: a copy would let an archive of a few
// bytes fill a disk, so it is refused like overlapping data unless
// --allow-overlap. `why` says why no link serves instead ("no link can be
// made here (...)", "standard output has no links").
std::string RepeatRefusal(const NameCharset& charset, const RecordSpan& records,
                          const std::vector<PlannedOutput>& plan, const PlannedOutput& out,
                          const std::string& why);

}  // namespace velmoth_tool
