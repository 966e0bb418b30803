// The host's strings, copied into the call's own storage before any lock is
// taken: a host pointer that faults part-way then faults with no lock held,
// no block locked and no file open. Only the copies are used under the lock.
#pragma once

#include "format/arc_layout.h"
#include "platform/win32.h"

namespace velmoth {

// An archive path of fewer than MAX_PATH bytes; a longer one is marked so
// and never reaches the file system.
struct PathCopy {
    char text[MAX_PATH];
    bool fits;
};

inline void CopyHostPath(LPCSTR path, PathCopy* out) {
    DWORD n = 0;
    while (n < MAX_PATH && path[n] != 0) {
        out->text[n] = path[n];
        ++n;
    }
    out->fits = n < MAX_PATH;
    out->text[out->fits ? n : 0] = 0;
}

// An entry name as the 16 bytes a record's name can hold, zero-padded. A
// name of 17 bytes or more can match no record; at most 17 bytes are read.
struct NameCopy {
    unsigned char bytes[ArcDirEntry::kNameSize];
    bool fits;
};

inline void CopyHostName(LPCSTR name, NameCopy* out) {
    DWORD n = 0;
    while (n < ArcDirEntry::kNameSize && name[n] != 0) {
        out->bytes[n] = static_cast<unsigned char>(name[n]);
        ++n;
    }
    out->fits = n < ArcDirEntry::kNameSize || name[n] == 0;
    for (DWORD k = n; k < ArcDirEntry::kNameSize; ++k) out->bytes[k] = 0;
}

}  // namespace velmoth
