// A listing as the commands that work on its records hold it: in place, in
// the block the module handed over, which stays locked while it is held. A
// copy would double what a listing costs (428 bytes a record, in the module's
// block already): a million entries in a 32-bit process could not be had.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "abi/abi.h"
#include "host/block.h"

namespace velmoth_tool {

class Listing {
public:
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Takes `block`, a locked listing whose first `count` records are its
    // entries. The module's blocks are aligned as GlobalLock aligns memory,
    // which suits its own record type; another block is copied.
    void Adopt(std::unique_ptr<velmoth_host::BlockView> block, size_t count) {
        block_ = std::move(block);
        copy_.clear();
        count_ = count;
        records_ = reinterpret_cast<const velmoth::EntryInfo*>(block_->data());
        if (reinterpret_cast<uintptr_t>(block_->data()) % alignof(velmoth::EntryInfo) != 0) {
            copy_.resize(count);
            if (count > 0) __builtin_memcpy(copy_.data(), block_->data(), count * sizeof(velmoth::EntryInfo));
            records_ = copy_.data();
            block_.reset();
        }
    }
    void Clear() {
        block_.reset();
        copy_.clear();
        count_ = 0;
        records_ = nullptr;
    }

    size_t size() const { return count_; }
    const velmoth::EntryInfo& operator[](size_t i) const { return records_[i]; }
    const velmoth::EntryInfo* begin() const { return records_; }
    const velmoth::EntryInfo* end() const { return records_ + count_; }

private:
    std::unique_ptr<velmoth_host::BlockView> block_;
    std::vector<velmoth::EntryInfo> copy_;
    size_t count_ = 0;
    const velmoth::EntryInfo* records_ = nullptr;
};

// Records held elsewhere, a listing or a vector of them, as the code that
// plans from them reads them.
class RecordSpan {
public:
    RecordSpan(const Listing& listing)
        : data_(listing.begin()), size_(listing.size()) {}      // NOLINT: a view of it
    RecordSpan(const std::vector<velmoth::EntryInfo>& records)  // NOLINT: a view of it
        : data_(records.data()), size_(records.size()) {}

    size_t size() const { return size_; }
    const velmoth::EntryInfo& operator[](size_t i) const { return data_[i]; }
    const velmoth::EntryInfo* begin() const { return data_; }
    const velmoth::EntryInfo* end() const { return data_ + size_; }

private:
    const velmoth::EntryInfo* data_;
    size_t size_;
};

}  // namespace velmoth_tool
