// The FUSE operations of a mounted archive: a read-only folder of one
// level, whose requests carry the MountedArchive as their user data.
#pragma once

#include <stddef.h>

#include <fuse_lowlevel.h>

namespace velmoth_tool {

// The root is the folder; file i of the folder is the inode after it, and
// so on: these two are the only place where one becomes the other.
constexpr fuse_ino_t kRootInode = FUSE_ROOT_ID;
constexpr fuse_ino_t InodeOf(size_t file) { return kRootInode + 1 + file; }
// The file of `inode`, if it is one: at least the folder's count of files
// for the root and for inodes past the last file.
constexpr size_t FileOf(fuse_ino_t inode) {
    return inode > kRootInode ? static_cast<size_t>(inode - kRootInode - 1) : static_cast<size_t>(-1);
}

// The kernel's read-ahead window for the mount, in KiB: asked for at init,
// and set on the mount's device where the caller may.
constexpr unsigned kReadAheadKiB = 4096;

// Every operation, with `userdata` of the session a MountedArchive.
fuse_lowlevel_ops Operations();

}  // namespace velmoth_tool
