// Our own implementation of the KERNEL32 subset the module uses, for Linux.
// Written from the behaviour the module relies on (and Windows' where that
// says nothing more).
//
// Compiled twice. As shipped it is that subset and nothing more: it exports
// only the functions of win32.h, and CreateFileA opens files. With
// VELMOTH_PLATFORM_TESTING it is also the tests' seam (platform_test.h):
// counters, Nth-call faults, refused allocation sizes, an open hook, fill
// patterns and files in memory, for the tests, the fuzzers and the
// benchmarks. Everything of the seam sits in #ifdef VELMOTH_PLATFORM_TESTING
// blocks of this one file, so both builds share every line of the rest.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/platform_test.h"

namespace {

constexpr uint32_t kBlockMagic = 0x4B4C4247;  // "GBLK"
constexpr uint32_t kFileMagic = 0x454C4946;   // "FILE"

struct Block {
    uint32_t magic;
    UINT flags;  // GMEM_MOVEABLE or GMEM_FIXED as asked
    size_t size;
    unsigned lock_count;  // saturates at 0xFF, as GlobalFlags can show no more
    unsigned char* data;  // null for a discarded (0-byte movable) block
    size_t mapped;        // bytes mapped for it on its own, 0 when from the heap
#ifdef VELMOTH_PLATFORM_TESTING
    uint64_t made_in_section;  // the critical-section span it was made in, 0 for none
    bool kept_lock;            // locked in a later span than the one it was made in
#endif
};

#ifdef VELMOTH_PLATFORM_TESTING
// A file whose bytes live in memory under a path of its own: opened, sized,
// sought and read by the same calls as a file on disk, with the same
// results, so that tests and the fuzzer need not touch the disk. Replacing
// its bytes is a change in place that open handles see, as a rewrite of a
// file on disk is.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    uint64_t size = 0;  // at least bytes.size(); the rest reads as zeros, as holes do
};
#endif

struct FileObject {
    uint32_t magic;
    int fd;  // -1 for a memory file
#ifdef VELMOTH_PLATFORM_TESTING
    std::shared_ptr<MemoryFile> memory;  // null for a file on disk
    uint64_t position;                   // a memory file's read position
#endif
};

struct LockImpl {
    pthread_mutex_t mutex;
    unsigned depth;  // touched by the owner only, while it holds the mutex
};

// The registries let every call reject a handle that is not (or no longer)
// one of ours instead of touching freed memory, and give tests their counts.
struct Registry {
    std::mutex mutex;
    std::unordered_set<Block*> blocks;
    std::unordered_set<FileObject*> files;
#ifdef VELMOTH_PLATFORM_TESTING
    std::unordered_map<std::string, std::shared_ptr<MemoryFile>> memory_files;
#endif
};

Registry& TheRegistry() {
    // Built on first use and never destroyed, so hosts that free blocks from
    // their own static destructors still find it.
    static Registry* registry = new Registry;
    return *registry;
}

#ifdef VELMOTH_PLATFORM_TESTING
std::atomic<uint32_t> g_calls[kPfFunctionCount];
std::atomic<uint32_t> g_fault_nth[kPfFunctionCount];
std::atomic<uint32_t> g_fault_seen[kPfFunctionCount];
std::atomic<int> g_fault_mode[kPfFunctionCount];
std::atomic<bool> g_fault_fired{false};
std::atomic<uint32_t> g_held_locks{0};
std::atomic<uint32_t> g_live_locks{0};
// Byte that fills blocks made without GMEM_ZEROINIT, or -1 to leave them
// as malloc gives them.
std::atomic<int> g_alloc_fill{-1};
// The one allocation size GlobalAlloc refuses (0: none), and how often it has.
std::atomic<size_t> g_refused_size{0};
std::atomic<uint32_t> g_refused{0};
// Called at the start of every CreateFileA, before its path is read.
std::atomic<VelmothOpenHook> g_open_hook{nullptr};
std::atomic<void*> g_open_hook_context{nullptr};

// Spans in which a thread holds at least one critical section: numbered so
// that a block kept across calls under a lock (the module's cache) is told
// apart from one made and handed over within a single span.
std::atomic<uint64_t> g_section_spans{0};
thread_local unsigned t_sections_held = 0;
thread_local uint64_t t_section_span = 0;
std::atomic<uint32_t> g_unguarded_kept_unlocks{0};

