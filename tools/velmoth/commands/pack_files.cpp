#include "commands/pack_files.h"

#include "writer/archive_writer.h"
#include "names/entry_names.h"
#include "output/file_io.h"
#include "format/gt_layout.h"
#include "output/archive_replace.h"
#include "images/png_image.h"

namespace velmoth_tool {

namespace {

using velmoth_writer::ArchiveWriter;

// Copies `n` bytes from the input's current position through `buffer`,
// which the caller makes once for all the rows of an entry.
bool CopyRows(InputFile& in, ArchiveWriter& out, uint64_t n, std::vector<unsigned char>& buffer,
              const std::string& path, const std::string& out_path, const std::string& write_error,
              PackFailure* failure) {
    while (n > 0) {
        size_t want = n < buffer.size() ? static_cast<size_t>(n) : buffer.size();
        if (in.Read(buffer.data(), want) != want)
            return failure->Set(PackFailure::kFile, path,
                                in.error() ? in.error().Text() : "became shorter while packing");
        if (!out.WriteData(buffer.data(), want))
            return failure->Set(PackFailure::kFile, out_path, write_error);
        n -= want;
    }
    return true;
}

// The image entry of a PNG: the file read whole and decoded now.
bool WritePngEntry(InputFile& in, const PackInput& input, ArchiveWriter& out, const std::string& out_path,
                   const std::string& write_error, PackFailure* failure) {
    std::vector<unsigned char> file;
    std::vector<unsigned char> buffer(1 << 16);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;)
        file.insert(file.end(), buffer.data(), buffer.data() + n);
    // A read that failed is the file's error, not a PNG that is no image.
    if (in.error()) return failure->Set(PackFailure::kFile, input.path, in.error().Text());
    const BitmapRows& rows = input.rows;
    EntryPixels pixels;
    std::string why;
    // No more pixels than planned: a file replaced meanwhile by a larger
    // one would not match the header already written.
    if (!DecodePng(file.data(), file.size(), uint64_t{rows.width} * rows.height, &pixels, &why))
        return failure->Set(PackFailure::kRefused, input.path, "cannot be an image entry: " + why);
    if (pixels.width != rows.width || pixels.height != rows.height)
        return failure->Set(PackFailure::kFile, input.path, "changed while packing");
    unsigned char header[velmoth::GtImageHeader::kSize];
    velmoth::WriteGtImageHeader(header, rows.width, rows.height);
    if (!out.WriteData(header, sizeof(header)) || !out.WriteData(pixels.rows.data(), pixels.rows.size()))
        return failure->Set(PackFailure::kFile, out_path, write_error);
    return true;
}

// The module takes an entry whose first bytes are an image header that
// fits its size for an image and delivers a bitmap made of it instead, so
// a file like that, stored as it is, could never be read back. Judged by
// the module's own test, on the first 16 bytes (`head`) of `size`.
bool HeadCanBeStoredAsItIs(const std::string& path, const unsigned char* head, uint64_t size,
                           PackFailure* failure) {
    velmoth::GtGeometry image;
    if (size < velmoth::GtImageHeader::kSize || size > 0xFFFFFFFFu ||
        !velmoth::ParseGtImage(head, static_cast<uint32_t>(size), &image))
        return true;
    return failure->Set(PackFailure::kRefused, path,
                        "cannot be stored: it begins with an image entry's header that matches its size, "
                        "so the module would deliver it as a " +
                            std::to_string(image.bitmap_size) + "-byte bitmap, never as its own bytes");
}

}  // namespace

bool ReadStreamInput(PackInput* input, PackFailure* failure) {
    InputFile in;
    if (!in.Open(input->path)) return failure->Set(PackFailure::kFile, input->path, in.error().Text());
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    constexpr size_t kChunk = 1 << 16;
    constexpr uint64_t kMost = uint64_t{1} << 31;  // past any archive's data
    for (size_t got = kChunk; got == kChunk;) {
        if (bytes->size() >= kMost)
            return failure->Set(PackFailure::kRefused, input->path,
                                "the archive's data would reach 2 GiB, past what its offsets can address");
        const size_t at = bytes->size();
        bytes->resize(at + kChunk);
        got = in.Read(bytes->data() + at, kChunk);
        bytes->resize(at + got);
    }
    if (in.error()) return failure->Set(PackFailure::kFile, input->path, in.error().Text());
    if (!HeadCanBeStoredAsItIs(input->path, bytes->data(), bytes->size(), failure)) return false;
    input->entry_size = bytes->size();
    input->bytes = std::move(bytes);
    return true;
}

