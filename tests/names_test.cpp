// The tool's pure name functions, on both targets: names decoded and
// encoded through the system's converters (iconv natively, the code page
// functions under Wine), patterns, the file name a record is written
// under, and the check of a delivered bitmap.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/bitmap_input.h"
#include "format/ascii_case.h"
#include "names/entry_names.h"
#include "names/name_args.h"
#include "names/name_text.h"
#include "names/record_name.h"

namespace velmoth_tool {
namespace {

NameCharset Opened(const char* name) {
    NameCharset charset;
    std::string why;
    EXPECT_TRUE(charset.Open(name, &why)) << name << ": " << why;
    return charset;
}

TEST(NameTextTest, Cp932NamesDecodeAndEncodeBack) {
    const NameCharset cp932 = Opened("cp932");
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"\x89\xe6\x91\x9c.txt", "画像.txt"},
        {"\xb6\xc5", "ｶﾅ"},
        {"\x83\x41\x83\x61", "アヂ"},  // second bytes in the ASCII letter range
        {"\x95\x5c", "表"},            // second byte 0x5C
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        const DecodedName decoded = cp932.Decode(c.bytes);
        EXPECT_TRUE(decoded.valid()) << c.text;
        EXPECT_EQ(decoded.Text("_"), c.text);
        std::string bytes, why;
        ASSERT_TRUE(cp932.Encode(c.text, &bytes, &why)) << why;
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(NameTextTest, InvalidBytesAreKeptApartNeverDropped) {
    const NameCharset cp932 = Opened("cp932");
    struct Case {
        std::string bytes;
        const char* shown;
        const char* underscored;
    } cases[] = {
        {"a\x81.txt", "a\\x81.txt", "a_.txt"},  // lead byte before a byte that cannot follow it
        {"end\x82", "end\\x82", "end_"},        // lead byte at the end
        {"\x89\xe6\x81", "画\\x81", "画_"},
        {"\x80x", "\\x80x", "_x"},  // no character in cp932, though Windows passes it through
        {std::string("tab\tq\\", 6), "tab\\x09q\\x5C", "tab\tq\\"},  // escaped when shown only
    };
    for (const Case& c : cases) {
        const DecodedName decoded = cp932.Decode(c.bytes);
        EXPECT_EQ(decoded.Shown(), c.shown);
        EXPECT_EQ(decoded.Text("_"), c.underscored);
    }
    EXPECT_FALSE(cp932.Decode("a\x81.txt").valid());
    EXPECT_EQ(cp932.Decode("a\x81").Text(kReplacementCharacter), "a\xEF\xBF\xBD");
}

TEST(NameTextTest, OverlongAndOutOfRangeUtf8IsInvalid) {
    const NameCharset utf8 = Opened("utf-8");
    // '/' in two bytes, NUL in three, U+FFFF in four, a surrogate, past U+10FFFF.
    for (const char* bytes :
         {"\xc0\xaf", "\xe0\x80\x80", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(ReadUtf8(bytes).valid()) << bytes;
        EXPECT_FALSE(utf8.Decode(bytes).valid()) << bytes;
        std::string encoded, why;
        EXPECT_FALSE(utf8.Encode(bytes, &encoded, &why)) << bytes;
    }
    EXPECT_EQ(utf8.Decode("a\xc0\xaf"
                          "b")
                  .Shown(),
              "a\\xC0\\xAFb");
    EXPECT_TRUE(ReadUtf8("\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80").valid());  // the shortest forms
}

TEST(NameTextTest, EncodingRefusesWhatTheCharsetCannotHold) {
    const NameCharset cp932 = Opened("cp932");
    const NameCharset latin1 = Opened("latin1");
    std::string bytes, why;
    EXPECT_FALSE(cp932.Encode("é", &bytes, &why));
    EXPECT_NE(why.find("cp932"), std::string::npos) << why;
    EXPECT_FALSE(latin1.Encode("画", &bytes, &why));
    EXPECT_FALSE(latin1.Encode("\xff", &bytes, &why));  // not UTF-8 at all
    ASSERT_TRUE(latin1.Encode("é\xc2\x85", &bytes, &why)) << why;
    EXPECT_EQ(bytes, "\xe9\x85");
    EXPECT_EQ(latin1.Decode("\xe9\x85").Shown(), "é\\u0085");  // a C1 control, escaped
}

TEST(NameTextTest, CharsetNames) {
    for (const char* name : {"cp932", "CP932", "932", "utf-8", "UTF8", "latin1", "cp1252"}) Opened(name);
    NameCharset charset;
    std::string why;
    EXPECT_FALSE(charset.Open("no-such-charset", &why));
    EXPECT_NE(why.find("no-such-charset"), std::string::npos);
#ifndef _WIN32
    // Charsets that do not keep ASCII cannot hold names ending in zero bytes.
    EXPECT_FALSE(charset.Open("UTF-16LE", &why));
#endif
}

TEST(NameArgsTest, PatternsMatchCharactersWithAsciiCaseFolded) {
    struct Case {
        const char* pattern;
        const char* name;
        bool exact;
        bool matches;
    } cases[] = {
        {"*.bmp", "pic.BMP", false, true},
        {"*.bmp", "pic.BMP", true, false},
        {"img??.bmp", "img01.bmp", false, true},
        {"img??.bmp", "img1.bmp", false, false},
        {"画?.txt", "画像.txt", false, true},
        {"画?.txt", "画.txt", false, false},
        {"*a*b*", "xaxxbx", false, true},
        {"*a*b", "ba", false, false},
        {"*", "", false, true},
        {"é*", "É", false, false},  // only ASCII letters fold
        {"ア.txt", "ヂ.txt", false, false},
        // Escapes: a literal '*', '?' and '\\'; any other backslash is itself.
        {"a\\*b", "a*b", false, true},
        {"a\\*b", "axb", false, false},
        {"A\\?", "a?", false, true},
        {"a\\?", "ab", false, false},
        {"a\\\\*", "a\\bc", false, true},
        {"a\\\\*", "abc", false, false},
        {"\\x81.txt", "\\x81.txt", true, true},
        {"\\x81.txt", "x81.txt", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NamePattern(c.pattern).Matches(c.name, c.exact), c.matches) << c.pattern << " / " << c.name;
    EXPECT_TRUE(NamePattern("a*").is_pattern());
    EXPECT_FALSE(NamePattern("a.txt").is_pattern());
    EXPECT_FALSE(NamePattern("a\\*b\\?").is_pattern());
    EXPECT_TRUE(NamePattern("a\\\\*").is_pattern());  // an escaped backslash, then a wildcard
    EXPECT_EQ(NamePattern("a\\*b\\?\\\\\\x").literal(), "a*b?\\\\x");
}

// The one fold the module's lookup, patterns, output names and charset
// names share: the 26 small letters and nothing else, bytes and code points.
TEST(AsciiCaseTest, OnlyTheTwentySixSmallLettersFold) {
    const std::string small = "abcdefghijklmnopqrstuvwxyz";
    const std::string capital = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (uint32_t c = 0; c < 0x300; ++c) {
        const size_t letter = c < 0x80 ? small.find(static_cast<char>(c)) : std::string::npos;
        const uint32_t expected =
            letter == std::string::npos ? c : static_cast<unsigned char>(capital[letter]);
        ASSERT_EQ(velmoth::FoldAsciiCase(c), expected) << "0x" << std::hex << c;
    }
    EXPECT_EQ(FoldCase(small + "\xE1\xFF`{@[" + capital), capital + "\xE1\xFF`{@[" + capital);
}

TEST(NameArgsTest, PackNamesAreCheckedThenEncodedWithinFifteenBytes) {
    const NameCharset cp932 = Opened("cp932");
    const NameCharset utf8 = Opened("utf-8");
    std::string bytes, why;
    ASSERT_TRUE(EntryNameBytes(cp932, "表.txt", &bytes, &why)) << why;
    EXPECT_EQ(bytes, "\x95\x5c.txt");  // a 0x5C second byte is no backslash
    EXPECT_TRUE(EntryNameBytes(cp932, "画像画像画a.txt", &bytes, &why)) << why;  // 15 bytes
    EXPECT_FALSE(EntryNameBytes(cp932, "画像画像画像.txt", &bytes, &why));       // 16
    EXPECT_NE(why.find("15"), std::string::npos);
    EXPECT_FALSE(EntryNameBytes(utf8, "画像画像画.txt", &bytes, &why));  // 19 bytes in UTF-8
    EXPECT_NE(why.find("--charset"), std::string::npos);
    EXPECT_FALSE(EntryNameBytes(utf8, "a\\b", &bytes, &why));
}

TEST(RecordNameTest, DecodedNamesMadeSafe) {
    const NameCharset cp932 = Opened("cp932");
    auto record = [](const char* name, uint32_t stored, uint32_t output) {
        velmoth::EntryInfo r;
        memset(&r, 0, sizeof(r));
        memcpy(r.file_name, name, std::min(strlen(name), sizeof(r.file_name)));
        r.stored_size = stored;
        r.output_size = output;
        return r;
    };
    struct Case {
        const char* name;
        bool image;
        const char* file;
        bool renamed;
    } cases[] = {
        {"\x95\x5c.txt", false, "表.txt", false},
        {"\x89\xe6\x91\x9c", true, "画像.bmp", false},
        {"a\x81.txt", false, "a_.txt", true},
        {"\x81/x", false, "__x", true},            // invalid and unsafe: one note says both
        {"COM\xc2\xb9", false, "COMﾂｹ", false},    // katakana here, no superscript
        {"nul  .txt", false, "_nul  .txt", true},  // spaces after a device name's base
        {"Com1 .log", false, "_Com1 .log", true},
    };
    for (const Case& c : cases) {
        const RecordFile file = RecordFileName(cp932, record(c.name, 10, c.image ? 48 : 10));
        EXPECT_EQ(file.name, c.file);
        EXPECT_EQ(!file.renamed_because.empty(), c.renamed) << file.renamed_because;
    }
    const RecordFile both = RecordFileName(cp932, record("\x81/x", 1, 1));
    EXPECT_NE(both.renamed_because.find("cp932"), std::string::npos);
    EXPECT_NE(both.renamed_because.find("slash"), std::string::npos);

    const NameCharset latin1 = Opened("latin1");
    EXPECT_EQ(RecordFileName(latin1, record("com\xb9.txt", 1, 1)).name, "_com\xc2\xb9.txt");  // a device name
}

TEST(NameAllocatorTest, NumbersGoBeforeTheExtensionAndSkipTakenNames) {
    NameAllocator names;
    const char* const taken[][2] = {
        {"README.txt", "README.txt"},
        {"readme.TXT", "readme~2.TXT"},
        {"Readme~3.txt", "Readme~3.txt"},
        {"README.txt", "README~4.txt"},
        {"NAME", "NAME"},
        {"name", "name~2"},
        {".rc", ".rc"},
        {".RC", ".RC~2"},
        {"a.b.c", "a.b.c"},
        {"A.B.C", "A.B~2.C"},
    };
    for (const auto& t : taken) EXPECT_EQ(names.Take(t[0]), t[1]) << t[0];
    // The next free name of one found taken after all, never the name itself.
    EXPECT_EQ(names.TakeNumbered("readme.txt"), "readme~5.txt");
    EXPECT_EQ(names.TakeNumbered("other.txt"), "other~2.txt");
    EXPECT_TRUE(names.Taken("OTHER~2.TXT"));
    EXPECT_FALSE(names.Taken("other.txt"));
}

TEST(NameAllocatorTest, ManyEqualNamesAreNumberedInTurnWhateverTheirCase) {
    // Enough names to grow the table several times over, every one equal
    // to the others ignoring case, and a literal numbered one among them.
    NameAllocator names;
    EXPECT_EQ(names.Take("A~150.TXT"), "A~150.TXT");
    std::vector<std::string> given;
    for (int i = 0; i < 400; ++i) given.push_back(names.Take(i % 2 == 0 ? "a.txt" : "A.TXT"));
    for (int i = 0; i < 400; ++i) {
        // The i-th take gets number i + 1 (the first none), one more from 150 on.
        const int n = i + 1 < 150 ? i + 1 : i + 2;
        const std::string stem = i % 2 == 0 ? "a" : "A", ext = i % 2 == 0 ? ".txt" : ".TXT";
        EXPECT_EQ(given[i], i == 0 ? "a.txt" : stem + "~" + std::to_string(n) + ext) << i;
        EXPECT_TRUE(names.Taken(FoldCase(given[i]))) << given[i];
    }
    EXPECT_FALSE(names.Taken("a~402.txt"));
    EXPECT_EQ(names.TakeNumbered("a.TXT"), "a~402.TXT");
    // Distinct names stay distinct however many there are.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(names.Take("f" + std::to_string(i)), "f" + std::to_string(i));
    EXPECT_EQ(names.Take("F999"), "F999~2");
}

TEST(NameTextTest, AsciiBytesAreReadAsTheCharsetReadsThem) {
    // iconv's Johab reads 0x5C as the won sign, where cp932 reads it as the
    // backslash. Windows' code page 1361 keeps ASCII's backslash, so there
    // this case has nothing to show.
    NameCharset johab;
    std::string why;
    if (!johab.Open("JOHAB", &why)) GTEST_SKIP() << "no Johab here: " << why;
    const NameCharset cp932 = Opened("cp932");
    velmoth::EntryInfo r;
    memset(&r, 0, sizeof(r));
    memcpy(r.file_name, "a\\b~.txt", 8);
    r.stored_size = r.output_size = 1;
    EXPECT_EQ(ShownName(johab, "a\\b~.txt"), "a₩b~.txt");
    EXPECT_EQ(RecordFileName(johab, r).name, "a₩b~.txt");
    EXPECT_TRUE(RecordFileName(johab, r).renamed_because.empty());
    EXPECT_EQ(ShownName(cp932, "a\\b~.txt"), "a\\x5Cb~.txt");
    EXPECT_EQ(RecordFileName(cp932, r).name, "a_b~.txt");
}

TEST(NameTextTest, AShiftingCharsetsEscapeIsNoAsciiCharacter) {
    // ISO-2022-JP is code page 50220 on Windows.
    NameCharset jis;
    std::string why;
#ifdef _WIN32
    const char* jis_name = "cp50220";
#else
    const char* jis_name = "ISO-2022-JP";
#endif
    if (!jis.Open(jis_name, &why)) GTEST_SKIP() << "no ISO-2022-JP here: " << why;
    EXPECT_EQ(jis.Decode("\x1b$B4A;z\x1b(B.txt").Text("?"), "漢字.txt");
    EXPECT_EQ(ShownName(jis, "\x1b$B4A;z\x1b(B.txt"), "漢字.txt");
    EXPECT_EQ(ShownName(jis, "plain.txt"), "plain.txt");
}

TEST(NameTextTest, AsciiNamesAreShownWithTheirControlsAndBackslashesEscaped) {
    // Bytes every one of these charsets reads as themselves, shown as any
    // decoded name is.
    const struct {
        const char* bytes;
        const char* shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"}, {"tab\tname", "tab\\x09name"},
        {"del\x7f.txt", "del\\x7F.txt"},      {"\x1f", "\\x1F"},
        {"back\\slash", "back\\x5Cslash"},    {" ~!$", " ~!$"},
    };
    for (const char* charset : {"cp932", "latin1", "utf-8"}) {
        const NameCharset opened = Opened(charset);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(charset) + ": " + c.shown);
            EXPECT_EQ(ShownName(opened, c.bytes), c.shown);
            EXPECT_EQ(opened.Decode(c.bytes).Shown(), c.shown);
        }
    }
}

TEST(DeliveredBitmapTest, OnlyWholeBitmapsOfTheirListedSizePass) {
    // A 2 x 1 bitmap: 54 header bytes and one row of 8 (6 + padding).
    std::vector<unsigned char> good(62, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) good[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    good[0] = 'B', good[1] = 'M';
    put32(2, 62), put32(10, 54), put32(14, 40), put32(18, 2), put32(22, 1);
    good[26] = 1, good[28] = 24;
    std::string why;
    EXPECT_EQ(DeliveredBitmapFault(good.data(), good.size(), &why), nullptr);
    std::vector<unsigned char> longer = good;
    longer.resize(70);
    EXPECT_NE(DeliveredBitmapFault(longer.data(), longer.size(), &why), nullptr);  // header says 62
    std::vector<unsigned char> shorter(good.begin(), good.end() - 4);
    EXPECT_NE(DeliveredBitmapFault(shorter.data(), shorter.size(), &why), nullptr);
    std::vector<unsigned char> other = good;
    other[28] = 8;
    EXPECT_NE(DeliveredBitmapFault(other.data(), other.size(), &why), nullptr);
    EXPECT_NE(DeliveredBitmapFault(reinterpret_cast<const unsigned char*>("text"), 4, &why), nullptr);
}

}  // namespace
}  // namespace velmoth_tool
