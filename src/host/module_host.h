// Loads a plug-in module by path and finds its five exports by name, the way
// a host program does. The one loader of the tool, the tests, the fuzzer's
// helpers and the benchmarks; the types are the module's own ABI header's.
#pragma once

#include <string>

#include "abi/abi.h"

namespace velmoth_host {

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

    velmoth::GetPluginInfoFn GetPluginInfo = nullptr;
    velmoth::IsSupportedFn IsSupported = nullptr;
    velmoth::GetArchiveInfoFn GetArchiveInfo = nullptr;
    velmoth::GetFileInfoFn GetFileInfo = nullptr;
    velmoth::GetFileFn GetFile = nullptr;

private:
    void* handle_ = nullptr;
};

// The path of the running executable's folder, with a trailing separator.
std::string ExecutableDirectory();

// The module's file name as it is built for this platform.
const char* DefaultModuleName();

// The module built beside the running executable.
std::string DefaultModulePath();

}  // namespace velmoth_host
