// The names' charsets natively: iconv.
#include <errno.h>
#include <iconv.h>

#include <string>

#include "names/charset_backend.h"
#include "names/name_text.h"

namespace velmoth_tool {

using charset::AddPiece;

struct NameCharset::Converter {
    iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
    iconv_t from_utf8 = reinterpret_cast<iconv_t>(-1);
    ~Converter() {
        if (to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8);
        if (from_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(from_utf8);
    }
};

void NameCharset::ConverterDeleter::operator()(Converter* converter) const { delete converter; }

namespace {

// What iconv calls the charset the user named.
std::string IconvName(const std::string& name) {
    if (const charset::KnownCharset* known = charset::FindKnownCharset(name)) return known->iconv_name;
    if (charset::AllDigits(name)) return "CP" + name;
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
    ConverterPtr converter(new Converter);
    converter->to_utf8 = iconv_open("UTF-8", iconv_name.c_str());
    converter->from_utf8 = iconv_open(iconv_name.c_str(), "UTF-8");
    if (converter->to_utf8 == reinterpret_cast<iconv_t>(-1) ||
        converter->from_utf8 == reinterpret_cast<iconv_t>(-1)) {
        *why = "unknown charset '" + name +
               "' (give a name iconv knows: cp932, utf-8, latin1, ...; iconv -l lists them)";
        return false;
    }
    return Adopt(name, std::move(converter), why);
}

DecodedName NameCharset::DecodeInCharset(const std::string& bytes) const {
    if (utf8_) return ReadUtf8(bytes);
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

}  // namespace velmoth_tool
