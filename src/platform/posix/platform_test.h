// The test seam of the native platform layer: resource counts, call counts,
// fault injection and files in memory. Only the test variant of the layer
// (built with VELMOTH_PLATFORM_TESTING) has these functions; the tests, the
// fuzzers and the benchmarks link it, and the shipped layer has none of them.
#pragma once

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum VelmothPlatformFunction {
    kPfGlobalAlloc = 0,
    kPfGlobalLock,
    kPfGlobalUnlock,
    kPfGlobalFlags,
    kPfGlobalFree,
    kPfCreateFileA,
    kPfGetFileSize,
    kPfSetFilePointer,
    kPfReadFile,
    kPfCloseHandle,
    kPfEnterCriticalSection,
    kPfLeaveCriticalSection,
    kPfFunctionCount
} VelmothPlatformFunction;

typedef enum VelmothFaultMode {
    kFaultOnce = 0,   // only the Nth call fails
    kFaultFromN = 1,  // the Nth call and every later one fail
} VelmothFaultMode;

// Makes the nth call (counted from 1, from now on) of `function` fail:
// GlobalAlloc returns no block, GlobalLock no address, CreateFileA
// INVALID_HANDLE_VALUE, GetFileSize and SetFilePointer 0xFFFFFFFF, and
// ReadFile delivers fewer bytes than asked (half of them, 0 when 1 is asked)
// while still reporting success. Only these five functions can be failed.
VELMOTH_PLATFORM_API void VelmothFailCall(VelmothPlatformFunction function, DWORD nth, VelmothFaultMode mode);
// Removes every armed fault.
VELMOTH_PLATFORM_API void VelmothClearFaults(void);
// Whether an armed fault has fired since it was armed.
VELMOTH_PLATFORM_API BOOL VelmothFaultFired(void);

VELMOTH_PLATFORM_API void VelmothResetCallCounts(void);
VELMOTH_PLATFORM_API DWORD VelmothCallCount(VelmothPlatformFunction function);

VELMOTH_PLATFORM_API DWORD VelmothLiveBlocks(void);
// Live blocks whose lock count is not zero.
VELMOTH_PLATFORM_API DWORD VelmothLockedBlocks(void);
VELMOTH_PLATFORM_API DWORD VelmothOpenFiles(void);
// Critical sections currently entered (each owner counted once per section).
VELMOTH_PLATFORM_API DWORD VelmothHeldLocks(void);
// GlobalUnlock calls made while the calling thread held no critical
// section, on a block that was locked under one in a later span than the
// one it was made in: a block kept across calls under a lock, such as the
// module's cache, unlocked after that lock was released. Reset with the
// call counts.
VELMOTH_PLATFORM_API DWORD VelmothUnguardedKeptUnlocks(void);
// Critical sections initialised and not yet deleted.
VELMOTH_PLATFORM_API DWORD VelmothLiveLocks(void);
// Whether `mem` names a live block.
VELMOTH_PLATFORM_API BOOL VelmothIsBlock(HGLOBAL mem);
// Fills every block made without GMEM_ZEROINIT with `byte` from now on, so
// that a byte the module never wrote shows; a negative value stops it.
VELMOTH_PLATFORM_API void VelmothSetAllocFill(int byte);
// From now on every GlobalAlloc of exactly `bytes` fails (0: none does), as
// a block of that size would where the process has no room for it; resets
// the count of refusals.
VELMOTH_PLATFORM_API void VelmothRefuseAllocationsOf(SIZE_T bytes);
// GlobalAlloc calls refused by that size since it was set.
VELMOTH_PLATFORM_API DWORD VelmothRefusedAllocations(void);
// Calls `hook(path, context)` at the start of every CreateFileA from now on,
// before the path is read (null: none), so that a test can act at the
// moment the module opens a file.
typedef void (*VelmothOpenHook)(LPCSTR path, void* context);
VELMOTH_PLATFORM_API void VelmothSetOpenHook(VelmothOpenHook hook, void* context);

// Files in memory: from now on CreateFileA of exactly `path` opens `size`
// bytes copied from `bytes` instead of any file on disk, and GetFileSize,
// SetFilePointer and ReadFile serve them as they serve a file on disk.
// Putting bytes under a path that is already in memory replaces them in
// place, and handles open on it see the new bytes; removing it leaves open
// handles their bytes and sends later opens to the disk again.
VELMOTH_PLATFORM_API void VelmothPutMemoryFile(LPCSTR path, const void* bytes, SIZE_T size);
VELMOTH_PLATFORM_API void VelmothRemoveMemoryFile(LPCSTR path);
// Gives the memory file at `path` a size of high:low bytes, as a sparse file
// on disk has: bytes past those put read as zeros; a smaller size cuts it.
// Lets tests reach sizes of 4 GiB and more, and directories that need
// blocks past 4 GiB, on any file system. FALSE when no file is at `path`.
VELMOTH_PLATFORM_API BOOL VelmothSetMemoryFileSize(LPCSTR path, DWORD size_high, DWORD size_low);

#ifdef __cplusplus
}
#endif
