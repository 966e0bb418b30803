// Names as text, the same on every OS; the conversions themselves are in
// the charset back ends (charset_iconv.cpp, charset_windows.cpp).
#include "names/name_text.h"

#include <stdio.h>

#include <algorithm>

#include "names/charset_backend.h"
#include "names/entry_names.h"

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
    // `min` is the smallest value that needs this length, which exposes overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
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
    // A sequence cut off by the end of the text is invalid; this also keeps the loop from reading
    // past `n`.
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return len;
}

}  // namespace

bool IsControlCharacter(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

size_t Utf8CharAt(const std::string& text, size_t at, uint32_t* c) {
    if (at >= text.size()) return 0;
    return Utf8Sequence(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, c);
}

namespace charset {

// Joins a piece to the one before it when both are of the same kind, so callers may add one
// character at a time and neighbouring pieces still differ in `invalid`. No empty piece is stored.
void AddPiece(DecodedName* name, bool invalid, const std::string& bytes) {
    if (bytes.empty()) return;
    if (!name->pieces.empty() && name->pieces.back().invalid == invalid)
        name->pieces.back().bytes += bytes;
    else
        name->pieces.push_back({invalid, bytes});
}

bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds both sides, so "Latin1" finds "latin1". The result points into a static table and stays
// valid; null means the name is not in it.
const KnownCharset* FindKnownCharset(const std::string& name) {
    static const KnownCharset kKnownCharsets[] = {
        {"cp932", "CP932", 932},          {"utf-8", "UTF-8", 65001},
        {"utf8", "UTF-8", 65001},         {"latin1", "ISO-8859-1", 28591},
        {"latin-1", "ISO-8859-1", 28591}, {"iso-8859-1", "ISO-8859-1", 28591},
    };
    const std::string folded = FoldCase(name);
    for (const KnownCharset& known : kKnownCharsets)
        if (folded == FoldCase(known.alias)) return &known;
    return nullptr;
}

}  // namespace charset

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
        // One replacement for each byte, not for each run: three invalid bytes in a row give "___"
        // when the replacement is "_".
        for (size_t i = 0; i < piece.bytes.size(); ++i) out += replacement;
    }
    return out;
}

std::string DecodedName::Shown() const {
    std::string out;
    char hex[16];
    for (const Piece& piece : pieces) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(piece.bytes.data());
        const size_t n = piece.bytes.size();
        for (size_t i = 0; i < n;) {
            uint32_t cp = 0;
            size_t len = piece.invalid ? 0 : Utf8Sequence(p + i, n - i, &cp);
            // Bytes of an invalid piece come here one at a time because their `len` is set to 0. A
            // real backslash becomes \x5C, so it cannot be confused with the start of an escape.
            if (len == 0 || cp < 0x20 || cp == 0x7F || cp == '\\') {
                snprintf(hex, sizeof(hex), "\\x%02X", p[i]);
                out += hex;
                ++i;
            } else if (IsControlCharacter(cp)) {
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
        // A failed sequence uses up one byte and reading resumes at the next: E3 81 41 gives one
        // invalid piece of two bytes, then the text "A".
        charset::AddPiece(&name, len == 0, text.substr(i, len == 0 ? 1 : len));
        i += len == 0 ? 1 : len;
    }
    return name;
}

// Each invalid byte counts as one character, so a '?' in a NamePattern can stand for it.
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
    // The unsigned type keeps the index within the table: byte E3 gives 14 and 3, "e3", where a
    // negative char would index before it.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Sets the members first, because the probes below call Encode and DecodeInCharset on this same
// object. When it returns false, no converter is left in it.
bool NameCharset::Adopt(const std::string& name, ConverterPtr converter, std::string* why) {
    converter_ = std::move(converter);
    name_ = name;
    const std::string folded = FoldCase(name);
    const charset::KnownCharset* known = charset::FindKnownCharset(name);
    // UTF-8 is recognised by its aliases and also by its code page number, bare or after "cp" in
    // either letter case.
    utf8_ = (known != nullptr && known->code_page == 65001) || folded == "65001" || folded == "CP65001";
    // Names end at a zero byte and are judged by their ASCII characters.
    std::string encoded, ignored;
    // A charset of two-byte units such as UTF-16 yields other bytes here and is refused.
    if (!Encode("A.z~", &encoded, &ignored) || encoded != "A.z~") {
        converter_.reset();
        *why = "charset '" + name + "' does not keep ASCII as it is and cannot hold entry names";
        return false;
    }
    // A byte counts as read as itself when it is so alone: a byte that
    // shifts a stateful charset (ESC, SO, the '+' of UTF-7) reads as
    // nothing alone, and a name of the others reads as it is.
    same_[0] = same_[1] = 0;
    // Starts at 1, so the bit of the zero byte stays clear and a name holding one takes the full
    // conversion. For 'A', 65, the bit is number 1 of same_[1].
    for (unsigned c = 1; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        // Calls the conversion directly, since Decode first consults the table that is being
        // filled here.
        const DecodedName decoded = DecodeInCharset(one);
        if (decoded.valid() && decoded.Text("") == one) same_[c >> 6] |= uint64_t{1} << (c & 63);
    }
    return true;
}

DecodedName NameCharset::Decode(const std::string& bytes) const {
    // The shortcut gives what the conversion would for plain ASCII names. An empty name takes it
    // too and comes back with no pieces, which counts as valid.
    if (!ReadsAsItself(bytes)) return DecodeInCharset(bytes);
    DecodedName name;
    charset::AddPiece(&name, false, bytes);
    return name;
}

std::string ShownName(const NameCharset& charset, const std::string& bytes) {
    // What Shown() would escape in such a name: the C0 controls, DEL and
    // the backslash.
    const bool plain = charset.ReadsAsItself(bytes) && std::all_of(bytes.begin(), bytes.end(), [](char c) {
                           // ReadsAsItself has already ruled out bytes from 0x80 up, so the
                           // comparison holds whether char is signed or not.
                           return c >= 0x20 && c != 0x7F && c != '\\';
                       });
    return plain ? bytes : charset.Decode(bytes).Shown();
}

// Defaulted here while Converter is still incomplete; that works because the deleter's body
// belongs to the back end. A moved-from charset has no converter left and must be opened or
// assigned again before it converts.
NameCharset::NameCharset() = default;
NameCharset::~NameCharset() = default;
NameCharset::NameCharset(NameCharset&&) noexcept = default;
NameCharset& NameCharset::operator=(NameCharset&&) noexcept = default;

std::string JsonString(const std::string& text, bool for_html) {
    // Replacing invalid bytes first means Utf8CharAt finds a character at each step; a length of 0
    // would keep the loop below from advancing.
    const std::string valid = ReadUtf8(text).Text(kReplacementCharacter);
    std::string out = "\"";
    for (size_t i = 0; i < valid.size();) {
        uint32_t c = 0;
        const size_t len = Utf8CharAt(valid, i, &c);
        const bool html = for_html && (c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (html || IsControlCharacter(c)) {
            char escaped[16];
            snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out.append(valid, i, len);
        }
        i += len;
    }
    return out + "\"";
}

}  // namespace velmoth_tool
