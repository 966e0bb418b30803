// The native layer's test seam: the counters and injected faults that the
// reliability tests lean on must themselves count and fail as documented.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/platform_test.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// Exercises the Win32-style memory, file and lock calls together with the hooks that count them,
// make them fail on demand and serve files from memory. The fault tests drive a table of small
// calls, each built around one function, and compare which of them succeed with the call number
// that was armed. Counters and armed faults are shared by whatever runs in the process, so the
// fixture clears faults on both sides of a test and checks that blocks, open files and held locks
// return to their starting values. Several memory-file tests send the same steps to a disk handle
// and a memory handle and compare the answers as text.
constexpr DWORD kFileSize = 64;

// The index stays below 64 and so changes only the low six bits: the bytes run through 0xC0 to
// 0xFF, each value once and none of them zero. A read from a wrong offset, or zeros in place of
// stored bytes, therefore shows in a comparison. Byte 10, for example, is 0xCA.
Bytes Content() {
    Bytes b(kFileSize);
    for (DWORD i = 0; i < kFileSize; ++i) b[i] = static_cast<uint8_t>(0xC0 ^ i);
    return b;
}

class PlatformSeam : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that a fault armed earlier cannot reach this test's own calls.
        VelmothClearFaults();
        path_ = WriteFixture("seam", Content());
        // The baselines are read after the fixture is written, so TearDown measures only what the
        // test body leaves behind. Comparing with a baseline instead of zero lets blocks, files or
        // locks that were there before the test stay.
        blocks_ = VelmothLiveBlocks();
        files_ = VelmothOpenFiles();
        held_ = VelmothHeldLocks();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT ends the body early, so a fault armed just
        // before such an exit is disarmed here and not carried into the next test.
        VelmothClearFaults();
        EXPECT_EQ(VelmothLiveBlocks(), blocks_) << "a block leaked";
        EXPECT_EQ(VelmothOpenFiles(), files_) << "a file leaked";
        EXPECT_EQ(VelmothHeldLocks(), held_) << "a lock is still held";
    }
    std::string path_;
    DWORD blocks_ = 0, files_ = 0, held_ = 0;
};

// One call of the function under fault, with whatever it needs around it;
// true when the call did its work. Each one cleans up after itself.
struct Probe {
    const char* context;
    // The function to arm. The call below must reach it exactly once, because the fault tests take
    // the nth run of the probe to be the nth call of the function.
    VelmothPlatformFunction function;
    // Gets the path of the 64-byte fixture file; the memory probes ignore it.
    std::function<bool(const std::string& path)> call;
};