namespace {

bool WriteEntry(const PackInput& input, ArchiveWriter& out, const std::string& out_path,
                const std::string& write_error, PackFailure* failure) {
    if (input.stream) {
        if (!input.bytes->empty() && !out.WriteData(input.bytes->data(), input.bytes->size()))
            return failure->Set(PackFailure::kFile, out_path, write_error);
        return true;
    }
    InputFile in;
    if (!in.Open(input.path)) return failure->Set(PackFailure::kFile, input.path, in.error().Text());
    if (input.png) return WritePngEntry(in, input, out, out_path, write_error, failure);
    // No larger than the entry: zeroing 64 KiB for each small file costs
    // more than its copy.
    constexpr uint64_t kBuffer = 1 << 16;
    std::vector<unsigned char> buffer(
        input.image || input.entry_size >= kBuffer ? kBuffer : static_cast<size_t>(input.entry_size) + 1);
    if (!input.image) {
        // The size was planned from the file as it was; a file that grew
        // since would no longer match the directory.
        if (!CopyRows(in, out, input.entry_size, buffer, input.path, out_path, write_error, failure))
            return false;
        unsigned char extra;
        if (in.Read(&extra, 1) != 0)
            return failure->Set(PackFailure::kFile, input.path, "grew while packing");
        if (in.error()) return failure->Set(PackFailure::kFile, input.path, in.error().Text());
        return true;
    }
    const BitmapRows& rows = input.rows;
    unsigned char header[velmoth::GtImageHeader::kSize];
    velmoth::WriteGtImageHeader(header, rows.width, rows.height);
    if (!out.WriteData(header, sizeof(header)))
        return failure->Set(PackFailure::kFile, out_path, write_error);
    // Image entries store the top row first; a bottom-up bitmap is read
    // from its last row back.
    for (uint32_t k = 0; k < rows.height; ++k) {
        uint32_t stored_row = rows.top_down ? k : rows.height - 1 - k;
        if (!in.Seek(rows.pixel_offset + uint64_t{stored_row} * rows.stride))
            return failure->Set(PackFailure::kFile, input.path, in.error().Text());
        if (!CopyRows(in, out, rows.stride, buffer, input.path, out_path, write_error, failure)) return false;
    }
    return true;
}

}  // namespace

bool WriteEntryData(const PackInput& input, ArchiveWriter& out, const std::string& out_path,
                    const std::string& write_error, PackFailure* failure) {
    return WriteEntry(input, out, out_path, write_error, failure);
}

ExitCode ExitCodeOf(const PackFailure& failure) {
    switch (failure.kind) {
        case PackFailure::kNone:
            break;
        case PackFailure::kRefused:
            return kExitRefused;
        case PackFailure::kFile:
            return kExitFile;
        case PackFailure::kExists:
            return kExitExists;
    }
    return kExitOk;
}

bool PackFailure::Set(Kind failed_kind, const std::string& failed_file, const std::string& why) {
    kind = failed_kind;
    file = failed_file;
    reason = why;
    return false;
}

namespace {

bool PlanStream(const PathStatus& status, const std::string& path, const std::string& name, bool images,
                PackInput* input, std::string* note) {
    // Not opened here: a FIFO's writer may write once, to the first reader.
    if (!status.exists || status.is_directory || status.is_regular) return false;
    input->path = path;
    input->name = name;
    input->stream = true;
    note->clear();
    if (images) *note = "read as a stream, once: stored as it is, not as an image entry";
    return true;
}

bool PlanRegular(const PathStatus& status, const std::string& path, const std::string& name, bool images,
                 PackInput* input, std::string* note, PackFailure* failure);

}  // namespace

