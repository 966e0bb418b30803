#include "mount/mount_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "mount/mount_loop.h"
#include "mount/mounted_archive.h"
#include "names/entry_names.h"

namespace velmoth_tool {

namespace {

// Nothing about the folder changes while it is mounted, so the kernel may
// keep names and attributes as long as it likes.
constexpr double kForever = 86400.0 * 365;
constexpr unsigned kBackgroundRequests = 64;

MountedArchive& Mounted(fuse_req_t req) { return *static_cast<MountedArchive*>(fuse_req_userdata(req)); }

// The file of `inode`, or null for the root and inodes of no file.
const FolderFile* FileAt(const MountedArchive& mounted, fuse_ino_t inode) {
    const size_t file = FileOf(inode);
    return file < mounted.folder.files.size() ? &mounted.folder.files[file] : nullptr;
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
    const FolderFile* file = FileAt(mounted, inode);
    const uint64_t size = file->served() == kSizeUnknown ? 0 : file->served();
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = file->links;
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = (static_cast<off_t>(size) + 511) / 512;
}

bool Exists(const MountedArchive& mounted, fuse_ino_t inode) {
    return inode == kRootInode || FileAt(mounted, inode) != nullptr;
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
    auto it = mounted.folder.by_name.find(name);
    if (parent != kRootInode || it == mounted.folder.by_name.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (int error = KnowSize(mounted, it->second)) {
        fuse_reply_err(req, error);
        return;
    }
    struct fuse_entry_param entry;
    FillEntry(mounted, InodeOf(it->second), &entry);
    fuse_reply_entry(req, &entry);
}

void OpGetattr(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    if (!Exists(mounted, inode)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (inode != kRootInode) {
        if (int error = KnowSize(mounted, FileOf(inode))) {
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
constexpr size_t kDots = 2;  // "." and ".."

void Readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, bool plus) {
    MountedArchive& mounted = Mounted(req);
    if (inode != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    // The kernel asks for the entries from `offset` on once it has taken in
    // those before: their files are known to it now and may be stored.
    const std::vector<FolderEntry>& entries = mounted.folder.entries;
    if (plus && mounted.ahead != nullptr && offset >= static_cast<off_t>(kDots))
        mounted.ahead->Listed(
            mounted.folder.files_listed[std::min(static_cast<size_t>(offset) - kDots, entries.size())]);
    std::vector<char> buffer(size);
    size_t used = 0;
    const size_t total = entries.size() + kDots;
    for (size_t i = static_cast<size_t>(offset); i < total; ++i) {
        const bool dot = i < kDots;
        const char* name = i == 0 ? "." : i == 1 ? ".." : entries[i - kDots].name.c_str();
        const fuse_ino_t entry_inode = dot ? kRootInode : InodeOf(entries[i - kDots].file);
        const off_t next = static_cast<off_t>(i + 1);
        size_t need;
        if (plus && !dot && KnowSize(mounted, entries[i - kDots].file) == 0) {
            struct fuse_entry_param entry;
            FillEntry(mounted, entry_inode, &entry);
            need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
        } else if (plus) {
            // "." and ".." are not looked up through the listing, nor is a
            // file whose size cannot be had now: its lookup fails instead.
            struct fuse_entry_param entry;
            memset(&entry, 0, sizeof(entry));
            entry.attr.st_ino = entry_inode;
            entry.attr.st_mode = dot ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
        } else {
            struct stat st;
            memset(&st, 0, sizeof(st));
            st.st_ino = entry_inode;
            st.st_mode = dot ? S_IFDIR : S_IFREG;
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
void RefuseOpenPastBound(const MountedArchive& mounted, size_t file) {
    const char* name = "?";
    for (const FolderEntry& entry : mounted.folder.entries)
        if (entry.file == file) {
            name = entry.name.c_str();
            break;
        }
    fprintf(
        stderr,
        "velmoth: %s: '%s' not opened (ENOMEM): its %llu bytes and the %zu of the files open now would pass "
        "--open-memory %zu\n",
        mounted.archive.c_str(), Printable(name).c_str(),
        static_cast<unsigned long long>(mounted.folder.files[file].served()), mounted.cache->open_bytes(),
        mounted.open_memory);
}

void OpOpen(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info* fi) {
    MountedArchive& mounted = Mounted(req);
    if (inode == kRootInode) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const FolderFile* served = FileAt(mounted, inode);
    if (served == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const size_t file = FileOf(inode);
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Looked up before, as a rule, and so known already.
    if (int error = KnowSize(mounted, file)) {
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
    // Stored ahead or not, an open file may be read through the cache (the
    // kernel may have let its pages go), so it counts against the bound.
    if (!mounted.cache->Open(file, static_cast<size_t>(served->served()))) {
        RefuseOpenPastBound(mounted, file);
        fuse_reply_err(req, ENOMEM);
        return;
    }
    if (mounted.ahead != nullptr) mounted.ahead->Opened(file);
    if (fuse_reply_open(req, fi) == 0) return;
    // Answered already: memory short in closing it cannot be told any more.
    try {
        mounted.cache->Close(file);
    } catch (const std::bad_alloc&) {}
}

void OpRelease(fuse_req_t req, fuse_ino_t inode, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    if (FileAt(mounted, inode) != nullptr) {
        const size_t file = FileOf(inode);
        mounted.cache->Close(file);
        if (mounted.ahead != nullptr && !mounted.cache->is_open(file)) mounted.ahead->Closed(file);
    }
    fuse_reply_err(req, 0);
}

void OpRead(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, struct fuse_file_info*) {
    MountedArchive& mounted = Mounted(req);
    const FolderFile* served_file = FileAt(mounted, inode);
    if (served_file == nullptr) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    const size_t file = FileOf(inode);
    if (offset < 0 || static_cast<uint64_t>(offset) >= served_file->served()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    // A read may fetch the entry's block, and copies up to a request's
    // worth of it: the next requests are read by another thread meanwhile.
    LetTurnGo();
    int error = EIO;
    std::shared_ptr<const CachedBlock> block = mounted.cache->Get(file, &error);
    if (block == nullptr) {
        fuse_reply_err(req, error);
        return;
    }
    size_t available = block->size - static_cast<size_t>(offset);
    const size_t served = size < available ? size : available;
    fuse_reply_buf(req, reinterpret_cast<const char*>(block->data) + offset, served);
    if (mounted.ahead != nullptr) mounted.ahead->Read(file, block, static_cast<size_t>(offset) + served);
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

}  // namespace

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

}  // namespace velmoth_tool
