#include "commands/file_args.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "commands/command_line.h"

#include "output/file_io.h"
#include "output/std_streams.h"

namespace velmoth_tool {

namespace {

std::vector<std::string> NamesOfList(const std::string& text, bool null) {
    std::vector<std::string> names;
    size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const char end = null ? '\0' : '\n';
    while (at < text.size()) {
        size_t cut = text.find(end, at);
        if (cut == std::string::npos) cut = text.size();
        std::string name = text.substr(at, cut - at);
        if (!null && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
        at = cut + 1;
    }
    return names;
}

std::string Counted(size_t n, const char* one, const char* many) {
    return "skipped " + std::to_string(n) + " " + (n == 1 ? one : many);
}

// Adds the files of `folder` to `files` in the order of their entry names,
// and tells what it skips.
ExitCode AddFolder(Reporter& reporter, const std::string& folder, const NameCharset& charset,
                   const std::string& archive, std::vector<std::string>* files) {
    std::vector<FolderName> names;
    if (const FileError error = ListFolder(folder, &names))
        return reporter.Fail(kExitFile, folder, "cannot be read: " + error.Text());
    size_t folders = 0, partial = 0, special = 0, dangling = 0;
    const FileIdentity archive_identity = IdentityOf(archive);
    // Sorted by the name's bytes in the charset; names it cannot hold
    // (which are refused later, as a FILE of that name would be) after.
    std::vector<std::pair<std::pair<bool, std::string>, std::string>> keyed;
    for (FolderName& found : names) {
        if (found.name.find(kPartialMark) != std::string::npos) {
            ++partial;
            continue;
        }
        switch (found.kind) {
            case FolderName::kFile:
                break;
            case FolderName::kFolder:
                ++folders;
                continue;
            case FolderName::kSpecial:
                ++special;
                continue;
            case FolderName::kNothing:
                ++dangling;
                continue;
        }
        // The archive itself, packed into itself, would hold its old self:
        // under its own name, another hard link's, or a link's target's.
        // Its name, or natively its index, tells which file may be it (the
        // index alone would miss it where a folder's listing gives other
        // indexes than stat, as an overlay file system may).
        const bool may_be_archive =
            found.name == BaseName(archive) || (found.index != 0 && found.index == archive_identity.index);
        if (archive_identity.known && may_be_archive &&
            IdentityOf(JoinPath(folder, found.name)).Same(archive_identity)) {
            reporter.Report(JoinPath(folder, found.name), "skipped: it is the archive being written");
            continue;
        }
        std::string bytes, why;
        const bool encoded = charset.Encode(found.name, &bytes, &why);
        keyed.emplace_back(std::make_pair(!encoded, encoded ? std::move(bytes) : found.name),
                           std::move(found.name));
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [key, name] : keyed) files->push_back(JoinPath(folder, name));
    if (folders > 0) reporter.Report(folder, Counted(folders, "subfolder", "subfolders") + " (not recursed)");
    if (partial > 0)
        reporter.Report(folder, Counted(partial, "temporary file", "temporary files") +
                                    " of the tool's runs (*.velmoth-partial-*: left by an interrupted run, "
                                    "or being written by another)");
    if (special > 0)
        reporter.Report(folder, Counted(special, "special file", "special files") +
                                    " (FIFOs, devices or sockets: name one as a FILE to read it once as a "
                                    "stream)");
    if (dangling > 0)
        reporter.Report(folder, Counted(dangling, "link that leads", "links that lead") + " to no file");
    return kExitOk;
}

// Adds `name` to `files`, or, when it is a folder, the files in it.
ExitCode AddName(Reporter& reporter, const std::string& name, const NameCharset& charset,
                 const std::string& archive, std::vector<std::string>* files,
                 std::vector<std::string>* empty) {
    // Windows finds no folder by a name that ends in a separator.
    std::string folder = name;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') && BaseName(folder).empty())
        folder.pop_back();
    if (!StatPath(folder).is_directory) {
        files->push_back(name);
        return kExitOk;
    }
    const size_t before = files->size();
    const ExitCode status = AddFolder(reporter, folder, charset, archive, files);
    if (status == kExitOk && files->size() == before)
        empty->push_back("the folder " + name + " holds no file");
    return status;
}

}  // namespace

void AddFileArgs(CLI::App* command, FileArgs* args, const std::string& what) {
    command->add_option("FILE", args->files, what + ";\na folder stands for the files in it (not recursing)");
    AddRepeatedOption(command, "--files-from", args->lists,
                      "read more FILEs from the list FILE ('-': standard input), one a line, in UTF-8;\n"
                      "repeatable",
                      "FILE");
    command->add_flag("--null", args->null, "the --files-from lists end each name in NUL, not in a line end");
}

ExitCode ExpandFileArgs(Reporter& reporter, const FileArgs& args, const NameCharset& charset,
                        const std::string& archive, std::vector<std::string>* files, std::string* nothing) {
    files->clear();
    nothing->clear();
    if (args.null && args.lists.empty())
        return reporter.Fail(kExitUsage, "--null", "is said of the lists of --files-from, and none is given");
    if (std::count(args.lists.begin(), args.lists.end(), std::string("-")) > 1)
        return reporter.Fail(kExitUsage, "--files-from -", "standard input can be read once only");
    std::vector<std::string> empty;  // what was given that held no file
    for (const std::string& file : args.files)
        if (ExitCode status = AddName(reporter, file, charset, archive, files, &empty); status != kExitOk)
            return status;
    for (const std::string& list : args.lists) {
        std::string text;
        if (list == "-") {
            SetStdinBinary();
            if (const FileError error = ReadWhole(stdin, &text))
                return reporter.Fail(kExitFile, list, "cannot read standard input: " + error.Text());
        } else {
            InputFile in;
            if (!in.Open(list)) return reporter.Fail(kExitFile, list, in.error().Text());
            if (const FileError error = ReadWhole(in.stream(), &text))
                return reporter.Fail(kExitFile, list, error.Text());
        }
        // No file name holds one: the list's names end in them.
        if (!args.null && text.find('\0') != std::string::npos)
            return reporter.Fail(kExitUsage, list,
                                 "holds NUL bytes: --null reads a list of names that end in NUL");
        const std::vector<std::string> names = NamesOfList(text, args.null);
        if (names.empty())
            empty.push_back("the list " + (list == "-" ? "on standard input" : list) + " names no file");
        for (const std::string& name : names)
            if (ExitCode status = AddName(reporter, name, charset, archive, files, &empty); status != kExitOk)
                return status;
    }
    if (files->empty())
        for (const std::string& why : empty) *nothing += (nothing->empty() ? "" : "; ") + why;
    return kExitOk;
}

}  // namespace velmoth_tool