// The GlobalAlloc probe must stay first: FaultsOfOneFunctionLeaveTheOthersAlone reaches it as
// kProbes[0].
const Probe kProbes[] = {
    {"GlobalAlloc", kPfGlobalAlloc,
     [](const std::string&) {
         HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 32);
         if (h == nullptr) return false;
         GlobalFree(h);
         return true;
     }},
    {"GlobalLock", kPfGlobalLock,
     [](const std::string&) {
         HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 32);
         void* p = GlobalLock(h);
         // A failed lock takes no count.
         EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, p != nullptr ? 1u : 0u);
         // Only a lock that was taken is given back, while the block itself is freed either way,
         // so a failed lock does not show up as a leaked block in TearDown.
         if (p != nullptr) GlobalUnlock(h);
         GlobalFree(h);
         return p != nullptr;
     }},
    {"CreateFileA", kPfCreateFileA,
     [](const std::string& path) {
         HANDLE f = OpenForReading(path);
         if (f == INVALID_HANDLE_VALUE) return false;
         CloseHandle(f);
         return true;
     }},
    {"GetFileSize", kPfGetFileSize,
     [](const std::string& path) {
         HANDLE f = OpenForReading(path);
         DWORD size = GetFileSize(f, nullptr);
         CloseHandle(f);
         // Just two answers are accepted, the true size or the documented failure value. Any other
         // number fails here instead of passing as an injected fault.
         EXPECT_TRUE(size == kFileSize || size == INVALID_FILE_SIZE) << size;
         return size == kFileSize;
     }},
    {"SetFilePointer", kPfSetFilePointer,
     [](const std::string& path) {
         HANDLE f = OpenForReading(path);
         DWORD at = SetFilePointer(f, 10, nullptr, FILE_BEGIN);
         CloseHandle(f);
         // As with the size, an answer that is neither the target offset nor the failure value is
         // an error of its own.
         EXPECT_TRUE(at == 10 || at == INVALID_SET_FILE_POINTER) << at;
         return at == 10;
     }},
    {"ReadFile", kPfReadFile,
     [](const std::string& path) {
         HANDLE f = OpenForReading(path);
         unsigned char buffer[kFileSize];
         DWORD got = 0;
         // A short read still reports success, with the first half of the
         // bytes asked for.
         EXPECT_NE(ReadFile(f, buffer, 20, &got, nullptr), FALSE);
         CloseHandle(f);
         // 20 bytes are asked for, so a whole read gives 20 and a faulted one 10. Success of the
         // call alone does not tell them apart; only the count does.
         EXPECT_TRUE(got == 20 || got == 10) << got;
         const Bytes content = Content();
         // Compares just the bytes reported as delivered, since the rest of the buffer was never
         // initialised. A short read must still hand over the true start of the file.
         EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(content.begin(), content.begin() + got));
         return got == 20;
     }},
};

TEST_F(PlatformSeam, FaultOnceFailsOnlyTheNthCall) {
    for (const Probe& probe : kProbes) {
        SCOPED_TRACE(probe.context);
        // Armed afresh for each probe, with the count starting here, so the calls that earlier
        // probes made to the same function do not matter.
        VelmothFailCall(probe.function, 3, kFaultOnce);
        for (int call = 1; call <= 5; ++call) {
            // With the third call armed, the flag must be down before calls 1, 2 and 3 and up
            // before calls 4 and 5. It rises when the fault strikes, not when it is armed.
            EXPECT_EQ(VelmothFaultFired() != FALSE, call > 3) << "before call " << call;
            EXPECT_EQ(probe.call(path_), call != 3) << "call " << call;
        }
        // The flag stays up through the good calls after the fault until VelmothClearFaults lowers
        // it.
        EXPECT_NE(VelmothFaultFired(), FALSE);
        VelmothClearFaults();
        EXPECT_EQ(VelmothFaultFired(), FALSE);
    }
}

TEST_F(PlatformSeam, FaultFromNFailsEveryCallFromTheNth) {
    for (const Probe& probe : kProbes) {
        SCOPED_TRACE(probe.context);
        VelmothFailCall(probe.function, 2, kFaultFromN);
        // Armed from the second call on, so call 1 works and calls 2 to 5 fail. Unlike kFaultOnce,
        // the function does not recover until the faults are cleared.
        for (int call = 1; call <= 5; ++call) EXPECT_EQ(probe.call(path_), call < 2) << "call " << call;
        VelmothClearFaults();
        EXPECT_TRUE(probe.call(path_)) << "after clearing";
    }
}

TEST_F(PlatformSeam, FaultsOfOneFunctionLeaveTheOthersAlone) {
    VelmothFailCall(kPfReadFile, 1, kFaultFromN);
    for (const Probe& probe : kProbes) {
        // Its probe would set off the armed fault. The remaining probes never read, so the fired
        // flag must still be down after the loop.
        if (probe.function == kPfReadFile) continue;
        EXPECT_TRUE(probe.call(path_)) << probe.context;
    }
    EXPECT_EQ(VelmothFaultFired(), FALSE);
    // Arming anew restarts the count from the next call.
    VelmothFailCall(kPfGlobalAlloc, 1, kFaultOnce);
    EXPECT_FALSE(kProbes[0].call(path_));
    EXPECT_TRUE(kProbes[0].call(path_));
}

