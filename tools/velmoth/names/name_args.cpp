/*
 * Turns names typed by the user into bytes to store in an archive and into patterns tested against
 * decoded names. EntryNameBytes checks the text first, then encodes it, then measures the bytes,
 * and stops at the first failure. NamePattern parses once, in its constructor, into code points
 * with markers for the wildcards and into a literal without escapes; Matches reads only the parsed
 * form.
 */
#include "names/name_args.h"

#include <stdint.h>

#include <vector>

#include "format/arc_layout.h"
#include "format/ascii_case.h"
#include "names/entry_names.h"

namespace velmoth_tool {

namespace {

uint32_t Fold(uint32_t c, bool exact) { return exact ? c : velmoth::FoldAsciiCase(c); }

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
    // The limit counts encoded bytes, not characters: eight two-byte characters make 16 and do not
    // fit in 15.
    if (bytes->size() > velmoth::ArcDirEntry::kLongestName) {
        *why = shown + "is longer than " + std::to_string(velmoth::ArcDirEntry::kLongestName) + " bytes in " +
               charset.name() + " (" + std::to_string(bytes->size()) +
               "; shorten it, or choose another --charset)";
        return false;
    }
    return true;
}

namespace {

// A NAME's characters, wildcards apart from the characters they stand for.
constexpr uint32_t kAnyRun = 0xFFFFFFFFu;
// Both markers lie above U+10FFFF, the highest value CodePoints returns, so no typed character is
// mistaken for a wildcard.
constexpr uint32_t kAnyOne = 0xFFFFFFFEu;

}  // namespace

NamePattern::NamePattern(const std::string& name) {
    const std::vector<uint32_t> typed = CodePoints(name);
    for (size_t i = 0; i < typed.size(); ++i) {
        const uint32_t c = typed[i];
        if (c == '\\' && i + 1 < typed.size() &&
            (typed[i + 1] == '*' || typed[i + 1] == '?' || typed[i + 1] == '\\')) {
            parsed_.push_back(typed[++i]);
        } else {
            parsed_.push_back(c == '*' ? kAnyRun : c == '?' ? kAnyOne : c);
            is_pattern_ = is_pattern_ || c == '*' || c == '?';
        }
    }
    // Resolves the same escapes on the raw bytes, so that an invalid byte reaches literal_
    // unchanged, where parsed_ holds U+FFFD for it.
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size() &&
            (name[i + 1] == '*' || name[i + 1] == '?' || name[i + 1] == '\\'))
            ++i;
        literal_ += name[i];
    }
}

bool NamePattern::Matches(const std::string& name, bool exact) const {
    const std::vector<uint32_t>& p = parsed_;
    const std::vector<uint32_t> n = CodePoints(name);
    // Greedy matching with one backtrack point, the last '*': linear in
    // practice and never exponential.
    size_t pi = 0, ni = 0, star = p.size(), resume = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == kAnyRun) {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == kAnyOne || Fold(p[pi], exact) == Fold(n[ni], exact))) {
            ++pi;
            ++ni;
        } else if (star != p.size()) {
            // The last '*' takes one more character and the rest is tried again: "*ab" on "aab"
            // fails at the second 'a', moves resume to 1 and then matches.
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == kAnyRun) ++pi;
    return pi == p.size();
}

}  // namespace velmoth_tool
