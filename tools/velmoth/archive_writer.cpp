/*
 * Packs files into an archive in two stages. PlanInput checks one file and settles its entry name,
 * its form (plain bytes or image) and its exact size in a PackInput; WriteArchive then lays the
 * planned inputs out as header, data and directory. The header is written first from the planned
 * sizes, so WriteEntry has to deliver exactly entry_size bytes for each input or fail. The output
 * grows under a temporary name and is renamed once it is complete. Failures come back as false
 * with the PackFailure filled in.
 */
#include "archive_writer.h"

#include <string.h>

#include "entry_names.h"
#include "file_io.h"
#include "archive/archive.h"
#include "image/gt_image.h"

namespace velmoth_tool {

namespace {

using velmoth::ArcDirEntry;
using velmoth::ArcHeader;
using velmoth::StoreLE32;

constexpr uint64_t kHeaderSize = ArcHeader::kSize;
constexpr uint64_t kDirRecordSize = ArcDirEntry::kSize;
constexpr uint64_t kSeekLimit = uint64_t{1} << 31;  // seeks take a signed 32-bit distance
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

// Returns false whatever it is given, so a caller can record the failure and leave in one
// statement.
bool Fail(PackFailure* failure, PackFailure::Kind kind, const std::string& file,
          const std::string& reason) {
    failure->kind = kind;
    failure->file = file;
    failure->reason = reason;
    return false;
}

// Copies `n` bytes from the input's current position.
bool CopyBytes(InputFile& in, NewFile& out, uint64_t n, const std::string& path,
               const std::string& out_path, PackFailure* failure) {
    // Copies in pieces of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. With `n` 0
    // nothing is read and the copy succeeds.
    std::vector<unsigned char> buffer(1 << 16);
    while (n > 0) {
        size_t want = n < buffer.size() ? static_cast<size_t>(n) : buffer.size();
        if (in.Read(buffer.data(), want) != want)
            return Fail(failure, PackFailure::kFile, path, "became shorter while packing");
        if (!out.Write(buffer.data(), want))
            return Fail(failure, PackFailure::kFile, out_path, ErrnoText());
        n -= want;
    }
    return true;
}

bool WriteEntry(const PackInput& input, NewFile& out, const std::string& out_path,
                PackFailure* failure) {
    InputFile in;
    if (!in.Open(input.path)) return Fail(failure, PackFailure::kFile, input.path, ErrnoText());
    if (!input.image) {
        // The size was planned from the file as it was; a file that grew
        // since would no longer match the directory.
        if (!CopyBytes(in, out, input.entry_size, input.path, out_path, failure)) return false;
        unsigned char extra;
        if (in.Read(&extra, 1) != 0)
            return Fail(failure, PackFailure::kFile, input.path, "grew while packing");
        return true;
    }
    const BitmapRows& rows = input.rows;
    unsigned char header[velmoth::GtImageHeader::kSize];
    velmoth::WriteGtImageHeader(header, rows.width, rows.height);
    if (!out.Write(header, sizeof(header)))
        return Fail(failure, PackFailure::kFile, out_path, ErrnoText());
    // Image entries store the top row first; a bottom-up bitmap is read
    // from its last row back.
    for (uint32_t k = 0; k < rows.height; ++k) {
        // With three rows stored bottom-up, k = 0, 1, 2 reads stored rows 2, 1, 0.
        uint32_t stored_row = rows.top_down ? k : rows.height - 1 - k;
        // The row number is widened before the multiplication so that the product is not cut to 32
        // bits. Whole strides are copied, padding included, which is how PlanInput counted the
        // entry's size.
        if (!in.Seek(rows.pixel_offset + uint64_t{stored_row} * rows.stride))
            return Fail(failure, PackFailure::kFile, input.path, ErrnoText());
        if (!CopyBytes(in, out, rows.stride, input.path, out_path, failure)) return false;
    }
    return true;
}

}  // namespace

// The name is judged before the file is touched. With `images` set, a bitmap that cannot become an
// image entry is no failure: it is planned as plain bytes, and `note` says why if a reason was
// given.
bool PlanInput(const std::string& path, const std::string& name, bool images, PackInput* input,
               std::string* note, PackFailure* failure) {
    if (name.size() > kMaxEntryNameLength)
        return Fail(failure, PackFailure::kRefused, path,
                    "entry name '" + Printable(name) + "' is longer than " +
                        std::to_string(kMaxEntryNameLength) + " characters");
    if (const char* reason = UnsafeNameReason(name))
        return Fail(failure, PackFailure::kRefused, path,
                    "entry name '" + Printable(name) + "' " + reason);
    std::string unreadable = UnreadableReason(path);
    if (!unreadable.empty()) return Fail(failure, PackFailure::kFile, path, unreadable);

    // The plan for a plain file is completed first, so each later way out that returns true leaves
    // a usable one; the image branch replaces only the fields that differ.
    input->path = path;
    input->name = name;
    input->image = false;
    input->entry_size = StatPath(path).size;
    note->clear();
    if (!images) return true;

    unsigned char head[kBitmapProbeSize];
    InputFile in;
    if (!in.Open(path)) return Fail(failure, PackFailure::kFile, path, ErrnoText());
    size_t n = in.Read(head, sizeof(head));
    std::string why;
    BitmapRows rows;
    if (ParseConvertibleBitmap(head, n, input->entry_size, &rows, &why)) {
        uint64_t size = velmoth::GtImageHeader::kSize + uint64_t{rows.stride} * rows.height;
        // The module's own test decides what it will convert back.
        unsigned char gt[velmoth::GtImageHeader::kSize];
        velmoth::WriteGtImageHeader(gt, rows.width, rows.height);
        // The limit has to be tested before the cast: a size of 0x100000010 would otherwise reach
        // IsGtImage as 0x10.
        if (size <= kMaxFileSize && velmoth::IsGtImage(gt, static_cast<uint32_t>(size))) {
            input->image = true;
            input->rows = rows;
            input->entry_size = size;
            return true;
        }
        why = "too large for an image entry";
    }
    if (!why.empty()) *note = "stored as it is: the bitmap is " + why;
    return true;
}

// The running total is tested after each addition, so the failure names the input that crosses the
// limit. With two inputs of 1 GiB, the first leaves the offset just past 1 GiB and passes; the
// second takes it past 2 GiB and is refused.
bool CheckArchiveLimits(const std::vector<PackInput>& inputs, PackFailure* failure) {
    uint64_t offset = kHeaderSize;
    for (const PackInput& input : inputs) {
        offset += input.entry_size;
        // The directory follows the data, so it too must be reachable.
        if (offset >= kSeekLimit)
            return Fail(failure, PackFailure::kRefused, input.path,
                        "the archive's data would reach 2 GiB, past what its offsets can address");
    }
    // An empty list never gets as far as inputs.back(), because the header alone is far below the
    // limit.
    if (offset + kDirRecordSize * inputs.size() > kMaxFileSize)
        return Fail(failure, PackFailure::kRefused, inputs.back().path,
                    "too many entries: the directory would take the archive past 4 GiB");
    return true;
}

bool WriteArchive(const std::string& out_path, const std::vector<PackInput>& inputs, bool replace,
                  PackFailure* failure) {
    // This comes before anything is created, and it is what lets the sizes, offsets and count
    // below be cast to 32 bits without loss.
    if (!CheckArchiveLimits(inputs, failure)) return false;
    // An early answer that saves writing the whole archive. The file may still appear in the
    // meantime, so RenameFile is given `replace` as well and decides at the end.
    if (!replace && StatPath(out_path).exists)
        return Fail(failure, PackFailure::kExists, out_path, "exists (use --force to overwrite)");

    // The temporary file lies beside the output, so the rename stays within one folder, and the
    // process id keeps two running tools from sharing a name.
    const std::string temp_path = out_path + ".partial-" + std::to_string(ProcessId());
    NewFile out;
    if (!out.Create(temp_path)) return Fail(failure, PackFailure::kFile, temp_path, ErrnoText());

    // Summed ahead of the data because the header, which is not revisited, must already say where
    // the directory will start.
    uint64_t directory_offset = kHeaderSize;
    for (const PackInput& input : inputs) directory_offset += input.entry_size;
    unsigned char header[kHeaderSize] = {'A', 'R', 'C', 0};
    StoreLE32(header + ArcHeader::kEntryCount, static_cast<uint32_t>(inputs.size()));
    StoreLE32(header + ArcHeader::kDirectoryOffset, static_cast<uint32_t>(directory_offset));
    if (!out.Write(header, sizeof(header)))
        return Fail(failure, PackFailure::kFile, out_path, ErrnoText());

    std::vector<unsigned char> directory;
    uint64_t offset = kHeaderSize;
    for (const PackInput& input : inputs) {
        if (!WriteEntry(input, out, out_path, failure)) return false;
        // Zeroed first, so the bytes after the name stay zero. The copy has no bound of its own:
        // it relies on the length PlanInput accepted.
        unsigned char record[kDirRecordSize] = {};
        memcpy(record, input.name.data(), input.name.size());
        StoreLE32(record + ArcDirEntry::kStoredSize, static_cast<uint32_t>(input.entry_size));
        StoreLE32(record + ArcDirEntry::kDataOffset, static_cast<uint32_t>(offset));
        directory.insert(directory.end(), record, record + sizeof(record));
        // Advances by the planned size, as the sum above did. Entries of 10 and 20 bytes start at
        // kHeaderSize and kHeaderSize + 10, and the directory at kHeaderSize + 30.
        offset += input.entry_size;
    }
    // Finish has to succeed before the rename, so that a failed write never takes the output's
    // name.
    if (!out.Write(directory.data(), directory.size()) || !out.Finish())
        return Fail(failure, PackFailure::kFile, out_path, ErrnoText());

    std::string why;
    if (!RenameFile(temp_path, out_path, replace, &why)) {
        RemoveFile(temp_path);
        // The kind is told from the text alone: only a reason that begins with "exists" gives
        // kExists, so rewording RenameFile's message would change what the caller sees.
        return Fail(failure, why.rfind("exists", 0) == 0 ? PackFailure::kExists : PackFailure::kFile,
                    out_path, why);
    }
    return true;
}

}  // namespace velmoth_tool
