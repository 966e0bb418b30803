#include "names/name_text.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace velmoth_tool {

const char kReplacementCharacter[] = "\xEF\xBF\xBD";

namespace {

// Length of the valid UTF-8 sequence at `p` (of `n` bytes), or 0; the code
// point goes to `cp`. Overlong forms, surrogates and values past U+10FFFF
// are invalid.
size_t Utf8Sequence(const unsigned char* p, size_t n, uint32_t* cp) {
    if (n == 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t value, min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, value = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, value = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, value = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return len;
}

void AddPiece(DecodedName* name, bool invalid, const std::string& bytes) {
    if (bytes.empty()) return;
    if (!name->pieces.empty() && name->pieces.back().invalid == invalid)
        name->pieces.back().bytes += bytes;
    else
        name->pieces.push_back({invalid, bytes});
}

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return out;
}

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names every build knows, with what iconv and Windows call them.
struct KnownCharset {
    const char* alias;
    const char* iconv_name;
    unsigned code_page;
};
const KnownCharset kKnownCharsets[] = {
    {"cp932", "CP932", 932},          {"utf-8", "UTF-8", 65001},     {"utf8", "UTF-8", 65001},
    {"latin1", "ISO-8859-1", 28591},  {"latin-1", "ISO-8859-1", 28591},
    {"iso-8859-1", "ISO-8859-1", 28591},
};

#ifdef _WIN32
// A code page number named by `lower` ("932", "cp932"), or 0.
unsigned CodePageNumber(const std::string& lower) {
    for (const KnownCharset& known : kKnownCharsets)
        if (lower == known.alias) return known.code_page;
    std::string digits = lower.compare(0, 2, "cp") == 0 ? lower.substr(2) : lower;
    if (!AllDigits(digits) || digits.size() > 5) return 0;
    return static_cast<unsigned>(std::stoul(digits));
}
#endif

}  // namespace

bool DecodedName::valid() const {
    for (const Piece& piece : pieces)
        if (piece.invalid) return false;
    return true;
}

std::string DecodedName::Text(const std::string& replacement) const {
    std::string out;
    for (const Piece& piece : pieces) {
        if (!piece.invalid) {
            out += piece.bytes;
            continue;
        }
        for (size_t i = 0; i < piece.bytes.size(); ++i) out += replacement;
    }
    return out;
}

std::string DecodedName::Shown() const {
    std::string out;
    char hex[8];
    for (const Piece& piece : pieces) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(piece.bytes.data());
        const size_t n = piece.bytes.size();
        for (size_t i = 0; i < n;) {
            uint32_t cp = 0;
            size_t len = piece.invalid ? 0 : Utf8Sequence(p + i, n - i, &cp);
            if (len == 0 || cp < 0x20 || cp == 0x7F || cp == '\\') {
                snprintf(hex, sizeof(hex), "\\x%02X", p[i]);
                out += hex;
                ++i;
            } else if (cp >= 0x80 && cp <= 0x9F) {
                snprintf(hex, sizeof(hex), "\\u%04X", static_cast<unsigned>(cp));
                out += hex;
                i += len;
            } else {
                out.append(piece.bytes, i, len);
                i += len;
            }
        }
    }
    return out;
}

DecodedName ReadUtf8(const std::string& text) {
    DecodedName name;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t len = Utf8Sequence(p + i, text.size() - i, &cp);
        AddPiece(&name, len == 0, text.substr(i, len == 0 ? 1 : len));
        i += len == 0 ? 1 : len;
    }
    return name;
}