bool PlanInput(const std::string& path, const std::string& name, bool images, PackInput* input,
               std::string* note, PackFailure* failure) {
    return PlanRegular(StatPath(path), path, name, images, input, note, failure);
}

bool PlanPackInput(const std::string& path, const std::string& name, bool images, PackInput* input,
                   std::string* note, PackFailure* failure) {
    const PathStatus status = StatPath(path);
    return PlanStream(status, path, name, images, input, note) ||
           PlanRegular(status, path, name, images, input, note, failure);
}

namespace {

// One look at the file (`status`) and one open: a pack of 100,000 files
// pays for every call.
bool PlanRegular(const PathStatus& status, const std::string& path, const std::string& name, bool images,
                 PackInput* input, std::string* note, PackFailure* failure) {
    if (!status.exists) return failure->Set(PackFailure::kFile, path, status.error.Text());
    if (status.is_directory) return failure->Set(PackFailure::kFile, path, "is a directory");
    InputFile in;
    if (!in.Open(path)) return failure->Set(PackFailure::kFile, path, in.error().Text());

    input->path = path;
    input->name = name;
    input->image = false;
    input->png = false;
    input->entry_size = status.size;
    note->clear();
    static_assert(kBitmapProbeSize >= kPngHeadSize && kBitmapProbeSize >= velmoth::GtImageHeader::kSize,
                  "one probe serves every test of the head");
    unsigned char head[kBitmapProbeSize];
    // No more than the file holds: asking past its end costs another read.
    const size_t probe =
        input->entry_size < sizeof(head) ? static_cast<size_t>(input->entry_size) : sizeof(head);
    const size_t n = images || probe >= velmoth::GtImageHeader::kSize ? in.Read(head, probe) : 0;
    if (in.error()) return failure->Set(PackFailure::kFile, path, in.error().Text());
    if (n >= velmoth::GtImageHeader::kSize && !HeadCanBeStoredAsItIs(path, head, input->entry_size, failure))
        return false;
    if (!images) return true;

    std::string why;
    PngHeader png;
    if (ReadPngHeader(head, n, &png, &why)) {
        const velmoth::GtGeometry geometry =
            velmoth::MakeGtGeometry(static_cast<uint16_t>(png.width), static_cast<uint16_t>(png.height));
        // Refused before its pixels are decoded: no archive holds it.
        if (velmoth_writer::CheckLayout({geometry.stored_size}).problem != velmoth_writer::LayoutCheck::kFits)
            return failure->Set(PackFailure::kRefused, path,
                                "cannot be an image entry: its " + std::to_string(geometry.stored_size) +
                                    " bytes of pixels would reach past the 2 GiB an archive's offsets "
                                    "address");
        input->image = input->png = true;
        input->rows.width = geometry.width;
        input->rows.height = geometry.height;
        input->rows.stride = geometry.stride;
        input->entry_size = geometry.stored_size;
        return true;
    }
    if (!why.empty()) return failure->Set(PackFailure::kRefused, path, "cannot be an image entry: " + why);
    BitmapRows rows;
    if (ParseConvertibleBitmap(head, n, input->entry_size, &rows, &why)) {
        // The module converts back only images whose bitmap fits 32 bits.
        const velmoth::GtGeometry geometry = velmoth::MakeGtGeometry(rows.width, rows.height);
        if (geometry.Fits32()) {
            input->image = true;
            input->rows = rows;
            input->entry_size = geometry.stored_size;
            return true;
        }
        why = "it is too large for an image entry";
    }
    if (!why.empty()) *note = "stored as it is, not as an image entry: " + why;
    return true;
}

}  // namespace

bool PlanFileInput(const std::string& path, const std::string& name, bool images, PackInput* input,
                   std::string* note, PackFailure* failure) {
    if (!PlanPackInput(path, name, images, input, note, failure)) return false;
    return !input->stream || ReadStreamInput(input, failure);
}

