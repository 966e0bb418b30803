// Reads directory records front to back in pieces of a few KiB, never past
// the records the directory holds. Validation and the directory loader
// both walk the directory through it.
#pragma once

#include "archive/guards.h"
#include "format/arc_layout.h"

namespace velmoth {

class DirectoryReader {
public:
    static constexpr DWORD kChunkRecords = 170;  // 4080 bytes on the stack

    DirectoryReader(FileGuard& file, DWORD directory_offset, DWORD entry_count)
        : file_(file), directory_offset_(directory_offset), entry_count_(entry_count) {}

    // The next record's 24 bytes, or null when its piece cannot be read.
    const unsigned char* Next();
    // The caller moved the file pointer elsewhere: the next piece is
    // sought again before it is read.
    void MarkMoved() { moved_ = true; }

private:
    FileGuard& file_;
    DWORD directory_offset_;
    DWORD entry_count_;
    DWORD next_index_ = 0;
    DWORD in_chunk_ = 0;
    DWORD chunk_used_ = 0;
    bool moved_ = false;
    unsigned char chunk_[kChunkRecords * ArcDirEntry::kSize];
};

}  // namespace velmoth
