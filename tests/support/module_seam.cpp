/*
 * Makes the module's allocations of a chosen size fail and runs a test's hook before the module
 * opens a file. On Windows the module's import entries lead to local functions that consult shared
 * atomics; elsewhere the same classes set switches in the platform layer. Destructors turn the
 * setting off and do not bring back an earlier one, so objects of the same class should not
 * overlap.
 */
#include "support/module_seam.h"

#include "support/module_fixture.h"

#ifdef _WIN32

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace velmoth_test {
namespace {

// Zero means that nothing is refused.
std::atomic<uint64_t> g_refused_size{0};
std::atomic<DWORD> g_refused{0};
std::atomic<OpenHookFunction> g_open_hook{nullptr};
std::atomic<void*> g_open_context{nullptr};

// The functions the imports led to before; the replacements forward to them.
decltype(&GlobalAlloc) g_real_alloc = nullptr;
decltype(&CreateFileA) g_real_open = nullptr;

HGLOBAL WINAPI SeamGlobalAlloc(UINT flags, SIZE_T bytes) {
    const uint64_t refused = g_refused_size.load();
    // Only an exact match is refused: with 492 set, a request for 491 or 493 bytes still goes
    // through.
    if (refused != 0 && bytes == refused) {
        ++g_refused;
        return nullptr;
    }
    return g_real_alloc(flags, bytes);
}

// Only the module's import is redirected, so a test's own CreateFileA calls do not run the hook.
HANDLE WINAPI SeamCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE template_file) {
    // Runs before the real open, so the hook can still replace or delete the file.
    if (OpenHookFunction hook = g_open_hook.load()) hook(path, g_open_context.load());
    return g_real_open(path, access, share, security, disposition, flags, template_file);
}

// Points the module's import of `name` from KERNEL32 at `ours`; returns
// what it pointed at.
void* Redirect(HMODULE module, const char* name, void* ours) {
    // A module handle is the address the image is mapped at, and the offsets in its headers count
    // from there.
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
        // Compared without case, as the spelling of a DLL's name varies between import tables.
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") != 0) continue;
        // Two parallel tables: the first keeps the imported names, the second holds the addresses
        // the loader filled in. They advance together so that a name leads to its slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            DWORD old = 0;
            // The slot may lie in a read-only page, so it is made writable for the store and its
            // old protection is put back after.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            void* was = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<uintptr_t>(ours);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return was;
        }
    }
    // Throwing keeps a test from passing with a seam that was never in place.
    throw std::runtime_error(std::string("the module imports no ") + name);
}

// Once per process: the module's two imports go through ours, which pass
// every call on while no test asks otherwise.
void InstallSeam() {
    // Must happen once: a second redirect would return our own function as the real one, which
    // would then call itself without end.
    static const bool installed = [] {
        // The import table can be patched only after the module is loaded.
        TheModule();
        HMODULE module = GetModuleHandleA(ModulePath().c_str());
        if (module == nullptr) module = GetModuleHandleA("VELMOTH.SPI");
        if (module == nullptr) throw std::runtime_error("the module is not loaded");
        // The slot is switched before this pointer is set, so the module must not be running on
        // another thread meanwhile.
        g_real_alloc = reinterpret_cast<decltype(&GlobalAlloc)>(
            Redirect(module, "GlobalAlloc", reinterpret_cast<void*>(&SeamGlobalAlloc)));
        g_real_open = reinterpret_cast<decltype(&CreateFileA)>(
            Redirect(module, "CreateFileA", reinterpret_cast<void*>(&SeamCreateFileA)));
        return true;
    }();
    (void)installed;
}

}  // namespace

RefusedAllocation::RefusedAllocation(uint64_t bytes) {
    InstallSeam();
    // Cleared before the size is set, so the count covers this object's refusals only.
    g_refused = 0;
    g_refused_size = bytes;
}
RefusedAllocation::~RefusedAllocation() { g_refused_size = 0; }
DWORD RefusedAllocation::refused() const { return g_refused.load(); }

OpenHook::OpenHook(OpenHookFunction hook, void* context) {
    InstallSeam();
    // Set before the hook, so a call that sees the new hook also finds its context.
    g_open_context = context;
    g_open_hook = hook;
}
OpenHook::~OpenHook() { g_open_hook = nullptr; }

}  // namespace velmoth_test

#else

#include "platform/posix/platform_test.h"

namespace velmoth_test {

RefusedAllocation::RefusedAllocation(uint64_t bytes) {
    // A size beyond SIZE_T is passed as 0, the value the destructor uses; on a 32-bit target a
    // plain cast would turn 0x100000010 into 0x10 and name an unrelated size.
    VelmothRefuseAllocationsOf(bytes <= SIZE_MAX ? static_cast<SIZE_T>(bytes) : 0);
}
RefusedAllocation::~RefusedAllocation() { VelmothRefuseAllocationsOf(0); }
DWORD RefusedAllocation::refused() const { return VelmothRefusedAllocations(); }

OpenHook::OpenHook(OpenHookFunction hook, void* context) { VelmothSetOpenHook(hook, context); }
OpenHook::~OpenHook() { VelmothSetOpenHook(nullptr, nullptr); }

}  // namespace velmoth_test

#endif