// A short read delivers half of what was asked for, and half of one byte rounds down to none. The
// caller sees success with a count of 0, the same answer as at the end of a file.
TEST_F(PlatformSeam, ShortReadOfOneByteDeliversNothing) {
    HANDLE f = OpenForReading(path_);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    VelmothFailCall(kPfReadFile, 1, kFaultOnce);
    // Both starting values are ones the calls below would not produce: the file begins with 0xC0,
    // and at most one byte is asked for. An unchanged byte and a count of 0 thus show that the
    // count was written and the buffer was not.
    unsigned char byte = 0xEE;
    DWORD got = 99;
    EXPECT_NE(ReadFile(f, &byte, 1, &got, nullptr), FALSE);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(byte, 0xEE);
    // The next read is whole and starts where the short one stopped.
    EXPECT_NE(ReadFile(f, &byte, 1, &got, nullptr), FALSE);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, Content()[0]);
    CloseHandle(f);
}

TEST_F(PlatformSeam, CountsLiveBlocksOpenFilesAndHeldLocks) {
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 16);
    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);  // a discarded block is still a block
    EXPECT_EQ(VelmothLiveBlocks(), blocks_ + 2);
    EXPECT_NE(VelmothIsBlock(a), FALSE);
    EXPECT_NE(VelmothIsBlock(empty), FALSE);
    GlobalFree(a);
    EXPECT_EQ(VelmothLiveBlocks(), blocks_ + 1);
    EXPECT_EQ(VelmothIsBlock(a), FALSE);
    GlobalFree(empty);
    EXPECT_EQ(VelmothIsBlock(nullptr), FALSE);

    HANDLE f1 = OpenForReading(path_);
    HANDLE f2 = OpenForReading(path_);
    // A failed open yields no handle and must not raise the count, so the two good opens alone
    // make up the difference below.
    EXPECT_EQ(OpenForReading(MissingPath("seam")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(VelmothOpenFiles(), files_ + 2);
    CloseHandle(f1);
    EXPECT_EQ(VelmothOpenFiles(), files_ + 1);
    CloseHandle(f2);
    EXPECT_EQ(VelmothOpenFiles(), files_);

    // Live locks are those initialised and not yet deleted, whether or not anyone is inside; held
    // locks are those entered. The live count has no baseline in the fixture, so it is taken here.
    DWORD live = VelmothLiveLocks();
    CRITICAL_SECTION one, two;
    InitializeCriticalSection(&one);
    InitializeCriticalSection(&two);
    EXPECT_EQ(VelmothLiveLocks(), live + 2);
    EnterCriticalSection(&one);
    EXPECT_EQ(VelmothHeldLocks(), held_ + 1);
    EnterCriticalSection(&one);  // the same owner again counts once
    EXPECT_EQ(VelmothHeldLocks(), held_ + 1);
    EnterCriticalSection(&two);
    EXPECT_EQ(VelmothHeldLocks(), held_ + 2);
    LeaveCriticalSection(&two);
    LeaveCriticalSection(&one);
    // The first lock was entered twice and left once, so it is still held. It drops out of the
    // count only with the leave that matches its first enter.
    EXPECT_EQ(VelmothHeldLocks(), held_ + 1);
    LeaveCriticalSection(&one);
    EXPECT_EQ(VelmothHeldLocks(), held_);
    DeleteCriticalSection(&one);
    DeleteCriticalSection(&two);
    EXPECT_EQ(VelmothLiveLocks(), live);
}

TEST_F(PlatformSeam, CountsEveryCallFailedOrNot) {
    // Call counts carry on from earlier calls, and the table below expects exact totals, so they
    // start from zero here.
    VelmothResetCallCounts();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    // Armed after the first allocation, so the fault hits the next one. That call returns null and
    // leaves nothing to free, yet it counts, which makes the GlobalAlloc total 2.
    VelmothFailCall(kPfGlobalAlloc, 1, kFaultOnce);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 8), nullptr);
    GlobalLock(h);
    GlobalLock(h);
    GlobalFlags(h);
    GlobalUnlock(h);
    GlobalUnlock(h);
    GlobalUnlock(h);  // not locked: fails, still counted
    GlobalFree(h);

    HANDLE f = OpenForReading(path_);
    OpenForReading(MissingPath("seam"));
    GetFileSize(f, nullptr);
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    // An offset before the start of the file is refused, and the refused call still counts.
    SetFilePointer(f, -1, nullptr, FILE_BEGIN);
    unsigned char buffer[4];
    DWORD got = 0;
    ReadFile(f, buffer, 4, &got, nullptr);
    CloseHandle(f);

    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // A nested enter adds to the call count, although it would not add to the number of held
    // locks.
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);

    // The totals must match the calls above one for one, so adding or removing a call there means
    // changing its row. CloseHandle stands at 1 against two opens because the missing path gave no
    // handle to close.
    const struct {
        const char* context;
        VelmothPlatformFunction function;
        DWORD calls;
    } rows[] = {
        {"GlobalAlloc", kPfGlobalAlloc, 2},
        {"GlobalLock", kPfGlobalLock, 2},
        {"GlobalUnlock", kPfGlobalUnlock, 3},
        {"GlobalFlags", kPfGlobalFlags, 1},
        {"GlobalFree", kPfGlobalFree, 1},
        {"CreateFileA", kPfCreateFileA, 2},
        {"GetFileSize", kPfGetFileSize, 1},
        {"SetFilePointer", kPfSetFilePointer, 2},
        {"ReadFile", kPfReadFile, 1},
        {"CloseHandle", kPfCloseHandle, 1},
        {"EnterCriticalSection", kPfEnterCriticalSection, 2},
        {"LeaveCriticalSection", kPfLeaveCriticalSection, 2},
    };
    for (const auto& row : rows) EXPECT_EQ(VelmothCallCount(row.function), row.calls) << row.context;
    VelmothResetCallCounts();
    for (const auto& row : rows) EXPECT_EQ(VelmothCallCount(row.function), 0u) << row.context;
}

