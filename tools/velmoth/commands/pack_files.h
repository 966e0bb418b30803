// Packs files into an archive: what each input becomes (an ordinary entry
// or, from a convertible bitmap, an image entry of a header and top-down
// rows), and the archive written under a temporary name and renamed into
// place, so that it appears complete or not at all.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "commands/bitmap_input.h"

namespace velmoth_writer {
class ArchiveWriter;
}

namespace velmoth_tool {

class ArchiveReplacement;

struct PackInput {
    std::string path;         // file to read
    std::string name;         // entry name
    bool image = false;       // converted from a bitmap or a PNG
    bool png = false;         // converted from a PNG, decoded when written
    BitmapRows rows;          // when image (of a PNG: its width, height and stride)
    uint64_t entry_size = 0;  // bytes the entry occupies in the archive
    // A pipe or FIFO, which can be read once only and has no size before:
    // read whole when the archive is written, into `bytes`.
    bool stream = false;
    std::shared_ptr<const std::vector<unsigned char>> bytes;
};

struct PackFailure {
    enum Kind { kNone, kRefused, kFile, kExists } kind = kNone;
    std::string file;  // the file the reason is about
    std::string reason;

    // Fills in the failure; false, for `return failure->Set(...)`.
    bool Set(Kind failed_kind, const std::string& failed_file, const std::string& why);
};

// The exit status of a failure: refused 9, a file error 6, exists 8.
ExitCode ExitCodeOf(const PackFailure& failure);

// Describes one input file as an entry named `name` (bytes already checked
// and encoded by EntryNameBytes). With `images`, a convertible bitmap or a
// PNG becomes an image entry; `note` then tells why another bitmap is
// stored as it is. A PNG that cannot be one is refused (kRefused): what
// would be lost is its pixels, not a file's bytes. Its pixels are checked
// when it is written (translucency, 16-bit samples), which then refuses it.
bool PlanInput(const std::string& path, const std::string& name, bool images, PackInput* input,
               std::string* note, PackFailure* failure);

// A stream (a pipe or FIFO: not a regular file) planned without opening
// it, which WriteArchive reads once, when the archive is written; anything
// else planned by PlanInput. One look at the file for both.
bool PlanPackInput(const std::string& path, const std::string& name, bool images, PackInput* input,
                   std::string* note, PackFailure* failure);

// Reads the stream `input` names (planned by PlanPackInput), once,
// front to back, into its bytes: more than the archive's data can hold is
// refused as a larger file would be, and so is data the module would take
// for an image entry.
bool ReadStreamInput(PackInput* input, PackFailure* failure);

// PlanInput, or for a stream (see PlanPackInput) its bytes read now,
// once: for update's replacements, whose bytes are compared with an
// entry's before anything is written.
bool PlanFileInput(const std::string& path, const std::string& name, bool images, PackInput* input,
                   std::string* note, PackFailure* failure);

// Refuses a set of entries the format cannot address.
bool CheckArchiveLimits(const std::vector<PackInput>& inputs, PackFailure* failure);

// Writes the data of `input` as the entry begun last in `out` (between
// BeginEntry and EndEntry), as pack writes it; `out_path` names the
// archive in messages, and `write_error` says why a write to `out` failed
// (it is read after the failure).
bool WriteEntryData(const PackInput& input, velmoth_writer::ArchiveWriter& out, const std::string& out_path,
                    const std::string& write_error, PackFailure* failure);

// Bytes on their way to a new archive, written a megabyte at a time: a
// write for each of 100,000 small entries would cost more than the copy.
class BufferedOut {
public:
    explicit BufferedOut(ArchiveReplacement& file) : file_(file) { buffer_.reserve(kPiece); }
    bool Write(const void* data, size_t n);
    // Writes what is held; false when the write fails.
    bool Flush();

private:
    static constexpr size_t kPiece = 1 << 20;
    ArchiveReplacement& file_;
    std::vector<unsigned char> buffer_;
};

// Writes a temporary file beside `out_path` and renames it into place,
// replacing an existing file only when `replace` is set. `notes` gets what
// the replacement tells (leftovers of earlier runs removed, an owner not
// kept), whether or not the archive was written.
bool WriteArchive(const std::string& out_path, const std::vector<PackInput>& inputs, bool replace,
                  PackFailure* failure, std::vector<std::string>* notes = nullptr);

}  // namespace velmoth_tool
