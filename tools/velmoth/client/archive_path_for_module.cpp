#include "client/archive_path_for_module.h"

#ifdef _WIN32
#include <windows.h>

#include <map>

#include "names/wide_text.h"
#endif

namespace velmoth_tool {

#ifdef _WIN32

namespace {

// A std::map does not move its elements when others are added, so pointers given out earlier stay
// valid.
std::map<std::string, std::string>& Prepared() {
    static std::map<std::string, std::string> paths;
    return paths;
}

// `wide` in the ANSI code page, when every character has its own form there.
bool AnsiForm(const std::wstring& wide, std::string* ansi) {
    // Handled apart because WideCharToMultiByte fails on a length of 0.
    if (wide.empty()) return ansi->clear(), true;
    BOOL used_default = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                nullptr, 0, nullptr, &used_default);
    if (n <= 0 || used_default) return false;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), &out[0], n,
                        nullptr, &used_default);
    if (used_default) return false;
    *ansi = out;
    return true;
}

}  // namespace

FileError PrepareModulePath(const std::string& path) {
    if (Prepared().count(path) != 0) return FileError();
    const std::wstring wide = WideFromUtf8(path);
    std::string ansi;
    if (!AnsiForm(wide, &ansi)) {
        std::wstring short_path(MAX_PATH + 1, L'\0');
        DWORD n = GetShortPathNameW(wide.c_str(), &short_path[0], static_cast<DWORD>(short_path.size()));
        if (n > short_path.size()) {
            short_path.resize(n);
            n = GetShortPathNameW(wide.c_str(), &short_path[0], n);
        }
        short_path.resize(n < short_path.size() ? n : 0);
        if (n == 0 || !AnsiForm(short_path, &ansi))
            return FileError::Of(EILSEQ, "the path cannot be written in the system's ANSI code page (" +
                                             std::to_string(GetACP()) +
                                             "), the only form the module takes, and has no short name that "
                                             "can; rename or copy the archive");
    }
    Prepared()[path] = ansi;
    return FileError();
}

const char* ForModule(const std::string& path) {
    if (PrepareModulePath(path)) return path.c_str();  // the module will not find it
    return Prepared()[path].c_str();
}

#else

FileError PrepareModulePath(const std::string&) { return FileError(); }

const char* ForModule(const std::string& path) { return path.c_str(); }

#endif

}  // namespace velmoth_tool
