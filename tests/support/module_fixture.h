// Access to the module under test, loaded as a host loads it, and helpers
// that take the blocks it hands over apart.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/block.h"
#include "host/module_host.h"
#include "support/archive_builder.h"

namespace velmoth_test {

using velmoth::EntryInfo;
using velmoth_host::CopyOfBlock;
using velmoth_host::TakeCopy;

// The module built beside the test executable, loaded once per process.
velmoth_host::Module& TheModule();
std::string ModulePath();

// What a host's handle variable holds before a call that must not write it.
extern const HGLOBAL kUntouchedHandle;

// GetFileInfo of `name` without the flags, into a record of no interest.
int LookUp(const std::string& path, const char* name = "x");
// Same, into `info`, filled with 0x5A first.
int LookUp(const std::string& path, const std::string& name, EntryInfo* info);

// A failed load leaves the cache Empty, with no block, whatever it held.
void EmptyTheCache();

// CreateFileA as the module opens an archive: reading, sharing reads.
HANDLE OpenForReading(const std::string& path);

// GetArchiveInfo, its records up to and excluding the terminating one.
struct Listing {
    int result = 0;
    CopyOfBlock block;
    std::vector<EntryInfo> records;
};
Listing ListArchive(const std::string& path, UINT flags = 0);

// GetFile with flag 0x100; the block's bytes on result 0.
struct Extraction {
    int result = 0;
    CopyOfBlock block;
};
Extraction ExtractAt(const std::string& path, uint32_t position, UINT flags = velmoth::kFlagToMemory);

// The record LoadDirectory must make for an entry, built here from the
// record's description rather than by the module's code.
EntryInfo ExpectedRecord(const std::string& name, uint32_t position, uint32_t stored_size,
                         uint32_t output_size);
// Same, from a 16-byte name field that may lack a terminator.
EntryInfo ExpectedRecord(const std::array<uint8_t, 16>& name, uint32_t position, uint32_t stored_size,
                         uint32_t output_size);

Bytes RecordBytes(const EntryInfo& record);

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
