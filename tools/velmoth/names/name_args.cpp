#include "names/name_args.h"

#include <stdint.h>

#include <vector>

#include "names/entry_names.h"
#include "commands/pack_files.h"

namespace velmoth_tool {

namespace {

uint32_t Fold(uint32_t c, bool exact) { return !exact && c >= 'a' && c <= 'z' ? c - 0x20 : c; }

}  // namespace

bool EntryNameBytes(const NameCharset& charset, const std::string& name, std::string* bytes,
                    std::string* why) {
    const std::string shown = "entry name '" + ReadUtf8(name).Shown() + "' ";
    if (const char* reason = UnsafeNameReason(name)) {
        *why = shown + reason;
        return false;
    }
    std::string problem;
    if (!charset.Encode(name, bytes, &problem)) {
        *why = shown + problem + " (choose another with --charset, e.g. utf-8)";
        return false;
    }
    if (bytes->size() > kMaxEntryNameLength) {
        *why = shown + "is longer than " + std::to_string(kMaxEntryNameLength) + " bytes in " + charset.name() +
               " (" + std::to_string(bytes->size()) + "; shorten it, or choose another --charset)";
        return false;
    }
    return true;
}

bool IsNamePattern(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

bool NameMatches(const std::string& pattern, const std::string& name, bool exact) {
    const std::vector<uint32_t> p = CodePoints(pattern);
    const std::vector<uint32_t> n = CodePoints(name);
    // Greedy matching with one backtrack point, the last '*': linear in
    // practice and never exponential.
    size_t pi = 0, ni = 0, star = p.size(), resume = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == '?' || Fold(p[pi], exact) == Fold(n[ni], exact))) {
            ++pi;
            ++ni;
        } else if (star != p.size()) {
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace velmoth_tool
