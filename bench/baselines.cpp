/*
 * Supplies the reference figures the module is measured against, and the helpers that drive the
 * module itself. The reference reads open the archive afresh on every call, through one small
 * wrapper over Win32 or POSIX, and give up at the first step that fails. For listings, the header
 * leads to a directory of 24-byte records, which is walked for its I/O or checks, while the result
 * is copied from records the caller already has. StartSession gets those records from the module,
 * so it has to run before the benchmarks that use them.
 */
#include "baselines.h"

#include "host/block.h"
#include "host/listing.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmoth_bench {

namespace {

// A file opened for reading with the platform's own calls, nothing more.
class PlainFile {
public:
#ifdef _WIN32
    explicit PlainFile(const std::string& path)
        : h_(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr)) {}
    ~PlainFile() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    uint64_t Size() const {
        DWORD high = 0;
        DWORD low = GetFileSize(h_, &high);
        return (static_cast<uint64_t>(high) << 32) | low;
    }
    bool Seek(uint32_t offset) {
        return SetFilePointer(h_, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == offset;
    }
    bool Read(void* buffer, uint32_t size) {
        DWORD got = 0;
        return ReadFile(h_, buffer, size, &got, nullptr) && got == size;
    }

private:
    HANDLE h_;
#else
    explicit PlainFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~PlainFile() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Finding the size moves the file position to the end, so a Seek has to come before the next
    // Read.
    uint64_t Size() const { return static_cast<uint64_t>(lseek(fd_, 0, SEEK_END)); }
    bool Seek(uint32_t offset) { return lseek(fd_, offset, SEEK_SET) == static_cast<off_t>(offset); }
    bool Read(void* buffer, uint32_t size) { return read(fd_, buffer, size) == static_cast<ssize_t>(size); }

private:
    int fd_;
#endif
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;
};

// Assembles a little-endian value: 10 00 00 80 gives 0x80000010. The top byte is made unsigned
// before the shift, which could otherwise reach an int's sign bit.
uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The whole directory, read with one read into a new buffer that nothing
// fills beforehand.
struct Directory {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
};

// Takes the entry count from header offset 4 and the directory's position from offset 12, so 1,000
// entries mean one read of 24,000 bytes. After false, the buffer may be missing or partly filled.
bool ReadDirectory(PlainFile& file, Directory* dir) {
    unsigned char header[16];
    if (!file.ok() || !file.Seek(0) || !file.Read(header, 16)) return false;
    dir->size = 24u * Le32(header + 4);
    // std::make_unique would zero the array first and charge that extra pass to the limit.
    dir->bytes.reset(new unsigned char[dir->size]);
    return file.Seek(Le32(header + 12)) && file.Read(dir->bytes.get(), static_cast<uint32_t>(dir->size));
}

}  // namespace

unsigned char* PlainRead(const std::string& path, uint32_t offset, uint32_t size) {
    PlainFile file(path);
    unsigned char* buffer = static_cast<unsigned char*>(malloc(size));
    if (buffer == nullptr || !file.ok() || !file.Seek(offset) || !file.Read(buffer, size)) {
        free(buffer);
        return nullptr;
    }
    return buffer;
}

HGLOBAL PlainReadToBlockEnd(const std::string& path, uint32_t offset, uint32_t size, uint32_t block_size) {
    // Keeps block_size - size below from wrapping. A 12-byte row in a 66-byte block lands at
    // offset 54.
    if (size > block_size) return nullptr;
    PlainFile file(path);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, block_size);
    unsigned char* at = block != nullptr ? static_cast<unsigned char*>(GlobalLock(block)) : nullptr;
    bool ok = at != nullptr && file.ok() && file.Seek(offset) && file.Read(at + (block_size - size), size);
    // Unlocked on success too, so the caller has to lock the block before reading it.
    if (at != nullptr) GlobalUnlock(block);
    if (!ok && block != nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    return block;
}

unsigned char* CopyRecords(const std::vector<EntryInfo>& records) {
    size_t bytes = records.size() * sizeof(EntryInfo);
    // calloc leaves the extra last record zero, since memcpy covers just the real ones.
    unsigned char* out = static_cast<unsigned char*>(calloc(bytes + sizeof(EntryInfo), 1));
    if (out != nullptr) memcpy(out, records.data(), bytes);
    return out;
}

