#include "commands/extract_choice.h"

#include <string.h>

#include <algorithm>

#include "commands/extract_plan.h"
#include "output/file_io.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "client/archive_path_for_module.h"
#include "names/name_args.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// The first record matching literal `name` by the tool's own rule.
size_t FirstMatching(const std::vector<std::string>& texts, const std::string& name, bool exact) {
    for (size_t i = 0; i < texts.size(); ++i)
        if (NameMatches(name, texts[i], exact)) return i;
    return texts.size();
}

}  // namespace

ExitCode ChooseEntries(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                       const std::vector<EntryInfo>& records, std::vector<size_t>* chosen,
                       FirstFailure* failures) {
    if (options.names.empty()) {
        for (size_t i = 0; i < records.size(); ++i) chosen->push_back(i);
        return kExitOk;
    }
    const NameCharset& charset = *options.charset;
    std::vector<std::string> texts;  // decoded names, invalid bytes as U+FFFD
    for (const EntryInfo& record : records)
        texts.push_back(charset.Decode(velmoth_host::EntryName(record)).Text(kReplacementCharacter));
    const UINT flags = options.exact ? 0 : velmoth::kFlagIgnoreCase;
    for (const std::string& name : options.names) {
        const std::string shown = ReadUtf8(name).Shown();
        if (IsNamePattern(name)) {
            size_t before = chosen->size();
            for (size_t i = 0; i < records.size(); ++i)
                if (NameMatches(name, texts[i], options.exact)) chosen->push_back(i);
            if (chosen->size() == before)
                failures->Note(reporter.Fail(kExitNotFound, options.archive, "no entry matches '" + shown + "'"));
            continue;
        }
        std::string bytes, why;
        if (!charset.Encode(name, &bytes, &why)) {
            failures->Note(reporter.Fail(kExitNotFound, options.archive,
                                         "no entry named '" + shown + "': the name " + why +
                                             " (choose the archive's charset with --charset)"));
            continue;
        }
        EntryInfo info;
        int result = module.GetFileInfo(ForModule(options.archive), 0, bytes.c_str(), flags, &info);
        if (result != velmoth::kResultOk) {
            failures->Note(reporter.FailModuleResult(result, options.archive, kExitNotFound,
                                                     "no entry named '" + shown + "'"));
            continue;
        }
        // The record found is the first in directory order that is equal
        // byte for byte.
        size_t index = records.size();
        for (size_t i = 0; i < records.size() && index == records.size(); ++i)
            if (memcmp(&records[i], &info, sizeof(info)) == 0) index = i;
        if (index == records.size())
            return reporter.Fail(kExitModule, options.archive,
                                 "the record found for '" + shown + "' is not in the listing");
        // Ignoring case, the module folds every byte in the letter range,
        // second bytes of double-byte characters too, and so may answer
        // with another character's name; the decoded names decide.
        if (!NameMatches(name, texts[index], options.exact)) index = FirstMatching(texts, name, options.exact);
        if (index == records.size()) {
            failures->Note(reporter.Fail(kExitNotFound, options.archive, "no entry named '" + shown + "'"));
            continue;
        }
        chosen->push_back(index);
    }
    std::sort(chosen->begin(), chosen->end());
    chosen->erase(std::unique(chosen->begin(), chosen->end()), chosen->end());
    return kExitOk;
}

ExitCode ExtractToStdout(velmoth_host::Module& module, Reporter& reporter, const ExtractOptions& options,
                         const std::vector<EntryInfo>& records, const std::vector<size_t>& chosen) {
    SetStdoutBinary();
    FirstFailure failures;
    // The plan refuses what extract refuses; its file names are not used.
    for (const PlannedOutput& out : PlanOutputs(records, chosen, options.allow_overlap, options.charset)) {
        const EntryInfo& record = records[out.record];
        const std::string entry = ShownName(*options.charset, velmoth_host::EntryName(record));
        if (out.action == PlannedOutput::kRefused) {
            failures.Note(reporter.Fail(kExitEntryRefused, options.archive,
                                        "entry '" + entry + "' not written: " + out.refusal));
            continue;
        }
        bool stdout_failed = false;
        failures.Note(FetchEntry(module, reporter, options.archive, record, entry,
                                 [&](const unsigned char* data, size_t size) {
                                     if (WriteStdout(data, size)) return kExitOk;
                                     stdout_failed = true;
                                     return reporter.Fail(kExitFile, "standard output", ErrnoText());
                                 }));
        if (stdout_failed) return failures.status();
    }
    if (!FlushStdout()) failures.Note(reporter.Fail(kExitFile, "standard output", ErrnoText()));
    return failures.status();
}

}  // namespace velmoth_tool
