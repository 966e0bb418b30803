#include "commands/extract_choice.h"

#include <algorithm>

#include "commands/extract_plan.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "names/name_args.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// Whether `pattern` matches record `i`, by its decoded name or its name as
// list shows it.
bool MatchesRecord(const NamePattern& pattern, const std::vector<std::string>& texts,
                   const std::vector<std::string>& shown, size_t i, bool exact) {
    return pattern.Matches(texts[i], exact) || pattern.Matches(shown[i], exact);
}

}  // namespace

ChosenEntries ChooseEntries(const NameCharset& charset, const EntryChoice& choice,
                            const RecordSpan& records) {
    ChosenEntries out;
    std::vector<size_t>& chosen = out.records;
    if (choice.names.empty()) {
        for (size_t i = 0; i < records.size(); ++i) chosen.push_back(i);
        return out;
    }
    // The tool matches names itself, against the decoded names: the
    // module's lookup compares bytes, and a character with two codes in the
    // charset (CP932's NEC and IBM rows) or one whose second byte it folds
    // would not be found, or another found, by the name list shows.
    std::vector<std::string> texts;  // decoded names, invalid bytes as U+FFFD
    std::vector<std::string> shown;  // as list shows them, escapes and all
    for (const EntryInfo& record : records) {
        const DecodedName decoded = charset.Decode(velmoth_host::EntryName(record));
        texts.push_back(decoded.Text(kReplacementCharacter));
        shown.push_back(decoded.Shown());
    }
    for (const std::string& name : choice.names) {
        const std::string typed = ReadUtf8(name).Shown();
        const NamePattern pattern(name);
        if (pattern.is_pattern()) {
            size_t before = chosen.size();
            for (size_t i = 0; i < records.size(); ++i)
                if (MatchesRecord(pattern, texts, shown, i, choice.exact)) chosen.push_back(i);
            if (chosen.size() == before) out.unmatched.push_back("no entry matches '" + typed + "'");
            continue;
        }
        // A literal name takes the first record of that name, as a lookup by
        // name does.
        size_t index = 0;
        while (index < records.size() && !MatchesRecord(pattern, texts, shown, index, choice.exact)) ++index;
        if (index < records.size()) {
            chosen.push_back(index);
            continue;
        }
        std::string bytes, why;
        out.unmatched.push_back(
            "no entry named '" + typed + "'" +
            (charset.Encode(pattern.literal(), &bytes, &why)
                 ? std::string()
                 : ": the name " + why + " (choose the archive's charset with --charset)"));
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return out;
}

ExitCode ExtractToStdout(velmoth_host::Module& module, Reporter& reporter, const std::string& archive,
                         const NameCharset& charset, bool allow_overlap, const RecordSpan& records,
                         const std::vector<size_t>& chosen, ArchiveWatch* watch) {
    SetStdoutBinary();
    FirstFailure failures;
    // The plan refuses what extract refuses; no file is named.
    const std::vector<PlannedOutput> plan = PlanReads(records, chosen, allow_overlap, &charset);
    for (const PlannedOutput& out : plan) {
        const EntryInfo& record = records[out.record];
        const std::string entry = ShownName(charset, velmoth_host::EntryName(record));
        if (out.action == PlannedOutput::kRefused) {
            failures.Note(reporter.Fail(kExitEntryRefused, archive,
                                        "entry '" + entry + "' not written: " + out.refusal));
            continue;
        }
        if (out.action == PlannedOutput::kSameAs && !allow_overlap) {
            failures.Note(reporter.Fail(
                kExitEntryRefused, archive,
                "entry '" + entry + "' not written: " +
                    RepeatRefusal(charset, records, plan, out, "standard output has no links")));
            continue;
        }
        EntryData fetched;
        if (Failure failure = FetchEntry(module, archive, record, entry, &fetched, watch)) {
            failures.Note(reporter.Fail(failure));
            if (watch->changed()) break;  // what went out stays; nothing more is read
            continue;
        }
        if (!WriteStdout(fetched.data(), fetched.size)) {
            failures.Note(reporter.Fail(kExitFile, "standard output", StdoutError().Text()));
            return failures.status();
        }
    }
    if (!FlushStdout()) failures.Note(reporter.Fail(kExitFile, "standard output", StdoutError().Text()));
    return failures.status();
}

}  // namespace velmoth_tool
