// A host that catches access violations, as many Windows hosts do: when a
// string it passes faults part-way, the faulting thread is ended by the
// host's handler and nothing of the module's clean-up runs. The module must
// not have read it under its lock, so another thread's call still answers.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// A readable page followed by one that cannot be touched: a string placed
// at the end of the first, without its terminator, faults when read past.
class TextBeforeAHole {
public:
    TextBeforeAHole() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        base_ =
            static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ != nullptr) VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
    }
    ~TextBeforeAHole() {
        if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
    }
    bool ok() const { return base_ != nullptr; }
    const char* Place(const std::string& text) {
        char* at = base_ + page_ - text.size();
        memcpy(at, text.data(), text.size());
        return at;
    }

private:
    DWORD page_ = 0;
    char* base_ = nullptr;
};

DWORD g_faulting_thread = 0;
volatile LONG g_faults = 0;

// The host's handler: a fault on the thread that calls with the bad string
// ends that thread on the spot.
LONG CALLBACK EndTheFaultingThread(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
        GetCurrentThreadId() != g_faulting_thread)
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_faults);
    ExitThread(1);
}

struct Call {
    const char* path;
    const char* name;
    int which;  // 0 GetFileInfo, 1 GetFile, 2 GetArchiveInfo
    uint32_t position;
};

DWORD WINAPI RunCall(void* arg) {
    const Call* c = static_cast<const Call*>(arg);
    g_faulting_thread = GetCurrentThreadId();
    EntryInfo info;
    HGLOBAL h = nullptr;
    if (c->which == 0) TheModule().GetFileInfo(c->path, 0, c->name, 0, &info);
    if (c->which == 1) TheModule().GetFile(c->path, static_cast<LONG>(c->position), &h, 0x100, nullptr, 0);
    if (c->which == 2) TheModule().GetArchiveInfo(c->path, 0, 0, &h);
    return 0;
}

struct Answer {
    std::string path;
    int result = 99;
};

DWORD WINAPI LookUpFromAnotherThread(void* arg) {
    Answer* a = static_cast<Answer*>(arg);
    a->result = LookUp(a->path, "tiny");
    return 0;
}

TEST(BadHostPointer, FaultReadingAHostStringLeavesTheLockFree) {
    ExpectedArchive mixed =
        MakeExpectedArchive("host-memory", {{"notes.txt", Text("ordinary bytes")}, {"tiny", Bytes{1, 2, 3}}});
    TextBeforeAHole hole;
    ASSERT_TRUE(hole.ok());
    void* handler = AddVectoredExceptionHandler(1, EndTheFaultingThread);
    ASSERT_NE(handler, nullptr);

    const struct {
        const char* what;
        bool bad_name;
        int which;
    } cases[] = {
        {"GetFileInfo's name", true, 0},
        {"GetFileInfo's path", false, 0},
        {"GetFile's path", false, 1},
        {"GetArchiveInfo's path", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ListArchive(mixed.path).result, 0);
        Call call{c.bad_name ? mixed.path.c_str() : hole.Place(mixed.path),
                  c.bad_name ? hole.Place("tin") : "tiny", c.which, mixed.entries[1].position};
        const LONG faults = g_faults;
        HANDLE t = CreateThread(nullptr, 0, RunCall, &call, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
        CloseHandle(t);
        EXPECT_EQ(g_faults, faults + 1) << "the module read past the string without faulting";

        Answer answer{mixed.path};
        HANDLE other = CreateThread(nullptr, 0, LookUpFromAnotherThread, &answer, 0, nullptr);
        ASSERT_NE(other, nullptr);
        const DWORD waited = WaitForSingleObject(other, 30000);
        if (waited != WAIT_OBJECT_0) TerminateThread(other, 1);
        CloseHandle(other);
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "another thread's call waits for the ended thread's lock";
        EXPECT_EQ(answer.result, 0);
    }
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace
}  // namespace velmoth_test
