// A mounted archive as its requests see it: the folder, the module that
// delivers every byte served (so the tool stays a host like any other),
// the blocks held for reads, and the sizes of PNG files made on demand.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "client/archive_watch.h"
#include "host/module_host.h"
#include "mount/mount_ahead.h"
#include "mount/mount_cache.h"
#include "mount/mount_folder.h"

namespace velmoth_tool {

struct MountedArchive {
    velmoth_host::Module* module = nullptr;
    std::string archive;  // absolute: a detached mount runs from /
    struct timespec mtime = {};
    uid_t uid = 0;
    gid_t gid = 0;
    Folder folder;
    std::unique_ptr<BlockCache> cache;
    size_t open_memory = 0;         // the bound on open files' blocks
    ArchiveWatch* watch = nullptr;  // begun by the listing
    PagesAhead* ahead = nullptr;    // while the session is served
    // The files whose PNG is being made for its size: a request that needs
    // the same size waits for that one instead of making it again.
    std::mutex png_mutex;
    std::condition_variable png_made;
    std::set<size_t> png_making;
};

// Whether the archive is still the file that was mounted, checked now. The
// module keeps the listing it read at mount time: from a replaced or
// rewritten archive it would deliver other bytes than the folder lists. The
// one that notices the change tells it, and the pages stored ahead go.
bool ArchiveChanged(const MountedArchive& mounted);

// The bytes of file `file` of the folder; null with `error` (an errno
// value) set when they cannot be had. `tell` says whether a refusal of the
// module gets its line (not for files fetched ahead, which may never be
// read).
std::shared_ptr<const CachedBlock> FetchFile(const MountedArchive& mounted, size_t file, int* error,
                                             bool tell = true);

// Makes the size of file `file` known: a PNG's is known once it has been
// made, which is done at the first request that needs it (a lookup, a
// listing with attributes, an open), not when mounting, so that a mount
// costs its directory and no more. 0, or an errno value when the PNG
// cannot be made now (the next request tries again). The PNG made is
// offered to the cache, so that the first read needs no second one.
int KnowSize(MountedArchive& mounted, size_t file);

}  // namespace velmoth_tool
