// Conversions between the tool's UTF-8 and Windows' wide strings, for the
// code that calls the system's wide functions (Windows only).
#pragma once

#include <string>

namespace velmoth_tool {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace velmoth_tool
