/*
 * Turns the chosen listing indexes into output plans in one pass, keeping their order. For each
 * index it finds the first record at the same position, takes the file name from that record,
 * makes the name usable and then distinct, and gathers notes along the way. RunExtract then asks
 * the module for the record's position and expects the source's output size.
 */
#include "extract_plan.h"

#include <map>

#include "entry_names.h"
#include "host/listing.h"
#include "module_calls.h"

namespace velmoth_tool {

std::vector<PlannedOutput> PlanOutputs(const std::vector<velmoth::EntryInfo>& records,
                                       const std::vector<size_t>& chosen) {
    using velmoth_host::EntryName;
    std::map<uint32_t, size_t> first_at_position;
    // emplace leaves an existing key alone, so the lowest index wins: if records 0 and 3 are both
    // at position 64, record 3 gets source 0.
    for (size_t i = 0; i < records.size(); ++i) first_at_position.emplace(records[i].position, i);

    std::vector<PlannedOutput> plan;
    NameAllocator names;
    for (size_t index : chosen) {
        PlannedOutput out;
        out.record = index;
        out.source = first_at_position[records[index].position];
        const velmoth::EntryInfo& record = records[index];
        const velmoth::EntryInfo& source = records[out.source];
        const std::string entry = Printable(EntryName(record));
        if (out.source != index)
            out.notes.push_back("entry '" + entry + "' shares position " + std::to_string(record.position) +
                                " with '" + Printable(EntryName(source)) + "' and receives its data");

        // The name follows the data, so two chosen records sharing a position ask for the same
        // name and NameAllocator separates them.
        const std::string base = EntryName(source);
        const char* unsafe = UnsafeNameReason(base);
        std::string file_name = unsafe != nullptr ? SafeName(base) : base;
        // The suffix must be added before Take, which has to see the final name to keep it
        // distinct.
        if (IsImage(source) && !EndsWithCaseBlind(file_name, ".bmp")) file_name += ".bmp";
        out.file_name = names.Take(file_name);
        if (unsafe != nullptr)
            out.notes.push_back("entry name '" + Printable(base) + "' " + unsafe + "; written as '" +
                                Printable(out.file_name) + "'");
        else if (out.file_name != file_name)
            out.notes.push_back("entry '" + entry + "' written as '" + Printable(out.file_name) +
                                "': the name is already taken in this extraction");
        plan.push_back(out);
    }
    return plan;
}

}  // namespace velmoth_tool
