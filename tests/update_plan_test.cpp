// update's plan on records in memory: which FILE replaces which entry,
// which is added, and every refusal. The tool tests run the same rules
// through the command, with the files read and the archive written.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/update_plan.h"
#include "names/record_name.h"

namespace velmoth_tool {
namespace {

// Checks PlanUpdate on hand-built entry tables, with no archive or input file opened. The first
// test runs a table of cases: each marks some records as removed, plans a list of FILE paths, and
// compares Describe's one-line rendering of every result with an expected string. It then checks
// that the plan's two views agree, file to record and record to file. The second test feeds
// records whose byte ranges overlap and looks at the refused entries. Record zeroes the struct
// first, so a name shorter than its field ends in a null byte.
velmoth::EntryInfo Record(const char* name, uint32_t position, uint32_t size, uint32_t output_size = 0) {
    velmoth::EntryInfo r;
    memset(&r, 0, sizeof(r));
    memcpy(r.file_name, name, strlen(name));
    r.position = position;
    r.stored_size = size;
    r.output_size = output_size != 0 ? output_size : size;
    return r;
}

// An image entry of 1x1 pixels: 16 bytes of header and one padded row,
// delivered as a 58-byte bitmap.
velmoth::EntryInfo Image(const char* name, uint32_t position) { return Record(name, position, 20, 58); }

// `files` and `expected` run in parallel: the result for files[f] is compared with expected[f], so
// both need the same length.
struct Case {
    const char* what;
    std::vector<const char*> deleted;  // names of records removed
    std::vector<std::string> files;
    // One per FILE: "replaces NAME", "adds NAME" or "refused STATUS: part of the reason".
    std::vector<const char*> expected;
};

// `records` must be the vector the plan was made from, since file.record is an index into it.
std::string Describe(const std::vector<velmoth::EntryInfo>& records, const UpdateFile& file) {
    switch (file.kind) {
        case UpdateFile::kReplaces:
            return std::string("replaces ") + records[file.record].file_name;
        case UpdateFile::kAdds:
            return "adds " + file.name;
        case UpdateFile::kRefused:
            return "refused " + std::to_string(file.status) + ": " + file.reason;
    }
    // Matches no expected string, so a kind the switch does not handle fails its case.
    return "?";
}

TEST(UpdatePlanTest, EachFileReplacesAddsOrIsRefused) {
    // Each record starts where the one before it ends (16 + 5 = 21, 21 + 3 = 24, 24 + 20 = 44), so
    // no overlap interferes with the naming cases. "face" and "face.png" are a deliberate pair:
    // the FILE face.png could be either the second entry itself or a PNG of the first.
    const std::vector<velmoth::EntryInfo> records = {
        Record("a.txt", 16, 5), Record("README", 21, 3), Image("face", 24), Record("face.png", 44, 4),
        Image("pic.bmp", 48),   Record("CON", 68, 2),
    };
    const Case cases[] = {
        {"names as extract gives them", {}, {"in/a.txt", "x/README", "pic.bmp", "face.bmp", "_CON"},
         {"replaces a.txt", "replaces README", "replaces pic.bmp", "replaces face", "replaces CON"}},
        {"a PNG of an image entry", {}, {"out/pic.bmp.png"}, {"replaces pic.bmp"}},
        {"other names are added, ignoring letter case against kept entries", {}, {"new.txt", "A.TXT", "NEW.TXT"},
         {"adds new.txt", "refused 9: already used by an entry of the archive",
          "refused 9: already used by new.txt"}},
        {"a name extract gives two entries", {}, {"face.png"}, {"refused 9: which it replaces cannot be told"}},
        {"two FILEs of one base name", {}, {"one/a.txt", "two/a.txt"},
         {"replaces a.txt", "refused 2: another FILE has the same name"}},
        {"a deleted entry's name", {"a.txt"}, {"a.txt"}, {"refused 2: --delete removes"}},
        {"the name of a deleted entry is free ignoring letter case", {"a.txt"}, {"A.TXT"}, {"adds A.TXT"}},
        {"names no entry can have", {}, {"caf\xc3\xa9.txt", "sixteen-bytes-xx"}, {"refused 9: ", "refused 9: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> removed(records.size(), false);
        for (const char* name : c.deleted)
            for (size_t i = 0; i < records.size(); ++i)
                if (strcmp(records[i].file_name, name) == 0) removed[i] = true;
        const UpdatePlan plan = PlanUpdate(records, removed, c.files, DefaultCharset(), false);
        // Stops the test on a mismatch, because the loop below indexes plan.files by the length of
        // `expected`.
        ASSERT_EQ(plan.files.size(), c.expected.size());
        for (size_t f = 0; f < c.expected.size(); ++f) {
            const std::string got = Describe(records, plan.files[f]);
            const std::string want = c.expected[f];
            // A colon marks a refusal: the text up to it must match exactly, while the reason need
            // only contain what follows. "refused 9: " has its colon at 9 and length 11, so the
            // part from 11 on is empty and only the status is checked. The space after the colon
            // is required, as substr throws when it starts past the end.
            const size_t colon = want.find(':');
            if (colon == std::string::npos) {
                EXPECT_EQ(got, want) << c.files[f];
            } else {
                EXPECT_EQ(got.substr(0, colon + 1), want.substr(0, colon + 1)) << c.files[f];
                EXPECT_NE(got.find(want.substr(colon + 2)), std::string::npos) << got;
            }
            if (plan.files[f].kind == UpdateFile::kReplaces) {
                EXPECT_EQ(plan.replaced_by[plan.files[f].record], static_cast<int>(f));
            }
        }
        // The loop above showed that each replacing FILE is recorded at its own entry. Equal
        // counts then rule out an entry marked as replaced by a FILE that was refused or added.
        size_t replacing = 0;
        for (int by : plan.replaced_by) replacing += by >= 0 ? 1 : 0;
        size_t replaces = 0;
        for (const UpdateFile& file : plan.files) replaces += file.kind == UpdateFile::kReplaces ? 1 : 0;
        EXPECT_EQ(replacing, replaces);
    }
}

TEST(UpdatePlanTest, OverlappingEntriesAreRefusedUnlessRemovedOrAllowed) {
    // "whole" covers bytes 16 to 56 and "inner" 26 to 36, inside it. "after" starts at 56, exactly
    // where "whole" ends, which does not count as an overlap, so only index 1 is refused.
    const std::vector<velmoth::EntryInfo> records = {Record("whole", 16, 40), Record("inner", 26, 10),
                                                     Record("after", 56, 4)};
    const std::vector<bool> none(records.size(), false);
    const UpdatePlan refused = PlanUpdate(records, none, {}, DefaultCharset(), false);
    ASSERT_EQ(refused.refused_entries.size(), 1u);
    EXPECT_EQ(refused.refused_entries[0].first, 1u);
    EXPECT_NE(refused.refused_entries[0].second.find("overlap those of 'whole'"), std::string::npos);
    // The bad entry may be deleted without --allow-overlap.
    const UpdatePlan deleted = PlanUpdate(records, {false, true, false}, {}, DefaultCharset(), false);
    EXPECT_TRUE(deleted.refused_entries.empty());
    const UpdatePlan allowed = PlanUpdate(records, none, {}, DefaultCharset(), true);
    EXPECT_TRUE(allowed.refused_entries.empty());
}

}  // namespace
}  // namespace velmoth_tool
