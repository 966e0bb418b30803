// Every failure point of every archive function: the Nth call of each
// platform function that can fail is made to fail, once and from N on, for
// N = 1, 2, ... until the call completes without reaching the fault; all of
// it again with the cache's block with the index refused, so that the
// records-only block's own failure points and its front-to-back search are
// swept too. After each run the answer is the fault-free one or one the
// failure allows, the host's variables are
// untouched, nothing is leaked, open or locked, the cache is in a state the
// failure allows, and the next call without faults succeeds.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/platform_test.h"
#include "support/module_fixture.h"
#include "support/module_seam.h"

namespace velmoth_test {
namespace {

using velmoth::kFlagIgnoreCase;
using velmoth::kFlagToMemory;

using Fixture = ExpectedArchive;

const Fixture& Mixed() {
    static const Fixture f = MakeExpectedArchive(
        "sweep-mixed",
        {{"notes.txt", Text("ordinary bytes")}, {"Pic.gt", GtImage(3, 2)}, {"tiny", Bytes{1, 2, 3}}});
    return f;
}
const Fixture& Empty() {
    static const Fixture f = MakeExpectedArchive("sweep-empty", {});
    return f;
}
// The archive a run finds in the cache when its own path is not cached.
const Fixture& Earlier() {
    static const Fixture f = MakeExpectedArchive("sweep-earlier", {{"other", Text("xyz")}});
    return f;
}

enum class Export { kIsSupported, kGetArchiveInfo, kGetFileInfo, kGetFile };

struct Op {
    const char* what;
    Export fn;
    const Fixture* archive;
    std::string name;   // GetFileInfo
    UINT flags;         // GetFileInfo
    uint32_t position;  // GetFile
};

constexpr uint8_t kUntouched = 0xA5;

// What one call left in the host's variables.
struct Outcome {
    int result = 0;
    bool wrote = false;  // handle_out or any byte of info_out written
    Bytes output;        // the record, or the handed-over block's bytes
    unsigned lock_count = 0;
    DWORD live_with_handed = 0;
    bool fired = false;
};

Outcome Call(const Op& op) {
    auto& m = TheModule();
    Outcome o;
    const char* path = op.archive->path.c_str();
    HGLOBAL handle = kUntouchedHandle;
    EntryInfo info;
    std::memset(&info, kUntouched, sizeof info);
    switch (op.fn) {
        case Export::kIsSupported:
            o.result = m.IsSupported(path, 0);
            break;
        case Export::kGetArchiveInfo:
            o.result = m.GetArchiveInfo(path, 0, 0, &handle);
            break;
        case Export::kGetFileInfo:
            o.result = m.GetFileInfo(path, 0, op.name.c_str(), op.flags, &info);
            break;
        case Export::kGetFile:
            o.result = m.GetFile(path, static_cast<LONG>(op.position), &handle, kFlagToMemory, nullptr, 0);
            break;
    }
    // The host's own calls below must not meet the fault.
    o.fired = VelmothFaultFired();
    VelmothClearFaults();
    o.live_with_handed = VelmothLiveBlocks();
    if (op.fn == Export::kGetFileInfo) {
        o.output = RecordBytes(info);
        o.wrote = o.output != Bytes(sizeof info, kUntouched);
    } else if (handle != kUntouchedHandle) {
        o.wrote = true;
        CopyOfBlock block = TakeCopy(handle);
        o.lock_count = block.flags_at_handover & GMEM_LOCKCOUNT;
        o.output = block.bytes;
    }
    return o;
}

// The answer and output a fault-free call must give.
struct Expected {
    int result;
    Bytes output;
};

Expected ExpectedFor(const Op& op) {
    const Fixture& a = *op.archive;
    switch (op.fn) {
        case Export::kIsSupported:
            return {1, {}};
        case Export::kGetArchiveInfo:
            return {0, a.listing};
        case Export::kGetFileInfo:
            for (const auto& e : a.entries) {
                bool same = op.flags & kFlagIgnoreCase ? strcasecmp(e.name.c_str(), op.name.c_str()) == 0
                                                       : op.name == e.name;
                if (same) return {0, e.record};
            }
            return {-1, {}};
        case Export::kGetFile:
            for (const auto& e : a.entries)
                if (e.position == op.position) return {0, e.output};
            return {-1, {}};
    }
    return {-1, {}};
}

bool MakesBlock(Export fn) { return fn == Export::kGetArchiveInfo || fn == Export::kGetFile; }

// Whether the cache holds `f` now, seen from outside: a listing that opens
// the file only for its validation was served from the cache. Either way the
// listing must be the fault-free one. Leaves the cache holding `f`.
bool CacheHolds(const Fixture& f, const std::string& ctx) {
    VelmothResetCallCounts();
    Listing l = ListArchive(f.path);
    EXPECT_EQ(l.result, 0) << ctx;
    EXPECT_EQ(l.block.bytes, f.listing) << ctx << ": cached records differ from a fault-free load";
    return VelmothCallCount(kPfCreateFileA) == 1;
}

enum class CacheState { kEmpty, kEarlier, kRequested };

struct SweepCount {
    unsigned runs = 0;
    unsigned failure_points = 0;
    unsigned refused_blocks = 0;  // blocks with the index refused, over the runs that refuse them
};

const VelmothPlatformFunction kFailable[] = {kPfGlobalAlloc, kPfGlobalLock,     kPfCreateFileA,
                                             kPfGetFileSize, kPfSetFilePointer, kPfReadFile};
const char* Name(VelmothPlatformFunction f) {
    switch (f) {
        case kPfGlobalAlloc:
            return "GlobalAlloc";
        case kPfGlobalLock:
            return "GlobalLock";
        case kPfCreateFileA:
            return "CreateFileA";
        case kPfGetFileSize:
            return "GetFileSize";
        case kPfSetFilePointer:
            return "SetFilePointer";
        default:
            return "ReadFile";
    }
}

// Answers the module may give when `f` fails under `fn`.
std::set<int> AllowedFailures(Export fn, VelmothPlatformFunction f) {
    const bool memory = f == kPfGlobalAlloc || f == kPfGlobalLock;
    switch (fn) {
        case Export::kIsSupported:
            return {0};
        case Export::kGetArchiveInfo:
            return memory ? std::set<int>{4} : std::set<int>{-1, 6};
        default:
            return memory ? std::set<int>{4} : std::set<int>{6};
    }
}

// One run: the cache prepared, one call with the fault armed, every check.
// Returns whether the fault fired.
bool RunOnce(const Op& op, bool cached, VelmothPlatformFunction f, DWORD nth, VelmothFaultMode mode,
             const std::string& ctx) {
    const Fixture& requested = *op.archive;
    const Fixture& before = cached ? requested : Earlier();
    EXPECT_EQ(ListArchive(before.path).result, 0) << ctx << ": preparing the cache";

    VelmothFailCall(f, nth, mode);
    const Outcome o = Call(op);
    const bool fired = o.fired;

    const Expected want = ExpectedFor(op);
    if (!fired) {
        EXPECT_EQ(o.result, want.result) << ctx;
    } else {
        // A failed block with the index still leaves the records' own.
        EXPECT_TRUE(o.result == want.result || AllowedFailures(op.fn, f).count(o.result))
            << ctx << ": answered " << o.result;
    }
    if (o.result == 0 && op.fn != Export::kIsSupported) {
        EXPECT_TRUE(o.wrote) << ctx;
        EXPECT_EQ(o.output, want.output) << ctx;
        EXPECT_EQ(o.lock_count, 0u) << ctx << ": block handed over locked";
    } else {
        EXPECT_FALSE(o.wrote) << ctx << ": host variable written on result " << o.result;
    }
    EXPECT_EQ(VelmothOpenFiles(), 0u) << ctx;
    EXPECT_EQ(VelmothHeldLocks(), 0u) << ctx;
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u) << ctx;

