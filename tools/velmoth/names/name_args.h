// Entry names that come from the user, as UTF-8 text: NAMEs chosen on the
// command line, which are literal names or patterns with '*' (any run of
// characters) and '?' (one character) matched against decoded names
// character by character, and the names pack gives files. Pure.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "names/name_text.h"

namespace velmoth_tool {

// The bytes pack stores as the entry name of a file called `name`: a plain
// file name, encoded in `charset`, within the 15 bytes a record holds.
// False with `why` (which names the charset and suggests --charset).
bool EntryNameBytes(const NameCharset& charset, const std::string& name, std::string* bytes,
                    std::string* why);

// A NAME chosen on the command line, read once: '*' stands for any run of
// characters and '?' for one; "\\*", "\\?" and "\\\\" for a literal '*', '?'
// and '\\'. Any other backslash is itself, so "\\x81" as list shows an
// invalid byte is four characters to match.
class NamePattern {
public:
    explicit NamePattern(const std::string& name);
    // Whether it has a wildcard; without one it names one entry.
    bool is_pattern() const { return is_pattern_; }
    // The NAME with its escapes resolved: the entry name a NAME without
    // wildcards stands for.
    const std::string& literal() const { return literal_; }
    // Whether UTF-8 `name` matches; unless `exact`, the 26 ASCII letters
    // match either case (as the module's own lookup folds them).
    bool Matches(const std::string& name, bool exact) const;

private:
    std::vector<uint32_t> parsed_;  // characters, wildcards apart from them
    std::string literal_;
    bool is_pattern_ = false;
};

}  // namespace velmoth_tool
