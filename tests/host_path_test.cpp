// The host's archive path is read only to be copied, before the cache's
// lock is taken (and, for a listing, by the validation ahead of it); under
// the lock only the copy is used. The path lies on a page of its own, which
// becomes unreadable the moment the module opens a file by another pointer
// than the host's, that is by its copy: any later read of the host's string
// faults, is counted, and the page is made readable again so that the call
// goes on.
#include <string>

#include <gtest/gtest.h>

#include "support/module_fixture.h"
#include "support/module_seam.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmoth_test {
namespace {

using velmoth::kFlagToMemory;

char* g_page = nullptr;
size_t g_page_size = 0;
volatile long g_reads_after_copy = 0;

void MakePageReadable(bool readable) {
#ifdef _WIN32
    DWORD old = 0;
    VirtualProtect(g_page, g_page_size, readable ? PAGE_READWRITE : PAGE_NOACCESS, &old);
#else
    mprotect(g_page, g_page_size, readable ? PROT_READ | PROT_WRITE : PROT_NONE);
#endif
}

bool OnThePage(const void* at) {
    const char* p = static_cast<const char*>(at);
    return p >= g_page && p < g_page + g_page_size;
}

#ifdef _WIN32
LONG CALLBACK CountTheRead(EXCEPTION_POINTERS* e) {
    const EXCEPTION_RECORD* r = e->ExceptionRecord;
    if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2 ||
        !OnThePage(reinterpret_cast<const void*>(r->ExceptionInformation[1])))
        return EXCEPTION_CONTINUE_SEARCH;
    ++g_reads_after_copy;
    MakePageReadable(true);
    return EXCEPTION_CONTINUE_EXECUTION;
}
#else
struct sigaction g_previous;
void CountTheRead(int signal, siginfo_t* info, void* context) {
    if (!OnThePage(info->si_addr)) {
        // Not ours: the fault it is, as if this handler were not here.
        sigaction(SIGSEGV, &g_previous, nullptr);
        (void)signal;
        (void)context;
        return;
    }
    ++g_reads_after_copy;
    MakePageReadable(true);
}
#endif

// Catches faults on the page while alive.
class ReadCounter {
public:
    ReadCounter() {
#ifdef _WIN32
        handler_ = AddVectoredExceptionHandler(1, CountTheRead);
#else
        struct sigaction on_segv {};
        on_segv.sa_sigaction = CountTheRead;
        on_segv.sa_flags = SA_SIGINFO;
        sigemptyset(&on_segv.sa_mask);
        sigaction(SIGSEGV, &on_segv, &g_previous);
#endif
    }
    ~ReadCounter() {
#ifdef _WIN32
        RemoveVectoredExceptionHandler(handler_);
#else
        sigaction(SIGSEGV, &g_previous, nullptr);
#endif
    }

private:
#ifdef _WIN32
    void* handler_ = nullptr;
#endif
};

struct OpenWatch {
    const char* host_path;
    int copies_opened;
};

// Inside the module's CreateFileA: once it opens by its copy, the host's
// string must not be read again in this call.
void OnOpen(const char* path, void* context) {
    OpenWatch* watch = static_cast<OpenWatch*>(context);
    if (path == watch->host_path) return;
    ++watch->copies_opened;
    MakePageReadable(false);
}

TEST(HostPath, NotReadAgainOnceCopied) {
    const ExpectedArchive mixed =
        MakeExpectedArchive("host-path", {{"notes.txt", Text("ordinary bytes")}, {"tiny", Bytes{1, 2, 3}}});
    const ExpectedArchive other = MakeExpectedArchive("host-path-other", {{"other", Text("xyz")}});
#ifdef _WIN32
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    g_page_size = system.dwPageSize;
    g_page = static_cast<char*>(VirtualAlloc(nullptr, g_page_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
    g_page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, g_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_page = mapped != MAP_FAILED ? static_cast<char*>(mapped) : nullptr;
#endif
    ASSERT_NE(g_page, nullptr);
    ASSERT_LT(mixed.path.size(), g_page_size);
    mixed.path.copy(g_page, mixed.path.size());
    g_page[mixed.path.size()] = 0;
    const char* host_path = g_page;

    auto& m = TheModule();
    const char* const kWhat[] = {"GetFileInfo", "GetFile", "GetArchiveInfo"};
    for (bool cached : {false, true}) {
        for (int which = 0; which < 3; ++which) {
            SCOPED_TRACE(std::string(kWhat[which]) +
                         (cached ? ", archive cached" : ", other archive cached"));
            ASSERT_EQ(ListArchive((cached ? mixed : other).path).result, 0);
            OpenWatch watch{host_path, 0};
            g_reads_after_copy = 0;
            int result = 99;
            Bytes output;
            {
                ReadCounter counter;
                OpenHook hook(OnOpen, &watch);
                EntryInfo info;
                HGLOBAL handle = nullptr;
                if (which == 0) {
                    result = m.GetFileInfo(host_path, 0, "tiny", 0, &info);
                    if (result == 0) output = RecordBytes(info);
                } else if (which == 1) {
                    result = m.GetFile(host_path, static_cast<LONG>(mixed.entries[1].position), &handle,
                                       kFlagToMemory, nullptr, 0);
                } else {
                    result = m.GetArchiveInfo(host_path, 0, 0, &handle);
                }
                MakePageReadable(true);
                if (result == 0 && which != 0) output = TakeCopy(handle).bytes;
            }
            EXPECT_EQ(g_reads_after_copy, 0) << "the host's path was read after the module copied it";
            ASSERT_EQ(result, 0);
            const Bytes& want = which == 0   ? mixed.entries[1].record
                                : which == 1 ? mixed.entries[1].output
                                             : mixed.listing;
            EXPECT_EQ(output, want);
            // Every load opens by the copy, and so does every extraction.
            if (!cached || which == 1) {
                EXPECT_GT(watch.copies_opened, 0) << "no open by the copy to watch";
            }
        }
    }
#ifdef _WIN32
    VirtualFree(g_page, 0, MEM_RELEASE);
#else
    munmap(g_page, g_page_size);
#endif
    g_page = nullptr;
}

}  // namespace
}  // namespace velmoth_test