void Count(VelmothPlatformFunction f) { g_calls[f].fetch_add(1, std::memory_order_relaxed); }

// Counts the call and says whether an armed fault makes it fail.
bool CountCallAndCheckFault(VelmothPlatformFunction f) {
    Count(f);
    uint32_t nth = g_fault_nth[f].load();
    if (nth == 0) return false;
    uint32_t seen = g_fault_seen[f].fetch_add(1) + 1;
    bool fail = g_fault_mode[f].load() == kFaultOnce ? seen == nth : seen >= nth;
    if (fail) g_fault_fired.store(true);
    return fail;
}
#else
// As shipped, calls are neither counted nor failed.
inline void Count(VelmothPlatformFunction) {}
inline bool CountCallAndCheckFault(VelmothPlatformFunction) { return false; }
#endif

// Both lookups expect the caller to hold the registry's mutex.
Block* FindBlockWhileHeld(Registry& reg, HGLOBAL mem) {
    Block* b = static_cast<Block*>(mem);
    if (b == nullptr || reg.blocks.count(b) == 0 || b->magic != kBlockMagic) return nullptr;
    return b;
}

FileObject* FindFileWhileHeld(Registry& reg, HANDLE h) {
    FileObject* f = static_cast<FileObject*>(h);
    if (f == nullptr || reg.files.count(f) == 0 || f->magic != kFileMagic) return nullptr;
    return f;
}

// A file handle's object, or null; the handle stays valid while its owner
// uses it, since only CloseHandle removes it.
FileObject* LookUpFile(HANDLE h) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    return FindFileWhileHeld(reg, h);
}

}  // namespace

extern "C" {

BOOL DisableThreadLibraryCalls(HINSTANCE) { return TRUE; }

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    LockImpl* impl = new LockImpl;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&impl->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    impl->depth = 0;
    cs->impl = impl;
#ifdef VELMOTH_PLATFORM_TESTING
    g_live_locks.fetch_add(1);
#endif
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    LockImpl* impl = static_cast<LockImpl*>(cs->impl);
    if (impl == nullptr) return;
    pthread_mutex_destroy(&impl->mutex);
    delete impl;
    cs->impl = nullptr;
#ifdef VELMOTH_PLATFORM_TESTING
    g_live_locks.fetch_sub(1);
#endif
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    Count(kPfEnterCriticalSection);
    LockImpl* impl = static_cast<LockImpl*>(cs->impl);
    pthread_mutex_lock(&impl->mutex);
#ifdef VELMOTH_PLATFORM_TESTING
    if (impl->depth == 0) g_held_locks.fetch_add(1);
    if (t_sections_held++ == 0) t_section_span = g_section_spans.fetch_add(1) + 1;
#endif
    ++impl->depth;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    Count(kPfLeaveCriticalSection);
    LockImpl* impl = static_cast<LockImpl*>(cs->impl);
    --impl->depth;
#ifdef VELMOTH_PLATFORM_TESTING
    if (impl->depth == 0) g_held_locks.fetch_sub(1);
    --t_sections_held;
#endif
    pthread_mutex_unlock(&impl->mutex);
}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOTH_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELMOTH_HEAP_ONLY 1
#endif

// Blocks this large are mapped on their own, in huge pages where the system
// allows: the records of a directory of 100,000 entries are 43 MB, and
// faulting them in page by page costs as much as reading the archive.
// Under AddressSanitizer every block stays on the heap, where it is checked.
#ifndef VELMOTH_HEAP_ONLY
constexpr size_t kMappedBlockSize = size_t{2} << 20;
#endif

unsigned char* NewBlockMemory(size_t n, bool zero, size_t* mapped) {
    *mapped = 0;
#ifndef VELMOTH_HEAP_ONLY
    if (n >= kMappedBlockSize) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        madvise(p, n, MADV_HUGEPAGE);  // a hint: refused, the pages are small
        *mapped = n;
        return static_cast<unsigned char*>(p);  // and zero, as fresh mappings are
    }
#endif
    return static_cast<unsigned char*>(zero ? calloc(n, 1) : malloc(n));
}

