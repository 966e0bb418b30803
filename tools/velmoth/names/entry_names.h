// Entry names as file names. An archive is untrusted input: its names are
// never used as paths as they stand unless they are plain file names that
// mean the same thing on Linux and Windows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace velmoth_tool {

// Why `name` cannot be used as a file name as it stands, or null when it can.
const char* UnsafeNameReason(const std::string& name);

// A file name derived from `name` that UnsafeNameReason accepts: offending
// characters become '_', a device name gets a leading '_', an empty name
// becomes "unnamed".
std::string SafeName(const std::string& name);

// `name` with the 26 ASCII small letters made capital, the way the module
// compares names when letter case is ignored.
std::string FoldCase(const std::string& name);

bool EndsWithCaseBlind(const std::string& name, const std::string& suffix);

// `name` with the number `n` before its extension, so that the file keeps
// its type: README~2.txt, SELF~2.ARC, NAME~2 for a name without one (a dot
// that begins the name starts no extension: .profile~2).
std::string NumberedName(const std::string& name, unsigned n);

// Hands out file names that are distinct even where letter case is not
// told apart: the first use of NAME is NAME, later ones NAME~2, NAME~3, ...
// (numbered as NumberedName does), skipping any name already handed out,
// so a numbered name never takes another entry's literal one. Each folded
// name keeps the next number to try, so N equal names cost about what N
// distinct ones do.
class NameAllocator {
public:
    // `name` if it is free, else its first free numbered form.
    std::string Take(const std::string& name);
    // The first free numbered form of `name` (never `name` itself), taken:
    // for a name that turns out to be taken after all, by a file the file
    // system holds to be the same as one already written.
    std::string TakeNumbered(const std::string& name);
    // Whether `name` (or a name equal to it ignoring letter case) is taken.
    bool Taken(const std::string& name) const;
    // Room for `count` more names without growing the table.
    void Reserve(size_t count);

private:
    // The taken names, folded, one after another in `folded_`; an open
    // table of them by hash (slot 0 of the table's `start` means free), so
    // that a name costs no allocation of its own.
    struct Slot {
        size_t start = 0;  // 1 + its offset in folded_; 0: a free slot
        uint32_t hash = 0;
        uint32_t size = 0;
    };
    bool Insert(const std::string& name);                       // false when taken already
    size_t Find(const std::string& name, uint32_t hash) const;  // its slot, or the free one it would take
    void Grow(size_t slots);

    std::string folded_;
    std::vector<Slot> slots_;  // a power of two long, never more than half full
    size_t count_ = 0;
    std::unordered_map<std::string, unsigned> next_;  // folded name -> next number to try
};

// Shown in messages: control bytes and backslashes escaped as \xHH, the
// other control characters (IsControlCharacter) as \uHHHH.
std::string Printable(const std::string& name);

}  // namespace velmoth_tool
