#include "client/archive_watch.h"

#ifdef _WIN32
#include <windows.h>

#include "names/wide_text.h"
#else
#include <sys/stat.h>
#endif

namespace velmoth_tool {

const char kArchiveChangedText[] =
    "the archive changed while it was read (replaced or rewritten); what was read from it so far stays, "
    "nothing more is read";

#ifdef _WIN32
FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(WideFromUtf8(path).c_str(), 0, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return stamp;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        stamp.known = true;
        stamp.volume = info.dwVolumeSerialNumber;
        stamp.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
        stamp.mtime_ns = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                              info.ftLastWriteTime.dwLowDateTime);
    }
    CloseHandle(h);
    return stamp;
}
#else
FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return stamp;
    stamp.known = true;
    stamp.volume = static_cast<uint64_t>(st.st_dev);
    stamp.index = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}
#endif

void ArchiveWatch::Begin(const std::string& path) {
    path_ = path;
    stamp_ = StampOf(path);
    changed_.store(false);
}

bool ArchiveWatch::Unchanged(bool* first_to_notice) {
    if (first_to_notice != nullptr) *first_to_notice = false;
    if (changed_.load()) return false;
    if (StampOf(path_) == stamp_) return true;
    const bool before = changed_.exchange(true);
    if (first_to_notice != nullptr) *first_to_notice = !before;
    return false;
}

}  // namespace velmoth_tool
