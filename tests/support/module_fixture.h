// Access to the module under test, loaded as a host loads it, and helpers
// that take the blocks it hands over apart.
#pragma once

#include <string>
#include <vector>

#include "host/module_host.h"
#include "support/archive_builder.h"

namespace velmoth_test {

using velmoth_host::HostEntryInfo;

// The module built beside the test executable, loaded once per process.
velmoth_host::Module& TheModule();
std::string ModulePath();

// What a host sees of a block it received: its flags and size before it
// locked it, and its bytes. The block is freed.
struct ReceivedBlock {
    unsigned flags_at_handover = 0;  // GlobalFlags as received
    size_t size = 0;                 // GlobalSize as received
    Bytes bytes;
};
ReceivedBlock TakeBlock(HGLOBAL block);

// GetArchiveInfo, its records up to and excluding the terminating one.
struct Listing {
    int result = 0;
    ReceivedBlock block;
    std::vector<HostEntryInfo> records;
};
Listing ListArchive(const std::string& path, UINT flags = 0);

// GetFile with flag 0x100; the block's bytes on result 0.
struct Extraction {
    int result = 0;
    ReceivedBlock block;
};
Extraction ExtractAt(const std::string& path, uint32_t position, UINT flags = velmoth_host::kFlagToMemory);

// The record LoadDirectory must make for an entry, built here from the
// record's description rather than by the module's code.
HostEntryInfo ExpectedRecord(const std::string& name, uint32_t position, uint32_t stored_size,
                             uint32_t output_size);
// Same, from a 16-byte name field that may lack a terminator.
HostEntryInfo ExpectedRecord(const std::array<uint8_t, 16>& name, uint32_t position,
                             uint32_t stored_size, uint32_t output_size);

Bytes RecordBytes(const HostEntryInfo& record);

// An archive written by the builder, its entries back to back, with what a
// host must receive from it. Entries whose data start with "GT" are images.
struct ExpectedArchive {
    struct Entry {
        std::string name;
        uint32_t position;
        Bytes record;  // what GetFileInfo copies
        Bytes output;  // what GetFile hands over
    };
    std::string path;
    Bytes listing;  // what GetArchiveInfo hands over: n + 1 records
    std::vector<Entry> entries;
};
ExpectedArchive MakeExpectedArchive(const std::string& stem,
                                    const std::vector<std::pair<std::string, Bytes>>& contents);

}  // namespace velmoth_test
