/*
 * Hands out directory records from a buffered chunk, refilling it when used up; a returned pointer
 * stays good only until the next refill.
 */
#include "archive/directory_reader.h"

#include "format/bounds.h"

namespace velmoth {

const unsigned char* DirectoryReader::Next() {
    if (in_chunk_ == chunk_used_) {
        DWORD left = entry_count_ - next_index_;
        DWORD records = left < kChunkRecords ? left : kChunkRecords;
        if (moved_) {
            // With the directory at 16, record 170 is sought at 16 + 24 * 170 = 4096.
            uint64_t at = EndOf(directory_offset_, static_cast<uint64_t>(ArcDirEntry::kSize) * next_index_);
            if (at > kMax32 || !file_.SeekTo(static_cast<DWORD>(at))) return nullptr;
            moved_ = false;
        }
        if (!file_.ReadExactly(chunk_, records * ArcDirEntry::kSize)) return nullptr;
        chunk_used_ = records;
        in_chunk_ = 0;
    }
    ++next_index_;
    return chunk_ + ArcDirEntry::kSize * in_chunk_++;
}

}  // namespace velmoth
