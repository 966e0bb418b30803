// Replacing an archive on Windows: see archive_replace.h. No lock is
// taken (the module opens the archive with read sharing alone, and a lock
// of ours would stop its reads): a run that renames over an archive that
// another run still has open is refused by Windows, and a run that finds
// the archive changed since its listing does not write.
#include <windows.h>

#include "names/wide_text.h"
#include "output/archive_replace.h"
#include "output/file_io_os.h"
#include "output/partial_file.h"

namespace velmoth_tool {

namespace {

std::string WindowsErrorText(DWORD error) { return FileError::Of(os::ErrnoFromWindows(error)).Text(); }

// The path Windows gives for an open file, without its \\?\ prefix.
bool FinalPathOf(HANDLE h, std::string* path) {
    std::wstring wide(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, &wide[0], static_cast<DWORD>(wide.size()), FILE_NAME_NORMALIZED);
    if (n >= wide.size()) {
        wide.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, &wide[0], static_cast<DWORD>(wide.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= wide.size()) return false;
    wide.resize(n);
    if (wide.rfind(L"\\\\?\\UNC\\", 0) == 0)
        wide = L"\\" + wide.substr(7);
    else if (wide.rfind(L"\\\\?\\", 0) == 0)
        wide = wide.substr(4);
    *path = Utf8FromWide(wide);
    return true;
}

}  // namespace

struct ArchiveReplacement::State : ReplacementFacts {
    std::string user_path;
    bool exists = false;
    DWORD attributes = 0;
    PartialFile file;
};

ArchiveReplacement::ArchiveReplacement() : state_(new State), facts_(state_.get()) {}
ArchiveReplacement::~ArchiveReplacement() = default;

bool ArchiveReplacement::Begin(const std::string& path, bool must_exist, bool break_links,
                               ReplaceProblem* problem) {
    State& s = *state_;
    s.user_path = s.target = path;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!must_exist && (error == ERROR_FILE_NOT_FOUND)) return true;
        return problem->Set(ReplaceProblem::kFile, path, WindowsErrorText(error));
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    std::string final_path;
    // Through a link the file it leads to is replaced, the link kept.
    if (known && FinalPathOf(h, &final_path)) s.target = final_path;
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!known) return problem->Set(ReplaceProblem::kFile, path, WindowsErrorText(error));
    if (!disk || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return problem->Set(ReplaceProblem::kFile, path, kNotRegularText);
    s.exists = true;
    s.attributes = info.dwFileAttributes;
    s.taken.known = true;
    s.taken.volume = info.dwVolumeSerialNumber;
    s.taken.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    if (info.nNumberOfLinks > 1 && !break_links)
        return problem->Set(ReplaceProblem::kLinked, path,
                            "has " + std::to_string(info.nNumberOfLinks) +
                                " hard links: the new archive would have this name alone, the other names "
                                "keeping the old one (--break-links writes it so)");
    return true;
}

bool ArchiveReplacement::Create(ReplaceProblem* problem) {
    State& s = *state_;
    if (!s.file.Create(s.target))
        return problem->Set(ReplaceProblem::kFile, s.user_path, s.file.error().Text());
    return true;
}

bool ArchiveReplacement::Write(const void* data, size_t n) {
    State& s = *state_;
    if (s.file.Write(data, n)) return true;
    s.write_error = s.file.error().Text();
    return false;
}

bool ArchiveReplacement::Commit(const FileState& read, ReplaceProblem* problem) {
    State& s = *state_;
    if (!s.file.Sync()) return problem->Set(ReplaceProblem::kFile, s.user_path, s.file.error().Text());
    // What was read must still be the archive that is replaced: one
    // rewritten meanwhile would lose what was written to it.
    if (s.exists && !StateOf(s.target).Same(read)) {
        s.file.Discard();
        return problem->Set(ReplaceProblem::kFile, s.user_path, kReplacedMeanwhileText);
    }
    // A read-only archive stays read-only: Windows renames over no
    // read-only file, so the attribute moves to the new file.
    const std::wstring wide = WideFromUtf8(s.target);
    const bool read_only = s.exists && (s.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !SetFileAttributesW(wide.c_str(), s.attributes & ~FILE_ATTRIBUTE_READONLY)) {
        const DWORD error = GetLastError();
        s.file.Discard();
        return problem->Set(ReplaceProblem::kFile, s.user_path, WindowsErrorText(error));
    }
    if (!s.file.Commit(/*replace=*/s.exists)) {
        if (read_only) SetFileAttributesW(wide.c_str(), s.attributes);
        return problem->Set(ReplaceProblem::kFile, s.user_path, s.file.error().Text());
    }
    if (read_only) {
        const DWORD now = GetFileAttributesW(wide.c_str());
        if (now == INVALID_FILE_ATTRIBUTES ||
            !SetFileAttributesW(wide.c_str(), now | FILE_ATTRIBUTE_READONLY))
            s.notes.push_back("the new archive could not be made read-only as the old one was: " +
                              WindowsErrorText(GetLastError()));
    }
    return true;
}

}  // namespace velmoth_tool
