// What the portable part of the names' charsets (name_text.cpp) shares with
// the back end of each OS: charset_iconv.cpp natively, charset_windows.cpp
// on Windows.
#pragma once

#include <string>

#include "names/name_text.h"

namespace velmoth_tool::charset {

// A charset every build knows, with what iconv and Windows call it.
struct KnownCharset {
    const char* alias;
    const char* iconv_name;
    unsigned code_page;
};
// The known charset called `name`, ignoring ASCII letter case, or null.
const KnownCharset* FindKnownCharset(const std::string& name);

bool AllDigits(const std::string& text);

// Appends `bytes` to `name`, joined to the last piece when it is of the same kind.
void AddPiece(DecodedName* name, bool invalid, const std::string& bytes);

}  // namespace velmoth_tool::charset
