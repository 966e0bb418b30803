#include "names/entry_names.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "format/ascii_case.h"
#include "names/name_text.h"

namespace velmoth_tool {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Characters Windows refuses in a file name, besides the separators.
bool IsWindowsForbidden(char c) {
    return c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*';
}

// The length of the control character of more than one byte (C1, the
// bidirectional controls, the separators; see IsControlCharacter) that
// begins at `at` in UTF-8 `name`, or 0.
size_t ControlCharacterAt(const std::string& name, size_t at) {
    uint32_t c = 0;
    const size_t len = Utf8CharAt(name, at, &c);
    return len > 1 && IsControlCharacter(c) ? len : 0;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Device names count on the part before the first dot, with trailing
// spaces ignored, whatever the letter case ("nul.txt", "Com1 .log").
bool IsDeviceName(const std::string& name) {
    size_t stem_size = std::min(name.size(), name.find('.'));
    while (stem_size > 0 && name[stem_size - 1] == ' ') --stem_size;
    if (stem_size < 3 || stem_size > 7) return false;  // CON to CONOUT$
    std::string stem = FoldCase(name.substr(0, stem_size));
    static const char* const kFixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* fixed : kFixed)
        if (stem == fixed) return true;
    if (stem.size() >= 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
        // Digits, and the superscript 1, 2, 3 (names are UTF-8 here).
        const std::string d = stem.substr(3);
        return (d.size() == 1 && d[0] >= '0' && d[0] <= '9') || d == "\xC2\xB9" || d == "\xC2\xB2" ||
               d == "\xC2\xB3";
    }
    return false;
}

}  // namespace

const char* UnsafeNameReason(const std::string& name) {
    if (name.empty()) return "is empty";
    if (name[0] == '/' || name[0] == '\\') return "is absolute";
    if (name.size() >= 2 && IsLetter(name[0]) && name[1] == ':') return "has a drive letter";
    if (name.find("..") != std::string::npos) return "contains '..'";
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '/') return "contains a slash";
        if (c == '\\') return "contains a backslash";
        if (c == ':') return "contains a colon";
        if (IsControl(static_cast<unsigned char>(c)) || ControlCharacterAt(name, i) > 0)
            return "contains a control character";
        if (IsWindowsForbidden(c)) return "contains a character Windows forbids in file names";
    }
    if (name.back() == '.') return "ends in a dot";
    if (name.back() == ' ') return "ends in a space";
    if (IsDeviceName(name)) return "is a reserved device name";
    return nullptr;
}

std::string SafeName(const std::string& name) {
    if (name.empty()) return "unnamed";
    std::string safe;
    for (size_t i = 0; i < name.size(); ++i) {
        // A control character of several bytes becomes one '_'.
        if (const size_t len = ControlCharacterAt(name, i)) {
            safe += '_';
            i += len - 1;
            continue;
        }
        char c = name[i];
        bool in_dot_run =
            c == '.' && ((i > 0 && name[i - 1] == '.') || (i + 1 < name.size() && name[i + 1] == '.'));
        if (c == '/' || c == '\\' || c == ':' || IsControl(static_cast<unsigned char>(c)) ||
            IsWindowsForbidden(c) || in_dot_run)
            c = '_';
        safe += c;
    }
    for (size_t i = safe.size(); i > 0 && (safe[i - 1] == '.' || safe[i - 1] == ' '); --i) safe[i - 1] = '_';
    if (IsDeviceName(safe)) safe.insert(0, "_");
    return safe;
}

std::string FoldCase(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(velmoth::FoldAsciiCase(static_cast<unsigned char>(c)));
    return folded;
}

bool EndsWithCaseBlind(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() &&
           FoldCase(name.substr(name.size() - suffix.size())) == FoldCase(suffix);
}

std::string NumberedName(const std::string& name, unsigned n) {
    const size_t dot = name.rfind('.');
    const size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, cut) + "~" + std::to_string(n) + name.substr(cut);
}

namespace {

// A start for the names' hashes that differs from run to run, so that an
// archive cannot be made of names that all land in one place of the table.
uint64_t HashSeed() {
    static const uint64_t seed = [] {
        uint64_t s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        s ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&s));
        return s * 0x9e3779b97f4a7c15u;
    }();
    return seed;
}

// FNV-1a of `name` with ASCII letter case folded, from the seed, mixed at
// the end so that every bit of it counts in the low 32.
uint32_t FoldedHash(const std::string& name) {
    uint64_t h = 0xcbf29ce484222325u ^ HashSeed();
    for (unsigned char c : name) h = (h ^ velmoth::FoldAsciiCase(c)) * 0x100000001b3u;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

}  // namespace

size_t NameAllocator::Find(const std::string& name, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.start == 0) return at;
        if (slot.hash != hash || slot.size != name.size()) continue;
        const char* folded = folded_.data() + slot.start - 1;
        size_t i = 0;
        while (i < name.size() &&
               folded[i] == static_cast<char>(velmoth::FoldAsciiCase(static_cast<unsigned char>(name[i]))))
            ++i;
        if (i == name.size()) return at;
    }
}

void NameAllocator::Grow(size_t slots) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(slots);
    const size_t mask = slots - 1;
    for (const Slot& slot : old) {
        if (slot.start == 0) continue;
        size_t at = static_cast<size_t>(slot.hash) & mask;
        while (slots_[at].start != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void NameAllocator::Reserve(size_t count) {
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while (slots / 2 < count_ + count) slots *= 2;
    if (slots != slots_.size()) Grow(slots);
}

bool NameAllocator::Insert(const std::string& name) {
    Reserve(1);
    const uint32_t hash = FoldedHash(name);
    Slot& slot = slots_[Find(name, hash)];
    if (slot.start != 0) return false;
    slot.hash = hash;
    slot.start = folded_.size() + 1;
    slot.size = static_cast<uint32_t>(name.size());
    for (unsigned char c : name) folded_ += static_cast<char>(velmoth::FoldAsciiCase(c));
    ++count_;
    return true;
}

std::string NameAllocator::Take(const std::string& name) {
    if (Insert(name)) return name;
    return TakeNumbered(name);
}

std::string NameAllocator::TakeNumbered(const std::string& name) {
    // Numbers already tried for this name stay taken (nothing is ever
    // given back), so the search resumes where it stopped. A numbered name
    // comes from one name and one number only, so each taken name is
    // stepped over at most once in a whole run.
    unsigned& next = next_.emplace(FoldCase(name), 2).first->second;
    for (;; ++next) {
        std::string candidate = NumberedName(name, next);
        if (Insert(candidate)) {
            ++next;
            return candidate;
        }
    }
}

bool NameAllocator::Taken(const std::string& name) const {
    return !slots_.empty() && slots_[Find(name, FoldedHash(name))].start != 0;
}

std::string Printable(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(name[i]);
        char hex[16];
        if (const size_t len = ControlCharacterAt(name, i)) {
            uint32_t c = 0;
            Utf8CharAt(name, i, &c);
            snprintf(hex, sizeof(hex), "\\u%04X", static_cast<unsigned>(c));
            out += hex;
            i += len - 1;
        } else if (IsControl(u) || u == '\\') {
            snprintf(hex, sizeof(hex), "\\x%02X", u);
            out += hex;
        } else {
            out += name[i];
        }
    }
    return out;
}

}  // namespace velmoth_tool
