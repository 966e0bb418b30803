/*
 * Decides, from names alone, which entry each given file replaces and which files become new
 * entries. The names extract would write are indexed back to their records, each file's base name
 * is looked up there, and a name not found is checked against the kept entries' names before it is
 * added. A file that cannot be placed gets a refusal in its own slot, so planning goes on and the
 * caller can report them together.
 */
#include "commands/update_plan.h"

#include <set>
#include <unordered_map>

#include "commands/extract_plan.h"
#include "host/listing.h"
#include "names/entry_names.h"
#include "names/name_args.h"
#include "output/file_io.h"

namespace velmoth_tool {

namespace {

// The kind is left at its default, kRefused.
UpdateFile Refused(ExitCode status, const std::string& reason) {
    UpdateFile file;
    file.status = status;
    file.reason = reason;
    return file;
}

}  // namespace

// `removed` is indexed by record, so it must be as long as `records`.
UpdatePlan PlanUpdate(const RecordSpan& records, const std::vector<bool>& removed,
                      const std::vector<std::string>& files, const NameCharset& charset, bool allow_overlap) {
    UpdatePlan plan;
    plan.replaced_by.assign(records.size(), -1);

    // The file name extract gives each entry, as a bitmap and as a PNG
    // (the same names where no image has pixels); records it would refuse
    // to write are refused here too.
    std::vector<size_t> every(records.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    const std::vector<PlannedOutput> as_bitmaps =
        PlanOutputs(records, every, allow_overlap, &charset, nullptr, ImageFiles::kBitmap);
    bool any_png = false;
    for (const velmoth::EntryInfo& record : records)
        any_png = any_png || WrittenAsPng(record, ImageFiles::kPng);
    const std::vector<PlannedOutput> as_pngs =
        any_png ? PlanOutputs(records, every, allow_overlap, &charset, nullptr, ImageFiles::kPng)
                : std::vector<PlannedOutput>();
    std::unordered_map<std::string, size_t> entry_of_file;  // file name -> record
    entry_of_file.reserve(records.size());
    std::set<std::string> ambiguous;
    // Bitmap names go in first and emplace keeps the first holder. One record found again under
    // the same name is no conflict; a.png held by record 2 as a bitmap run names it and by record
    // 5 as a PNG run does is ambiguous.
    for (const auto* outputs : {&as_bitmaps, &as_pngs})
        for (const PlannedOutput& out : *outputs) {
            auto [it, fresh] = entry_of_file.emplace(out.file_name, out.record);
            if (!fresh && it->second != out.record) ambiguous.insert(out.file_name);
        }
    // One list is enough here: walking both would report an entry refused in each of them twice.
    for (const PlannedOutput& out : as_bitmaps)
        if (out.action == PlannedOutput::kRefused && !removed[out.record])
            plan.refused_entries.emplace_back(out.record, out.refusal);

    // Each FILE replaces the entry it is named after, or is added.
    std::unordered_map<std::string, std::string>
        taken;  // folded name -> what has it; made for the first addition
    std::set<std::string> seen_files;
    // Each pass pushes exactly one UpdateFile, since the caller pairs plan.files[f] with files[f].
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        const std::string base = BaseName(file);
        // Folders are ignored: of x/a.txt and y/a.txt the second is refused, even when the first
        // was refused for another reason.
        if (!seen_files.insert(base).second) {
            plan.files.push_back(Refused(kExitUsage, "another FILE has the same name"));
            continue;
        }
        // This must come before the lookup, which would quietly pick whichever record was indexed
        // first.
        if (ambiguous.count(base) != 0) {
            plan.files.push_back(Refused(kExitRefused,
                                         "two entries are extracted under this name, one as a bitmap and one "
                                         "as a PNG; which it replaces cannot be told"));
            continue;
        }
        auto it = entry_of_file.find(base);
        if (it != entry_of_file.end()) {
            const size_t record = it->second;
            if (removed[record]) {
                plan.files.push_back(Refused(kExitUsage, "it names an entry that --delete removes"));
                continue;
            }
            UpdateFile replaces;
            replaces.kind = UpdateFile::kReplaces;
            replaces.record = record;
            plan.replaced_by[record] = static_cast<int>(f);
            plan.files.push_back(replaces);
            continue;
        }
        UpdateFile adds;
        std::string why;
        if (!EntryNameBytes(charset, base, &adds.name, &why)) {
            plan.files.push_back(Refused(kExitRefused, why));
            continue;
        }
        // The lookup above is by exact letter case, so with an entry README kept, a file readme
        // arrives here and is refused rather than replacing it. Names of removed entries are left
        // out and are free for additions.
        if (taken.empty())
            for (size_t i = 0; i < records.size(); ++i)
                if (!removed[i])
                    taken.emplace(FoldCase(velmoth_host::EntryName(records[i])), "an entry of the archive");
        auto [held, fresh] = taken.emplace(FoldCase(adds.name), file);
        if (!fresh) {
            plan.files.push_back(Refused(kExitRefused, "entry name '" + ReadUtf8(base).Shown() +
                                                           "' is already used by " + held->second));
            continue;
        }
        adds.kind = UpdateFile::kAdds;
        plan.files.push_back(adds);
    }
    return plan;
}

}  // namespace velmoth_tool
