// The module's entry routine and its information strings.

#include "abi/abi.h"
#include "archive/archive.h"
#include "format/byte_order.h"

namespace {

// Constant-initialised: nothing in this module runs a constructor.
const char* const kInfoStrings[4] = {
    "00AM",
    "MORNDALE ARC Archive Extractor Copyright (C) 2026 the Velmoth developers",
    "*.arc",
    "MORNDALE ARC Archive",
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        velmoth::SetUpDirectoryCache();
    } else if (reason == DLL_PROCESS_DETACH) {
        velmoth::ReleaseDirectoryCache();
    }
    return TRUE;
}

VELMOTH_EXPORT int WINAPI GetPluginInfo(int info_index, LPSTR buffer, int buffer_length) {
    const DWORD index = static_cast<DWORD>(info_index);
    const DWORD capacity = static_cast<DWORD>(buffer_length);
    // A buffer of no bytes has no room even for the terminator.
    if (index > 3 || capacity == 0) return 0;
    const char* text = kInfoStrings[index];
    const DWORD length = static_cast<DWORD>(lstrlenA(text));
    const DWORD n = capacity < length + 1 ? capacity : length + 1;
    velmoth::CopyBytes(buffer, text, n);
    buffer[n - 1] = 0;
    return static_cast<int>(n - 1);
}

#ifndef _WIN32
// A shared library on Linux has no entry routine of its own: run ours at
// load and unload, as the Windows loader does for the DLL.
__attribute__((constructor)) static void VelmothAttach() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) static void VelmothDetach() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
#endif
