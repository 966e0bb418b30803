// The secret of a serve session, from the system's random source.
#pragma once

#include <string>

namespace velmoth_tool {

// 128 random bits as 32 lower-case hex digits; false with `why` when the
// system's source cannot be read (never a weaker fallback).
bool MakeRandomToken(std::string* token, std::string* why);

// Whether `a` equals `b`, in a time that does not depend on where they
// first differ.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace velmoth_tool