void FreeBlockMemory(Block* b) {
    if (b->mapped != 0) {
        munmap(b->data, b->mapped);
    } else {
        free(b->data);
    }
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (CountCallAndCheckFault(kPfGlobalAlloc)) return nullptr;
#ifdef VELMOTH_PLATFORM_TESTING
    const size_t refused = g_refused_size.load();
    if (refused != 0 && bytes == refused) {
        g_refused.fetch_add(1);
        return nullptr;
    }
#endif
    Block* b = new (std::nothrow) Block;
    if (b == nullptr) return nullptr;
    b->magic = kBlockMagic;
    b->flags = flags & GMEM_MOVEABLE;
    b->size = bytes;
    b->lock_count = 0;
    b->data = nullptr;
    b->mapped = 0;
#ifdef VELMOTH_PLATFORM_TESTING
    b->made_in_section = t_sections_held != 0 ? t_section_span : 0;
    b->kept_lock = false;
#endif
    // A movable block of 0 bytes is born discarded: it exists, but has no
    // memory and cannot be locked.
    if (bytes != 0 || !(flags & GMEM_MOVEABLE)) {
        size_t n = bytes != 0 ? bytes : 1;
        b->data = NewBlockMemory(n, (flags & GMEM_ZEROINIT) != 0, &b->mapped);
        if (b->data == nullptr) {
            delete b;
            return nullptr;
        }
#ifdef VELMOTH_PLATFORM_TESTING
        int fill = g_alloc_fill.load();
        if (!(flags & GMEM_ZEROINIT) && fill >= 0) memset(b->data, fill, n);
#endif
    }
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.blocks.insert(b);
    return b;
}

LPVOID GlobalLock(HGLOBAL mem) {
    if (CountCallAndCheckFault(kPfGlobalLock)) return nullptr;
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    Block* b = FindBlockWhileHeld(reg, mem);
    if (b == nullptr || b->data == nullptr) return nullptr;
    if (b->flags & GMEM_MOVEABLE) {
        if (b->lock_count < GMEM_LOCKCOUNT) ++b->lock_count;
#ifdef VELMOTH_PLATFORM_TESTING
        if (t_sections_held != 0 && t_section_span != b->made_in_section) b->kept_lock = true;
#endif
    }
    return b->data;
}

BOOL GlobalUnlock(HGLOBAL mem) {
    Count(kPfGlobalUnlock);
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    Block* b = FindBlockWhileHeld(reg, mem);
    if (b == nullptr || b->lock_count == 0) return FALSE;
#ifdef VELMOTH_PLATFORM_TESTING
    if (b->kept_lock && t_sections_held == 0) g_unguarded_kept_unlocks.fetch_add(1);
    if (b->lock_count == 1) b->kept_lock = false;
#endif
    --b->lock_count;
    return b->lock_count != 0 ? TRUE : FALSE;
}

UINT GlobalFlags(HGLOBAL mem) {
    Count(kPfGlobalFlags);
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    Block* b = FindBlockWhileHeld(reg, mem);
    if (b == nullptr) return GMEM_INVALID_HANDLE;
    UINT flags = b->lock_count & GMEM_LOCKCOUNT;
    if (b->data == nullptr) flags |= GMEM_DISCARDED;
    return flags;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    Count(kPfGlobalFree);
    Block* b;
    {
        auto& reg = TheRegistry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        b = FindBlockWhileHeld(reg, mem);
        if (b == nullptr) return mem;
        reg.blocks.erase(b);
    }
    b->magic = 0;
    FreeBlockMemory(b);
    delete b;
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL mem) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    Block* b = FindBlockWhileHeld(reg, mem);
    if (b == nullptr || b->data == nullptr) return 0;
    return b->size;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
#ifdef VELMOTH_PLATFORM_TESTING
    if (VelmothOpenHook hook = g_open_hook.load()) hook(path, g_open_hook_context.load());
#endif
    if (CountCallAndCheckFault(kPfCreateFileA)) return INVALID_HANDLE_VALUE;
    // Only what the module asks for: an existing file, opened for reading,
    // with others allowed to read it too.
    if (path == nullptr || access != GENERIC_READ || share != FILE_SHARE_READ || disposition != OPEN_EXISTING)
        return INVALID_HANDLE_VALUE;
    if (strnlen(path, MAX_PATH) >= MAX_PATH) return INVALID_HANDLE_VALUE;
    bool in_memory = false;
#ifdef VELMOTH_PLATFORM_TESTING
    std::shared_ptr<MemoryFile> memory;
    {
        auto& reg = TheRegistry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        auto it = reg.memory_files.find(path);
        if (it != reg.memory_files.end()) memory = it->second;
    }
    in_memory = memory != nullptr;
