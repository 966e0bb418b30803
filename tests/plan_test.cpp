// The plan of the outputs on records in memory: which are refused and why,
// which share another's data, and that the plan without file names decides
// the same. The tool tests run the same rules through the commands.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/extract_plan.h"

namespace velmoth_tool {
namespace {

// The memset ends the name, as memcpy leaves out the terminating zero; a name must therefore be
// shorter than file_name. Both sizes get the same value, so two records made here differ in sizes
// exactly when their `size` differs.
velmoth::EntryInfo Record(const char* name, uint32_t position, uint32_t size) {
    velmoth::EntryInfo r;
    memset(&r, 0, sizeof(r));
    memcpy(r.file_name, name, strlen(name));
    r.position = position;
    r.stored_size = r.output_size = size;
    return r;
}

TEST(PlanTest, RefusalsAndSharedDataOutOfPositionOrder) {
    const std::vector<velmoth::EntryInfo> records = {
        Record("whole", 16, 40), Record("inner", 26, 10), Record("inner2", 26, 10), Record("after", 56, 20),
        Record("tail", 70, 10),  Record("copy", 16, 40),  Record("COPY", 16, 40),   Record("long", 16, 60),
        Record("empty", 30, 0),  Record("empty2", 30, 0), Record("big", 100, 5),    Record("small", 100, 3),
    };
    // Selects all records in table order, so plan[i] belongs to records[i] and to row i of the
    // expectations.
    std::vector<size_t> every(records.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    const auto W = PlannedOutput::kWrite, S = PlannedOutput::kSameAs, R = PlannedOutput::kRefused;
    struct Expected {
        PlannedOutput::Action action;
        size_t same_as;
        const char* refusal_names;  // a part of the refusal
    };
    // 'whole' holds bytes 16 to 55. 'inner' (26 to 35) lies inside it; 'inner2' is refused for the
    // same reason instead of sharing with 'inner', which is not written. 'after' starts at 56, the
    // byte after the end of 'whole', so touching is no overlap. 'empty' at 30 has no bytes and
    // overlaps nothing.
    const Expected refused_overlaps[] = {
        {W, 0, ""},
        {R, 0, "overlap those of 'whole'"},
        {R, 0, "overlap those of 'whole'"},
        {W, 0, ""},
        {R, 0, "(bytes 70 to 79) overlap those of 'after'"},
        {S, 0, ""},
        {S, 0, ""},
        {R, 0, "shares position 16 with 'whole', which has other sizes"},
        {W, 0, ""},
        {S, 8, ""},
        {W, 0, ""},
        {R, 0, "shares position 100 with 'big'"},
    };
    // Allowing overlaps frees 'inner' and 'tail', and 'inner2' now shares with record 1. 'long'
    // and 'small' stay refused: one position with two different sizes is a conflict that the
    // option does not lift.
    const Expected allowed_overlaps[] = {
        {W, 0, ""}, {W, 0, ""}, {S, 1, ""}, {W, 0, ""},
        {W, 0, ""}, {S, 0, ""}, {S, 0, ""}, {R, 0, "shares position 16 with 'whole'"},
        {W, 0, ""}, {S, 8, ""}, {W, 0, ""}, {R, 0, "shares position 100 with 'big'"},
    };
    for (bool allow : {false, true}) {
        const Expected* expected = allow ? allowed_overlaps : refused_overlaps;
        const std::vector<PlannedOutput> named = PlanOutputs(records, every, allow);
        const std::vector<PlannedOutput> read = PlanReads(records, every, allow);
        ASSERT_EQ(named.size(), records.size());
        ASSERT_EQ(read.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(std::string(records[i].file_name) + (allow ? " --allow-overlap" : ""));
            // Both plans are held to one row of the table, so a rule changed in one planner alone
            // fails here.
            for (const PlannedOutput* out : {&named[i], &read[i]}) {
                EXPECT_EQ(out->record, i);
                EXPECT_EQ(out->action, expected[i].action);
                // For the other actions the 0 in the table is a filler, so same_as is not
                // compared.
                if (out->action == S) {
                    EXPECT_EQ(out->same_as, expected[i].same_as);
                }
                if (out->action == R) {
                    EXPECT_NE(out->refusal.find(expected[i].refusal_names), std::string::npos)
                        << out->refusal;
                } else {
                    EXPECT_EQ(out->refusal, "");
                }
            }
            EXPECT_TRUE(read[i].file_name.empty());
            EXPECT_TRUE(read[i].notes.empty());
        }
        // Every output is named, the refused too, each name its own.
        EXPECT_EQ(named[5].file_name, "copy");
        // 'copy' and 'COPY' differ in case alone, which would be one file where names ignore case;
        // the later one gets the suffix.
        EXPECT_EQ(named[6].file_name, "COPY~2");
        EXPECT_EQ(named[11].file_name, "small");
        ASSERT_FALSE(named[6].notes.empty());
        EXPECT_NE(named[6].notes.back().find("has the data of 'whole' (position 16)"), std::string::npos);
    }
}

// Here 'a' holds bytes 16 to 25, 'c' and 'd' 26 to 30, and 'e' 31 to 32. Apart from the repeated
// positions each range starts where the one before it ends, so nothing else may be refused.
TEST(PlanTest, RecordsInPositionOrderThatShareAPosition) {
    // Positions never fall, but two pairs repeat one: the later of each is
    // refused or shares the data, as in any other order.
    const std::vector<velmoth::EntryInfo> records = {
        Record("a", 16, 10), Record("b", 16, 4), Record("c", 26, 5), Record("d", 26, 5), Record("e", 31, 2),
    };
    const std::vector<size_t> every = {0, 1, 2, 3, 4};
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "with names" : "without names");
        const std::vector<PlannedOutput> plan =
            named ? PlanOutputs(records, every, false) : PlanReads(records, every, false);
        ASSERT_EQ(plan.size(), records.size());
        EXPECT_EQ(plan[0].action, PlannedOutput::kWrite);
        EXPECT_EQ(plan[1].action, PlannedOutput::kRefused);
        EXPECT_NE(plan[1].refusal.find("shares position 16 with 'a'"), std::string::npos) << plan[1].refusal;
        // The refused 'b' does not affect what follows: 'c' starts right after byte 25, the last
        // of 'a'.
        EXPECT_EQ(plan[2].action, PlannedOutput::kWrite);
        EXPECT_EQ(plan[3].action, PlannedOutput::kSameAs);
        EXPECT_EQ(plan[3].same_as, 2u);
        EXPECT_EQ(plan[4].action, PlannedOutput::kWrite);
    }
}

}  // namespace
}  // namespace velmoth_tool
