// libFuzzer target: one archive per input, written to a file and driven
// through the five exports as a host would: recognition, listing, lookup of
// every listed name in both case modes, extraction of every position. The
// module's sources are built into this target, so its load-time constructor
// has set up the cache before the first input arrives.
//
// Checked on every input: only the answers the module can give, a listing
// that describes exactly the directory in the bytes, lookups that return the
// first matching record, blocks of exactly the listed output size holding
// the entry's bytes or its bitmap, and afterwards nothing allocated, open or
// locked beyond the cache's own block.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "abi/abi.h"
#include "host/block.h"
#include "platform/posix/platform_test.h"
#include "support/archive_builder.h"

using velmoth::EntryInfo;
using velmoth_test::Bytes;

namespace {

constexpr UINT kIgnoreCase = velmoth::kFlagIgnoreCase;
constexpr UINT kToMemory = velmoth::kFlagToMemory;

void Require(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The input, read by the container's rules directly from the bytes.
struct Directory {
    bool valid = false;
    uint32_t count = 0;
    uint32_t offset = 0;
};

Directory ReadDirectory(const uint8_t* data, size_t size) {
    Directory d;
    if (size < 16 || data[0] != 'A' || data[1] != 'R' || data[2] != 'C') return d;
    d.count = Le32(data + 4);
    d.offset = Le32(data + 12);
    if (d.offset + 24ull * d.count > size) return d;
    for (uint32_t i = 0; i < d.count; ++i) {
        const uint8_t* r = data + d.offset + 24ull * i;
        if (static_cast<uint64_t>(Le32(r + 20)) + Le32(r + 16) >= size) return d;
    }
    d.valid = true;
    return d;
}

unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 0x20 : c; }

bool SameName(const char* a, const char* b, bool ignore_case) {
    for (;; ++a, ++b) {
        unsigned char x = *a, y = *b;
        if (ignore_case ? Fold(x) != Fold(y) : x != y) return false;
        if (x == 0) return true;
    }
}

// Locks a block as a host does, copies it out and frees it.
Bytes TakeBlock(HGLOBAL block) {
    Require(VelmothIsBlock(block), "handed-over handle is a live block");
    velmoth_host::CopyOfBlock copy = velmoth_host::TakeCopy(block);
    Require((copy.flags_at_handover & GMEM_LOCKCOUNT) == 0, "block handed over unlocked");
    Require(copy.bytes.size() == copy.size, "handed-over block can be locked");
    return std::move(copy.bytes);
}

void CheckRecord(const EntryInfo& r, const uint8_t* data, const uint8_t* dir_entry) {
    Require(memcmp(r.method_tag, "Velmoth", 8) == 0, "method tag");
    Require(r.position == Le32(dir_entry + 20), "position is the data offset");
    Require(r.stored_size == Le32(dir_entry + 16), "stored size");
    bool image = r.output_size == r.stored_size + 38ull;
    Require(r.output_size == r.stored_size || image, "output size is stored or bitmap size");
    if (image) Require(data[r.position] == 'G' && data[r.position + 1] == 'T', "image entry has a GT header");
    Require(r.timestamp == 0 && r.crc == 0, "timestamp and crc are zero");
    for (uint8_t c : r.path) Require(c == 0, "path is empty");
    size_t n = 0;
    while (n < 16 && dir_entry[n] != 0) ++n;
    Require(memcmp(r.file_name, dir_entry, n) == 0, "file name is the record's name");
    for (size_t k = n; k < sizeof r.file_name; ++k) Require(r.file_name[k] == 0, "file name zero-padded");
}

void CheckExtraction(const EntryInfo& r, const uint8_t* data, const Bytes& block) {
    Require(block.size() == r.output_size, "block size is the output size");
    Bytes entry(data + r.position, data + r.position + r.stored_size);
    if (r.output_size == r.stored_size) {
        Require(block == entry, "ordinary entry delivered byte for byte");
    } else {
        Require(block == velmoth_test::ExpectedBitmap(entry), "image entry delivered as its bitmap");
    }
}

struct Paths {
    std::string dir;
    std::string file[2];
};

Paths& TheFiles() {
    static Paths* paths = [] {
        auto* p = new Paths;
        char templ[] = "/tmp/velmoth-fuzz-XXXXXX";
        Require(mkdtemp(templ) != nullptr, "temporary folder");
        p->dir = templ;
        p->file[0] = p->dir + "/a.arc";
        p->file[1] = p->dir + "/b.arc";
        atexit([] {
            unlink(TheFiles().file[0].c_str());
            unlink(TheFiles().file[1].c_str());
            rmdir(TheFiles().dir.c_str());
        });
        return p;
    }();
    return *paths;
}

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Require(fd >= 0, "input file opens");
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        Require(n > 0, "input file written");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void CheckPluginInfo(const uint8_t* data, size_t size) {
    if (size < 2) return;
    char buffer[300];
    memset(buffer, 'x', sizeof buffer);
    int index = data[0] & 7, length = data[1];
    int n = GetPluginInfo(index, buffer, length);
    if (index > 3 || length == 0) {
        Require(n == 0, "no string for this index or length");
        return;
    }
    Require(n >= 0 && n < length && buffer[n] == 0 && static_cast<int>(strlen(buffer)) == n,
            "information string copied with its terminator");
    for (size_t k = static_cast<size_t>(n) + 1; k < sizeof buffer; ++k)
        Require(buffer[k] == 'x', "nothing written past the string");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckPluginInfo(data, size);

    // Alternate between two names: the cache is never refreshed for the path
    // it holds, so each input gets a path the cache does not describe.
    static unsigned turn = 0;
    const std::string& path = TheFiles().file[turn++ & 1];
    const char* p = path.c_str();
    WriteInput(path, data, size);
    const Directory dir = ReadDirectory(data, size);

    int supported = IsSupported(p, 0);
    Require(supported == (dir.valid ? 1 : 0), "IsSupported agrees with the container rules");

    HGLOBAL untouched = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x5A5A));
    HGLOBAL handle = untouched;
    int listed = GetArchiveInfo(p, 0, 0, &handle);
    std::vector<EntryInfo> records;
    Bytes listing;
    if (!dir.valid) {
        Require(listed == -1, "an invalid archive is not listed");
    } else {
        Require(listed == 0 || listed == 6, "listing answers 0 or 6");
    }
    if (listed == 6) {
        // The file does not change, so only a 16-byte read at some entry's
        // data that runs past the end can make a valid archive fail to load.
        bool head_past_end = false;
        for (uint32_t i = 0; i < dir.count; ++i)
            head_past_end |= Le32(data + dir.offset + 24ull * i + 20) + 16ull > size;
        Require(head_past_end, "a valid archive fails to load only for a short head read");
    }
    if (listed != 0) {
        Require(handle == untouched, "no handle written on failure");
        // The cache is Empty now; lookup and extraction load again and fail.
        EntryInfo info;
        memset(&info, 0x5A, sizeof info);
        Require(GetFileInfo(p, 0, "", 0, &info) == 6, "lookup in an unloadable archive gives 6");
        Require(GetFile(p, 0, &handle, kToMemory, nullptr, 0) == 6, "extraction from it gives 6");
        Require(handle == untouched, "no handle written on failure");
        for (size_t k = 0; k < sizeof info; ++k)
            Require(reinterpret_cast<uint8_t*>(&info)[k] == 0x5A, "record untouched on failure");
    } else {
        listing = TakeBlock(handle);
        Require(listing.size() == (dir.count + 1ull) * sizeof(EntryInfo), "listing holds n + 1 records");
        for (size_t k = dir.count * sizeof(EntryInfo); k < listing.size(); ++k)
            Require(listing[k] == 0, "terminating record is all zero");
        records.resize(dir.count);
        if (dir.count != 0) memcpy(records.data(), listing.data(), dir.count * sizeof(EntryInfo));
        for (uint32_t i = 0; i < dir.count; ++i) CheckRecord(records[i], data, data + dir.offset + 24ull * i);
    }

    for (uint32_t i = 0; i < records.size(); ++i) {
        for (int mode = 0; mode < 2; ++mode) {
            const bool ignore_case = mode == 1;
            std::string wanted = records[i].file_name;
            if (ignore_case)
                for (char& c : wanted) {
                    unsigned char lower = static_cast<unsigned char>(c) | 0x20;
                    if (lower >= 'a' && lower <= 'z') c = static_cast<char>(c ^ 0x20);
                }
            uint32_t first = 0;
            while (!SameName(records[first].file_name, wanted.c_str(), ignore_case)) ++first;
            EntryInfo info;
            int found = GetFileInfo(p, 0, wanted.c_str(), ignore_case ? kIgnoreCase : 0, &info);
            Require(found == 0, "every listed name is found");
            Require(memcmp(&info, &records[first], sizeof info) == 0, "lookup returns the first match");
        }
    }

    // Extraction goes by position, and the first record of a position wins.
    std::vector<const EntryInfo*> by_position;
    uint32_t unused_position = 0;
    for (uint32_t i = 0; i < records.size(); ++i) {
        uint32_t first = 0;
        while (records[first].position != records[i].position) ++first;
        if (records[i].position >= unused_position) unused_position = records[i].position + 1;
        if (first == i) by_position.push_back(&records[i]);
    }
    for (const EntryInfo* r : by_position) {
        handle = untouched;
        int got = GetFile(p, static_cast<LONG>(r->position), &handle, kToMemory, nullptr, 0);
        Require(got == 0, "every listed entry of an unchanged file is extracted");
        CheckExtraction(*r, data, TakeBlock(handle));
    }
    if (listed == 0) {
        handle = untouched;
        Require(GetFile(p, static_cast<LONG>(unused_position), &handle, kToMemory, nullptr, 0) == -1,
                "a position no record has is not found");
        Require(handle == untouched, "no handle written when not found");
    }

    if (listed == 0 && size >= 2) {
        // The archive changes on disk under its cached path: cut short, or
        // rotated so that every cached position now lands on other bytes.
        // The cache keeps serving the old records, and no block may be
        // written past its end whatever the file now holds there.
        const size_t cut = (data[size - 2] | (data[size - 1] << 8)) % (size + 1);
        Bytes rotated(data + cut, data + size);
        rotated.insert(rotated.end(), data, data + cut);
        const Bytes changes[2] = {Bytes(data, data + cut), rotated};
        for (const Bytes& now : changes) {
            WriteInput(path, now.data(), now.size());
            handle = untouched;
            int relisted = GetArchiveInfo(p, 0, 0, &handle);
            if (ReadDirectory(now.data(), now.size()).valid) {
                Require(relisted == 0, "a still valid archive is listed");
                Require(TakeBlock(handle) == listing, "from the records made before");
            } else {
                Require(relisted == -1 && handle == untouched, "an archive no longer valid is refused");
            }
            for (const EntryInfo* entry : by_position) {
                const EntryInfo& r = *entry;
                handle = untouched;
                int got = GetFile(p, static_cast<LONG>(r.position), &handle, kToMemory, nullptr, 0);
                Require(got == 0 || got == 6, "a changed file gives 0 or 6");
                if (got != 0) {
                    Require(handle == untouched, "no handle written on failure");
                    continue;
                }
                Bytes block = TakeBlock(handle);
                Require(block.size() == r.output_size, "block size is the cached output size");
                if (r.output_size == r.stored_size && r.stored_size != 0)
                    Require(r.position + r.stored_size <= now.size() &&
                                memcmp(block.data(), now.data() + r.position, r.stored_size) == 0,
                            "ordinary entry delivered from the file as it is now");
            }
        }
    }

    // Only the cache's block may outlive the calls.
    Require(VelmothLiveBlocks() == (listed == 0 ? 1u : 0u), "no block leaked");
    Require(VelmothOpenFiles() == 0, "no file left open");
    Require(VelmothHeldLocks() == 0, "no lock left held");
    return 0;
}
