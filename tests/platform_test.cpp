// The Win32 behaviour the module stands on, pinned case by case. Natively
// this checks our own layer; cross-built, the same expectations run against
// KERNEL32 under Wine, so the two cannot drift apart unnoticed.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// ---- movable blocks ----

enum class Step { kLock, kUnlock };

struct LockRow {
    const char* context;
    Step step;
    int times;
    bool each_returns;  // GlobalLock gave an address / GlobalUnlock gave TRUE
    UINT lock_count;    // GlobalFlags' low byte afterwards
};

TEST(PlatformMemory, LockCountFollowsLocksAndUnlocksAndSaturates) {
    const LockRow rows[] = {
        {"first lock", Step::kLock, 1, true, 1},
        {"second lock", Step::kLock, 1, true, 2},
        {"unlock with one lock left", Step::kUnlock, 1, true, 1},
        {"unlock to zero", Step::kUnlock, 1, false, 0},
        {"unlock of an unlocked block", Step::kUnlock, 1, false, 0},
        {"300 locks saturate the count", Step::kLock, 300, true, 0xFF},
        {"254 unlocks leave one", Step::kUnlock, 254, true, 1},
        {"the 255th unlock reaches zero", Step::kUnlock, 1, false, 0},
        {"lock after saturation", Step::kLock, 1, true, 1},
        {"and its unlock", Step::kUnlock, 1, false, 0},
    };
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalFlags(block), 0u) << "fresh block";
    void* first_address = nullptr;
    for (const LockRow& row : rows) {
        SCOPED_TRACE(row.context);
        for (int i = 0; i < row.times; ++i) {
            if (row.step == Step::kLock) {
                void* p = GlobalLock(block);
                ASSERT_NE(p, nullptr) << "lock " << i;
                if (first_address == nullptr) first_address = p;
                // A locked movable block stays where it is.
                ASSERT_EQ(p, first_address) << "lock " << i;
            } else {
                ASSERT_EQ(GlobalUnlock(block) != FALSE, row.each_returns) << "unlock " << i;
            }
        }
        // Nothing but the lock count is reported for a live block.
        EXPECT_EQ(GlobalFlags(block), row.lock_count);
    }
    EXPECT_EQ(GlobalFree(block), nullptr);
}

struct AllocRow {
    const char* context;
    UINT flags;
    SIZE_T bytes;
    bool lockable;  // a 0-byte movable block is discarded from birth
};

TEST(PlatformMemory, AllocationsByFlagsAndSize) {
    const AllocRow rows[] = {
        {"movable, 0 bytes", GMEM_MOVEABLE, 0, false},
        {"movable zero-filled, 0 bytes", GMEM_MOVEABLE | GMEM_ZEROINIT, 0, false},
        {"movable, 1 byte", GMEM_MOVEABLE, 1, true},
        {"movable zero-filled, 1 byte", GMEM_MOVEABLE | GMEM_ZEROINIT, 1, true},
        {"movable zero-filled, three records", GMEM_MOVEABLE | GMEM_ZEROINIT, 3 * 428, true},
        {"movable zero-filled, 64 KiB", GMEM_MOVEABLE | GMEM_ZEROINIT, 65536, true},
        {"movable, 1 MiB", GMEM_MOVEABLE, 1 << 20, true},
    };
    for (const AllocRow& row : rows) {
        SCOPED_TRACE(row.context);
        if (row.bytes != 0) {
            // Leave dirty memory of the same size behind, so that a block
            // that is not zero-filled is likely to show it.
            HGLOBAL dirty = GlobalAlloc(GMEM_MOVEABLE, row.bytes);
            ASSERT_NE(dirty, nullptr);
            void* p = GlobalLock(dirty);
            ASSERT_NE(p, nullptr);
            std::memset(p, 0xA5, row.bytes);
            GlobalUnlock(dirty);
            ASSERT_EQ(GlobalFree(dirty), nullptr);
        }

        HGLOBAL block = GlobalAlloc(row.flags, row.bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalSize(block), row.lockable ? row.bytes : 0);
        unsigned char* p = static_cast<unsigned char*>(GlobalLock(block));
        UINT flags = GlobalFlags(block);
        if (row.lockable) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(flags, 1u);
            if (row.flags & GMEM_ZEROINIT) {
                SIZE_T nonzero = 0;
                for (SIZE_T i = 0; i < row.bytes; ++i) nonzero += p[i] != 0;
                EXPECT_EQ(nonzero, 0u);
            }
            std::memset(p, 0x5A, row.bytes);  // the whole size is writable
            EXPECT_EQ(GlobalUnlock(block), FALSE);
        } else {
            // Discarded, with a lock count of 0: the failed lock took nothing.
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(flags, GMEM_DISCARDED);
            EXPECT_EQ(GlobalUnlock(block), FALSE);
        }
        EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);
        EXPECT_EQ(GlobalFree(block), nullptr);
    }
}

// ---- files ----

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 7);
    return b;
}

