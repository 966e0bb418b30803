#include "commands/extract_plan.h"

#include <map>
#include <tuple>

#include "names/entry_names.h"
#include "host/listing.h"
#include "client/module_calls.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;
using velmoth_host::EntryName;

std::string Quoted(const NameCharset& charset, const EntryInfo& record) {
    return "'" + ShownName(charset, EntryName(record)) + "'";
}

// What a record's data are: equal keys, equal bytes.
using DataKey = std::tuple<uint32_t, uint32_t, uint32_t>;  // position, stored size, output size
DataKey KeyOf(const EntryInfo& r) { return DataKey(r.position, r.stored_size, r.output_size); }

// Refuses, in position order, every output whose stored bytes begin inside
// an earlier-starting one's; outputs of one key stand or fall together.
void RefuseOverlaps(const NameCharset& charset, const RecordSpan& records, std::vector<PlannedOutput>* plan) {
    std::map<DataKey, size_t> first_of_key;  // -> index into the plan
    for (size_t i = 0; i < plan->size(); ++i)
        if ((*plan)[i].action == PlannedOutput::kWrite)
            first_of_key.emplace(KeyOf(records[(*plan)[i].record]), i);
    uint64_t reach = 0;  // the furthest end of the data seen so far
    size_t reacher = 0;
    std::map<DataKey, std::string> refused;
    for (const auto& [key, index] : first_of_key) {
        const EntryInfo& record = records[(*plan)[index].record];
        const uint64_t start = record.position;
        const uint64_t end = start + record.stored_size;
        if (record.stored_size > 0 && start < reach) {
            refused[key] = "its data (bytes " + std::to_string(start) + " to " + std::to_string(end - 1) +
                           ") overlap those of " + Quoted(charset, records[(*plan)[reacher].record]) +
                           " (--allow-overlap writes it all the same)";
            continue;
        }
        if (end > reach) {
            reach = end;
            reacher = index;
        }
    }
    for (PlannedOutput& out : *plan) {
        auto it = refused.find(KeyOf(records[out.record]));
        if (out.action == PlannedOutput::kWrite && it != refused.end()) {
            out.action = PlannedOutput::kRefused;
            out.refusal = it->second;
        }
    }
}

}  // namespace

std::vector<PlannedOutput> PlanOutputs(const RecordSpan& records, const std::vector<size_t>& chosen,
                                       bool allow_overlap, const NameCharset* charset, NameAllocator* names,
                                       ImageFiles images) {
    if (charset == nullptr) charset = &DefaultCharset();
    NameAllocator own_names;
    if (names == nullptr) names = &own_names;
    std::map<uint32_t, size_t> first_at_position;
    for (size_t i = 0; i < records.size(); ++i) first_at_position.emplace(records[i].position, i);

    std::vector<PlannedOutput> plan;
    for (size_t index : chosen) {
        PlannedOutput out;
        out.record = index;
        const EntryInfo& record = records[index];
        const EntryInfo& first = records[first_at_position[record.position]];
        if (KeyOf(first) != KeyOf(record)) {
            out.action = PlannedOutput::kRefused;
            out.refusal = "it shares position " + std::to_string(record.position) + " with " +
                          Quoted(*charset, first) +
                          ", which has other sizes, and the module delivers only that one's data";
        }
        plan.push_back(out);
    }
    if (!allow_overlap) RefuseOverlaps(*charset, records, &plan);

    // Outputs of equal data: the later ones are the first one again.
    std::map<DataKey, size_t> written;
    for (size_t i = 0; i < plan.size(); ++i) {
        PlannedOutput& out = plan[i];
        const EntryInfo& record = records[out.record];
        if (out.action == PlannedOutput::kRefused) {
            // A refused output keeps its name all the same, so that every
            // other name is the one it would be without refusals: a mount,
            // which serves overlapping entries, gives a name the bytes an
            // extraction gives it.
            out.file_name = names->Take(RecordFileName(*charset, record, images).name);
            continue;
        }
        auto [it, fresh] = written.emplace(KeyOf(record), i);
        if (!fresh) {
            out.action = PlannedOutput::kSameAs;
            out.same_as = it->second;
        }

        const RecordFile file = RecordFileName(*charset, record, images);
        const std::string& file_name = file.name;
        out.file_name = names->Take(file_name);
        if (!file.renamed_because.empty())
            out.notes.push_back("entry name " + Quoted(*charset, record) + " " + file.renamed_because +
                                "; written as '" + Printable(out.file_name) + "'");
        else if (out.file_name != file_name)
            out.notes.push_back("entry " + Quoted(*charset, record) + " written as '" +
                                Printable(out.file_name) + "': the name is already taken in this extraction");
        if (out.action == PlannedOutput::kSameAs)
            out.notes.push_back("entry " + Quoted(*charset, record) + " has the data of " +
                                Quoted(*charset, records[plan[out.same_as].record]) + " (position " +
                                std::to_string(record.position) + ")");
    }
    return plan;
}

std::string RepeatRefusal(const NameCharset& charset, const RecordSpan& records,
                          const std::vector<PlannedOutput>& plan, const PlannedOutput& out,
                          const std::string& why) {
    return "its data are those of " + Quoted(charset, records[plan[out.same_as].record]) +
           ", already written, and " + why + " (--allow-overlap writes them again)";
}

}  // namespace velmoth_tool