#endif
    int fd = -1;
    if (!in_memory) {
        do {
            fd = open(path, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return INVALID_HANDLE_VALUE;
        struct stat st;
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
        if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
#ifdef VELMOTH_PLATFORM_TESTING
    FileObject* f = new (std::nothrow) FileObject{kFileMagic, fd, memory, 0};
#else
    FileObject* f = new (std::nothrow) FileObject{kFileMagic, fd};
#endif
    if (f == nullptr) {
        if (fd >= 0) close(fd);
        return INVALID_HANDLE_VALUE;
    }
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.files.insert(f);
    return f;
}

namespace {

// The size of an open file, from the disk or from memory.
bool SizeOf(FileObject* f, uint64_t* size) {
#ifdef VELMOTH_PLATFORM_TESTING
    if (f->memory != nullptr) {
        auto& reg = TheRegistry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        *size = f->memory->size;
        return true;
    }
#endif
    struct stat st;
    if (fstat(f->fd, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// The read position, or -1.
int64_t PositionOf(FileObject* f) {
#ifdef VELMOTH_PLATFORM_TESTING
    if (f->memory != nullptr) return static_cast<int64_t>(f->position);
#endif
    return lseek(f->fd, 0, SEEK_CUR);
}

// Moves the read position; a position past the end is allowed, as on disk.
bool MoveTo(FileObject* f, int64_t target) {
#ifdef VELMOTH_PLATFORM_TESTING
    if (f->memory != nullptr) {
        f->position = static_cast<uint64_t>(target);
        return true;
    }
#endif
    return lseek(f->fd, static_cast<off_t>(target), SEEK_SET) == target;
}

// Reads up to `want` bytes at the read position; false on an error of the
// file itself, with `done` bytes delivered so far.
bool ReadAt(FileObject* f, unsigned char* out, DWORD want, DWORD* done) {
    *done = 0;
#ifdef VELMOTH_PLATFORM_TESTING
    if (f->memory != nullptr) {
        auto& reg = TheRegistry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        const std::vector<unsigned char>& bytes = f->memory->bytes;
        uint64_t left = f->position < f->memory->size ? f->memory->size - f->position : 0;
        DWORD n = left < want ? static_cast<DWORD>(left) : want;
        uint64_t held = f->position < bytes.size() ? bytes.size() - f->position : 0;
        DWORD copied = held < n ? static_cast<DWORD>(held) : n;
        if (copied != 0) memcpy(out, bytes.data() + f->position, copied);
        if (n > copied) memset(out + copied, 0, n - copied);
        f->position += n;
        *done = n;
        return true;
    }
#endif
    while (*done < want) {
        ssize_t n = read(f->fd, out + *done, want - *done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *done += static_cast<DWORD>(n);
    }
    return true;
}

}  // namespace

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    if (CountCallAndCheckFault(kPfGetFileSize)) return INVALID_FILE_SIZE;
    FileObject* f = LookUpFile(file);
    uint64_t size = 0;
    if (f == nullptr || !SizeOf(f, &size)) return INVALID_FILE_SIZE;
    if (size_high != nullptr) *size_high = static_cast<DWORD>(size >> 32);
    return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method) {
    if (CountCallAndCheckFault(kPfSetFilePointer)) return INVALID_SET_FILE_POINTER;
    FileObject* f = LookUpFile(file);
    if (f == nullptr || method > FILE_END) return INVALID_SET_FILE_POINTER;
    // Without a high part the distance is a signed 32-bit number.
    int64_t offset =
        distance_high == nullptr
            ? static_cast<int64_t>(distance)
            : static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                   static_cast<uint32_t>(distance));
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = PositionOf(f);
    } else if (method == FILE_END) {
        uint64_t size = 0;
        if (!SizeOf(f, &size)) return INVALID_SET_FILE_POINTER;
        base = static_cast<int64_t>(size);
    }
    if (base < 0) return INVALID_SET_FILE_POINTER;
    int64_t target = base + offset;
    if (target < 0) return INVALID_SET_FILE_POINTER;
    if (!MoveTo(f, target)) return INVALID_SET_FILE_POINTER;
    if (distance_high != nullptr) *distance_high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    return static_cast<DWORD>(target);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD bytes_read, LPOVERLAPPED) {
    bool short_read = CountCallAndCheckFault(kPfReadFile);
    if (bytes_read != nullptr) *bytes_read = 0;
    FileObject* f = LookUpFile(file);
    if (f == nullptr) return FALSE;
    DWORD want = short_read ? to_read / 2 : to_read;
    DWORD done = 0;
    bool ok = ReadAt(f, static_cast<unsigned char*>(buffer), want, &done);
    if (bytes_read != nullptr) *bytes_read = done;
    return ok ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE object) {
    Count(kPfCloseHandle);
    FileObject* f = static_cast<FileObject*>(object);
    {
        auto& reg = TheRegistry();
        std::lock_guard<std::mutex> guard(reg.mutex);
        if (f == nullptr || reg.files.count(f) == 0) return FALSE;
        reg.files.erase(f);
    }
    if (f->fd >= 0) close(f->fd);
    f->magic = 0;
    delete f;
    return TRUE;
}

LPSTR lstrcpyA(LPSTR dst, LPCSTR src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    return strcpy(dst, src);
}

int lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(strlen(s)); }

#ifdef VELMOTH_PLATFORM_TESTING
// ---- test seam ----

void VelmothFailCall(VelmothPlatformFunction function, DWORD nth, VelmothFaultMode mode) {
    g_fault_nth[function].store(0);
    g_fault_seen[function].store(0);
    g_fault_mode[function].store(mode);
    g_fault_fired.store(false);
    g_fault_nth[function].store(nth);
}

void VelmothClearFaults(void) {
    for (auto& n : g_fault_nth) n.store(0);
    for (auto& s : g_fault_seen) s.store(0);
    g_fault_fired.store(false);
}

BOOL VelmothFaultFired(void) { return g_fault_fired.load() ? TRUE : FALSE; }

void VelmothResetCallCounts(void) {
    for (auto& c : g_calls) c.store(0);
    g_unguarded_kept_unlocks.store(0);
}

DWORD VelmothCallCount(VelmothPlatformFunction function) { return g_calls[function].load(); }

DWORD VelmothLiveBlocks(void) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    return static_cast<DWORD>(reg.blocks.size());
}

DWORD VelmothLockedBlocks(void) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    DWORD locked = 0;
    for (const Block* b : reg.blocks) locked += b->lock_count != 0 ? 1 : 0;
    return locked;
}

