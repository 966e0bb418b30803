// info: the module's information strings and, for a DLL, its version.
#include <stdio.h>

#include <vector>

#include "commands/command_line.h"
#include "commands/commands.h"
#include "output/std_streams.h"
#ifdef _WIN32
#include <winver.h>
#endif

namespace velmoth_tool {

namespace {

// Prints what the module says about itself, then the version stored in its file. AddInfo registers
// the subcommand, and its callback hands RunInfo the module and its path. ModuleVersion works from
// the path alone and returns an empty string when it finds no version, so RunInfo leaves that line
// out and still succeeds.
std::string ModuleVersion(const std::string& path) {
#ifdef _WIN32
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return std::string();
    std::vector<char> data(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return std::string();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // On success `fixed` points into `data`, so it is valid only while that buffer lives.
    if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
        return std::string();
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
#else
    (void)path;  // a shared library carries no version resource
    return std::string();
#endif
}

}  // namespace

ExitCode RunInfo(velmoth_host::Module& module, const std::string& module_path) {
    static const char* const kLabels[] = {"kind", "description", "pattern", "file type"};
    Print("module: %s\n", module_path.c_str());
    // `index` selects both the module's string and its label, so the bound must match kLabels.
    for (int index = 0; index < 4; ++index) {
        // Zeroed on each pass, so a call that writes nothing prints an empty value.
        char buffer[1024] = {};
        module.GetPluginInfo(index, buffer, sizeof(buffer));
        Print("%s: %s\n", kLabels[index], buffer);
    }
    std::string version = ModuleVersion(module_path);
    if (!version.empty()) Print("version: %s\n", version.c_str());
    return kExitOk;
}

Command AddInfo(CLI::App& app) {
    Command command;
    command.line = app.add_subcommand("info", "show the module's information strings");
    command.run = [](const CommandContext& context) { return RunInfo(*context.module, context.module_path); };
    return command;
}

}  // namespace velmoth_tool