bool CheckArchiveLimits(const std::vector<PackInput>& inputs, PackFailure* failure) {
    std::vector<uint64_t> sizes;
    for (const PackInput& input : inputs) sizes.push_back(input.entry_size);
    const velmoth_writer::LayoutCheck check = velmoth_writer::CheckLayout(sizes);
    switch (check.problem) {
        case velmoth_writer::LayoutCheck::kFits:
            return true;
        case velmoth_writer::LayoutCheck::kDataReachesSeekLimit:
            return failure->Set(PackFailure::kRefused, inputs[check.entry].path,
                                "the archive's data would reach 2 GiB, past what its offsets can address");
        case velmoth_writer::LayoutCheck::kDirectoryPastSizeLimit:
            return failure->Set(PackFailure::kRefused, inputs[check.entry].path,
                                "too many entries: the directory would take the archive past 4 GiB");
    }
    return true;
}

bool BufferedOut::Write(const void* data, size_t n) {
    if (buffer_.size() + n > kPiece && !Flush()) return false;
    if (n >= kPiece) return file_.Write(data, n);
    buffer_.insert(buffer_.end(), static_cast<const unsigned char*>(data),
                   static_cast<const unsigned char*>(data) + n);
    return true;
}

bool BufferedOut::Flush() {
    const bool ok = buffer_.empty() || file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

namespace {

bool WriteArchiveTo(ArchiveReplacement& file, const std::string& out_path,
                    const std::vector<PackInput>& planned, bool replace, PackFailure* failure) {
    if (!CheckArchiveLimits(planned, failure)) return false;
    // Taken as update takes it: no other run rewrites it meanwhile, and
    // through links the file they lead to is written. Other hard links of
    // an archive replaced with --force keep the old one, as they always did.
    ReplaceProblem problem;
    auto refused = [&] {
        return failure->Set(problem.kind != ReplaceProblem::kFile ? PackFailure::kExists : PackFailure::kFile,
                            out_path, problem.reason);
    };
    if (!file.Begin(out_path, /*must_exist=*/false, /*break_links=*/true, &problem)) return refused();
    if (file.taken().known && !replace)
        return failure->Set(PackFailure::kExists, out_path, "exists (use --force to overwrite)");
    const FileState before = file.taken().known ? StateOf(file.target()) : FileState();
    if (!file.Create(&problem)) return refused();
    // Streams are read now, with the new file made, so that an interrupt
    // while one waits for its writer leaves nothing behind.
    std::vector<PackInput> inputs = planned;
    for (PackInput& input : inputs)
        if (input.stream && !ReadStreamInput(&input, failure)) return false;
    if (!CheckArchiveLimits(inputs, failure)) return false;
    BufferedOut buffered(file);
    ArchiveWriter out([&buffered](const void* data, size_t n) { return buffered.Write(data, n); });
    auto write_failed = [&] { return failure->Set(PackFailure::kFile, out_path, file.write_error()); };

    uint64_t data_size = 0;
    for (const PackInput& input : inputs) data_size += ArchiveWriter::SpanOf(input.entry_size);
    if (!out.WriteHeader(static_cast<uint32_t>(inputs.size()), data_size)) return write_failed();
    for (const PackInput& input : inputs) {
        out.BeginEntry(input.name);
        if (!WriteEntry(input, out, out_path, file.write_error(), failure)) return false;
        if (!out.EndEntry()) return write_failed();
    }
    if (!out.WriteDirectory()) {
        if (out.shared_position())
            return failure->Set(PackFailure::kFile, out_path,
                                "two entries would share a position, which hides the later one");
        return write_failed();
    }
    if (!buffered.Flush()) return write_failed();
    if (!file.Commit(before, &problem)) return refused();
    return true;
}

}  // namespace

bool WriteArchive(const std::string& out_path, const std::vector<PackInput>& planned, bool replace,
                  PackFailure* failure, std::vector<std::string>* notes) {
    ArchiveReplacement file;
    const bool written = WriteArchiveTo(file, out_path, planned, replace, failure);
    if (notes != nullptr) *notes = file.notes();
    return written;
}

}  // namespace velmoth_tool
