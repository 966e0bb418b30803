// The module's clean-up stages: one small guard per resource, each the
// single place that resource is released.
#pragma once

#include "abi/abi.h"
#include "platform/win32.h"

namespace velmoth {

// Brings a block's lock count to zero: as many GlobalUnlock calls as
// GlobalFlags reports locks.
inline void UnlockToZero(HGLOBAL block) {
    UINT locks = GlobalFlags(block) & GMEM_LOCKCOUNT;
    while (locks-- != 0) GlobalUnlock(block);
}

// A block made by one operation for the host. On leaving, after every lock
// the operation took is released, it is unlocked to zero and then either
// handed to the host's variable (result 0) or freed: the one hand-over stage.
class OwnedBlock {
public:
    OwnedBlock(const int& result, HGLOBAL* handle_out) : result_(result), handle_out_(handle_out) {}
    ~OwnedBlock() {
        if (block_ == nullptr) return;
        UnlockToZero(block_);
        if (result_ == kResultOk) {
            *handle_out_ = block_;
        } else {
            GlobalFree(block_);
        }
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
