// A block the module handed over, taken the two ways a host takes one: a
// view that locks it and reads it in place, or a copy of its bytes with what
// the host could see of it on arrival. Either way the host frees it.
#pragma once

#include <stddef.h>

#include <vector>

#include "abi/abi.h"

namespace velmoth_host {

// Locks the block for as long as the view lives, then unlocks and frees it.
class BlockView {
public:
    explicit BlockView(HGLOBAL block);
    ~BlockView();
    BlockView(const BlockView&) = delete;
    BlockView& operator=(const BlockView&) = delete;

    // False when a block with bytes in it could not be locked.
    bool readable() const { return size_ == 0 || data_ != nullptr; }
    size_t size() const { return size_; }
    const unsigned char* data() const { return data_; }

private:
    HGLOBAL block_;
    size_t size_ = 0;
    const unsigned char* data_ = nullptr;
};

// What a host saw of a block and what it held.
struct CopyOfBlock {
    unsigned flags_at_handover = 0;    // GlobalFlags as received
    size_t size = 0;                   // GlobalSize as received
    std::vector<unsigned char> bytes;  // empty when the block could not be locked
};

// Copies the block's bytes out and frees it.
CopyOfBlock TakeCopy(HGLOBAL block);

}  // namespace velmoth_host
