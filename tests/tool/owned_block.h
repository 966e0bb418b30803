// A block of the mount's cache that owns its bytes, for the tests.
#pragma once

#include <vector>

#include "mount/mount_cache.h"

namespace velmoth_tool {

struct OwnedBlock : CachedBlock {
    explicit OwnedBlock(size_t n, unsigned char fill) : bytes(n, fill) {
        data = bytes.data();
        size = n;
    }
    std::vector<unsigned char> bytes;
};

}  // namespace velmoth_tool