    // Only the cache's block, and the one handed over, may be alive.
    const DWORD handed = (o.result == 0 && MakesBlock(op.fn)) ? 1 : 0;
    const DWORD cache_blocks = VelmothLiveBlocks();
    EXPECT_LE(cache_blocks, 1u) << ctx << ": blocks leaked";
    EXPECT_EQ(o.live_with_handed, cache_blocks + handed) << ctx;

    // The states this outcome allows, then which one the cache is in.
    std::set<CacheState> allowed;
    if (cached || op.fn == Export::kIsSupported || (op.fn == Export::kGetArchiveInfo && o.result == -1)) {
        allowed = {cached ? CacheState::kRequested : CacheState::kEarlier};
    } else if (o.result == 0 || o.result == -1) {
        allowed = {CacheState::kRequested};
    } else {
        allowed = {CacheState::kEmpty, CacheState::kRequested};
    }
    CacheState state = CacheState::kEmpty;
    if (cache_blocks == 1) {
        const bool earlier_only = allowed.size() == 1 && allowed.count(CacheState::kEarlier);
        if (earlier_only) {
            state = CacheHolds(Earlier(), ctx) ? CacheState::kEarlier : CacheState::kEmpty;
            EXPECT_EQ(state, CacheState::kEarlier) << ctx << ": the earlier archive was not kept";
        } else {
            state = CacheHolds(requested, ctx) ? CacheState::kRequested : CacheState::kEarlier;
        }
    }
    EXPECT_TRUE(allowed.count(state)) << ctx << ": cache state " << static_cast<int>(state);