unsigned char* LeastListingIo(const Fixture& f, const std::vector<EntryInfo>& records) {
    PlainFile file(f.path);
    Directory dir;
    bool ok = ReadDirectory(file, &dir);
    unsigned char head[16];
    // Offset 16 of a record holds the data size, offset 20 the data position. The first failed
    // read ends the walk.
    for (size_t at = 0; ok && at < dir.size; at += 24)
        if (Le32(&dir.bytes[at + 16]) >= 16) ok = file.Seek(Le32(&dir.bytes[at + 20])) && file.Read(head, 16);
    return ok ? CopyRecords(records) : nullptr;
}

bool LeastValidation(const Fixture& f) {
    PlainFile file(f.path);
    uint64_t size = file.ok() ? file.Size() : 0;
    Directory dir;
    bool ok = ReadDirectory(file, &dir);
    // The sum is made in 64 bits: position 0xFFFFFFF0 plus size 0x20 gives 0x100000010, where 32
    // bits would wrap to 0x10 and pass. Data must end strictly before the file does.
    for (size_t at = 0; ok && at < dir.size; at += 24)
        ok = static_cast<uint64_t>(Le32(&dir.bytes[at + 20])) + Le32(&dir.bytes[at + 16]) < size;
    return ok;
}

unsigned char* LeastValidationAndCopy(const Fixture& f, const std::vector<EntryInfo>& records) {
    return LeastValidation(f) ? CopyRecords(records) : nullptr;
}

std::vector<EntryInfo> ListingOf(velmoth_host::Module& module, const Fixture& f) {
    HGLOBAL h = nullptr;
    if (module.GetArchiveInfo(f.path.c_str(), 0, 0, &h) != 0) return {};
    const velmoth_host::CopyOfBlock listing = velmoth_host::TakeCopy(h);
    return velmoth_host::ParseListing(listing.bytes.data(), listing.bytes.size());
}

bool StartSession(Session* session, const char* program) {
    std::string error;
    if (!session->module.Load(velmoth_host::DefaultModulePath(), &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return false;
    }
    if (!WriteFixtureSet(&session->set, &session->dir)) {
        fprintf(stderr, "%s: cannot write the fixtures in a temporary folder\n", program);
        return false;
    }
    // An empty listing is not reported here; BM_GetArchiveInfo notices it when it compares the
    // record count with entry_count.
    session->small_records = ListingOf(session->module, session->set.list_small);
    session->large_records = ListingOf(session->module, session->set.list_large);
    return true;
}

void EndSession(Session* session) {
    session->module.Unload();
    RemoveFixtureSet(session->set, session->dir);
}

// step must be at least 1, or the loop never advances; 1,000 records with step 8 make 125 calls a
// round.
int GetEveryEntry(velmoth_host::Module& module, const Fixture& f, const Records& records, int rounds,
                  size_t step) {
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < records.size(); i += step) {
            const EntryInfo& r = records[i];
            HGLOBAL block = nullptr;
            // GlobalSize is asked only after GetFile returned 0; a block of the wrong size is
            // still freed below.
            if (module.GetFile(f.path.c_str(), static_cast<LONG>(r.position), &block, velmoth::kFlagToMemory,
                               nullptr, 0) != 0 ||
                GlobalSize(block) != r.output_size)
                ++wrong;
            if (block != nullptr) GlobalFree(block);
        }
    }
    return wrong;
}

int LookUpEveryName(velmoth_host::Module& module, const Fixture& f, const Records& records, int rounds,
                    bool blind, size_t step) {
    const UINT flags = blind ? velmoth::kFlagIgnoreCase : 0;
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const EntryInfo& r : records) {
        std::string name(r.file_name, strnlen(r.file_name, sizeof r.file_name));
        // Bit 0x20 is the case bit of ASCII letters: 'f' 0x66 becomes 'F' 0x46, while digits stay
        // unchanged.
        for (char& c : name)
            if (blind && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
        names.push_back(name);
    }
    int wrong = 0;
    EntryInfo info;
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < records.size(); i += step)
            if (module.GetFileInfo(f.path.c_str(), 0, names[i].c_str(), flags, &info) != 0 ||
                info.position != records[i].position)
                ++wrong;
    return wrong;
}

// The walk stops at the first difference or where name ends, and equality there means both ended
// together: f-missing against f0000000 stops at index 1 and fails. The first match wins; without
// one, out is untouched.
bool ScanForName(const std::vector<EntryInfo>& records, const char* name, EntryInfo* out) {
    for (const EntryInfo& r : records) {
        size_t k = 0;
        while (r.file_name[k] == name[k] && name[k] != 0) ++k;
        if (r.file_name[k] == name[k]) {
            memcpy(out, &r, sizeof r);
            return true;
        }
    }
    return false;
}

}  // namespace velmoth_bench
