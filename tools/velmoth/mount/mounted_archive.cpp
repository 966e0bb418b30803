/*
 * Gets the bytes of a folder's file from the module and, for an image, turns the delivered bitmap
 * into a PNG. FetchFile does this and checks the archive around the module's call; KnowSize runs
 * it to learn a PNG's length, then passes the result to the cache. The mutex covers the set of
 * files being made and the storing of a size, not the slow conversion.
 */
#include "mount/mounted_archive.h"

#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "host/block.h"
#include "images/png_image.h"
#include "mount/mount_loop.h"

namespace velmoth_tool {

namespace {

// A block of the module, locked for as long as the cache holds it.
struct ModuleBlock : CachedBlock {
    explicit ModuleBlock(HGLOBAL handle) : view(handle) {}
    velmoth_host::BlockView view;
};

// The PNG made of a module's bitmap: the same bytes each time it is made.
struct PngBlock : CachedBlock {
    std::vector<unsigned char> bytes;
};

}  // namespace

bool ArchiveChanged(const MountedArchive& mounted) {
    bool first_to_notice = false;
    if (mounted.watch->Unchanged(&first_to_notice)) return false;
    if (first_to_notice) {
        fprintf(stderr,
                "velmoth: %s: the archive changed while mounted; its files fail with EIO from now on: "
                "unmount and mount it again\n",
                mounted.archive.c_str());
        if (mounted.ahead != nullptr) mounted.ahead->Changed();
    }
    return true;
}

std::shared_ptr<const CachedBlock> FetchFile(const MountedArchive& mounted, size_t file, int* error,
                                             bool tell) {
    const FolderFile& served = mounted.folder.files[file];
    *error = EIO;
    if (mounted.watch->changed()) return nullptr;
    HGLOBAL handle = nullptr;
    int result = mounted.module->GetFile(mounted.archive.c_str(), static_cast<LONG>(served.position), &handle,
                                         velmoth::kFlagToMemory, nullptr, 0);
    // Checked after the call, since a change during GetFile could have mixed other bytes into the
    // block.
    if (ArchiveChanged(mounted)) {
        // No ModuleBlock owns the handle yet, so this early return has to free it.
        if (result == velmoth::kResultOk) GlobalFree(handle);
        return nullptr;
    }
    if (result != velmoth::kResultOk) {
        if (tell)
            fprintf(stderr, "velmoth: %s: GetFile of position %u answered %d\n", mounted.archive.c_str(),
                    static_cast<unsigned>(served.position), result);
        *error = result == velmoth::kResultMemory ? ENOMEM : EIO;
        return nullptr;
    }
    auto block = std::make_shared<ModuleBlock>(handle);
    if (served.png) {
        // The PNG of these pixels: the size it had when first made, if it
        // has been made.
        auto png = std::make_shared<PngBlock>();
        std::string why;
        const uint64_t size = served.served();
        // The order matters: the pixels are touched only once the view is known to be readable. An
        // unreadable view leaves `why` empty and fails with EIO but no message.
        if (!block->view.readable() ||
            !DeliveredBitmapToPng(block->view.data(), block->view.size(), &png->bytes, &why) ||
            (size != kSizeUnknown && png->bytes.size() != size)) {
            if (!why.empty() && tell)
                fprintf(stderr, "velmoth: %s: the image at position %u cannot be made a PNG: %s\n",
                        mounted.archive.c_str(), static_cast<unsigned>(served.position), why.c_str());
            *error = EIO;
            return nullptr;
        }
        // Set only after the conversion, because a growing vector may move its bytes. The bitmap's
        // block can go on return: the PNG points into its own vector.
        png->data = png->bytes.data();
        png->size = png->bytes.size();
        return png;
    }
    // Fewer bytes than listed would be wrong bytes: the read fails instead.
    const size_t size = static_cast<size_t>(served.served());
    // With 1000 bytes listed, a block of 900 fails with EIO, and one of 1024 is served as its
    // first 1000.
    if (!block->view.readable() || block->view.size() < size) {
        *error = EIO;
        return nullptr;
    }
    block->data = block->view.data();
    block->size = size;
    return block;
}

int KnowSize(MountedArchive& mounted, size_t file) {
    FolderFile& served = mounted.folder.files[file];
    if (served.served() != kSizeUnknown) return 0;
    {
        std::unique_lock<std::mutex> lock(mounted.png_mutex);
        mounted.png_made.wait(lock, [&] { return mounted.png_making.count(file) == 0; });
        // The request waited for may have failed. Then the size is still unknown, and this one
        // takes over the making.
        if (served.served() != kSizeUnknown) return 0;
        mounted.png_making.insert(file);
    }
    // Has to run on every way out once the file is in `png_making`, or requests waiting for it
    // would sleep forever.
    auto done = [&](uint64_t size) {
        {
            std::lock_guard<std::mutex> lock(mounted.png_mutex);
            mounted.png_making.erase(file);
            if (size != kSizeUnknown) served.size.store(size, std::memory_order_release);
        }
        mounted.png_made.notify_all();
    };
    // Fetching and converting may take long: the next requests are read by
    // another thread meanwhile.
    LetTurnGo();
    int error = EIO;
    std::shared_ptr<const CachedBlock> png;
    try {
        png = FetchFile(mounted, file, &error);
    } catch (...) {
        done(kSizeUnknown);
        throw;
    }
    // Comes before the move below, which empties `png`.
    done(png == nullptr ? kSizeUnknown : png->size);
    if (png == nullptr) return error;
    mounted.cache->Offer(file, std::move(png));
    return 0;
}

}  // namespace velmoth_tool
