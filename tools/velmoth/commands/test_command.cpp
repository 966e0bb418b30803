// test: every entry of each archive read through the module into memory
// and checked, as `unzip -t` checks; nothing is written.
#include <stdio.h>

#include "commands/bitmap_input.h"
#include "commands/commands.h"
#include "names/entry_names.h"
#include "host/listing.h"
#include "client/module_calls.h"

namespace velmoth_tool {

ExitCode RunTest(velmoth_host::Module& module, Reporter& reporter, const TestOptions& options) {
    FirstFailure failures;
    for (const std::string& archive : options.archives) {
        const std::string shown_archive = Printable(reporter.Shown(archive));
        std::vector<velmoth::EntryInfo> records;
        ExitCode status = ReadListing(module, archive, reporter, &records);
        failures.Note(status);
        if (status != kExitOk) continue;
        if (options.verbose) printf("%s:\n", shown_archive.c_str());
        size_t bad = 0;
        for (const velmoth::EntryInfo& record : records) {
            const std::string entry = ShownName(*options.charset, velmoth_host::EntryName(record));
            status = FetchEntry(module, reporter, archive, record, entry,
                                [&](const unsigned char* data, size_t size) {
                                    std::string why;
                                    const char* fault = IsImage(record) ? DeliveredBitmapFault(data, size, &why) : nullptr;
                                    if (fault == nullptr) return kExitOk;
                                    return reporter.Fail(kExitModule, archive,
                                                         "entry '" + entry + "': the delivered bitmap " + fault);
                                });
            failures.Note(status);
            bad += status != kExitOk;
            if (options.verbose) printf("  %-4s %s\n", status == kExitOk ? "ok" : "BAD", entry.c_str());
        }
        if (bad == 0)
            printf("%s: %zu %s, all good\n", shown_archive.c_str(), records.size(),
                   records.size() == 1 ? "entry" : "entries");
        else
            printf("%s: %zu of %zu %s bad\n", shown_archive.c_str(), bad, records.size(),
                   records.size() == 1 ? "entry" : "entries");
        fflush(stdout);
    }
    return failures.status();
}

}  // namespace velmoth_tool
