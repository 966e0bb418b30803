#include "client/damaged_archive.h"

#include "format/arc_layout.h"
#include "format/bounds.h"
#include "format/byte_order.h"
#include "output/file_io.h"

namespace velmoth_tool {

namespace {

std::string Entries(uint32_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); }

}  // namespace

std::string DamagedArchiveText(const unsigned char* head, size_t got, uint64_t file_size) {
    using velmoth::ArcDirEntry;
    using velmoth::ArcHeader;
    if (got < ArcHeader::kSignatureSize || !velmoth::HasArcSignature(head)) return std::string();
    const std::string size = std::to_string(file_size) + (file_size == 1 ? " byte" : " bytes");
    const std::string damaged = "starts as an archive but is damaged or truncated: ";
    if (got < ArcHeader::kSize || file_size < ArcHeader::kSize)
        return damaged + "its " + size + (file_size == 1 ? " ends" : " end") + " inside the " +
               std::to_string(ArcHeader::kSize) + "-byte header";
    if (file_size > velmoth::kMax32)
        return "starts as an archive but its " + size + " are more than the format's 32-bit sizes hold";
    const uint32_t count = velmoth::LoadLE32(head + ArcHeader::kEntryCountOffset);
    const uint32_t offset = velmoth::LoadLE32(head + ArcHeader::kDirectoryOffsetOffset);
    const std::string directory = "a directory of " + Entries(count) + " at offset " + std::to_string(offset);
    if (!velmoth::FitsWithin(offset, static_cast<uint64_t>(ArcDirEntry::kSize) * count, file_size))
        return damaged + "its header puts " + directory + (offset < file_size ? ", running" : ",") +
               " past the end of its " + size;
    // What the module checks past the header: each entry's data end before
    // the end of the file (the directory follows them).
    return damaged + "its header puts " + directory + " within its " + size +
           ", but the directory lists data that reach the end of the file";
}

std::string DamagedArchiveReason(const std::string& path) {
    const PathStatus status = StatPath(path);
    if (!status.exists || !status.is_regular) return std::string();
    InputFile file;
    if (!file.Open(path)) return std::string();
    unsigned char head[velmoth::ArcHeader::kSize];
    const size_t got = file.Read(head, sizeof head);
    return DamagedArchiveText(head, got, status.size);
}

}  // namespace velmoth_tool
