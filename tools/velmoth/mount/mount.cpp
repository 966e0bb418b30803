// mount: the archive as a read-only folder through FUSE, one regular file
// per entry named as extract names it. Every byte served comes from the
// module's GetFile, so the tool stays a host like any other.
#define FUSE_USE_VERSION 312

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <new>
#include <string>
#include <vector>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "names/entry_names.h"
#include "commands/extract_plan.h"
#include "output/file_io.h"
#include "host/block.h"
#include "host/listing.h"
#include "client/module_calls.h"
#include "mount/mount_ahead.h"
#include "mount/mount_cache.h"
#include "mount/mount_loop.h"
#include "images/png_image.h"

namespace velmoth_tool {

namespace {

using velmoth::EntryInfo;

// Nothing about the folder changes while it is mounted, so the kernel may
// keep names and attributes as long as it likes.
constexpr double kForever = 86400.0 * 365;
constexpr fuse_ino_t kRootInode = FUSE_ROOT_ID;
constexpr unsigned kReadAheadKiB = 4096;
constexpr unsigned kBackgroundRequests = 64;
// Threads serving requests, and how long the one whose turn it is looks for
// the next request before it sleeps.
constexpr unsigned kServingThreads = 8;
constexpr unsigned kLookForRequestsMicroseconds = 200;
// Files stored in the kernel's cache ahead of the reader: those of at most
// 1 MiB (as served and as the module delivers them), at most 1024 files or
// 32 MiB past the furthest file opened.
constexpr size_t kSmallFile = 1 << 20;
constexpr size_t kFilesAhead = 1024;
constexpr size_t kBytesAhead = 32 << 20;
// The rest of a file whose block a read fetched: stored by 4 threads in
// pieces of 4 MiB, at most 64 MiB past the furthest read that reached the
// mount.
constexpr size_t kLargeAhead = 64 << 20;
constexpr size_t kLargePiece = 4 << 20;
constexpr size_t kLargeThreads = 4;

constexpr uint64_t kSizeUnknown = UINT64_MAX;

// One file of the folder: the data at one position, under one or more names
// (records sharing a position and sizes are links of one file).
struct Node {
    uint32_t position = 0;
    uint32_t delivered = 0;  // bytes the module delivers (the bitmap's for a PNG)
    nlink_t links = 0;
    bool png = false;  // served as the PNG of the module's bitmap (--png)
    // Bytes served: the listed output size, or the PNG's once it has been
    // made (kSizeUnknown before; see KnowSize).
    std::atomic<uint64_t> size{0};

    Node() = default;
    Node(const Node& o)
        : position(o.position), delivered(o.delivered), links(o.links), png(o.png), size(o.size.load()) {}
    uint64_t served() const { return size.load(std::memory_order_acquire); }
};

struct DirEntry {
    std::string name;
    fuse_ino_t inode;
};

struct MountedArchive {
    velmoth_host::Module* module = nullptr;
    std::string archive;  // absolute: a detached mount runs from /
    struct timespec mtime = {};
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<Node> nodes;  // inode i + 2 is nodes[i]
    std::vector<DirEntry> entries;
    std::map<std::string, fuse_ino_t> by_name;
    // nodes_listed[k]: the nodes named by the first k entries are [0, nodes_listed[k]).
    std::vector<size_t> nodes_listed;
    std::unique_ptr<BlockCache> cache;
    size_t open_memory = 0;         // the bound on open files' blocks
    ArchiveWatch* watch = nullptr;  // begun by the listing
    PagesAhead* ahead = nullptr;    // while the session is served
    // The nodes whose PNG is being made for its size: a request that needs
    // the same size waits for that one instead of making it again.
    std::mutex png_mutex;
    std::condition_variable png_made;
    std::set<size_t> png_making;

