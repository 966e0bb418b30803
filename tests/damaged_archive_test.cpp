// What the tool says of a file that starts as an archive but that the
// module refuses, from its header and size alone; the tool tests run it
// through the commands on files cut short.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "client/damaged_archive.h"

namespace velmoth_tool {
namespace {

struct Header {
    unsigned char bytes[16] = {'A', 'R', 'C', 0};
    Header(uint32_t count, uint32_t offset) {
        for (int i = 0; i < 4; ++i) {
            bytes[4 + i] = static_cast<unsigned char>(count >> (8 * i));
            bytes[12 + i] = static_cast<unsigned char>(offset >> (8 * i));
        }
    }
};

TEST(DamagedArchiveText, SaysWhatTheHeaderClaimsAgainstTheSize) {
    const struct {
        uint32_t count, offset;
        uint64_t size;
        const char* said;  // empty: not told as an archive at all
    } cases[] = {
        {1, 100, 100, "a directory of 1 entry at offset 100, past the end of its 100 bytes"},
        {2, 90, 100, "a directory of 2 entries at offset 90, running past the end of its 100 bytes"},
        // Past what a 32-bit size holds, whatever the header says.
        {1, 16, uint64_t{1} << 32, "its 4294967296 bytes are more than the format's 32-bit sizes hold"},
        {1, 16, 0xFFFFFFFFu, "within its 4294967295 bytes, but the directory lists data"},
        {0, 16, 1, "its 1 byte ends inside the 16-byte header"},
    };
    for (const auto& c : cases) {
        const std::string said = DamagedArchiveText(Header(c.count, c.offset).bytes, 16, c.size);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.rfind("starts as an archive but ", 0), 0u) << said;
    }
    Header other(1, 16);
    other.bytes[2] = 'c';  // the signature's letter case matters
    EXPECT_EQ(DamagedArchiveText(other.bytes, 16, 100), "");
    EXPECT_EQ(DamagedArchiveText(Header(1, 16).bytes, 2, 2), "");  // too short to tell
}

}  // namespace
}  // namespace velmoth_tool
