// The module's own part of `velmoth test`: GetArchiveInfo of an archive and
// GetFile of every listed entry into memory, each block freed, and nothing
// else (no plan, no names, no look at the file). scripts/bench_tool.py
// times it beside `velmoth test` of the same archive, so that the tool's
// share and the module's show apart.
//
//   read_every_entry ARCHIVE
#include <stdio.h>

#include <string>
#include <vector>

#include "host/block.h"
#include "host/listing.h"
#include "host/module_host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: read_every_entry ARCHIVE\n");
        return 2;
    }
    velmoth_host::Module module;
    std::string error;
    if (!module.Load(velmoth_host::DefaultModulePath(), &error)) {
        fprintf(stderr, "read_every_entry: %s\n", error.c_str());
        return 1;
    }
    HGLOBAL listing = nullptr;
    if (module.GetArchiveInfo(argv[1], 0, 0, &listing) != velmoth::kResultOk) {
        fprintf(stderr, "read_every_entry: %s: no listing\n", argv[1]);
        return 1;
    }
    std::vector<uint32_t> positions;
    {
        velmoth_host::BlockView block(listing);
        velmoth_host::VisitListing(
            block.data(), block.size(),
            [&positions](const velmoth::EntryInfo& record) { positions.push_back(record.position); });
    }
    for (uint32_t position : positions) {
        HGLOBAL data = nullptr;
        if (module.GetFile(argv[1], static_cast<LONG>(position), &data, velmoth::kFlagToMemory, nullptr, 0) !=
            velmoth::kResultOk) {
            fprintf(stderr, "read_every_entry: %s: no entry at %u\n", argv[1], position);
            return 1;
        }
        GlobalFree(data);
    }
    return 0;
}
