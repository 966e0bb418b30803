#include "commands/extract_plan.h"

#include <algorithm>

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

// What a record's data are: equal keys, equal bytes. Ordered by position,
// then stored size, then output size.
struct DataKey {
    uint32_t position, stored_size, output_size;
    bool operator==(const DataKey& o) const {
        return position == o.position && stored_size == o.stored_size && output_size == o.output_size;
    }
    bool operator!=(const DataKey& o) const { return !(*this == o); }
    bool operator<(const DataKey& o) const {
        if (position != o.position) return position < o.position;
        if (stored_size != o.stored_size) return stored_size < o.stored_size;
        return output_size < o.output_size;
    }
};
DataKey KeyOf(const EntryInfo& r) { return DataKey{r.position, r.stored_size, r.output_size}; }

// An output of the plan by its data: sorted on (key, index), the outputs of
// equal data sit together, the earliest in the plan first. Listings are
// in position order as a rule, so the sort finds its work done.
struct KeyedOutput {
    DataKey key;
    size_t index;  // into the plan
    bool operator<(const KeyedOutput& o) const { return key < o.key || (key == o.key && index < o.index); }
};

std::vector<KeyedOutput> WrittenByKey(const RecordSpan& records, const std::vector<PlannedOutput>& plan) {
    std::vector<KeyedOutput> by_key;
    by_key.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].action == PlannedOutput::kWrite) by_key.push_back({KeyOf(records[plan[i].record]), i});
    if (!std::is_sorted(by_key.begin(), by_key.end())) std::sort(by_key.begin(), by_key.end());
    return by_key;
}

// For each of `chosen`, the index of the first record of `records` at its
// position: the one whose data GetFile delivers there.
std::vector<size_t> FirstAtPositions(const RecordSpan& records, const std::vector<size_t>& chosen) {
    std::vector<size_t> first(chosen);
    bool increasing = true;
    for (size_t i = 1; i < records.size() && increasing; ++i)
        increasing = records[i - 1].position < records[i].position;
    if (increasing) return first;  // every record is the first at its position
    std::vector<std::pair<uint32_t, size_t>> by_position(records.size());
    for (size_t i = 0; i < records.size(); ++i) by_position[i] = {records[i].position, i};
    std::sort(by_position.begin(), by_position.end());
    for (size_t& index : first)
        index = std::lower_bound(by_position.begin(), by_position.end(),
                                 std::pair<uint32_t, size_t>(records[index].position, 0))
                    ->second;
    return first;
}

// Refuses, in position order, every output whose stored bytes begin inside
// an earlier-starting one's; outputs of one key stand or fall together.
// `by_key` holds the outputs still to be written; the refused leave it.
void RefuseOverlaps(const NameCharset& charset, const RecordSpan& records, std::vector<PlannedOutput>* plan,
                    std::vector<KeyedOutput>* by_key) {
    uint64_t reach = 0;  // the furthest end of the data seen so far
    size_t reacher = 0;
    size_t kept = 0;
    for (size_t group = 0; group < by_key->size();) {
        size_t end_of_group = group + 1;
        while (end_of_group < by_key->size() && (*by_key)[end_of_group].key == (*by_key)[group].key)
            ++end_of_group;
        const size_t index = (*by_key)[group].index;
        const EntryInfo& record = records[(*plan)[index].record];
        const uint64_t start = record.position;
        const uint64_t end = start + record.stored_size;
        if (record.stored_size > 0 && start < reach) {
            const std::string refusal = "its data (bytes " + std::to_string(start) + " to " +
                                        std::to_string(end - 1) + ") overlap those of " +
                                        Quoted(charset, records[(*plan)[reacher].record]) +
                                        " (--allow-overlap writes it all the same)";
            for (size_t k = group; k < end_of_group; ++k) {
                PlannedOutput& out = (*plan)[(*by_key)[k].index];
                out.action = PlannedOutput::kRefused;
                out.refusal = refusal;
            }
        } else {
            if (end > reach) {
                reach = end;
                reacher = index;
            }
            for (size_t k = group; k < end_of_group; ++k) (*by_key)[kept++] = (*by_key)[k];
        }
        group = end_of_group;
    }
    by_key->resize(kept);
}

}  // namespace

std::vector<PlannedOutput> PlanReads(const RecordSpan& records, const std::vector<size_t>& chosen,
                                     bool allow_overlap, const NameCharset* charset) {
    if (charset == nullptr) charset = &DefaultCharset();
    const std::vector<size_t> first_at_position = FirstAtPositions(records, chosen);
    std::vector<PlannedOutput> plan(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
        PlannedOutput& out = plan[i];
        out.record = chosen[i];
        const EntryInfo& record = records[out.record];
        const EntryInfo& first = records[first_at_position[i]];
        if (KeyOf(first) != KeyOf(record)) {
            out.action = PlannedOutput::kRefused;
            out.refusal = "it shares position " + std::to_string(record.position) + " with " +
                          Quoted(*charset, first) +
                          ", which has other sizes, and the module delivers only that one's data";
        }
    }
    std::vector<KeyedOutput> by_key = WrittenByKey(records, plan);
    if (!allow_overlap) RefuseOverlaps(*charset, records, &plan, &by_key);

    // Outputs of equal data: the later ones are the first one again.
    size_t first_of_key = 0;
    for (size_t k = 0; k < by_key.size(); ++k) {
        if (k == 0 || by_key[k].key != by_key[k - 1].key) {
            first_of_key = by_key[k].index;
            continue;
        }
        plan[by_key[k].index].action = PlannedOutput::kSameAs;
        plan[by_key[k].index].same_as = first_of_key;
    }
    return plan;
}

std::vector<PlannedOutput> PlanOutputs(const RecordSpan& records, const std::vector<size_t>& chosen,
                                       bool allow_overlap, const NameCharset* charset, NameAllocator* names,
                                       ImageFiles images) {
    if (charset == nullptr) charset = &DefaultCharset();
    NameAllocator own_names;
    if (names == nullptr) names = &own_names;
    names->Reserve(chosen.size());
    std::vector<PlannedOutput> plan = PlanReads(records, chosen, allow_overlap, charset);
    for (PlannedOutput& out : plan) {
        const EntryInfo& record = records[out.record];
        RecordFile file = RecordFileName(*charset, record, images);
        out.file_name = names->Take(file.name);
        // A refused output keeps its name all the same, so that every
        // other name is the one it would be without refusals: a mount,
        // which serves overlapping entries, gives a name the bytes an
        // extraction gives it.
        if (out.action == PlannedOutput::kRefused) continue;
        if (!file.renamed_because.empty())
            out.notes.push_back("entry name " + Quoted(*charset, record) + " " + file.renamed_because +
                                "; written as '" + Printable(out.file_name) + "'");
        else if (out.file_name != file.name)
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
