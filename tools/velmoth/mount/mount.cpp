// mount: the archive as a read-only folder through FUSE, one regular file
// per entry named as extract names it. This is the session and its
// lifecycle: the folder built, the mount made, its requests served
// (mount_ops.cpp answers them) until it is unmounted or interrupted.
#include <errno.h>
#include <limits.h>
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
#include <memory>
#include <string>
#include <vector>

#include "client/module_calls.h"
#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/usable_cores.h"
#include "mount/mount_ahead.h"
#include "mount/mount_cache.h"
#include "mount/mount_folder.h"
#include "mount/mount_loop.h"
#include "mount/mount_ops.h"
#include "mount/mounted_archive.h"
#include "output/file_io.h"

namespace velmoth_tool {

namespace {

struct MountOptions {
    std::string archive;
    std::string dir;
    bool foreground = false;
    size_t cache_size = 256u << 20;        // bytes of closed entries' blocks kept
    size_t open_memory = size_t{1} << 30;  // bytes of open entries' blocks, one entry alone aside
    bool png = false;                      // image entries served as PNG files
};

// Threads serving requests: one for each core the process may use, from 2
// (a read held inside its fetch must hold up no lookup, open or close) to
// 8; more, up to 8, only while those are inside long requests (reads that
// wait for a fetch). The one whose turn it is looks for the next request
// this long before it sleeps, where there are two cores or more: on one,
// looking takes the core from the reader whose request it waits for
// (reading 10,000 files took 1.3 to 1.5 times as long, at 1.5 to 1.85
// times the CPU).
constexpr size_t kFewestServingThreads = 2;
constexpr size_t kMostServingThreads = 8;
constexpr unsigned kLookForRequestsMicroseconds = 200;
// Files stored in the kernel's cache ahead of the reader: those of at most
// 1 MiB (as served and as the module delivers them), at most 1024 files or
// 32 MiB past the furthest file opened.
constexpr size_t kSmallFile = 1 << 20;
constexpr size_t kFilesAhead = 1024;
constexpr size_t kBytesAhead = 32 << 20;
// The rest of a file whose block a read fetched: stored by up to 4 threads
// (no more than the cores) in pieces of 4 MiB, at most 64 MiB past the
// furthest read that reached the mount.
constexpr size_t kLargeAhead = 64 << 20;
constexpr size_t kLargePiece = 4 << 20;
constexpr size_t kMostLargeThreads = 4;

// Why `dir` cannot be mounted on, or an empty string.
std::string MountPointProblem(const std::string& dir) {
    // What a FUSE server that died leaves: its mount, answering nothing
    // (the kernel may still know the folder's attributes, not its files).
    auto stale = [&dir] {
        return std::string("is a mount whose server has gone (") + strerror(ENOTCONN) +
               "): unmount it first, with 'fusermount3 -u " + dir + "'";
    };
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOTCONN ? stale() : strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return errno == ENOTCONN ? stale() : strerror(errno);
    errno = 0;
    bool empty = true;
    for (struct dirent* e = readdir(listing); e != nullptr && empty; e = readdir(listing))
        empty = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
    const int listed = errno;
    closedir(listing);
    if (listed == ENOTCONN) return stale();
    // A folder on another device than its parent is where something is
    // mounted already (the root of the tree is a mount point too).
    struct stat parent;
    const std::string up = dir + "/..";
    if (stat(up.c_str(), &parent) == 0 &&
        (parent.st_dev != st.st_dev || (parent.st_ino == st.st_ino && parent.st_dev == st.st_dev)))
        return "is a mount point already: unmount what is mounted there, or choose an empty folder";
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
std::unique_ptr<PagesAhead> StartPagesAhead(struct fuse_session* session, MountedArchive* mounted,
                                            size_t large_threads) {
    std::vector<size_t> sizes;
    for (const FolderFile& file : mounted->folder.files) {
        const uint64_t size = file.served();
        sizes.push_back(file.delivered > kSmallFile ? 0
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
        return FetchFile(*mounted, file, &error, /*tell=*/false);
    };
    // A PNG's size, known once a listing or lookup has made it.
    work.size_now = [mounted](size_t file) -> size_t {
        const uint64_t size = mounted->folder.files[file].served();
        return size != kSizeUnknown && size <= kSmallFile ? static_cast<size_t>(size) : 0;
    };
    work.store = [session](size_t file, size_t offset, const unsigned char* data, size_t size) {
        struct fuse_bufvec bytes = FUSE_BUFVEC_INIT(size);
        bytes.buf[0].mem = const_cast<unsigned char*>(data);
        return fuse_lowlevel_notify_store(session, InodeOf(file), static_cast<off_t>(offset), &bytes,
                                          fuse_buf_copy_flags(0)) == 0;
    };
    work.drop = [session](size_t file) { fuse_lowlevel_notify_inval_inode(session, InodeOf(file), 0, 0); };
    work.changed = [mounted] { return mounted->watch->changed(); };
    work.is_open = [mounted](size_t file) { return mounted->cache->is_open(file); };
    const PagesAhead::Bounds bounds = {kFilesAhead, kBytesAhead, kLargeAhead, kLargePiece, large_threads};
    auto ahead = std::make_unique<PagesAhead>(std::move(sizes), std::move(work), bounds);
    mounted->ahead = ahead.get();
    if (mounted->watch->changed()) ahead->Changed();
    ahead->Start();
    return ahead;
}

ExitCode RunMount(velmoth_host::Module& module, Reporter& reporter, const NameCharset& charset,
                  const MountOptions& options) {
    // Listed and served under one absolute path, the key of the module's
    // cache: a detached mount runs from /.
    char absolute[PATH_MAX];
    if (realpath(options.archive.c_str(), absolute) == nullptr) {
        // realpath's own error, taken before anything else can change it.
        const std::string why = ErrnoText();
        const std::string unreadable = UnreadableReason(options.archive);
        return reporter.Fail(kExitFile, options.archive, unreadable.empty() ? why : unreadable);
    }
    Listing records;
    ArchiveWatch watch;
    if (Failure failure = ReadListing(module, absolute, &records, &watch)) return reporter.Fail(failure);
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
    mounted.folder = BuildFolder(records, &charset, reporter, options.archive, images);
    MountedArchive* shared = &mounted;
    mounted.open_memory = options.open_memory;
    mounted.cache.reset(
        new BlockCache(options.cache_size, options.open_memory,
                       [shared](size_t file, int* error) { return FetchFile(*shared, file, error); }));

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
    // FUSE installs its handlers (which unmount) only over the default one,
    // so an ignored signal stays ignored. The tool sets none for mount (it
    // writes no files), and none survives the exec that started it.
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

    // Its threads start here, after the detached child has been made.
    const size_t cores = UsableCores();
    std::unique_ptr<PagesAhead> ahead =
        StartPagesAhead(session, &mounted, std::min(kMostLargeThreads, cores));
    const size_t serving = std::clamp(cores, kFewestServingThreads, kMostServingThreads);
    const unsigned look_us = cores >= 2 ? kLookForRequestsMicroseconds : 0;
    int served = ServeSession(session, static_cast<unsigned>(serving), kMostServingThreads, look_us);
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

}  // namespace

Command AddMount(CLI::App& app) {
    Command command;
    const auto options = Register<MountOptions>(
        app, &command, "mount",
        "show the entries of an archive as the files of a read-only folder DIR (FUSE)");
    CLI::App* mount = command.line;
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
        return RunMount(*context.module, context.reporter, context.charset, *options);
    };
    return command;
}

}  // namespace velmoth_tool
