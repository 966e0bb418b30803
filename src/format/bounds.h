// The one bounds test of the formats: every size and offset is a 32-bit
// number, and their sums are formed in 64 bits before any comparison, so
// no sum can wrap and pass.
#pragma once

#include <stdint.h>

namespace velmoth {

constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// offset + size, exactly.
constexpr uint64_t EndOf(uint64_t offset, uint64_t size) { return offset + size; }

// Whether offset + size stays at or below `limit`.
constexpr bool FitsWithin(uint64_t offset, uint64_t size, uint64_t limit) {
    return EndOf(offset, size) <= limit;
}

// Whether count records of record_size bytes, plus `extra` records, fit a
// 32-bit size.
constexpr bool RecordsFit32(uint64_t count, uint64_t record_size, uint64_t extra = 0) {
    return (count + extra) * record_size <= kMax32;
}

}  // namespace velmoth
