// What the tool says of a file the module takes for no archive, when the
// file starts as one: an archive cut short is damaged, not of another
// format, and its header tells what it should hold.
#pragma once

#include <stdint.h>

#include <string>

namespace velmoth_tool {

// Why a file that starts with the format's signature is no archive the
// module takes, from its first `got` bytes (at most a header's) and its
// size; an empty string where it does not start with the signature.
std::string DamagedArchiveText(const unsigned char* head, size_t got, uint64_t file_size);

// The same of the file `path`, read here (its header alone); an empty
// string where it cannot be read or does not start as an archive.
std::string DamagedArchiveReason(const std::string& path);

}  // namespace velmoth_tool