    // The next call without faults gets the fault-free answer.
    const Outcome next = Call(op);
    EXPECT_EQ(next.result, want.result) << ctx << ": next call";
    if (op.fn != Export::kIsSupported) {
        if (want.result == 0) {
            EXPECT_EQ(next.output, want.output) << ctx << ": next call";
        }
        if (want.result != 0) {
            EXPECT_FALSE(next.wrote) << ctx << ": next call";
        }
    }
    return fired;
}

void Sweep(const Op& op, SweepCount& count) {
    for (bool no_index : {false, true}) {
        for (bool cached : {false, true}) {
            for (VelmothPlatformFunction f : kFailable) {
                for (VelmothFaultMode mode : {kFaultOnce, kFaultFromN}) {
                    for (DWORD nth = 1;; ++nth) {
                        const std::string ctx = std::string(op.what) +
                                                (no_index ? ", no block with the index" : "") +
                                                (cached ? ", cached" : ", uncached") + ", " + Name(f) +
                                                " call " + std::to_string(nth) +
                                                (mode == kFaultOnce ? " fails once" : " fails from then on");
                        ++count.runs;
                        // Refused from the preparing of the cache on, so
                        // that a cached archive is held without its index.
                        const uint64_t refused =
                            no_index ? BlockWithIndexBytes(static_cast<uint32_t>(op.archive->entries.size()))
                                     : 0;
                        RefusedAllocation refusal(refused);
                        const bool fired = RunOnce(op, cached, f, nth, mode, ctx);
                        if (no_index) count.refused_blocks += refusal.refused();
                        if (::testing::Test::HasFailure()) return;
                        if (!fired) break;
                        ++count.failure_points;
                        ASSERT_LT(nth, 10000u) << ctx << ": the fault keeps firing";
                    }
                }
            }
        }
    }
}

TEST(FaultSweep, EveryFailurePointOfEveryExport) {
    const Fixture& mixed = Mixed();
    const Fixture& empty = Empty();
    const uint32_t text_at = mixed.entries[0].position, image_at = mixed.entries[1].position;
    const Op ops[] = {
        {"IsSupported", Export::kIsSupported, &mixed, "", 0, 0},
        {"GetArchiveInfo", Export::kGetArchiveInfo, &mixed, "", 0, 0},
        {"GetFileInfo exact", Export::kGetFileInfo, &mixed, "tiny", 0, 0},
        {"GetFileInfo ignoring case", Export::kGetFileInfo, &mixed, "PIC.GT", kFlagIgnoreCase, 0},
        {"GetFile ordinary", Export::kGetFile, &mixed, "", 0, text_at},
        {"GetFile image", Export::kGetFile, &mixed, "", 0, image_at},
        {"IsSupported empty", Export::kIsSupported, &empty, "", 0, 0},
        {"GetArchiveInfo empty", Export::kGetArchiveInfo, &empty, "", 0, 0},
        {"GetFileInfo empty", Export::kGetFileInfo, &empty, "any", 0, 0},
        {"GetFile empty", Export::kGetFile, &empty, "", 0, 16},
    };
    SweepCount count;
    for (const Op& op : ops) {
        const unsigned before = count.failure_points;
        Sweep(op, count);
        std::printf("fault sweep: %-26s %3u failure points\n", op.what, count.failure_points - before);
        if (HasFailure()) break;
    }
    std::printf("fault sweep: %u failure points in %u runs\n", count.failure_points, count.runs);
    RecordProperty("failure_points", static_cast<int>(count.failure_points));
    RecordProperty("runs", static_cast<int>(count.runs));
    // Loads and extractions call each failable function at least once, and
    // loads without the index were made.
    EXPECT_GT(count.failure_points, 100u);
    EXPECT_GT(count.refused_blocks, 0u);
}

// ---- a bad host pointer ----

sigjmp_buf g_fault_return;

void OnSegv(int) { siglongjmp(g_fault_return, 1); }

// Whether `call` faults: the SIGSEGV handler jumps back here. Out of line,
// so that no local of the test lives across the jump (which may leave a
// register copy of it stale).
__attribute__((noinline)) bool Faults(const std::function<void()>& call) {
    if (sigsetjmp(g_fault_return, 1) != 0) return true;
    call();
    return false;
}

// A page the module may read but not write.
class ReadOnlyPage {
public:
    ReadOnlyPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        page_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page_ != MAP_FAILED) mprotect(page_, size_, PROT_READ);
    }
    ~ReadOnlyPage() {
        if (page_ != MAP_FAILED) munmap(page_, size_);
    }
    void* get() const { return page_ != MAP_FAILED ? page_ : nullptr; }

private:
    size_t size_;
    void* page_;
};