std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp;
        size_t len = Utf8Sequence(p + i, text.size() - i, &cp);
        out.push_back(len == 0 ? 0xFFFD : cp);
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::string HexBytes(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool NameCharset::Adopt(const std::string& name, std::unique_ptr<Converter> converter, std::string* why) {
    converter_ = std::move(converter);
    name_ = name;
    // Names end at a zero byte and are judged by their ASCII characters.
    std::string encoded, ignored;
    if (!Encode("A.z~", &encoded, &ignored) || encoded != "A.z~") {
        converter_.reset();
        *why = "charset '" + name + "' does not keep ASCII as it is and cannot hold entry names";
        return false;
    }
    return true;
}

NameCharset::NameCharset() = default;
NameCharset::NameCharset(NameCharset&&) noexcept = default;
NameCharset& NameCharset::operator=(NameCharset&&) noexcept = default;

#ifdef _WIN32

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Utf8FromWide(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

struct NameCharset::Converter {
    UINT code_page = 0;
    size_t max_char = 1;  // longest character, in bytes
};

NameCharset::~NameCharset() = default;

bool NameCharset::Open(const std::string& name, std::string* why) {
    const unsigned code_page = CodePageNumber(Lower(name));
    CPINFO info;
    if (code_page == 0 || !IsValidCodePage(code_page) || !GetCPInfo(code_page, &info)) {
        *why = "unknown charset '" + name + "' (give a code page the system knows: cp932, utf-8, latin1, cpNNN)";
        return false;
    }
    // Invalid sequences must be told apart; some code pages cannot check.
    wchar_t probe[4];
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, "a", 1, probe, 4) != 1) {
        *why = "charset '" + name + "': the system cannot check names in this code page";
        return false;
    }
    auto converter = std::make_unique<Converter>();
    converter->code_page = code_page;
    converter->max_char = info.MaxCharSize < 1 ? 1 : info.MaxCharSize;
    return Adopt(name, std::move(converter), why);
}

DecodedName NameCharset::Decode(const std::string& bytes) const {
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

#else

struct NameCharset::Converter {
    iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
    iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);
    ~Converter() {
        if (to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8);
        if (from_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(from_utf8);
    }
};

NameCharset::~NameCharset() = default;

namespace {

// What iconv calls the charset the user named.
std::string IconvName(const std::string& name) {
    const std::string lower = Lower(name);
    for (const KnownCharset& known : kKnownCharsets)
        if (lower == known.alias) return known.iconv_name;
    if (AllDigits(lower)) return "CP" + lower;
    return name;
}

// Runs `cd` over `in`; stops at the first byte it refuses, with the
// converted text before it in `out`. Returns the bytes consumed.
size_t Convert(iconv_t cd, const std::string& in, std::string* out, bool* refused) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    std::string buffer(in.size() * 4 + 16, '\0');
    *refused = false;
    for (;;) {
        char* dst = &buffer[0];
        size_t dst_left = buffer.size();
        size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &dst_left);
        out->append(buffer.data(), buffer.size() - dst_left);
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        *refused = true;  // EILSEQ, or EINVAL for a sequence cut short
        break;
    }
    return in.size() - src_left;
}

}  // namespace

bool NameCharset::Open(const std::string& name, std::string* why) {
    const std::string iconv_name = IconvName(name);
    auto converter = std::make_unique<Converter>();
    converter->to_utf8 = iconv_open("UTF-8", iconv_name.c_str());
    converter->from_utf8 = iconv_open(iconv_name.c_str(), "UTF-8");
    if (converter->to_utf8 == reinterpret_cast<iconv_t>(-1) ||
        converter->from_utf8 == reinterpret_cast<iconv_t>(-1)) {
        *why = "unknown charset '" + name + "' (give a name iconv knows: cp932, utf-8, latin1, ...; iconv -l lists them)";
        return false;
    }
    return Adopt(name, std::move(converter), why);
}

DecodedName NameCharset::Decode(const std::string& bytes) const {
    DecodedName name;
    size_t at = 0;
    while (at < bytes.size()) {
        std::string text;
        bool refused;
        at += Convert(converter_->to_utf8, bytes.substr(at), &text, &refused);
        // Decoders may hand back what is not UTF-8 for odd input; keep the
        // promise that text pieces are.
        for (const DecodedName::Piece& piece : ReadUtf8(text).pieces)
            AddPiece(&name, false, piece.invalid ? std::string(kReplacementCharacter) : piece.bytes);
        if (!refused) break;
        AddPiece(&name, true, bytes.substr(at, 1));
        ++at;
    }
    return name;
}

bool NameCharset::Encode(const std::string& text, std::string* bytes, std::string* why) const {
    if (!ReadUtf8(text).valid()) {
        *why = "is not valid UTF-8";
        return false;
    }
    std::string out;
    bool refused;
    Convert(converter_->from_utf8, text, &out, &refused);
    // Transliterating charsets ("//TRANSLIT") would write another name.
    if (refused || Decode(out).Text(kReplacementCharacter) != text) {
        *why = "cannot be written in " + name_;
        return false;
    }
    *bytes = out;
    return true;
}

#endif

}  // namespace velmoth_tool
