#include "archive/archive.h"
#include "archive/directory_cache.h"
#include "format/byte_order.h"
#include "image/gt_image.h"

namespace velmoth {

namespace {

// Reads the entry described by `record` into `out`, a block of exactly
// record.output_size bytes (null when that is 0).
int ReadEntry(LPCSTR archive_path, const EntryInfo& record, unsigned char* out) {
    FileGuard file;
    if (!file.Open(archive_path)) return kResultFile;
    if (!file.SeekTo(record.position)) return kResultFile;
    if (record.output_size == record.stored_size) {
        if (record.output_size == 0) return kResultOk;
        return file.ReadExactly(out, record.output_size) ? kResultOk : kResultFile;
    }

    unsigned char head[GtImageHeader::kSize];
    if (!file.ReadExactly(head, GtImageHeader::kSize)) return kResultFile;
    const GtGeometry image = GeometryOfHeader(head);
    // A header that no longer matches the listed size means the archive
    // changed on disk; its rows would not fit the block.
    if (image.bitmap_size != record.output_size) return kResultFile;
    const ReadImageRow read_row = [](void* context, unsigned char* into, uint32_t size) {
        return static_cast<FileGuard*>(context)->ReadExactly(into, size);
    };
    return ConvertGtImage(image, out, read_row, &file) ? kResultOk : kResultFile;
}

}  // namespace

int ExtractEntry(LPCSTR archive_path, DWORD position, HGLOBAL* handle_out) {
    PathCopy path;
    CopyHostPath(archive_path, &path);
    int result = kResultNotFound;
    OwnedBlock output(result, handle_out);
    result = UseDirectoryCache(path, [&](const CachedRecords& cached) {
        const EntryInfo* record = FindRecordAtPosition(cached, position);
        if (record == nullptr) return kResultNotFound;

        if (output.Allocate(GMEM_MOVEABLE, record->output_size) == nullptr) return kResultMemory;
        // An empty entry gets the platform's 0-byte block, which cannot be
        // locked and needs no byte written.
        unsigned char* out = nullptr;
        if (record->output_size != 0) {
            out = static_cast<unsigned char*>(GlobalLock(output.get()));
            if (out == nullptr) return kResultMemory;
        }
        return ReadEntry(path.text, *record, out);
    });
    return result;
}

}  // namespace velmoth
