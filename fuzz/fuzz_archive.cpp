// libFuzzer target: one archive per input, served from a file in memory and
// driven through the five exports as a host would: recognition, listing,
// lookup of every listed name in both case modes, extraction of every
// position, then the same after the file changed under its cached path.
// The input's first bytes choose one platform fault (which failable call,
// counted over the module's own calls, fails or reads short, once or from
// then on), and whether the cache's block with the index is refused, so
// that loads keep the records alone and lookups search them front to back;
// error paths are explored together with hostile archives. The module's sources are built into this target, so its
// load-time constructor has set up the cache before the first input arrives.
//
// Checked on every input: only the answers the module can give, a listing
// that describes exactly the directory in the bytes, lookups that return the
// first matching record, blocks of exactly the listed output size holding
// the entry's bytes or its bitmap; a call the fault reached answers as a
// fault-free one would or with a failure the fault allows, leaving the
// host's variables untouched; afterwards nothing allocated, open or locked
// beyond the cache's own block, and no kept block unlocked outside the lock.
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
#include "support/module_seam.h"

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

// A block's bytes, leaving it to its owner.
Bytes BytesOf(HGLOBAL block) {
    Require(VelmothIsBlock(block), "handed-over handle is a live block");
    const size_t size = GlobalSize(block);
    const uint8_t* at = static_cast<const uint8_t*>(GlobalLock(block));
    Require(size == 0 || at != nullptr, "handed-over block can be locked");
    Bytes bytes(at, at + (at != nullptr ? size : 0));
    if (at != nullptr) GlobalUnlock(block);
    return bytes;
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

// The two archive paths. In memory unless the input asks for the disk: the
// memory file is served by the same calls, and replacing its bytes is the
// change in place that a rewrite on disk is; a few inputs go to the disk so
// that its code paths stay under the same checks.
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

void WriteToDisk(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Require(fd >= 0, "input file opens");
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        Require(n > 0, "input file written");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void WriteInput(const std::string& path, bool on_disk, const uint8_t* data, size_t size) {
    if (on_disk) {
        VelmothRemoveMemoryFile(path.c_str());
        WriteToDisk(path, data, size);
    } else {
        VelmothPutMemoryFile(path.c_str(), data, size);
    }
}

// ---- the fault the input chooses ----

const VelmothPlatformFunction kFailable[] = {kPfGlobalAlloc, kPfGlobalLock,     kPfCreateFileA,
                                             kPfGetFileSize, kPfSetFilePointer, kPfReadFile};

// The control bytes ahead of the archive: [0] the function (1 to 6 in the
// low three bits, anything else none) and, in bit 7, whether it fails from
// the Nth call on rather than only then; [1] N - 1; [2] the disk instead
// of memory when its low six bits are all set; [3] bit 0, the block with the
// index refused.
constexpr size_t kControlSize = 4;

struct Fault {
    bool armed = false;
    VelmothPlatformFunction function = kPfGlobalAlloc;
    VelmothFaultMode mode = kFaultOnce;
    DWORD calls_left = 0;  // the module's calls of `function` before the failing one, plus one
    bool fired = false;
};

Fault g_fault;

// Runs one export with the fault armed, counting only the module's own
// calls, so that the host's locks and copies between exports never meet it.
// Returns whether the fault fired in this call; it is spent then.
template <class Call>
bool WithFault(Call call) {
    Fault& f = g_fault;
    const bool live = f.armed && !f.fired;
    const DWORD before = VelmothCallCount(f.function);
    if (live) VelmothFailCall(f.function, f.calls_left, f.mode);
    call();
    const bool fired = live && VelmothFaultFired();
    VelmothClearFaults();
    if (live) {
        if (fired) {
            f.fired = true;
        } else {
            f.calls_left -= VelmothCallCount(f.function) - before;
        }
    }
    return fired;
}

// The size of the block with the index to refuse for this input, or 0: none
// where an entry's block could have that size too, since that one must be had.
SIZE_T RefusedBlockSize(const Directory& d, const uint8_t* data) {
    if (!d.valid) return 0;
    const uint64_t bytes = velmoth_test::BlockWithIndexBytes(d.count);
    if (bytes > 0xFFFFFFFFu) return 0;
    for (uint32_t i = 0; i < d.count; ++i) {
        const uint64_t stored = Le32(data + d.offset + 24ull * i + 16);
        if (stored == bytes || stored + 38 == bytes) return 0;
    }
    return static_cast<SIZE_T>(bytes);
}

bool IsMemoryFault() { return g_fault.function == kPfGlobalAlloc || g_fault.function == kPfGlobalLock; }

// A call the fault reached: the failures it allows, or success.
void RequireFaultAnswer(int got, bool listing) {
    if (got == velmoth::kResultOk) return;
    if (IsMemoryFault()) {
        Require(got == velmoth::kResultMemory, "a failed allocation or lock gives 4");
    } else if (listing) {
        Require(got == velmoth::kResultNotFound || got == velmoth::kResultFile,
                "a failed file call lists -1 or 6");
    } else {
        Require(got == velmoth::kResultFile, "a failed file call gives 6");
    }
}

const HGLOBAL kUntouched = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x5A5A));

// The exports with a host's variables: where the fault reached a call, its
// answer is checked against what the fault allows and the call is made
// again without it, so that the checks below see the fault-free answer.
int Supported(const char* p) {
    int got = 0;
    if (WithFault([&] { got = IsSupported(p, 0); })) {
        Require(got == 0 || got == 1, "IsSupported answers 0 or 1");
        got = IsSupported(p, 0);
    }
    return got;
}

