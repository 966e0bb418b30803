// The least work a host could do to get the bytes each module call hands
// over, written once with plain file calls of the platform (POSIX natively,
// Win32 under Wine) so that both benchmark programs compare alike.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "host/module_host.h"

namespace velmoth_bench {

using velmoth::EntryInfo;
using Records = std::vector<EntryInfo>;

// Opens `path`, seeks to `offset` and reads `size` bytes with one read call
// into a new buffer (free it with free()); null when any step fails.
unsigned char* PlainRead(const std::string& path, uint32_t offset, uint32_t size);

// GetFile's limit: the same open, seek and one read of `size` bytes, into a
// block of `block_size` bytes allocated as the module allocates its own
// (GlobalAlloc(GMEM_MOVEABLE), so the same kind of pages), at the same
// place the module's bytes land: the end of the block. For an image that is
// offset 54, behind the bitmap headers; the copy out of the page cache runs
// at a speed that depends on how source and destination are aligned, so a
// limit reading to another offset would measure that instead of the
// module. Null when any step fails; free it with GlobalFree().
HGLOBAL PlainReadToBlockEnd(const std::string& path, uint32_t offset, uint32_t size, uint32_t block_size);

// A new buffer (free it with free()) of the listing's size holding
// `records` and a zero record: the one copy every listing makes.
unsigned char* CopyRecords(const std::vector<EntryInfo>& records);

// A listing that builds its records: the directory read once, 16 bytes read
// at the data of every entry of 16 bytes or more, then the copy.
unsigned char* LeastListingIo(const Fixture& f, const std::vector<EntryInfo>& records);

// The directory read once and each record checked against the file's size.
bool LeastValidation(const Fixture& f);

// A listing of records already built: LeastValidation, then the copy.
unsigned char* LeastValidationAndCopy(const Fixture& f, const std::vector<EntryInfo>& records);

// The records of the module's listing of `f`, taken once to feed the copies;
// empty when the listing fails.
std::vector<EntryInfo> ListingOf(velmoth_host::Module& module, const Fixture& f);

// What both benchmark programs run on: the module beside them, the fixtures
// in a folder of the run's own, and the records of the two listings.
struct Session {
    velmoth_host::Module module;
    FixtureSet set;
    std::string dir;
    Records small_records, large_records;
};
// Loads the module and writes the fixtures; false, with a line on stderr
// that starts with `program`, when either fails.
bool StartSession(Session* session, const char* program);
// Unloads the module and removes the fixtures.
void EndSession(Session* session);

// Whole-archive work, as a viewer that shows every entry does it: GetFile
// of every record's position, or GetFileInfo of every record's name (with
// its letters' case swapped when `blind`), `rounds` times over; with `step`
// above 1, of every step-th record only. Both count the calls that did not
// answer as they must.
int GetEveryEntry(velmoth_host::Module& module, const Fixture& f, const Records& records, int rounds,
                  size_t step = 1);
int LookUpEveryName(velmoth_host::Module& module, const Fixture& f, const Records& records, int rounds,
                    bool blind, size_t step = 1);

// A linear search of `records` for `name`, copying the match to `out`.
bool ScanForName(const std::vector<EntryInfo>& records, const char* name, EntryInfo* out);

}  // namespace velmoth_bench
