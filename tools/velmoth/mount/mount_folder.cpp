#include "mount/mount_folder.h"

#include <algorithm>
#include <tuple>

#include "cli/reporter.h"
#include "commands/extract_plan.h"
#include "host/listing.h"
#include "names/entry_names.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// Which served records' data overlap another served record's (those of
// `plan` not refused; a record left out is never read): records of one
// position and sizes are one data, not an overlap. Sorted by where they
// begin, a record overlaps one before it exactly when it begins before the
// furthest end seen so far, and then it overlaps the record of that end.
std::vector<bool> OverlappingRecords(const RecordSpan& records, const std::vector<PlannedOutput>& plan) {
    std::vector<size_t> order;
    order.reserve(plan.size());
    for (const PlannedOutput& out : plan)
        if (out.action != PlannedOutput::kRefused && records[out.record].stored_size > 0)
            order.push_back(out.record);
    auto key = [&](size_t i) {
        return std::make_tuple(records[i].position, records[i].stored_size, records[i].output_size);
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<bool> overlapping(records.size(), false);
    uint64_t reach = 0;
    size_t reacher = 0, reacher_end = 0;  // [reacher, reacher_end): the records of that end, in `order`
    for (size_t group = 0; group < order.size();) {
        size_t end_of_group = group + 1;
        while (end_of_group < order.size() && key(order[end_of_group]) == key(order[group])) ++end_of_group;
        const EntryInfo& record = records[order[group]];
        const uint64_t start = record.position;
        const uint64_t end = start + record.stored_size;
        if (start < reach)
            for (size_t range : {group, reacher})
                for (size_t k = range; k < (range == group ? end_of_group : reacher_end); ++k)
                    overlapping[order[k]] = true;
        if (end > reach) {
            reach = end;
            reacher = group;
            reacher_end = end_of_group;
        }
        group = end_of_group;
    }
    return overlapping;
}

std::string Quoted(const NameCharset& charset, const EntryInfo& record) {
    return "'" + ShownName(charset, velmoth_host::EntryName(record)) + "'";
}

// Under --png, the image entries of `plan` whose data overlap another's
// are named as bitmaps: their bitmap names, taken from `names` (the plan's
// own), so that every other name is the one extract --png gives. Their
// notes are told again with the new names, and one line says how many.
// Gives which records overlap another's.
std::vector<bool> ServeOverlappingImagesAsBitmaps(const RecordSpan& records, const NameCharset* charset,
                                                  Reporter& reporter, const std::string& archive,
                                                  NameAllocator* names, std::vector<PlannedOutput>* plan) {
    const std::vector<bool> overlapping = OverlappingRecords(records, *plan);
    const NameCharset& shown = charset != nullptr ? *charset : DefaultCharset();
    size_t count = 0;
    for (PlannedOutput& out : *plan) {
        const EntryInfo& record = records[out.record];
        if (out.action == PlannedOutput::kRefused || !overlapping[out.record] ||
            !WrittenAsPng(record, ImageFiles::kPng))
            continue;
        ++count;
        const RecordFile file = RecordFileName(shown, record, ImageFiles::kBitmap);
        out.file_name = names->Take(file.name);
        out.notes.clear();
        if (!file.renamed_because.empty())
            out.notes.push_back("entry name " + Quoted(shown, record) + " " + file.renamed_because +
                                "; written as '" + Printable(out.file_name) + "'");
        else if (out.file_name != file.name)
            out.notes.push_back("entry " + Quoted(shown, record) + " written as '" +
                                Printable(out.file_name) + "': the name is already taken in this extraction");
        if (out.action == PlannedOutput::kSameAs)
            out.notes.push_back("entry " + Quoted(shown, record) + " has the data of " +
                                Quoted(shown, records[(*plan)[out.same_as].record]) + " (position " +
                                std::to_string(record.position) + ")");
    }
    if (count > 0)
        reporter.Report(archive, std::to_string(count) +
                                     " image entries whose data overlap another entry's are served as their "
                                     "bitmaps (.bmp), not as PNG files");
    return overlapping;
}

}  // namespace

Folder BuildFolder(const RecordSpan& records, const NameCharset* charset, Reporter& reporter,
                   const std::string& archive, ImageFiles images) {
    std::vector<size_t> every(records.size());
    for (size_t i = 0; i < records.size(); ++i) every[i] = i;
    NameAllocator names;
    std::vector<PlannedOutput> plan =
        PlanOutputs(records, every, /*allow_overlap=*/true, charset, &names, images);
    std::vector<bool> overlapping(records.size(), false);
    if (images == ImageFiles::kPng)
        overlapping = ServeOverlappingImagesAsBitmaps(records, charset, reporter, archive, &names, &plan);
    Folder folder;
    std::vector<size_t> file_of(plan.size(), 0);  // each output's file
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedOutput& out = plan[i];
        for (const std::string& note : out.notes) reporter.Report(archive, note);
        if (out.action == PlannedOutput::kRefused) {
            reporter.Report(archive, "entry '" +
                                         ShownName(*charset, velmoth_host::EntryName(records[out.record])) +
                                         "' left out: " + out.refusal);
            continue;
        }
        if (out.action == PlannedOutput::kSameAs) {
            file_of[i] = file_of[out.same_as];
        } else {
            FolderFile file;
            file.position = records[out.record].position;
            file.delivered = records[out.record].output_size;
            file.png = WrittenAsPng(records[out.record], images) && !overlapping[out.record];
            file.size = file.png ? kSizeUnknown : file.delivered;
            file_of[i] = folder.files.size();
            folder.files.push_back(file);
        }
        folder.files[file_of[i]].links++;
        folder.entries.push_back(FolderEntry{out.file_name, file_of[i]});
        folder.by_name.emplace(out.file_name, file_of[i]);
    }
    folder.files_listed.assign(1, 0);
    for (const FolderEntry& entry : folder.entries)
        folder.files_listed.push_back(std::max(folder.files_listed.back(), entry.file + 1));
    return folder;
}

}  // namespace velmoth_tool
