// First match on archives large enough that lookups go through the sorted
// index rather than a front-to-back search: names repeated in several
// letter cases and positions shared by records of other sizes, scattered
// through the directory, must give the answer of the first record in
// directory order, worked out here by a plain search of the listing. The
// same answers, and the same listing, when the cache's block with the
// index cannot be had and the records alone are searched front to back.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/module_fixture.h"
#include "support/module_seam.h"

namespace velmoth_test {
namespace {

using velmoth::kFlagIgnoreCase;

unsigned char Fold(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 0x20) : c;
}

bool SameName(const std::string& a, const std::string& b, bool ignore_case) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        unsigned char x = static_cast<unsigned char>(a[k]), y = static_cast<unsigned char>(b[k]);
        if (ignore_case ? Fold(x) != Fold(y) : x != y) return false;
    }
    return true;
}

struct Shuffled {
    std::string path;
    Bytes archive;
    std::vector<std::string> names;  // of each record, in directory order
    std::vector<DirRecord> records;
};

// `count` records over one blob of data: names drawn from a small pool in
// several spellings (16-character ones among them), positions from a few
// dozen offsets, sizes that differ between records sharing a position.
Shuffled MakeShuffled(uint32_t count) {
    const std::vector<std::string> pool = {
        "a.bmp",
        "A.BMP",
        "A.bmp",
        "dup",
        "DUP",
        "Dup",
        "x",
        "X",
        "",
        "\x82\x61",
        "\x82\x41",
        "\xE9t",
        "\xC9T",
        "sixteen.chars.xy",
        "SIXTEEN.CHARS.XY",
        "sixteen.chars.xz",
        "zz",
        "ZZ",
        "[a]",
        "{A}",
    };
    ArchiveBuilder b;
    Bytes blob(4096);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + 5);
    b.Add("blob", blob);
    Shuffled s;
    s.names.push_back("blob");
    uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 8); };
    for (uint32_t i = 1; i < count; ++i) {
        DirRecord r;
        const std::string& name = pool[next() % pool.size()];
        r.name = NameField(name);
        r.data_offset = 16 + 8 * (next() % 40);
        r.stored_size = next() % 15;  // under 16: no record is probed for an image
        b.AddRecord(r);
        s.names.push_back(name);
    }
    s.archive = b.Build();
    s.records = b.records();
    s.path = WriteFixture("first-match", s.archive);
    return s;
}

// Every name of the archive and a few near misses, in both case modes, and
// every position around the records', against a plain search.
void ExpectFirstMatches(const Shuffled& s, const Listing& l) {
    const size_t count = s.names.size();
    std::vector<std::string> asked = s.names;
    asked.insert(asked.end(), {"a.BMP", "nope", "sixteen.chars.x", "sixteen.chars.xyz", "\x82\x62"});
    for (bool ignore_case : {false, true}) {
        for (const std::string& name : asked) {
            SCOPED_TRACE((ignore_case ? "case-blind " : "exact ") + name);
            size_t want = count;
            for (size_t i = 0; i < count && want == count; ++i)
                if (SameName(s.names[i], name, ignore_case)) want = i;
            EntryInfo info;
            int result = TheModule().GetFileInfo(s.path.c_str(), 0, name.c_str(),
                                                 ignore_case ? kFlagIgnoreCase : 0, &info);
            if (want == count) {
                EXPECT_EQ(result, -1);
            } else {
                ASSERT_EQ(result, 0);
                EXPECT_EQ(RecordBytes(info), RecordBytes(l.records[want]));
            }
        }
    }

    for (uint32_t position = 8; position < 16 + 8 * 41; position += 4) {
        SCOPED_TRACE("position " + std::to_string(position));
        size_t want = count;
        for (size_t i = 0; i < count && want == count; ++i)
            if (s.records[i].data_offset == position) want = i;
        Extraction e = ExtractAt(s.path, position);
        if (want == count) {
            EXPECT_EQ(e.result, -1);
            continue;
        }
        ASSERT_EQ(e.result, 0);
        const DirRecord& r = s.records[want];
        EXPECT_EQ(e.block.bytes, Bytes(s.archive.begin() + r.data_offset,
                                       s.archive.begin() + r.data_offset + r.stored_size));
    }
}

TEST(FirstMatch, SharedNamesAndPositionsThroughTheIndex) {
    for (uint32_t count : {2u, 300u, 2000u}) {
        SCOPED_TRACE("records " + std::to_string(count));
        Shuffled s = MakeShuffled(count);
        Listing l = ListArchive(s.path);
        ASSERT_EQ(l.result, 0);
        ASSERT_EQ(l.records.size(), count);
        ExpectFirstMatches(s, l);
    }
}

TEST(FirstMatch, SharedNamesAndPositionsWhenTheBlockWithTheIndexCannotBeHad) {
    for (uint32_t count : {2u, 300u, 2000u}) {
        SCOPED_TRACE("records " + std::to_string(count));
        Shuffled s = MakeShuffled(count);
        const Listing indexed = ListArchive(s.path);
        ASSERT_EQ(indexed.result, 0);
        // A path of its own, so that the cache loads it again, now with the
        // records alone.
        s.path = WriteFixture("first-match-records", s.archive);
        RefusedAllocation no_index(BlockWithIndexBytes(count));
        Listing l = ListArchive(s.path);
        ASSERT_EQ(l.result, 0);
        ASSERT_EQ(no_index.refused(), 1u) << "the load did not ask for the block with the index";
        EXPECT_EQ(l.block.bytes, indexed.block.bytes);
        ExpectFirstMatches(s, l);
        EXPECT_EQ(no_index.refused(), 1u) << "the records were loaded again";
    }
}

}  // namespace
}  // namespace velmoth_test
