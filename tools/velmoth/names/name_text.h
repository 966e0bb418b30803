// Entry names as text. An archive stores names as bytes in the code page of
// the program that wrote it; this layer reads them as Unicode (UTF-8 inside
// the tool) and writes Unicode names back as bytes, through iconv natively
// and through the system's code page conversions on Windows. Invalid byte
// sequences are kept apart, never dropped, so every caller decides how to
// show them. No I/O and no global state: callable from tests and fuzzers.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace velmoth_tool {

// A name read in a charset: runs of decoded text and of bytes that are not
// valid in it, in order.
struct DecodedName {
    struct Piece {
        bool invalid = false;
        std::string bytes;  // UTF-8 text, or the raw invalid bytes
    };
    std::vector<Piece> pieces;

    bool valid() const;
    // The text with each invalid byte given as `replacement`.
    std::string Text(const std::string& replacement) const;
    // For terminals and messages: invalid bytes, control characters and
    // backslashes as \xHH (C1 controls as \u00HH), so that nothing raw or
    // ambiguous reaches the screen.
    std::string Shown() const;
};

// U+FFFD, the replacement character, in UTF-8.
extern const char kReplacementCharacter[];

class NameCharset {
public:
    NameCharset();
    ~NameCharset();
    NameCharset(NameCharset&&) noexcept;
    NameCharset& operator=(NameCharset&&) noexcept;

    // Opens the charset called `name` (cp932, utf-8, latin1, cpNNN, NNN, or
    // natively any name iconv knows); false with `why` when it is unknown
    // or cannot serve for names (one that does not keep ASCII as it is).
    bool Open(const std::string& name, std::string* why);
    const std::string& name() const { return name_; }

    DecodedName Decode(const std::string& bytes) const;
    // Whether `bytes` read in this charset are the same bytes as UTF-8,
    // valid: each one an ASCII character the charset reads as itself
    // (the most names are, and need no conversion).
    bool ReadsAsItself(const std::string& bytes) const {
        for (unsigned char c : bytes)
            if (c >= 0x80 || (same_[c >> 6] >> (c & 63) & 1) == 0) return false;
        return true;
    }
    // `text` (UTF-8) as bytes of the charset; false with `why` when the text
    // is not UTF-8 or holds a character the charset cannot represent.
    bool Encode(const std::string& text, std::string* bytes, std::string* why) const;

    // The conversion state, defined by the back end of each OS
    // (charset_iconv.cpp, charset_windows.cpp), which also frees it.
    struct Converter;
    struct ConverterDeleter {
        void operator()(Converter* converter) const;
    };
    using ConverterPtr = std::unique_ptr<Converter, ConverterDeleter>;

private:
    // Takes `converter` for `name`; false when the charset cannot hold names.
    bool Adopt(const std::string& name, ConverterPtr converter, std::string* why);

    // The conversion itself, by the back end of each OS.
    DecodedName DecodeInCharset(const std::string& bytes) const;

    std::string name_;
    ConverterPtr converter_;
    // Bit c: byte c (below 0x80) alone reads as the character c; tried on
    // each byte when the charset is opened.
    uint64_t same_[2] = {0, 0};
    // UTF-8 is read by ReadUtf8 on every target: the system's decoders
    // differ on overlong forms and values past U+10FFFF.
    bool utf8_ = false;
};

// The name shown in listings and messages.
std::string ShownName(const NameCharset& charset, const std::string& bytes);

// Whether a terminal or a text layout acts on the character `c` instead of
// showing it: the C0 and C1 controls, DEL, the line and paragraph
// separators, and the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which
// can make "evil\u202Etxt.exe" look like "evilexe.txt".
bool IsControlCharacter(uint32_t c);

// The length of the valid UTF-8 character at `at` in `text`, its code
// point in `*c`; 0 where the bytes there are not one.
size_t Utf8CharAt(const std::string& text, size_t at, uint32_t* c);

// Splits UTF-8 text into valid characters and invalid bytes; the same
// shape as a decoded name, for text that should already be UTF-8 (command
// lines, file names on Linux).
DecodedName ReadUtf8(const std::string& text);

// The code points of valid UTF-8 `text` (invalid bytes become U+FFFD).
std::vector<uint32_t> CodePoints(const std::string& text);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string HexBytes(const std::string& bytes);

// `text` as a JSON string, quotes included: UTF-8 as it is (anything else
// as U+FFFD, so that the output is always valid UTF-8), with quotes,
// backslashes and control characters (IsControlCharacter: C1 and the
// bidirectional ones too) escaped, so that the raw text is safe on a
// terminal as well. `for_html` escapes '<', '>', '&' and the line
// separators too, so that the string is inert even where a browser takes
// the document for HTML.
std::string JsonString(const std::string& text, bool for_html = false);

}  // namespace velmoth_tool