// Only the way the module opens an archive is served: reading, with others
// allowed to read too, an existing file. A module that asked for anything
// else would fail here as it may on Windows.
TEST_F(PlatformSeam, OpenServesOnlyTheModulesOwnWayOfOpening) {
    // Each refused row differs from the first one in a single argument, so a failure points at the
    // argument that was wrongly accepted.
    const struct {
        const char* what;
        DWORD access, share, disposition;
        bool opens;
    } rows[] = {
        {"the module's way", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, true},
        {"no sharing", GENERIC_READ, 0, OPEN_EXISTING, false},
        {"sharing writes too", GENERIC_READ, FILE_SHARE_READ | 0x2, OPEN_EXISTING, false},
        {"sharing deletion too", GENERIC_READ, FILE_SHARE_READ | 0x4, OPEN_EXISTING, false},
        {"writing", GENERIC_READ | 0x40000000u, FILE_SHARE_READ, OPEN_EXISTING, false},
        {"creating", GENERIC_READ, FILE_SHARE_READ, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HANDLE f = CreateFileA(path_.c_str(), row.access, row.share, nullptr, row.disposition,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        EXPECT_EQ(f != INVALID_HANDLE_VALUE, row.opens);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }
}

// A block kept across calls under a lock must be unlocked before the lock is
// left; a block made and unlocked within one span, or never locked under a
// lock, does not count.
TEST_F(PlatformSeam, CountsKeptBlocksUnlockedAfterTheLockIsLeft) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    const DWORD before = VelmothUnguardedKeptUnlocks();

    EnterCriticalSection(&cs);
    HGLOBAL kept = GlobalAlloc(GMEM_MOVEABLE, 16);
    HGLOBAL handed = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(GlobalLock(kept), nullptr);
    ASSERT_NE(GlobalLock(handed), nullptr);
    // Unlocked while the critical section is still held, so it does not count, whatever the age of
    // the block.
    GlobalUnlock(kept);
    LeaveCriticalSection(&cs);
    GlobalUnlock(handed);  // made and locked in the span it is handed over from
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), before);

    EnterCriticalSection(&cs);  // a later call
    ASSERT_NE(GlobalLock(kept), nullptr);
    GlobalUnlock(kept);
    // This second lock is the one that counts. The block comes from an earlier span and is
    // unlocked after the section is left, which adds 1; the lock and unlock pair just before,
    // inside the section, adds nothing.
    ASSERT_NE(GlobalLock(kept), nullptr);
    LeaveCriticalSection(&cs);
    GlobalUnlock(kept);
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), before + 1);

    ASSERT_NE(GlobalLock(kept), nullptr);  // no lock held: a host's own use
    GlobalUnlock(kept);
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), before + 1);
    GlobalFree(kept);
    GlobalFree(handed);
    DeleteCriticalSection(&cs);
    // The count the other tests hold at 0 starts again.
    VelmothResetCallCounts();
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u);
}

