// The one letter-case rule of entry names: the 26 ASCII letters fold to
// capitals and every other value stands for itself, bytes 0x80 to 0xFF (a
// code page's letters, the second bytes of double-byte characters)
// included. No locale or code page takes part. Pure: no platform include.
#pragma once

#include <stdint.h>

namespace velmoth {

// `c`, a byte or a code point, with 'a' to 'z' as 'A' to 'Z'.
constexpr uint32_t FoldAsciiCase(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 0x20 : c; }

static_assert(FoldAsciiCase('q') == 'Q' && FoldAsciiCase('Q') == 'Q' && FoldAsciiCase('{') == '{' &&
                  FoldAsciiCase('`') == '`' && FoldAsciiCase(0xE1) == 0xE1,
              "only the 26 ASCII letters fold");

}  // namespace velmoth
