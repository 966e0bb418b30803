// The module's own calls to the platform, reached from a test on both
// targets: natively through the platform layer's test variant, for the DLL
// by pointing the KERNEL32 entries of its import table at ours.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

namespace velmoth_test {

// The size of the cache's block for `count` records with the index's
// tables behind them: 428 bytes a record, 56 of tables, 8 of alignment.
// Refusing it leaves the module the block of the records alone.
constexpr uint64_t BlockWithIndexBytes(uint32_t count) { return 484ull * count + 8; }

// While alive, every GlobalAlloc of exactly `bytes` the module makes fails.
class RefusedAllocation {
public:
    explicit RefusedAllocation(uint64_t bytes);
    ~RefusedAllocation();
    RefusedAllocation(const RefusedAllocation&) = delete;
    RefusedAllocation& operator=(const RefusedAllocation&) = delete;
    // The allocations refused so far.
    DWORD refused() const;
};

// While alive, `hook(path, context)` runs at the start of every CreateFileA
// the module makes, before the path is read.
using OpenHookFunction = void (*)(const char* path, void* context);
class OpenHook {
public:
    OpenHook(OpenHookFunction hook, void* context);
    ~OpenHook();
    OpenHook(const OpenHook&) = delete;
    OpenHook& operator=(const OpenHook&) = delete;
};

}  // namespace velmoth_test
