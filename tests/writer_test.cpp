// The archive writer's check of a planned layout, on both targets: every
// offset, the directory's too, must be reachable by a signed 32-bit seek.
// Only sizes are checked, so no archive of 2 GiB is needed.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "format/arc_layout.h"
#include "writer/archive_writer.h"

namespace velmoth_writer {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 31;
constexpr uint64_t kHeader = velmoth::ArcHeader::kSize;

TEST(CheckLayoutTest, DataMayEndJustBeforeTwoGibibytes) {
    struct Case {
        const char* what;
        std::vector<uint64_t> sizes;
        bool fits;
        size_t entry;  // the entry that crosses, when it does not fit
    };
    // Where the data end (the header, then each entry's span) is where the
    // directory starts: at 2^31 - 1 it can still be reached, at 2^31 not.
    const Case cases[] = {
        {"one entry ending at 2^31 - 1", {kLimit - 1 - kHeader}, true, 0},
        {"one entry ending at 2^31", {kLimit - kHeader}, false, 0},
        {"the second entry ending at 2^31 - 1", {1000, kLimit - 1 - kHeader - 1000}, true, 0},
        {"the second entry ending at 2^31", {1000, kLimit - kHeader - 1000, 5}, false, 1},
        // An empty entry takes a byte of its own.
        {"an empty entry's byte ending at 2^31 - 1", {kLimit - 2 - kHeader, 0}, true, 0},
        {"an empty entry's byte ending at 2^31", {kLimit - 1 - kHeader, 0}, false, 1},
        {"an entry of 4 GiB", {uint64_t{1} << 32}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LayoutCheck check = CheckLayout(c.sizes);
        if (c.fits) {
            EXPECT_EQ(check.problem, LayoutCheck::kFits);
        } else {
            EXPECT_EQ(check.problem, LayoutCheck::kDataReachesSeekLimit);
            EXPECT_EQ(check.entry, c.entry);
        }
    }
}

}  // namespace
}  // namespace velmoth_writer