    const Node* NodeOf(fuse_ino_t inode) const {
        if (inode < 2 || inode - 2 >= nodes.size()) return nullptr;
        return &nodes[inode - 2];
    }
};

MountedArchive& Mounted(fuse_req_t req) { return *static_cast<MountedArchive*>(fuse_req_userdata(req)); }

// A block of the module, locked for as long as the cache holds it.
struct ModuleBlock : CachedBlock {
    explicit ModuleBlock(HGLOBAL handle) : view(handle) {}
    velmoth_host::BlockView view;
};

// The PNG made of a module's bitmap: the same bytes each time it is made.
struct PngBlock : CachedBlock {
    std::vector<unsigned char> bytes;
};

// Whether the archive is still the file that was mounted, checked now. The
// module keeps the listing it read at mount time: from a replaced or
// rewritten archive it would deliver other bytes than the folder lists. The
// one that notices the change tells it, and the pages stored ahead go.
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

// The bytes of nodes[index]; null with `error` set when they cannot be had.
// `tell` says whether a refusal of the module gets its line (not for files
// fetched ahead, which may never be read).
std::shared_ptr<const CachedBlock> FetchNode(const MountedArchive& mounted, size_t index, int* error,
                                             bool tell = true) {
    const Node& node = mounted.nodes[index];
    *error = EIO;
    if (mounted.watch->changed()) return nullptr;
    HGLOBAL handle = nullptr;
    int result = mounted.module->GetFile(mounted.archive.c_str(), static_cast<LONG>(node.position), &handle,
                                         velmoth::kFlagToMemory, nullptr, 0);
    if (ArchiveChanged(mounted)) {
        if (result == velmoth::kResultOk) GlobalFree(handle);
        return nullptr;
    }
    if (result != velmoth::kResultOk) {
        if (tell)
            fprintf(stderr, "velmoth: %s: GetFile of position %u answered %d\n", mounted.archive.c_str(),
                    static_cast<unsigned>(node.position), result);
        *error = result == velmoth::kResultMemory ? ENOMEM : EIO;
        return nullptr;
    }
    auto block = std::make_shared<ModuleBlock>(handle);
    if (node.png) {
        // The PNG of these pixels: the size it had when first made, if it
        // has been made.
        auto png = std::make_shared<PngBlock>();
        std::string why;
        const uint64_t size = node.served();
        if (!block->view.readable() ||
            !DeliveredBitmapToPng(block->view.data(), block->view.size(), &png->bytes, &why) ||
            (size != kSizeUnknown && png->bytes.size() != size)) {
            if (!why.empty() && tell)
                fprintf(stderr, "velmoth: %s: the image at position %u cannot be made a PNG: %s\n",
                        mounted.archive.c_str(), static_cast<unsigned>(node.position), why.c_str());
            *error = EIO;
            return nullptr;
        }
        png->data = png->bytes.data();
        png->size = png->bytes.size();
        return png;
    }
    // Fewer bytes than listed would be wrong bytes: the read fails instead.
    const size_t size = static_cast<size_t>(node.served());
    if (!block->view.readable() || block->view.size() < size) {
        *error = EIO;
        return nullptr;
    }
    block->data = block->view.data();
    block->size = size;
    return block;
}

// Makes the size of nodes[index] known: a PNG's is known once it has been
// made, which is done at the first request that needs it (a lookup, a
// listing with attributes, an open), not when mounting, so that a mount
// costs its directory and no more. 0, or an errno value when the PNG
// cannot be made now (the next request tries again). The PNG made is
// offered to the cache, so that the first read needs no second one.
int KnowSize(MountedArchive& mounted, size_t index) {
    Node& node = mounted.nodes[index];
    if (node.served() != kSizeUnknown) return 0;
    {
        std::unique_lock<std::mutex> lock(mounted.png_mutex);
        mounted.png_made.wait(lock, [&] { return mounted.png_making.count(index) == 0; });
        if (node.served() != kSizeUnknown) return 0;
        mounted.png_making.insert(index);
    }
    auto done = [&](uint64_t size) {
        {
            std::lock_guard<std::mutex> lock(mounted.png_mutex);
            mounted.png_making.erase(index);
            if (size != kSizeUnknown) node.size.store(size, std::memory_order_release);
        }
        mounted.png_made.notify_all();
    };
    // Fetching and converting may take long: the next requests are read by
    // another thread meanwhile.
    LetTurnGo();
    int error = EIO;
    std::shared_ptr<const CachedBlock> png;
    try {
        png = FetchNode(mounted, index, &error);
    } catch (...) {
        done(kSizeUnknown);
        throw;
    }
    done(png == nullptr ? kSizeUnknown : png->size);
    if (png == nullptr) return error;
    mounted.cache->Offer(index, std::move(png));
    return 0;
}

void FillStat(const MountedArchive& mounted, fuse_ino_t inode, struct stat* st) {
    memset(st, 0, sizeof(*st));
    st->st_ino = inode;
    st->st_uid = mounted.uid;
    st->st_gid = mounted.gid;
    st->st_atim = st->st_mtim = st->st_ctim = mounted.mtime;
    st->st_blksize = 128 * 1024;
    if (inode == kRootInode) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return;
    }
    const Node* node = mounted.NodeOf(inode);
    const uint64_t size = node->served() == kSizeUnknown ? 0 : node->served();
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = node->links;
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = (static_cast<off_t>(size) + 511) / 512;
}

bool Exists(const MountedArchive& mounted, fuse_ino_t inode) {
    return inode == kRootInode || mounted.NodeOf(inode) != nullptr;
}

void FillEntry(const MountedArchive& mounted, fuse_ino_t inode, struct fuse_entry_param* entry) {
    memset(entry, 0, sizeof(*entry));
    entry->ino = inode;
    entry->attr_timeout = kForever;
    entry->entry_timeout = kForever;
    FillStat(mounted, inode, &entry->attr);
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    MountedArchive& mounted = Mounted(req);
    auto it = mounted.by_name.find(name);
    if (parent != kRootInode || it == mounted.by_name.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (int error = KnowSize(mounted, it->second - 2)) {
        fuse_reply_err(req, error);
        return;
    }
    struct fuse_entry_param entry;
    FillEntry(mounted, it->second, &entry);
    fuse_reply_entry(req, &entry);
}

void OpGetattr(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    if (!Exists(mounted, inode)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (inode != kRootInode) {
        if (int error = KnowSize(mounted, inode - 2)) {
            fuse_reply_err(req, error);
            return;
        }
    }
    struct stat st;
    FillStat(mounted, inode, &st);
    fuse_reply_attr(req, &st, kForever);
}

// Offsets count the entries: "." and "..", then the files in directory
// order. With `plus` each entry carries its attributes, so a program that
// lists the folder and then opens its files costs no lookup per file.
void Readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, bool plus) {
    MountedArchive& mounted = Mounted(req);
    if (inode != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // The kernel asks for the entries from `offset` on once it has taken in
    // those before: their files are known to it now and may be stored.
    if (plus && mounted.ahead != nullptr && offset >= 2)
        mounted.ahead->Listed(
            mounted.nodes_listed[std::min(static_cast<size_t>(offset) - 2, mounted.entries.size())]);
    std::vector<char> buffer(size);
    size_t used = 0;
    const size_t total = mounted.entries.size() + 2;
    for (size_t i = static_cast<size_t>(offset); i < total; ++i) {
        const char* name = i == 0 ? "." : i == 1 ? ".." : mounted.entries[i - 2].name.c_str();
        const fuse_ino_t entry_inode = i < 2 ? kRootInode : mounted.entries[i - 2].inode;
        const off_t next = static_cast<off_t>(i + 1);
        size_t need;
        if (plus && i >= 2 && KnowSize(mounted, entry_inode - 2) == 0) {
            struct fuse_entry_param entry;
            FillEntry(mounted, entry_inode, &entry);
            need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
        } else if (plus) {
            // "." and ".." are not looked up through the listing, nor is a
            // file whose size cannot be had now: its lookup fails instead.
            struct fuse_entry_param entry;
            memset(&entry, 0, sizeof(entry));
            entry.attr.st_ino = entry_inode;
            entry.attr.st_mode = i < 2 ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
        } else {
            struct stat st;
            memset(&st, 0, sizeof(st));
            st.st_ino = entry_inode;
            st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
        }
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void OpReaddir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
    Readdir(req, inode, size, offset, false);
}

void OpReaddirplus(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
    Readdir(req, inode, size, offset, true);
}

void OpInit(void*, struct fuse_conn_info* conn) {
    // Attributes with every listing, not only when the kernel guesses they help.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    conn->max_readahead = kReadAheadKiB * 1024;
    // Read-ahead of a large entry goes out as background requests, 12 in
    // flight by default; more keep every thread of the loop copying.
    conn->max_background = kBackgroundRequests;
    conn->congestion_threshold = kBackgroundRequests * 3 / 4;
    // Requests are as large as this libfuse's buffer allows (1 MiB, the
    // kernel's default bound too). Splicing replies is not asked for: the
    // bytes are in the module's block, not in a file, and moving memory
    // through a pipe into the kernel costs the one copy a plain write does.
}

// One line per open refused for the bound on open files' memory.
void RefuseOpenPastBound(const MountedArchive& mounted, fuse_ino_t inode) {
    const char* name = "?";
    for (const DirEntry& entry : mounted.entries)
        if (entry.inode == inode) {
            name = entry.name.c_str();
            break;
        }
    fprintf(
        stderr,
        "velmoth: %s: '%s' not opened (ENOMEM): its %llu bytes and the %zu of the files open now would pass "
        "--open-memory %zu\n",
        mounted.archive.c_str(), Printable(name).c_str(),
        static_cast<unsigned long long>(mounted.NodeOf(inode)->served()), mounted.cache->open_bytes(),
        mounted.open_memory);
}

void OpOpen(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* fi) {
    MountedArchive& mounted = Mounted(req);
    if (inode == kRootInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (mounted.NodeOf(inode) == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Looked up before, as a rule, and so known already.
    if (int error = KnowSize(mounted, inode - 2)) {
        fuse_reply_err(req, error);
        return;
    }
    // What the kernel already holds of a file (read before, or stored ahead)
    // stays right while the archive is the one mounted: its bytes never
    // change. Once it has changed, the kernel drops it on this open, so that
    // reads come here and fail.
    fi->keep_cache = ArchiveChanged(mounted) ? 0 : 1;
    // Nothing is written, so a close has nothing to flush: no FLUSH request.
    fi->noflush = 1;
    // The kernel's no-open mode would save this round trip a file, but then
    // no RELEASE comes either: the cache could no longer tell an open file's
    // block from a closed one's, nor refuse an open past its bound.
    const Node* node = mounted.NodeOf(inode);
    // Stored ahead or not, an open file may be read through the cache (the
    // kernel may have let its pages go), so it counts against the bound.
    if (!mounted.cache->Open(inode - 2, static_cast<size_t>(node->served()))) {
        RefuseOpenPastBound(mounted, inode);
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (mounted.ahead != nullptr) mounted.ahead->Opened(inode - 2);
    if (fuse_reply_open(req, fi) == 0) return;
    // Answered already: memory short in closing it cannot be told any more.
    try {
        mounted.cache->Close(inode - 2);
    } catch (const std::bad_alloc&) {}
}

void OpRelease(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    if (mounted.NodeOf(inode) != nullptr) {
        mounted.cache->Close(inode - 2);
        if (mounted.ahead != nullptr && !mounted.cache->is_open(inode - 2)) mounted.ahead->Closed(inode - 2);
    }
    fuse_reply_err(req, 0);
}

void OpRead(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    const Node* node = mounted.NodeOf(inode);
    if (node == nullptr) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (offset < 0 || static_cast<uint64_t>(offset) >= node->served()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    // A read may fetch the entry's block, and copies up to a request's
    // worth of it: the next requests are read by another thread meanwhile.
    LetTurnGo();
    int error = EIO;
    std::shared_ptr<const CachedBlock> block = mounted.cache->Get(inode - 2, &error);
    if (block == nullptr) {
        fuse_reply_err(req, error);
        return;
    }
    size_t available = block->size - static_cast<size_t>(offset);
    const size_t served = size < available ? size : available;
    fuse_reply_buf(req, reinterpret_cast<const char*>(block->data) + offset, served);
    if (mounted.ahead != nullptr) mounted.ahead->Read(inode - 2, block, static_cast<size_t>(offset) + served);
}

void OpOpendir(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* fi) {
    if (inode != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// Anything that would change the folder. The mount is read-only as well, so
// the kernel mostly answers these itself.
void RefuseSetattr(fuse_req_t req, fuse_ino_t, struct stat*, int, struct fuse_file_info*) {
    fuse_reply_err(req, EROFS);
}
void RefuseWrite(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, struct fuse_file_info*) {
    fuse_reply_err(req, EROFS);
}
void RefuseCreate(fuse_req_t req, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) {
    fuse_reply_err(req, EROFS);
}
void RefuseMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EROFS); }
void RefuseMkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EROFS); }
void RefuseUnlink(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void RefuseRename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
    fuse_reply_err(req, EROFS);
}
void RefuseLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void RefuseSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }

// Memory that runs short inside a request fails that request with ENOMEM,
// told once, and the folder goes on serving: an exception must not leave a
// callback, whose caller (libfuse, in C) cannot pass it on. Every callback
// replies last, so one that throws has not replied yet.
std::atomic<bool> g_memory_short_told{false};

void AnswerMemoryShort(fuse_req_t req) {
    if (!g_memory_short_told.exchange(true))
        fprintf(stderr,
                "velmoth: %s: out of memory: requests fail with ENOMEM while it lasts; the mount stays\n",
                Mounted(req).archive.c_str());
    fuse_reply_err(req, ENOMEM);
}

template <auto Op>
struct Answered;
template <typename... Args, void (*Op)(fuse_req_t, Args...)>
struct Answered<Op> {
    static void Call(fuse_req_t req, Args... args) {
        try {
            Op(req, args...);
        } catch (const std::bad_alloc&) {
            AnswerMemoryShort(req);
        }
    }
};

fuse_lowlevel_ops Operations() {
    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof(ops));
    ops.lookup = Answered<OpLookup>::Call;
    ops.getattr = Answered<OpGetattr>::Call;
    ops.opendir = Answered<OpOpendir>::Call;
    ops.readdir = Answered<OpReaddir>::Call;
    ops.readdirplus = Answered<OpReaddirplus>::Call;
    ops.init = OpInit;
    ops.open = Answered<OpOpen>::Call;
    ops.read = Answered<OpRead>::Call;
    ops.release = Answered<OpRelease>::Call;
    ops.setattr = RefuseSetattr;
    ops.write = RefuseWrite;
    ops.create = RefuseCreate;
    ops.mknod = RefuseMknod;
    ops.mkdir = RefuseMkdir;
    ops.unlink = RefuseUnlink;
    ops.rmdir = RefuseUnlink;
    ops.rename = RefuseRename;
    ops.link = RefuseLink;
    ops.symlink = RefuseSymlink;
    return ops;
}

// Which served records' data overlap another served record's (those of
// `plan` not refused; a record left out is never read): records of one
// position and sizes are one data, not an overlap. Sorted by where they
// begin, a record overlaps one before it exactly when it begins before the
// furthest end seen so far, and then it overlaps the record of that end.
std::vector<bool> OverlappingRecords(const RecordSpan& records, const std::vector<PlannedOutput>& plan) {
    std::vector<size_t> order;
    order.reserve(plan.size());
    for (const PlannedOutput& out : plan)
        if (out.action != PlannedOutput::kRefused && records[out.record].stored_size > 0)
            order.push_back(out.record);
    auto key = [&](size_t i) {
        return std::make_tuple(records[i].position, records[i].stored_size, records[i].output_size);
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
    std::vector<bool> overlapping(records.size(), false);
    uint64_t reach = 0;
    size_t reacher = 0, reacher_end = 0;  // [reacher, reacher_end): the records of that end, in `order`
    for (size_t group = 0; group < order.size();) {
        size_t end_of_group = group + 1;
        while (end_of_group < order.size() && key(order[end_of_group]) == key(order[group])) ++end_of_group;
        const EntryInfo& record = records[order[group]];
        const uint64_t start = record.position;
        const uint64_t end = start + record.stored_size;
        if (start < reach)
            for (size_t range : {group, reacher})
                for (size_t k = range; k < (range == group ? end_of_group : reacher_end); ++k)
                    overlapping[order[k]] = true;
        if (end > reach) {
            reach = end;
            reacher = group;
            reacher_end = end_of_group;
        }
        group = end_of_group;
    }
    return overlapping;
}

std::string Quoted(const NameCharset& charset, const EntryInfo& record) {
    return "'" + ShownName(charset, velmoth_host::EntryName(record)) + "'";
}

// Under --png, the image entries of `plan` whose data overlap another's
// are named as bitmaps: their bitmap names, taken from `names` (the plan's
// own), so that every other name is the one extract --png gives. Their
// notes are told again with the new names, and one line says how many.
// Gives which records overlap another's.
std::vector<bool> ServeOverlappingImagesAsBitmaps(const RecordSpan& records, const NameCharset* charset,
                                                  Reporter& reporter, const std::string& archive,
                                                  NameAllocator* names, std::vector<PlannedOutput>* plan) {
    const std::vector<bool> overlapping = OverlappingRecords(records, *plan);
    const NameCharset& shown = charset != nullptr ? *charset : DefaultCharset();
    size_t count = 0;
    for (PlannedOutput& out : *plan) {
        const EntryInfo& record = records[out.record];
        if (out.action == PlannedOutput::kRefused || !overlapping[out.record] ||
            !WrittenAsPng(record, ImageFiles::kPng))
            continue;
        ++count;
        const RecordFile file = RecordFileName(shown, record, ImageFiles::kBitmap);
        out.file_name = names->Take(file.name);
        out.notes.clear();
        if (!file.renamed_because.empty())
            out.notes.push_back("entry name " + Quoted(shown, record) + " " + file.renamed_because +
                                "; written as '" + Printable(out.file_name) + "'");
        else if (out.file_name != file.name)
            out.notes.push_back("entry " + Quoted(shown, record) + " written as '" +
                                Printable(out.file_name) + "': the name is already taken in this extraction");
        if (out.action == PlannedOutput::kSameAs)
            out.notes.push_back("entry " + Quoted(shown, record) + " has the data of " +
                                Quoted(shown, records[(*plan)[out.same_as].record]) + " (position " +
                                std::to_string(record.position) + ")");
    }
    if (count > 0)
        reporter.Report(archive, std::to_string(count) +
                                     " image entries whose data overlap another entry's are served as their "
                                     "bitmaps (.bmp), not as PNG files");
    return overlapping;
}

// The folder's files from extract's plan of every record: one node per
// output with data of its own, further names for outputs with the same data
// (links), and the records extract would refuse left out, with its reasons.
// Overlapping data are served: a mount reads an entry only when asked, so
// overlaps cannot make it write more than the archive holds. Under --png an
// image entry whose data overlap another's stays a bitmap, named as it is
// without --png: the pixels made into PNGs are then bounded by the archive,
// where overlapping headers could have each claim most of its bytes.
void BuildFolder(const RecordSpan& records, const NameCharset* charset, Reporter& reporter,
                 const std::string& archive, ImageFiles images, MountedArchive* mounted) {
    std::vector<size_t> every(records.size());
    for (size_t i = 0; i < records.size(); ++i) every[i] = i;
    NameAllocator names;
    std::vector<PlannedOutput> plan =
        PlanOutputs(records, every, /*allow_overlap=*/true, charset, &names, images);
    std::vector<bool> overlapping(records.size(), false);
    if (images == ImageFiles::kPng)
        overlapping = ServeOverlappingImagesAsBitmaps(records, charset, reporter, archive, &names, &plan);
    std::vector<fuse_ino_t> inode_of(plan.size(), 0);
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedOutput& out = plan[i];
        for (const std::string& note : out.notes) reporter.Report(archive, note);
        if (out.action == PlannedOutput::kRefused) {
            reporter.Report(archive, "entry '" +
                                         ShownName(*charset, velmoth_host::EntryName(records[out.record])) +
                                         "' left out: " + out.refusal);
            continue;
        }
        if (out.action == PlannedOutput::kSameAs) {
            inode_of[i] = inode_of[out.same_as];
        } else {
            Node node;
            node.position = records[out.record].position;
            node.delivered = records[out.record].output_size;
            node.png = WrittenAsPng(records[out.record], images) && !overlapping[out.record];
            node.size = node.png ? kSizeUnknown : node.delivered;
            mounted->nodes.push_back(node);
            inode_of[i] = mounted->nodes.size() + 1;
        }
        mounted->nodes[inode_of[i] - 2].links++;
        mounted->entries.push_back(DirEntry{out.file_name, inode_of[i]});
        mounted->by_name.emplace(out.file_name, inode_of[i]);
    }
    mounted->nodes_listed.assign(1, 0);
    for (const DirEntry& entry : mounted->entries)
        mounted->nodes_listed.push_back(std::max(mounted->nodes_listed.back(), entry.inode - 1));
}

// Why `dir` cannot be mounted on, or an empty string.
std::string MountPointProblem(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return strerror(errno);
    bool empty = true;
    for (struct dirent* e = readdir(listing); e != nullptr && empty; e = readdir(listing))
        empty = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
    closedir(listing);
    return empty ? std::string() : "the folder is not empty";
}

// FUSE's own messages before the mount stands are kept for the one error
// line; after it, they go to stderr like the tool's.
std::string* fuse_message = nullptr;
void KeepFuseMessage(enum fuse_log_level, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (fuse_message != nullptr)
        *fuse_message = line;
    else
        fprintf(stderr, "velmoth: %s\n", line.c_str());
}

// Options in FUSE's -o list have commas and backslashes escaped.
std::string FuseOptionValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Large entries are read sequentially, and every request to the mount is a
// round trip between processes: a read-ahead window of 4 MiB lets the
// kernel ask for up to 1 MiB at a time instead of 128 KiB. Set on this
// mount's own device where the caller may (root); otherwise left as it is.
void WidenReadAhead(const std::string& mount_point) {
    FILE* mounts = fopen("/proc/self/mountinfo", "r");
    if (mounts == nullptr) return;
    char line[4096];
    std::string device;
    while (device.empty() && fgets(line, sizeof(line), mounts) != nullptr) {
        char id[64], point[4096];
        // mount id, parent id, major:minor, root, mount point, ...
        if (sscanf(line, "%*s %*s %63s %*s %4095s", id, point) == 2 && mount_point == point) device = id;
    }
    fclose(mounts);
    if (device.empty()) return;
    FILE* knob = fopen(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), "w");
    if (knob == nullptr) return;
    fprintf(knob, "%u", kReadAheadKiB);
    fclose(knob);
}

// The files of the folder, stored into the kernel's cache ahead of a reader
// who lists it and reads its files in order.
std::unique_ptr<PagesAhead> StartPagesAhead(struct fuse_session* session, MountedArchive* mounted) {
    std::vector<size_t> sizes;
    for (const Node& node : mounted->nodes) {
        const uint64_t size = node.served();
        sizes.push_back(node.delivered > kSmallFile ? 0
                        : size == kSizeUnknown      ? PagesAhead::kSizeLater
                        : size <= kSmallFile        ? static_cast<size_t>(size)
                                                    : 0);
    }
    PagesAhead::Work work;
    work.fetch = [mounted](size_t file) {
        // A block the cache holds (a PNG made for its size, a file read
        // before) is not fetched again.
        if (std::shared_ptr<const CachedBlock> held = mounted->cache->Peek(file)) return held;
        int error = 0;
        return FetchNode(*mounted, file, &error, /*tell=*/false);
    };
    // A PNG's size, known once a listing or lookup has made it.
    work.size_now = [mounted](size_t file) -> size_t {
        const uint64_t size = mounted->nodes[file].served();
        return size != kSizeUnknown && size <= kSmallFile ? static_cast<size_t>(size) : 0;
    };
    work.store = [session](size_t file, size_t offset, const unsigned char* data, size_t size) {
        struct fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
        bytes.buf[0].mem = const_cast<unsigned char*>(data);
        return fuse_lowlevel_notify_store(session, file + 2, static_cast<off_t>(offset), &bytes,
                                          fuse_buf_copy_flags(0)) == 0;
    };
    work.drop = [session](size_t file) { fuse_lowlevel_notify_inval_inode(session, file + 2, 0, 0); };
    work.changed = [mounted] { return mounted->watch->changed(); };
    work.is_open = [mounted](size_t file) { return mounted->cache->is_open(file); };
    const PagesAhead::Bounds bounds = {kFilesAhead, kBytesAhead, kLargeAhead, kLargePiece, kLargeThreads};
    auto ahead = std::make_unique<PagesAhead>(std::move(sizes), std::move(work), bounds);
    mounted->ahead = ahead.get();
    if (mounted->watch->changed()) ahead->Changed();
    ahead->Start();
    return ahead;
}

}  // namespace

ExitCode RunMount(velmoth_host::Module& module, Reporter& reporter, const MountOptions& options) {
    // Listed and served under one absolute path, the key of the module's
    // cache: a detached mount runs from /.
    char absolute[PATH_MAX];
    if (realpath(options.archive.c_str(), absolute) == nullptr) {
        std::string unreadable = UnreadableReason(options.archive);
        return reporter.Fail(kExitFile, options.archive, unreadable.empty() ? ErrnoText() : unreadable);
    }
    Listing records;
    ArchiveWatch watch;
    ExitCode status = ReadListing(module, absolute, reporter, &records, &watch);
    if (status != kExitOk) return status;
    // The module's cache and the listing are in memory now, in huge pages
    // where it gave them. The blocks of entries read from here on are not:
    // a mount lives long and the system's memory fragments meanwhile, and a
    // huge page then costs the reader a compaction inside its read (a
    // 256 MiB entry served in 0.5 to 0.7 s, against 0.2 s in small pages).
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    MountedArchive mounted;
    mounted.watch = &watch;
    mounted.module = &module;
    mounted.archive = absolute;
    struct stat archive_stat;
    if (stat(absolute, &archive_stat) != 0) return reporter.Fail(kExitFile, options.archive, ErrnoText());
    mounted.mtime = archive_stat.st_mtim;
    mounted.uid = getuid();
    mounted.gid = getgid();
    std::string problem = MountPointProblem(options.dir);
    if (!problem.empty()) return reporter.Fail(kExitMountPoint, options.dir, problem);
    // Absolute too: FUSE unmounts by this path after the move to /.
    char mount_point[PATH_MAX];
    if (realpath(options.dir.c_str(), mount_point) == nullptr)
        return reporter.Fail(kExitMountPoint, options.dir, ErrnoText());
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return reporter.Fail(kExitCannotMount, options.dir,
                             std::string("cannot mount: /dev/fuse: ") + ErrnoText());

    const ImageFiles images = options.png ? ImageFiles::kPng : ImageFiles::kBitmap;
    BuildFolder(records, options.charset, reporter, options.archive, images, &mounted);
    MountedArchive* shared = &mounted;
    mounted.open_memory = options.open_memory;
    mounted.cache.reset(
        new BlockCache(options.cache_size, options.open_memory,
                       [shared](size_t key, int* error) { return FetchNode(*shared, key, error); }));

    std::string fuse_error;
    fuse_message = &fuse_error;
    fuse_set_log_func(KeepFuseMessage);
    std::vector<std::string> arguments = {
        "velmoth", "-o", "ro,default_permissions,subtype=velmoth,fsname=" + FuseOptionValue(absolute)};
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(&a[0]);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = Operations();
    auto cannot_mount = [&] {
        return reporter.Fail(kExitCannotMount, options.dir,
                             "cannot mount: " + (fuse_error.empty() ? std::string("refused") : fuse_error));
    };
    struct fuse_session* session = fuse_session_new(&args, &ops, sizeof(ops), &mounted);
    fuse_opt_free_args(&args);  // what parsing the options allocated
    if (session == nullptr) return cannot_mount();
    // FUSE installs its handlers (which unmount) only over the default one:
    // handlers the tool set for other commands give way, an ignored signal
    // stays ignored.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now;
        if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            signal(signal_number, SIG_DFL);
    }
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        return cannot_mount();
    }
    if (fuse_session_mount(session, mount_point) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        return cannot_mount();
    }
    fuse_message = nullptr;
    WidenReadAhead(mount_point);
    if (options.foreground)
        reporter.Report(options.archive,
                        "mounted on " + options.dir + " (Ctrl-C or fusermount3 -u to unmount)");
    // Detached, the parent returns once the mount stands and the child serves it.
    fuse_daemonize(options.foreground ? 1 : 0);

