/*
 * Loads a plug-in library through the platform's own loader and fills a Module's function pointers
 * from its exports. The pointers may be called only while the library stays loaded, so a caller
 * must be done with them before the next Load or Unload.
 */
#include "host/module_host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace velmoth_host {

namespace {

void* OpenLibrary(const std::string& path, std::string* error) {
#ifdef _WIN32
    HMODULE h = LoadLibraryA(path.c_str());
    if (h == nullptr && error != nullptr)
        *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(h);
#else
    // RTLD_NOW makes a module with unresolved functions fail here instead of at its first call;
    // RTLD_LOCAL keeps its symbols out of later libraries' lookups.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr && error != nullptr) *error = dlerror();
    return h;
#endif
}

void* FindExport(void* library, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

void CloseLibrary(void* library) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

// Fn is deduced from the member passed in, so the cast follows the ABI header's type; a missing
// export leaves the member untouched.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out, std::string* error) {
    void* p = FindExport(library, name);
    if (p == nullptr) {
        if (error != nullptr) *error = std::string("the module does not export ") + name;
        return false;
    }
    *out = reinterpret_cast<Fn>(p);
    return true;
}

}  // namespace

bool Module::Load(const std::string& path, std::string* error) {
    // The earlier module goes first, so it is gone even when the new one fails to load.
    Unload();
    void* library = OpenLibrary(path, error);
    if (library == nullptr) return false;
    if (!Resolve(library, "GetPluginInfo", &GetPluginInfo, error) ||
        !Resolve(library, "IsSupported", &IsSupported, error) ||
        !Resolve(library, "GetArchiveInfo", &GetArchiveInfo, error) ||
        !Resolve(library, "GetFileInfo", &GetFileInfo, error) ||
        !Resolve(library, "GetFile", &GetFile, error)) {
        CloseLibrary(library);
        return false;
    }
    // Set only once all five exports are found, so loaded() vouches for every pointer.
    handle_ = library;
    return true;
}

void Module::Unload() {
    if (handle_ != nullptr) CloseLibrary(handle_);
    handle_ = nullptr;
    GetPluginInfo = nullptr;
    IsSupported = nullptr;
    GetArchiveInfo = nullptr;
    GetFileInfo = nullptr;
    GetFile = nullptr;
}

std::string ExecutableDirectory() {
#ifdef _WIN32
    char buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    std::string path(buffer, n);
    size_t cut = path.find_last_of("\\/");
#else
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length; a failure, -1,
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    size_t cut = path.find_last_of('/');
#endif
    // The separator is kept: "/opt/app/tool" gives "/opt/app/". Without one the folder is empty,
    // and DefaultModulePath is the bare file name.
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

const char* DefaultModuleName() {
#ifdef _WIN32
    return "VELMOTH.SPI";
#else
    return "libvelmoth.so";
#endif
}

std::string DefaultModulePath() { return ExecutableDirectory() + DefaultModuleName(); }

}  // namespace velmoth_host