// Pads a path with extra separators, which name the same file, to exactly
// `length` characters.
std::string PathOfLength(const std::string& path, size_t length) {
    size_t slash = path.rfind('/');
    return path.substr(0, slash) + std::string(length - path.size(), '/') + path.substr(slash);
}

TEST_F(PlatformSeam, OpenRefusesPathsOfMaxPathCharactersOrMore) {
    // The lengths below are built from this value. With 4096, the longest path that opens has 4095
    // characters and fills 4096 bytes with its terminating null.
    ASSERT_EQ(MAX_PATH, 4096);
    const struct {
        size_t length;
        bool opens;
    } rows[] = {{MAX_PATH - 1, true}, {MAX_PATH, false}, {MAX_PATH + 1, false}, {3 * MAX_PATH, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE("length " + std::to_string(row.length));
        std::string path = PathOfLength(path_, row.length);
        ASSERT_EQ(path.size(), row.length);
        HANDLE f = OpenForReading(path);
        EXPECT_EQ(f != INVALID_HANDLE_VALUE, row.opens);
        if (f != INVALID_HANDLE_VALUE) {
            // Shows that the padded path led to the fixture file itself and not merely to
            // something that opens.
            EXPECT_EQ(GetFileSize(f, nullptr), kFileSize);
            CloseHandle(f);
        }
    }
}

// ---- files in memory ----

// One step on an open file and what it answered, the same way for a file
// in memory and on disk.
struct FileStep {
    enum Kind { kSize, kSeek, kRead } kind;
    LONG distance;  // kSeek
    LONG high;      // kSeek: the high part passed, or kNoHigh
    DWORD method;   // kSeek
    DWORD count;    // kRead
};
// Marks a seek that passes a null pointer for the high part. That is a different request from
// passing a high part of 0, because with the pointer the two halves form one 64-bit distance. No
// step may use this value as a real high part.
constexpr LONG kNoHigh = 0x7EADBEEF;

// Puts everything a call hands back into one string, so a single comparison covers return value,
// output parameters and buffer, and a failure prints both sides. A seek to 4 GiB + 7 that succeeds
// reads "at 7 high 1".
std::string Answer(HANDLE f, const FileStep& step) {
    switch (step.kind) {
        case FileStep::kSize: {
            // Filled beforehand so that a call which leaves the high part unwritten gives a
            // different text from one that sets it to 0.
            DWORD high = 0xAAAAAAAA;
            DWORD low = GetFileSize(f, &high);
            return "size " + std::to_string(low) + " high " + std::to_string(high);
        }
        case FileStep::kSeek: {
            // A copy, because SetFilePointer writes the new high part back through the pointer and
            // the step is run again on the other handle.
            LONG high = step.high;
            DWORD at = SetFilePointer(f, step.distance, step.high == kNoHigh ? nullptr : &high, step.method);
            return "at " + std::to_string(at) + (step.high == kNoHigh ? "" : " high " + std::to_string(high));
        }
        case FileStep::kRead: {
            // Twice the file size leaves room for a read that runs past the end. A step may not
            // ask for more than these 128 bytes.
            unsigned char buffer[2 * kFileSize];
            std::memset(buffer, 0xEE, sizeof buffer);
            DWORD got = 0xEEEE;
            BOOL ok = ReadFile(f, buffer, step.count, &got, nullptr);
            std::string out = "read " + std::to_string(ok) + " got " + std::to_string(got) + ":";
            // Prints the whole buffer and not just the bytes counted, so anything written past the
            // reported count shows up among the 0xEE filler.
            for (DWORD i = 0; i < sizeof buffer; ++i) out += " " + std::to_string(buffer[i]);
            return out;
        }
    }
    return "";
}

TEST_F(PlatformSeam, MemoryFileAnswersEveryStepAsTheSameBytesOnDisk) {
    const std::string memory = path_ + ".in-memory";
    const Bytes content = Content();
    VelmothPutMemoryFile(memory.c_str(), content.data(), content.size());
    // The steps share one file position, so their order matters: the read of 10 leaves it at 10,
    // the seek by 5 moves it to 15, and the read of 1 to 16. Inserting or moving a step changes
    // what the later ones test. No expected answers are listed, since the disk file supplies them.
    const FileStep steps[] = {
        {FileStep::kSize, 0, 0, 0, 0},
        {FileStep::kRead, 0, 0, 0, 10},
        {FileStep::kSeek, 0, kNoHigh, FILE_CURRENT, 0},
        {FileStep::kSeek, 5, kNoHigh, FILE_CURRENT, 0},
        {FileStep::kRead, 0, 0, 0, 1},
        {FileStep::kSeek, -3, kNoHigh, FILE_END, 0},
        {FileStep::kRead, 0, 0, 0, 8},                   // past the end: only what is there
        {FileStep::kRead, 0, 0, 0, 8},                   // at the end: nothing
        {FileStep::kSeek, 100, kNoHigh, FILE_BEGIN, 0},  // past the end is allowed
        {FileStep::kRead, 0, 0, 0, 4},
        {FileStep::kSeek, -1, kNoHigh, FILE_BEGIN, 0},  // before the start is not
        {FileStep::kSeek, -200, kNoHigh, FILE_CURRENT, 0},
        {FileStep::kSeek, 7, 0, FILE_BEGIN, 0},
        {FileStep::kSeek, 7, 1, FILE_BEGIN, 0},  // 4 GiB + 7
        {FileStep::kSeek, 0, 0, FILE_CURRENT, 0},
        {FileStep::kSeek, 0, 0, 3, 0},  // no such method
        {FileStep::kSeek, 0, kNoHigh, FILE_BEGIN, 0},
        {FileStep::kRead, 0, 0, 0, 0},
        {FileStep::kRead, 0, 0, 0, 2 * kFileSize},
        {FileStep::kSize, 0, 0, 0, 0},
    };
    HANDLE on_disk = OpenForReading(path_);
    HANDLE in_memory = OpenForReading(memory);
    ASSERT_NE(on_disk, INVALID_HANDLE_VALUE);
    ASSERT_NE(in_memory, INVALID_HANDLE_VALUE);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        EXPECT_EQ(Answer(in_memory, steps[i]), Answer(on_disk, steps[i])) << "step " << i;
    CloseHandle(on_disk);
    CloseHandle(in_memory);
    // Takes the registered path away again, so a later open of that name does not find these
    // bytes.
    VelmothRemoveMemoryFile(memory.c_str());
}

TEST_F(PlatformSeam, MemoryFileReplacedWhileOpenActsAsARewriteOnDisk) {
    const std::string memory = path_ + ".in-memory";
    const Bytes content = Content();
    const Bytes shorter(content.begin(), content.begin() + 20);
    VelmothPutMemoryFile(memory.c_str(), content.data(), content.size());
    HANDLE on_disk = OpenForReading(path_);
    HANDLE in_memory = OpenForReading(memory);
    // Puts both handles at offset 16, inside the 20 bytes that will remain. After the rewrite the
    // size is 20, the first read of 10 has only 4 bytes left to deliver, and the second has none.
    const FileStep seek{FileStep::kSeek, 16, kNoHigh, FILE_BEGIN, 0};
    EXPECT_EQ(Answer(in_memory, seek), Answer(on_disk, seek));
    // Rewritten shorter in place under both open handles.
    ASSERT_TRUE(WriteFixtureAt(path_, shorter));
    VelmothPutMemoryFile(memory.c_str(), shorter.data(), shorter.size());
    for (const FileStep& step :
         {FileStep{FileStep::kSize, 0, 0, 0, 0}, FileStep{FileStep::kRead, 0, 0, 0, 10},
          FileStep{FileStep::kRead, 0, 0, 0, 10}})
        EXPECT_EQ(Answer(in_memory, step), Answer(on_disk, step));
    CloseHandle(on_disk);
    CloseHandle(in_memory);
    // Removed: the path goes to the disk again, where nothing is.
    VelmothRemoveMemoryFile(memory.c_str());
    EXPECT_EQ(OpenForReading(memory), INVALID_HANDLE_VALUE);
    // Gives the fixture file back its full 64 bytes after the cut to 20.
    ASSERT_TRUE(WriteFixtureAt(path_, content));
}

TEST_F(PlatformSeam, MemoryFileGivenALargerSizeReadsZerosAndReportsTheHighPart) {
    const std::string memory = path_ + ".in-memory";
    const Bytes content = Content();
    EXPECT_FALSE(VelmothSetMemoryFileSize(memory.c_str(), 1, 0)) << "no memory file there yet";
    VelmothPutMemoryFile(memory.c_str(), content.data(), content.size());
    // The high part comes before the low one: 2 and 100 make 2 * 4294967296 + 100 = 8589934692
    // bytes. Only the 64 bytes put before are real content.
    ASSERT_TRUE(VelmothSetMemoryFileSize(memory.c_str(), 2, 100));
    HANDLE f = OpenForReading(memory);
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(f, &high), 100u);
    EXPECT_EQ(high, 2u);
    LONG seek_high = 0;
    EXPECT_EQ(SetFilePointer(f, 0, &seek_high, FILE_END), 100u);
    EXPECT_EQ(seek_high, 2);
    // The bytes put, then zeros where a sparse file has holes.
    EXPECT_EQ(SetFilePointer(f, kFileSize - 2, nullptr, FILE_BEGIN), kFileSize - 2);
    unsigned char buffer[6];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(Bytes(buffer, buffer + got),
              (Bytes{content[kFileSize - 2], content[kFileSize - 1], 0, 0, 0, 0}));
    // A smaller size cuts the bytes.
    ASSERT_TRUE(VelmothSetMemoryFileSize(memory.c_str(), 0, 4));
    // The handle was opened before the size changed and must report the new size without being
    // reopened.
    EXPECT_EQ(GetFileSize(f, &high), 4u);
    EXPECT_EQ(high, 0u);
    // The previous read left the position at 68, well past the new end at 4, so the handle must go
    // back to the start before there is anything to read. The read then asks for 6 bytes and gets
    // 4.
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(content.begin(), content.begin() + 4));
    CloseHandle(f);
    VelmothRemoveMemoryFile(memory.c_str());
}

}  // namespace
}  // namespace velmoth_test
