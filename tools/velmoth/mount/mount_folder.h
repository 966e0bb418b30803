// The folder a mount shows, made from extract's plan of every record: one
// file per output with data of its own, further names for outputs with the
// same data (links), and the records extract would refuse left out, with
// its reasons. Files are counted from 0 in the order their first name is
// listed; the FUSE operations give them their inodes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "client/listing.h"
#include "names/record_name.h"

namespace velmoth_tool {

class Reporter;

// A file's size before it is known: a PNG's, until it has been made.
constexpr uint64_t kSizeUnknown = UINT64_MAX;

// One file of the folder: the data at one position, under one or more names
// (records sharing a position and sizes are links of one file).
struct FolderFile {
    uint32_t position = 0;
    uint32_t delivered = 0;  // bytes the module delivers (the bitmap's for a PNG)
    nlink_t links = 0;
    bool png = false;  // served as the PNG of the module's bitmap (--png)
    // Bytes served: the listed output size, or the PNG's once it has been
    // made (kSizeUnknown before).
    std::atomic<uint64_t> size{0};

    FolderFile() = default;
    FolderFile(const FolderFile& o)
        : position(o.position), delivered(o.delivered), links(o.links), png(o.png), size(o.size.load()) {}
    uint64_t served() const { return size.load(std::memory_order_acquire); }
};

struct FolderEntry {
    std::string name;
    size_t file;  // index into Folder::files
};

struct Folder {
    std::vector<FolderFile> files;
    std::vector<FolderEntry> entries;       // in listing order
    std::map<std::string, size_t> by_name;  // a name's file
    // files_listed[k]: the files named by the first k entries are [0, files_listed[k]).
    std::vector<size_t> files_listed;
};

// Overlapping data are served: a mount reads an entry only when asked, so
// overlaps cannot make it write more than the archive holds. Under --png an
// image entry whose data overlap another's stays a bitmap, named as it is
// without --png: the pixels made into PNGs are then bounded by the archive,
// where overlapping headers could have each claim most of its bytes. What
// extract would tell of the names and refusals is told through `reporter`.
Folder BuildFolder(const RecordSpan& records, const NameCharset* charset, Reporter& reporter,
                   const std::string& archive, ImageFiles images);

}  // namespace velmoth_tool
