// The container's on-disk layout: a 16-byte header, entries' data, and a
// directory of 24-byte records. Offsets are named as offsets; every field
// is a little-endian 32-bit number unless said otherwise.
#pragma once

#include <stdint.h>

namespace velmoth {

struct ArcHeader {
    static constexpr uint32_t kSignatureOffset = 0;  // "ARC", letter case matters
    static constexpr uint32_t kSignatureSize = 3;
    static constexpr uint32_t kEntryCountOffset = 4;
    static constexpr uint32_t kDirectoryOffsetOffset = 12;
    static constexpr uint32_t kSize = 16;
};
static_assert(ArcHeader::kDirectoryOffsetOffset + 4 == ArcHeader::kSize,
              "the directory offset is the header's last field");

struct ArcDirEntry {
    static constexpr uint32_t kNameOffset = 0;  // zero-terminated when shorter
    static constexpr uint32_t kNameSize = 16;
    // The longest name an archive is written with: its zero byte stays
    // within the field. The module reads a full field without one as 16
    // characters, but a writer keeps to the rule other readers rely on.
    static constexpr uint32_t kLongestName = kNameSize - 1;
    static constexpr uint32_t kStoredSizeOffset = 16;
    static constexpr uint32_t kDataOffsetOffset = 20;
    static constexpr uint32_t kSize = 24;
};
static_assert(ArcDirEntry::kNameOffset + ArcDirEntry::kNameSize == ArcDirEntry::kStoredSizeOffset,
              "the stored size follows the name");
static_assert(ArcDirEntry::kDataOffsetOffset + 4 == ArcDirEntry::kSize,
              "the data offset is the record's last field");

inline bool HasArcSignature(const unsigned char* header) {
    return header[0] == 'A' && header[1] == 'R' && header[2] == 'C';
}

}  // namespace velmoth
