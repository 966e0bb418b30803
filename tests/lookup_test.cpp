// Lookup by name: the first record in directory order whose name matches,
// exactly or with only the 26 ASCII letters folded, copied whole into the
// host's record; the host's record is never touched on failure.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

using velmoth::kFlagIgnoreCase;
using velmoth::kFlagRefuse;

constexpr uint8_t kUntouched = 0x5A;

struct Found {
    int result;
    EntryInfo info;
};

// GetFileInfo into a record prefilled with kUntouched.
Found Lookup(const std::string& path, const std::string& name, UINT flags) {
    Found f;
    std::memset(&f.info, kUntouched, sizeof f.info);
    f.result = TheModule().GetFileInfo(path.c_str(), 0, name.c_str(), flags, &f.info);
    return f;
}

void ExpectUntouched(const EntryInfo& info) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
    for (size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(p[i], kUntouched) << "byte " << i;
}

// An archive whose entries are told apart by their data sizes, listed once
// so that each lookup's record can be compared with the listing's.
struct Named {
    std::string path;
    std::vector<EntryInfo> listed;
};

Named MakeArchive(const std::vector<std::string>& names) {
    ArchiveBuilder b;
    for (size_t i = 0; i < names.size(); ++i) b.Add(names[i], Bytes(i + 1, static_cast<uint8_t>(i)));
    Named n;
    n.path = WriteFixture("lookup", b.Build());
    Listing l = ListArchive(n.path);
    EXPECT_EQ(l.result, 0);
    n.listed = l.records;
    EXPECT_EQ(n.listed.size(), names.size());
    return n;
}

struct Case {
    const char* what;
    std::string name;
    UINT flags;
    int index;  // the record expected, or -1 for not found
};

void RunCases(const Named& archive, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.flags & kFlagIgnoreCase ? " (case-blind)" : " (exact)"));
        Found f = Lookup(archive.path, c.name, c.flags);
        if (c.index < 0) {
            EXPECT_EQ(f.result, -1);
            ExpectUntouched(f.info);
        } else {
            ASSERT_EQ(f.result, 0);
            // The whole 428 bytes, as the listing has them.
            EXPECT_EQ(RecordBytes(f.info), RecordBytes(archive.listed.at(c.index)));
        }
    }
}

TEST(GetFileInfo, FirstMatchInDirectoryOrderWins) {
    Named a = MakeArchive({"A.BMP", "a.bmp", "dup", "dup", "Mixed.Txt", "sixteen-chars-16"});
    RunCases(a, {
                    {"a.bmp finds A.BMP first", "a.bmp", kFlagIgnoreCase, 0},
                    {"A.BMP", "A.BMP", kFlagIgnoreCase, 0},
                    {"a.BMP", "a.BMP", kFlagIgnoreCase, 0},
                    {"a.bmp", "a.bmp", 0, 1},
                    {"A.BMP", "A.BMP", 0, 0},
                    {"a.BMP matches neither exactly", "a.BMP", 0, -1},
                    {"duplicate", "dup", 0, 2},
                    {"duplicate", "DUP", kFlagIgnoreCase, 2},
                    {"mixed case", "mIXED.tXT", kFlagIgnoreCase, 4},
                    {"mixed case", "Mixed.Txt", 0, 4},
                    {"prefix of a name", "Mixed.Tx", kFlagIgnoreCase, -1},
                    {"name plus a byte", "Mixed.Txtx", kFlagIgnoreCase, -1},
                    {"absent", "b.bmp", kFlagIgnoreCase, -1},
                    // A record's name holds 16 bytes: a 17th cannot match.
                    {"16 characters", "sixteen-chars-16", 0, 5},
                    {"16 characters", "SIXTEEN-CHARS-16", kFlagIgnoreCase, 5},
                    {"17 characters", "sixteen-chars-16x", 0, -1},
                    {"17 characters", "sixteen-chars-16x", kFlagIgnoreCase, -1},
                });
}

TEST(GetFileInfo, RecordIsTheListedRecordOfThatEntry) {
    Bytes image = GtImage(4, 7);
    ArchiveBuilder b;
    b.Add("plain.txt", Bytes(100, 'p')).Add("pic.gt", image);
    std::string path = WriteFixture("lookup-record", b.Build());
    // The lookup loads the cache itself here; listing afterwards must agree.
    Found plain = Lookup(path, "plain.txt", 0);
    Found pic = Lookup(path, "PIC.GT", kFlagIgnoreCase);
    ASSERT_EQ(plain.result, 0);
    ASSERT_EQ(pic.result, 0);
    EXPECT_EQ(RecordBytes(plain.info), RecordBytes(ExpectedRecord("plain.txt", 16, 100, 100)));
    EXPECT_EQ(RecordBytes(pic.info), RecordBytes(ExpectedRecord("pic.gt", 116, 100, 138)));
    Listing l = ListArchive(path);
    ASSERT_EQ(l.result, 0);
    ASSERT_EQ(l.records.size(), 2u);
    EXPECT_EQ(RecordBytes(plain.info), RecordBytes(l.records[0]));
    EXPECT_EQ(RecordBytes(pic.info), RecordBytes(l.records[1]));
}

