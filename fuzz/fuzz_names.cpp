// libFuzzer target for the file names the tool gives entries: any bytes of
// a record's name field, read in any charset the tool offers, become one
// plain file name that means the same on Linux and Windows. The rules are
// written out here from the file systems' side, not taken from the code
// under test.
//
// Input: [0] the charset (an index into kCharsets), [1] bit 0: the record
// is an image entry; then the name bytes (at most the field's 199).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "abi/abi.h"
#include "names/entry_names.h"
#include "names/name_text.h"
#include "names/record_name.h"

namespace {

void Require(bool holds, const char* what, const std::string& name) {
    if (holds) return;
    fprintf(stderr, "invariant broken: %s: \"%s\"\n", what, velmoth_tool::Printable(name).c_str());
    abort();
}

// Charsets the tool is asked for in practice: the default, Unicode, the
// single-byte Western and Cyrillic pages and the double-byte East Asian ones.
const char* const kCharsets[] = {"cp932", "utf-8", "latin1", "cp1252", "cp437", "cp850",
                                 "cp936", "cp949", "cp950",  "cp1251", "cp866", "cp1253"};
constexpr size_t kCharsetCount = sizeof kCharsets / sizeof kCharsets[0];

// Opened once and used for every input, so that state a conversion leaves
// behind would show as an answer that differs from a fresh charset's.
const velmoth_tool::NameCharset* Shared(size_t i) {
    static std::unique_ptr<velmoth_tool::NameCharset> open[kCharsetCount];
    static bool tried[kCharsetCount];
    if (!tried[i]) {
        tried[i] = true;
        auto charset = std::make_unique<velmoth_tool::NameCharset>();
        std::string why;
        if (charset->Open(kCharsets[i], &why)) open[i] = std::move(charset);
        // The four the tool documents must be there everywhere.
        if (i < 4 && open[i] == nullptr) {
            fprintf(stderr, "charset %s does not open: %s\n", kCharsets[i], why.c_str());
            abort();
        }
    }
    return open[i].get();
}

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Windows opens a device for these whatever follows the first dot and
// whatever spaces end the part before it.
bool NamesDevice(const std::string& name) {
    std::string stem = Upper(name.substr(0, name.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == device) return true;
    if (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0) return false;
    const std::string d = stem.substr(3);
    return (d.size() == 1 && d[0] >= '0' && d[0] <= '9') || d == "\xC2\xB9" || d == "\xC2\xB2" ||
           d == "\xC2\xB3";
}

// A name a file can have, the same on both systems: checked for `name` as
// it came from a record read in a charset (so UTF-8), or as SafeName made
// it from raw bytes (`utf8` false).
void RequirePlainName(const std::string& name, bool utf8) {
    Require(!name.empty(), "name is empty", name);
    Require(!utf8 || ValidUtf8(name), "name is not UTF-8", name);
    for (unsigned char c : name) {
        Require(c != '/' && c != '\\', "name holds a separator", name);
        Require(c >= 0x20 && c != 0x7F, "name holds a control character", name);
        Require(strchr("<>:\"|?*", c) == nullptr, "name holds a character Windows forbids", name);
    }
    Require(name != "." && name != "..", "name is a dot component", name);
    Require(name.find("..") == std::string::npos, "name holds '..'", name);
    Require(name.back() != '.' && name.back() != ' ', "name ends in a dot or space", name);
    Require(!NamesDevice(name), "name is a device", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t which = size > 0 ? data[0] % kCharsetCount : 0;
    const bool image = size > 1 && (data[1] & 1);
    const size_t skip = size < 2 ? size : 2;
    data += skip;
    size -= skip;
    velmoth::EntryInfo record;
    memset(&record, 0, sizeof record);
    memcpy(record.file_name, data, std::min(size, sizeof record.file_name - 1));
    // An image entry's output size is its stored size plus the bitmap headers.
    record.stored_size = 16;
    record.output_size = image ? 16 + 38 : 16;
    const std::string raw(reinterpret_cast<const char*>(data), size);

    // The name rules alone, on any bytes.
    const std::string safe = velmoth_tool::SafeName(raw);
    RequirePlainName(safe, false);
    Require(velmoth_tool::SafeName(raw) == safe, "SafeName gives another answer the second time", raw);
    Require(velmoth_tool::SafeName(safe) == safe, "SafeName changes a name it made", safe);
    if (velmoth_tool::UnsafeNameReason(raw) == nullptr) {
        RequirePlainName(raw, false);
        Require(safe == raw, "SafeName changes a name that is safe as it stands", raw);
    }

    // The whole derivation, from the record's bytes in the chosen charset.
    const velmoth_tool::NameCharset* shared = Shared(which);
    if (shared == nullptr) return 0;
    const velmoth_tool::RecordFile file = velmoth_tool::RecordFileName(*shared, record);
    RequirePlainName(file.name, true);
    Require(velmoth_tool::RecordFileName(*shared, record).name == file.name,
            "the file name differs the second time", file.name);
    velmoth_tool::NameCharset fresh;
    std::string why;
    Require(fresh.Open(kCharsets[which], &why), "the charset opens again", kCharsets[which]);
    Require(velmoth_tool::RecordFileName(fresh, record).name == file.name,
            "a freshly opened charset gives another file name", file.name);
    if (image) {
        const std::string tail = file.name.size() >= 4 ? Upper(file.name.substr(file.name.size() - 4)) : "";
        Require(tail == ".BMP", "an image's file name ends in .bmp", file.name);
    }
    return 0;
}