    // Its thread starts here, after the detached child has been made.
    std::unique_ptr<PagesAhead> ahead = StartPagesAhead(session, &mounted);
    int served = ServeSession(session, kServingThreads, kLookForRequestsMicroseconds);
    ahead->Stop();
    mounted.ahead = nullptr;
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    if (options.foreground) reporter.Report(options.archive, "unmounted " + options.dir);
    // 0 when unmounted or ended by a signal; below 0 the device failed.
    if (served < 0) return reporter.Fail(kExitFile, options.dir, "the FUSE connection failed");
    return kExitOk;
}

Command AddMount(CLI::App& app) {
    auto options = std::make_shared<MountOptions>();
    Command command;
    CLI::App* mount = command.line = app.add_subcommand(
        "mount", "show the entries of an archive as the files of a read-only folder DIR (FUSE)");
    mount->add_option("FILE", options->archive, "the archive")->required();
    mount->add_option("DIR", options->dir, "an empty folder to mount on")->required();
    mount->add_flag("-f,--foreground", options->foreground,
                    "stay in the foreground, messages on stderr, until unmounted or interrupted");
    mount
        ->add_option("--cache-size", options->cache_size,
                     "memory for the blocks of closed files kept for reuse (e.g. 64MiB; 0: none)")
        ->transform(SizeValue())
        ->type_name("SIZE")
        ->default_str("256MiB");
    mount
        ->add_option("--open-memory", options->open_memory,
                     "memory for the blocks of open files: an open that would pass it fails with\n"
                     "ENOMEM, unless no other file is open (e.g. 512MiB)")
        ->transform(SizeValue())
        ->type_name("SIZE")
        ->default_str("1GiB");
    mount->add_flag("--png", options->png,
                    "serve image entries as PNG files of the same pixels, named as extract --png\n"
                    "names them (each made when its size is first asked for); an image whose data\n"
                    "overlap another entry's is served as its bitmap");
    mount->footer(
        "Files are named as extract names them; records sharing a position and sizes\n"
        "are hard links of one file, and a record sharing a position with one of other\n"
        "sizes is left out. Files are read-only (0444), read through the module when\n"
        "first read, or ahead of the reader once the folder is listed (those of at\n"
        "most 1 MiB, into the kernel's page cache). Unmount with fusermount3 -u DIR\n"
        "(or umount DIR as root); without -f the tool returns once the folder is\n"
        "mounted and serves it in the background.");
    // The interrupts are FUSE's, which sets its own only where none is set.
    command.run = [options](const CommandContext& context) {
        options->charset = &context.charset;
        return RunMount(*context.module, context.reporter, *options);
    };
    return command;
}

}  // namespace velmoth_tool