TEST(GetFileInfo, OnlyAsciiLettersFold) {
    // 0x82 0x61 stands for a double-byte character whose second byte is a
    // small letter; no code page takes part, so it folds like a letter.
    Named a = MakeArchive({"\xC0x", "\x82\x61", "@at", "[br", "^c", "_u", "\xE9t\xC9"});
    RunCases(a, {
                    {"0xE0 against 0xC0", "\xE0x", kFlagIgnoreCase, -1},
                    {"0xE0 against 0xC0", "\xE0x", 0, -1},
                    {"0xC0 itself", "\xC0X", kFlagIgnoreCase, 0},
                    {"second byte folded", "\x82\x41", kFlagIgnoreCase, 1},
                    {"second byte exact", "\x82\x41", 0, -1},
                    {"second byte same", "\x82\x61", 0, 1},
                    {"lead byte not folded", "\xA2\x61", kFlagIgnoreCase, -1},
                    {"backquote is not @", "`AT", kFlagIgnoreCase, -1},
                    {"@ with letters folded", "@AT", kFlagIgnoreCase, 2},
                    {"{ is not [", "{BR", kFlagIgnoreCase, -1},
                    {"~ is not ^", "~C", kFlagIgnoreCase, -1},
                    {"DEL is not _", "\x7FU", kFlagIgnoreCase, -1},
                    {"high bytes inside a name", "\xC9T\xE9", kFlagIgnoreCase, -1},
                    {"high bytes inside a name", "\xE9T\xC9", kFlagIgnoreCase, 6},
                });
}

TEST(GetFileInfo, EmptyNameMatchesOnlyAnEmptyName) {
    Named without = MakeArchive({"a", "b"});
    RunCases(without, {{"no empty entry", "", 0, -1}, {"no empty entry", "", kFlagIgnoreCase, -1}});
    Named with = MakeArchive({"a", "", "b", ""});
    RunCases(with, {{"first empty entry", "", 0, 1}, {"first empty entry", "", kFlagIgnoreCase, 1}});
}

TEST(GetFileInfo, OnlyBit80ChoosesTheComparison) {
    Named a = MakeArchive({"Name", "name"});
    // Bit 0x1 clear throughout; every other bit is noise.
    for (UINT noise : {0u, 0x100u, 0x2u, 0xFFFFFF7Eu}) {
        SCOPED_TRACE(testing::Message() << "noise 0x" << std::hex << noise);
        RunCases(a, {
                        {"blind", "name", kFlagIgnoreCase | noise, 0},
                        {"blind", "NAME", kFlagIgnoreCase | noise, 0},
                        {"exact", "name", noise, 1},
                        {"exact", "NAME", noise, -1},
                    });
    }
}

TEST(GetFileInfo, FailuresLeaveTheRecordUntouched) {
    std::string valid = WriteFixture("lookup-valid", ArchiveBuilder().Add("x", Bytes{1, 2}).Build());
    std::string invalid =
        WriteFixture("lookup-invalid", Bytes{'A', 'R', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0});
    struct Failure {
        const char* what;
        std::string path;
        std::string name;
        UINT flags;
        int result;
    };
    const Failure failures[] = {
        {"not found", valid, "y", kFlagIgnoreCase, -1},
        {"refused", valid, "x", kFlagRefuse, -1},
        {"refused, every bit", valid, "x", 0xFFFFFFFFu, -1},
        {"not an archive", invalid, "x", 0, 6},
        {"missing file", MissingPath("lookup"), "x", 0, 6},
        // The failed load just above left the cache Empty with an empty
        // path: the empty path matches it, nothing is loaded, and there is
        // no block to search.
        {"empty path on an Empty cache", "", "x", 0, 4},
        {"empty path, empty name", "", "", kFlagIgnoreCase, 4},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        Found got = Lookup(f.path, f.name, f.flags);
        EXPECT_EQ(got.result, f.result);
        ExpectUntouched(got.info);
    }
    // And the lookup still works once a real archive is asked for.
    EXPECT_EQ(Lookup(valid, "x", 0).result, 0);
}

}  // namespace
}  // namespace velmoth_test