int ListOrFetch(bool listing, const char* p, LONG position, HGLOBAL* handle) {
    int got = 0;
    auto call = [&] {
        *handle = kUntouched;
        got = listing ? GetArchiveInfo(p, 0, 0, handle) : GetFile(p, position, handle, kToMemory, nullptr, 0);
    };
    if (WithFault(call)) {
        RequireFaultAnswer(got, listing);
        Bytes faulted;
        if (got == 0) {
            faulted = TakeBlock(*handle);
        } else {
            Require(*handle == kUntouched, "no handle written on failure");
        }
        const int answered = got;
        call();
        if (answered == 0)
            Require(got == 0 && BytesOf(*handle) == faulted, "a call the fault spared answers as without it");
    }
    return got;
}

int List(const char* p, HGLOBAL* handle) { return ListOrFetch(true, p, 0, handle); }
int Fetch(const char* p, LONG position, HGLOBAL* handle) { return ListOrFetch(false, p, position, handle); }

int Look(const char* p, const char* name, UINT flags, EntryInfo* info) {
    int got = 0;
    auto call = [&] {
        memset(info, 0x5A, sizeof *info);
        got = GetFileInfo(p, 0, name, flags, info);
    };
    if (WithFault(call)) {
        RequireFaultAnswer(got, false);
        if (got != 0)
            for (size_t k = 0; k < sizeof *info; ++k)
                Require(reinterpret_cast<uint8_t*>(info)[k] == 0x5A, "record untouched on failure");
        const int answered = got;
        const EntryInfo faulted = *info;
        call();
        if (answered == 0)
            Require(got == 0 && memcmp(&faulted, info, sizeof faulted) == 0,
                    "a call the fault spared answers as without it");
    }
    return got;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
    uint8_t control[kControlSize] = {};
    const size_t control_size = input_size < kControlSize ? input_size : kControlSize;
    if (control_size != 0) memcpy(control, input, control_size);
    const uint8_t* data = input + control_size;
    const size_t size = input_size - control_size;
    g_fault = Fault{};
    if ((control[0] & 7) >= 1 && (control[0] & 7) <= 6) {
        g_fault.armed = true;
        g_fault.function = kFailable[(control[0] & 7) - 1];
        g_fault.mode = (control[0] & 0x80) ? kFaultFromN : kFaultOnce;
        g_fault.calls_left = control[1] + 1u;
    }
    const bool on_disk = (control[2] & 0x3F) == 0x3F;

    CheckPluginInfo(data, size);

    // Alternate between two names: the cache is never refreshed for the path
    // it holds, so each input gets a path the cache does not describe.
    static unsigned turn = 0;
    const std::string& path = TheFiles().file[turn++ & 1];
    const char* p = path.c_str();
    WriteInput(path, on_disk, data, size);
    const Directory dir = ReadDirectory(data, size);
    VelmothRefuseAllocationsOf((control[3] & 1) ? RefusedBlockSize(dir, data) : 0);

    int supported = Supported(p);
    Require(supported == (dir.valid ? 1 : 0), "IsSupported agrees with the container rules");

    const HGLOBAL untouched = kUntouched;
    HGLOBAL handle = untouched;
    int listed = List(p, &handle);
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
        Require(Look(p, "", 0, &info) == 6, "lookup in an unloadable archive gives 6");
        Require(Fetch(p, 0, &handle) == 6, "extraction from it gives 6");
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
            int found = Look(p, wanted.c_str(), ignore_case ? kIgnoreCase : 0, &info);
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
        int got = Fetch(p, static_cast<LONG>(r->position), &handle);
        Require(got == 0, "every listed entry of an unchanged file is extracted");
        CheckExtraction(*r, data, TakeBlock(handle));
    }
    if (listed == 0) {
        Require(Fetch(p, static_cast<LONG>(unused_position), &handle) == -1,
                "a position no record has is not found");
        Require(handle == untouched, "no handle written when not found");
    }

    if (listed == 0 && size >= 2) {
        // The archive changes under its cached path: cut short, or
        // rotated so that every cached position now lands on other bytes.
        // The cache keeps serving the old records, and no block may be
        // written past its end whatever the file now holds there.
        const size_t cut = (data[size - 2] | (data[size - 1] << 8)) % (size + 1);
        Bytes rotated(data + cut, data + size);
        rotated.insert(rotated.end(), data, data + cut);
        const Bytes changes[2] = {Bytes(data, data + cut), rotated};
        for (const Bytes& now : changes) {
            WriteInput(path, on_disk, now.data(), now.size());
            int relisted = List(p, &handle);
            if (ReadDirectory(now.data(), now.size()).valid) {
                Require(relisted == 0, "a still valid archive is listed");
                Require(TakeBlock(handle) == listing, "from the records made before");
            } else {
                Require(relisted == -1 && handle == untouched, "an archive no longer valid is refused");
            }
            for (const EntryInfo* entry : by_position) {
                const EntryInfo& r = *entry;
                int got = Fetch(p, static_cast<LONG>(r.position), &handle);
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

    // (An armed fault may have failed that request before the refusal.)
    if ((control[3] & 1) && !g_fault.armed && listed == 0 && RefusedBlockSize(dir, data) != 0)
        Require(VelmothRefusedAllocations() != 0, "the load asked for the block with the index first");
    // Only the cache's block may outlive the calls.
    Require(VelmothLiveBlocks() == (listed == 0 ? 1u : 0u), "no block leaked");
    Require(VelmothOpenFiles() == 0, "no file left open");
    Require(VelmothHeldLocks() == 0, "no lock left held");
    Require(VelmothLockedBlocks() == 0, "no block left locked");
    Require(VelmothUnguardedKeptUnlocks() == 0, "the cache's block unlocked only under its lock");
    return 0;
}
