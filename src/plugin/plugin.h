// The plug-in's chief header: the record that crosses the host boundary,
// the result codes and flag bits, and the helpers by which blocks are
// unlocked and handed over. Every part of the module includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

#ifdef _WIN32
#define VELMOTH_EXPORT extern "C"
#else
#define VELMOTH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace velmoth {

// Result codes of the archive functions; no other value is ever returned.
constexpr int kResultOk = 0;
constexpr int kResultNotFound = -1;  // also "not supported"
constexpr int kResultMemory = 4;
constexpr int kResultFile = 6;

// Flag bits of the host's flag word.
constexpr UINT kFlagRefuse = 0x1;       // refuse the call
constexpr UINT kFlagIgnoreCase = 0x80;  // name match ignores ASCII letter case
constexpr UINT kFlagToMemory = 0x100;   // GetFile delivers into a memory block

// One entry as the host sees it: 428 bytes, no padding, little-endian.
struct EntryInfo {
    char method_tag[8];
    uint32_t position;
    uint32_t stored_size;
    uint32_t output_size;
    uint32_t timestamp;
    char path[200];
    char file_name[200];
    uint32_t crc;
};

constexpr DWORD kEntryInfoSize = 428;
static_assert(sizeof(EntryInfo) == kEntryInfoSize, "EntryInfo is 428 bytes");
static_assert(offsetof(EntryInfo, method_tag) == 0, "method_tag");
static_assert(offsetof(EntryInfo, position) == 8, "position");
static_assert(offsetof(EntryInfo, stored_size) == 12, "stored_size");
static_assert(offsetof(EntryInfo, output_size) == 16, "output_size");
static_assert(offsetof(EntryInfo, timestamp) == 20, "timestamp");
static_assert(offsetof(EntryInfo, path) == 24, "path");
static_assert(offsetof(EntryInfo, file_name) == 224, "file_name");
static_assert(offsetof(EntryInfo, crc) == 424, "crc");

// ---- byte helpers (the DLL has no C runtime) ----

inline void CopyBytes(void* dst, const void* src, size_t n) { __builtin_memcpy(dst, src, n); }
inline void FillBytes(void* dst, int value, size_t n) { __builtin_memset(dst, value, n); }

inline uint16_t LoadLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void StoreLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// ---- blocks ----

// Brings a block's lock count to zero: as many GlobalUnlock calls as
// GlobalFlags reports locks.
inline void UnlockToZero(HGLOBAL block) {
    UINT locks = GlobalFlags(block) & GMEM_LOCKCOUNT;
    while (locks-- != 0) GlobalUnlock(block);
}

// The hand-over stage: on success the host's variable receives the block,
// on any other result the block, if one was made, is freed.
inline void HandOver(int result, HGLOBAL block, HGLOBAL* handle_out) {
    if (block == nullptr) return;
    if (result == kResultOk) {
        *handle_out = block;
    } else {
        GlobalFree(block);
    }
}

// A block made by one operation for its caller. The guard is the one place
// the block is released: unlocked to zero, then handed over or freed.
class OwnedBlock {
public:
    OwnedBlock(const int& result, HGLOBAL* handle_out) : result_(result), handle_out_(handle_out) {}
    ~OwnedBlock() {
        if (block_ != nullptr) UnlockToZero(block_);
        HandOver(result_, block_, handle_out_);
    }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;

    HGLOBAL Allocate(UINT flags, DWORD bytes) {
        block_ = GlobalAlloc(flags, bytes);
        return block_;
    }
    HGLOBAL get() const { return block_; }

private:
    const int& result_;
    HGLOBAL* handle_out_;
    HGLOBAL block_ = nullptr;
};

// An open archive file, closed on every exit.
class FileGuard {
public:
    FileGuard() = default;
    ~FileGuard() {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

    // Opens `path` the one way the module ever opens a file.
    bool Open(LPCSTR path) {
        file_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return file_ != INVALID_HANDLE_VALUE;
    }
    // A seek from the start that counts only when it lands where asked.
    // Offsets of 2^31 and more cannot be reached with a 32-bit distance.
    bool SeekTo(DWORD offset) {
        return SetFilePointer(file_, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == offset &&
               offset < 0x80000000u;
    }
    // A read that counts only when every byte asked for arrives.
    bool ReadExactly(void* buffer, DWORD bytes) {
        DWORD got = 0;
        ReadFile(file_, buffer, bytes, &got, nullptr);
        return got == bytes;
    }
    HANDLE get() const { return file_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

}  // namespace velmoth
