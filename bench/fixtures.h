// Archives the benchmarks run on, written at run time into a folder of the
// run's own. Shared by the native benchmarks and the timer for the DLL.
#pragma once

#include <stdint.h>

#include <string>

namespace velmoth_bench {

// Where one fixture lies and what a host would ask of it.
struct Fixture {
    std::string path;
    uint32_t position = 0;     // data offset of the entry that is extracted
    uint32_t read_offset = 0;  // where the bytes the plain read takes begin
    uint32_t read_size = 0;    // how many bytes the plain read takes
    uint32_t output_size = 0;  // bytes the module hands over for that entry
    uint32_t stride = 0;       // an image's bytes per row; 0 for other entries
    uint32_t entry_count = 0;
    uint32_t directory_offset = 0;
    std::string last_name;  // the last entry's name
};

// One ordinary entry of `size` bytes.
bool WriteOrdinaryArchive(const std::string& path, uint32_t size, Fixture* out);
// One image entry of `width` x `height` pixels; the plain read takes its
// pixel rows.
bool WriteImageArchive(const std::string& path, uint16_t width, uint16_t height, Fixture* out);
// `count` entries of 16 bytes or more (so that listing reads a head of
// each), every eighth a small image; names f0000000, f0000001, ...
bool WriteListingArchive(const std::string& path, uint32_t count, Fixture* out);

// A name that no entry of a listing archive has, beginning with the same
// byte as all of them so that no record is skipped by its first byte.
constexpr const char* kMissingName = "f-missing";

// Every archive the benchmarks use, with its file name in the run's folder.
struct FixtureSet {
    Fixture other;       // one small entry: the "other path" a cold cache holds
    Fixture big;         // one ordinary entry of 256 MiB
    Fixture square;      // a 4096 x 4096 image
    Fixture tall;        // a 3 x 65535 image
    Fixture list_small;  // 1,000 entries
    Fixture list_large;  // 100,000 entries
};

// Makes a new folder under the system's temporary folder and writes every
// fixture there; false (with what was made removed) when that fails.
bool WriteFixtureSet(FixtureSet* set, std::string* dir);
void RemoveFixtureSet(const FixtureSet& set, const std::string& dir);

// Median of `n` values (reorders them).
double Median(double* values, int n);

}  // namespace velmoth_bench
