#include "serve/web_text.h"

#include <stdio.h>

#include "names/name_text.h"

namespace velmoth_tool {

std::string JsonText(const std::string& text) { return JsonString(text, /*for_html=*/true); }

std::string AttachmentDisposition(const std::string& name) {
    const std::string valid = ReadUtf8(name).Text(kReplacementCharacter);
    std::string ascii, encoded;
    for (size_t i = 0; i < valid.size();) {
        uint32_t c = 0;
        const size_t len = Utf8CharAt(valid, i, &c);
        ascii += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%') ? static_cast<char>(c) : '_';
        i += len;
    }
    static const char kAttrChars[] = "!#$&+-.^_`|~";
    for (unsigned char c : valid) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::string(kAttrChars).find(static_cast<char>(c)) != std::string::npos);
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string TargetPath(const std::string& target) { return target.substr(0, target.find('?')); }

std::string QueryValue(const std::string& target, const std::string& key) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::string();
    const std::string query = target.substr(q + 1);
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
        at = end + 1;
    }
    return std::string();
}

}  // namespace velmoth_tool