DWORD VelmothOpenFiles(void) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    return static_cast<DWORD>(reg.files.size());
}

DWORD VelmothHeldLocks(void) { return g_held_locks.load(); }
DWORD VelmothUnguardedKeptUnlocks(void) { return g_unguarded_kept_unlocks.load(); }
DWORD VelmothLiveLocks(void) { return g_live_locks.load(); }

BOOL VelmothIsBlock(HGLOBAL mem) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    return FindBlockWhileHeld(reg, mem) != nullptr ? TRUE : FALSE;
}

void VelmothPutMemoryFile(LPCSTR path, const void* bytes, SIZE_T size) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    std::shared_ptr<MemoryFile>& file = reg.memory_files[path];
    if (file == nullptr) file = std::make_shared<MemoryFile>();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    file->bytes.assign(p, p + size);
    file->size = size;
}

BOOL VelmothSetMemoryFileSize(LPCSTR path, DWORD size_high, DWORD size_low) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    auto it = reg.memory_files.find(path);
    if (it == reg.memory_files.end()) return FALSE;
    MemoryFile& file = *it->second;
    file.size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (file.size < file.bytes.size()) file.bytes.resize(static_cast<size_t>(file.size));
    return TRUE;
}

void VelmothRemoveMemoryFile(LPCSTR path) {
    auto& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.memory_files.erase(path);
}

void VelmothSetAllocFill(int byte) { g_alloc_fill.store(byte < 0 ? -1 : (byte & 0xFF)); }

void VelmothRefuseAllocationsOf(SIZE_T bytes) {
    g_refused_size.store(bytes);
    g_refused.store(0);
}

DWORD VelmothRefusedAllocations(void) { return g_refused.load(); }

void VelmothSetOpenHook(VelmothOpenHook hook, void* context) {
    g_open_hook.store(nullptr);
    g_open_hook_context.store(context);
    g_open_hook.store(hook);
}
#endif  // VELMOTH_PLATFORM_TESTING

}  // extern "C"
