// Entry names that come from the user, as UTF-8 text: NAMEs chosen on the
// command line, which are literal names or patterns with '*' (any run of
// characters) and '?' (one character) matched against decoded names
// character by character, and the names pack gives files. Pure.
#pragma once

#include <string>

#include "names/name_text.h"

namespace velmoth_tool {

// The bytes pack stores as the entry name of a file called `name`: a plain
// file name, encoded in `charset`, within the 15 bytes a record holds.
// False with `why` (which names the charset and suggests --charset).
bool EntryNameBytes(const NameCharset& charset, const std::string& name, std::string* bytes,
                    std::string* why);

// NAMEs chosen on the command line: '*' stands for any run of characters
// and '?' for one; "\\*", "\\?" and "\\\\" for a literal '*', '?' and '\\'. Any
// other backslash is itself, so "\\x81" as list shows an invalid byte is
// four characters to match.
bool IsNamePattern(const std::string& name);
// `name` with its escapes resolved: the entry name a NAME without
// wildcards stands for.
std::string LiteralName(const std::string& name);

// Whether UTF-8 `name` matches UTF-8 `pattern` (a NAME, escapes and all);
// unless `exact`, the 26 ASCII letters match either case (as the module's
// own lookup folds them).
bool NameMatches(const std::string& pattern, const std::string& name, bool exact);

}  // namespace velmoth_tool