TEST(BadHostPointer, FaultWritingHostMemoryLeavesTheLockFree) {
    const Fixture& mixed = Mixed();
    const char* path = mixed.path.c_str();
    ReadOnlyPage page;
    ASSERT_NE(page.get(), nullptr);
    auto& m = TheModule();

    struct sigaction on_segv {
    }, previous{};
    on_segv.sa_handler = OnSegv;
    sigemptyset(&on_segv.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &on_segv, &previous), 0);

    struct Case {
        const char* what;
        bool cached;
    };
    for (const Case c : {Case{"uncached", false}, Case{"cached", true}}) {
        for (int which = 0; which < 3; ++which) {
            SCOPED_TRACE(std::string(c.what) + " call " + std::to_string(which));
            ASSERT_EQ(ListArchive((c.cached ? mixed : Earlier()).path).result, 0);
            const bool faulted = Faults([&] {
                if (which == 0) m.GetFileInfo(path, 0, "tiny", 0, page.get());
                if (which == 1) m.GetArchiveInfo(path, 0, 0, static_cast<HGLOBAL*>(page.get()));
                if (which == 2)
                    m.GetFile(path, static_cast<LONG>(mixed.entries[1].position),
                              static_cast<HGLOBAL*>(page.get()), kFlagToMemory, nullptr, 0);
            });
            EXPECT_TRUE(faulted) << "the module wrote to a read-only page without faulting";
            EXPECT_EQ(VelmothHeldLocks(), 0u);
            EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u);
            EXPECT_EQ(VelmothOpenFiles(), 0u);
            // The next calls answer, from the cache the faulting call loaded.
            Op list{"", Export::kGetArchiveInfo, &mixed, "", 0, 0};
            EXPECT_EQ(Call(list).output, mixed.listing);
            Op lookup{"", Export::kGetFileInfo, &mixed, "tiny", 0, 0};
            EXPECT_EQ(Call(lookup).output, ExpectedFor(lookup).output);
        }
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

// A readable page followed by one that cannot be read: a string placed at
// the very end of the first, without its terminator, faults as soon as it
// is read past its last byte.
class TextBeforeAHole {
public:
    TextBeforeAHole() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ != MAP_FAILED) mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
    }
    ~TextBeforeAHole() {
        if (base_ != MAP_FAILED) munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    const char* Place(const std::string& text) {
        char* at = static_cast<char*>(base_) + page_ - text.size();
        std::memcpy(at, text.data(), text.size());
        return at;
    }

private:
    size_t page_;
    void* base_;
};

TEST(BadHostPointer, FaultReadingAHostStringLeavesTheLockFree) {
    const Fixture& mixed = Mixed();
    TextBeforeAHole hole;
    ASSERT_TRUE(hole.ok());
    auto& m = TheModule();

    struct sigaction on_segv {
    }, previous{};
    on_segv.sa_handler = OnSegv;
    sigemptyset(&on_segv.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &on_segv, &previous), 0);

    enum Which { kLookupName, kLookupPath, kExtractPath, kListPath };
    const char* const kWhat[] = {"GetFileInfo's name", "GetFileInfo's path", "GetFile's path",
                                 "GetArchiveInfo's path"};
    for (bool cached : {false, true}) {
        for (Which which : {kLookupName, kLookupPath, kExtractPath, kListPath}) {
            SCOPED_TRACE(std::string(kWhat[which]) +
                         (cached ? ", archive cached" : ", other archive cached"));
            ASSERT_EQ(ListArchive((cached ? mixed : Earlier()).path).result, 0);
            // "tin" is a prefix of an entry's name and the path is the real
            // one, so only the bytes past them decide.
            const char* name = which == kLookupName ? hole.Place("tin") : "tiny";
            const char* path = which == kLookupName ? mixed.path.c_str() : hole.Place(mixed.path);
            EntryInfo info;
            HGLOBAL handle = kUntouchedHandle;
            const bool faulted = Faults([&] {
                if (which == kLookupName || which == kLookupPath) m.GetFileInfo(path, 0, name, 0, &info);
                if (which == kExtractPath)
                    m.GetFile(path, static_cast<LONG>(mixed.entries[1].position), &handle, kFlagToMemory,
                              nullptr, 0);
                if (which == kListPath) m.GetArchiveInfo(path, 0, 0, &handle);
            });
            EXPECT_TRUE(faulted) << "the module read past the string without faulting";
            EXPECT_EQ(handle, kUntouchedHandle);
            EXPECT_EQ(VelmothLockedBlocks(), 0u);
            EXPECT_EQ(VelmothOpenFiles(), 0u);
            ASSERT_EQ(VelmothHeldLocks(), 0u) << "another thread's call would wait for ever";
            EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u);
            // Another thread of the host is answered.
            int other = 99;
            std::thread([&] { other = LookUp(mixed.path, "tiny"); }).join();
            EXPECT_EQ(other, 0);
        }
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

}  // namespace
}  // namespace velmoth_test
