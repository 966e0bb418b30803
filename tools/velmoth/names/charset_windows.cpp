// The names' charsets on Windows: the system's code page conversions.
#include <windows.h>

#include <string>

#include "names/charset_backend.h"
#include "names/entry_names.h"
#include "names/name_text.h"
#include "names/wide_text.h"

namespace velmoth_tool {

using charset::AddPiece;

namespace {

// A code page number named by `name` ("932", "cp932", "CP932"), or 0.
unsigned CodePageNumber(const std::string& name) {
    if (const charset::KnownCharset* known = charset::FindKnownCharset(name)) return known->code_page;
    const std::string folded = FoldCase(name);
    std::string digits = folded.compare(0, 2, "CP") == 0 ? folded.substr(2) : folded;
    if (!charset::AllDigits(digits) || digits.size() > 5) return 0;
    return static_cast<unsigned>(std::stoul(digits));
}

}  // namespace

struct NameCharset::Converter {
    UINT code_page = 0;
    size_t max_char = 1;  // longest character, in bytes
};

namespace {

// Double-byte code pages leave some single bytes without a character
// (0x80 in cp932); Windows hands such a byte back as the C1 control of the
// same value, where iconv calls it invalid. Taken as invalid here too, so
// that one entry gets one name on every target.
bool PassedThrough(const NameCharset::Converter& converter, char byte, wchar_t decoded) {
    const unsigned char b = static_cast<unsigned char>(byte);
    return converter.max_char > 1 && b >= 0x80 && b <= 0x9F && decoded == static_cast<wchar_t>(b);
}

}  // namespace

void NameCharset::ConverterDeleter::operator()(Converter* converter) const { delete converter; }

bool NameCharset::Open(const std::string& name, std::string* why) {
    const unsigned code_page = CodePageNumber(name);
    CPINFO info;
    if (code_page == 0 || !IsValidCodePage(code_page) || !GetCPInfo(code_page, &info)) {
        *why =
            "unknown charset '" + name + "' (give a code page the system knows: cp932, utf-8, latin1, cpNNN)";
        return false;
    }
    // Invalid sequences must be told apart; some code pages cannot check.
    wchar_t probe[4];
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, "a", 1, probe, 4) != 1) {
        *why = "charset '" + name + "': the system cannot check names in this code page";
        return false;
    }
    ConverterPtr converter(new Converter);
    converter->code_page = code_page;
    converter->max_char = info.MaxCharSize < 1 ? 1 : info.MaxCharSize;
    return Adopt(name, std::move(converter), why);
}

DecodedName NameCharset::DecodeInCharset(const std::string& bytes) const {
    if (utf8_) return ReadUtf8(bytes);
    DecodedName name;
    const UINT cp = converter_->code_page;
    wchar_t wide[8];
    for (size_t i = 0; i < bytes.size();) {
        // The shortest run of bytes here that is one whole valid character.
        size_t len = 0;
        int n = 0;
        for (size_t try_len = 1; try_len <= converter_->max_char && i + try_len <= bytes.size(); ++try_len) {
            n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data() + i, static_cast<int>(try_len),
                                    wide, 8);
            if (n > 0 && try_len == 1 && PassedThrough(*converter_, bytes[i], wide[0])) break;  // invalid
            if (n > 0) {
                len = try_len;
                break;
            }
        }
        if (len == 0) {
            AddPiece(&name, true, bytes.substr(i, 1));
            ++i;
        } else {
            AddPiece(&name, false, Utf8FromWide(std::wstring(wide, static_cast<size_t>(n))));
            i += len;
        }
    }
    return name;
}

bool NameCharset::Encode(const std::string& text, std::string* bytes, std::string* why) const {
    if (!ReadUtf8(text).valid()) {
        *why = "is not valid UTF-8";
        return false;
    }
    bytes->clear();
    const std::wstring wide = WideFromUtf8(text);
    if (wide.empty()) return true;
    const UINT cp = converter_->code_page;
    // UTF-8 and a few others take no flags and report no default character.
    const bool plain = cp == CP_UTF8 || cp == 54936 || cp == 42 || (cp >= 50220 && cp <= 50229) ||
                       (cp >= 57002 && cp <= 57011) || cp == 65000;
    BOOL used_default = FALSE;
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    int n = WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                plain ? nullptr : &used_default);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr,
                            plain ? nullptr : &used_default);
    // A character without a form of its own would come back as another.
    if (n <= 0 || used_default || Decode(out).Text(kReplacementCharacter) != text) {
        *why = "cannot be written in " + name_;
        return false;
    }
    *bytes = out;
    return true;
}

}  // namespace velmoth_tool
