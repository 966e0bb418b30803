// Loads a plug-in module by path and finds its five exports by name, the way
// a host program does. Shared by the tests, the velmoth tool and benchmarks.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/win32.h"
#include "plugin/plugin.h"

namespace velmoth_host {

#ifdef _WIN32
#define VELMOTH_HOST_CALL __stdcall
#else
#define VELMOTH_HOST_CALL
#endif

using GetPluginInfoFn = int(VELMOTH_HOST_CALL*)(int info_index, char* buffer, int buffer_length);
using IsSupportedFn = int(VELMOTH_HOST_CALL*)(const char* archive_path, DWORD second);
using GetArchiveInfoFn = int(VELMOTH_HOST_CALL*)(const char* archive_path, LONG second, UINT flags,
                                                 HGLOBAL* handle_out);
using GetFileInfoFn = int(VELMOTH_HOST_CALL*)(const char* archive_path, LONG second,
                                              const char* entry_name, UINT flags, void* info_out);
using GetFileFn = int(VELMOTH_HOST_CALL*)(const char* archive_path, LONG position,
                                          HGLOBAL* handle_out, UINT flags, void* progress_callback,
                                          LONG user_data);

// The record and flag bits as the module lays them out; a host reads the
// record directly, so it shares the one declaration, whose size and field
// offsets are pinned at compile time.
using HostEntryInfo = velmoth::EntryInfo;

constexpr UINT kFlagRefuse = velmoth::kFlagRefuse;
constexpr UINT kFlagIgnoreCase = velmoth::kFlagIgnoreCase;
constexpr UINT kFlagToMemory = velmoth::kFlagToMemory;

class Module {
public:
    Module() = default;
    ~Module() { Unload(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads the module at `path`; false with `error` set when it cannot be
    // loaded or lacks one of the five exports.
    bool Load(const std::string& path, std::string* error);
    void Unload();
    bool loaded() const { return handle_ != nullptr; }

    GetPluginInfoFn GetPluginInfo = nullptr;
    IsSupportedFn IsSupported = nullptr;
    GetArchiveInfoFn GetArchiveInfo = nullptr;
    GetFileInfoFn GetFileInfo = nullptr;
    GetFileFn GetFile = nullptr;

private:
    void* handle_ = nullptr;
};

// The path of the running executable's folder, with a trailing separator.
std::string ExecutableDirectory();

// The module's file name as it is built for this platform.
const char* DefaultModuleName();

}  // namespace velmoth_host