// Closes on every exit, so a failed assertion leaks no handle.
struct FileCloser {
    void operator()(void* h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using OpenFile = std::unique_ptr<void, FileCloser>;

TEST(PlatformFiles, OpenFailsWithInvalidHandleValue) {
    const struct {
        const char* context;
        std::string path;
    } rows[] = {
        {"missing file", MissingPath("platform-open")},
        {"missing folder", MissingPath("platform-dir") + "/file"},
        {"a directory", FixtureDir()},
        {"empty path", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.context);
        HANDLE h = OpenForReading(row.path);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
}

TEST(PlatformFiles, TwoReadersMayHoldOneFileAndCloseIndependently) {
    std::string path = WriteFixture("platform-readers", Pattern(8));
    HANDLE first = OpenForReading(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = OpenForReading(path);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(CloseHandle(first), FALSE);
    if (second != INVALID_HANDLE_VALUE) {
        // The other handle still reads after the first one is closed.
        unsigned char buffer[8] = {};
        DWORD got = 0;
        EXPECT_NE(ReadFile(second, buffer, 8, &got, nullptr), FALSE);
        EXPECT_EQ(Bytes(buffer, buffer + got), Pattern(8));
        EXPECT_NE(CloseHandle(second), FALSE);
    }
}

TEST(PlatformFiles, SizeWithAndWithoutTheHighPart) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        OpenFile file(OpenForReading(WriteFixture("platform-size", Pattern(size))));
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(file.get(), nullptr), size);
        DWORD high = 0xDEADBEEFu;
        EXPECT_EQ(GetFileSize(file.get(), &high), size);
        EXPECT_EQ(high, 0u);
    }
}

struct SeekRow {
    const char* context;
    DWORD offset;      // distance from the start, passed as a LONG
    DWORD result;      // what SetFilePointer returns
    DWORD read_asked;  // then a read of this many bytes
    DWORD read_at;     // delivers the file's bytes from here
    DWORD read_got;    // this many of them
};

TEST(PlatformFiles, SeekFromTheStartThenRead) {
    constexpr DWORD kSize = 100;
    constexpr DWORD kFail = 0xFFFFFFFFu;
    const Bytes content = Pattern(kSize);
    // Every row starts from position 20, so a failed seek shows that it
    // left the position alone.
    const SeekRow rows[] = {
        {"start", 0, 0, 10, 0, 10},
        {"inside", 40, 40, 10, 40, 10},
        {"0-byte read", 40, 40, 0, 40, 0},
        {"short read at the end", 95, 95, 10, 95, 5},
        {"last byte", kSize - 1, kSize - 1, 1, kSize - 1, 1},
        {"at the size: end of file", kSize, kSize, 10, kSize, 0},
        {"past the end", kSize + 50, kSize + 50, 10, kSize, 0},
        {"largest positive distance", 0x7FFFFFFFu, 0x7FFFFFFFu, 10, kSize, 0},
        {"2^31 is a negative distance", 0x80000000u, kFail, 10, 20, 10},
        {"0xFFFFFFFF is -1", 0xFFFFFFFFu, kFail, 10, 20, 10},
    };
    OpenFile file(OpenForReading(WriteFixture("platform-seek", content)));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    for (const SeekRow& row : rows) {
        SCOPED_TRACE(row.context);
        ASSERT_EQ(SetFilePointer(file.get(), 20, nullptr, FILE_BEGIN), 20u);
        EXPECT_EQ(SetFilePointer(file.get(), static_cast<LONG>(row.offset), nullptr, FILE_BEGIN), row.result);
        unsigned char buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD got = 0xDEADBEEFu;
        EXPECT_NE(ReadFile(file.get(), buffer, row.read_asked, &got, nullptr), FALSE);
        ASSERT_EQ(got, row.read_got);
        EXPECT_EQ(Bytes(buffer, buffer + got),
                  Bytes(content.begin() + row.read_at, content.begin() + row.read_at + got));
        for (DWORD i = got; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
    }
}

TEST(PlatformFiles, SuccessiveReadsDeliverTheRestThenNothing) {
    const Bytes content = Pattern(25);
    OpenFile file(OpenForReading(WriteFixture("platform-reads", content)));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    Bytes seen;
    const DWORD expected_got[] = {10, 10, 5, 0, 0};
    for (DWORD expected : expected_got) {
        unsigned char buffer[10];
        DWORD got = 0xDEADBEEFu;
        EXPECT_NE(ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr), FALSE);
        ASSERT_EQ(got, expected);
        seen.insert(seen.end(), buffer, buffer + got);
    }
    EXPECT_EQ(seen, content);
}

// ---- critical sections ----

TEST(PlatformLock, IsRecursiveAndKeepsOtherThreadsOut) {
    // Kept alive past a failure: a thread that never got in still points at it.
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner enters again without blocking

    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto leave = std::make_shared<std::atomic<bool>>(false);
    std::thread other([entered, leave] {
        EnterCriticalSection(&cs);
        entered->store(true);
        while (!leave->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LeaveCriticalSection(&cs);
    });
    auto stays_out = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !entered->load();
    };
    EXPECT_TRUE(stays_out()) << "held twice";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(stays_out()) << "held once after one leave";
    LeaveCriticalSection(&cs);

    // Bounded, so a lock that is never released fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entered->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    leave->store(true);
    if (!entered->load()) {
        other.detach();
        FAIL() << "the other thread did not get in after both leaves";
    }
    other.join();

    // Free again: this thread takes it once more.
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

// ---- strings ----

TEST(PlatformStrings, CopyAndMeasure) {
    const std::string long_text(300, 'q');
    for (const std::string& s : {std::string(), std::string("x"), std::string("a.arc"), long_text}) {
        SCOPED_TRACE("length " + std::to_string(s.size()));
        EXPECT_EQ(lstrlenA(s.c_str()), static_cast<int>(s.size()));
        char buffer[320];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(lstrcpyA(buffer, s.c_str()), buffer);
        EXPECT_EQ(std::string(buffer, s.size() + 1), std::string(s.c_str(), s.size() + 1));
        for (size_t i = s.size() + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
}

}  // namespace
}  // namespace velmoth_test
